# The simulated robots, their arena and their base station, and the pictures of a run. Pure C++
# over byte arrays: no libusb, no umockdev, so the model can be tested and benchmarked on its own.
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)

add_library(swarmlink_sim_world STATIC
  ${CMAKE_CURRENT_LIST_DIR}/robot-model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arena.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base-station-model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arena-file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp)
target_include_directories(swarmlink_sim_world PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(swarmlink_sim_world PUBLIC Threads::Threads
  PRIVATE nlohmann_json::nlohmann_json PkgConfig::cairo)
swarmlink_warnings(swarmlink_sim_world)
