// swarmlink-bridge read and driven by Fast DDS, ROS 2's default DDS implementation, through types
// that fastddsgen generated from the bridge's IDL: an independent implementation finds the bridge's
// topics by ROS 2's names, matches its QoS, decodes its samples and drives a robot.
#include "bridge-fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace swarmlink::test;
using namespace std::chrono_literals;

struct OdomLine {
  double stamp, x, y, vx;
  std::string frame, child;
};

class BridgeWithFastDdsPeer : public BridgeOnSimulatedSwarm {};

TEST_F(BridgeWithFastDdsPeer, DrivesTheRobotAndReadsItsOdometryBatteryAndLink) {
  ASSERT_NO_FATAL_FAILURE(startBridge({"1001-1008"}));
  constexpr double kSpeed = 0.08; // 40 steps
  ChildProcess peer({.argv = {FASTDDS_PEER_PATH, "--loopback", std::to_string(domain), "1003",
                              std::to_string(kSpeed), "3", "2.5"},
                     .environment = fastDdsPeerEnvironment(),
                     .input = ChildInput::Null});
  bool sawDriving = false;
  std::optional<Clock::time_point> quietAt, stoppedAt;
  ASSERT_TRUE(peer.pumpUntil(Clock::now() + 90s, [&] {
    bridge->pumpUntil(Clock::now(), [] { return true; });
    if (driving(1003)) sawDriving = true;
    if (const std::size_t at = peer.out().find("quiet ");
        !quietAt && at != std::string::npos && peer.out().find('\n', at) != std::string::npos) {
      // The peer's own reading of the steady clock (the same clock in every process) right after
      // its last write: reading its output late cannot shorten the time measured to the stop.
      quietAt = Clock::time_point(std::chrono::nanoseconds(std::stoll(peer.out().substr(at + 6))));
    }
    if (quietAt && !stoppedAt && !driving(1003)) stoppedAt = Clock::now();
    return !peer.running();
  })) << peer.err();
  ASSERT_EQ(peer.exitCode(), 0) << peer.out() << peer.err();
  ASSERT_NE(peer.out().find("matched\n"), std::string::npos);
  EXPECT_TRUE(sawDriving);
  EXPECT_EQ(world.robot(1003)->leftSpeed, 0);

  std::vector<OdomLine> odoms;
  std::string battery, link;
  std::istringstream lines(peer.out());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "odom") {
      OdomLine o;
      in >> o.stamp >> o.x >> o.y >> o.vx >> o.frame >> o.child;
      odoms.push_back(o);
    } else if (kind == "battery") {
      battery = line;
    } else if (kind == "link") {
      link = line;
    }
  }
  ASSERT_GT(odoms.size(), 20U);
  EXPECT_EQ(odoms.front().frame, "swarm/robot_1003/odom");
  EXPECT_EQ(odoms.front().child, "swarm/robot_1003/base_link");

  // Distance over the stretch of steady driving: from the first sample that shows the command to
  // the last one before the robot stopped, by the bridge's stamps.
  const OdomLine *from = nullptr;
  const OdomLine *to = nullptr;
  for (const OdomLine &o : odoms) {
    if (o.vx != kSpeed) continue;
    if (from == nullptr) from = &o;
    to = &o;
  }
  ASSERT_TRUE(from != nullptr && to != nullptr);
  // Skip the first half second, in which the robot may not have heard the command yet.
  for (const OdomLine &o : odoms) {
    if (o.stamp >= from->stamp + 0.5) {
      from = &o;
      break;
    }
  }
  ASSERT_GT(to->stamp - from->stamp, 1.0);
  const double distance = std::hypot(to->x - from->x, to->y - from->y);
  const double expected = kSpeed * (to->stamp - from->stamp);
  EXPECT_NEAR(distance, expected, 0.15 * expected);
  EXPECT_EQ(odoms.back().vx, 0.0) << "the last odometry shows the stop";

  // Stopped by the 500 ms time-out after the peer went quiet, not before.
  ASSERT_TRUE(quietAt && stoppedAt);
  EXPECT_GE(*stoppedAt - *quietAt, 400ms);
  EXPECT_LT(*stoppedAt - *quietAt, 500ms + 3s);

  // The default arena's robots start nearly full and discharging: 930 of 780..934.
  std::istringstream b(battery);
  std::string kind;
  double percentage = -1;
  unsigned status = 0;
  b >> kind >> percentage >> status;
  EXPECT_NEAR(percentage, 0.97, 0.03) << battery;
  EXPECT_EQ(status, 2U) << "discharging";
  std::istringstream l(link);
  int state = 0;
  unsigned timeouts = 0, rejected = 0;
  l >> kind >> state >> timeouts >> rejected;
  EXPECT_EQ(state, 1) << link;
  EXPECT_EQ(timeouts, 1U) << link;
  EXPECT_EQ(rejected, 0U) << link;

  const auto exit = endBridge(SIGINT);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, 128 + SIGINT);
}

} // namespace
