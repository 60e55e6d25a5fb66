# Cost of the simulated world: one physics step and one command packet turned into a reply.
if(benchmark_FOUND)
  add_executable(sim-world-bench ${CMAKE_CURRENT_LIST_DIR}/sim-world-bench.cpp)
  target_link_libraries(sim-world-bench PRIVATE swarmlink_sim_radio benchmark::benchmark)
  target_include_directories(sim-world-bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  swarmlink_warnings(sim-world-bench)
endif()

# The largest arena that the limits accept, as a file for swarmsim (bench/swarmsim-rate.sh).
add_executable(largest-arena-file ${CMAKE_CURRENT_LIST_DIR}/largest-arena-file.cpp)
target_link_libraries(largest-arena-file PRIVATE swarmlink_sim_world)
target_include_directories(largest-arena-file PRIVATE ${PROJECT_SOURCE_DIR}/tests)
swarmlink_warnings(largest-arena-file)
