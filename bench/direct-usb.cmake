# The direct transport's round trip: one bulk OUT and one bulk IN from a program with the stand-in
# preloaded to DirectBaseStations in this process, with and without the stand-in's short spin, and
# what it costs both sides. A program, not a test:
#   direct-usb-bench [--exchanges N]
# The exchange rate that programs reach under swarmsim on each transport: bench/direct-usb-rate.sh.
if(TARGET swarmsim-direct-usb)
  # The same stand-in, sleeping on the futex at once.
  swarmlink_add_stand_in(swarmsim-direct-usb-nospin SWARMLINK_STAND_IN_SPIN_ROUNDS=0)

  add_executable(direct-usb-bench ${CMAKE_CURRENT_LIST_DIR}/direct-usb-bench.cpp)
  swarmlink_warnings(direct-usb-bench)
  target_link_libraries(direct-usb-bench PRIVATE swarmlink_direct_base_stations PkgConfig::libusb Threads::Threads)
  target_compile_definitions(direct-usb-bench PRIVATE
    STAND_IN_PATH="$<TARGET_FILE:swarmsim-direct-usb>" STAND_IN_NOSPIN_PATH="$<TARGET_FILE:swarmsim-direct-usb-nospin>")
  add_dependencies(direct-usb-bench swarmsim-direct-usb swarmsim-direct-usb-nospin)
endif()
