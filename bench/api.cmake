# Cost of the robot API calls: per-address commands and queries on a full table, and the whole-table calls.
if(benchmark_FOUND)
  add_executable(api-bench ${CMAKE_CURRENT_LIST_DIR}/api-bench.cpp)
  target_link_libraries(api-bench PRIVATE swarmlink_internal benchmark::benchmark)
  swarmlink_warnings(api-bench)
endif()
