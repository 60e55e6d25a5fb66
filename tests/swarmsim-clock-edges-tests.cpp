// swarmsim faster than real time with programs that keep time in the ways a faster run must follow
// or cannot: a busy-wait on the clock, a forked and an exec'd child, and clocks and waits that the
// program's fake clock (libfaketime) does not reach. Each runs clock-edges under the built swarmsim
// and reads the distance its robots drove from the summary; distances have wide margins, since
// what is checked is a factor of the speed, not a few per cent.
#include "child-process.h"
#include "temp-dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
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
// fall on an exchange, and a loaded machine delays both. A program that is not scheduled for a
// while still sees its clock run on, N times faster than the wall clock: its stop then comes late
// in simulated time. At ×5 a drive of 2 s takes 0.4 s of wall time, and a 25 % margin allows
// 100 ms without the processor: enough on 2 cores with two busy loops and three such tests beside.
constexpr double kMargin = 0.25;
constexpr const char *kSpeed = "5";
constexpr double kFactor = 5;

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
  json summary;
};

// clock-edges with these arguments, as the program a run starts.
std::vector<std::string> clockEdges(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {CLOCK_EDGES_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Starts swarmsim with a program; wait() collects the run. Several may run at once.
class ClockEdgesRun {
 public:
  ClockEdgesRun(const std::vector<std::string> &swarmsimArguments, const std::vector<std::string> &program)
      : child_(options(swarmsimArguments, program, dir_)) {}

  Finished wait() {
    const auto status = child_.awaitExitCode(Clock::now() + 90s);
    EXPECT_TRUE(status.has_value()) << "swarmsim still running; stderr: " << child_.err();
    Finished run{status.value_or(-1), child_.out(), child_.err(), json::object()};
    std::ifstream in(dir_ / "run.json");
    if (in) run.summary = json::parse(in, nullptr, false);
    if (!run.summary.is_object() || !run.summary.contains("robots"))
      ADD_FAILURE() << "no summary: " << run.err;
    return run;
  }

 private:
  static swarmlink::test::ChildOptions options(const std::vector<std::string> &swarmsimArguments,
                                               const std::vector<std::string> &program, const TempDir &dir) {
    std::vector<std::string> argv = {SWARMSIM_PATH,      "-q",       "--no-picture",
                                     "--feed-addresses", "--record", dir / "run.json"};
    argv.insert(argv.end(), swarmsimArguments.begin(), swarmsimArguments.end());
    argv.emplace_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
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
// read: its robot drives as far faster as at ×1, however many times it read the clock.
TEST(ClockEdges, ABusyWaitOnTheClockDrivesAsFarFasterAsAtOne) {
  ClockEdgesRun atOne({"--speed", "1"}, clockEdges({"busy", "2"}));
  ClockEdgesRun fast({"--speed", kSpeed}, clockEdges({"busy", "2"}));
  const Finished one = atOne.wait();
  const Finished faster = fast.wait();
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(faster.status, 0) << faster.err;
  EXPECT_FALSE(endedBySimulator(faster)) << faster.err;
  expectNear(firstDistance(one), 2 * kMillimetresPerSecond, "×1");
  expectNear(firstDistance(faster), 2 * kMillimetresPerSecond, "faster");
  expectNear(firstDistance(faster), firstDistance(one), "faster against ×1");
}

// A forked child and a forked-and-exec'd child keep the parent's fast clock: each drives its own
// robot through a base station of its own, the child twice as long as the parent, and both
// distances are what their simulated times ask for (a child on the wall clock would drive five
// times as far).
TEST(ClockEdges, ForkedAndExecdChildrenKeepTimeAtTheSpeed) {
  for (const char *mode : {"fork", "exec"}) {
    SCOPED_TRACE(mode);
    ClockEdgesRun fast({"--speed", kSpeed, "--base-stations", "2", "--robots", "2"}, clockEdges({mode, "2"}));
    const Finished run = fast.wait();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(endedBySimulator(run)) << run.err;
    const auto d = distances(run.summary);
    ASSERT_EQ(d.size(), 2U) << run.err;
    expectNear(d.begin()->second, 2 * kMillimetresPerSecond, "the parent's robot");
    expectNear(std::next(d.begin())->second, 4 * kMillimetresPerSecond, "the child's robot");
  }
}

// What docs/simulator.md says of the clocks libfaketime does not reach: a wait timed by a raw
// system call (nanosleep, or a spin on clock_gettime past the C library) runs on the wall clock,
// so it lasts N times longer in simulated time and the robot drives N times as far.
TEST(ClockEdges, AWaitPastTheFakeClockLastsTheSpeedTimesLongerInSimulatedTime) {
  constexpr double kWallSeconds = 0.5;
  for (const char *mode : {"raw-sleep", "raw-clock"}) {
    SCOPED_TRACE(mode);
    ClockEdgesRun fast({"--speed", kSpeed, "--duration", "30"}, clockEdges({mode, "0.5"}));
    const Finished run = fast.wait();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(endedBySimulator(run)) << run.err;
    expectNear(firstDistance(run), kFactor * kWallSeconds * kMillimetresPerSecond,
               "the speed times the drive asked for");
  }
}

// And a condition variable's time-out on CLOCK_MONOTONIC (pthread_cond_clockwait, what
// std::condition_variable::wait_for uses): libfaketime moves the clock the deadline is read from but
// not the wait, whose deadline then lies decades ahead of the true clock. At ×1 it ends on time;
// faster it never does, and only the duration ends the run, with the robot still driving.
TEST(ClockEdges, AConditionVariableWaitOnTheMonotonicClockNeverEndsFasterThanRealTime) {
  ClockEdgesRun atOne({"--speed", "1", "--duration", "10"}, clockEdges({"cond-wait", "0.5"}));
  ClockEdgesRun fast({"--speed", kSpeed, "--duration", "4"}, clockEdges({"cond-wait", "0.5"}));
  const Finished one = atOne.wait();
  const Finished faster = fast.wait();
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_FALSE(endedBySimulator(one)) << one.err;
  expectNear(firstDistance(one), 0.5 * kMillimetresPerSecond, "×1");
  ASSERT_EQ(faster.status, 0) << faster.err;
  EXPECT_TRUE(endedBySimulator(faster)) << faster.err;
  expectNear(firstDistance(faster), 4 * kMillimetresPerSecond, "faster: driven until the duration's end");
}

// libfaketime keeps a pair of files in /dev/shm for each process that loads it first
// (faketime_shm_PID, sem.faketime_sem_PID), and only a normal exit removes them. A program that
// swarmsim ends with a signal at the duration's end, or that replaced itself by exec, would leave
// two files behind on every run, thousands in a sweep: swarmsim removes its program's pair once
// the program and everything it started are gone.
TEST(ClockEdges, ARunLeavesNoFakeClockFilesBehind) {
  ClockEdgesRun run({"--speed", kSpeed, "--duration", "1"}, {"sh", "-c", "echo \"pid $$\"; exec sleep 30"});
  const Finished finished = run.wait();
  ASSERT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(endedBySimulator(finished)) << finished.err;
  const auto at = finished.out.find("pid ");
  ASSERT_NE(at, std::string::npos) << finished.out;
  const std::string pid = std::to_string(std::stol(finished.out.substr(at + 4)));
  for (const std::string &name : {"/dev/shm/faketime_shm_" + pid, "/dev/shm/sem.faketime_sem_" + pid})
    EXPECT_FALSE(std::filesystem::exists(name)) << name;
}

} // namespace
