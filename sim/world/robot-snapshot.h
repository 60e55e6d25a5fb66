// One robot at one moment, as the World publishes it (world-stream.h): the one shape in which a
// robot's state leaves the world, for the time-series record, the live view, the console and the
// tests alike.
#ifndef SWARMLINK_SIM_ROBOT_SNAPSHOT_H
#define SWARMLINK_SIM_ROBOT_SNAPSHOT_H

#include "geometry.h"
#include "robot-model.h"

#include <array>
#include <cstdint>

namespace swarmlink::sim {

enum class SnapshotCause : std::uint8_t {
  Exchange, // the radio reached the robot (answered, or lost both ways)
  Step,     // the physics moved it: published to whoever asked for snapshots between exchanges
};

struct RobotSnapshot {
  double time = 0; // simulated seconds since the start of the run
  SnapshotCause cause = SnapshotCause::Step;
  bool answered = false;                              // Exchange: false when the radio lost it, both ways
  std::uint16_t address = 0;                          // radio address
  std::uint16_t robotIndex = 0;                       // place in the arena description's robots, 0..n-1
  std::uint64_t exchanges = 0;                        // radio exchanges (command packets) of the run so far
  std::uint8_t station = 0;                           // base station of its latest exchange, 0 before any
  Vec2 position;                                      // mm
  double headingDeg = 0;                              // -180..180
  int leftSpeed = 0, rightSpeed = 0;                  // as last commanded, speed units -127..127
  double leftMmPerS = 0, rightMmPerS = 0;             // what the wheels do: after sleep, battery and reflexes
  std::array<std::uint8_t, 3> colour{};               // red, green, blue as received, 0..100
  std::uint8_t smallLeds = 0, flags0 = 0, flags1 = 0; // the command bytes as received
  bool asleep = false;
  bool fallen = false; // drove off a table without walls
  // What the sensors physically see (before the firmware's calibration offsets and the converters'
  // noise), measured at the robot's latest exchange: a step snapshot repeats them.
  std::array<float, kProximityCount> proximity{};
  std::array<float, kProximityCount> ambient{}; // ambient light at each proximity sensor
  std::array<float, kGroundCount> ground{};
  std::array<float, 3> acceleration{0, 0, static_cast<float>(kAccCountsPerG)}; // x fwd, y left, z up
  double batteryAdc = 0;                                                       // the raw converter reading
  std::uint8_t selector = 0, statusFlags = 0, tvRemote = 0;
  std::int32_t leftSteps = 0, rightSteps = 0;
  double odometryXMm = 0, odometryYMm = 0, odometryThetaDeg = 0;
  unsigned sensorCalibrations = 0, odometryResets = 0;
  unsigned collisions = 0; // contacts begun since the start
  double distanceMm = 0;   // path length of the body since the start
  std::uint64_t commandsReceived = 0, answersGiven = 0, answersLost = 0;
  double answerLoss = 0; // the probability that the radio loses an exchange with it
};

// "Robots answering", as the live view and the console's status line both count them: a robot is
// answering while its count of answers given grew over the last window.
inline constexpr double kAnsweringWindowSeconds = 1.0;
constexpr bool isAnswering(std::uint64_t answersGiven, std::uint64_t answersGivenAWindowAgo) {
  return answersGiven > answersGivenAWindowAgo;
}

} // namespace swarmlink::sim

#endif
