# swarmlink-bridge: cmd_vel write to wire latency, and the bridge's CPU and memory while it publishes
# every answer. A program, not a test:
#   bridge-bench [--robots N] [--samples K] [--seconds S]
if(TARGET swarmlink-bridge)
  add_executable(bridge-bench ${CMAKE_CURRENT_LIST_DIR}/bridge-bench.cpp)
  swarmlink_warnings(bridge-bench)
  target_include_directories(bridge-bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(bridge-bench PRIVATE swarmlink_sim_world swarmlink_sim_radio swarmlink_virtual_base_station swarmlink_ros_types
    Threads::Threads)
  target_compile_definitions(bridge-bench PRIVATE SWARMLINK_BRIDGE_PATH="$<TARGET_FILE:swarmlink-bridge>")
  add_dependencies(bridge-bench swarmlink-bridge)
endif()
