// Storage of the robot table. Objects of static storage duration are zero-initialised before
// anything runs, which is exactly the table's state at load.
#include "robot-table.h"

#include <cstring>

namespace swarmlink {

// Defines the storage behind the table's extern declarations, and one function that sets it back
// to zero between uses. A robot's state is spread over parallel arrays that share its row index,
// with a second index for the proximity and ground sensors. A field added here also needs its line
// in the reset, or its old value survives it.
Field<std::uint32_t> currNumRobots;
Field<std::uint32_t> currPacketId;
Field<bool> paused;
pthread_t commThread;

std::uint8_t TX_buffer[kPacketSize];
std::uint8_t RX_buffer[kPacketSize];

Field<std::int32_t> robotAddress[kMaxRobots];
Field<std::uint8_t> redLed[kMaxRobots];
Field<std::uint8_t> greenLed[kMaxRobots];
Field<std::uint8_t> blueLed[kMaxRobots];
Field<std::int8_t> leftSpeed[kMaxRobots];
Field<std::int8_t> rightSpeed[kMaxRobots];
Field<std::uint8_t> smallLeds[kMaxRobots];

std::atomic<RobotFlags> robotFlags[kMaxRobots];

Field<std::uint8_t> deliveryState[kMaxRobots];
Field<ExchangeCounts> periodCounts[kMaxRobots];
Field<ExchangeCounts> linkQuality[kMaxRobots];
Field<std::int64_t> lastAnswerTime[kMaxRobots];

Field<std::int32_t> proxValue[kMaxRobots][8];
Field<std::int32_t> proxAmbientValue[kMaxRobots][8];
Field<std::int32_t> groundValue[kMaxRobots][4];
Field<std::int32_t> groundAmbientValue[kMaxRobots][4];
Field<std::int32_t> accX[kMaxRobots];
Field<std::int32_t> accY[kMaxRobots];
Field<std::int32_t> accZ[kMaxRobots];
Field<std::uint32_t> batteryAdc[kMaxRobots];
Field<std::uint32_t> batteryPercent[kMaxRobots];
Field<std::uint8_t> flagsRX[kMaxRobots];
Field<std::uint8_t> tvRemote[kMaxRobots];
Field<std::uint8_t> selector[kMaxRobots];
Field<std::int32_t> leftMotSteps[kMaxRobots];
Field<std::int32_t> rightMotSteps[kMaxRobots];
Field<std::int32_t> robTheta[kMaxRobots];
Field<std::int32_t> robXPos[kMaxRobots];
Field<std::int32_t> robYPos[kMaxRobots];

namespace {
template <class T, std::size_t N> void zero(std::atomic<T> (&fields)[N]) {
  for (auto &field : fields) field.store(T{});
}
// Each row is itself an array of atomics, so the inner call picks the one-dimensional overload.
// That overload has to stay declared above this one: argument-dependent lookup on std::atomic
// searches std, not this namespace.
template <class T, std::size_t N, std::size_t M> void zero(std::atomic<T> (&fields)[N][M]) {
  for (auto &row : fields) zero(row);
}
} // namespace

// Clears field by field, not as one step, so a concurrent reader could see a half-cleared table.
// commThread keeps its value.
void resetRobotTableForTesting() {
  put(currNumRobots, 0);
  put(currPacketId, 0);
  put(paused, false);
  // The buffers are plain bytes, not atomics, so the communication thread must not be running
  // here.
  std::memset(TX_buffer, 0, sizeof TX_buffer);
  std::memset(RX_buffer, 0, sizeof RX_buffer);
  zero(robotAddress);
  zero(redLed);
  zero(greenLed);
  zero(blueLed);
  zero(leftSpeed);
  zero(rightSpeed);
  zero(smallLeds);
  zero(robotFlags);
  // Zero is kDeliveryReset, so every row starts with nothing sent.
  zero(deliveryState);
  zero(periodCounts);
  zero(linkQuality);
  zero(lastAnswerTime);
  zero(proxValue);
  zero(proxAmbientValue);
  zero(groundValue);
  zero(groundAmbientValue);
  zero(accX);
  zero(accY);
  zero(accZ);
  zero(batteryAdc);
  zero(batteryPercent);
  zero(flagsRX);
  zero(tvRemote);
  zero(selector);
  zero(leftMotSteps);
  zero(rightMotSteps);
  zero(robTheta);
  zero(robXPos);
  zero(robYPos);
}

} // namespace swarmlink
