# Installs the toolkit into a fresh prefix, then builds and runs the C client
# against the installed copy twice: through pkg-config and through
# find_package(pcdtoolkit).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/pcdtoolkit.h ${LIBDIR}/pkgconfig/pcdtoolkit.pc
          ${LIBDIR}/cmake/pcdtoolkit/pcdtoolkitConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
set(ENV{TMPDIR} ${WORK_DIR})
# The clients open a writer-made 4Base pack stored with rotation 1.
set(pack ${WORK_DIR}/img0001.pcd)
run(${PCDWRITE} pack ${pack} --highest 4 --rotation 1)

find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(STATUS "pkg-config not found: the pkg-config client is skipped")
else()
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(sh -c "${CC} -std=c99 -Wall -Wextra -pedantic -Werror ${FLAGS} '${SOURCE}' -o '${WORK_DIR}/client-pc' $(pkg-config --cflags --libs pcdtoolkit)")
  run(${WORK_DIR}/client-pc ${pack})
endif()

set(project ${WORK_DIR}/project)
file(MAKE_DIRECTORY ${project})
file(WRITE ${project}/CMakeLists.txt "
cmake_minimum_required(VERSION 3.16)
project(pcdclient C)
find_package(pcdtoolkit REQUIRED)
add_executable(client ${SOURCE})
target_link_libraries(client PRIVATE pcdtoolkit::pcdtoolkit)
")
run(${CMAKE_COMMAND} -S ${project} -B ${project}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${project}/build)
run(${project}/build/client ${pack})
if(NOT PKG_CONFIG)
  cmake_language(EXIT 77)
endif()
