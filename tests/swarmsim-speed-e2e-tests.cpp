// swarmsim faster than real time, from the outside: the built tool runs a program whose commands
// follow its own clock at ×1 and faster with one seed, and the tests compare the paths its record
// holds; they end fast runs with signals and read what the record and the summary say of the speed.
#include "record-reader.h"
#include "run-swarmsim.h"
#include "temp-dir.h"

#include "child-process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace swarmlink::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using swarmlink::test::TempDir;

// The fast rate of the comparison, and its transport: auto takes the direct transport above ×2.
constexpr const char *kFastSpeed = "20";

// swarmsim as the tests here run it (see run-swarmsim.h).
swarmlink::test::ChildOptions swarmsimOptions(const std::vector<std::string> &arguments) {
  return swarmlink::test::swarmsimOptions(SWARMSIM_PATH, arguments);
}
using Finished = swarmlink::test::FinishedRun;
Finished runSwarmsim(const std::vector<std::string> &arguments) {
  return swarmlink::test::runSwarmsim(SWARMSIM_PATH, arguments);
}
RecordReader openRecord(const std::string &path) {
  std::string why;
  auto record = RecordReader::open(path, &why);
  if (!record) throw std::runtime_error("no record at " + path + ": " + why);
  return std::move(*record);
}
json readJson(const std::string &path) { return swarmlink::test::readJsonFile(path); }

// One robot's path in a record: its samples from the moment it was first told to move, with the
// times counted from there, since the program starts a little later in the run at each speed.
struct Path {
  std::vector<RecordedSample> samples;
  double start = 0;
  double length = 0;
  Vec2 endPosition;
  double endHeading = 0;
  // Where the robot was `t` simulated seconds after it started to move (the sample at or just before).
  Vec2 at(double t) const {
    const auto after = std::upper_bound(samples.begin(), samples.end(), start + t,
                                        [](double time, const RecordedSample &s) { return time < s.time; });
    return after == samples.begin() ? samples.front().position : std::prev(after)->position;
  }
};

std::vector<Path> pathsOf(const std::string &recordPath) {
  const RecordReader record = openRecord(recordPath);
  std::vector<Path> paths;
  for (const RecordedRobot &robot : record.robots()) {
    Path path;
    path.samples = record.samples(robot.address);
    const auto moving = std::find_if(path.samples.begin(), path.samples.end(),
                                     [](const RecordedSample &s) { return s.leftSpeed != 0; });
    if (moving == path.samples.end()) {
      ADD_FAILURE() << "robot " << robot.address << " never moved in " << recordPath;
      continue;
    }
    path.start = moving->time;
    path.length = robot.distanceMm.value_or(0);
    path.endPosition = robot.endPosition.value_or(Vec2{});
    path.endHeading = robot.endHeadingDeg.value_or(0);
    paths.push_back(std::move(path));
  }
  return paths;
}

