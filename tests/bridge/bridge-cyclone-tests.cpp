// swarmlink-bridge under the simulated swarm, driven and read by a Cyclone DDS peer as a ROS 2
// node would: cmd_vel moves the robot by v*t, silence stops it after the time-out, the signals stop
// every robot, and bad commands stop it and are counted without disturbing anything else.
#include "bridge-fixture.h"
#include "cyclone-peer.h"
#include "geometry_msgs.h"
#include "nav_msgs.h"
#include "std_msgs.h"
#include "swarmlink_msgs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace swarmlink::test;
using namespace std::chrono_literals;

std::string topicOf(std::uint16_t robot, const char *name, const char *ns = "swarm") {
  return std::string("rt/") + ns + "/robot_" + std::to_string(robot) + "/" + name;
}

geometry_msgs_msg_dds__Twist_ twist(double linearX, double angularZ) {
  geometry_msgs_msg_dds__Twist_ t{};
  t.linear.x = linearX;
  t.angular.z = angularZ;
  return t;
}

struct OdomSample {
  double stamp; // seconds, the bridge's wall clock
  double x, y, vx;
  std::string frame, child;
};

double stampSeconds(const builtin_interfaces_msg_dds__Time_ &t) { return t.sec + t.nanosec / 1e9; }

class BridgeWithCyclonePeer : public BridgeOnSimulatedSwarm {
 protected:
  void takeOdom(dds_entity_t reader, std::vector<OdomSample> *into) {
    CyclonePeer::takeEach<nav_msgs_msg_dds__Odometry_>(reader, [into](const nav_msgs_msg_dds__Odometry_ &o) {
      into->push_back({stampSeconds(o.header.stamp), o.pose.pose.position.x, o.pose.pose.position.y,
                       o.twist.twist.linear.x, o.header.frame_id, o.child_frame_id});
    });
  }
  // The newest link sample of the robot within the time given, once it satisfies the condition.
  template <class Want>
  std::optional<swarmlink_msgs_msg_dds__Link_> awaitLink(dds_entity_t reader, Clock::duration within,
                                                         Want want) {
    std::optional<swarmlink_msgs_msg_dds__Link_> last;
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      CyclonePeer::takeEach<swarmlink_msgs_msg_dds__Link_>(
          reader, [&](const swarmlink_msgs_msg_dds__Link_ &l) {
            last = l;
            last->header.frame_id = nullptr; // the loan's strings are not kept
            last->station = nullptr;
          });
      if (last && want(*last)) return last;
      bridge->pumpUntil(Clock::now() + 20ms, [] { return false; });
    }
    return last;
  }

  CyclonePeer peer{domain};
};

TEST_F(BridgeWithCyclonePeer, CmdVelMovesTheRobotByVTimesTAndSilenceStopsItAfterTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(startBridge({"1001-1008"}));
  const dds_entity_t cmdVel = peer.writer(&geometry_msgs_msg_dds__Twist__desc, topicOf(1001, "cmd_vel"));
  const dds_entity_t odom = peer.reader(&nav_msgs_msg_dds__Odometry__desc, topicOf(1001, "odom"));
  const dds_entity_t link = peer.reader(&swarmlink_msgs_msg_dds__Link__desc, topicOf(1001, "link"));
  ASSERT_TRUE(CyclonePeer::awaitMatch(cmdVel, 30s)) << bridge->err();

  // 0.1 m/s straight on: 50 steps of 2 mm/s on each wheel.
  constexpr double kSpeed = 0.1;
  std::vector<OdomSample> samples;
  const auto start = Clock::now();
  auto lastWrite = start;
  while (Clock::now() - start < 3s) {
    const geometry_msgs_msg_dds__Twist_ t = twist(kSpeed, 0.0);
    ASSERT_EQ(dds_write(cmdVel, &t), DDS_RETCODE_OK);
    lastWrite = Clock::now();
    takeOdom(odom, &samples);
    bridge->pumpUntil(Clock::now() + 50ms, [] { return false; });
  }
  EXPECT_EQ(world.robot(1001)->leftSpeed, 50);
  EXPECT_EQ(world.robot(1001)->rightSpeed, 50);

  // Silence: the robot must stop, and not before the 500 ms time-out.
  ASSERT_TRUE(awaitWorld(10s, [&] { return !driving(1001); })) << bridge->err();
  const auto stoppedAfter = Clock::now() - lastWrite;
  EXPECT_GE(stoppedAfter, 450ms);
  EXPECT_LT(stoppedAfter, 500ms + 3s);
  bridge->pumpUntil(Clock::now() + 300ms, [] { return false; });
  takeOdom(odom, &samples);

  // The distance over the stretch when the robot was surely driving (from 0.5 s after the first
  // command to the last one), by the odometry's own stamps.
  ASSERT_FALSE(samples.empty());
  const double firstStamp = samples.front().stamp;
  const OdomSample *from = nullptr;
  const OdomSample *to = nullptr;
  for (const OdomSample &s : samples) {
    if (s.stamp < firstStamp + 0.5 || s.stamp > firstStamp + 2.9) continue;
    if (from == nullptr) from = &s;
    to = &s;
  }
  ASSERT_TRUE(from != nullptr && to != nullptr && to->stamp - from->stamp > 1.0)
      << samples.size() << " odometry samples";
  const double distance = std::hypot(to->x - from->x, to->y - from->y);
  const double expected = kSpeed * (to->stamp - from->stamp);
  EXPECT_NEAR(distance, expected, 0.15 * expected);
  EXPECT_DOUBLE_EQ(from->vx, kSpeed);
  EXPECT_EQ(samples.front().frame, "swarm/robot_1001/odom");
  EXPECT_EQ(samples.front().child, "swarm/robot_1001/base_link");
  // Stopped: the last odometry says so, and the robot stands still.
  EXPECT_EQ(samples.back().vx, 0.0);

  char host[256] = "";
  gethostname(host, sizeof host - 1);
  const auto l = awaitLink(link, 5s, [](const auto &s) { return s.command_timeouts == 1; });
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->command_timeouts, 1U);
  EXPECT_EQ(l->rejected_commands, 0U);
  EXPECT_EQ(l->state, 1); // running
  EXPECT_GE(l->answer_age, 0.0);
  EXPECT_LT(l->answer_age, 1.0);

  const auto status = endBridge(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_NE(bridge->err().find("swarmlink-bridge: SIGTERM: every robot stopped"), std::string::npos)
      << bridge->err();
}

