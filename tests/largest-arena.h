// Arenas at the limits that arena-limits.h sets, for the tests and benchmarks that show the
// simulator keeps up with anything a file may describe.
#ifndef SWARMLINK_TESTS_LARGEST_ARENA_H
#define SWARMLINK_TESTS_LARGEST_ARENA_H

#include "arena-limits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace swarmlink::sim::test {

// The widest floor, every shape, polygon point, lamp and robot that the limits allow. The shapes
// stand on a grid of cells kPitch apart: 400 star-shaped obstacles of 20 points, 100 round ones and
// 500 rectangular floor patches under them; the robots stand between them, at cell corners. When
// crowded, all of it is packed into the floor's corner where the robots drive, so that every robot
// has shapes within reach of its sensors; otherwise it is spread over the whole floor.
inline ArenaSpec largestArena(bool crowded) {
  ArenaSpec spec;
  spec.width = kMaxArenaSideMm;
  spec.height = kMaxArenaSideMm;
  const int columns = 32;
  const double pitch = crowded ? 250 : kMaxArenaSideMm / columns;
  auto centre = [&](int i) { return Vec2{(i % columns + 0.5) * pitch, (i / columns + 0.5) * pitch}; };
  int cell = 0;
  for (int k = 0; k < 400; ++k, ++cell) {
    Polygon star;
    for (int j = 0; j < 20; ++j) {
      const double r = j % 2 == 0 ? 45 : 25;
      star.points.push_back(centre(cell) + unit(2 * kPi * j / 20) * r);
    }
    spec.obstacles.push_back({"star " + std::to_string(k), star});
  }
  for (int k = 0; k < 100; ++k, ++cell)
    spec.obstacles.push_back({"post " + std::to_string(k), Circle{centre(cell), 40}});
  for (int k = 0; k < 500; ++k)
    spec.floorPatches.push_back({rectangle(centre(k), 120, 120, k % 90), 100.0 + k % 800});
  for (std::size_t k = 0; k < kMaxArenaLights; ++k)
    spec.lights.push_back({centre(static_cast<int>(k * 9)) + Vec2{pitch / 2, 0}, 500});
  for (std::size_t k = 0; k < kMaxArenaRobots; ++k) {
    RobotPlacement r;
    r.address = static_cast<std::uint16_t>(2000 + k);
    // Corners of the cells in the first ten rows and columns: free of every obstacle.
    r.position = {(static_cast<double>(k % 10) + 1) * pitch, (static_cast<double>(k / 10) + 1) * pitch};
    r.headingDeg = normaliseDeg(static_cast<double>(k * 37 % 360));
    spec.robots.push_back(r);
  }
  return spec;
}

// A hundred thin L-shaped obstacles nested along the left and bottom walls of a 4 m floor, 3 mm
// thick and 8 mm apart, and a hundred robots on the open floor beside them: well within every
// limit, yet every obstacle's bounds cover nearly the whole floor, so an index of bounds tells the
// physics nothing about which of them is near a robot. With stripes, 300 thin L-shaped floor
// patches run along the far walls as well, for the ground sensors.
inline ArenaSpec thinLArena(bool stripes = false) {
  ArenaSpec spec;
  spec.width = 4000;
  spec.height = 4000;
  spec.lights.clear();
  for (int k = 0; k < 100; ++k) {
    const double c = 40 + 8.0 * k, t = 3, far = 3960;
    spec.obstacles.push_back(
        {"L " + std::to_string(k),
         Polygon{{{c, c}, {far, c}, {far, c + t}, {c + t, c + t}, {c + t, far}, {c, far}}}});
  }
  for (int k = 0; stripes && k < 300; ++k) {
    const double c = 3960 - 2.0 * k, t = 1, near = 40;
    spec.floorPatches.push_back(
        {Polygon{{{c, c}, {near, c}, {near, c - t}, {c - t, c - t}, {c - t, near}, {c, near}}}, 100.0 + k});
  }
  std::vector<std::uint16_t> addresses;
  for (std::uint16_t a = 2000; a < 2100; ++a) addresses.push_back(a);
  placeRobots(spec, addresses);
  return spec;
}

} // namespace swarmlink::sim::test

#endif
