#include "world-body.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

namespace {

// Each proximity sensor sees a cone: a centre ray and two side rays with a weaker response.
constexpr std::array<double, 3> kConeOffsetDeg{-15, 0, 15};
constexpr std::array<double, 3> kConeWeight{0.7, 1.0, 0.7};
constexpr double kLightFalloffMm = 500;
// Infrared emitters of other robots as the ambient channel of the proximity sensors sees them.
constexpr double kEmitterIntensity = 800;
constexpr double kEmitterFalloffMm = 100;
constexpr double kEmitterReachMm = 400;

} // namespace

// Without the light this reads only the bodies' poses and the fixed arena, never a robot model, so
// that the physics may call it on its own bodies without the state lock.
SensorReadings World::senseForReflexes(std::size_t index) const {
  return sense(
      index,
      [](const Body &b) {
        return BodyPose{b.position, b.heading, b.fallen};
      },
      false);
}

SensorReadings World::senseForExchange(std::size_t index) const {
  return sense(
      index, [](const Body &b) -> const BodyPose & { return b.settled; }, true);
}

template <class PoseOf> SensorReadings World::sense(std::size_t index, PoseOf poseOf, bool withLight) const {
  const Body &b = bodies_[index];
  const BodyPose me = poseOf(b);
  SensorReadings s;
  if (withLight) s.acceleration = b.robot.acceleration(time_);
  if (me.fallen) return s; // off the table: nothing to see, nothing under it

  // What may reflect infrared into this robot's sensors.
  const double reach = kRobotRadiusMm + kProximityRangeMm;
  // Scratch lists, kept from call to call: sensing runs for many robots in every physics step.
  thread_local std::vector<Segment> segments;
  thread_local std::vector<std::pair<Vec2, double>> circles;
  // The polygons within reach with their parts there, for a sensor already inside one.
  thread_local std::vector<std::pair<std::size_t, std::span<const OutlineGrid::Part>>> polygons;
  segments.clear();
  circles.clear();
  polygons.clear();
  if (spec_.walls) {
    const Vec2 c00{0, 0}, c10{spec_.width, 0}, c11{spec_.width, spec_.height}, c01{0, spec_.height};
    if (me.position.x < reach) segments.push_back({c00, c01});
    if (me.position.x > spec_.width - reach) segments.push_back({c10, c11});
    if (me.position.y < reach) segments.push_back({c00, c10});
    if (me.position.y > spec_.height - reach) segments.push_back({c01, c11});
  }
  // Only the edges within reach: a ray from a sensor on the rim ends at kProximityRangeMm.
  forEachObstacleNear(me.position, reach, [&](std::size_t k, std::span<const OutlineGrid::Part> parts) {
    const auto &o = obstacles_[k];
    if (const auto *c = std::get_if<Circle>(&o.shape)) {
      circles.push_back({c->centre, c->radius});
      return;
    }
    for (const OutlineGrid::Part &part : parts) segments.push_back(o.edges[part.edge]);
    polygons.push_back({k, parts});
  });
  for (std::size_t j = 0; j < bodies_.size(); ++j) {
    const BodyPose other = poseOf(bodies_[j]);
    const Vec2 d = other.position - me.position;
    if (j == index || other.fallen || std::abs(d.x) >= reach + kRobotRadiusMm ||
        std::abs(d.y) >= reach + kRobotRadiusMm)
      continue;
    if (length(d) < reach + kRobotRadiusMm) circles.push_back({other.position, kRobotRadiusMm});
  }

  // Sensor and ray directions as turns of the heading, so that one robot costs one sine and cosine.
  static const auto sensorTurn = turns(kProximityAngleDeg);
  static const auto coneTurn = turns(kConeOffsetDeg);
  static const auto groundTurn = turns(kGroundAngleDeg);
  const Vec2 facing = unit(me.heading);
  const bool clear = segments.empty() && circles.empty();
  for (std::size_t k = 0; k < kProximityCount; ++k) {
    const Vec2 axis = turn(facing, sensorTurn[k]);
    const Vec2 origin = me.position + axis * kRobotRadiusMm;
    double reading = 0;
    if (clear) {
      // Nothing within reach: the common case, no rays to cast.
    } else if (std::any_of(polygons.begin(), polygons.end(), [&](const auto &polygon) {
                 // The parts listed hold every edge within kProximityRangeMm of the sensor, so a
                 // depth up to that is exact; the world never lets a sensor get deeper.
                 Vec2 on;
                 const double d = obstacles_[polygon.first].nearestAmong(origin, polygon.second, on);
                 return d < 0 && -d <= kProximityRangeMm;
               })) {
      reading = kProximityTouching;
    } else {
      for (std::size_t ray = 0; ray < kConeOffsetDeg.size(); ++ray) {
        const Vec2 dir = turn(axis, coneTurn[ray]);
        double d = kInfinity;
        for (const auto &seg : segments) d = std::min(d, raySegment(origin, dir, seg));
        for (const auto &[centre, radius] : circles) d = std::min(d, rayCircle(origin, dir, centre, radius));
        if (d < kProximityRangeMm) {
          const double closeness = 1 - d / kProximityRangeMm;
          reading = std::max(reading, kConeWeight[ray] * kProximityTouching * closeness * closeness);
        }
      }
    }
    s.proximity[k] = reading;
    if (!withLight) continue;

    double ambient = spec_.ambientLight;
    for (const auto &light : spec_.lights) {
      const Vec2 v = light.position - origin;
      const double dist = length(v);
      const double towards = dist > 1e-9 ? std::max(0.0, dot(axis, v * (1 / dist))) : 1.0;
      ambient += light.intensity * towards / (1 + (dist / kLightFalloffMm) * (dist / kLightFalloffMm));
    }
    for (std::size_t j = 0; j < bodies_.size(); ++j) {
      const Body &other = bodies_[j];
      const BodyPose there = poseOf(other);
      const std::uint8_t emitters = other.robot.flags0() & (kFlag0BackIR | kFlag0FrontIRs);
      if (j == index || there.fallen || other.robot.asleep() || emitters == 0) continue;
      const Vec2 v = origin - there.position;
      const double dist = length(v);
      if (dist > kEmitterReachMm || dist < 1e-9) continue;
      const Vec2 dirToSensor = v * (1 / dist);
      const double towards = std::max(0.0, -dot(axis, dirToSensor));
      double beam = 0;
      if ((emitters & kFlag0FrontIRs) != 0) beam += std::max(0.0, dot(unit(there.heading), dirToSensor));
      if ((emitters & kFlag0BackIR) != 0) beam += std::max(0.0, -dot(unit(there.heading), dirToSensor));
      ambient +=
          kEmitterIntensity * beam * towards / (1 + (dist / kEmitterFalloffMm) * (dist / kEmitterFalloffMm));
    }
    s.proximityAmbient[k] = ambient;
  }

  double lightHere = spec_.ambientLight;
  for (const auto &light : spec_.lights) {
    const double dist = length(light.position - me.position);
    lightHere += light.intensity / (1 + (dist / kLightFalloffMm) * (dist / kLightFalloffMm));
  }
  for (std::size_t k = 0; k < kGroundCount; ++k) {
    const Vec2 p = me.position + turn(facing, groundTurn[k]) * kGroundSensorRadiusMm;
    double reflectance = spec_.floorReflectance;
    if (p.x < 0 || p.x > spec_.width || p.y < 0 || p.y > spec_.height) {
      reflectance = 0; // over the edge of the table: nothing comes back
    } else {
      // The last patch of the description that holds the point lies on top.
      if (const auto top = patches_.topAt(p)) reflectance = spec_.floorPatches[*top].reflectance;
    }
    s.ground[k] = reflectance;
    if (!withLight) continue;
    // The body shades the floor under it: only a little of the room's light reaches these sensors.
    s.groundAmbient[k] = 0.1 * lightHere * reflectance / 1000;
  }
  return s;
}

