# The demo's module compiled once more with its main renamed, so that the test reaches
# avoidObstacles and updateRGB directly; the dialogue is tested on the real swarmavoid binary.
add_library(swarmavoid_under_test OBJECT ${CMAKE_CURRENT_LIST_DIR}/../demo/main.cpp)
target_compile_definitions(swarmavoid_under_test PRIVATE main=swarmavoid_main SWARMLINK_VERSION="${PROJECT_VERSION}")
target_link_libraries(swarmavoid_under_test PUBLIC swarmlink)
swarmlink_warnings(swarmavoid_under_test)

swarmlink_add_test(demo-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo-tests.cpp
  LIBS swarmavoid_under_test swarmlink_sim_radio VIRTUAL_USB)
target_compile_definitions(demo-tests PRIVATE SWARMAVOID_PATH="$<TARGET_FILE:swarmavoid>")
add_dependencies(demo-tests swarmavoid)
