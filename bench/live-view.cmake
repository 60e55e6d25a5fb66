# Cost of one frame of the live view: the world's snapshot and the frame's text.
if(benchmark_FOUND)
  add_executable(live-frame-bench ${CMAKE_CURRENT_LIST_DIR}/live-frame-bench.cpp)
  target_link_libraries(live-frame-bench PRIVATE swarmlink_live_view benchmark::benchmark)
  swarmlink_warnings(live-frame-bench)
endif()
