# The set-up scripts, run against stand-ins for the system commands they call.
add_test(NAME scripts.install-deps
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/install-deps-test.sh ${PROJECT_SOURCE_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/scripts/install-deps)
set_tests_properties(scripts.install-deps PROPERTIES TIMEOUT 60 LABELS scripts)
