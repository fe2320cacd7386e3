# The fixture: one installation into a fresh prefix, with the README's own
# command, and a writer-made 4Base pack stored with rotation 1.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${PCDWRITE} pack ${pack} --highest 4 --rotation 1)
