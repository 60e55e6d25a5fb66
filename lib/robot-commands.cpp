// Robot commands: they only write command fields of the robot table; the communication thread
// sends them in every exchange of the robot's group until they change.
//
// Flag bytes change by compare-and-swap of the robot's flags (RobotFlags), so that a command never
// undoes the exchange cycle's clearing of a calibration bit, nor the cycle a command's change.
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <algorithm>
#include <cstddef>

namespace swarmlink {
namespace {

constexpr unsigned char kMaxColour = 100;

std::uint32_t registeredRows() { return std::min<std::uint32_t>(get(currNumRobots), kMaxRobots); }

void setFlagBits(int robotAddr, std::uint8_t bits) {
  const int r = findRobot(robotAddr);
  if (r >= 0) changeFlags(r, [bits](RobotFlags &f) { f.flags[0] |= bits; });
}

void clearFlagBits(int robotAddr, std::uint8_t bits) {
  const int r = findRobot(robotAddr);
  if (r >= 0) changeFlags(r, [bits](RobotFlags &f) { f.flags[0] &= static_cast<std::uint8_t>(~bits); });
}

template <class T, class V> void setField(Field<T> (&field)[kMaxRobots], int robotAddr, V value) {
  const int r = findRobot(robotAddr);
  if (r >= 0) put(field[r], value);
}

unsigned char clampColour(unsigned char value) { return std::min(value, kMaxColour); }

void setColourForAll(Field<std::uint8_t> (&field)[kMaxRobots], unsigned char *values) {
  if (values == nullptr) return;
  const std::uint32_t robots = registeredRows();
  for (std::uint32_t i = 0; i < robots; ++i) {
    const unsigned char value = values[i];
    // Only a value that is cut is written back, so an array of valid values may be read-only.
    if (value > kMaxColour) values[i] = kMaxColour;
    put(field[i], clampColour(value));
  }
}

template <class T> void setFieldForAll(Field<T> (&field)[kMaxRobots], const T *values) {
  if (values == nullptr) return;
  const std::uint32_t robots = registeredRows();
  for (std::uint32_t i = 0; i < robots; ++i) put(field[i], values[i]);
}

// Calibration requests: the counter zeroed and the bit set in one step, so that the request goes
// out in the next three packets of the robot's group.
void requestSensorCalibration(int r) {
  changeFlags(r, [](RobotFlags &f) {
    f.flags[0] |= kFlag0CalibrateSensors;
    f.sensorCalibrationPackets = 0;
  });
}

void requestOdometryCalibration(int r) {
  changeFlags(r, [](RobotFlags &f) {
    f.flags[1] |= kFlag1CalibrateOdometry;
    f.odometryCalibrationPackets = 0;
  });
}

} // namespace
} // namespace swarmlink

using namespace swarmlink;

