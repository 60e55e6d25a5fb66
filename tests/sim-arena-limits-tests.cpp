// Arena descriptions at and beyond the limits: what a file may ask of the simulator is bounded, an
// arena at the limits still runs, and whatever lies beyond them is refused with its place.
#include "arena-file.h"
#include "arena-limits.h"
#include "base-station-model.h"
#include "largest-arena.h"
#include "world.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace swarmlink::sim {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(SimArenaLimits, AnArenaAtEveryLimitIsAcceptedAndSurvivesAFileRoundTrip) {
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "crowded" : "spread");
    const ArenaSpec spec = test::largestArena(crowded);
    ASSERT_EQ(validateArena(spec), std::nullopt) << *validateArena(spec);
    std::string error;
    const auto again = parseArena(arenaToJson(spec), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(*again == spec);
    World world(spec);
    world.step(0.01);
  }
}

struct OverLimit {
  const char *name;
  std::function<void(ArenaSpec &)> change;
  const char *mention;
};

void PrintTo(const OverLimit &c, std::ostream *os) { *os << c.name; }

class SimArenaBeyondLimits : public ::testing::TestWithParam<OverLimit> {};

TEST_P(SimArenaBeyondLimits, IsRefusedWithWhatWentTooFar) {
  ArenaSpec spec = test::largestArena(false);
  GetParam().change(spec);
  const auto why = validateArena(spec);
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find(GetParam().mention), std::string::npos) << *why;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimArenaBeyondLimits,
    ::testing::Values(
        OverLimit{"WiderFloor", [](ArenaSpec &s) { s.width = kMaxArenaSideMm + 1; }, "width and height"},
        OverLimit{"OneShapeMore",
                  [](ArenaSpec &s) {
                    s.floorPatches.push_back({Circle{{10, 10}, 5}, 10});
                  },
                  "at most 1000"},
        OverLimit{"OneLampMore",
                  [](ArenaSpec &s) {
                    s.lights.push_back({{1, 1}, 1});
                  },
                  "lights: 101 lamps"},
        OverLimit{"OnePointMore",
                  [](ArenaSpec &s) {
                    auto &points = std::get<Polygon>(s.obstacles[0].shape).points;
                    points.insert(points.begin() + 1, (points[0] + points[1]) * 0.5);
                  },
                  "more than 10000 points"},
        OverLimit{"LongPolygon",
                  [](ArenaSpec &s) {
                    s.obstacles.resize(1);
                    s.floorPatches.clear();
                    Polygon p;
                    for (int i = 0; i < 1001; ++i)
                      p.points.push_back(Vec2{5000, 5000} + unit(i * 0.006) * 300);
                    s.obstacles[0].shape = p;
                  },
                  "polygon of 1001 points"},
        OverLimit{"HugePatch",
                  [](ArenaSpec &s) {
                    s.floorPatches[0].shape = Circle{{50000, 50000}, 1e308};
                  },
                  "floorPatches[0]: circle reaches beyond"},
        // x + radius overflows to infinity: a sum would let this one pass.
        OverLimit{"OverflowingCircle",
                  [](ArenaSpec &s) {
                    s.obstacles[0].shape = Circle{{1e300, 1e300}, 1e300};
                  },
                  "obstacles[0] (star 0): circle reaches beyond"},
        OverLimit{"FarPoint",
                  [](ArenaSpec &s) {
                    std::get<Polygon>(s.obstacles[3].shape).points[2].x = 2.01 * kMaxArenaSideMm;
                  },
                  "obstacles[3] (star 3): polygon point lies beyond"},
        OverLimit{"FarLamp", [](ArenaSpec &s) { s.lights[7].position.y = -1.5 * kMaxArenaSideMm; },
                  "lights[7]: lies beyond"},
        OverLimit{"LongName", [](ArenaSpec &s) { s.obstacles[5].name.assign(101, 'n'); },
                  "obstacles[5]: name longer than 100"}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(SimArenaLimits, AFileOfAHundredThousandObstaclesIsRefusedBeforeItIsBuilt) {
  std::string text = R"({"obstacles": [)";
  for (int i = 0; i < 100000; ++i)
    text += std::string(i ? "," : "") + R"({"circle": {"x": 10, "y": 10, "radius": 1}})";
  // Broken at the end: a parser that read the whole document would report this instead.
  text += "]} trailing garbage";
  std::string error;
  EXPECT_FALSE(parseArena(text, &error));
  EXPECT_NE(error.find("obstacles: more than 1000 entries"), std::string::npos) << error;

  text = R"({"width": 20000, "robots": [)";
  for (int i = 0; i <= 100; ++i)
    text += std::string(i ? "," : "") + R"({"address": )" + std::to_string(i) + R"(, "x": )" +
            std::to_string(100 + 150 * i) + R"(, "y": 100})";
  text += "]}";
  EXPECT_FALSE(parseArena(text, &error));
  EXPECT_NE(error.find("robots: more than 100 entries"), std::string::npos) << error;
}

// A floor covered by one obstacle has no room at all; finding that out must not take longer on
// the largest floor than on a small one (it used to try every place of the floor against every shape).
TEST(SimArenaLimits, PlacementOnTheLargestFloorEndsPromptly) {
  ArenaSpec spec = test::largestArena(false);
  spec.robots.clear();
  spec.obstacles.back().shape = Circle{{kMaxArenaSideMm / 2, kMaxArenaSideMm / 2}, kMaxArenaSideMm};
  std::vector<std::uint16_t> addresses;
  for (std::uint16_t a = 1; a <= 100; ++a) addresses.push_back(a);
  std::string error;
  auto start = Clock::now();
  EXPECT_FALSE(placeRobots(spec, addresses, &error));
  EXPECT_NE(error.find("no free room"), std::string::npos) << error;
  EXPECT_LT(secondsSince(start), 3.0);

  // With room, the hundred find places, apart and clear of the shapes.
  spec = test::largestArena(false);
  spec.robots.clear();
  start = Clock::now();
  ASSERT_TRUE(placeRobots(spec, addresses, &error)) << error;
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_EQ(spec.robots.size(), 100u);
  EXPECT_EQ(validateArena(spec), std::nullopt);
}

// Found by the arena file fuzzer: a table narrower than a robot got robots beside it.
TEST(SimArenaLimits, AFloorNarrowerThanARobotHasNoRoom) {
  for (const auto &[width, height] : {std::pair{30.0, 1500.0}, std::pair{2000.0, 100.0}}) {
    ArenaSpec spec;
    spec.width = width;
    spec.height = height;
    spec.walls = false;
    const std::array<std::uint16_t, 1> one{7};
    std::string error;
    EXPECT_FALSE(placeRobots(spec, one, &error)) << width << " x " << height;
    EXPECT_NE(error.find("no free room"), std::string::npos) << error;
    EXPECT_TRUE(spec.robots.empty());
  }
}

TEST(SimArenaLimits, AHugeHeadingIsADirectionAndTheRobotStaysOnTheFloor) {
  std::string error;
  const auto spec = parseArena(
      R"({"robots": [{"address": 1, "x": 500, "y": 500, "heading": 1e308}, {"address": 2, "x": 900, "y": 500, "heading": -725}],
          "obstacles": [{"rectangle": {"x": 1500, "y": 1000, "width": 100, "height": 50, "angle": 1e308}}]})",
      &error);
  ASSERT_TRUE(spec) << error;
  EXPECT_EQ(spec->robots[0].headingDeg, normaliseDeg(1e308));
  EXPECT_GT(spec->robots[0].headingDeg, -180);
  EXPECT_LE(spec->robots[0].headingDeg, 180);
  EXPECT_DOUBLE_EQ(spec->robots[1].headingDeg, -5);
  World world(*spec);
  world.step(1);
  for (const auto &r : world.robots()) {
    EXPECT_TRUE(finite(r.position)) << r.address;
    EXPECT_TRUE(std::isfinite(r.headingDeg)) << r.address;
  }
  // A description built in code, not normalised, is taken as well.
  ArenaSpec raw = *spec;
  raw.robots[0].headingDeg = 1e308;
  World fromCode(raw);
  fromCode.step(1);
  EXPECT_TRUE(finite(fromCode.robots()[0].position));
}

