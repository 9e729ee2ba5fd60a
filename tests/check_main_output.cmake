# Runs the program linked with the fake device as its own process and compares its whole
# standard output byte for byte, its exit status and its empty standard error.
#   PROGRAM   the executable        SCENARIO  the fake device's script
#   EMULATOR  how to run it, its words separated by '|' (may be empty)
#   WITH_ARGUMENTS  pass a handful of arguments, which must change nothing
set(expected_silent-device "Initialized with buffer of 0.050000sPlayExclusiveStream() returned 5b4")
set(expected_no-format "PlayExclusiveStream() returned 80004005")
set(expected_no-event "Initialized with buffer of 0.050000sPlayExclusiveStream() returned 80004005")
set(expected_aligned "Initialized with buffer of 0.050667sPlayExclusiveStream() returned 5b4")
set(expected_device-lost "Initialized with buffer of 0.050000sPlayExclusiveStream() returned 88890004")

if(NOT DEFINED expected_${SCENARIO})
  message(FATAL_ERROR "no expected output for scenario '${SCENARIO}'")
endif()
set(arguments)
if(WITH_ARGUMENTS)
  set(arguments --help /? "an argument with spaces" -- "")
endif()

string(REPLACE "|" ";" emulator "${EMULATOR}")
set(ENV{TONE_FAKE_SCENARIO} "${SCENARIO}")
execute_process(
  COMMAND ${emulator} "${PROGRAM}" ${arguments}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)

include(${CMAKE_CURRENT_LIST_DIR}/expect_run.cmake)
expect_run("${status}" "${output}" "${expected_${SCENARIO}}" "${errors}")
