# The obstacle-avoidance demo: one module, linked against the shared library like any application.
add_executable(swarmavoid ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
swarmlink_warnings(swarmavoid)
target_link_libraries(swarmavoid PRIVATE swarmlink)
target_compile_definitions(swarmavoid PRIVATE SWARMLINK_VERSION="${PROJECT_VERSION}")