TEST_F(BridgeWithCyclonePeer, SigintAndSigtermStopEveryRobotBeforeTheBridgeExits) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    // A long time-out, so that only the signal can stop them.
    ASSERT_NO_FATAL_FAILURE(startBridge({"--cmd-timeout", "60000", "1001-1004"}));
    std::vector<dds_entity_t> writers;
    for (const std::uint16_t robot : std::vector<std::uint16_t>{1001, 1002, 1003, 1004}) {
      writers.push_back(
          peer.writer(&swarmlink_msgs_msg_dds__WheelSpeeds__desc, topicOf(robot, "wheel_speeds")));
      ASSERT_TRUE(CyclonePeer::awaitMatch(writers.back(), 30s));
      const swarmlink_msgs_msg_dds__WheelSpeeds_ w{30, -30};
      ASSERT_EQ(dds_write(writers.back(), &w), DDS_RETCODE_OK);
    }
    ASSERT_TRUE(
        awaitWorld(10s, [&] { return driving(1001) && driving(1002) && driving(1003) && driving(1004); }));
    EXPECT_EQ(world.robot(1003)->leftSpeed, 30);
    EXPECT_EQ(world.robot(1003)->rightSpeed, -30);

    const auto status = endBridge(signal);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + signal);
    for (const std::uint16_t robot : std::vector<std::uint16_t>{1001, 1002, 1003, 1004})
      EXPECT_FALSE(driving(robot)) << robot;
    for (const dds_entity_t w : writers) dds_delete(w);
  }
}

TEST_F(BridgeWithCyclonePeer, ThePeerSeesTheBaseStationLostAndBack) {
  ASSERT_NO_FATAL_FAILURE(startBridge({"1001-1008"}));
  const dds_entity_t link = peer.reader(&swarmlink_msgs_msg_dds__Link__desc, topicOf(1004, "link"));
  const auto running = [](const swarmlink_msgs_msg_dds__Link_ &l) { return l.state == 1; };
  ASSERT_TRUE(awaitLink(link, 30s, running).has_value());
  station.detach();
  // No answers now: link still comes, at least twice a second, and says so.
  const auto lost = awaitLink(link, 10s, [](const auto &l) { return l.state == -2; });
  ASSERT_TRUE(lost.has_value() && lost->state == -2) << bridge->err();
  const auto aging = awaitLink(link, 10s, [](const auto &l) { return l.state == -2 && l.answer_age > 1.0; });
  ASSERT_TRUE(aging.has_value());
  EXPECT_GT(aging->answer_age, 1.0) << "the last answer grows old";
  station.attach();
  const auto back = awaitLink(link, 20s, [](const auto &l) { return l.state == 1 && l.answer_age < 0.5; });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->state, 1);
  EXPECT_TRUE(bridge->running());
}

