# The robot API: commands and queries on the robot table alone, the same calls end to end through the
# virtual base station, and application threads racing the exchange cycle.
swarmlink_add_test(robot-commands-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/robot-commands-tests.cpp
  LIBS swarmlink_internal)
swarmlink_add_test(robot-queries-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/robot-queries-tests.cpp
  LIBS swarmlink_internal)
swarmlink_add_test(api-wire-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/api-wire-tests.cpp
  LIBS swarmlink_internal VIRTUAL_USB)
