# swarmlink-stop from the outside, on the virtual base station with the simulator's robots.
if(TARGET swarmlink-stop)
  swarmlink_add_test(swarmlink-stop-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/swarmlink-stop-tests.cpp
    LIBS swarmlink_sim_radio swarmlink_virtual_base_station)
  target_compile_definitions(swarmlink-stop-tests PRIVATE
    SWARMLINK_STOP_PATH="$<TARGET_FILE:swarmlink-stop>" DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>")
  add_dependencies(swarmlink-stop-tests swarmlink-stop drive-straight)
endif()

# The README's recipe for trying swarmlink-stop under swarmsim, run as written.
if(TARGET swarmlink-stop AND TARGET swarmsim AND TARGET swarmavoid)
  add_test(NAME tools.swarmlink-stop-under-swarmsim
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/swarmlink-stop-recipe-test.sh $<TARGET_FILE_DIR:swarmsim>
            $<TARGET_FILE_DIR:swarmavoid> $<TARGET_FILE_DIR:swarmlink-stop>
            ${CMAKE_CURRENT_BINARY_DIR}/swarmlink-stop-recipe)
  set_tests_properties(tools.swarmlink-stop-under-swarmsim PROPERTIES TIMEOUT 120 LABELS scripts)
endif()

# Every tool answers --help and --version alike, before anything else (swarmavoid before its
# dialogue): the description, "Usage: NAME [OPTIONS]", the options, the exit status; "NAME VERSION".
foreach(tool IN ITEMS swarmavoid swarmlink-doctor swarmlink-stop swarmsim)
  if(TARGET ${tool})
    add_test(NAME tools.${tool}.help COMMAND $<TARGET_FILE:${tool}> --help)
    add_test(NAME tools.${tool}.version COMMAND $<TARGET_FILE:${tool}> --version)
    set_tests_properties(tools.${tool}.help PROPERTIES
      PASS_REGULAR_EXPRESSION "Usage: ${tool} \\[OPTIONS\\].*\nOptions:\n  -h,--help .*--version .*\nExit status: "
      FAIL_REGULAR_EXPRESSION "\r\nInsert the robot address")
    set_tests_properties(tools.${tool}.version PROPERTIES PASS_REGULAR_EXPRESSION "^${tool} ${PROJECT_VERSION}\n$"
      FAIL_REGULAR_EXPRESSION "\r\nInsert the robot address")
    set_tests_properties(tools.${tool}.help tools.${tool}.version PROPERTIES TIMEOUT 30 LABELS tools)
  endif()
endforeach()

# swarmlink-doctor --list as the README shows it: one line per base station, with its selectors,
# here the two that swarmsim --base-stations 2 plugs in (a flag the command line once lost).
if(TARGET swarmlink-doctor AND TARGET swarmsim)
  add_test(NAME tools.swarmlink-doctor-lists-base-stations
    COMMAND $<TARGET_FILE:swarmsim> --base-stations 2 --no-picture --quiet -- $<TARGET_FILE:swarmlink-doctor> --list)
  set_tests_properties(tools.swarmlink-doctor-lists-base-stations PROPERTIES TIMEOUT 60 LABELS tools
    PASS_REGULAR_EXPRESSION
      "SWARMLINK_BASE_STATION=001:00[23] or SWARMLINK_BASE_STATION=SWARMSIM[12]: free\nSWARMLINK_BASE_STATION=001:00[23] or SWARMLINK_BASE_STATION=SWARMSIM[12]: free\n")
endif()
