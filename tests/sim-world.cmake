# The simulated robots, arena and base station, tested on their own (no USB in between).
swarmlink_add_test(sim-world-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim-world-tests.cpp LIBS swarmlink_sim_radio swarmlink_sim_pictures swarmlink_sim_record)
# The picture tests read the PNGs back with cairo; fontconfig to free cairo's font caches at exit.
pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(fontconfig REQUIRED IMPORTED_TARGET fontconfig)
target_link_libraries(sim-world-tests PRIVATE PkgConfig::cairo PkgConfig::fontconfig)
target_include_directories(sim-world-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(sim-world-tests PRIVATE SWARMLINK_SIM_ARENAS="${PROJECT_SOURCE_DIR}/sim/world/arenas")

# The library itself against the simulated robots, through the real libusb and the virtual base station.
swarmlink_add_test(sim-library-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim-library-tests.cpp
  LIBS swarmlink swarmlink_sim_radio swarmlink_sim_record VIRTUAL_USB)

# Arena descriptions at the limits and beyond them.
swarmlink_add_test(sim-arena-limits-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim-arena-limits-tests.cpp
  LIBS swarmlink_sim_radio)
target_compile_definitions(sim-arena-limits-tests PRIVATE SWARMLINK_DOCS_DIR="${PROJECT_SOURCE_DIR}/docs")
