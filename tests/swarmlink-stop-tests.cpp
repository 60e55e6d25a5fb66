// swarmlink-stop from the outside, against the virtual base station and the simulator's robots in
// this process: a program drives the robots and is killed, then swarmlink-stop stops them.
#include "base-station-model.h"
#include "child-process.h"
#include "virtual-base-station.h"
#include "world.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sim = swarmlink::sim;
using swarmlink::test::ChildInput;
using swarmlink::test::ChildProcess;

// A program's device files diverted to the station, under AddressSanitizer too.
std::vector<std::string> onStation(const sim::VirtualBaseStation &station) {
  std::vector<std::string> env = swarmlink::test::virtualUsbEnvironment(station.rootDir());
  env.push_back(swarmlink::test::asanOptionsAcceptingPreload());
  return swarmlink::test::environmentWith(env);
}

// status stays empty when the wait gave no exit code, so each test asserts has_value() before it
// dereferences status.
struct StopRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Blocks until swarmlink-stop has ended or 30 s have passed. The child's input is null, so the
// addresses can reach it only as arguments.
StopRun swarmlinkStop(const sim::VirtualBaseStation &station, const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {SWARMLINK_STOP_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess stop({.argv = argv, .environment = onStation(station), .input = ChildInput::Null});
  const auto status = stop.awaitExitCode(Clock::now() + 30s);
  return {status, stop.out(), stop.err()};
}

// The robots of the default arena (1001..1008), answering through the station.
class SwarmlinkStop : public testing::Test {
 protected:
  // The constructor's body runs after every member is built, so it may use station and model
  // although they are declared further down.
  SwarmlinkStop() { station.setResponder(model.responder()); }

  // all_of is also true for an empty list, so the check means something only because the default
  // arena has robots. Both wheels must be at exactly 30.
  bool allDriving() const {
    const auto robots = world.robots();
    return std::all_of(robots.begin(), robots.end(),
                       [](const sim::RobotSnapshot &r) { return r.leftSpeed == 30 && r.rightSpeed == 30; });
  }

  // drive-straight sets every wheel to 30 and is then killed, as a crashed program would end:
  // nothing stops its robots.
  void driveAndKill() {
    ChildProcess driver(
        {.argv = {DRIVE_STRAIGHT_PATH, "30"}, .environment = onStation(station), .input = ChildInput::Pipe});
    std::string addresses;
    // One address a line, "1001\n1002\n" and so on; closing the pipe afterwards marks the end of
    // the list.
    for (const std::uint16_t a : world.addresses()) addresses += std::to_string(a) + "\n";
    driver.writeInput(addresses);
    driver.closeInput();
    // The wait also ends when the driver exits, so a program that fails early does not cost the
    // full 30 s. The second allDriving() then tells success from such an exit.
    ASSERT_TRUE(driver.pumpUntil(Clock::now() + 30s, [&] { return allDriving() || !driver.running(); }) &&
                allDriving())
        << "stderr: " << driver.err();
    // SIGKILL cannot be caught, so the driver gets no chance to send a last command to its robots.
    driver.kill(SIGKILL);
    ASSERT_TRUE(driver.awaitExit(Clock::now() + 20s));
    ASSERT_TRUE(allDriving()) << "the killed program left them driving";
  }

  // The order of these members matters: model is built from world, and station, which holds the
  // model's responder, is declared last and so destroyed first.
  sim::World world{sim::defaultArena()};
  sim::BaseStationModel model{world};
  sim::VirtualBaseStation station;
};

TEST_F(SwarmlinkStop, StopsEveryRobotAKilledProgramLeftDriving) {
  driveAndKill();
  // The arguments mix the accepted forms: a range, and a comma list of a single address and a
  // range. They add up to 4 + 1 + 3 = 8 robots.
  const StopRun run = swarmlinkStop(station, {"1001-1004", "1005,1006-1008"});
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(*run.status, 0) << run.err;
  EXPECT_EQ(run.out, "all 8 robots stopped\n");
  EXPECT_EQ(run.err, "");
  // The simulated wheels are read as well, since the exit status and the text are only the
  // program's own account.
  for (const sim::RobotSnapshot &r : world.robots()) {
    EXPECT_EQ(r.leftSpeed, 0) << "robot " << r.address;
    EXPECT_EQ(r.rightSpeed, 0) << "robot " << r.address;
  }
}

TEST_F(SwarmlinkStop, NamesTheRobotsThatDidNotConfirmAndExits1) {
  driveAndKill();
  // Set only after driveAndKill(): with every exchange lost, these two robots would never reach 30
  // and the wait there would fail.
  world.setAnswerLoss(1003, 1.0);
  world.setAnswerLoss(1008, 1.0);
  const auto started = Clock::now();
  const StopRun run = swarmlinkStop(station, {"--timeout", "300", "1001-1008"});
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(*run.status, 1);
  // Only a lower bound, because the measured time includes starting and ending the process.
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(run.out, "robot 1003 did not confirm the stop\nrobot 1008 did not confirm the stop\n"
                     "6 of 8 robots confirmed the stop\n");
  for (const std::uint16_t address : std::array<std::uint16_t, 6>{1001, 1002, 1004, 1005, 1006, 1007}) {
    EXPECT_EQ(world.robot(address)->leftSpeed, 0) << "robot " << address;
  }
  // A lost exchange is lost both ways in the simulator: the silent robots never got the zeros.
  EXPECT_EQ(world.robot(1003)->leftSpeed, 30);
}

TEST_F(SwarmlinkStop, WithoutBaseStationStopsNothingAndExits1) {
  station.detach();
  const StopRun run = swarmlinkStop(station, {"1001"});
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(*run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Could not find/open device\nswarmlink-stop: no robot was stopped: the base station cannot "
            "be used (swarmlink-doctor tells why)\n");
}

struct UsageCase {
  const char *name;
  std::vector<std::string> arguments;
  // Matched as a substring, so a case can give just the telling part of the message, such as the
  // option's name.
  const char *message; // on standard error
};
// googletest finds this overload by argument-dependent lookup and shows the case's name instead of
// the struct's bytes.
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }
class SwarmlinkStopUsage : public SwarmlinkStop, public testing::WithParamInterface<UsageCase> {};

