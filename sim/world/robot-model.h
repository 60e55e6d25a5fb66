// One simulated robot: what its firmware does with the command bytes it receives over the radio,
// the state it keeps (LEDs, flags, wheel commands, step counters, odometry, battery) and the reply
// blocks it sends back. The physical world around it (where it is, what its sensors see) belongs to
// the World in arena.h, which hands the robot its sensor readings and the distance its wheels
// travelled.
//
// Units used throughout the simulator:
//   - lengths in millimetres, times in seconds, angles in degrees unless a name says otherwise;
//   - world frame: x to the right, y up, headings counter-clockwise from +x;
//   - one wheel speed unit (the signed byte the library sends) moves the wheel surface by
//     kWheelSpeedUnitMmPerS, so the demo's cruising speed of 30 is 60 mm/s and 127 is 254 mm/s.
//
// Not thread-safe on its own: the World serialises every call under its lock.
#ifndef SWARMLINK_SIM_ROBOT_MODEL_H
#define SWARMLINK_SIM_ROBOT_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace swarmlink::sim {

// --- Body and drive ----------------------------------------------------------------------------
inline constexpr double kRobotRadiusMm = 35.0;
inline constexpr double kWheelBaseMm = 53.0; // distance between the wheel contact points
inline constexpr double kWheelSpeedUnitMmPerS = 2.0;
inline constexpr double kWheelDiameterMm = 41.0;
inline constexpr double kStepsPerRevolution = 1000.0; // stepper motors: one step per 1/1000 turn
inline constexpr double kStepsPerMm = kStepsPerRevolution / (3.14159265358979323846 * kWheelDiameterMm);

// --- Sensors -----------------------------------------------------------------------------------
inline constexpr int kProximityCount = 8;
inline constexpr int kGroundCount = 4;
// Proximity sensor directions relative to the heading, counter-clockwise positive: sensor 0 looks
// ahead and the numbers run clockwise, so 1 is front-right, 2 right, 4 back, 6 left, 7 front-left.
inline constexpr std::array<double, kProximityCount> kProximityAngleDeg{0, -45, -90, -135, 180, 135, 90, 45};
inline constexpr double kProximityRangeMm = 60.0;    // beyond this the reflected infrared is lost in noise
inline constexpr double kProximityTouching = 1000.0; // reading with an obstacle against the sensor
// Ground sensors sit under the front edge, 0 leftmost to 3 rightmost, kGroundSensorRadiusMm from the
// centre at these angles.
inline constexpr std::array<double, kGroundCount> kGroundAngleDeg{40, 15, -15, -40};
inline constexpr double kGroundSensorRadiusMm = 30.0;
inline constexpr double kAccCountsPerG = 1024.0; // accelerometer raw counts for 1 g
// The cliff reflex takes a ground reading below this for the edge of the table or a hole.
inline constexpr double kCliffReflectance = 150.0;

// --- Battery -----------------------------------------------------------------------------------
// Raw converter readings: the library shows 780 as empty and 934 or more as full.
inline constexpr double kBatteryFullAdc = 934.0;
inline constexpr double kBatteryStartAdc = 930.0;
inline constexpr double kBatteryCutoffAdc = 770.0; // below this the motor drivers shut off
inline constexpr double kBatteryIdleDrainPerS = 0.03;
inline constexpr double kBatteryMotorDrainPerS = 0.2; // extra, with both wheels at full speed
inline constexpr double kBatteryLedDrainPerS = 0.02;  // extra, with the RGB LED fully white
inline constexpr double kBatteryChargePerS = 0.5;

// --- Radio -------------------------------------------------------------------------------------
inline constexpr std::size_t kCommandBytes = 8; // the command part of a slot: colours, flags, speeds, LEDs
inline constexpr std::size_t kBlockBytes = 16;  // one reply block: type byte and 15 payload bytes
using ReplyBlock = std::array<std::uint8_t, kBlockBytes>;

// Flag byte 0 and flag byte 1 of a command, and the status bits of a reply.
inline constexpr std::uint8_t kFlag0BackIR = 0x01;
inline constexpr std::uint8_t kFlag0FrontIRs = 0x02;
inline constexpr std::uint8_t kFlag0TVRemote = 0x04;
inline constexpr std::uint8_t kFlag0Sleep = 0x08;
inline constexpr std::uint8_t kFlag0CalibrateSensors = 0x10;
inline constexpr std::uint8_t kFlag0ObstacleAvoidance = 0x40;
inline constexpr std::uint8_t kFlag0CliffAvoidance = 0x80;
inline constexpr std::uint8_t kFlag1CalibrateOdometry = 0x01;
inline constexpr std::uint8_t kStatusCharging = 0x01;
inline constexpr std::uint8_t kStatusButton = 0x02;
inline constexpr std::uint8_t kStatusCharged = 0x04;

// Reply block types, sent in turn so that every sensor field is refreshed every five answers.
inline constexpr std::uint8_t kBlockNoAnswer = 0;
inline constexpr std::uint8_t kProxBlock = 3;
inline constexpr std::uint8_t kGroundBlock = 4;
inline constexpr std::uint8_t kProxAmbientBlock = 5;
inline constexpr std::uint8_t kGroundAmbientBlock = 6;
inline constexpr std::uint8_t kOdomBlock = 7;

// The battery charge the library shows for a raw reading: 780 empty, 934 and above full.
int batteryPercent(double adc);

