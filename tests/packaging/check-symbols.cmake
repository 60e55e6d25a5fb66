# The shared library exports exactly the calls its public header declares: every one of them,
# and nothing of the engine's internals (robot table, packet buffers, helpers, C++ symbols).
#   cmake -DLIBRARY=<libswarmlink.so> -DHEADER=<swarmlink-lib.h> -DNM=<nm> -P check-symbols.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${HEADER}" header)
# Preprocessor lines (the definition of SWARMLINK_API itself) declare nothing.
string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" header "\n${header}")
# Declarations look like: SWARMLINK_API <return type> <name>(...
string(REGEX MATCHALL "SWARMLINK_API[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\(" declarations "${header}")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($" "\\1" name "${declaration}")
  list(APPEND declared ${name})
endforeach()
list(SORT declared)
list(REMOVE_DUPLICATES declared)
list(LENGTH declared declaredCount)
# The header's own overview names the engine's seven entry points; a parse that misses a whole
# group must not pass for an empty set equal to an empty set.
foreach(name IN ITEMS startCommunication getProximity sendMessageToRobot openCommunication closeCommunication
                      usb_send usb_receive speed transferData CommThread)
  if(NOT name IN_LIST declared)
    message(FATAL_ERROR "parsing ${HEADER} did not find ${name}: found ${declaredCount} declarations")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE nmOutput RESULT_VARIABLE nmResult)
if(NOT nmResult EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed: ${nmResult}")
endif()
string(REPLACE "\n" ";" nmLines "${nmOutput}")
set(exported "")
foreach(line IN LISTS nmLines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_2})
  endif()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)

set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
if(missing OR extra)
  message(FATAL_ERROR "exported symbols differ from the header's ${declaredCount} declarations:\n"
                      "  declared, not exported: ${missing}\n  exported, not declared: ${extra}")
endif()
message(STATUS "libswarmlink exports exactly the ${declaredCount} calls of the public header")
