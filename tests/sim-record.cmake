# The time-series record of a run: written from a World driven by hand, read back with its reader.
swarmlink_add_test(sim-record-tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim-record-tests.cpp
  LIBS swarmlink_sim_record swarmlink_sim_world)
