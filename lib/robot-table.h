// The robot table: the library's whole memory of the robots, shared without a lock between the
// application's threads and the communication thread.
//
// Every field is read and written as one whole value: a std::atomic of exactly the field's width,
// except the flag bytes and calibration counters, which are bytes of one atomic word per robot
// (flagsAndCounters below). Plain command and sensor values need nothing more and use relaxed
// ordering (helpers get/put below). Two kinds of field have writers on both sides. The flag bytes
// and calibration counters change only by atomic read-modify-write of their word, on both sides.
// The delivery state lastMessageSentFlag is reset by a plain store and advanced by the cycle's
// compare-and-swap, which fails rather than undo a reset. The only ordering between fields that
// the protocol needs is the delivery state's: see delivery.cpp.
//
// Internal header: never installed.
#ifndef SWARMLINK_ROBOT_TABLE_H
#define SWARMLINK_ROBOT_TABLE_H

#include <atomic>
#include <concepts>
#include <cstddef>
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
extern Field<std::uint8_t> sleepEnabledFlag[kMaxRobots];

// --- Flag bytes and calibration counters --------------------------------------------------------
// One word per robot: byte 0 flag byte 0, byte 1 flag byte 1, byte 2 calibrationSent, byte 3
// calibrateOdomSent. A request bit and its counter thus change together in one atomic step: a
// request zeroes the counter and sets the bit, a packet's build reads the flags and counts itself,
// a retirement clears the bit only while the counter it tests is still past 2.
extern std::atomic<std::uint32_t> flagsAndCounters[kMaxRobots];

inline constexpr unsigned kFlagByte0Lane = 0;
inline constexpr unsigned kFlagByte1Lane = 1;
inline constexpr unsigned kSensorCounterLane = 2;
inline constexpr unsigned kOdometryCounterLane = 3;

constexpr std::uint8_t byteOf(std::uint32_t word, unsigned lane) {
  return static_cast<std::uint8_t>(word >> (8 * lane));
}
constexpr std::uint32_t withByte(std::uint32_t word, unsigned lane, std::uint8_t value) {
  return (word & ~(0xFFU << (8 * lane))) | (std::uint32_t{value} << (8 * lane));
}

// Replaces the word by change(word) in one atomic step; returns the word it replaced.
template <class Change> std::uint32_t updateWord(std::atomic<std::uint32_t> &word, Change change) {
  std::uint32_t old = word.load();
  while (!word.compare_exchange_weak(old, change(old))) {}
  return old;
}

// One byte of a robot's word under its own name (flagsTX[r][0], calibrationSent[r], ...), read and
// changed like a byte field: every operation is one atomic operation on the whole word.
class WordByte {
 public:
  using value_type = std::uint8_t;
  constexpr WordByte() = default;
  constexpr WordByte(std::atomic<std::uint32_t> &word, unsigned lane) : word_(&word), lane_(lane) {}

  std::uint8_t load(std::memory_order order = std::memory_order_seq_cst) const {
    return byteOf(word_->load(order), lane_);
  }
  void store(std::uint8_t value) const {
    updateWord(*word_, [this, value](std::uint32_t w) { return withByte(w, lane_, value); });
  }
  std::uint8_t fetch_or(std::uint8_t bits) const {
    return byteOf(word_->fetch_or(std::uint32_t{bits} << (8 * lane_)), lane_);
  }
  std::uint8_t fetch_and(std::uint8_t bits) const {
    return byteOf(word_->fetch_and(withByte(~0U, lane_, bits)), lane_);
  }

 private:
  std::atomic<std::uint32_t> *word_ = nullptr;
  unsigned lane_ = 0;
};

// A fixed row of word bytes, indexed like the plain arrays of the other fields.
template <class T, std::size_t N> struct ByteRow {
  T items[N];
  template <std::integral I> constexpr const T &operator[](I i) const { return items[i]; }
  constexpr const T *begin() const { return items; }
  constexpr const T *end() const { return items + N; }
};

using WordBytes = ByteRow<WordByte, kMaxRobots>;
extern const ByteRow<ByteRow<WordByte, 2>, kMaxRobots> flagsTX;
extern const WordBytes calibrationSent;
extern const WordBytes calibrateOdomSent;

// Both flag bytes of robot r replaced in one step; the counters stay.
inline void storeFlagBytes(int r, std::uint8_t flag0, std::uint8_t flag1) {
  updateWord(flagsAndCounters[r], [flag0, flag1](std::uint32_t w) {
    return withByte(withByte(w, kFlagByte0Lane, flag0), kFlagByte1Lane, flag1);
  });
}

// --- Exchange bookkeeping -----------------------------------------------------------------------
extern Field<std::uint8_t> lastMessageSentFlag[kMaxRobots];
extern Field<double> numOfErrors[kMaxRobots];
extern Field<double> errorPercentage[kMaxRobots];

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
inline std::uint8_t get(const WordByte &field) { return field.load(); }
template <class V> inline void put(const WordByte &field, V value) {
  field.store(static_cast<std::uint8_t>(value));
}

// Robot index of a registered address, or -1 (the C entry point getIdFromAddress).
int findRobot(std::int32_t address);

// Zeroes the whole table, as it is when the library is loaded. For tests only: the library itself
// never clears the table.
void resetRobotTableForTesting();

} // namespace swarmlink

#endif // SWARMLINK_ROBOT_TABLE_H
