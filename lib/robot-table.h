// The robot table: the library's whole memory of the robots, shared without a lock between the
// application's threads and the communication thread.
//
// Every field is a std::atomic of exactly the field's width, so that each element is read and
// written as one whole value. Plain command and sensor values need nothing more than that and use
// relaxed ordering (helpers get/put below). The fields that both sides write (flagsTX,
// calibrationSent, calibrateOdomSent, lastMessageSentFlag) change only by atomic read-modify-write,
// so that neither side can undo the other's change. The one ordering the protocol needs is the
// delivery state's: see delivery.cpp and exchange-cycle.cpp.
//
// Internal header: never installed.
#ifndef SWARMLINK_ROBOT_TABLE_H
#define SWARMLINK_ROBOT_TABLE_H

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace swarmlink {

inline constexpr int kMaxRobots = 100;
inline constexpr int kRobotsPerGroup = 4;
inline constexpr int kPacketSize = 64;

// Flag byte 0 and flag byte 1 bits that have commands, and the status bits the robot reports.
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

// Delivery state of a robot (lastMessageSentFlag).
inline constexpr std::uint8_t kDeliveryReset = 0;
inline constexpr std::uint8_t kDeliveryOneSent = 1;
inline constexpr std::uint8_t kDeliveryTwoSent = 2;
inline constexpr std::uint8_t kDeliveryConfirmed = 3;

template <class T> using Field = std::atomic<T>;

// --- Scalars -----------------------------------------------------------------------------------
extern Field<std::uint32_t> currNumRobots;       // registered rows 0..currNumRobots-1
extern Field<std::uint32_t> currPacketId;        // group of the cycle under way / due next
extern Field<double> numOfPackets;               // cycles in the current statistics period
extern Field<std::uint8_t> stopTransmissionFlag; // 1: the communication thread idles
extern pthread_t commThread;                     // valid while the thread runs (see comm-thread.cpp)

// The two packet buffers. Only the communication thread touches them while it runs; byte 0 of
// TX_buffer is written by startCommunication before the thread exists.
extern std::uint8_t TX_buffer[kPacketSize];
extern std::uint8_t RX_buffer[kPacketSize];

// --- Command fields, set by the application -----------------------------------------------------
extern Field<std::int32_t> robotAddress[kMaxRobots];
extern Field<std::uint8_t> redLed[kMaxRobots];
extern Field<std::uint8_t> greenLed[kMaxRobots];
extern Field<std::uint8_t> blueLed[kMaxRobots];
extern Field<std::int8_t> leftSpeed[kMaxRobots];
extern Field<std::int8_t> rightSpeed[kMaxRobots];
extern Field<std::uint8_t> smallLeds[kMaxRobots];
extern Field<std::uint8_t> flagsTX[kMaxRobots][2];
extern Field<std::uint8_t> sleepEnabledFlag[kMaxRobots];

// --- Exchange bookkeeping -----------------------------------------------------------------------
extern Field<std::uint8_t> lastMessageSentFlag[kMaxRobots];
extern Field<std::uint8_t> calibrationSent[kMaxRobots];
extern Field<std::uint8_t> calibrateOdomSent[kMaxRobots];
// Calibration requests made so far, [r][0] sensor and [r][1] odometry (the flag byte of each): a
// zeroed counter cannot show a request made while it already stood at 0, this can (see
// exchange-cycle.cpp).
extern Field<std::uint32_t> calibrationRequestsMade[kMaxRobots][2];
extern Field<double> numOfErrors[kMaxRobots];
extern Field<double> errorPercentage[kMaxRobots];
// When the robot's reply block last carried an answer, in microseconds of the monotonic clock; 0
// when it has not answered since its address was put into the row. Written by the communication
// thread on an answer and set to 0 by the registry when the row's address changes (see
// putRobotAddress and recordAnswer in reply-packet.cpp for how the two writers stay apart).
extern Field<std::int64_t> lastAnswerTime[kMaxRobots];

// --- Sensor fields, reported by the robots --------------------------------------------------------
extern Field<std::int32_t> proxValue[kMaxRobots][8];
extern Field<std::int32_t> proxAmbientValue[kMaxRobots][8];
extern Field<std::int32_t> groundValue[kMaxRobots][4];
extern Field<std::int32_t> groundAmbientValue[kMaxRobots][4];
extern Field<std::int32_t> accX[kMaxRobots];
extern Field<std::int32_t> accY[kMaxRobots];
extern Field<std::int32_t> accZ[kMaxRobots];
extern Field<std::uint32_t> batteryAdc[kMaxRobots];
extern Field<std::uint32_t> batteryPercent[kMaxRobots];
extern Field<std::uint8_t> flagsRX[kMaxRobots];
extern Field<std::uint8_t> tvRemote[kMaxRobots];
extern Field<std::uint8_t> selector[kMaxRobots];
extern Field<std::int32_t> leftMotSteps[kMaxRobots];
extern Field<std::int32_t> rightMotSteps[kMaxRobots];
extern Field<std::int32_t> robTheta[kMaxRobots];
extern Field<std::int32_t> robXPos[kMaxRobots];
extern Field<std::int32_t> robYPos[kMaxRobots];

// Whole-value access without ordering: enough for every field whose readers only need the old or
// the new value.
template <class T> inline T get(const std::atomic<T> &field) { return field.load(std::memory_order_relaxed); }
template <class T, class V> inline void put(std::atomic<T> &field, V value) {
  field.store(static_cast<T>(value), std::memory_order_relaxed);
}

// Robot index of a registered address, or -1 (the C entry point getIdFromAddress).
int findRobot(std::int32_t address);

// Puts an address into a row. A different address means a different robot: its answer time
// starts afresh.
void putRobotAddress(int row, std::int32_t address);

// Zeroes the whole table, as it is when the library is loaded. For tests only: the library itself
// never clears the table.
void resetRobotTableForTesting();

} // namespace swarmlink

#endif // SWARMLINK_ROBOT_TABLE_H
