/*
 * Converts between body velocity and whole wheel steps for a robot with two driven wheels, and
 * parses the model both directions share. The bounds in parseWheelModel keep both divisors above
 * zero.
 */
#include "wheel-model.h"

#include "robot-model.h"

#include <cmath>
#include <cstdlib>

namespace swarmlink::bridge {

WheelModel defaultWheelModel() { return {sim::kWheelSpeedUnitMmPerS, sim::kWheelBaseMm}; }

// Writes *error only on failure. strtod skips leading blanks, so "2, 53" is accepted, but the
// comma must directly follow the first number and nothing may follow the second.
std::optional<WheelModel> parseWheelModel(const char *text, const char **error) {
  char *end = nullptr;
  const double step = std::strtod(text, &end);
  if (end == text || *end != ',') {
    *error = "wants MM_PER_S_PER_STEP,SEPARATION_MM, for example 2,53";
    return std::nullopt;
  }
  const char *second = end + 1;
  const double separation = std::strtod(second, &end);
  if (end == second || *end != '\0') {
    *error = "wants MM_PER_S_PER_STEP,SEPARATION_MM, for example 2,53";
    return std::nullopt;
  }
  // The negated comparisons also refuse NaN.
  if (!(step >= 0.01 && step <= 100)) {
    *error = "speed unit out of range: 0.01 to 100 mm/s per step";
    return std::nullopt;
  }
  if (!(separation >= 1 && separation <= 1000)) {
    *error = "wheel separation out of range: 1 to 1000 mm";
    return std::nullopt;
  }
  return WheelModel{step, separation};
}

// With 2,53, a twist of 0.1 m/s and 1 rad/s gives 100 and 26.5 mm/s, so left is 73.5 / 2, rounded
// to 37, and right 126.5 / 2, rounded to 63. A twist too fast for one wheel is refused whole;
// clamping that wheel would change the curve driven.
std::optional<WheelSpeeds> wheelsForTwist(const WheelModel &model, double linearX, double angularZ) {
  if (!std::isfinite(linearX) || !std::isfinite(angularZ)) return std::nullopt;
  const double forwardMmPerS = linearX * 1000.0;
  const double turnMmPerS = angularZ * model.separationMm / 2.0;
  const double left = std::round((forwardMmPerS - turnMmPerS) / model.mmPerSecondPerStep);
  const double right = std::round((forwardMmPerS + turnMmPerS) / model.mmPerSecondPerStep);
  // Compared as doubles: a huge finite value must not overflow a conversion to int first.
  if (std::fabs(left) > kMaxWheelSpeed || std::fabs(right) > kMaxWheelSpeed) return std::nullopt;
  return WheelSpeeds{static_cast<int>(left), static_cast<int>(right)};
}

std::optional<WheelSpeeds> checkedWheels(int left, int right) {
  if (std::abs(left) > kMaxWheelSpeed || std::abs(right) > kMaxWheelSpeed) return std::nullopt;
  return WheelSpeeds{left, right};
}

// Inverse of wheelsForTwist up to rounding: 37 and 63 steps with 2,53 give 0.1 m/s and 52 / 53,
// about 0.98 rad/s.
BodyVelocity velocityOf(const WheelModel &model, WheelSpeeds wheels) {
  const double leftMmPerS = wheels.left * model.mmPerSecondPerStep;
  const double rightMmPerS = wheels.right * model.mmPerSecondPerStep;
  return {(leftMmPerS + rightMmPerS) / 2.0 / 1000.0, (rightMmPerS - leftMmPerS) / model.separationMm};
}

} // namespace swarmlink::bridge
