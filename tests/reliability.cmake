# Reliability: the library under concurrent use and against a misbehaving base station. The stress
# runs a few seconds by default; SWARMLINK_STRESS_SECONDS in the environment makes it longer.
swarmlink_add_test(fault-injection-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault-injection-tests.cpp
  LIBS swarmlink_internal VIRTUAL_USB)
swarmlink_add_test(stress-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress-tests.cpp
  LIBS swarmlink_internal VIRTUAL_USB)

# The tests that run threads against the library (the communication thread, the device's worker,
# application threads), and the simulated world's, whose physics and exchanges share it from two
# threads, carry the label "concurrency": the ThreadSanitizer stage runs them. Their
# names exist only once each binary has listed its tests, so a script that ctest runs after that
# discovery sets the label; it is appended at the end of this directory, after every discovery.
set(swarmlink_concurrency_tests exchange-cycle-tests comm-thread-tests delivery-tests usb-link-tests
  api-wire-tests api-concurrency-tests virtual-base-station-tests stress-tests fault-injection-tests
  capture-tests sim-world-tests sim-arena-limits-tests fork-tests link-state-tests sim-record-tests
  base-station-choice-tests)
# The ThreadSanitizer stage builds just these binaries, with live-view-tests (labelled where it is
# discovered) and the programs they run: target concurrency-tests. The other stages build the rest.
add_custom_target(concurrency-tests)
add_dependencies(concurrency-tests ${swarmlink_concurrency_tests})
if(SWARMLINK_LIVE_VIEW)
  add_dependencies(concurrency-tests live-view-tests)
endif()
set(swarmlink_concurrency_script ${CMAKE_CURRENT_BINARY_DIR}/concurrency-labels.cmake)
file(WRITE ${swarmlink_concurrency_script} "")
foreach(binary IN LISTS swarmlink_concurrency_tests)
  file(APPEND ${swarmlink_concurrency_script}
    "if(${binary}_TESTS)\n"
    "  set_tests_properties(\${${binary}_TESTS} PROPERTIES LABELS concurrency)\n"
    "endif()\n")
endforeach()
cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${swarmlink_concurrency_script})

# SWARMLINK_STRESS_SECONDS is read when the tests run, so the stress tests' time-out follows it then:
# ctest runs this script after the discovery, with the environment of the command that runs them.
set(swarmlink_stress_timeout_script ${CMAKE_CURRENT_BINARY_DIR}/stress-timeout.cmake)
file(WRITE ${swarmlink_stress_timeout_script} [=[
if(stress-tests_TESTS AND "$ENV{SWARMLINK_STRESS_SECONDS}" MATCHES "^([0-9]+)([.][0-9]*)?$")
  math(EXPR swarmlink_stress_timeout "${CMAKE_MATCH_1} + 120")
  set_tests_properties(${stress-tests_TESTS} PROPERTIES TIMEOUT ${swarmlink_stress_timeout})
endif()
]=])
cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${swarmlink_stress_timeout_script})
# The documented long stress command gets the time it asks for.
add_test(NAME stress.timeout-follows-the-duration
  COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/reliability/stress-timeout-check.cmake)
set_tests_properties(stress.timeout-follows-the-duration PROPERTIES TIMEOUT 60)