// The example of the format's description is a valid arena file, and every sample file is within
// the limits that the description states.
TEST(SimArenaLimits, TheDescriptionsExampleIsAValidArena) {
  std::ifstream in(std::filesystem::path(SWARMLINK_DOCS_DIR) / "arena.md");
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string fence = "```json\n";
  const auto start = doc.find(fence);
  ASSERT_NE(start, std::string::npos);
  const auto end = doc.find("```", start + fence.size());
  ASSERT_NE(end, std::string::npos);
  std::string error;
  const auto spec = parseArena(doc.substr(start + fence.size(), end - start - fence.size()), &error);
  ASSERT_TRUE(spec) << error;
  EXPECT_EQ(spec->obstacles.size(), 3u);
  EXPECT_EQ(spec->robots.size(), 2u);
}

TEST(SimArenaLimits, FileErrorsNameThePathOnceAndTellWhatIsWrong) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sim-arena-limits-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::filesystem::path path;
    std::string says;
  };
  for (const Case &c :
       {Case{dir, "is a directory"}, Case{dir / "nothere.json", "cannot be opened: No such file"},
        Case{"/dev/zero", "larger than 8 MiB"}}) {
    std::string error;
    const auto start = Clock::now();
    EXPECT_FALSE(loadArenaFile(c.path, &error));
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(error, c.path.string() + ": " + error.substr(c.path.string().size() + 2)) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find(c.path.string()), error.rfind(c.path.string())) << "the path twice: " << error;
  }
  std::filesystem::remove_all(dir);
}

