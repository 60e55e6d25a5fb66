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
