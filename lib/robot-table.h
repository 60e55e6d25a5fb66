// The robot table: the library's whole memory of the robots, shared without a lock between the
// application's threads and the communication thread.
//
// Every field is one std::atomic of exactly the field's width, read and written as one whole
// value. Sensor values and most command stores need nothing more and use relaxed ordering (get/put
// below). Two kinds of field have writers on both sides:
//  - a robot's flag bytes, sleep form and calibration counters are one atomic value (RobotFlags)
//    that both sides change only by compare-and-swap (changeFlags), so that neither undoes the
//    other's change and a packet never sees half of a command (the sleep bit without the sleep
//    form, a request bit without its fresh counter);
//  - the delivery state is reset by a plain store and advanced by the cycle's compare-and-swap,
//    which fails rather than undo a reset.
// Two orderings between fields matter: the delivery state's (delivery.cpp), and a row's new
// address before its new commands, which setCompletePacketForAll stores with release and the
// packet's build reads with acquire before the address (command-packet.cpp), so that no packet
// carries a new robot's commands to the old robot.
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

// Delivery state of a robot: how far the packets sent since the last reset have come.
inline constexpr std::uint8_t kDeliveryReset = 0;
inline constexpr std::uint8_t kDeliveryOneSent = 1;
inline constexpr std::uint8_t kDeliveryTwoSent = 2;
inline constexpr std::uint8_t kDeliveryConfirmed = 3;

template <class T> using Field = std::atomic<T>;

// --- Scalars -----------------------------------------------------------------------------------
extern Field<std::uint32_t> currNumRobots; // registered rows 0..currNumRobots-1
extern Field<std::uint32_t> currPacketId;  // group of the cycle under way / due next
extern Field<bool> paused;                 // the communication thread idles (stopTransferData)
extern pthread_t commThread;               // valid while the thread runs (see comm-thread.cpp)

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

// --- Flag bytes, sleep form and calibration counters ---------------------------------------------
// One robot's, as one atomic value. The counters count the command packets sent to the robot since
// its last request of that kind (they wrap from 255 to 0); a request bit is retired once its
// counter has passed 2.
// Aligned to its size, so that every compiler makes its atomic operations single instructions.
struct alignas(8) RobotFlags {
  std::uint8_t flags[2] = {};                  // flag byte 0 and flag byte 1, as sent
  std::uint8_t sleepForm = 0;                  // exactly 1: the slot goes out in the sleep form
  std::uint8_t sensorCalibrationPackets = 0;   // packets since the sensor-calibration request
  std::uint8_t odometryCalibrationPackets = 0; // packets since the odometry-calibration request
  std::uint8_t unused[3] = {};                 // stays 0: compare-and-swap compares every byte

  friend bool operator==(const RobotFlags &, const RobotFlags &) = default;
};
static_assert(sizeof(RobotFlags) == 8 && std::atomic<RobotFlags>::is_always_lock_free);

extern std::atomic<RobotFlags> robotFlags[kMaxRobots];

inline RobotFlags readFlags(int r) { return robotFlags[r].load(); }

// Applies change(flags&) to robot r's flags in one atomic step; returns the flags it replaced.
// `change` may run more than once (when the other side changed the flags meanwhile).
template <class Change> RobotFlags changeFlags(int r, Change change) {
  RobotFlags old = robotFlags[r].load();
  for (;;) {
    RobotFlags next = old;
    change(next);
    if (robotFlags[r].compare_exchange_weak(old, next)) return old;
  }
}

// Both flag bytes of robot r replaced whole (setCompletePacket, sendMessageToRobot, resetFlagTX);
// the sleep form stays. A calibration request bit that the store sets where it was clear is a new
// request: its counter restarts, so that it goes out in three packets like one made by
// calibrateSensors. A bit that was already set keeps going out until its three packets are done.
inline void storeFlagBytes(int r, std::uint8_t flag0, std::uint8_t flag1) {
  changeFlags(r, [flag0, flag1](RobotFlags &f) {
    if ((flag0 & ~f.flags[0] & kFlag0CalibrateSensors) != 0) f.sensorCalibrationPackets = 0;
    if ((flag1 & ~f.flags[1] & kFlag1CalibrateOdometry) != 0) f.odometryCalibrationPackets = 0;
    f.flags[0] = flag0;
    f.flags[1] = flag1;
  });
}

// Release: the build reads a command with acquire and the address after it, so a packet that
// carries this value carries the address stored before it (setCompletePacketForAll,
// sendMessageToRobot: a packet built meanwhile never takes a new robot's command to the old one).
template <class T, class V> void putCommand(Field<T> &field, V value) {
  field.store(static_cast<T>(value), std::memory_order_release);
}

// Every command of robot r replaced whole (setCompletePacket and the calls built on it).
inline void storeCompletePacket(int r, unsigned char red, unsigned char green, unsigned char blue,
                                const unsigned char *flags, signed char left, signed char right,
                                unsigned char leds) {
  putCommand(redLed[r], red);
  putCommand(greenLed[r], green);
  putCommand(blueLed[r], blue);
  storeFlagBytes(r, flags[0], flags[1]);
  putCommand(leftSpeed[r], left);
  putCommand(rightSpeed[r], right);
  putCommand(smallLeds[r], leds);
}

// --- Exchange bookkeeping -----------------------------------------------------------------------
extern Field<std::uint8_t>
    deliveryState[kMaxRobots]; // kDelivery*: reset by the application, advanced by the cycle
// Link quality (link-quality.cpp): the exchanges of a robot's slot and how many of them failed,
// counted for the address the slot carried, in the current statistics period (periodCounts) and
// in the last finished one (linkQuality). The communication thread writes both; queries read
// linkQuality. Each is one atomic value, so the address and the counts always belong together.
struct alignas(8) ExchangeCounts {
  std::int32_t address = 0;
  std::uint16_t exchanges = 0;
  std::uint16_t failed = 0;
};
static_assert(sizeof(ExchangeCounts) == 8 && std::atomic<ExchangeCounts>::is_always_lock_free);
extern Field<ExchangeCounts> periodCounts[kMaxRobots];
extern Field<ExchangeCounts> linkQuality[kMaxRobots];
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
