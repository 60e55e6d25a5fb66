# swarmsim: an unmodified program against the virtual base station and the simulated world.
find_package(CLI11 2 REQUIRED CONFIG)

add_executable(swarmsim
  ${CMAKE_CURRENT_LIST_DIR}/swarmsim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swarmsim-options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swarmsim-child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swarmsim-report.cpp)
target_link_libraries(swarmsim PRIVATE swarmlink_virtual_base_station swarmlink_sim_world
  CLI11::CLI11 nlohmann_json::nlohmann_json Threads::Threads)
# The testbed's own uevents (the device's removal at the end) resolve their sysfs paths through
# umockdev's preload library, so swarmsim runs under it too, as its program does.
target_link_libraries(swarmsim PRIVATE "-Wl,--push-state,--no-as-needed" umockdev-preload "-Wl,--pop-state")
target_compile_definitions(swarmsim PRIVATE SWARMLINK_VERSION="${PROJECT_VERSION}")
swarmlink_warnings(swarmsim)
