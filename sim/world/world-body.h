// The world's private parts, shared by the files that implement World: an obstacle prepared for
// fast queries, a robot's body, and the identities of the things a body can touch.
#ifndef SWARMLINK_SIM_WORLD_BODY_H
#define SWARMLINK_SIM_WORLD_BODY_H

#include "world.h"

#include <algorithm>

namespace swarmlink::sim {

// One generator per robot and purpose, all derived from the run's seed.
inline std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t stream) {
  Rng rng(seed ^ (stream * 0xD1B54A32D192ED03ULL));
  rng.next();
  return rng.next();
}

struct World::PreparedObstacle {
  Shape shape;
  std::vector<Segment> edges; // empty for a circle
  Vec2 boundCentre;
  double boundRadius = 0;

  // Signed distance from p to the outline (negative inside), and the nearest point of the outline.
  double nearest(Vec2 p, Vec2 &on) const {
    if (const auto *c = std::get_if<Circle>(&shape)) {
      const Vec2 d = p - c->centre;
      const double dist = length(d);
      on = c->centre + (dist > 1e-9 ? d * (1 / dist) : Vec2{1, 0}) * c->radius;
      return dist - c->radius;
    }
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
        answerLoss(placement.answerLoss), batteryStart(placement.batteryAdc) {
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

// Contact identities: robots by their index, the four walls and the obstacles below zero.
constexpr int kWallLeft = -1, kWallRight = -2, kWallBottom = -3, kWallTop = -4;
inline int obstacleContact(std::size_t k) { return -10 - static_cast<int>(k); }

} // namespace swarmlink::sim

#endif
