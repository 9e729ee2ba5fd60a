# Checks the built Windows program: PE32 or PE32+ as asked, console subsystem, Windows 6.0
# in the header, no debug sections, only system DLLs imported, and the embedded asInvoker
# manifest as resource type 24, id 1.
#   PROGRAM  the executable   OBJDUMP  binutils' objdump for it   WRESTOOL  icoutils' wrestool
#   MAGIC    010b for 32-bit, 020b for 64-bit
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND ${OBJDUMP} -p -h "${PROGRAM}" OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${PROGRAM}")
endif()

set(failures "")
macro(expect_header pattern what)
  if(NOT headers MATCHES "${pattern}")
    string(APPEND failures "  ${what}\n")
  endif()
endmacro()
expect_header("Magic[ \t]+${MAGIC}" "PE magic ${MAGIC}")
expect_header("Subsystem[ \t]+00000003" "console subsystem")
expect_header("MajorSubsystemVersion[ \t]+6\n" "subsystem version 6.0 (major)")
expect_header("MinorSubsystemVersion[ \t]+0\n" "subsystem version 6.0 (minor)")
expect_header("MajorOSystemVersion[ \t]+6\n" "OS version 6.0 (major)")
expect_header("MinorOSystemVersion[ \t]+0\n" "OS version 6.0 (minor)")

if(headers MATCHES "\\.debug_")
  string(APPEND failures "  carries debug sections: release builds are stripped\n")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
set(system_dlls kernel32.dll msvcrt.dll ole32.dll avrt.dll)
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system_dlls)
    string(APPEND failures "  imports ${dll}, which is not a system DLL the program needs\n")
  endif()
endforeach()

execute_process(COMMAND ${WRESTOOL} -l "${PROGRAM}" OUTPUT_VARIABLE resources RESULT_VARIABLE status)
if(NOT resources MATCHES "--type=24 --name=1 ")
  string(APPEND failures "  no manifest resource (type 24, id 1): ${resources}\n")
endif()
execute_process(COMMAND ${WRESTOOL} -x --raw --type=24 --name=1 "${PROGRAM}" OUTPUT_VARIABLE manifest)
if(NOT manifest MATCHES "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>")
  string(APPEND failures "  the manifest does not request asInvoker without uiAccess:\n${manifest}\n")
endif()

if(failures)
  message(FATAL_ERROR "${PROGRAM}:\n${failures}")
endif()
message(STATUS "${PROGRAM}: ${imports}")
