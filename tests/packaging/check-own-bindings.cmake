# The shared library binds its calls to its own exported functions at link time: no relocation
# that the dynamic loader resolves (a PLT slot or a GOT entry) names a function the library itself
# defines, so a program's function of the same name cannot take the library's place.
#   cmake -DLIBRARY=<libswarmlink.so> -DNM=<nm> -DREADELF=<readelf> -P check-own-bindings.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE nmOutput RESULT_VARIABLE nmResult)
if(NOT nmResult EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBRARY} failed: ${nmResult}")
endif()
string(REPLACE "\n" ";" nmLines "${nmOutput}")
set(defined "")
foreach(line IN LISTS nmLines)
  # "<address> <type> <name>[@version]"; T, W and i are functions.
  if(line MATCHES "^[0-9a-fA-F]+ [TWi] ([^ @]+)")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -rW "${LIBRARY}" OUTPUT_VARIABLE relocOutput RESULT_VARIABLE relocResult)
if(NOT relocResult EQUAL 0)
  message(FATAL_ERROR "${READELF} -rW ${LIBRARY} failed: ${relocResult}")
endif()
string(REPLACE "\n" ";" relocLines "${relocOutput}")
set(resolved "")
foreach(line IN LISTS relocLines)
  # "<offset> <info> <type> <value> <name>[@version] + <addend>"
  if(line MATCHES "^[0-9a-fA-F]+ +[0-9a-fA-F]+ +R_[A-Z0-9_]+ +[0-9a-fA-F]+ +([^ @]+)")
    list(APPEND resolved ${CMAKE_MATCH_1})
  endif()
endforeach()

# A parse that found nothing would pass for nothing bound at run time.
if(NOT "speed" IN_LIST defined OR NOT "libusb_bulk_transfer" IN_LIST resolved)
  message(FATAL_ERROR "parsing the output of nm and readelf for ${LIBRARY} found neither speed defined "
                      "nor libusb_bulk_transfer resolved at run time")
endif()

set(own "")
foreach(name IN LISTS resolved)
  if(name IN_LIST defined)
    list(APPEND own ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES own)
if(own)
  message(FATAL_ERROR "the library reaches its own functions through the dynamic loader, where a "
                      "program's functions of the same names replace them: ${own}")
endif()
list(LENGTH defined definedCount)
message(STATUS "libswarmlink binds its calls to its ${definedCount} exported functions to its own code")