struct BadCommand {
  const char *name;
  const char *topic;
  double linearX = 0, linearY = 0, angularZ = 0; // cmd_vel
  int left = 0, right = 0;                       // wheel_speeds
  float red = 0;                                 // led
  bool stops;                                    // a motion command stops the robot; a colour does not
};
void PrintTo(const BadCommand &c, std::ostream *os) { *os << c.name; }

class BadCommands : public BridgeWithCyclonePeer, public testing::WithParamInterface<BadCommand> {};

TEST_P(BadCommands, AreCountedAndAMotionCommandStopsTheRobot) {
  const BadCommand &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startBridge({"--cmd-timeout", "60000", "1001-1008"}));
  const dds_entity_t wheels =
      peer.writer(&swarmlink_msgs_msg_dds__WheelSpeeds__desc, topicOf(1002, "wheel_speeds"));
  const dds_entity_t link = peer.reader(&swarmlink_msgs_msg_dds__Link__desc, topicOf(1002, "link"));
  ASSERT_TRUE(CyclonePeer::awaitMatch(wheels, 30s));
  const swarmlink_msgs_msg_dds__WheelSpeeds_ go{40, 40};
  ASSERT_EQ(dds_write(wheels, &go), DDS_RETCODE_OK);
  ASSERT_TRUE(awaitWorld(10s, [&] { return driving(1002); }));

  const std::string topic = c.topic;
  if (topic == "cmd_vel") {
    const dds_entity_t w = peer.writer(&geometry_msgs_msg_dds__Twist__desc, topicOf(1002, "cmd_vel"));
    ASSERT_TRUE(CyclonePeer::awaitMatch(w, 30s));
    geometry_msgs_msg_dds__Twist_ t = twist(c.linearX, c.angularZ);
    t.linear.y = c.linearY;
    ASSERT_EQ(dds_write(w, &t), DDS_RETCODE_OK);
  } else if (topic == "wheel_speeds") {
    const swarmlink_msgs_msg_dds__WheelSpeeds_ w{static_cast<std::int16_t>(c.left),
                                                 static_cast<std::int16_t>(c.right)};
    ASSERT_EQ(dds_write(wheels, &w), DDS_RETCODE_OK);
  } else {
    const dds_entity_t w = peer.writer(&std_msgs_msg_dds__ColorRGBA__desc, topicOf(1002, "led"));
    ASSERT_TRUE(CyclonePeer::awaitMatch(w, 30s));
    const std_msgs_msg_dds__ColorRGBA_ colour{c.red, 0.5F, 0.5F, 1.0F};
    ASSERT_EQ(dds_write(w, &colour), DDS_RETCODE_OK);
  }
  const auto l = awaitLink(link, 10s, [](const auto &s) { return s.rejected_commands > 0; });
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->rejected_commands, 1U);
  if (c.stops) {
    EXPECT_TRUE(awaitWorld(10s, [&] { return !driving(1002); }));
  } else {
    bridge->pumpUntil(Clock::now() + 200ms, [] { return false; });
    EXPECT_TRUE(driving(1002));
    EXPECT_EQ(world.robot(1002)->colour[0], 0) << "the refused colour was not shown";
  }
  // Nothing wrapped: the speeds are zero or what they were, never a remainder of the bad value.
  const auto r = world.robot(1002);
  EXPECT_TRUE((r->leftSpeed == 0 && r->rightSpeed == 0) || (r->leftSpeed == 40 && r->rightSpeed == 40));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommands,
    testing::Values(BadCommand{"cmd_vel_nan", "cmd_vel", NAN, 0, 0, 0, 0, 0, true},
                    BadCommand{"cmd_vel_infinite_turn", "cmd_vel", 0, 0, INFINITY, 0, 0, 0, true},
                    BadCommand{"cmd_vel_nan_where_unused", "cmd_vel", 0.05, NAN, 0, 0, 0, 0, true},
                    // 0.3 m/s needs 150 steps; 127 is the most.
                    BadCommand{"cmd_vel_too_fast", "cmd_vel", 0.3, 0, 0, 0, 0, 0, true},
                    BadCommand{"cmd_vel_huge", "cmd_vel", 1e300, 0, 0, 0, 0, 0, true},
                    // Would wrap to -128 as a byte.
                    BadCommand{"wheel_speeds_128", "wheel_speeds", 0, 0, 0, 128, 0, 0, true},
                    BadCommand{"wheel_speeds_minus_300", "wheel_speeds", 0, 0, 0, 10, -300, 0, true},
                    BadCommand{"led_nan", "led", 0, 0, 0, 0, 0, NAN, false},
                    BadCommand{"led_above_one", "led", 0, 0, 0, 0, 0, 1.5F, false}),
    [](const testing::TestParamInfo<BadCommand> &param) { return std::string(param.param.name); });

