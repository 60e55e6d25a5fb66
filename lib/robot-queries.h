// The two values the queries derive rather than read. Internal header.
#ifndef SWARMLINK_ROBOT_QUERIES_H
#define SWARMLINK_ROBOT_QUERIES_H

#include <cstdint>

namespace swarmlink {

// Battery charge 0..100 from the raw reading of the robot's converter.
std::uint32_t batteryPercentFrom(std::uint32_t adc);

// Angle in whole degrees 0..359 of the accelerometer vector: first plays y, second x.
int computeVerticalAngle(int first, int second);

} // namespace swarmlink

#endif // SWARMLINK_ROBOT_QUERIES_H
