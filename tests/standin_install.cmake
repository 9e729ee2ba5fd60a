cmake_minimum_required(VERSION 3.20)
# Makes the Wine prefix in which the real program plays through the stand-in Core Audio, and
# puts the stand-in where Wine's COM looks for the device enumerator's DLL. The program then
# loads it only with the override mmdevapi=n; without the file it fails instead of falling
# back to Wine's own.
#   DLL     the stand-in (mmdevapi.dll)    PREFIX  the prefix    LOADER  the Wine loader
#   BITS    32 or 64: a 32-bit program on a 64-bit prefix loads from syswow64
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-prefix "${PREFIX}" ${LOADER}
  RESULT_VARIABLE status TIMEOUT 300)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "no Wine prefix at ${PREFIX} (${status})")
endif()
set(system "${PREFIX}/drive_c/windows/system32")
if(BITS EQUAL 32 AND IS_DIRECTORY "${PREFIX}/drive_c/windows/syswow64")
  set(system "${PREFIX}/drive_c/windows/syswow64")
endif()
# Copied beside, then renamed over: a process that still maps the old file keeps it intact.
file(COPY_FILE "${DLL}" "${system}/mmdevapi.dll.new")
file(RENAME "${system}/mmdevapi.dll.new" "${system}/mmdevapi.dll")
message(STATUS "${DLL} installed in ${system}")
