// The world's private parts, shared by the files that implement World: an obstacle prepared for
// fast queries, a robot's body, and the identities of the things a body can touch.
#ifndef SWARMLINK_SIM_WORLD_BODY_H
#define SWARMLINK_SIM_WORLD_BODY_H

#include "world.h"

#include <algorithm>
#include <span>

namespace swarmlink::sim {

// One generator per robot and purpose, all derived from the run's seed.
inline std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t stream) {
  Rng rng(seed ^ (stream * 0xD1B54A32D192ED03ULL));
  rng.next();
  return rng.next();
}

struct World::PreparedObstacle {
  Shape shape;
  std::vector<Segment> edges; // empty for a circle; edge i ends at point i, as edgesOf makes them
  double turn = 1;            // +1 when the points run counter-clockwise, -1 when clockwise

  // Signed distance from p to the outline (negative inside), and the nearest point of the outline.
  double nearest(Vec2 p, Vec2 &on) const {
    if (const auto *c = std::get_if<Circle>(&shape)) return nearestOnCircle(*c, p, on);
    double best = kInfinity;
    for (const auto &e : edges) {
      const Vec2 q = closestOnSegment(p, e);
      const double dist = length(p - q);
      if (dist < best) {
        best = dist;
        on = q;
      }
    }
    return insidePolygon(p, std::get<Polygon>(shape).points) ? -best : best;
  }

  // The same as far as the listed parts of this obstacle's outline show it (OutlineGrid::near): exact
  // whenever the outline's nearest point lies on one of them, which holds for every distance up to
  // the reach of the query that listed them. Costs only the parts listed, whatever the shape's size.
  double nearestAmong(Vec2 p, std::span<const OutlineGrid::Part> parts, Vec2 &on) const {
    if (const auto *c = std::get_if<Circle>(&shape)) return nearestOnCircle(*c, p, on);
    double best = kInfinity, bestT = 0;
    std::size_t bestEdge = 0;
    for (const OutlineGrid::Part &part : parts) {
      const Segment &e = edges[part.edge];
      const Vec2 d = e.b - e.a;
      const double len2 = dot(d, d);
      const double t = len2 > 0 ? std::clamp(dot(p - e.a, d) / len2, 0.0, 1.0) : 0.0;
      const Vec2 q = e.a + d * t;
      const double dist = length(p - q);
      if (dist < best) {
        best = dist;
        bestT = t;
        bestEdge = part.edge;
        on = q;
      }
    }
    if (best == kInfinity) return best;
    return insideBeside(p, bestEdge, bestT) ? -best : best;
  }

 private:
  static double nearestOnCircle(const Circle &c, Vec2 p, Vec2 &on) {
    const Vec2 d = p - c.centre;
    const double dist = length(d);
    on = c.centre + (dist > 1e-9 ? d * (1 / dist) : Vec2{1, 0}) * c.radius;
    return dist - c.radius;
  }
  bool degenerate(std::size_t e) const { return edges[e].a == edges[e].b; }
  // The nearest edge that is more than a point, going back from e (or forward), e itself included.
  std::size_t backFrom(std::size_t e) const {
    for (std::size_t k = 0; k < edges.size() && degenerate(e); ++k) e = (e + edges.size() - 1) % edges.size();
    return e;
  }
  std::size_t forwardFrom(std::size_t e) const {
    for (std::size_t k = 0; k < edges.size() && degenerate(e); ++k) e = (e + 1) % edges.size();
    return e;
  }
  // Whether p lies inside, given that the outline's nearest point to p is at parameter t of edge e:
  // nothing of the outline lies between p and that point, so the side of the edge there (or, at a
  // corner, the side of the two edges that meet there) decides, without looking at the rest.
  bool insideBeside(Vec2 p, std::size_t e, double t) const {
    const Segment &s = edges[e];
    if (t > 0 && t < 1 && !degenerate(e)) return turn * cross(s.b - s.a, p - s.a) > 0;
    const std::size_t n = edges.size();
    const bool atStart = t <= 0;
    const std::size_t in = backFrom(atStart ? (e + n - 1) % n : e);
    const std::size_t out = forwardFrom(atStart ? e : (e + 1) % n);
    const Vec2 corner = atStart ? s.a : s.b;
    const Vec2 d1 = edges[in].b - edges[in].a, d2 = edges[out].b - edges[out].a;
    const double left1 = turn * cross(d1, p - corner), left2 = turn * cross(d2, p - corner);
    // Inside lies to the left of both edges at a convex corner, of either at a reflex one.
    return turn * cross(d1, d2) > 0 ? left1 > 0 && left2 > 0 : left1 > 0 || left2 > 0;
  }
};

// Where a body is: the physics' own copy while it moves them, and the one the last substep left,
// which the exchange, the queries and the stream see.
struct BodyPose {
  Vec2 position;
  double heading = 0; // radians
  bool fallen = false;
};

struct World::Body {
  Body(const RobotPlacement &placement, std::uint64_t seed, std::uint64_t index)
      : robot(placement.address, mixSeed(seed, 2 * index + 1), placement.batteryAdc),
        radio(mixSeed(seed, 2 * index + 2)), position(placement.position),
        heading(radians(normaliseDeg(placement.headingDeg))), settled{position, heading, false},
        answerLoss(placement.answerLoss), stations(placement.stations), batteryStart(placement.batteryAdc) {
    robot.setSelector(placement.selector);
  }

  RobotModel robot;
  Rng radio; // decides which exchanges the radio loses
  // Moved by the physics under World::motion_ alone: only the physics (and setPose) reads them.
  Vec2 position;
  double heading; // radians
  bool fallen = false;
  std::vector<int> contacts; // what the body touched after the last substep
  // Under the state lock, as the last substep left the body.
  BodyPose settled;
  double answerLoss;
  std::uint8_t stations; // as RobotPlacement::stations
  int servedBy = 0;      // the base station of the latest exchange, 0 before the first
  double batteryStart;
  WheelDrive drive;
  SensorReadings sensed; // at the latest exchange
  unsigned collisions = 0;
  double distance = 0;
  std::uint64_t commands = 0, answers = 0, lost = 0;
  std::array<std::uint8_t, 3> received{}; // red, green, blue as last received
  std::uint32_t lossRun = 0;              // exchanges lost in a row until now
  double lossSince = 0;                   // the time of the first of them
};

template <class Visit> void World::forEachObstacleNear(Vec2 p, double reach, Visit &&visit) const {
  const auto &near = outlinesNear(p, reach);
  for (std::size_t first = 0; first < near.size();) {
    std::size_t end = first;
    while (end < near.size() && near[end].shape == near[first].shape) ++end;
    visit(static_cast<std::size_t>(near[first].shape), std::span(near).subspan(first, end - first));
    first = end;
  }
}

// Contact identities: robots by their index, the four walls and the obstacles below zero.
constexpr int kWallLeft = -1, kWallRight = -2, kWallBottom = -3, kWallTop = -4;
inline int obstacleContact(std::size_t k) { return -10 - static_cast<int>(k); }

} // namespace swarmlink::sim

#endif
