# The virtual base station, tested through the real libusb, in this process and from a child process.
add_executable(virtual-base-station-child ${CMAKE_CURRENT_LIST_DIR}/virtual-base-station-child.c)
target_link_libraries(virtual-base-station-child PRIVATE PkgConfig::libusb)
swarmlink_warnings(virtual-base-station-child)

swarmlink_add_test(virtual-base-station-tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/virtual-base-station-tests.cpp
  LIBS PkgConfig::libusb
  VIRTUAL_USB)
target_compile_definitions(virtual-base-station-tests PRIVATE
  VIRTUAL_BASE_STATION_CHILD="$<TARGET_FILE:virtual-base-station-child>")
add_dependencies(virtual-base-station-tests virtual-base-station-child)

# Under ThreadSanitizer the tests read the suppressions for umockdev's and GLib's internal hand-over.
# The discovered tests only exist at test time, so a script that ctest runs after the discovery gives
# them the setting.
if(SWARMLINK_SANITIZE MATCHES "thread")
  set(vbs_tsan_script ${CMAKE_CURRENT_BINARY_DIR}/virtual-base-station-tests-tsan.cmake)
  file(WRITE ${vbs_tsan_script}
    "if(virtual-base-station-tests_TESTS)\n"
    "  set_tests_properties(\${virtual-base-station-tests_TESTS} PROPERTIES ENVIRONMENT\n"
    "    \"TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${vbs_tsan_script})
endif()
