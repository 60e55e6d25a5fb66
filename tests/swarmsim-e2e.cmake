# swarmsim end to end: the built tool runs swarmavoid, a program that drives straight and plain system
# tools against its virtual base station; the tests read its record, its pictures and its exit status.
add_executable(drive-straight ${CMAKE_CURRENT_LIST_DIR}/drive-straight.c)
target_link_libraries(drive-straight PRIVATE swarmlink)
swarmlink_warnings(drive-straight)
# A program with its own speed() and transferData(), the names of two of the library's exported
# helpers.
add_executable(own-names ${CMAKE_CURRENT_LIST_DIR}/own-names.c)
target_link_libraries(own-names PRIVATE swarmlink)
swarmlink_warnings(own-names)

find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(glib REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(cairo REQUIRED IMPORTED_TARGET cairo)
swarmlink_add_test(swarmsim-e2e-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmsim-e2e-tests.cpp
  LIBS nlohmann_json::nlohmann_json PkgConfig::glib PkgConfig::cairo)
target_compile_definitions(swarmsim-e2e-tests PRIVATE
  SWARMSIM_PATH="$<TARGET_FILE:swarmsim>"
  SWARMAVOID_PATH="$<TARGET_FILE:swarmavoid>"
  DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>"
  OWN_NAMES_PATH="$<TARGET_FILE:own-names>"
  SWARMLINK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(swarmsim-e2e-tests swarmsim swarmavoid drive-straight own-names)
