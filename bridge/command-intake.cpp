/*
 * Carries commands from DDS readers into the library's robot table. The static take functions
 * drain a reader and hand each valid sample to onTwist, onWheels or onColour, which check it and
 * write it under the mutex. stopIfQuiet, called from the main loop, uses the wheel speeds and time
 * stamp those handlers leave behind. After close() nothing here writes to the table, so the caller
 * must close before its final stop.
 */
#include "command-intake.h"

#include "geometry_msgs.h"
#include "std_msgs.h"
#include "swarmlink-lib.h"
#include "swarmlink_msgs.h"

#include <array>
#include <cmath>

namespace swarmlink::bridge {
namespace {

// Samples taken per call; a reader holds at most 10 (KEEP_LAST 10), so one call usually empties it.
constexpr int kTakeBatch = 16;

// The pointers refer to local samples, so dds_take copies into them and no loan has to be
// returned. The loop goes on until a take yields nothing or fails, which also picks up samples
// that arrive meanwhile.
template <class Sample, class Apply> void takeAll(dds_entity_t reader, Apply apply) {
  std::array<Sample, kTakeBatch> samples{};
  std::array<void *, kTakeBatch> pointers{};
  std::array<dds_sample_info_t, kTakeBatch> infos{};
  for (int i = 0; i < kTakeBatch; ++i)
    pointers[static_cast<std::size_t>(i)] = &samples[static_cast<std::size_t>(i)];
  for (;;) {
    const dds_return_t taken = dds_take(reader, pointers.data(), infos.data(), kTakeBatch, kTakeBatch);
    if (taken <= 0) return;
    for (int i = 0; i < taken; ++i) {
      // A sample without valid data only reports a state change, such as a writer that left; its
      // values are no command.
      if (infos[static_cast<std::size_t>(i)].valid_data) apply(samples[static_cast<std::size_t>(i)]);
    }
  }
}

// Rounds instead of truncating: 0.996 becomes 100, not 99.
std::optional<unsigned char> channel(float value) {
  if (!(value >= 0.0F && value <= 1.0F)) return std::nullopt; // NaN fails both
  return static_cast<unsigned char>(std::lround(value * 100.0F));
}

} // namespace

RobotCommands::RobotCommands(std::uint16_t address, const WheelModel &model,
                             std::chrono::milliseconds timeout)
    : address_(address), model_(model), timeout_(timeout) {}

// Callers pass only zero or a pair that passed the kMaxWheelSpeed check, so the casts lose
// nothing. wheels_ must follow what is written, because stopIfQuiet judges by it whether the robot
// drives.
void RobotCommands::drive(WheelSpeeds wheels) {
  wheels_ = wheels;
  setLeftSpeed(address_, static_cast<signed char>(wheels.left));
  setRightSpeed(address_, static_cast<signed char>(wheels.right));
}

// The stop leaves wheels_ at zero, so a refused command is not counted again as a time-out.
void RobotCommands::refuseMotion() {
  rejected_.fetch_add(1, std::memory_order_relaxed);
  drive({});
}

// closed_ is tested under the same lock as the write, so once close() has returned no handler is
// still writing speeds.
void RobotCommands::onTwist(double linearX, double angularZ, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  lastMotion_ = now;
  if (const auto wheels = wheelsForTwist(model_, linearX, angularZ)) {
    drive(*wheels);
  } else {
    refuseMotion();
  }
}

void RobotCommands::onWheels(int left, int right, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  lastMotion_ = now;
  if (const auto wheels = checkedWheels(left, right)) {
    drive(*wheels);
  } else {
    refuseMotion();
  }
}

// All three channels are checked before one is written, so a bad channel cannot leave a mixed
// colour. lastMotion_ stays untouched: led samples do not keep a robot driving.
void RobotCommands::onColour(float red, float green, float blue) {
  const auto r = channel(red);
  const auto g = channel(green);
  const auto b = channel(blue);
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  if (!r || !g || !b) {
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  setRed(address_, *r);
  setGreen(address_, *g);
  setBlue(address_, *b);
}

// A standing robot is skipped, so each stop counts one time-out, not one per call. With 500 ms and
// a last command at 1000 ms, a check at 1499 does nothing and one at 1500 stops. A command stamped
// after now gives a negative age and is left alone.
void RobotCommands::stopIfQuiet(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (closed_ || (wheels_.left == 0 && wheels_.right == 0) || now - lastMotion_ < timeout_) return;
  timeouts_.fetch_add(1, std::memory_order_relaxed);
  drive({});
}

void RobotCommands::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  wheels_ = {};
}

WheelSpeeds RobotCommands::wheels() const {
  const std::lock_guard lock(mutex_);
  return wheels_;
}

void RobotCommands::takeTwists(dds_entity_t reader, void *robot) {
  auto *self = static_cast<RobotCommands *>(robot);
  takeAll<geometry_msgs_msg_dds__Twist_>(reader, [self](const geometry_msgs_msg_dds__Twist_ &t) {
    // The robot has no use for the other four components, but a NaN or infinity anywhere means the
    // sender's arithmetic went wrong: the whole command is refused.
    const bool finite = std::isfinite(t.linear.y) && std::isfinite(t.linear.z) &&
                        std::isfinite(t.angular.x) && std::isfinite(t.angular.y);
    // NAN sends the sample down onTwist's refusal path, which does the counting and stopping.
    self->onTwist(finite ? t.linear.x : NAN, t.angular.z, Clock::now());
  });
}

void RobotCommands::takeWheelSpeeds(dds_entity_t reader, void *robot) {
  auto *self = static_cast<RobotCommands *>(robot);
  takeAll<swarmlink_msgs_msg_dds__WheelSpeeds_>(reader,
                                                [self](const swarmlink_msgs_msg_dds__WheelSpeeds_ &w) {
                                                  self->onWheels(w.left, w.right, Clock::now());
                                                });
}

void RobotCommands::takeColours(dds_entity_t reader, void *robot) {
  auto *self = static_cast<RobotCommands *>(robot);
  takeAll<std_msgs_msg_dds__ColorRGBA_>(
      reader, [self](const std_msgs_msg_dds__ColorRGBA_ &c) { self->onColour(c.r, c.g, c.b); });
}

} // namespace swarmlink::bridge
