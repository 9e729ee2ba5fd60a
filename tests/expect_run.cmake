# The verdict on one run of the program: exit status 0 and exactly the expected standard
# output, byte for byte. `details` is shown with a failed exit status.
function(expect_run status output expected details)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "exit status '${status}', expected 0\n${details}")
  endif()
  if(NOT output STREQUAL expected)
    message(FATAL_ERROR "standard output\n  was      [${output}]\n  expected [${expected}]")
  endif()
  message(STATUS "output [${output}], exit status 0")
endfunction()
