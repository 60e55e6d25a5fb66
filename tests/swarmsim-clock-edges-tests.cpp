// swarmsim faster than real time with programs that keep time in the ways a faster run must follow
// or cannot: a busy-wait on the clock, a forked and an exec'd child, and clocks and waits that the
// program's fake clock (libfaketime) does not reach. Each runs clock-edges under the built swarmsim
// and reads the distance its robots drove from the summary; distances have wide margins, since
// what is checked is a factor of the speed (×20), not a few per cent.
#include "child-process.h"
#include "temp-dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using swarmlink::test::TempDir;

// clock-edges drives at speed 20: 2 mm/s a unit.
constexpr double kMillimetresPerSecond = 40;
// How far a measured distance may lie from the one its time asks for: the start and the stop each
// fall on an exchange, and a loaded machine delays both.
constexpr double kMargin = 0.25;

struct Finished {
  int status = -1;
  std::string err;
  json summary;
};

// Starts swarmsim with clock-edges; wait() collects the run. Several may run at once.
class ClockEdgesRun {
 public:
  ClockEdgesRun(const std::vector<std::string> &swarmsimArguments,
                const std::vector<std::string> &programArguments)
      : child_(options(swarmsimArguments, programArguments, dir_)) {}

  Finished wait() {
    const auto status = child_.awaitExitCode(Clock::now() + 90s);
    EXPECT_TRUE(status.has_value()) << "swarmsim still running; stderr: " << child_.err();
    Finished run{status.value_or(-1), child_.err(), json::object()};
    std::ifstream in(dir_ / "run.json");
    if (in) run.summary = json::parse(in, nullptr, false);
    if (!run.summary.is_object() || !run.summary.contains("robots"))
      ADD_FAILURE() << "no summary: " << run.err;
    return run;
  }

 private:
  static swarmlink::test::ChildOptions options(const std::vector<std::string> &swarmsimArguments,
                                               const std::vector<std::string> &programArguments,
                                               const TempDir &dir) {
    std::vector<std::string> argv = {SWARMSIM_PATH,      "-q",       "--no-picture",
                                     "--feed-addresses", "--record", dir / "run.json"};
    argv.insert(argv.end(), swarmsimArguments.begin(), swarmsimArguments.end());
    argv.insert(argv.end(), {"--", CLOCK_EDGES_PATH});
    argv.insert(argv.end(), programArguments.begin(), programArguments.end());
    return {.argv = argv,
            .environment = swarmlink::test::environmentWith({swarmlink::test::asanOptionsAcceptingPreload()}),
            .input = swarmlink::test::ChildInput::Null};
  }

  TempDir dir_;
  swarmlink::test::ChildProcess child_;
};

// Each robot's distance in millimetres, by address.
std::map<int, double> distances(const json &summary) {
  std::map<int, double> byAddress;
  for (const json &r : summary.value("robots", json::array()))
    byAddress[r.at("address").get<int>()] = r.at("distanceMm").get<double>();
  return byAddress;
}

double firstDistance(const Finished &run) {
  const auto d = distances(run.summary);
  return d.empty() ? -1 : d.begin()->second;
}

bool endedBySimulator(const Finished &run) { return run.summary.value("endedBySimulator", false); }

void expectNear(double measured, double expected, const std::string &what) {
  EXPECT_NEAR(measured, expected, expected * kMargin) << what;
}

// A controller that spins on clock_gettime until its drive is over sees the fast clock on every
// read: its robot drives as far at ×20 as at ×1, however many times it read the clock.
TEST(ClockEdges, ABusyWaitOnTheClockDrivesAsFarFasterAsAtOne) {
  ClockEdgesRun atOne({"--speed", "1"}, {"busy", "1"});
  ClockEdgesRun fast({"--speed", "20"}, {"busy", "1"});
  const Finished one = atOne.wait();
  const Finished twenty = fast.wait();
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(twenty.status, 0) << twenty.err;
  EXPECT_FALSE(endedBySimulator(twenty)) << twenty.err;
  expectNear(firstDistance(one), kMillimetresPerSecond, "×1");
  expectNear(firstDistance(twenty), kMillimetresPerSecond, "×20");
  expectNear(firstDistance(twenty), firstDistance(one), "×20 against ×1");
}

// A forked child and a forked-and-exec'd child keep the parent's fast clock: each drives its own
// robot through a base station of its own, the child twice as long as the parent, and both
// distances are what their simulated times ask for.
TEST(ClockEdges, ForkedAndExecdChildrenKeepTimeAtTheSpeed) {
  for (const char *mode : {"fork", "exec"}) {
    SCOPED_TRACE(mode);
    ClockEdgesRun fast({"--speed", "20", "--base-stations", "2", "--robots", "2"}, {mode, "1"});
    const Finished run = fast.wait();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(endedBySimulator(run)) << run.err;
    const auto d = distances(run.summary);
    ASSERT_EQ(d.size(), 2U) << run.err;
    expectNear(d.begin()->second, kMillimetresPerSecond, "the parent's robot");
    expectNear(std::next(d.begin())->second, 2 * kMillimetresPerSecond, "the child's robot");
  }
}

// What docs/simulator.md says of the clocks libfaketime does not reach, at ×20: a wait timed by a
// raw system call (nanosleep, or a spin on clock_gettime past the C library) runs on the wall
// clock, so it lasts 20 times longer in simulated time and the robot drives 20 times as far.
TEST(ClockEdges, AWaitPastTheFakeClockLastsTheSpeedTimesLongerInSimulatedTime) {
  constexpr double kWallSeconds = 0.25;
  for (const char *mode : {"raw-sleep", "raw-clock"}) {
    SCOPED_TRACE(mode);
    ClockEdgesRun fast({"--speed", "20", "--duration", "30"}, {mode, "0.25"});
    const Finished run = fast.wait();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(endedBySimulator(run)) << run.err;
    expectNear(firstDistance(run), 20 * kWallSeconds * kMillimetresPerSecond, "20 times the drive asked for");
  }
}

// And a condition variable's time-out on CLOCK_MONOTONIC (pthread_cond_clockwait, what
// std::condition_variable::wait_for uses): libfaketime moves the clock the deadline is read from but
// not the wait, whose deadline then lies decades ahead of the true clock. At ×1 it ends on time; at
// ×20 it never does, and only the duration ends the run, with the robot still driving.
TEST(ClockEdges, AConditionVariableWaitOnTheMonotonicClockNeverEndsFasterThanRealTime) {
  ClockEdgesRun atOne({"--speed", "1", "--duration", "10"}, {"cond-wait", "0.25"});
  ClockEdgesRun fast({"--speed", "20", "--duration", "4"}, {"cond-wait", "0.25"});
  const Finished one = atOne.wait();
  const Finished twenty = fast.wait();
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_FALSE(endedBySimulator(one)) << one.err;
  expectNear(firstDistance(one), 0.25 * kMillimetresPerSecond, "×1");
  ASSERT_EQ(twenty.status, 0) << twenty.err;
  EXPECT_TRUE(endedBySimulator(twenty)) << twenty.err;
  expectNear(firstDistance(twenty), 4 * kMillimetresPerSecond, "×20: driven until the duration's end");
}

} // namespace
