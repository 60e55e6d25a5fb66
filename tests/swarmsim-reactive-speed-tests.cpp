// A reactive swarm faster than real time: swarmavoid, whose commands follow what its robots' sensors
// see rather than its clock, drives alike at ×1 and at ×20 over a few seeds. The longer comparison
// over ten seeds, with collisions that take minutes to happen, is bench/swarmavoid-speeds.sh.
#include "child-process.h"
#include "temp-dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using swarmlink::test::TempDir;

constexpr int kSeeds = 3;
constexpr const char *kSeconds = "6";

struct Figures {
  double meanDistanceMm = 0;
  unsigned collisions = 0;
  double speedKept = 0;
};

class AvoidRun {
 public:
  AvoidRun(const std::string &speed, int seed)
      : label_("×" + speed + " seed " + std::to_string(seed)),
        child_({.argv = {SWARMSIM_PATH, "-q", "--no-picture", "--feed-addresses", "--duration", kSeconds,
                         "--speed", speed, "--seed", std::to_string(seed), "--record", dir_ / "run.json",
                         "--", SWARMAVOID_PATH},
                .environment =
                    swarmlink::test::environmentWith({swarmlink::test::asanOptionsAcceptingPreload()}),
                .input = swarmlink::test::ChildInput::Null}) {}

  Figures wait() {
    const auto status = child_.awaitExitCode(Clock::now() + 90s);
    EXPECT_EQ(status, 0) << label_ << ": " << child_.err();
    std::ifstream in(dir_ / "run.json");
    const json summary = json::parse(in, nullptr, false);
    Figures f;
    if (summary.is_object()) f.speedKept = summary.at("speed").at("kept").get<double>();
    const json robots = summary.is_object() ? summary.value("robots", json::array()) : json::array();
    EXPECT_EQ(robots.size(), 8U) << label_ << ": " << child_.err();
    for (const json &r : robots) {
      f.meanDistanceMm += r.at("distanceMm").get<double>() / static_cast<double>(robots.size());
      f.collisions += r.at("collisions").get<unsigned>();
    }
    return f;
  }

 private:
  std::string label_;
  TempDir dir_;
  swarmlink::test::ChildProcess child_;
};

// Over the same seeds the swarm's mean distance at ×20 is within 5 % of ×1's, and the collisions
// are as many within two (swarmavoid collides once or twice in five minutes, so a few seconds
// give none or one). The ×1 runs go side by side, each at the wall clock's pace; the ×20 runs one by
// one, so that each has the cores it needs. A machine that cannot keep ×20 (two cores busy with
// other work, a sanitizer build) shows the program a world that lags its clock, and the swarm then
// drives less: swarmsim must say so in the summary's speed.kept, and there is nothing to compare.
TEST(SwarmavoidFaster, DrivesAsFarAndCollidesAsOftenAtTwentyAsAtOne) {
  std::vector<std::unique_ptr<AvoidRun>> slow;
  for (int seed = 1; seed <= kSeeds; ++seed) slow.push_back(std::make_unique<AvoidRun>("1", seed));
  Figures atOne, atTwenty;
  for (auto &run : slow) {
    const Figures f = run->wait();
    atOne.meanDistanceMm += f.meanDistanceMm / kSeeds;
    atOne.collisions += f.collisions;
  }
  double slowest = 20;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const Figures f = AvoidRun("20", seed).wait();
    atTwenty.meanDistanceMm += f.meanDistanceMm / kSeeds;
    atTwenty.collisions += f.collisions;
    slowest = std::min(slowest, f.speedKept);
  }
  // swarmavoid cruises at 60 mm/s: a swarm that did not move would pass any comparison.
  EXPECT_GT(atOne.meanDistanceMm, 100);
  if (slowest < 20) {
    EXPECT_GT(slowest, 0);
    GTEST_SKIP() << "this machine kept only x" << slowest << " of x20 (and said so): mean distance "
                 << atTwenty.meanDistanceMm << " mm against " << atOne.meanDistanceMm << " mm at x1";
  }
  EXPECT_NEAR(atTwenty.meanDistanceMm, atOne.meanDistanceMm, 0.05 * atOne.meanDistanceMm);
  EXPECT_LE(atTwenty.collisions, atOne.collisions + 2);
  EXPECT_LE(atOne.collisions, atTwenty.collisions + 2);
}

} // namespace
