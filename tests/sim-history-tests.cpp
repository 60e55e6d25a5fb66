// The histories that the pictures draw stay bounded however long a run lasts and however often a
// program changes the colours, and still span the whole run.
#include "base-station-model.h"
#include "render.h"
#include "run-capture.h"
#include "track-history.h"
#include "world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace swarmlink::sim {
namespace {

TEST(SimHistory, ATrackKeepsItsLimitItsStartAndItsLatestPoint) {
  TrackHistory track(5, 64);
  for (int i = 0; i < 10000; ++i)
    track.add({static_cast<double>(i), {static_cast<double>(i), 0}, 0, {}}, false);
  const auto &points = track.points();
  EXPECT_LE(points.size(), 64U);
  EXPECT_GE(points.size(), 32U);
  EXPECT_EQ(points.front().time, 0);
  EXPECT_GE(points.back().time, 10000 - track.spacingMm());
  // Spread evenly: no gap much wider than the current spacing.
  for (std::size_t i = 1; i < points.size(); ++i)
    EXPECT_LE(points[i].position.x - points[i - 1].position.x, track.spacingMm() + 1e-9);
}

TEST(SimHistory, ColourChangesKeepTheirLimitAndTheLatestColourLast) {
  ColourHistory colours(32);
  for (int i = 0; i < 5000; ++i)
    colours.add({0.004 * i, static_cast<std::uint8_t>(i % 101), static_cast<std::uint8_t>(i % 7), 0});
  const auto &changes = colours.changes();
  EXPECT_LE(changes.size(), 32U);
  EXPECT_EQ(changes.front().time, 0);
  EXPECT_EQ(changes.back().red, 4999 % 101);
  EXPECT_EQ(changes.back().green, 4999 % 7);
  EXPECT_GT(changes[changes.size() / 2].time, 5);
}

// Robots that circle and change colour at every exchange, as the demo does, for 20 simulated
// minutes: before the histories were bounded each exchange added a track point and a colour.
TEST(SimHistory, ALongRunOfColourfulRobotsStaysBoundedAndSoDoesItsPicture) {
  ArenaSpec spec;
  spec.lights.clear();
  spec.obstacles.clear();
  spec.robots.clear();
  for (std::uint16_t i = 0; i < 4; ++i) {
    RobotPlacement r;
    r.address = static_cast<std::uint16_t>(10 + i);
    r.position = {400 + 400.0 * i, 750};
    spec.robots.push_back(r);
  }
  World world(spec);
  BaseStationModel station(world);
  test::RunCapture capture(world);
  std::vector<std::uint8_t> packet(64, 0);
  packet[0] = 0x27;
  const double dt = 0.02;
  for (int i = 0; i < 20 * 60 * 50; ++i) {
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t b = 1 + 15 * k;
      packet[b] = static_cast<std::uint8_t>((static_cast<std::size_t>(i) * 7 + k) % 101);
      packet[b + 1] = static_cast<std::uint8_t>((i * 13) % 101);
      packet[b + 2] = static_cast<std::uint8_t>((i * 3) % 101);
      packet[b + 4] = 0x80 | 40; // right
      packet[b + 5] = 0x80 | 30; // left: a circle of about 0.5 m
      packet[b + 13] = 0;
      packet[b + 14] = static_cast<std::uint8_t>(10 + k);
    }
    station.respond(packet);
    world.step(dt);
    if (i % 2000 == 0) capture.sync();
  }
  const RunSummary run = capture.summary();
  for (const RobotSummary &r : run.robots) {
    SCOPED_TRACE("robot " + std::to_string(r.address));
    EXPECT_LE(r.track.size(), kTrackPointLimit + 1);
    EXPECT_LE(r.coloursReceived.size(), kColourChangeLimit);
    EXPECT_GT(r.track.size(), kTrackPointLimit / 4);
    // The whole run, start to end.
    EXPECT_EQ(r.track.front().time, 0);
    EXPECT_NEAR(r.track.back().time, 1200, 1);
    EXPECT_GT(r.distanceMm, 80000); // 70 mm/s for 20 minutes
  }
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("sim-history-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  std::string error;
  RenderOptions options;
  options.trackColour = TrackColour::Led; // the richer drawing of the two
  ASSERT_TRUE(renderRun(spec, run, dir / "run.svg", ImageFormat::Svg, options, &error)) << error;
  // A picture of 4 robots: well under a 100th of the 10 MB that 100 robots may take.
  EXPECT_LT(std::filesystem::file_size(dir / "run.svg"), 400'000U);
  std::filesystem::remove_all(dir);
}

// Each robot's track in a colour of its own: the first ten are well apart from one another, and
// any two neighbours of the hundred differ clearly; all stay light enough for the dark floor.
TEST(SimPicture, RobotColoursAreDistinctAndLight) {
  const auto distance = [](const std::array<double, 3> &a, const std::array<double, 3> &b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
  };
  for (std::size_t i = 0; i < 10; ++i)
    for (std::size_t j = i + 1; j < 10; ++j)
      EXPECT_GT(distance(robotColour(i), robotColour(j)), 0.15) << i << " and " << j;
  for (std::size_t i = 0; i < 100; ++i) {
    const auto c = robotColour(i);
    EXPECT_GE(std::max({c[0], c[1], c[2]}), 0.79) << i;
    if (i > 0) {
      EXPECT_GT(distance(c, robotColour(i - 1)), 0.3) << i;
    }
  }
}

} // namespace
} // namespace swarmlink::sim
