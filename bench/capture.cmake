# What the traffic capture adds to each exchange cycle: handing one command and one reply to the
# capture's writer thread, against the virtual base station's device in this process.
if(benchmark_FOUND)
  add_executable(capture-bench ${CMAKE_CURRENT_LIST_DIR}/capture-bench.cpp)
  target_link_libraries(capture-bench PRIVATE swarmlink_internal swarmlink_virtual_base_station benchmark::benchmark
    "-Wl,--push-state,--no-as-needed" umockdev-preload "-Wl,--pop-state")
  swarmlink_warnings(capture-bench)
endif()
