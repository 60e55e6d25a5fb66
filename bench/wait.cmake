# waitForUpdate's precision and CPU time beside a polling loop, on the robot table alone. A program:
#   wait-bench [--samples N]
add_executable(wait-bench ${CMAKE_CURRENT_LIST_DIR}/wait-bench.cpp)
swarmlink_warnings(wait-bench)
target_link_libraries(wait-bench PRIVATE swarmlink_internal Threads::Threads)
