// The description of an arena: its size, walls, obstacles, floor, lights and where the robots
// start. arena-file.h reads and writes it as JSON; world.h brings it to life.
#ifndef SWARMLINK_SIM_ARENA_H
#define SWARMLINK_SIM_ARENA_H

#include "geometry.h"
#include "robot-model.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace swarmlink::sim {

struct Obstacle {
  std::string name;
  Shape shape;
  friend bool operator==(const Obstacle &, const Obstacle &) = default;
};

// A region of the floor with its own reflection, as the ground sensors read it (0 black .. ~1000
// white). Later patches lie on top of earlier ones.
struct FloorPatch {
  Shape shape;
  double reflectance = 0;
  friend bool operator==(const FloorPatch &, const FloorPatch &) = default;
};

// A lamp: raises the ambient readings of the sensors that face it, falling off with distance.
struct Light {
  Vec2 position;
  double intensity = 0;
  friend bool operator==(const Light &, const Light &) = default;
};

// The most base stations one simulated world serves.
inline constexpr int kMaxBaseStations = 8;

struct RobotPlacement {
  std::uint16_t address = 0; // the robot's radio address
  Vec2 position;
  double headingDeg = 0;
  std::uint8_t selector = 0; // 0..15
  double batteryAdc = kBatteryStartAdc;
  double answerLoss = 0; // probability that an exchange with this robot gets no answer
  // The base stations that reach the robot: bit s - 1 for station s; 0 (the default) for every one.
  std::uint8_t stations = 0;
  friend bool operator==(const RobotPlacement &, const RobotPlacement &) = default;
};

struct ArenaSpec {
  double width = 2000; // the floor is [0, width] x [0, height]
  double height = 1500;
  // With walls the robots are boxed in; without them the floor is a table whose edge the ground
  // sensors see as black, and a robot whose centre leaves the table has fallen off.
  bool walls = true;
  double floorReflectance = 850;
  double ambientLight = 200;
  std::vector<Obstacle> obstacles;
  std::vector<FloorPatch> floorPatches;
  std::vector<Light> lights;
  std::vector<RobotPlacement> robots;
  friend bool operator==(const ArenaSpec &, const ArenaSpec &) = default;
};

// 2 m x 1.5 m walled box with a round pillar, a box, a turned crate and a triangle, a dark patch
// on the floor, one lamp and eight robots (addresses 1001..1008) with free space around them.
ArenaSpec defaultArena();

// Why the arena description cannot be simulated (sizes, shapes, robots off the floor, overlapping an obstacle
// or each other, duplicate addresses, probabilities outside 0..1), or nullopt when it can.
std::optional<std::string> validateArena(const ArenaSpec &spec);

// Adds one robot per address where the floor has most room, each in turn, so that they spread over
// it clear of one another, of the obstacles and of the floor's edge (the result is repeatable),
// facing alternately east and west. Addresses already placed are skipped.
// Returns false, with the reason in *error, when the floor has no room for them all.
bool placeRobots(ArenaSpec &spec, std::span<const std::uint16_t> addresses, std::string *error = nullptr);

} // namespace swarmlink::sim

#endif
