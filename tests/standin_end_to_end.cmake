cmake_minimum_required(VERSION 3.20)
# Runs the real Windows program under Wine on the stand-in Core Audio device, scripted as the
# row says, and checks its standard output byte for byte, exit status 0, empty standard
# error, the device's report (nothing left alive, every signal delivered, the calls made)
# and every captured byte against the tone's reference.
#   PROGRAM  tone.exe      REFERENCE  tone_reference.exe    LOADER  the Wine loader
#   PREFIX   the prefix the stand-in is installed in        WORK_DIR  where to put the run's files
#   ROW      the row of the table below
set(initialized "Initialized with buffer of 0.050000sPlayExclusiveStream() returned ")
set(initialized_aligned "Initialized with buffer of 0.042667sPlayExclusiveStream() returned ")
set(no_stream "PlayExclusiveStream() returned ")

# row(NAME "DEVICE SCRIPT" OUTPUT QUERIES ACTIVATIONS STOPS BUFFERS FRAMES BITS)
#   the script's settings separated by ';', the format queries, Activate and Stop calls the
#   program makes, and the whole buffers it releases, of FRAMES stereo frames of BITS bits.
macro(row name script output queries activations stops buffers frames bits)
  if(ROW STREQUAL "${name}")
    set(row_found ON)
    set(row_script "${script}")
    set(row_output "${output}")
    set(row_queries ${queries})
    set(row_activations ${activations})
    set(row_stops ${stops})
    set(row_buffers ${buffers})
    set(row_frames ${frames})
    set(row_bits ${bits})
  endif()
endmacro()
# The device falls silent after five buffers; the program answers the prefill and five events.
row(16-bit "FORMATS=16;BUFFERS=5" "${initialized}5b4" 1 1 1 6 2400 16)
row(packed-24-bit "FORMATS=24;BUFFERS=5" "${initialized}5b4" 2 1 1 6 2400 24)
row(32-bit "FORMATS=32;BUFFERS=5" "${initialized}5b4" 3 1 1 6 2400 32)
row(24-in-32-bit "FORMATS=24in32;BUFFERS=5" "${initialized}5b4" 4 1 1 6 2400 32)
row(no-format "FORMATS=none" "${no_stream}80004005" 4 1 0 0 0 16)
row(device-lost "FAIL=GetBuffer@4=88890004" "${initialized}88890004" 1 1 0 3 2400 16)
row(aligned "ALIGNED_FRAMES=2048;BUFFERS=5" "${initialized_aligned}5b4" 1 2 1 6 2048 16)
row(aligned-strict "ALIGNED_FRAMES=2048;STRICT=1;BUFFERS=5" "${initialized_aligned}5b4" 1 2 1 6 2048 16)
row(start-fails "FAIL=Start@1=88890004" "${initialized}88890004" 1 1 0 1 2400 16)
row(no-render-client "FAIL=GetService@1=80004002" "${initialized}80004002" 1 1 0 0 0 16)
if(NOT row_found)
  message(FATAL_ERROR "unknown ROW '${ROW}'")
endif()

string(RANDOM LENGTH 8 tag)
set(dir "${WORK_DIR}/standin-${ROW}-${tag}")
file(MAKE_DIRECTORY "${dir}")
function(windows_path path variable)
  string(REPLACE "/" "\\" path "Z:${path}")
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()
windows_path("${dir}/capture.raw" capture)
windows_path("${dir}/report.txt" report)

set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
foreach(setting IN LISTS row_script)
  string(FIND "${setting}" "=" equals)
  string(SUBSTRING "${setting}" 0 ${equals} name)
  math(EXPR equals "${equals} + 1")
  string(SUBSTRING "${setting}" ${equals} -1 value)
  set(ENV{TONE_STANDIN_${name}} "${value}")
endforeach()
set(ENV{TONE_STANDIN_CAPTURE} "${capture}")
set(ENV{TONE_STANDIN_REPORT} "${report}")
# The stand-in or nothing: no fallback to Wine's own Core Audio.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=;mmdevapi=n")
string(TIMESTAMP started "%s")
# Into files, not pipes: a wineserver that this run starts inherits them and outlives it.
execute_process(
  COMMAND ${LOADER} "${PROGRAM}"
  OUTPUT_FILE "${dir}/stdout"
  ERROR_FILE "${dir}/stderr"
  RESULT_VARIABLE status
  TIMEOUT 60)
string(TIMESTAMP ended "%s")
file(READ "${dir}/stdout" output)
file(READ "${dir}/stderr" errors)

include(${CMAKE_CURRENT_LIST_DIR}/expect_run.cmake)
expect_run("${status}" "${output}" "${row_output}" "${errors}")

if(NOT EXISTS "${dir}/report.txt")
  message(FATAL_ERROR "the stand-in wrote no report: was it loaded?")
endif()
file(STRINGS "${dir}/report.txt" lines)
foreach(line IN LISTS lines)
  string(REPLACE " " ";" pair "${line}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  set(report_${name} "${value}")
endforeach()
set(failures "")
macro(expect_report name expected)
  if(NOT "${report_${name}}" STREQUAL "${expected}")
    string(APPEND failures "  ${name} ${report_${name}}, expected ${expected}\n")
  endif()
endmacro()
expect_report(alive 0)
expect_report(signal-failures 0)
expect_report(calls.IsFormatSupported ${row_queries})
expect_report(calls.Activate ${row_activations})
expect_report(calls.Stop ${row_stops})

# Every byte released is the tone from frame 0. A program late for an event makes the device
# signal once more, so more buffers than scripted are allowed only after an underrun.
set(captured 0)
if(EXISTS "${dir}/capture.raw")
  file(SIZE "${dir}/capture.raw" captured)
endif()
math(EXPR buffer_bytes "${row_frames} * 2 * ${row_bits} / 8")
math(EXPR expected_bytes "${row_buffers} * ${buffer_bytes}")
if(report_underruns EQUAL 0 AND NOT captured EQUAL expected_bytes)
  string(APPEND failures "  captured ${captured} bytes, expected ${expected_bytes}\n")
elseif(captured LESS expected_bytes)
  string(APPEND failures "  captured ${captured} bytes, expected at least ${expected_bytes}\n")
endif()
if(captured GREATER 0)
  math(EXPR captured_frames "${captured} / (2 * ${row_bits} / 8)")
  windows_path("${dir}/reference.raw" reference)
  set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
  execute_process(COMMAND ${LOADER} "${REFERENCE}" ${captured_frames} 2 ${row_bits} "${reference}"
    RESULT_VARIABLE status TIMEOUT 60)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${dir}/capture.raw" "${dir}/reference.raw"
    RESULT_VARIABLE different)
  if(NOT status EQUAL 0 OR NOT different EQUAL 0)
    string(APPEND failures "  the ${captured_frames} captured frames are not the tone (reference status ${status})\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${ROW}:\n${failures}files kept in ${dir}")
endif()
math(EXPR seconds "${ended} - ${started}")
if(report_first-signal-ms LESS 0)
  message(STATUS "${ROW}: ${captured} bytes of the exact tone, no event; program ran ~${seconds} s")
else()
  message(STATUS "${ROW}: ${captured} bytes of the exact tone; device consumed ${report_consumed} buffers, "
                 "${report_underruns} underruns, first event ${report_first-signal-ms} ms after Start; "
                 "program ran ~${seconds} s")
endif()
file(REMOVE_RECURSE "${dir}")