// Robots of group g driving forward with both on-board reflexes on, which makes every physics
// substep read every robot's sensors: the costliest work the physics does.
std::vector<std::uint8_t> reflexPacket(const std::vector<std::uint16_t> &addresses, std::size_t group,
                                       bool reflexes = true) {
  std::vector<std::uint8_t> p(64, 0);
  p[0] = 0x27;
  for (std::size_t k = 0; k < 4 && 4 * group + k < addresses.size(); ++k) {
    const std::size_t b = 1 + 15 * k;
    const std::uint16_t a = addresses[4 * group + k];
    p[b + 3] = reflexes ? kFlag0ObstacleAvoidance | kFlag0CliffAvoidance : 0;
    p[b + 4] = 0x80 | 40;
    p[b + 5] = 0x80 | 35;
    p[b + 13] = static_cast<std::uint8_t>(a >> 8);
    p[b + 14] = static_cast<std::uint8_t>(a & 0xFF);
  }
  return p;
}

// The exchange answers the program's USB transfer: it must not wait for a whole physics step. Long
// steps (1.2 s of simulated time each, as after a stall) of the crowded largest arena run
// beside exchanges at about the library's pace; no exchange may wait for half a step. (Waiting for
// whole steps, it waited for one or more of them. The steps are long, some 130 ms on an idle
// machine, so that a loaded machine, which leaves the exchange's thread unscheduled for tens of
// milliseconds, stays well within the half: 0.4 s steps and a quarter of one were missed by 2 ms.)
TEST(SimArenaLimits, AnExchangeNeverWaitsForAWholePhysicsStep) {
  World world(test::largestArena(true));
  BaseStationModel station(world);
  const auto addresses = world.addresses();
  const std::size_t groups = (addresses.size() + 3) / 4;
  for (std::size_t g = 0; g < groups; ++g) station.respond(reflexPacket(addresses, g));
  world.step(0.01);

  std::atomic<bool> stepping{false}, done{false};
  std::atomic<int> answeredWhileStepping{0};
  double longestWait = 0;
  std::thread radio([&] {
    std::size_t g = 0;
    while (!done.load()) {
      const bool during = stepping.load();
      const auto start = Clock::now();
      station.respond(reflexPacket(addresses, g));
      if (during && stepping.load()) {
        longestWait = std::max(longestWait, secondsSince(start));
        answeredWhileStepping.fetch_add(1);
      }
      g = (g + 1) % groups;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  double stepSeconds = 0;
  constexpr int kSteps = 2;
  for (int i = 0; i < kSteps; ++i) {
    stepping = true;
    const auto start = Clock::now();
    world.step(1.2);
    stepSeconds += secondsSince(start);
    stepping = false;
  }
  done = true;
  radio.join();
  stepSeconds /= kSteps;
  EXPECT_GT(answeredWhileStepping.load(), 10);
  EXPECT_LT(longestWait, stepSeconds / 2) << "step " << stepSeconds * 1e3 << " ms";
  std::cout << "step of 1.2 s simulated: " << stepSeconds * 1e3 << " ms; longest exchange meanwhile "
            << longestWait * 1e3 << " ms over " << answeredWhileStepping.load() << " exchanges\n";
}

// Long thin shapes whose bounds cover the floor: 100 L-shaped walls nested along two sides, 100
// robots in the open, and a long stretch of simulated time: the physics is busy for a good while.
// The exchange must keep its pace beside it, since it answers from the bodies as the last substep
// left them and waits only for the short parts of a substep (it used to wait for each substep's
// contacts, and got two exchanges a second). The outline grid makes a substep here cheap, so the
// stretch is long enough for some fifty exchanges even on a fast machine.
TEST(SimArenaLimits, TheExchangeKeepsItsPaceBesideASlowPhysics) {
  ArenaSpec spec;
  spec.width = 8000;
  spec.height = 8000;
  for (int i = 0; i < 100; ++i) {
    const double a = 10 + 3.0 * i;
    const double far = spec.width - 20;
    spec.obstacles.push_back(
        {"L " + std::to_string(i),
         Polygon{{{a, a}, {far, a}, {far, a + 1}, {a + 1, a + 1}, {a + 1, far}, {a, far}}}});
  }
  for (std::uint16_t k = 0; k < 100; ++k) {
    RobotPlacement r;
    r.address = static_cast<std::uint16_t>(2000 + k);
    r.position = {1000 + 500.0 * (k % 10), 1000 + 500.0 * (k / 10)};
    spec.robots.push_back(r);
  }
  World world(spec);
  BaseStationModel station(world);
  const auto addresses = world.addresses();
  const std::size_t groups = (addresses.size() + 3) / 4;

  std::atomic<bool> stepping{false}, done{false};
  std::atomic<int> answered{0}, answeredWhileStepping{0};
  std::thread radio([&] {
    std::size_t g = 0;
    while (!done.load()) {
      const bool during = stepping.load();
      // Without the reflexes: the contacts, not the sensors, are the physics' work.
      station.respond(reflexPacket(addresses, g, false));
      answered.fetch_add(1);
      if (during && stepping.load()) answeredWhileStepping.fetch_add(1);
      g = (g + 1) % groups;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The radio's own pace first, with no physics beside it: on a loaded machine, or under a
  // sanitizer, it is slower, and so is everything after.
  const auto alone = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double paceAlone = answered.load() / secondsSince(alone);
  stepping = true;
  const auto start = Clock::now();
  constexpr double kSimulated = 10; // 2000 substeps
  world.step(kSimulated);
  const double stepSeconds = secondsSince(start);
  stepping = false;
  done = true;
  radio.join();
  // Beside the physics the radio shares the machine with it, and keeps well over an eighth of its
  // pace; waiting for the substeps' contacts it made none.
  const double pace = answeredWhileStepping.load() / stepSeconds;
  std::cout << "step of " << kSimulated << " s simulated: " << stepSeconds * 1e3 << " ms; "
            << answeredWhileStepping.load() << " exchanges meanwhile, " << pace << " a second against "
            << paceAlone << " alone\n";
  EXPECT_GT(pace, paceAlone / 8) << "step " << stepSeconds * 1e3 << " ms";
}

// A hundred thin obstacles and three hundred thin floor stripes whose bounds each cover the floor.
// The physics looks only at the parts of the outlines near each robot, and the ground sensors only
// at the stripes through their cell, so a step costs about what it costs on the bare floor; it used
// to test every robot against every obstacle in every pass and every ground sensor against every
// stripe, and the exchange starved behind it (2 a second in swarmsim). Steps of the two worlds
// alternate, so that a busy machine slows both alike; the ratio was over 100 before, under 3 now,
// and the bound leaves a wide margin. And the thin walls hold: no robot gets into them.
TEST(SimArenaLimits, ThinObstaclesAcrossTheFloorCostAStepOnlyWhereTheRobotsAre) {
  const ArenaSpec thin = test::thinLArena(true);
  ASSERT_EQ(validateArena(thin), std::nullopt) << *validateArena(thin);
  ASSERT_EQ(thin.robots.size(), 100u);
  ArenaSpec bare = thin;
  bare.obstacles.clear();
  bare.floorPatches.clear();
  World thinWorld(thin), bareWorld(bare);
  for (World *world : {&thinWorld, &bareWorld}) {
    BaseStationModel station(*world);
    const auto addresses = world->addresses();
    for (std::size_t g = 0; 4 * g < addresses.size(); ++g) station.respond(reflexPacket(addresses, g));
  }
  double thinSeconds = 0, bareSeconds = 0;
  for (int i = 0; i < 3000; ++i) { // 15 s of driving: the swarm reaches the obstacles and pushes on
    auto start = Clock::now();
    thinWorld.step(0.005);
    thinSeconds += secondsSince(start);
    start = Clock::now();
    bareWorld.step(0.005);
    bareSeconds += secondsSince(start);
  }
  std::cout << "step: " << thinSeconds / 3 << " ms among thin obstacles, " << bareSeconds / 3
            << " ms on the bare floor\n";
  EXPECT_LT(thinSeconds, 15 * bareSeconds + 0.05);

  // The innermost L's inner sides are at 835 mm; every robot keeps its radius from them.
  unsigned touching = 0;
  for (const RobotSnapshot &r : thinWorld.robots()) {
    EXPECT_GE(std::min(r.position.x, r.position.y), 835 + kRobotRadiusMm - 0.01) << r.address;
    touching += r.collisions > 0;
  }
  EXPECT_GT(touching, 10u); // the robots did reach the walls and the obstacles
}

} // namespace
} // namespace swarmlink::sim
