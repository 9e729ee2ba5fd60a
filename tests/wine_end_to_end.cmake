# Runs the real Windows program under Wine, on an audio setup the test defines, in a Wine
# prefix and runtime directory of its own that it removes afterwards, and compares the whole
# standard output byte for byte and the exit status.
#   PROGRAM  the executable      LOADER  the Wine loader     WORK_DIR  where to put the prefix
#   SETUP    no-device: no sound server reachable, and ALSA's default PCM a sound card that
#                       does not exist (an undefined one would make alsa-lib complain on
#                       standard error, on Wine's behalf)
#            null-device: ALSA's default PCM is a null sink, so an endpoint exists
set(expected_no-device "PlayExclusiveStream() returned 80070490")
# Wine offers the device and accepts the first candidate, then refuses every exclusive,
# event-driven stream with AUDCLNT_E_DEVICE_IN_USE.
set(expected_null-device "PlayExclusiveStream() returned 8889000a")
set(alsa_config_no-device "pcm.!default { type hw card 31 }\n")
set(alsa_config_null-device "pcm.!default { type null }\n")

if(NOT DEFINED expected_${SETUP})
  message(FATAL_ERROR "unknown SETUP '${SETUP}'")
endif()

string(RANDOM LENGTH 8 tag)
set(dir "${WORK_DIR}/wine-${SETUP}-${tag}")
file(MAKE_DIRECTORY "${dir}/runtime")
file(CHMOD "${dir}/runtime" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${dir}/asound.conf" "${alsa_config_${SETUP}}")

set(ENV{WINEPREFIX} "${dir}/prefix")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
set(ENV{HOME} "${dir}")
set(ENV{XDG_RUNTIME_DIR} "${dir}/runtime")  # no sound server lives here
set(ENV{PULSE_SERVER} "unix:${dir}/runtime/no-server")
set(ENV{ALSA_CONFIG_PATH} "${dir}/asound.conf")  # replaces the machine's whole ALSA setup

set(wine_prefix ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-prefix)
execute_process(COMMAND ${wine_prefix} "$ENV{WINEPREFIX}" ${LOADER} TIMEOUT 180)
execute_process(
  COMMAND ${LOADER} "${PROGRAM}"
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status
  TIMEOUT 60)

get_filename_component(wine_dir "${LOADER}" DIRECTORY)
find_program(WINESERVER NAMES wineserver HINTS /usr/lib/wine "${wine_dir}")
execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
execute_process(COMMAND ${wine_prefix} --discard "${dir}/prefix")
file(REMOVE_RECURSE "${dir}")

include(${CMAKE_CURRENT_LIST_DIR}/expect_run.cmake)
expect_run("${status}" "${output}" "${expected_${SETUP}}" "${errors}")
