# swarmsim faster than real time with programs that keep time in unusual ways: busy-waiting on the
# clock, clocks and waits that libfaketime cannot see, forked and exec'd children, the files
# libfaketime leaves in /dev/shm; and the reactive demo over several seeds at ×1 and ×20.
add_executable(clock-edges ${CMAKE_CURRENT_LIST_DIR}/clock-edges.c)
target_link_libraries(clock-edges PRIVATE swarmlink)
swarmlink_warnings(clock-edges)

find_package(nlohmann_json 3 REQUIRED)
swarmlink_add_test(swarmsim-clock-edges-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmsim-clock-edges-tests.cpp
  LIBS nlohmann_json::nlohmann_json)
target_compile_definitions(swarmsim-clock-edges-tests PRIVATE
  SWARMSIM_PATH="$<TARGET_FILE:swarmsim>"
  CLOCK_EDGES_PATH="$<TARGET_FILE:clock-edges>")
add_dependencies(swarmsim-clock-edges-tests swarmsim clock-edges)

swarmlink_add_test(swarmsim-reactive-speed-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmsim-reactive-speed-tests.cpp
  LIBS nlohmann_json::nlohmann_json)
target_compile_definitions(swarmsim-reactive-speed-tests PRIVATE
  SWARMSIM_PATH="$<TARGET_FILE:swarmsim>"
  SWARMAVOID_PATH="$<TARGET_FILE:swarmavoid>")
add_dependencies(swarmsim-reactive-speed-tests swarmsim swarmavoid)