double distance(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The main promise of a faster run: a program that times its commands by its own clock (sleeps of
// nanosleep and usleep) drives the same paths at ×1 and faster, at every matching simulated time
// and to the end pose, within 5 % of the path's length; the record says the speed and transport.
TEST(SwarmsimSpeed, AProgramTimedByItsClockDrivesTheSamePathsFasterThanRealTime) {
  TempDir dir;
  const std::vector<std::string> speeds = {"1", kFastSpeed};
  std::vector<std::vector<Path>> runs;
  for (const std::string &speed : speeds) {
    const std::string record = dir / ("run-" + speed + ".sqlite");
    const Finished run = runSwarmsim({"-n", "3", "--seed", "7", "--speed", speed, "--feed-addresses",
                                      "--no-picture", "--record", record, "--", TIMED_PATH_PATH});
    ASSERT_EQ(run.status, 0) << run.err;
    runs.push_back(pathsOf(record));
    const RecordedRun recorded = openRecord(record).run();
    EXPECT_EQ(recorded.speedAsked, speed);
    EXPECT_DOUBLE_EQ(recorded.speed, std::stod(speed));
    EXPECT_EQ(recorded.transport, std::stod(speed) > 2 ? "direct" : "usb");
    // What a loaded machine keeps varies; never more than the rate asked for.
    ASSERT_TRUE(recorded.speedKept);
    EXPECT_GT(*recorded.speedKept, 0);
    EXPECT_LE(*recorded.speedKept, std::stod(speed));
  }
  ASSERT_EQ(runs[0].size(), 3U);
  ASSERT_EQ(runs[1].size(), runs[0].size());
  for (std::size_t r = 0; r < runs[0].size(); ++r) {
    const Path &slow = runs[0][r];
    const Path &fast = runs[1][r];
    // Straight 2 s at speed 30 and more: far more than the noise of the start.
    ASSERT_GT(slow.length, 100) << "robot " << r;
    const double tolerance = 0.05 * slow.length;
    EXPECT_NEAR(fast.length, slow.length, tolerance) << "robot " << r;
    for (double t = 0; t <= 6.5; t += 0.25) {
      EXPECT_LT(distance(slow.at(t), fast.at(t)), tolerance) << "robot " << r << " at " << t << " s";
    }
    EXPECT_LT(distance(slow.endPosition, fast.endPosition), tolerance) << "robot " << r;
    // The turns too: the heading at the end, within the angle a 5 % longer turn on the spot gives.
    EXPECT_NEAR(std::remainder(fast.endHeading - slow.endHeading, 360.0), 0, 10) << "robot " << r;
  }
}

// Simulated seconds everywhere: --duration counts them from the first exchange, and the summary
// tells the wall seconds apart; the report names the speed.
TEST(SwarmsimSpeed, TheDurationAndTheSummaryCountSimulatedSeconds) {
  TempDir dir;
  const std::string summary = dir / "run.json";
  const auto started = Clock::now();
  const Finished run =
      runSwarmsim({"--speed", "4", "--transport", "usb", "--duration", "8", "--feed-addresses",
                   "--no-picture", "--record", summary, "--", DRIVE_STRAIGHT_PATH, "20"});
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = readJson(summary);
  ASSERT_TRUE(document.is_object()) << run.err;
  EXPECT_NEAR(document.at("simulatedSeconds").get<double>(), 8, 1) << run.err;
  EXPECT_LT(document.at("wallSeconds").get<double>(), 6) << run.err;
  EXPECT_LT(wall, 30);
  EXPECT_EQ(document.at("speed").at("asked"), 4);
  EXPECT_EQ(document.at("speed").at("factor"), 4);
  EXPECT_EQ(document.at("transport"), "usb");
  // Per simulated second, over the simulated seconds the exchanges spanned (some 8; 2 of the wall
  // clock): at most the library's 250 (per wall second it would be up to four times that). The USB
  // emulation's ~1 ms an exchange leaves fewer at ×4, the fewer the busier the machine.
  const json &exchanges = document.at("exchanges");
  const double mean = exchanges.at("meanPerSecond").get<double>();
  const double span = exchanges.at("last").get<double>() - exchanges.at("first").get<double>();
  EXPECT_GT(mean, 20) << run.err;
  EXPECT_LT(mean, 260) << run.err;
  EXPECT_GT(span, 6) << run.err;
  EXPECT_NE(run.err.find("after 8."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("of wall time at ×4"), std::string::npos) << run.err;
}

// --speed max measures before the run and runs at one fixed rate, which it says; the summary and
// the record keep what was asked for, the rate and what was measured.
TEST(SwarmsimSpeed, MaxSaysTheRateItChoseAndWhatItMeasured) {
  TempDir dir;
  const std::string summary = dir / "run.json", record = dir / "run.sqlite";
  const Finished run =
      runSwarmsim({"--speed", "max", "--transport", "usb", "--duration", "4", "--feed-addresses",
                   "--no-picture", "--record", summary, "--record", record, "--", DRIVE_STRAIGHT_PATH, "20"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json document = readJson(summary);
  ASSERT_TRUE(document.is_object()) << run.err;
  const json &speed = document.at("speed");
  EXPECT_EQ(speed.at("asked"), "max");
  const double factor = speed.at("factor").get<double>();
  // The USB emulation's ~1 ms an exchange keeps the library's rate up to about ×4.
  EXPECT_GE(factor, 1);
  EXPECT_LE(factor, 4);
  EXPECT_GT(speed.at("measured").at("physics").get<double>(), factor);
  EXPECT_GT(speed.at("measured").at("transport").get<double>(), 1);
  char said[64];
  std::snprintf(said, sizeof said, "running at ×%g: the physics of this arena ran at ×", factor);
  EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
  const RecordedRun recorded = openRecord(record).run();
  EXPECT_EQ(recorded.speedAsked, "max");
  EXPECT_EQ(recorded.speed, factor);
  EXPECT_NEAR(document.at("simulatedSeconds").get<double>(), 4, 1) << run.err;
}

// A speed the machine cannot keep: a hundred robots at ×1000 are more than the physics and the USB
// emulation can carry. swarmsim says so while the run goes on and in the report, with the speed that
// was kept; no exchange is dropped to keep the rate, and the world gives no time up.
TEST(SwarmsimSpeed, ASpeedTheMachineCannotKeepIsSaidWithTheSpeedKept) {
  TempDir dir;
  const std::string summary = dir / "run.json";
  const Finished run =
      runSwarmsim({"-n", "100", "--speed", "1000", "--transport", "usb", "--duration", "3000",
                   "--feed-addresses", "--no-picture", "--record", summary, "--", DRIVE_STRAIGHT_PATH, "20"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("the USB emulation carries only about ×4"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the physics cannot keep ×1000 on this machine"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the usb transport cannot keep ×1000"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the run kept only about ×"), std::string::npos) << run.err;
  const json document = readJson(summary);
  ASSERT_TRUE(document.is_object()) << run.err;
  const json &speed = document.at("speed");
  EXPECT_EQ(speed.at("factor"), 1000);
  EXPECT_LT(speed.at("physicsKept").get<double>(), 500);
  EXPECT_LT(speed.at("transportKept").get<double>(), 100);
  EXPECT_LT(speed.at("kept").get<double>(), 100);
  EXPECT_EQ(document.at("secondsLost"), 0);
  std::uint64_t lost = 0;
  for (const json &robot : document.at("robots")) lost += robot.at("answersLost").get<std::uint64_t>();
  EXPECT_EQ(lost, 0U) << "every exchange is answered";
}

// A signal ends a fast run as promptly as a slow one, SIGINT and SIGTERM alike; --grace stays in
// wall seconds, so a program that ignores SIGTERM gets its full second before SIGKILL at any speed.
TEST(SwarmsimSpeed, SignalsEndAFastRunAsPromptlyAsASlowOne) {
  struct Case {
    const char *speed;
    int signal;
  };
  for (const Case c : {Case{"1", SIGINT}, Case{"20", SIGINT}, Case{"1", SIGTERM}, Case{"20", SIGTERM}}) {
    SCOPED_TRACE(std::string("--speed ") + c.speed + ", " + sigabbrev_np(c.signal));
    TempDir dir;
    swarmlink::test::ChildProcess sim(
        swarmsimOptions({"--speed", c.speed, "--feed-addresses", "--no-picture", "--record", dir / "run.json",
                         "--", DRIVE_STRAIGHT_PATH, "20"}));
    ASSERT_TRUE(sim.awaitStderr("running", Clock::now() + 20s)) << sim.err();
    std::this_thread::sleep_for(300ms);
    const auto sent = Clock::now();
    sim.kill(c.signal);
    const auto status = sim.awaitExitCode(Clock::now() + 30s);
    ASSERT_TRUE(status.has_value()) << sim.err();
    EXPECT_EQ(*status, 128 + c.signal) << sim.err();
    // Ended at SIGTERM: no grace period was used up, whatever the speed.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 10) << sim.err();
    EXPECT_EQ(readJson(dir / "run.json").at("program").at("signal"), SIGTERM) << sim.err();
  }
  for (const char *speed : {"1", "20"}) {
    SCOPED_TRACE(std::string("--speed ") + speed + " with a program that ignores SIGTERM");
    TempDir dir;
    swarmlink::test::ChildProcess sim(
        swarmsimOptions({"--speed", speed, "--grace", "1", "--no-picture", "--record", dir / "run.json", "--",
                         "sh", "-c", "trap '' TERM; echo ready >&2; while :; do sleep 0.1; done"}));
    ASSERT_TRUE(sim.awaitStderr("ready", Clock::now() + 20s)) << sim.err();
    const auto sent = Clock::now();
    sim.kill(SIGTERM);
    const auto status = sim.awaitExitCode(Clock::now() + 30s);
    ASSERT_TRUE(status.has_value()) << sim.err();
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_GE(seconds, 0.9) << sim.err();
    EXPECT_LT(seconds, 10) << sim.err();
    EXPECT_EQ(readJson(dir / "run.json").at("program").at("signal"), SIGKILL) << sim.err();
  }
}

} // namespace
} // namespace swarmlink::sim
