// The library, unchanged, driving simulated robots: its calls go through the real libusb to the
// virtual base station, whose replies come from the simulated world.
#include "base-station-model.h"
#include "run-capture.h"
#include "swarmlink-lib.h"
#include "virtual-base-station.h"
#include "world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace swarmlink::sim {
namespace {

using namespace std::chrono_literals;

// Polls until done() or the deadline; true when done.
bool await(const std::function<bool()> &done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

RobotPlacement at(std::uint16_t address, double x, double y, double headingDeg, std::uint8_t selector = 0) {
  RobotPlacement r;
  r.address = address;
  r.position = {x, y};
  r.headingDeg = headingDeg;
  r.selector = selector;
  return r;
}

class SimLibrary : public ::testing::Test {
 protected:
  SimLibrary() : world(arena()), model(world) { station.setResponder(model.responder()); }
  ~SimLibrary() override {
    // The library's thread must be done with the device before the station and the world go.
    stopCommunication();
  }

  static ArenaSpec arena() {
    ArenaSpec spec;
    spec.lights.clear();
    // 1001 in the open, heading east; 1002 with its front 20 mm from the east wall.
    spec.robots = {at(1001, 500, 750, 0), at(1002, 2000 - kRobotRadiusMm - 20, 300, 0, 11)};
    return spec;
  }

  World world;
  test::RunCapture capture{world}; // what the pictures and the report of the run would show
  BaseStationModel model;
  VirtualBaseStation station;
  WorldRunner runner{world};
};

TEST_F(SimLibrary, CommandsReachTheRobotsAndTheirSensorsComeBack) {
  const int addresses[] = {1001, 1002};
  startCommunication(addresses, 2);
  setLeftSpeed(1001, 40);
  setRightSpeed(1001, 40);
  setRed(1001, 60);
  setGreen(1001, 20);

  EXPECT_TRUE(await([&] {
    const auto s = world.robot(1001);
    return s->colour[0] == 60 && s->colour[1] == 20 && s->position.x > 540;
  })) << "robot 1001 at x = "
      << world.robot(1001)->position.x;
  EXPECT_NEAR(world.robot(1001)->position.y, 750, 1);

  EXPECT_TRUE(await([] { return getProximity(1002, 0) > 300; })) << getProximity(1002, 0);
  EXPECT_EQ(getProximity(1002, 4), 0);
  EXPECT_TRUE(await([] { return getSelector(1002) == 11; })) << getSelector(1002);
  EXPECT_TRUE(await([] { return getBatteryAdc(1002) > 900; })) << getBatteryAdc(1002);
  EXPECT_LE(getBatteryAdc(1002), 934);
  EXPECT_TRUE(await([] { return getGround(1001, 0) > 800; })) << getGround(1001, 0);
  // Odometry x in millimetres, as the robot counts it from where it started.
  EXPECT_TRUE(await([] { return getOdomXpos(1001) > 60; })) << getOdomXpos(1001);
  EXPECT_NEAR(getOdomXpos(1001), world.robot(1001)->odometryXMm, 30);

  stopCommunication();
  const auto run = capture.summary();
  EXPECT_GT(run.robots[0].answersGiven, 100u);
  ASSERT_FALSE(run.robots[0].coloursReceived.empty());
  EXPECT_EQ(run.robots[0].coloursReceived.back().red, 60);
}

} // namespace
} // namespace swarmlink::sim
