# The exchange pacing against the virtual base station: intervals between cycle starts and the
# communication thread's CPU time, beside a pure polling wait. A program, not a test:
#   pacing-bench [--seconds S] [--paused S] [--pairs N]
# transferData and libusb_bulk_transfer are wrapped at link time, so that each cycle's start is
# stamped and the transfers' CPU time counted inside the process.
add_executable(pacing-bench ${CMAKE_CURRENT_LIST_DIR}/pacing-bench.cpp)
swarmlink_warnings(pacing-bench)
target_link_libraries(pacing-bench PRIVATE swarmlink_internal swarmlink_virtual_base_station Threads::Threads
  "-Wl,--wrap=transferData,--wrap=libusb_bulk_transfer"
  "-Wl,--push-state,--no-as-needed" umockdev-preload "-Wl,--pop-state")
