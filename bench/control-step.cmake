# One control step (read all proximity, compute, set all speeds) in C, the partner of
# control-step-bench.py, which measures the same step in Python with numpy and runs this beside it.
add_executable(control-step-bench ${CMAKE_CURRENT_LIST_DIR}/control-step-bench.c)
target_link_libraries(control-step-bench PRIVATE swarmlink::swarmlink)
swarmlink_warnings(control-step-bench)
