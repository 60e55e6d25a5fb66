/*
 * Measures an arena description against fixed bounds on counts and extent, and words the first
 * excess it finds as a message. The cheap counts of shapes and lamps come before any geometry.
 * Obstacles and then floor patches pass through one lambda, which shares the reach and a running
 * total of polygon points, so both draw on the same budget.
 */
#include "arena-limits.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

namespace {

std::string count(std::size_t n) { return std::to_string(n); }

// A circle counts as 0, so only polygons use up the point budget.
std::size_t pointsOf(const Shape &shape) {
  const auto *polygon = std::get_if<Polygon>(&shape);
  return polygon ? polygon->points.size() : 0;
}

// Where a shape leaves the reach, or nullopt when it lies inside.
std::optional<std::string> outsideReach(const Shape &shape, const ArenaReach &reach) {
  // Touching the edge still passes. A NaN makes a comparison false and so counts as outside.
  if (const auto *c = std::get_if<Circle>(&shape)) {
    // Compared edge by edge, so that no sum of huge numbers can overflow into a pass.
    const bool inside = c->centre.x - reach.minX >= c->radius && reach.maxX - c->centre.x >= c->radius &&
                        c->centre.y - reach.minY >= c->radius && reach.maxY - c->centre.y >= c->radius;
    if (!inside) return "circle reaches beyond the arena's reach";
    return std::nullopt;
  }
  // Testing the corners is enough: the reach is a convex box, so an edge between two points inside
  // it cannot leave it.
  const auto &points = std::get<Polygon>(shape).points;
  if (!std::all_of(points.begin(), points.end(), [&](Vec2 p) { return reach.contains(p); }))
    return "polygon point lies beyond the arena's reach";
  return std::nullopt;
}

} // namespace

ArenaReach arenaReach(const ArenaSpec &spec) {
  // The longer side pads both axes: a 2000 x 1500 floor reaches from -2000 to 4000 in x and from
  // -2000 to 3500 in y.
  const double margin = std::max(spec.width, spec.height);
  return {-margin, -margin, spec.width + margin, spec.height + margin};
}

std::optional<std::string> checkArenaLimits(const ArenaSpec &spec) {
  const std::string reachText = " (the floor and its own size again on every side)";
  const std::size_t shapes = spec.obstacles.size() + spec.floorPatches.size();
  if (shapes > kMaxArenaShapes)
    return "obstacles and floorPatches: " + count(shapes) + " shapes; at most " + count(kMaxArenaShapes);
  if (spec.lights.size() > kMaxArenaLights)
    return "lights: " + count(spec.lights.size()) + " lamps; at most " + count(kMaxArenaLights);
  std::size_t points = 0;
  const ArenaReach reach = arenaReach(spec);
  auto checkShape = [&](const Shape &shape, const std::string &label) -> std::optional<std::string> {
    const std::size_t n = pointsOf(shape);
    if (n > kMaxPolygonPoints)
      return label + ": polygon of " + count(n) + " points; at most " + count(kMaxPolygonPoints);
    // Carries over from shape to shape: ten polygons of 1000 points just fit, and the next polygon
    // with points is refused.
    points += n;
    if (points > kMaxArenaPoints)
      return label + ": the arena's polygons hold more than " + count(kMaxArenaPoints) + " points";
    if (auto why = outsideReach(shape, reach)) return label + ": " + *why + reachText;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < spec.obstacles.size(); ++i) {
    const std::string label = "obstacles[" + count(i) + "]";
    // Checked before the name goes into a label, which keeps messages short.
    if (spec.obstacles[i].name.size() > kMaxObstacleNameLength)
      return label + ": name longer than " + count(kMaxObstacleNameLength) + " characters";
    if (auto why = checkShape(spec.obstacles[i].shape, label + " (" + spec.obstacles[i].name + ")"))
      return why;
  }
  for (std::size_t i = 0; i < spec.floorPatches.size(); ++i)
    if (auto why = checkShape(spec.floorPatches[i].shape, "floorPatches[" + count(i) + "]")) return why;
  for (std::size_t i = 0; i < spec.lights.size(); ++i)
    if (!reach.contains(spec.lights[i].position))
      return "lights[" + count(i) + "]: lies beyond the arena's reach" + reachText;
  return std::nullopt;
}

} // namespace swarmlink::sim
