# The robot API: commands and queries on the robot table alone, the same calls end to end through the
# virtual base station, and application threads racing the exchange cycle.
swarmlink_add_test(robot-commands-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/robot-commands-tests.cpp
  LIBS swarmlink_internal)
swarmlink_add_test(robot-queries-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/robot-queries-tests.cpp
  LIBS swarmlink_internal)
swarmlink_add_test(api-wire-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/api-wire-tests.cpp
  LIBS swarmlink_internal VIRTUAL_USB)
swarmlink_add_test(api-concurrency-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/api-concurrency-tests.cpp
  LIBS swarmlink_internal VIRTUAL_USB)

# Under ThreadSanitizer the tests on the virtual base station read the suppressions for umockdev's
# and GLib's internal hand-over, appended to whatever TSAN_OPTIONS the caller set
# (scripts/sanitizers.sh sets its own). The discovered tests exist only at test time, so a script
# that ctest runs after the discovery gives them the setting.
if(SWARMLINK_SANITIZE MATCHES "thread")
  set(api_tsan_script ${CMAKE_CURRENT_BINARY_DIR}/api-tests-tsan.cmake)
  file(WRITE ${api_tsan_script} "")
  foreach(api_test IN ITEMS api-wire-tests api-concurrency-tests)
    file(APPEND ${api_tsan_script}
      "if(${api_test}_TESTS)\n"
      "  set_tests_properties(\${${api_test}_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION\n"
      "    \"TSAN_OPTIONS=string_append::suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp\")\n"
      "endif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${api_tsan_script})
endif()