void World::radioExchange(std::span<const RadioSlot> slots, std::span<ReplyBlock> replies, int station) {
  const unsigned stationBit = station >= 1 && station <= kMaxBaseStations ? 1U << (station - 1) : 0;
  std::lock_guard lock(mutex_);
  ++exchanges_;
  for (std::size_t k = 0; k < slots.size() && k < replies.size(); ++k) {
    replies[k] = {};
    const auto it = byAddress_.find(slots[k].address);
    if (it == byAddress_.end()) {
      unknown_.set(slots[k].address);
      continue;
    }
    const std::size_t index = it->second;
    Body &b = bodies_[index];
    if (b.stations != 0 && (b.stations & stationBit) == 0) continue;
    b.servedBy = station;
    const std::uint16_t address = b.robot.address();
    b.sensed = senseForExchange(index);
    // A lost exchange loses both directions: the robot neither hears the command nor answers, so
    // an answer always means that the command arrived.
    if (b.answerLoss > 0 && b.radio.chance(b.answerLoss)) {
      ++b.lost;
      if (b.lossRun++ == 0) b.lossSince = time_;
      publishLocked(snapshotLocked(index, SnapshotCause::Exchange, false));
      continue;
    }
    endLossRun(b);
    const bool wasAsleep = b.robot.asleep();
    const unsigned calibrations = b.robot.sensorCalibrations();
    const unsigned odometryResets = b.robot.odometryResets();
    b.robot.receive(slots[k].command, b.sensed);
    ++b.commands;
    b.received = {b.robot.red(), b.robot.green(), b.robot.blue()};
    const WorldEvent base{.time = time_, .address = address, .position = b.settled.position};
    const auto told = [&](WorldEventKind kind) {
      WorldEvent event = base;
      event.kind = kind;
      tell(event);
    };
    if (b.robot.asleep() != wasAsleep) told(wasAsleep ? WorldEventKind::Wake : WorldEventKind::Sleep);
    if (b.robot.sensorCalibrations() != calibrations) told(WorldEventKind::SensorCalibration);
    if (b.robot.odometryResets() != odometryResets) told(WorldEventKind::OdometryCalibration);
    replies[k] = b.robot.answer(b.sensed);
    ++b.answers;
    publishLocked(snapshotLocked(index, SnapshotCause::Exchange, true));
  }
  for (const Subscription &s : subscribers_) s.subscriber->exchanged(time_, exchanges_);
}

} // namespace swarmlink::sim
