// From a velocity command to the two wheel speeds a robot takes, and the checks on both.
#ifndef SWARMLINK_BRIDGE_WHEEL_MODEL_H
#define SWARMLINK_BRIDGE_WHEEL_MODEL_H

#include <optional>

namespace swarmlink::bridge {

// The fastest a wheel can be told to turn, in the robot's speed unit, either way. The speed byte
// holds -128 too, but the robots' forward and backward ranges are the same: -127..127.
inline constexpr int kMaxWheelSpeed = 127;

// How the robot's speed unit and wheel separation turn a body velocity into wheel speeds. The
// defaults are those of swarmsim's robot.
struct WheelModel {
  double mmPerSecondPerStep;
  double separationMm;
};
WheelModel defaultWheelModel();

// Parses "MM_PER_S_PER_STEP,SEPARATION_MM" (for example "2,53"); nullopt, with the reason in
// *error, for anything but two finite numbers in 0.01..100 and 1..1000.
std::optional<WheelModel> parseWheelModel(const char *text, const char **error);

struct WheelSpeeds {
  int left = 0;
  int right = 0;
};

// The wheel speeds for linear.x (m/s, forward) and angular.z (rad/s, counter-clockwise), rounded to
// the nearest step; nullopt when either is NaN or infinite, or a wheel would need more than
// kMaxWheelSpeed: such a command is refused whole, never cut or wrapped.
std::optional<WheelSpeeds> wheelsForTwist(const WheelModel &model, double linearX, double angularZ);

// Raw speeds as a peer gives them: nullopt outside -127..127.
std::optional<WheelSpeeds> checkedWheels(int left, int right);

// The body velocity the wheels give, for the odometry's twist: m/s and rad/s.
struct BodyVelocity {
  double linear = 0;
  double angular = 0;
};
BodyVelocity velocityOf(const WheelModel &model, WheelSpeeds wheels);

} // namespace swarmlink::bridge

#endif