TEST_P(SwarmlinkStopUsage, IsRefusedWithStatus2AndTouchesNoRobot) {
  const StopRun run = swarmlinkStop(station, GetParam().arguments);
  ASSERT_TRUE(run.status.has_value());
  EXPECT_EQ(*run.status, 2);
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
  // The station is attached here, so an empty packet list shows that the arguments were refused
  // before anything was sent.
  EXPECT_TRUE(station.packets().empty()) << "the base station was not even opened";
}

// 65536 is the first value past 16 bits. The addresses in 0-65535 are all valid, so that case can
// fail only on the count. In Twice, 1003 already lies inside 1001-1004. Each name also becomes
// part of the test's name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Refused, SwarmlinkStopUsage,
    testing::Values(UsageCase{"NoAddress", {}, "no robot to stop"},
                    UsageCase{"NotAnAddress", {"10x1"}, "'10x1' is no radio address (0..65535)"},
                    UsageCase{"AboveRadioRange", {"65536"}, "'65536' is no radio address"},
                    UsageCase{"Backwards", {"1008-1001"}, "the range '1008-1001' runs backwards"},
                    UsageCase{"Twice", {"1001-1004", "1003"}, "address 1003 is given twice"},
                    UsageCase{"MoreThanTheLibraryDrives", {"0-65535"}, "more than 100 robots"},
                    UsageCase{"TimeoutZero", {"--timeout", "0", "1001"}, "--timeout"},
                    UsageCase{"TimeoutNoNumber", {"--timeout", "soon", "1001"}, "--timeout"},
                    UsageCase{"UnknownOption", {"--fast", "1001"}, "--fast"}),
    [](const auto &param) { return std::string(param.param.name); });

} // namespace
