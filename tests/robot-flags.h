// A robot's flags (flag bytes, sleep form, calibration counters) field by field, for tests that
// arrange or check one of them. The library changes them only as a whole (robot-table.h).
#ifndef SWARMLINK_TESTS_ROBOT_FLAGS_H
#define SWARMLINK_TESTS_ROBOT_FLAGS_H

#include "robot-table.h"

#include <cstdint>

namespace swarmlink::test {

inline std::uint8_t flagByte(int r, int which) { return readFlags(r).flags[which]; }
inline void setFlagByte(int r, int which, std::uint8_t value) {
  changeFlags(r, [which, value](RobotFlags &f) { f.flags[which] = value; });
}

inline std::uint8_t sleepForm(int r) { return readFlags(r).sleepForm; }
inline void setSleepForm(int r, std::uint8_t value) {
  changeFlags(r, [value](RobotFlags &f) { f.sleepForm = value; });
}

// One of the two calibration counters, named by its member.
using Counter = std::uint8_t RobotFlags::*;
inline constexpr Counter kSensorCounter = &RobotFlags::sensorCalibrationPackets;
inline constexpr Counter kOdometryCounter = &RobotFlags::odometryCalibrationPackets;
inline std::uint8_t counter(int r, Counter which) { return readFlags(r).*which; }
inline void setCounter(int r, Counter which, std::uint8_t value) {
  changeFlags(r, [which, value](RobotFlags &f) { f.*which = value; });
}

// The exchanges counted for a robot's link quality in the current statistics period.
inline int periodExchanges(int r) { return get(periodCounts[r]).exchanges; }
inline int periodFailures(int r) { return get(periodCounts[r]).failed; }

} // namespace swarmlink::test

#endif // SWARMLINK_TESTS_ROBOT_FLAGS_H
