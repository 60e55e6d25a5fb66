# swarmlink-stop from the outside, on the virtual base station with the simulator's robots.
if(TARGET swarmlink-stop)
  swarmlink_add_test(swarmlink-stop-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmlink-stop-tests.cpp
    LIBS swarmlink_sim_radio swarmlink_virtual_base_station)
  target_compile_definitions(swarmlink-stop-tests PRIVATE
    SWARMLINK_STOP_PATH="$<TARGET_FILE:swarmlink-stop>" DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>")
  add_dependencies(swarmlink-stop-tests swarmlink-stop drive-straight)
endif()