// The wheel speed byte is sign and magnitude: bit 7 set means forward, bits 0..6 the magnitude.
// 0x00 is a stopped wheel: it is what the library sends for -128, which has no 7-bit magnitude.
int decodeSpeed(std::uint8_t wire);

// Small deterministic generator (splitmix64), so that a seed gives the same run on every platform
// and standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed = 0) : state_(seed) {}
  std::uint64_t next();
  double uniform();                   // [0, 1)
  double symmetric(double amplitude); // uniform in [-amplitude, amplitude]
  bool chance(double probability);

 private:
  std::uint64_t state_;
};

// What the robot's sensors physically measure right now, before the firmware's calibration offsets
// and the noise of the converters. The World computes it from the arena.
struct SensorReadings {
  std::array<double, kProximityCount> proximity{};        // reflected infrared, 0 (nothing) .. ~1000
  std::array<double, kProximityCount> proximityAmbient{}; // ambient light at each proximity sensor
  std::array<double, kGroundCount> ground{};              // floor reflection under each ground sensor
  std::array<double, kGroundCount> groundAmbient{};
  std::array<double, 3> acceleration{0, 0, kAccCountsPerG}; // x forward, y left, z up; raw counts
};

// The commanded wheel surface speeds after the robot's own decisions (sleep, flat battery, reflexes).
struct WheelDrive {
  double leftMmPerS = 0;
  double rightMmPerS = 0;
};

class RobotModel {
 public:
  RobotModel(std::uint16_t address, std::uint64_t seed, double batteryAdc = kBatteryStartAdc);

  std::uint16_t address() const { return address_; }

  // The command bytes of the robot's slot (slot offsets 0..7) arrived. Flag bit 3 puts the robot to
  // sleep: it then ignores everything else the slot carries. A calibration request measures the
  // proximity sensors as they are now (sensors), which is why it wants free space around the robot.
  void receive(std::span<const std::uint8_t, kCommandBytes> command, const SensorReadings &sensors);

  // The robot's next answer: the block types 3, 4, 5, 6, 7 in turn, with converter noise.
  ReplyBlock answer(const SensorReadings &sensors);

  // What the motors do now. proximity and ground feed the on-board obstacle and cliff reflexes;
  // the World only needs to compute them when wantsProximity() / wantsGround() say so.
  WheelDrive drive(const SensorReadings &sensors) const;
  bool wantsProximity() const;
  bool wantsGround() const;

  // The wheels travelled these distances (mm) during dt: step counters, odometry, battery.
  void advance(double dt, double leftMm, double rightMm);

  // A jolt of the accelerometer (raw counts, robot frame x forward / y left) at time now, decaying.
  void bump(double now, double forward, double left);
  std::array<double, 3> acceleration(double now) const; // gravity plus the decaying bump

  // --- State, as the robot holds it ------------------------------------------------------------
  std::uint8_t red() const { return red_; }
  std::uint8_t green() const { return green_; }
  std::uint8_t blue() const { return blue_; }
  bool asleep() const { return asleep_; }
  std::array<std::uint8_t, 3>
  litColour() const;                           // what the RGB LED shows: red, green, blue 0..100, dark asleep
  int leftSpeed() const { return leftSpeed_; } // as last commanded, speed units
  int rightSpeed() const { return rightSpeed_; }
  std::uint8_t smallLeds() const { return smallLeds_; }
  std::uint8_t flags0() const { return flags0_; }
  std::uint8_t flags1() const { return flags1_; }
  std::int32_t leftSteps() const;
  std::int32_t rightSteps() const;
  double odometryXMm() const { return odomX_; } // dead reckoning since power-on or odometry reset,
  double odometryYMm() const { return odomY_; } // x along the heading at that moment, y to its left
  double odometryThetaDeg() const;              // -180..180
  double batteryAdc() const { return battery_; }
  void setBatteryAdc(double adc) { battery_ = adc; }
  std::uint8_t selector() const { return selector_; }
  void setSelector(std::uint8_t position) { selector_ = static_cast<std::uint8_t>(position & 0x0F); }
  std::uint8_t statusFlags() const;
  void setButtonPressed(bool pressed) { button_ = pressed; }
  void setCharging(bool charging) { charging_ = charging; }
  std::uint8_t tvRemote() const { return tvRemote_; }
  void receiveTvRemote(std::uint8_t code); // ignored unless the receiver is enabled
  unsigned sensorCalibrations() const { return sensorCalibrations_; }
  unsigned odometryResets() const { return odometryResets_; }
  const std::array<double, kProximityCount> &proximityOffsets() const { return proxOffset_; }

 private:
  std::uint16_t address_;
  Rng rng_;
  std::uint8_t red_ = 0, green_ = 0, blue_ = 0, smallLeds_ = 0, flags0_ = 0, flags1_ = 0;
  int leftSpeed_ = 0, rightSpeed_ = 0;
  bool asleep_ = false;
  std::uint8_t nextBlock_ = kProxBlock;
  double leftSteps_ = 0, rightSteps_ = 0;        // fractional, reported as wrapping 32-bit counters
  double odomX_ = 0, odomY_ = 0, odomTheta_ = 0; // theta in radians
  double battery_;
  std::uint8_t selector_ = 0, tvRemote_ = 0;
  bool button_ = false, charging_ = false;
  unsigned sensorCalibrations_ = 0, odometryResets_ = 0;
  std::array<double, kProximityCount> proxOffset_{};
  double bumpTime_ = -1e9, bumpForward_ = 0, bumpLeft_ = 0;
};

} // namespace swarmlink::sim

#endif
