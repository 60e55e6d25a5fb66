// What a World tells an observer while it runs: one sample per robot and radio exchange, and the
// events between them (collisions, lost answers, commands that change the robot's mode). The
// time-series record of a run (sim/record/) is such an observer.
//
// Threads. The World calls its observer under its own lock, on the thread that made the exchange
// (umockdev's worker thread under swarmsim) or stepped the physics. An observer therefore must not
// block, allocate per call or call back into the World: it copies what it keeps and returns.
#ifndef SWARMLINK_SIM_WORLD_OBSERVER_H
#define SWARMLINK_SIM_WORLD_OBSERVER_H

#include "geometry.h"
#include "robot-model.h"

#include <array>
#include <cstdint>

namespace swarmlink::sim {

// One robot at one radio exchange: where it is, what it was told, what its wheels do and what its
// sensors physically see (before the firmware's calibration offsets and the converters' noise).
struct ExchangeSample {
  double time = 0; // simulated seconds since the start of the run
  std::uint16_t address = 0;
  std::uint16_t robotIndex = 0;           // place in the arena description's robots, 0..n-1
  Vec2 position;                          // mm
  double headingDeg = 0;                  // -180..180
  int leftSpeed = 0, rightSpeed = 0;      // as last commanded, speed units -127..127
  double leftMmPerS = 0, rightMmPerS = 0; // what the wheels do: after sleep, battery and reflexes
  std::array<std::uint8_t, 3> colour{};   // red, green, blue as received, 0..100
  std::array<float, kProximityCount> proximity{};
  std::array<float, kProximityCount> ambient{}; // ambient light at each proximity sensor
  std::array<float, kGroundCount> ground{};
  double batteryAdc = 0;
  bool answered = false; // false: the radio lost this exchange, both ways
};

enum class WorldEventKind : std::uint8_t {
  Collision,           // a contact began; other names what was hit
  AnswersLost,         // a run of `count` lost exchanges from time to until
  Sleep,               // the robot went to sleep (flag byte 0 bit 3 set)
  Wake,                // ... and woke again
  SensorCalibration,   // a sensor calibration request arrived
  OdometryCalibration, // an odometry calibration request arrived
  FellOff,             // drove off a table without walls
  Moved,               // picked up and put down elsewhere
};

// What a collision hit: another robot (its address in `other`), a wall or an obstacle (its index in
// the arena description in `other`).
enum class ContactKind : std::uint8_t { None, Robot, Wall, Obstacle };

struct WorldEvent {
  double time = 0;
  std::uint16_t address = 0;
  WorldEventKind kind = WorldEventKind::Collision;
  ContactKind contact = ContactKind::None;
  std::uint32_t other = 0; // the robot's address or the obstacle's index; for a wall 0 left, 1 right,
                           // 2 bottom, 3 top
  Vec2 position;           // of the robot
  double until = 0;        // AnswersLost: the time of the answer that ended the run, or of the end
  std::uint32_t count = 0; // AnswersLost: the exchanges lost
};

class WorldObserver {
 public:
  virtual ~WorldObserver() = default;
  // Asked at each exchange with a robot, before anything is measured for a sample: true when the
  // observer wants this one (exchanged() follows), so that the samples it leaves out cost nothing.
  virtual bool wantsSample(std::uint16_t robotIndex, double time) noexcept = 0;
  virtual void exchanged(const ExchangeSample &sample) noexcept = 0;
  virtual void happened(const WorldEvent &event) noexcept = 0;
};

} // namespace swarmlink::sim

#endif