extern "C" {

void setLeftSpeed(int robotAddr, signed char value) { setField(leftSpeed, robotAddr, value); }
void setRightSpeed(int robotAddr, signed char value) { setField(rightSpeed, robotAddr, value); }
void setLeftSpeedForAll(const signed char *speeds) { setFieldForAll(leftSpeed, speeds); }
void setRightSpeedForAll(const signed char *speeds) { setFieldForAll(rightSpeed, speeds); }

void setRed(int robotAddr, unsigned char value) { setField(redLed, robotAddr, clampColour(value)); }
void setGreen(int robotAddr, unsigned char value) { setField(greenLed, robotAddr, clampColour(value)); }
void setBlue(int robotAddr, unsigned char value) { setField(blueLed, robotAddr, clampColour(value)); }
void setRedForAll(unsigned char *values) { setColourForAll(redLed, values); }
void setGreenForAll(unsigned char *values) { setColourForAll(greenLed, values); }
void setBlueForAll(unsigned char *values) { setColourForAll(blueLed, values); }

void turnOnBackIR(int robotAddr) { setFlagBits(robotAddr, kFlag0BackIR); }
void turnOffBackIR(int robotAddr) { clearFlagBits(robotAddr, kFlag0BackIR); }
void turnOnFrontIRs(int robotAddr) { setFlagBits(robotAddr, kFlag0FrontIRs); }
void turnOffFrontIRs(int robotAddr) { clearFlagBits(robotAddr, kFlag0FrontIRs); }
void turnOnAllIRs(int robotAddr) { setFlagBits(robotAddr, kFlag0BackIR | kFlag0FrontIRs); }
void turnOffAllIRs(int robotAddr) { clearFlagBits(robotAddr, kFlag0BackIR | kFlag0FrontIRs); }
void enableTVRemote(int robotAddr) { setFlagBits(robotAddr, kFlag0TVRemote); }
void disableTVRemote(int robotAddr) { clearFlagBits(robotAddr, kFlag0TVRemote); }
void enableObstacleAvoidance(int robotAddr) { setFlagBits(robotAddr, kFlag0ObstacleAvoidance); }
void disableObstacleAvoidance(int robotAddr) { clearFlagBits(robotAddr, kFlag0ObstacleAvoidance); }
void enableCliffAvoidance(int robotAddr) { setFlagBits(robotAddr, kFlag0CliffAvoidance); }
void disableCliffAvoidance(int robotAddr) { clearFlagBits(robotAddr, kFlag0CliffAvoidance); }

// Sleep is a whole-byte store: the robot sleeps with every other behaviour of flag byte 0 off.
// The byte and the sleep form change in one step, so no packet carries one without the other.
void enableSleep(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return;
  changeFlags(r, [](RobotFlags &f) {
    f.flags[0] = kFlag0Sleep;
    f.sleepForm = 1;
  });
}

void disableSleep(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return;
  changeFlags(r, [](RobotFlags &f) {
    f.flags[0] &= static_cast<std::uint8_t>(~kFlag0Sleep);
    f.sleepForm = 0;
  });
}

void calibrateSensors(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r >= 0) requestSensorCalibration(r);
}

void calibrateSensorsForAll(void) {
  const std::uint32_t robots = registeredRows();
  for (std::uint32_t i = 0; i < robots; ++i) requestSensorCalibration(static_cast<int>(i));
}

void startOdometryCalibration(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r >= 0) requestOdometryCalibration(r);
}

void resetFlagTX(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return;
  storeFlagBytes(r, 0, 0);
}

// Only the low five bits of the index count: 0..7 switch one LED, 8..31 fall outside the byte.
void setSmallLed(int robotAddr, int ledIndex, int state) {
  const int r = findRobot(robotAddr);
  if (r < 0) return;
  const std::uint32_t mask = 1U << (static_cast<unsigned>(ledIndex) & 31U);
  if (state != 0) {
    smallLeds[r].fetch_or(static_cast<std::uint8_t>(mask & 0xFFU));
  } else {
    smallLeds[r].fetch_and(static_cast<std::uint8_t>(~mask & 0xFFU));
  }
}

void turnOnSmallLeds(int robotAddr) { setField(smallLeds, robotAddr, 0xFF); }
void turnOffSmallLeds(int robotAddr) { setField(smallLeds, robotAddr, 0); }

void setCompletePacket(int robotAddr, unsigned char red, unsigned char green, unsigned char blue,
                       const unsigned char *flags, signed char left, signed char right, unsigned char leds) {
  const int r = findRobot(robotAddr);
  if (r < 0 || flags == nullptr) return;
  storeCompletePacket(r, red, green, blue, flags, left, right, leds);
}

void setCompletePacketForAll(const int *robotAddrs, const unsigned char *red, const unsigned char *green,
                             const unsigned char *blue, const unsigned char *flags, const signed char *left,
                             const signed char *right, const unsigned char *leds) {
  if (robotAddrs == nullptr || red == nullptr || green == nullptr || blue == nullptr || flags == nullptr ||
      left == nullptr || right == nullptr || leds == nullptr)
    return;
  const std::uint32_t robots = registeredRows();
  for (std::uint32_t i = 0; i < robots; ++i) {
    // The address first: a packet built meanwhile may carry the row's old commands to the new
    // robot, as for any newly registered row, but never the new robot's commands to the old one.
    putRobotAddress(static_cast<int>(i), robotAddrs[i]);
    storeCompletePacket(static_cast<int>(i), red[i], green[i], blue[i], flags + std::size_t{2} * i, left[i],
                        right[i], leds[i]);
  }
}

} // extern "C"
