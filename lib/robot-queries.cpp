// Sensor and status queries: each reads the robot table as the last reply left it; nothing here
// talks to the base station or waits.
#include "robot-queries.h"
#include "clock.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <algorithm>
#include <cmath>

namespace swarmlink {
namespace {

// Sensor fields are signed, so -1 can also be a genuine reading, such as an acceleration of -1;
// only a lookup with getIdFromAddress tells the two apart.
constexpr int kUnknown = -1;

template <class T> int query(const Field<T> (&field)[kMaxRobots], int robotAddr) {
  const int r = findRobot(robotAddr);
  return r < 0 ? kUnknown : static_cast<int>(get(field[r]));
}

// N is deduced from the table passed in, so the index limit follows the sensor: 0..7 for
// proximity, 0..3 for ground.
template <std::size_t N>
int querySensor(const Field<std::int32_t> (&field)[kMaxRobots][N], int robotAddr, int index) {
  const int r = findRobot(robotAddr);
  if (r < 0 || index < 0 || index >= static_cast<int>(N)) return kUnknown;
  return get(field[r][index]);
}

// For an unknown address the caller's array stays as it was, with nothing to signal it. Entries
// are read one at a time, so a reply decoded during the copy can leave values of two replies side
// by side.
template <std::size_t N>
void copyRow(const Field<std::int32_t> (&field)[kMaxRobots][N], int robotAddr, int *out) {
  const int r = findRobot(robotAddr);
  if (r < 0 || out == nullptr) return;
  for (std::size_t j = 0; j < N; ++j) out[j] = get(field[r][j]);
}

// Rows come out in table order, not by address. The caller must provide one row for each
// registered robot, up to kMaxRobots; rows past the registered count are left untouched.
template <std::size_t N> void copyAllRows(const Field<std::int32_t> (&field)[kMaxRobots][N], int (*out)[N]) {
  if (out == nullptr) return;
  const std::uint32_t robots = std::min<std::uint32_t>(get(currNumRobots), kMaxRobots);
  for (std::uint32_t i = 0; i < robots; ++i) {
    for (std::size_t j = 0; j < N; ++j) out[i][j] = get(field[i][j]);
  }
}

// An unknown robot gives 0 here, not -1, so it reads the same as a bit that is clear.
int statusBit(int robotAddr, std::uint8_t mask) {
  const int r = findRobot(robotAddr);
  return r >= 0 && (get(flagsRX[r]) & mask) != 0 ? 1 : 0;
}

} // namespace

// The raw reading spans 780 (empty) to 934 (full). The quotient is rounded to single precision
// before it is scaled; over 781..933 the result is the integer part of (adc - 780) * 100 / 154
// all the same.
std::uint32_t batteryPercentFrom(std::uint32_t adc) {
  if (adc > 933) return 100;
  if (adc <= 780) return 0;
  // For example 857 gives 77 / 154 = 0.5 and so 50, while 933 gives about 0.9935 and so 99; 100
  // comes only from the first test.
  const float share = static_cast<float>((adc - 780.0) / 154.0);
  return static_cast<std::uint32_t>(static_cast<double>(share) * 100.0);
}

// Whole degrees 0..359 of the vector (second, first), truncated toward zero before the wrap.
int computeVerticalAngle(int first, int second) {
  // With both inputs 0, as in a row that has no acceleration yet, atan2 yields 0 and so does the
  // function.
  const float radians = std::atan2(static_cast<float>(first), static_cast<float>(second));
  const int degrees = static_cast<int>(static_cast<double>(radians) * 57.2957796);
  // (-100, 0) gives -90 and wraps to 270. (-1, 100) is about -0.57 degrees, already cut to 0, so
  // it stays 0 and 360 never comes out.
  return degrees < 0 ? degrees + 360 : degrees;
}

} // namespace swarmlink

using namespace swarmlink;

