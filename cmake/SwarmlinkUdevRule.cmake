# Writes the udev rule for the base station. With a group, members of that group get read and
# write access from anywhere (ssh sessions, services), on top of the user at the seat; the node is
# never world-writable.
#
# Also runs as a script, for the tests:
#   cmake -DOUTPUT=<file> [-DGROUP=<name>] -P SwarmlinkUdevRule.cmake
set(swarmlink_udev_rule_template ${CMAKE_CURRENT_LIST_DIR}/../packaging/70-swarmlink.rules.in)

function(swarmlink_write_udev_rule output group)
  if(group STREQUAL "")
    set(SWARMLINK_UDEV_GROUP_COMMENT "")
    set(SWARMLINK_UDEV_GROUP_KEYS "")
  else()
    # The name lands inside the rule between quotes: only a valid group name may get there.
    string(LENGTH "${group}" length)
    if(NOT group MATCHES "^[a-z_][a-z0-9_-]*$" OR length GREATER 32)
      message(FATAL_ERROR "SWARMLINK_UDEV_GROUP '${group}' is not a valid group name")
    endif()
    set(SWARMLINK_UDEV_GROUP_COMMENT "# Members of group \"${group}\" may use it from anywhere, e.g. over ssh.")
    set(SWARMLINK_UDEV_GROUP_KEYS ", GROUP=\"${group}\", MODE=\"0660\"")
  endif()
  configure_file(${swarmlink_udev_rule_template} ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED OUTPUT)
    message(FATAL_ERROR "usage: cmake -DOUTPUT=<file> [-DGROUP=<name>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  swarmlink_write_udev_rule("${OUTPUT}" "${GROUP}")
endif()
