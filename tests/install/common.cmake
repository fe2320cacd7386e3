# Shared by the install tests: run() fails the test with the command's
# output; programs run as a user runs them, without LD_LIBRARY_PATH or
# ZE_MODULE_PATH.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{ZE_MODULE_PATH})
set(prefix ${WORK_DIR}/prefix)
set(pack ${WORK_DIR}/img0001.pcd)
