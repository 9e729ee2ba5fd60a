# The verdict on one run of the program: exit status 0, exactly the expected standard
# output, byte for byte, and nothing at all on standard error.
function(expect_run status output expected errors)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "exit status '${status}', expected 0\nstandard error [${errors}]")
  endif()
  if(NOT output STREQUAL expected)
    message(FATAL_ERROR "standard output\n  was      [${output}]\n  expected [${expected}]")
  endif()
  if(NOT errors STREQUAL "")
    message(FATAL_ERROR "standard error is not empty:\n${errors}")
  endif()
  message(STATUS "output [${output}], exit status 0, standard error empty")
endfunction()
