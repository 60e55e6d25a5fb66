// What comes in for one robot: cmd_vel, wheel_speeds and led samples, checked and written into
// the library's robot table, and the stop of a robot whose commands stopped coming.
//
// Threads: the samples arrive on Cyclone DDS's listener threads, the time-out is checked on the
// bridge's main thread. One mutex per robot orders the two, so that a time-out stop never lands on
// top of a command that arrived after the check, and the wheel speeds of one command are written
// together. The library's calls themselves take no lock and return at once.
#ifndef SWARMLINK_BRIDGE_COMMAND_INTAKE_H
#define SWARMLINK_BRIDGE_COMMAND_INTAKE_H

#include "wheel-model.h"

#include <dds/dds.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace swarmlink::bridge {

using Clock = std::chrono::steady_clock;

class RobotCommands {
 public:
  RobotCommands(std::uint16_t address, const WheelModel &model, std::chrono::milliseconds timeout);

  // cmd_vel: linear.x m/s, angular.z rad/s. NaN, infinity, or more than a wheel can do: the robot
  // stops and the command is counted as rejected.
  void onTwist(double linearX, double angularZ, Clock::time_point now);
  // wheel_speeds: -127..127 each; outside that the robot stops and the command is counted.
  void onWheels(int left, int right, Clock::time_point now);
  // led: 0..1 per channel (alpha ignored), shown as the library's 0..100. A channel that is NaN or
  // outside 0..1 leaves the colour as it was and is counted; it does not stop the robot.
  void onColour(float red, float green, float blue);

  // Stops the robot when it is driving and its last motion command is older than the time-out.
  void stopIfQuiet(Clock::time_point now);
  // From now on every sample is ignored: the bridge is stopping every robot.
  void close();

  WheelSpeeds wheels() const; // as last written
  std::uint32_t rejected() const { return rejected_.load(std::memory_order_relaxed); }
  std::uint32_t timeouts() const { return timeouts_.load(std::memory_order_relaxed); }
  std::uint16_t address() const { return address_; }

  // Listener entry points: take every sample the reader holds and apply it in order, so that the
  // newest command is the one that stays. The argument is the RobotCommands.
  static void takeTwists(dds_entity_t reader, void *robot);
  static void takeWheelSpeeds(dds_entity_t reader, void *robot);
  static void takeColours(dds_entity_t reader, void *robot);

 private:
  void drive(WheelSpeeds wheels); // mutex_ held
  void refuseMotion();            // mutex_ held

  const std::uint16_t address_;
  const WheelModel model_;
  const Clock::duration timeout_;

  mutable std::mutex mutex_; // guards the fields below
  bool closed_ = false;
  WheelSpeeds wheels_;
  Clock::time_point lastMotion_{};

  // Read by the publisher on the main thread; statistics, no ordering needed.
  std::atomic<std::uint32_t> rejected_{0};
  std::atomic<std::uint32_t> timeouts_{0};
};

} // namespace swarmlink::bridge

#endif
