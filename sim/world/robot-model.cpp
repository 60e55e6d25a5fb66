/*
 * Models one robot as seen over the radio and by the physics. receive stores a command's colours,
 * speeds and flags; drive turns them into wheel speeds, adjusted by the obstacle and cliff
 * reflexes, and advance books the distances the wheels covered into odometry and battery. answer
 * packs readings and state into reply blocks, a different one on each call until the cycle
 * restarts. Noise comes from the robot's own seeded generator, so the same seed and the same calls
 * give the same replies.
 */
#include "robot-model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace swarmlink::sim {

namespace {

// 127 is the largest magnitude the seven speed bits of a command can hold; the reflexes may not
// push a wheel beyond it either.
constexpr double kMaxWheelMmPerS = 127 * kWheelSpeedUnitMmPerS;
// The obstacle reflex slows the wheel on the far side of what the front sensors see, by this many
// mm/s per unit of proximity reading, so that a reading of a few hundred turns the robot away.
constexpr double kAvoidGainMmPerS = 0.15;
// Time constant of the decay: 0.04 s after a bump about 37% of it is left.
constexpr double kBumpDecayS = 0.04;
// Charging may go a little past kBatteryFullAdc, the level at which statusFlags reports a full
// battery.
constexpr double kFullChargeAdc = kBatteryFullAdc + 4;
// The proximity and ambient blocks carry seven of the eight sensors; number 4 rides in the ground blocks.
constexpr std::array<std::size_t, 7> kBlockProximity{0, 1, 2, 3, 5, 6, 7};

double clampSpeed(double mmPerS) { return std::clamp(mmPerS, -kMaxWheelMmPerS, kMaxWheelMmPerS); }

// 12-bit converters: readings never leave 0..4095.
std::int32_t adc(double value) {
  return static_cast<std::int32_t>(std::lround(std::clamp(value, 0.0, 4095.0)));
}

// Keeps the low 32 bits of the count, so it rolls over as a 32-bit counter does: 2147483648 reads
// as -2147483648. Going through 64 bits first avoids an out-of-range conversion from double.
std::int32_t wrap32(double count) {
  const auto whole = static_cast<std::int64_t>(std::floor(count));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
}

// Low byte first; values outside 16 bits saturate instead of wrapping. -2 is stored as FE FF.
void putS16(ReplyBlock &block, std::size_t offset, std::int32_t value) {
  const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(value, -32768, 32767)));
  block[offset] = static_cast<std::uint8_t>(v & 0xFF);
  block[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Low byte first, negative counts in two's complement.
void putU32(ReplyBlock &block, std::size_t offset, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Brings an angle to (-pi, pi].
double normaliseRadians(double a) {
  a = std::remainder(a, 2 * std::numbers::pi);
  return a <= -std::numbers::pi ? a + 2 * std::numbers::pi : a;
}

} // namespace

int batteryPercent(double adc) {
  // The library's rule, on the whole count the robot reports.
  const long raw = std::lround(std::clamp(adc, 0.0, 4095.0));
  // Between the limits the share is cut, not rounded: 857 gives 77 / 154 = 50%, 933 gives 99% and
  // 781 still gives 0%.
  if (raw > 933) return 100;
  if (raw <= 780) return 0;
  const auto share = static_cast<float>((static_cast<double>(raw) - 780.0) / 154.0);
  return static_cast<int>(static_cast<double>(share) * 100.0);
}

// The top bit set means a positive speed: 0x8A is 10, 0x0A is -10, and both 0x80 and 0x00 stand
// still.
int decodeSpeed(std::uint8_t wire) {
  const int magnitude = wire & 0x7F;
  return (wire & 0x80) != 0 ? magnitude : -magnitude;
}

// SplitMix64: the state advances by a constant and the output is a scrambled copy of it, with all
// arithmetic wrapping at 64 bits.
std::uint64_t Rng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The top 53 bits, as many as a double holds exactly, scaled to [0, 1).
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Rng::symmetric(double amplitude) { return (2 * uniform() - 1) * amplitude; }

// uniform() stays below 1, so probability 1 always succeeds and 0 never does.
bool Rng::chance(double probability) { return uniform() < probability; }

RobotModel::RobotModel(std::uint16_t address, std::uint64_t seed, double batteryAdc)
    : address_(address), rng_(seed), battery_(batteryAdc) {}

void RobotModel::receive(std::span<const std::uint8_t, kCommandBytes> command,
                         const SensorReadings &sensors) {
  // Taken before the flags are overwritten: a calibration runs only when its bit goes from 0 to 1.
  const std::uint8_t previous0 = flags0_;
  const std::uint8_t previous1 = flags1_;
  flags0_ = command[3];
  asleep_ = (flags0_ & kFlag0Sleep) != 0;
  // The sleep form carries zeros in place of the other fields: they are not commands.
  if (asleep_) return;
  red_ = command[0];
  blue_ = command[1];
  green_ = command[2];
  rightSpeed_ = decodeSpeed(command[4]);
  leftSpeed_ = decodeSpeed(command[5]);
  smallLeds_ = command[6];
  flags1_ = command[7];
  // The library repeats a request in several packets before clearing it: act on its first arrival.
  if ((flags0_ & kFlag0CalibrateSensors) != 0 && (previous0 & kFlag0CalibrateSensors) == 0) {
    // The present readings become the zero level that answer and drive subtract.
    proxOffset_ = sensors.proximity;
    ++sensorCalibrations_;
  }
  if ((flags1_ & kFlag1CalibrateOdometry) != 0 && (previous1 & kFlag1CalibrateOdometry) == 0) {
    leftSteps_ = rightSteps_ = 0;
    odomX_ = odomY_ = odomTheta_ = 0;
    ++odometryResets_;
  }
}

ReplyBlock RobotModel::answer(const SensorReadings &sensors) {
  ReplyBlock block{};
  // Byte 0 tells the receiver which block follows.
  block[0] = nextBlock_;
  auto proximity = [&](std::size_t i) {
    const double physical = sensors.proximity[i];
    // A clear view reads exactly 0; a reflection comes with a little converter noise.
    const double noise = physical > 0 ? rng_.symmetric(2 + 0.02 * physical) : 0;
    // A reading below the calibrated offset comes out as 0, since adc clamps it.
    return adc(physical + noise - proxOffset_[i]);
  };
  auto ambient = [&](double value) { return adc(value + rng_.symmetric(2 + 0.01 * value)); };
  auto accel = [&](double value) {
    return static_cast<std::int32_t>(std::lround(std::clamp(value + rng_.symmetric(8), -32768.0, 32767.0)));
  };
  switch (nextBlock_) {
  case kProxBlock: {
    // Seven readings of two bytes fill bytes 1 to 14, leaving byte 15 for the flags.
    std::size_t offset = 1;
    for (std::size_t i : kBlockProximity) {
      putS16(block, offset, proximity(i));
      offset += 2;
    }
    block[15] = statusFlags();
    break;
  }
  case kGroundBlock:
    // Proximity sensor 4 (the back one) has no room in the proximity block and rides here.
    putS16(block, 1, proximity(4));
    // The ground readings must end before byte 11, where the acceleration starts, so this layout
    // has room for four.
    for (std::size_t i = 0; i < kGroundCount; ++i) putS16(block, 3 + 2 * i, ambient(sensors.ground[i]));
    putS16(block, 11, accel(sensors.acceleration[0]));
    putS16(block, 13, accel(sensors.acceleration[1]));
    block[15] = tvRemote_;
    break;
  case kProxAmbientBlock: {
    std::size_t offset = 1;
    for (std::size_t i : kBlockProximity) {
      putS16(block, offset, ambient(sensors.proximityAmbient[i]));
      offset += 2;
    }
    block[15] = selector_;
    break;
  }
  case kGroundAmbientBlock:
    putS16(block, 1, ambient(sensors.proximityAmbient[4]));
    for (std::size_t i = 0; i < kGroundCount; ++i)
      putS16(block, 3 + 2 * i, ambient(sensors.groundAmbient[i]));
    putS16(block, 11, accel(sensors.acceleration[2]));
    putS16(block, 13, adc(battery_ + rng_.symmetric(1)));
    break;
  default: // kOdomBlock
    // Two 32-bit counts fill bytes 1 to 8 and three 16-bit values bytes 9 to 14; byte 15 stays 0.
    putU32(block, 1, leftSteps());
    putU32(block, 5, rightSteps());
    // The heading travels in tenths of a degree.
    putS16(block, 9, static_cast<std::int32_t>(std::lround(odometryThetaDeg() * 10)));
    // A position beyond 16 bits saturates in the reply only; odomX_ itself keeps its value.
    putS16(block, 11, static_cast<std::int32_t>(std::lround(odomX_)));
    putS16(block, 13, static_cast<std::int32_t>(std::lround(odomY_)));
    break;
  }
  nextBlock_ = nextBlock_ == kOdomBlock ? kProxBlock : static_cast<std::uint8_t>(nextBlock_ + 1);
  return block;
}

bool RobotModel::wantsProximity() const { return !asleep_ && (flags0_ & kFlag0ObstacleAvoidance) != 0; }

bool RobotModel::wantsGround() const { return !asleep_ && (flags0_ & kFlag0CliffAvoidance) != 0; }

WheelDrive RobotModel::drive(const SensorReadings &sensors) const {
  if (asleep_ || battery_ < kBatteryCutoffAdc) return {};
  double left = leftSpeed_ * kWheelSpeedUnitMmPerS;
  double right = rightSpeed_ * kWheelSpeedUnitMmPerS;
  if (wantsProximity()) {
    auto p = [&](std::size_t i) { return std::max(0.0, sensors.proximity[i] - proxOffset_[i]); };
    // The front sensor 0 counts on both sides. With only p(1) = 400, rightSide is 400: left
    // changes by 0.15 * -400 = -60 and right by 0.15 * 200 = +30, a turn to the left. With only
    // p(0) = 400 both sides are 200 and both wheels lose 15.
    const double rightSide = p(1) + 0.5 * p(2) + 0.5 * p(0);
    const double leftSide = p(7) + 0.5 * p(6) + 0.5 * p(0);
    // Slow the wheel on the far side and speed up the near one: the robot turns away.
    left += kAvoidGainMmPerS * (0.5 * leftSide - rightSide);
    right += kAvoidGainMmPerS * (0.5 * rightSide - leftSide);
  }
  if (wantsGround()) {
    // Comes after the obstacle reflex, so that forward speed added there is cancelled too. One
    // dark ground sensor is enough.
    const bool cliff = std::any_of(sensors.ground.begin(), sensors.ground.end(),
                                   [](double g) { return g < kCliffReflectance; });
    // Never forward over an edge; backing away and turning backwards stay possible.
    if (cliff) {
      left = std::min(left, 0.0);
      right = std::min(right, 0.0);
    }
  }
  return {clampSpeed(left), clampSpeed(right)};
}

void RobotModel::advance(double dt, double leftMm, double rightMm) {
  // Also protects the division by dt in the motor load below.
  if (dt <= 0) return;
  leftSteps_ += leftMm * kStepsPerMm;
  rightSteps_ += rightMm * kStepsPerMm;
  const double centre = (leftMm + rightMm) / 2;
  const double turn = (rightMm - leftMm) / kWheelBaseMm;
  // Moves along the heading halfway through the turn, which follows the arc more closely than the
  // heading at either end. The turn is positive, counter-clockwise, when the right wheel goes
  // farther.
  const double mid = odomTheta_ + turn / 2;
  odomX_ += centre * std::cos(mid);
  odomY_ += centre * std::sin(mid);
  odomTheta_ = normaliseRadians(odomTheta_ + turn);

  if (charging_) {
    // Charging replaces the drain for this step, whatever the motors and LEDs do.
    battery_ = std::min(kFullChargeAdc, battery_ + kBatteryChargePerS * dt);
    return;
  }
  double drain = kBatteryIdleDrainPerS;
  if (asleep_) {
    drain *= 0.2;
  } else {
    // The mean wheel speed as a share of the maximum: 1 with both wheels at full speed, in either
    // direction.
    const double motorLoad = (std::abs(leftMm) + std::abs(rightMm)) / (2 * kMaxWheelMmPerS * dt);
    const auto lit = litColour();
    // The 300 is three colours at their limit of 100, so full white costs the whole LED rate.
    drain += kBatteryMotorDrainPerS * std::min(1.0, motorLoad) +
             kBatteryLedDrainPerS * (lit[0] + lit[1] + lit[2]) / 300.0;
  }
  battery_ = std::max(0.0, battery_ - drain * dt);
}

// Adds to what is left of earlier bumps and restarts the decay. The remainder must be read before
// bumpTime_ moves: 100 followed 0.04 s later by 50 gives about 87.
void RobotModel::bump(double now, double forward, double left) {
  const auto current = acceleration(now);
  bumpForward_ = current[0] + forward;
  bumpLeft_ = current[1] + left;
  bumpTime_ = now;
}

std::array<double, 3> RobotModel::acceleration(double now) const {
  // A time before the last bump counts as the bump itself, so the value never grows beyond it.
  const double decay = std::exp(-std::max(0.0, now - bumpTime_) / kBumpDecayS);
  return {bumpForward_ * decay, bumpLeft_ * decay, kAccCountsPerG};
}

// Returns red, green, blue, while a command carries red, blue, green. Sleep darkens the LEDs
// without losing the stored colours.
std::array<std::uint8_t, 3> RobotModel::litColour() const {
  if (asleep_) return {0, 0, 0};
  // The LED driver saturates at 100.
  auto level = [](std::uint8_t v) { return std::min<std::uint8_t>(v, 100); };
  return {level(red_), level(green_), level(blue_)};
}

// The count is kept as a double and made whole only here, so fractions of a step add up over many
// short moves.
std::int32_t RobotModel::leftSteps() const { return wrap32(leftSteps_); }

std::int32_t RobotModel::rightSteps() const { return wrap32(rightSteps_); }

double RobotModel::odometryThetaDeg() const { return odomTheta_ * 180 / std::numbers::pi; }

std::uint8_t RobotModel::statusFlags() const {
  std::uint8_t flags = 0;
  if (charging_) flags |= kStatusCharging;
  if (button_) flags |= kStatusButton;
  // Reported only while charging: a full battery off the charger does not set it.
  if (charging_ && battery_ >= kBatteryFullAdc) flags |= kStatusCharged;
  return flags;
}

void RobotModel::receiveTvRemote(std::uint8_t code) {
  // The last accepted code stays and is repeated in every ground block.
  if (!asleep_ && (flags0_ & kFlag0TVRemote) != 0) tvRemote_ = code;
}

} // namespace swarmlink::sim
