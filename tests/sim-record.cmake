# The time-series record of a run: written from a World driven by hand, read back with its reader.
swarmlink_add_test(sim-record-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim-record-tests.cpp
  LIBS swarmlink_sim_record swarmlink_sim_radio)
# The bounded histories that the pictures draw.
swarmlink_add_test(sim-history-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim-history-tests.cpp
  LIBS swarmlink_sim_radio swarmlink_sim_pictures swarmlink_sim_record)
# swarmsim writing the record, replaying and plotting it: the built tool against drive-straight.
pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)
swarmlink_add_test(swarmsim-record-e2e-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmsim-record-e2e-tests.cpp
  LIBS swarmlink_sim_record PkgConfig::cairo)
target_compile_definitions(swarmsim-record-e2e-tests PRIVATE
  SWARMSIM_PATH="$<TARGET_FILE:swarmsim>"
  DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>")
add_dependencies(swarmsim-record-e2e-tests swarmsim drive-straight)
# swarmsim's console: the duration's rule, the status line on a terminal, unknown addresses.
find_package(nlohmann_json 3 REQUIRED)
swarmlink_add_test(swarmsim-console-e2e-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmsim-console-e2e-tests.cpp
  LIBS nlohmann_json::nlohmann_json util)
target_compile_definitions(swarmsim-console-e2e-tests PRIVATE
  SWARMSIM_PATH="$<TARGET_FILE:swarmsim>"
  DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>")
add_dependencies(swarmsim-console-e2e-tests swarmsim drive-straight)
# The plots and pictures, drawn from a record written by hand and read back pixel by pixel.
swarmlink_add_test(sim-plot-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim-plot-tests.cpp
  LIBS swarmlink_sim_record swarmlink_sim_world swarmlink_sim_pictures)
