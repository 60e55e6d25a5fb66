// The bridge's parts on their own: the wheel model and its refusals, ROS 2's names, the command line.
#include "bridge-options.h"
#include "robot-model.h"
#include "ros-names.h"
#include "wheel-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace swarmlink::bridge;

// The expected values come from the simulator's own constants, so a change to the robot's wheel
// base or speed unit on one side only fails here.
TEST(WheelModel, DefaultsAreTheSimulatedRobots) {
  const WheelModel m = defaultWheelModel();
  EXPECT_EQ(m.mmPerSecondPerStep, swarmlink::sim::kWheelSpeedUnitMmPerS);
  EXPECT_EQ(m.separationMm, swarmlink::sim::kWheelBaseMm);
}

// One row of the table below: linear in m/s, angular in rad/s, left and right in speed steps. The
// wheel values are compared only when valid is true, so the zeros in refused rows stand for
// nothing.
struct TwistCase {
  double linear, angular;
  bool valid;
  int left, right;
};

TEST(WheelModel, TurnsATwistIntoWheelSpeedsAndRefusesWhatTheWheelsCannotDo) {
  // With 2 mm/s per step and wheels 53 mm apart, a wheel needs (1000 * linear -/+ 26.5 * angular)
  // / 2 steps, minus for the left. So 0.1 m/s with -1 rad/s gives 126.5 / 2 = 63.25 on the left
  // and 73.5 / 2 = 36.75 on the right, rounded to 63 and 37.
  const WheelModel m{2.0, 53.0};
  const double inf = std::numeric_limits<double>::infinity();
  const TwistCase cases[] = {
      {0.1, 0.0, true, 50, 50},
      {-0.1, 0.0, true, -50, -50},
      // 1 rad/s turns each wheel 26.5 mm/s, 13.25 steps: rounded to 13.
      {0.0, 1.0, true, -13, 13},
      {0.1, -1.0, true, 63, 37},
      {0.254, 0.0, true, 127, 127},
      {-0.254, 0.0, true, -127, -127},
      {0.255, 0.0, false, 0, 0}, // 127.5 rounds to 128
      {0.2, 3.0, false, 0, 0},   // the outer wheel would need 140
      {std::nan(""), 0.0, false, 0, 0},
      {0.0, std::nan(""), false, 0, 0},
      {inf, 0.0, false, 0, 0},
      {0.0, -inf, false, 0, 0},
      {1e300, 0.0, false, 0, 0},
      {-1e300, 1e300, false, 0, 0},
  };
  for (const TwistCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.linear) + " m/s, " + std::to_string(c.angular) + " rad/s");
    const auto w = wheelsForTwist(m, c.linear, c.angular);
    ASSERT_EQ(w.has_value(), c.valid);
    // A refused twist has no wheel speeds to read, and dereferencing the empty optional below
    // would be undefined.
    if (!w) continue;
    EXPECT_EQ(w->left, c.left);
    EXPECT_EQ(w->right, c.right);
  }
  // The way back: the mean of 50 steps is 100 mm/s, and the difference of 26 steps is 52 mm/s
  // across 53 mm. Rounding to whole steps loses a little: 0.1 m/s with 1 rad/s also becomes {37,
  // 63}, yet reads back as about 0.98 rad/s.
  const BodyVelocity v = velocityOf(m, {37, 63});
  EXPECT_DOUBLE_EQ(v.linear, 0.1);
  EXPECT_NEAR(v.angular, 52.0 / 53.0, 1e-12);
}

TEST(WheelModel, RawSpeedsOutsideTheRobotsRangeAreRefusedNotWrapped) {
  EXPECT_TRUE(checkedWheels(127, -127).has_value());
  EXPECT_TRUE(checkedWheels(0, 0).has_value());
  EXPECT_FALSE(checkedWheels(128, 0).has_value());
  // The range is symmetric: -128 is refused although a signed byte could hold it.
  EXPECT_FALSE(checkedWheels(0, -128).has_value());
  // Cut down to their low bytes these would become -1 and 0, both legal speeds, so the check has
  // to come before any narrowing.
  EXPECT_FALSE(checkedWheels(32767, -32768).has_value());
}

TEST(WheelModel, ParsesTheCommandLinesFormAndRefusesTheRest) {
  const char *error = nullptr;
  const auto m = parseWheelModel("1.5,60", &error);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->mmPerSecondPerStep, 1.5);
  EXPECT_EQ(m->separationMm, 60.0);
  for (const char *bad : {"", "2", "2,", ",53", "2;53", "2,53,1", "0,53", "-2,53", "2,0", "nan,53", "2,inf",
                          "101,53", "2,1001", "2,53x"}) {
    // Cleared for each input, so that a message left by the previous one cannot satisfy the check
    // below.
    error = nullptr;
    EXPECT_FALSE(parseWheelModel(bad, &error).has_value()) << bad;
    EXPECT_NE(error, nullptr) << bad;
  }
}

