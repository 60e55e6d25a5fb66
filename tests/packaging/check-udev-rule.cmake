# The udev rule as written for the seat alone and with a group, and the group names refused.
#   cmake -DGENERATOR_SCRIPT=<cmake/SwarmlinkUdevRule.cmake> -DWORK=<dir> -P check-udev-rule.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script-helpers.cmake)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Rule lines only: comments may say anything.
function(rule_lines file out)
  file(STRINGS "${file}" lines REGEX "^[^#]")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(match "SUBSYSTEM==\"usb\", ENV\\{DEVTYPE\\}==\"usb_device\", ATTR\\{idVendor\\}==\"1915\", ATTR\\{idProduct\\}==\"0101\"")

# Name        group     keys that must follow the match        keys that must not appear
set(cases
  "seat||, TAG\\+=\"uaccess\"$|GROUP|MODE"
  "group|plugdev|, TAG\\+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"$|OWNER|xx"
  "underscore|_swarm-1|GROUP=\"_swarm-1\", MODE=\"0660\"$|OWNER|xx")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 group)
  list(GET fields 2 keys)
  list(GET fields 3 forbidden1)
  list(GET fields 4 forbidden2)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${WORK}/${name}.rules" "-DGROUP=${group}" -P "${GENERATOR_SCRIPT}"
                  RESULT_VARIABLE result ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    fail("${name}: writing the rule failed: ${err}")
    continue()
  endif()
  rule_lines("${WORK}/${name}.rules" lines)
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    fail("${name}: expected one rule line, found ${count}: ${lines}")
    continue()
  endif()
  if(NOT lines MATCHES "^${match}" OR NOT lines MATCHES "${keys}")
    fail("${name}: rule line '${lines}' lacks the match or '${keys}'")
  endif()
  foreach(forbidden IN ITEMS "${forbidden1}" "${forbidden2}")
    if(lines MATCHES "${forbidden}")
      fail("${name}: rule line '${lines}' has '${forbidden}'")
    endif()
  endforeach()
  # Never world-writable (the last digit of the mode has no write bit).
  if(lines MATCHES "MODE=\"0?[0-7][0-7][2367]\"")
    fail("${name}: rule makes the node world-writable: ${lines}")
  endif()
endforeach()

# A group name ends up inside the rule's quotes: anything that could close them is refused.
foreach(bad IN ITEMS "a\", MODE=\"0666" "Plugdev" "9users" "with space" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${WORK}/bad.rules" "-DGROUP=${bad}" -P "${GENERATOR_SCRIPT}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    fail("group name '${bad}' was accepted")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "udev rule check failed:${failures}")
endif()
message(STATUS "udev rule: seat and group forms correct, bad group names refused")
