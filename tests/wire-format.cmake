# The wire format's facts outside the library (the simulated robot, the Python package, the
# Wireshark dissector) held against the library's own packets. Needs tshark and python3, as the
# capture and Python tests do; without tshark this test fails, saying so.
find_program(SWARMLINK_TSHARK NAMES tshark)
if(NOT SWARMLINK_TSHARK OR NOT SWARMLINK_PYTHON3)
  set(swarmlink_no_wire_copies "tshark or python3 is missing (scripts/install-deps.sh installs both): the wire format's copies cannot be checked")
  add_test(NAME wire-format.tools-missing COMMAND sh -c "echo '${swarmlink_no_wire_copies}' >&2; exit 1")
  return()
endif()
swarmlink_add_test(wire-format-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire-format-tests.cpp
  LIBS swarmlink_internal swarmlink_sim_world nlohmann_json::nlohmann_json PkgConfig::libpcap)
# Under AddressSanitizer the interpreter, which is not instrumented, must load the sanitizer's
# runtime before the library (as for the Python tests, tests/python.cmake).
set(wire_python_preload "")
if(SWARMLINK_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE wire_asan
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(wire_python_preload "${wire_asan}")
endif()
target_compile_definitions(wire-format-tests PRIVATE
  PYTHON_PRELOAD="${wire_python_preload}"
  TSHARK_PATH="${SWARMLINK_TSHARK}"
  DISSECTOR_PATH="${PROJECT_SOURCE_DIR}/tools/wireshark/swarmlink.lua"
  PYTHON3_PATH="${SWARMLINK_PYTHON3}"
  PYTHON_SOURCE_DIR="${PROJECT_SOURCE_DIR}/python"
  SWARMLINK_LIBRARY_PATH="$<TARGET_FILE:swarmlink>")
add_dependencies(wire-format-tests swarmlink)
