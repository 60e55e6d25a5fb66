# Reliability: the library under concurrent use and against a misbehaving base station. The stress
# runs a few seconds by default; SWARMLINK_STRESS_SECONDS in the environment makes it longer.
swarmlink_add_test(fault-injection-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fault-injection-tests.cpp
  LIBS swarmlink_internal VIRTUAL_USB)
swarmlink_add_test(stress-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress-tests.cpp
  LIBS swarmlink_internal VIRTUAL_USB)
