// Two bridges on one PC with two base stations, in one DDS domain: the two virtual base stations of
// one testbed reach the same simulated world, each bridge selects its own with
// SWARMLINK_BASE_STATION, and a Cyclone DDS peer drives robots of both. What each station carried
// is read off its own wire (the command packets it received), so a bridge that sent to the other's
// robots, or through the other's station, would show there.
#include "bridge-fixture.h"
#include "cyclone-peer.h"
#include "geometry_msgs.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace swarmlink::test;
using namespace std::chrono_literals;
namespace sim = swarmlink::sim;

// The radio addresses in the slots of the command packets a station received (0, the filler of an
// empty slot, left out).
std::set<std::uint16_t> addressesCarried(const sim::VirtualBaseStation &station) {
  std::set<std::uint16_t> addresses;
  for (const sim::RecordedPacket &p : station.packets()) {
    for (std::size_t k = 0; k < sim::kSlotsPerPacket; ++k) {
      const std::size_t at = 1 + sim::kSlotBytes * k + sim::kSlotAddressOffset;
      if (at + 1 >= p.accepted) break;
      const auto address = static_cast<std::uint16_t>(p.bytes[at] << 8 | p.bytes[at + 1]);
      if (address != 0) addresses.insert(address);
    }
  }
  return addresses;
}

class TwoBridgesOnTwoStations : public testing::Test {
 protected:
  TwoBridgesOnTwoStations() {
    for (int n = 1; n <= 2; ++n) {
      models.push_back(std::make_unique<sim::BaseStationModel>(world, n));
      stations.push_back(
          std::make_unique<sim::VirtualBaseStation>(testbed, sim::StationPlace{.bus = 1, .device = 1 + n}));
      stations.back()->setResponder(models.back()->responder());
    }
  }
  ~TwoBridgesOnTwoStations() override {
    bridges.clear(); // killed if still running, before the stations go
  }

  // Starts a bridge on the station with the selector, for the addresses, and waits for its ready line.
  ChildProcess &startBridge(const std::string &selector, const std::string &addresses) {
    std::vector<std::string> env = virtualUsbEnvironment(testbed->rootDir());
    env.push_back(asanOptionsAcceptingPreload());
    env.push_back(std::string("CYCLONEDDS_URI=") + kCycloneOnLoopback);
    env.push_back("SWARMLINK_BASE_STATION=" + selector);
    bridges.push_back(std::make_unique<ChildProcess>(
        ChildOptions{.argv = {SWARMLINK_BRIDGE_PATH, "--domain", std::to_string(domain), addresses},
                     .environment = environmentWith(env),
                     .input = ChildInput::Null}));
    ChildProcess &bridge = *bridges.back();
    EXPECT_TRUE(bridge.pumpUntil(Clock::now() + 60s,
                                 [&] {
                                   return bridge.out().find("swarmlink-bridge: ") != std::string::npos ||
                                          !bridge.running();
                                 }) &&
                bridge.running())
        << "the bridge on " << selector << " did not start: " << bridge.err();
    return bridge;
  }

  void pumpBoth(Clock::duration d) {
    const auto until = Clock::now() + d;
    for (auto &b : bridges) b->pumpUntil(until, [] { return false; });
  }

  const int domain = testDomain();
  sim::World world{sim::defaultArena()};
  const std::shared_ptr<sim::StationTestbed> testbed = std::make_shared<sim::StationTestbed>();
  std::vector<std::unique_ptr<sim::BaseStationModel>> models;
  std::vector<std::unique_ptr<sim::VirtualBaseStation>> stations;
  sim::WorldRunner physics{world};
  std::vector<std::unique_ptr<ChildProcess>> bridges;
};

TEST_F(TwoBridgesOnTwoStations, OnePeerDrivesRobotsOfBothAndNeitherBridgeReachesTheOthersRobots) {
  ChildProcess &first = startBridge("001:002", "1001-1004");
  ASSERT_FALSE(HasFatalFailure());
  ChildProcess &second = startBridge("001:003", "1005-1008");
  ASSERT_FALSE(HasFatalFailure());

  CyclonePeer peer{domain};
  const dds_entity_t toFirst =
      peer.writer(&geometry_msgs_msg_dds__Twist__desc, "rt/swarm/robot_1002/cmd_vel");
  const dds_entity_t toSecond =
      peer.writer(&geometry_msgs_msg_dds__Twist__desc, "rt/swarm/robot_1006/cmd_vel");
  ASSERT_TRUE(CyclonePeer::awaitMatch(toFirst, 30s)) << first.err();
  ASSERT_TRUE(CyclonePeer::awaitMatch(toSecond, 30s)) << second.err();
  // One bridge per robot: the other bridge has no reader on a topic of a robot it does not own.
  EXPECT_EQ(CyclonePeer::matchedReaders(toFirst), 1);
  EXPECT_EQ(CyclonePeer::matchedReaders(toSecond), 1);

  geometry_msgs_msg_dds__Twist_ forward{};
  forward.linear.x = 0.1; // 50 speed units on each wheel
  geometry_msgs_msg_dds__Twist_ back{};
  back.linear.x = -0.1;
  const auto bothDriven = [&] {
    const auto a = world.robot(1002);
    const auto b = world.robot(1006);
    return a && b && a->leftSpeed == 50 && a->rightSpeed == 50 && b->leftSpeed == -50 && b->rightSpeed == -50;
  };
  const auto deadline = Clock::now() + 20s;
  while (!bothDriven() && Clock::now() < deadline) {
    ASSERT_EQ(dds_write(toFirst, &forward), DDS_RETCODE_OK);
    ASSERT_EQ(dds_write(toSecond, &back), DDS_RETCODE_OK);
    pumpBoth(50ms);
  }
  ASSERT_TRUE(bothDriven()) << first.err() << second.err();
  EXPECT_EQ(world.robot(1002)->station, 1);
  EXPECT_EQ(world.robot(1006)->station, 2);
  for (const std::uint16_t idle : {std::uint16_t{1001}, std::uint16_t{1003}, std::uint16_t{1007}})
    EXPECT_EQ(world.robot(idle)->leftSpeed, 0) << idle;

  first.kill(SIGTERM);
  second.kill(SIGTERM);
  EXPECT_TRUE(first.awaitExitCode(Clock::now() + 30s).has_value());
  EXPECT_TRUE(second.awaitExitCode(Clock::now() + 30s).has_value());

  // On the wire, over the whole run, the stop at the end included: each station carried its own
  // bridge's robots, all of them, and none of the other's.
  EXPECT_EQ(addressesCarried(*stations[0]), (std::set<std::uint16_t>{1001, 1002, 1003, 1004}));
  EXPECT_EQ(addressesCarried(*stations[1]), (std::set<std::uint16_t>{1005, 1006, 1007, 1008}));
}

} // namespace
