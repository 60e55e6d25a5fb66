// Fixtures shared by the library's tests.
//
// LibraryTest gives every test the robot table as it is at load, and leaves nothing running.
// WireTest adds a virtual base station and opens the link to it, so that a test can run the
// exchange steps one at a time on its own thread and look at what the device received.
#ifndef SWARMLINK_TESTS_LIBRARY_FIXTURE_H
#define SWARMLINK_TESTS_LIBRARY_FIXTURE_H

#include "robot-table.h"
#include "swarmlink-lib.h"

#include <gtest/gtest.h>

#include <vector>

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { swarmlink::resetRobotTableForTesting(); }
  void TearDown() override {
    stopCommunication();
    closeCommunication();
    swarmlink::resetRobotTableForTesting();
  }

  static void registerRobots(const std::vector<int> &addresses) {
    setRobotAddresses(addresses.data(), static_cast<int>(addresses.size()));
  }
};

#ifdef SWARMLINK_TESTS_WITH_VIRTUAL_USB
#include "virtual-base-station.h"

class WireTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(openCommunication(), 0);
    swarmlink::TX_buffer[0] = 0x27;
  }
  void TearDown() override {
    LibraryTest::TearDown(); // closes the link before the station goes away
  }

  swarmlink::sim::VirtualBaseStation station;
};
#endif

#endif // SWARMLINK_TESTS_LIBRARY_FIXTURE_H
