#include "arena.h"

#include "arena-limits.h"
#include "shape-grid.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

namespace {

std::optional<std::string> checkShape(const Shape &shape) {
  if (const auto *c = std::get_if<Circle>(&shape)) {
    if (!finite(c->centre)) return "circle centre is not a finite number";
    if (!(c->radius > 0) || !std::isfinite(c->radius)) return "circle radius must be a positive number";
    return std::nullopt;
  }
  const auto &points = std::get<Polygon>(shape).points;
  if (points.size() < 3) return "polygon needs at least 3 points";
  if (!std::all_of(points.begin(), points.end(), finite)) return "polygon point is not a finite number";
  if (std::abs(polygonArea(points)) < 1e-6) return "polygon has no area";
  return std::nullopt;
}

std::string robotLabel(std::size_t index, const RobotPlacement &r) {
  return "robots[" + std::to_string(index) + "] (address " + std::to_string(r.address) + ")";
}

} // namespace

ArenaSpec defaultArena() {
  ArenaSpec spec;
  spec.obstacles = {
      {"pillar", Circle{{600, 1050}, 90}},
      {"box", rectangle({1450, 450}, 260, 180)},
      {"crate", rectangle({1400, 1100}, 280, 120, 30)},
      {"wedge", Polygon{{{500, 300}, {760, 300}, {630, 520}}}},
  };
  spec.floorPatches = {{Circle{{1000, 750}, 160}, 300}};
  spec.lights = {{{1000, 1480}, 3000}};
  const std::array<RobotPlacement, 8> robots{{
      {1001, {200, 200}, 30},
      {1002, {1000, 200}, 60},
      {1003, {1800, 200}, 150},
      {1004, {200, 750}, -20},
      {1005, {1800, 750}, 160},
      {1006, {200, 1300}, -60},
      {1007, {1000, 1300}, -120},
      {1008, {1800, 1300}, -150},
  }};
  spec.robots.assign(robots.begin(), robots.end());
  for (std::size_t i = 0; i < spec.robots.size(); ++i) spec.robots[i].selector = static_cast<std::uint8_t>(i);
  return spec;
}

std::optional<std::string> validateArena(const ArenaSpec &spec) {
  auto inRange = [](double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; };
  if (!inRange(spec.width, 1, kMaxArenaSideMm) || !inRange(spec.height, 1, kMaxArenaSideMm))
    return "width and height must be numbers of millimetres from 1 to " +
           std::to_string(static_cast<long>(kMaxArenaSideMm));
  if (!inRange(spec.floorReflectance, 0, 4095)) return "floorReflectance must be 0..4095";
  if (!inRange(spec.ambientLight, 0, 4095)) return "ambientLight must be 0..4095";
  for (std::size_t i = 0; i < spec.obstacles.size(); ++i)
    if (auto why = checkShape(spec.obstacles[i].shape))
      return "obstacles[" + std::to_string(i) + "] (" + spec.obstacles[i].name + "): " + *why;
  for (std::size_t i = 0; i < spec.floorPatches.size(); ++i) {
    if (auto why = checkShape(spec.floorPatches[i].shape))
      return "floorPatches[" + std::to_string(i) + "]: " + *why;
    if (!inRange(spec.floorPatches[i].reflectance, 0, 4095))
      return "floorPatches[" + std::to_string(i) + "]: reflectance must be 0..4095";
  }
  for (std::size_t i = 0; i < spec.lights.size(); ++i)
    if (!finite(spec.lights[i].position) || !inRange(spec.lights[i].intensity, 0, kMaxLightIntensity))
      return "lights[" + std::to_string(i) + "]: position must be finite and intensity 0..1000000";
  if (auto why = checkArenaLimits(spec)) return why;
  for (std::size_t i = 0; i < spec.robots.size(); ++i) {
    const auto &r = spec.robots[i];
    const std::string label = robotLabel(i, r);
    if (!finite(r.position) || !std::isfinite(r.headingDeg))
      return label + ": position and heading must be finite";
    const double margin = spec.walls ? kRobotRadiusMm : 0;
    if (r.position.x < margin || r.position.x > spec.width - margin || r.position.y < margin ||
        r.position.y > spec.height - margin)
      return label + ": does not fit on the floor there";
    if (r.selector > 15) return label + ": selector must be 0..15";
    if (!inRange(r.batteryAdc, 0, 4095)) return label + ": battery must be 0..4095";
    if (!inRange(r.answerLoss, 0, 1)) return label + ": answerLoss must be 0..1";
    for (const auto &o : spec.obstacles)
      if (signedDistance(o.shape, r.position) < kRobotRadiusMm)
        return label + ": overlaps obstacle \"" + o.name + "\"";
    for (std::size_t j = 0; j < i; ++j) {
      if (spec.robots[j].address == r.address)
        return label + ": address already used by robots[" + std::to_string(j) + "]";
      if (length(spec.robots[j].position - r.position) < 2 * kRobotRadiusMm)
        return label + ": overlaps robots[" + std::to_string(j) + "]";
    }
  }
  return std::nullopt;
}