TEST_F(BridgeWithCyclonePeer, ACommandForARobotThatIsNotTheBridgesReachesNoRobot) {
  ASSERT_NO_FATAL_FAILURE(startBridge({"1001-1004"}));
  // 1005 is in the world but not bridged; robot_1001 of another namespace is another robot.
  const dds_entity_t ours = peer.writer(&geometry_msgs_msg_dds__Twist__desc, topicOf(1001, "cmd_vel"));
  const dds_entity_t notBridged = peer.writer(&geometry_msgs_msg_dds__Twist__desc, topicOf(1005, "cmd_vel"));
  const dds_entity_t otherNamespace =
      peer.writer(&geometry_msgs_msg_dds__Twist__desc, topicOf(1001, "cmd_vel", "elsewhere"));
  ASSERT_TRUE(CyclonePeer::awaitMatch(ours, 30s));
  const auto start = Clock::now();
  while (Clock::now() - start < 1s) {
    const geometry_msgs_msg_dds__Twist_ t = twist(0.1, 0.0);
    dds_write(notBridged, &t);
    dds_write(otherNamespace, &t);
    bridge->pumpUntil(Clock::now() + 50ms, [] { return false; });
  }
  EXPECT_EQ(CyclonePeer::matchedReaders(notBridged), 0);
  EXPECT_EQ(CyclonePeer::matchedReaders(otherNamespace), 0);
  for (const std::uint16_t robot : std::vector<std::uint16_t>{1001, 1002, 1003, 1004, 1005})
    EXPECT_FALSE(driving(robot)) << robot;
  EXPECT_TRUE(bridge->running());
}

TEST_F(BridgeWithCyclonePeer, AFloodOfCmdVelDoesNotSlowTheExchange) {
  ASSERT_NO_FATAL_FAILURE(startBridge({"1001-1008"}));
  const dds_entity_t cmdVel = peer.writer(&geometry_msgs_msg_dds__Twist__desc, topicOf(1001, "cmd_vel"));
  const dds_entity_t odom = peer.reader(&nav_msgs_msg_dds__Odometry__desc, topicOf(1005, "odom"));
  ASSERT_TRUE(CyclonePeer::awaitMatch(cmdVel, 30s));

  const auto exchangesIn = [&](Clock::duration span, bool flood) {
    const std::size_t before = station.packets().size();
    std::vector<OdomSample> odoms;
    takeOdom(odom, &odoms);
    odoms.clear();
    const auto start = Clock::now();
    long written = 0;
    while (Clock::now() - start < span) {
      if (flood) {
        // 10,000 per second, in bursts of 100 every 10 ms; the last one of each says 0.1 m/s.
        for (int i = 0; i < 100; ++i) {
          const geometry_msgs_msg_dds__Twist_ t = twist(i == 99 ? 0.1 : 0.02 * (i % 5), 0.0);
          dds_write(cmdVel, &t);
          ++written;
        }
      }
      takeOdom(odom, &odoms);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (written / 100 + 1)));
    }
    takeOdom(odom, &odoms);
    return std::pair{station.packets().size() - before, odoms.size()};
  };
  const auto [quietExchanges, quietOdoms] = exchangesIn(2s, false);
  const auto [floodExchanges, floodOdoms] = exchangesIn(2s, true);
  // The exchange paces itself at 250 per second; a flood that held it up would show here. Wide
  // margins: a loaded machine runs both stretches slower.
  EXPECT_GT(quietExchanges, 100U);
  EXPECT_GE(floodExchanges * 2, quietExchanges)
      << "quiet " << quietExchanges << ", flooded " << floodExchanges;
  // The answers of the other robots still go out.
  EXPECT_GE(floodOdoms * 2, quietOdoms) << "quiet " << quietOdoms << ", flooded " << floodOdoms;
  // The newest command is the one the robot follows: 0.1 m/s, 50 steps. It goes on being published,
  // as a teleoperation node does, so that on a slow machine the command time-out cannot stop the
  // robot before the world is looked at.
  bool following = false;
  const geometry_msgs_msg_dds__Twist_ newest = twist(0.1, 0.0);
  for (const auto deadline = Clock::now() + 10s; !following && Clock::now() < deadline;) {
    dds_write(cmdVel, &newest);
    following = awaitWorld(100ms, [&] { return world.robot(1001)->leftSpeed == 50; });
  }
  EXPECT_TRUE(following);
  EXPECT_TRUE(bridge->running());
}

} // namespace
