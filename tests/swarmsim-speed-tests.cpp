// How swarmsim judges the speed of a run: what --speed max chooses from what it measured, the speed
// a run kept when its physics or its transport fell behind, and the lines said while it goes on.
#include "run-speed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace swarmlink::sim {
namespace {

TEST(RunSpeed, MaxTakesTheSlowerOfPhysicsAndTransportWithAMarginWithinOneToAThousand) {
  struct Case {
    double physics, transport, chosen;
  };
  for (const Case c : {Case{660, 4, 3}, Case{45, 3.3, 2}, Case{80, 1000, 60}, Case{5000, 9000, 1000},
                       Case{0.5, 4, 1}, Case{0, 0, 1}}) {
    SCOPED_TRACE("physics " + std::to_string(c.physics) + ", transport " + std::to_string(c.transport));
    const TopSpeed top = chooseTopSpeed(c.physics, c.transport);
    EXPECT_EQ(top.chosen, c.chosen);
    EXPECT_EQ(top.physics, c.physics);
    EXPECT_EQ(top.transport, c.transport);
  }
}

// The USB emulation's millisecond an exchange bounds it near ×4; over the direct transport the
// program's sleeps waking late bound it, the later the slower; a slow world's answer counts too.
TEST(RunSpeed, TheExchangesKeepTheLibrarysRateUpToWhatTheTransportAndTheSleepsAllow) {
  EXPECT_NEAR(transportTopSpeed(Transport::Usb, 0, 40e-6), 4, 0.1);
  EXPECT_LT(transportTopSpeed(Transport::Usb, 100e-6, 40e-6), 4);
  const double late50 = transportTopSpeed(Transport::Direct, 3e-6, 50e-6);
  EXPECT_GT(late50, 25);
  EXPECT_LT(late50, 50);
  EXPECT_LT(transportTopSpeed(Transport::Direct, 3e-6, 100e-6), 0.6 * late50);
  EXPECT_GT(transportTopSpeed(Transport::Direct, 3e-6, 0), 100);
  EXPECT_LT(transportTopSpeed(Transport::Direct, 1e-3, 0), 4) << "a world that takes 1 ms to answer";
}

TEST(RunSpeed, TheAutomaticTransportIsTheUsbEmulationUpToTwoAndWhatWasAskedForOtherwise) {
  EXPECT_EQ(transportFor({.factor = 1}, std::nullopt), Transport::Usb);
  EXPECT_EQ(transportFor({.factor = 2}, std::nullopt), Transport::Usb);
  EXPECT_EQ(transportFor({.factor = 2.5}, std::nullopt), Transport::Direct);
  EXPECT_EQ(transportFor({.factor = 1, .max = true}, std::nullopt), Transport::Direct);
  EXPECT_EQ(transportFor({.factor = 50}, Transport::Usb), Transport::Usb);
  EXPECT_EQ(transportFor({.factor = 1}, Transport::Direct), Transport::Direct);
}

// perSecond holds the exchanges of each simulated second; the first and last exchange fall in the
// first and last of them.
std::vector<std::uint32_t> seconds(std::size_t count, std::uint32_t each) {
  return std::vector<std::uint32_t>(count, each);
}

// The seconds strictly between the first exchange's and the last's, as the run's counters keep them.
SecondCounts between(const std::vector<std::uint32_t> &perSecond) {
  SecondCounts counts;
  for (std::size_t s = 1; s + 1 < perSecond.size(); ++s) counts.add(perSecond[s]);
  return counts;
}

TEST(RunSpeed, TheSpeedKeptIsThePhysicsOrTheTransportWhicheverFellBehind) {
  struct Case {
    const char *what;
    double factor, world, clock;
    std::vector<std::uint32_t> perSecond;
    bool physicsBehind, transportBehind;
    double overall;
  };
  std::vector<std::uint32_t> paused = seconds(30, 250);
  for (std::size_t s = 10; s < 20; ++s) paused[s] = 0; // the program stopped communicating a while
  std::vector<std::uint32_t> oneSlowSecond = seconds(30, 250);
  oneSlowSecond[12] = 40;
  const std::vector<Case> cases = {
      {"at ×1 nothing is judged", 1, 10, 30, seconds(30, 20), false, false, 1},
      {"all kept", 20, 30, 30.1, seconds(30, 249), false, false, 20},
      {"the world half the clock", 20, 15, 30, seconds(30, 250), true, false, 10},
      {"a world a little behind still kept", 20, 29.7, 30, seconds(30, 250), false, false, 20},
      {"a fifth of the library's rate", 20, 30, 30, seconds(30, 50), false, true, 4},
      {"pauses of the program do not count", 20, 30, 30, paused, false, false, 20},
      {"nor one slow second", 20, 30, 30, oneSlowSecond, false, false, 20},
      {"both: the slower counts", 100, 50, 100, seconds(100, 25), true, true, 10},
      {"too few whole seconds: the mean rate judges", 20, 2, 2, seconds(3, 10), false, true, 1},
      {"a short run at the library's rate kept it", 20, 2, 2, seconds(3, 249), false, false, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // As the run's counters give them: the exchanges spread evenly over the seconds listed.
    double total = 0;
    for (const std::uint32_t n : c.perSecond) total += n;
    const auto span = static_cast<double>(c.perSecond.size());
    const KeptSpeed kept = keptSpeed(c.factor, c.world, c.clock, between(c.perSecond), total / span, span);
    EXPECT_EQ(kept.physicsBehind, c.physicsBehind);
    EXPECT_EQ(kept.transportBehind, c.transportBehind);
    EXPECT_NEAR(kept.overall, c.overall, 1e-9);
    EXPECT_LE(kept.overall, c.factor);
  }
}

TEST(RunSpeed, TheWatchSaysEachSlownessOnceAndASingleSlowSecondNot) {
  SpeedWatch watch(20, Transport::Usb);
  // A second of the wall clock is 20 of the run's; the world keeps up, the exchanges too.
  EXPECT_TRUE(watch.tick(20, 20, 250, true).empty());
  // One slow second (the program's start or end) is not enough.
  EXPECT_TRUE(watch.tick(40, 40, 60, true).empty());
  EXPECT_TRUE(watch.tick(60, 60, 250, true).empty());
  // The program not communicating is no slowness of the transport.
  EXPECT_TRUE(watch.tick(80, 80, 0, false).empty());
  EXPECT_TRUE(watch.tick(100, 100, 0, false).empty());
  EXPECT_TRUE(watch.tick(120, 120, 60, true).empty());
  const auto transport = watch.tick(140, 140, 60, true);
  ASSERT_EQ(transport.size(), 1U);
  EXPECT_NE(transport[0].find("the usb transport cannot keep ×20"), std::string::npos) << transport[0];
  EXPECT_NE(transport[0].find("--speed 4 (or --transport direct)"), std::string::npos) << transport[0];
  EXPECT_TRUE(watch.tick(160, 160, 60, true).empty()) << "said once";
  // The world moves 5 simulated seconds in a wall second that the clock moves 20.
  const auto physics = watch.tick(165, 180, 250, true);
  ASSERT_EQ(physics.size(), 1U);
  EXPECT_NE(physics[0].find("the physics cannot keep ×20 on this machine: it keeps about ×5"),
            std::string::npos)
      << physics[0];
  EXPECT_TRUE(watch.tick(170, 200, 250, true).empty()) << "said once";

  SpeedWatch real(1, Transport::Usb);
  for (int s = 1; s < 5; ++s) EXPECT_TRUE(real.tick(s * 0.1, s, 10, true).empty()) << "×1 is never judged";
}

} // namespace
} // namespace swarmlink::sim
