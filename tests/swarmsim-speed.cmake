# swarmsim faster than real time: a program whose commands follow its own clock, run at ×1 and
# faster, leaves the same paths; signals end a fast run as promptly as a slow one.
add_executable(timed-path ${CMAKE_CURRENT_LIST_DIR}/timed-path.c)
target_link_libraries(timed-path PRIVATE swarmlink)
swarmlink_warnings(timed-path)

find_package(nlohmann_json 3 REQUIRED)
swarmlink_add_test(swarmsim-speed-e2e-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmsim-speed-e2e-tests.cpp
  LIBS swarmlink_sim_record nlohmann_json::nlohmann_json)
target_compile_definitions(swarmsim-speed-e2e-tests PRIVATE
  SWARMSIM_PATH="$<TARGET_FILE:swarmsim>"
  TIMED_PATH_PATH="$<TARGET_FILE:timed-path>"
  DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>")
add_dependencies(swarmsim-speed-e2e-tests swarmsim timed-path drive-straight)

# What swarmsim makes of the speeds it measures, without running a program.
swarmlink_add_test(swarmsim-speed-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmsim-speed-tests.cpp
  ${PROJECT_SOURCE_DIR}/sim/swarmsim/run-speed.cpp ${PROJECT_SOURCE_DIR}/sim/swarmsim/second-counts.cpp
  LIBS swarmlink_sim_world swarmlink_sim_radio swarmlink_sim_pictures swarmlink_live_view)
target_include_directories(swarmsim-speed-tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/swarmsim)
target_compile_definitions(swarmsim-speed-tests PRIVATE SWARMLINK_FAKETIME_LIBRARY="${SWARMLINK_FAKETIME_LIBRARY}")

# What swarmsim counts of a run's exchanges, fed exchanges at chosen times.
swarmlink_add_test(run-counters-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/run-counters-tests.cpp
  ${PROJECT_SOURCE_DIR}/sim/swarmsim/run-counters.cpp ${PROJECT_SOURCE_DIR}/sim/swarmsim/second-counts.cpp
  LIBS swarmlink_sim_world)
target_include_directories(run-counters-tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/swarmsim)
