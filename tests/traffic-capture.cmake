# The traffic capture read back with tshark and the Wireshark dissector: a run under swarmsim, a
# program killed mid-run, a file cut short, a file that cannot be written, and hand-made captures
# for the dissector's expert info. tshark comes from Debian (scripts/install-deps.sh installs it);
# without it these tests fail, saying so, rather than pass unseen.
add_executable(traffic-scenario ${CMAKE_CURRENT_LIST_DIR}/traffic-scenario.c)
target_link_libraries(traffic-scenario PRIVATE swarmlink)
swarmlink_warnings(traffic-scenario)

find_program(SWARMLINK_TSHARK NAMES tshark)
if(NOT SWARMLINK_TSHARK)
  set(swarmlink_no_tshark "tshark is not installed (Debian package tshark; scripts/install-deps.sh installs it): the traffic capture and dissector tests cannot run")
  message(WARNING "${swarmlink_no_tshark}")
  add_test(NAME traffic-capture.tshark-missing COMMAND sh -c "echo '${swarmlink_no_tshark}' >&2; exit 1")
  return()
endif()

swarmlink_add_test(traffic-capture-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/traffic-capture-tests.cpp
  LIBS nlohmann_json::nlohmann_json PkgConfig::libpcap)
target_compile_definitions(traffic-capture-tests PRIVATE
  TSHARK_PATH="${SWARMLINK_TSHARK}"
  DISSECTOR_PATH="${PROJECT_SOURCE_DIR}/tools/wireshark/swarmlink.lua"
  SWARMSIM_PATH="$<TARGET_FILE:swarmsim>"
  TRAFFIC_SCENARIO_PATH="$<TARGET_FILE:traffic-scenario>"
  DRIVE_STRAIGHT_PATH="$<TARGET_FILE:drive-straight>")
add_dependencies(traffic-capture-tests swarmsim traffic-scenario drive-straight)
