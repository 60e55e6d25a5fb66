# Cost of the simulated world: one physics step and one command packet turned into a reply.
if(benchmark_FOUND)
  add_executable(sim-world-bench ${CMAKE_CURRENT_LIST_DIR}/sim-world-bench.cpp)
  target_link_libraries(sim-world-bench PRIVATE swarmlink_sim_world benchmark::benchmark)
  target_include_directories(sim-world-bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  swarmlink_warnings(sim-world-bench)
endif()
