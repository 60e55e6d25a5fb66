# The virtual USB base station on umockdev: the device libusb finds in tests and in the simulator.
pkg_check_modules(umockdev REQUIRED IMPORTED_TARGET umockdev-1.0)

add_library(swarmlink_virtual_base_station STATIC ${CMAKE_CURRENT_LIST_DIR}/virtual-base-station.cpp)
target_include_directories(swarmlink_virtual_base_station PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(swarmlink_virtual_base_station PUBLIC PkgConfig::umockdev Threads::Threads)
set_target_properties(swarmlink_virtual_base_station PROPERTIES POSITION_INDEPENDENT_CODE ON)
swarmlink_warnings(swarmlink_virtual_base_station)
