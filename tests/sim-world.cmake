# The simulated robots, arena and base station, tested on their own (no USB in between).
swarmlink_add_test(sim-world-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim-world-tests.cpp LIBS swarmlink_sim_world)
pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)
target_link_libraries(sim-world-tests PRIVATE PkgConfig::cairo)
target_include_directories(sim-world-tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(sim-world-tests PRIVATE SWARMLINK_SIM_ARENAS="${PROJECT_SOURCE_DIR}/sim/arenas")
