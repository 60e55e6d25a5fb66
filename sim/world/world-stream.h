// What a World publishes while it runs, to every subscriber: a snapshot of each robot that a radio
// exchange reached (answered or lost), at the subscriber's request a snapshot of every robot at
// its own period between exchanges, the events between them (collisions, lost answers, commands
// that change the robot's mode), and the end of each exchange. The time-series record of a run
// (sim/record/), the live view, swarmsim's console and its counters all subscribe to this one
// stream; nothing else takes a robot's state out of the world while it runs.
//
// Threads. The World calls its subscribers under its own lock, on the thread that made the
// exchange (umockdev's worker thread under swarmsim) or stepped the physics. A subscriber therefore
// must not block, allocate per call or call back into the World: it copies what it keeps and
// returns.
#ifndef SWARMLINK_SIM_WORLD_STREAM_H
#define SWARMLINK_SIM_WORLD_STREAM_H

#include "geometry.h"
#include "robot-snapshot.h"

#include <cstdint>

namespace swarmlink::sim {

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

class WorldSubscriber {
 public:
  virtual ~WorldSubscriber() = default;
  // A robot at an exchange (cause Exchange), or at a step (cause Step) when the subscriber asked
  // for them, or when the world was asked to publish every robot as it is (World::publishNow).
  virtual void published(const RobotSnapshot &robot) noexcept = 0;
  virtual void happened(const WorldEvent &event) noexcept = 0;
  // One radio exchange (one command packet) is over, after the snapshots of the robots it reached;
  // `exchanges` counts them since the start, this one included.
  virtual void exchanged(double time, std::uint64_t exchanges) noexcept = 0;
};

} // namespace swarmlink::sim

#endif