extern "C" {

int getProximity(int robotAddr, int proxIndex) { return querySensor(proxValue, robotAddr, proxIndex); }
int getProximityAmbient(int robotAddr, int proxIndex) {
  return querySensor(proxAmbientValue, robotAddr, proxIndex);
}
int getGround(int robotAddr, int groundIndex) { return querySensor(groundValue, robotAddr, groundIndex); }
int getGroundAmbient(int robotAddr, int groundIndex) {
  return querySensor(groundAmbientValue, robotAddr, groundIndex);
}

void getAllProximity(int robotAddr, int *proxValues) { copyRow(proxValue, robotAddr, proxValues); }
void getAllProximityAmbient(int robotAddr, int *proxValues) {
  copyRow(proxAmbientValue, robotAddr, proxValues);
}
void getAllGround(int robotAddr, int *groundValues) { copyRow(groundValue, robotAddr, groundValues); }
void getAllGroundAmbient(int robotAddr, int *groundValues) {
  copyRow(groundAmbientValue, robotAddr, groundValues);
}

void getAllProximityFromAll(int (*proxValues)[8]) { copyAllRows(proxValue, proxValues); }
void getAllProximityAmbientFromAll(int (*proxValues)[8]) { copyAllRows(proxAmbientValue, proxValues); }
void getAllGroundFromAll(int (*groundValues)[4]) { copyAllRows(groundValue, groundValues); }
void getAllGroundAmbientFromAll(int (*groundValues)[4]) { copyAllRows(groundAmbientValue, groundValues); }

// Decoding a reply stores only the raw reading; the percentage is worked out here and written back
// to the table as a side effect.
int getBatteryAdc(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return kUnknown;
  const std::uint32_t adc = get(batteryAdc[r]); // read once: percentage and result agree
  put(batteryPercent[r], batteryPercentFrom(adc));
  return static_cast<int>(adc);
}

// Returns what the last getBatteryAdc call for this row worked out, so call that first to get a
// percentage matching the newest reading.
int getBatteryPercent(int robotAddr) { return query(batteryPercent, robotAddr); }
int getAccX(int robotAddr) { return query(accX, robotAddr); }
int getAccY(int robotAddr) { return query(accY, robotAddr); }
int getAccZ(int robotAddr) { return query(accZ, robotAddr); }
int getSelector(int robotAddr) { return query(selector, robotAddr); }
int getTVRemoteCommand(int robotAddr) { return query(tvRemote, robotAddr); }
int getOdomTheta(int robotAddr) { return query(robTheta, robotAddr); }
int getOdomXpos(int robotAddr) { return query(robXPos, robotAddr); }
int getOdomYpos(int robotAddr) { return query(robYPos, robotAddr); }
int getLeftMotSteps(int robotAddr) { return query(leftMotSteps, robotAddr); }
int getRightMotSteps(int robotAddr) { return query(rightMotSteps, robotAddr); }
int getFlagRX(int robotAddr) { return query(flagsRX, robotAddr); }

// A valid angle is 0..359, so here -1 can only mean an unknown address.
int getVerticalAngle(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return kUnknown;
  return computeVerticalAngle(get(accX[r]), get(accY[r]));
}

// These three bits share the byte that arrives with the type 3 reply block, so they are as old as
// the last such block; other replies do not refresh them.
int robotIsCharging(int robotAddr) { return statusBit(robotAddr, kStatusCharging); }
int robotIsCharged(int robotAddr) { return statusBit(robotAddr, kStatusCharged); }
int buttonIsPressed(int robotAddr) { return statusBit(robotAddr, kStatusButton); }

// Reads the command side, not a reply: a calibration bit shows as set until the exchange cycle
// retires the request.
int getFlagTX(int robotAddr, int flagIndex) {
  const int r = findRobot(robotAddr);
  if (r < 0 || flagIndex < 0 || flagIndex > 1) return kUnknown;
  return readFlags(r).flags[flagIndex];
}

long long getAnswerAge(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return -1;
  const std::int64_t answered = lastAnswerTime[r].load();
  // Zero marks a row without an answer for its present address; putRobotAddress resets the time
  // when the address changes.
  if (answered == 0) return -1;
  // The age is in microseconds. The floor of 0 keeps a stored time later than this clock reading
  // from giving a negative age, which callers would take for no answer.
  return std::max<std::int64_t>(0, microsOf(readClock()) - answered);
}

} // extern "C"