bool placeRobots(ArenaSpec &spec, std::span<const std::uint16_t> addresses, std::string *error) {
  const double r = kRobotRadiusMm;
  // Room around a robot: the gap to the nearest robot, obstacle or edge of the floor. A robot needs
  // kClearance at least; beyond kAmpleRoom more room makes no difference to it (and obstacles
  // farther than that need not be looked at).
  constexpr double kClearance = 20;
  constexpr double kAmpleRoom = 500;
  const double margin = r + kClearance;
  // The places tried lie on a grid of half a robot's width, coarser on a large floor, so that the
  // work stays the same whatever the floor's area: kMaxPlaces places at most.
  constexpr double kMaxPlaces = 10000;
  const double usableWidth = spec.width - 2 * margin;
  const double usableHeight = spec.height - 2 * margin;
  // A floor narrower than a robot with its clearance has no place at all.
  const bool roomy = usableWidth >= 0 && usableHeight >= 0;
  const double spacing = std::max(r, std::sqrt(std::max(0.0, usableWidth * usableHeight) / kMaxPlaces));
  std::vector<Box> bounds;
  for (const auto &o : spec.obstacles) bounds.push_back(boundingBox(o.shape));
  std::vector<Vec2> places;
  std::vector<double> room;
  for (double y = margin; roomy && y <= spec.height - margin; y += spacing) {
    for (double x = margin; x <= spec.width - margin; x += spacing) {
      const Vec2 p{x, y};
      double free = std::min({kAmpleRoom, x - r, spec.width - x - r, y - r, spec.height - y - r});
      for (std::size_t k = 0; k < bounds.size(); ++k)
        if (bounds[k].overlaps(around(p, r + free)))
          free = std::min(free, signedDistance(spec.obstacles[k].shape, p) - r);
      for (const auto &robot : spec.robots) free = std::min(free, length(robot.position - p) - 2 * r);
      places.push_back(p);
      room.push_back(free);
    }
  }
  // Each robot goes where there is most room, so that the robots added spread over the floor, as
  // far from one another and from everything else as it allows, and can drive off at once (in a
  // fixed order: the first place of the scan among equals, so that the result is repeatable).
  for (const std::uint16_t address : addresses) {
    if (std::any_of(spec.robots.begin(), spec.robots.end(),
                    [&](const RobotPlacement &robot) { return robot.address == address; }))
      continue;
    const auto best = std::max_element(room.begin(), room.end());
    if (best == room.end() || *best < kClearance) {
      if (error) *error = "no free room on the floor for robot " + std::to_string(address);
      return false;
    }
    RobotPlacement robot;
    robot.address = address;
    robot.position = places[static_cast<std::size_t>(best - room.begin())];
    robot.headingDeg = spec.robots.size() % 2 == 0 ? 0 : 180;
    spec.robots.push_back(robot);
    for (std::size_t i = 0; i < places.size(); ++i)
      room[i] = std::min(room[i], length(places[i] - robot.position) - 2 * r);
  }
  return true;
}

} // namespace swarmlink::sim