TEST(RosNames, TopicsAndFramesFollowRos2sMappingOntoDds) {
  EXPECT_EQ(ddsTopicName("swarm", 1001, "cmd_vel"), "rt/swarm/robot_1001/cmd_vel");
  EXPECT_EQ(ddsTopicName("lab/a", 7, "odom"), "rt/lab/a/robot_7/odom");
  // An empty namespace must not leave a double slash behind "rt/".
  EXPECT_EQ(ddsTopicName("", 65535, "link"), "rt/robot_65535/link");
  // Frame names share the robot's prefix but go without "rt/", which marks topics on DDS only.
  EXPECT_EQ(robotPrefix("swarm", 1001) + "/odom", "swarm/robot_1001/odom");
}

TEST(RosNames, NamespacesAreCheckedAsRos2ChecksThem) {
  std::string error;
  EXPECT_EQ(normalisedNamespace("/swarm", &error), "swarm");
  EXPECT_EQ(normalisedNamespace("lab_2/swarm", &error), "lab_2/swarm");
  // The root namespace is valid and comes back as an empty string, which differs from the empty
  // optional that means refused.
  EXPECT_EQ(normalisedNamespace("/", &error), "");
  EXPECT_EQ(normalisedNamespace("", &error), "");
  for (const char *bad : {"a//b", "a/", "//a", "2lab", "a/2b", "a b", "a-b", "a.b", "ä"}) {
    error.clear();
    EXPECT_FALSE(normalisedNamespace(bad, &error).has_value()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // Every character is allowed here, so the length alone must cause the refusal.
  EXPECT_FALSE(normalisedNamespace(std::string(201, 'a'), &error).has_value());
}

// Builds an argv as main would get it. The pointers are taken after the program name is inserted,
// since the insertion can move the strings, and they hold only until this function returns.
ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "swarmlink-bridge");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(BridgeCommandLine, TakesAddressesAsSwarmlinkStopDoesAndTheDomainFromRosDomainId) {
  // A domain set in the shell that runs the tests would otherwise replace the default of 0
  // expected below.
  unsetenv("ROS_DOMAIN_ID");
  const auto plain = parse({"1001-1003", "1007,1009"});
  ASSERT_TRUE(plain.options.has_value());
  EXPECT_EQ(plain.options->addresses, (std::vector<std::uint16_t>{1001, 1002, 1003, 1007, 1009}));
  EXPECT_EQ(plain.options->domain, 0);
  EXPECT_EQ(plain.options->ns, "swarm");
  EXPECT_EQ(plain.options->cmdTimeoutMs, 500U);

  setenv("ROS_DOMAIN_ID", "42", 1);
  EXPECT_EQ(parse({"1"}).options->domain, 42);
  EXPECT_EQ(parse({"--domain", "7", "1"}).options->domain, 7) << "the option wins";
  // 232 is the highest domain whose default DDS ports fit: 7400 + 250 * 233 = 65650 lies above
  // 65535. A bad value in the environment is refused, not replaced by the default.
  setenv("ROS_DOMAIN_ID", "233", 1);
  EXPECT_EQ(parse({"1"}).exitStatus, 2);
  setenv("ROS_DOMAIN_ID", "x", 1);
  EXPECT_EQ(parse({"1"}).exitStatus, 2);
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("ROS_DOMAIN_ID");

  const auto all = parse({"--namespace", "/lab", "--cmd-timeout", "250", "--wheel-model", "1,60", "5"});
  ASSERT_TRUE(all.options.has_value());
  EXPECT_EQ(all.options->ns, "lab");
  EXPECT_EQ(all.options->cmdTimeoutMs, 250U);
  EXPECT_EQ(all.options->wheels.separationMm, 60.0);
}

TEST(BridgeCommandLine, RefusesWhatItCannotRunWithStatus2) {
  unsetenv("ROS_DOMAIN_ID");
  // The rows with a known option end in the valid address 1, so only the option's value can be at
  // fault. The rows without options fail on the addresses: none at all, one above 65535, a
  // duplicate, and a range that runs backwards.
  for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
           {},
           {"--domain", "233", "1"},
           {"--domain", "-1", "1"},
           {"--cmd-timeout", "0", "1"},
           {"--cmd-timeout", "60001", "1"},
           {"--namespace", "a//b", "1"},
           {"--wheel-model", "2", "1"},
           {"70000"},
           {"1,1"},
           {"5-3"},
           {"--bogus", "1"},
       }) {
    std::string line;
    for (const std::string &a : bad) line += a + " ";
    // Only one capture of standard error can be open at a time, so each round ends its own before
    // the next begins.
    testing::internal::CaptureStderr();
    const ParsedCommandLine p = parse(bad);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(p.options.has_value()) << line;
    EXPECT_EQ(p.exitStatus, 2) << line;
    EXPECT_NE(err.find("swarmlink-bridge: "), std::string::npos) << line;
  }
}

} // namespace
