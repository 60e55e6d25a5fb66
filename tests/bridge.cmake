# swarmlink-bridge: its parts, and the bridge as a child process on the simulated swarm, driven by a
# Cyclone DDS peer in the test and by a Fast DDS peer generated with fastddsgen.
if(TARGET swarmlink-bridge)
  swarmlink_add_test(bridge-parts-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge/bridge-parts-tests.cpp
    LIBS swarmlink_bridge_parts)
  target_include_directories(bridge-parts-tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/world)

  swarmlink_add_test(bridge-cyclone-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge/bridge-cyclone-tests.cpp
    LIBS swarmlink_sim_world swarmlink_virtual_base_station swarmlink_ros_types)
  target_include_directories(bridge-cyclone-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bridge)
  target_compile_definitions(bridge-cyclone-tests PRIVATE SWARMLINK_BRIDGE_PATH="$<TARGET_FILE:swarmlink-bridge>")
  add_dependencies(bridge-cyclone-tests swarmlink-bridge)
endif()
