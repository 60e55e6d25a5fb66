// The reply packet: four 16-byte blocks, block k answering slot k of the group just sent, each block type
// refreshing its own few fields of that robot's row.
//
// Most tests fill RX_buffer themselves and run the decoding step; the last ones let the virtual base
// station answer through the real libusb. Before each decode every sensor field of every row holds a
// marker value and every delivery state is 2 ("sent twice, not confirmed"), so that the comparison of the
// whole table before and after shows exactly which fields a reply changed.
#include "exchange.h"
#include "library-fixture.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "virtual-base-station.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace swarmlink;
using namespace std::chrono_literals;

using Block = std::array<std::uint8_t, kBlockSize>;

// ---------------------------------------------------------------------------------------------
// The whole table by name, and what changed in it
// ---------------------------------------------------------------------------------------------

using Table = std::map<std::string, double>;

std::string key(const char *field, int r) { return std::string(field) + "[" + std::to_string(r) + "]"; }
std::string key(const char *field, int r, int j) { return key(field, r) + "[" + std::to_string(j) + "]"; }

template <class T, std::size_t N> void add(Table &t, const char *name, const std::atomic<T> (&fields)[N]) {
  for (std::size_t i = 0; i < N; ++i) t[key(name, static_cast<int>(i))] = static_cast<double>(get(fields[i]));
}
// Each field of a robot's flags, and the failed exchanges of its link quality. (Every block counts
// one exchange for its robot, answered or not: the exchange-cycle tests check those counts.)
void addFlagsAndCounts(Table &t) {
  for (int i = 0; i < kMaxRobots; ++i) {
    const RobotFlags f = readFlags(i);
    t[key("flags", i, 0)] = f.flags[0];
    t[key("flags", i, 1)] = f.flags[1];
    t[key("sleepForm", i)] = f.sleepForm;
    t[key("sensorCalibrationPackets", i)] = f.sensorCalibrationPackets;
    t[key("odometryCalibrationPackets", i)] = f.odometryCalibrationPackets;
    t[key("failedExchanges", i)] = get(periodCounts[i]).failed;
    t[key("linkQuality", i)] = get(linkQuality[i]).exchanges;
  }
}
template <class T, std::size_t N, std::size_t M>
void add(Table &t, const char *name, const std::atomic<T> (&fields)[N][M]) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < M; ++j) {
      t[key(name, static_cast<int>(i), static_cast<int>(j))] = static_cast<double>(get(fields[i][j]));
    }
  }
}

// Every per-robot field, commands and bookkeeping included: a reply must change sensor fields, error
// counts and delivery states only.
Table snapshot() {
  Table t;
  add(t, "robotAddress", robotAddress);
  add(t, "redLed", redLed);
  add(t, "greenLed", greenLed);
  add(t, "blueLed", blueLed);
  add(t, "leftSpeed", leftSpeed);
  add(t, "rightSpeed", rightSpeed);
  add(t, "smallLeds", smallLeds);
  add(t, "deliveryState", deliveryState);
  addFlagsAndCounts(t);
  add(t, "proxValue", proxValue);
  add(t, "proxAmbientValue", proxAmbientValue);
  add(t, "groundValue", groundValue);
  add(t, "groundAmbientValue", groundAmbientValue);
  add(t, "accX", accX);
  add(t, "accY", accY);
  add(t, "accZ", accZ);
  add(t, "batteryAdc", batteryAdc);
  add(t, "batteryPercent", batteryPercent);
  add(t, "flagsRX", flagsRX);
  add(t, "tvRemote", tvRemote);
  add(t, "selector", selector);
  add(t, "leftMotSteps", leftMotSteps);
  add(t, "rightMotSteps", rightMotSteps);
  add(t, "robTheta", robTheta);
  add(t, "robXPos", robXPos);
  add(t, "robYPos", robYPos);
  return t;
}

// The entries of `after` that differ from `before`, with their new values.
Table changes(const Table &before, const Table &after) {
  Table changed;
  for (const auto &[name, value] : after) {
    if (before.at(name) != value) changed[name] = value;
  }
  return changed;
}

// Values no reply in these tests carries, so that a field left alone keeps a value of its own.
constexpr std::int32_t kMarker = 0x5A5A5A5A;
constexpr std::uint8_t kByteMarker = 0xA5;

template <class T, std::size_t N> void mark(std::atomic<T> (&fields)[N], T value) {
  for (auto &field : fields) put(field, value);
}
template <class T, std::size_t N, std::size_t M> void mark(std::atomic<T> (&fields)[N][M], T value) {
  for (auto &row : fields) mark(row, value);
}

void markTheTable() {
  mark(proxValue, kMarker);
  mark(proxAmbientValue, kMarker);
  mark(groundValue, kMarker);
  mark(groundAmbientValue, kMarker);
  mark(accX, kMarker);
  mark(accY, kMarker);
  mark(accZ, kMarker);
  mark(batteryAdc, static_cast<std::uint32_t>(kMarker));
  mark(batteryPercent, 77U);
  mark(flagsRX, kByteMarker);
  mark(tvRemote, kByteMarker);
  mark(selector, kByteMarker);
  mark(leftMotSteps, kMarker);
  mark(rightMotSteps, kMarker);
  mark(robTheta, kMarker);
  mark(robXPos, kMarker);
  mark(robYPos, kMarker);
  mark(deliveryState, kDeliveryTwoSent);
}

void putBlock(int slot, const Block &block) {
  std::memcpy(RX_buffer + kBlockSize * slot, block.data(), kBlockSize);
}

// ---------------------------------------------------------------------------------------------
// One block of each type with every field distinct: which fields it fills, and with what
// ---------------------------------------------------------------------------------------------

struct TypeCase {
  const char *name;
  Block block;
  // The fields of robot r that the block sets, as (field, entry or -1, value).
  struct Value {
    const char *name;
    int entry;
    double value;
  };
  std::vector<Value> fields;

  Table expectedFor(int r) const {
    Table t;
    for (const Value &f : fields) t[f.entry < 0 ? key(f.name, r) : key(f.name, r, f.entry)] = f.value;
    return t;
  }
};
void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

// Byte 15 is 0xEE in the two types that do not use it.
constexpr int kProx7 = -31210; // 0x8616 as a signed word
const TypeCase kProxBlock{
    "prox",
    {3, 0x10, 0x00, 0x11, 0x01, 0x12, 0x02, 0x13, 0x03, 0x14, 0x04, 0x15, 0x05, 0x16, 0x86, 0x07},
    {{"proxValue", 0, 0x0010},
     {"proxValue", 1, 0x0111},
     {"proxValue", 2, 0x0212},
     {"proxValue", 3, 0x0313},
     {"proxValue", 5, 0x0414},
     {"proxValue", 6, 0x0515},
     {"proxValue", 7, kProx7},
     {"flagsRX", -1, 0x07}}};
const TypeCase kGroundBlock{
    "ground",
    {4, 0x20, 0x00, 0x21, 0x01, 0x22, 0x02, 0x23, 0x03, 0x24, 0x04, 0x25, 0xFF, 0x26, 0x80, 0x9C},
    {{"proxValue", 4, 0x0020},
     {"groundValue", 0, 0x0121},
     {"groundValue", 1, 0x0222},
     {"groundValue", 2, 0x0323},
     {"groundValue", 3, 0x0424},
     {"accX", -1, -219},   // 0xFF25
     {"accY", -1, -32730}, // 0x8026
     {"tvRemote", -1, 0x9C}}};
const TypeCase kProxAmbientBlock{
    "prox_ambient",
    {5, 0x30, 0x00, 0x31, 0x01, 0x32, 0x02, 0x33, 0x03, 0x34, 0x04, 0x35, 0x05, 0x36, 0x06, 0x0C},
    {{"proxAmbientValue", 0, 0x0030},
     {"proxAmbientValue", 1, 0x0131},
     {"proxAmbientValue", 2, 0x0232},
     {"proxAmbientValue", 3, 0x0333},
     {"proxAmbientValue", 5, 0x0434},
     {"proxAmbientValue", 6, 0x0535},
     {"proxAmbientValue", 7, 0x0636},
     {"selector", -1, 0x0C}}};
const TypeCase kGroundAmbientBlock{
    "ground_ambient",
    {6, 0x40, 0x00, 0x41, 0x01, 0x42, 0x02, 0x43, 0x03, 0x44, 0x04, 0x45, 0xF0, 0x34, 0x02, 0xEE},
    {{"proxAmbientValue", 4, 0x0040},
     {"groundAmbientValue", 0, 0x0141},
     {"groundAmbientValue", 1, 0x0242},
     {"groundAmbientValue", 2, 0x0343},
     {"groundAmbientValue", 3, 0x0444},
     {"accZ", -1, -4027}, // 0xF045
     {"batteryAdc", -1, 0x0234}}};
const TypeCase kOdomBlock{
    "odom",
    {7, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x0E, 0x01, 0x18, 0xF1, 0xFF, 0x7F, 0xEE},
    {{"leftMotSteps", -1, 0x04030201},
     {"rightMotSteps", -1, -1},
     {"robTheta", -1, 27}, // 270 tenths
     {"robXPos", -1, -3816},
     {"robYPos", -1, 32767}}};

// ---------------------------------------------------------------------------------------------
// Decoding straight from RX_buffer
// ---------------------------------------------------------------------------------------------

class ReplyPacket : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    markTheTable();
  }
};

// The decoding step for a reply of `bytes` bytes in RX_buffer, after a packet to the rows' addresses.
int decodeReply(std::uint32_t group, int bytes = kReplyLength) {
  BuiltPacket packet;
  for (int k = 0; k < 4; ++k) packet.addresses[k] = get(robotAddress[static_cast<int>(group) * 4 + k]);
  return processReplyPacket(group, packet, bytes);
}

class EveryBlockType : public ReplyPacket,
                       public testing::WithParamInterface<std::tuple<TypeCase, int, std::uint32_t>> {};

// The block in slot k of group g fills exactly its type's fields of row 4g + k and confirms that robot's
// delivery; the other three blocks read "no answer" and count one error each.
TEST_P(EveryBlockType, FillsItsOwnFieldsOfItsOwnRowAndNothingElse) {
  const auto &[type, slot, group] = GetParam();
  const int r = static_cast<int>(group) * 4 + slot;
  putBlock(slot, type.block);
  const Table before = snapshot();
  decodeReply(group);

  Table expected = type.expectedFor(r);
  expected[key("deliveryState", r)] = kDeliveryConfirmed;
  for (int k = 0; k < 4; ++k) {
    if (k != slot) expected[key("failedExchanges", static_cast<int>(group) * 4 + k)] = 1;
  }
  EXPECT_EQ(changes(before, snapshot()), expected);
}

INSTANTIATE_TEST_SUITE_P(Decode, EveryBlockType,
                         testing::Combine(testing::Values(kProxBlock, kGroundBlock, kProxAmbientBlock,
                                                          kGroundAmbientBlock, kOdomBlock),
                                          testing::Values(0, 1, 2, 3), testing::Values(0U, 3U, 24U)),
                         [](const auto &param) {
                           return std::string(std::get<0>(param.param).name) + "_slot" +
                                  std::to_string(std::get<1>(param.param)) + "_group" +
                                  std::to_string(std::get<2>(param.param));
                         });

// The encodings at their edges, one field at a time.
struct EncodingCase {
  const char *name;
  std::uint8_t type;
  int offset;
  std::vector<std::uint8_t> bytes;
  const char *field;
  int entry; // -1 for a single-valued field
  double value;
};
void PrintTo(const EncodingCase &c, std::ostream *os) { *os << c.name; }
class Encoding : public ReplyPacket, public testing::WithParamInterface<EncodingCase> {};

TEST_P(Encoding, DecodesTheTransmittedValue) {
  const EncodingCase c = GetParam();
  Block block{};
  block[0] = c.type;
  std::memcpy(&block[static_cast<std::size_t>(c.offset)], c.bytes.data(), c.bytes.size());
  putBlock(1, block);
  decodeReply(5);
  const int r = 21;
  EXPECT_EQ(snapshot().at(c.entry < 0 ? key(c.field, r) : key(c.field, r, c.entry)), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Decode, Encoding,
    testing::Values(
        // A signed word, low byte first: the low byte unsigned, the high byte signed.
        EncodingCase{"word_4660", 3, 1, {0x34, 0x12}, "proxValue", 0, 4660},
        EncodingCase{"word_minus_1", 3, 1, {0xFF, 0xFF}, "proxValue", 0, -1},
        EncodingCase{"word_minimum", 3, 1, {0x00, 0x80}, "proxValue", 0, -32768},
        EncodingCase{"word_maximum", 3, 1, {0xFF, 0x7F}, "proxValue", 0, 32767},
        EncodingCase{"word_low_byte_unsigned", 3, 13, {0x80, 0x00}, "proxValue", 7, 128},
        EncodingCase{"acc_x_128", 4, 11, {0x80, 0x00}, "accX", -1, 128},
        EncodingCase{"acc_x_minus_128", 4, 11, {0x80, 0xFF}, "accX", -1, -128},
        EncodingCase{"acc_y_minimum", 4, 13, {0x00, 0x80}, "accY", -1, -32768},
        EncodingCase{"acc_z_minus_1", 6, 11, {0xFF, 0xFF}, "accZ", -1, -1},
        // The battery field is unsigned, but the word is widened with its sign first.
        EncodingCase{"battery_all_ones", 6, 13, {0xFF, 0xFF}, "batteryAdc", -1, 4294967295.0},
        EncodingCase{"battery_minimum", 6, 13, {0x00, 0x80}, "batteryAdc", -1, 4294934528.0},
        EncodingCase{"battery_full", 6, 13, {0xA6, 0x03}, "batteryAdc", -1, 934},
        // The heading comes in tenths and is kept in whole units, truncated toward zero.
        EncodingCase{"theta_270", 7, 9, {0x0E, 0x01}, "robTheta", -1, 27},
        EncodingCase{"theta_minus_7", 7, 9, {0xF9, 0xFF}, "robTheta", -1, 0},
        EncodingCase{"theta_minus_15", 7, 9, {0xF1, 0xFF}, "robTheta", -1, -1},
        EncodingCase{"theta_minus_3816", 7, 9, {0x18, 0xF1}, "robTheta", -1, -381},
        EncodingCase{"theta_9", 7, 9, {0x09, 0x00}, "robTheta", -1, 0},
        EncodingCase{"theta_minimum", 7, 9, {0x00, 0x80}, "robTheta", -1, -3276},
        EncodingCase{"theta_maximum", 7, 9, {0xFF, 0x7F}, "robTheta", -1, 3276},
        EncodingCase{"x_is_not_scaled", 7, 11, {0x0E, 0x01}, "robXPos", -1, 270},
        EncodingCase{"y_minus_1", 7, 13, {0xFF, 0xFF}, "robYPos", -1, -1},
        // Step counters: four bytes, least significant first, all 32 bits kept.
        EncodingCase{"steps_0x04030201", 7, 1, {0x01, 0x02, 0x03, 0x04}, "leftMotSteps", -1, 67305985},
        EncodingCase{"steps_all_ones", 7, 1, {0xFF, 0xFF, 0xFF, 0xFF}, "leftMotSteps", -1, -1},
        EncodingCase{"steps_minimum", 7, 5, {0x00, 0x00, 0x00, 0x80}, "rightMotSteps", -1, -2147483648.0},
        EncodingCase{"steps_maximum", 7, 5, {0xFF, 0xFF, 0xFF, 0x7F}, "rightMotSteps", -1, 2147483647},
        EncodingCase{"steps_high_byte_alone", 7, 5, {0x00, 0x00, 0x00, 0x01}, "rightMotSteps", -1, 16777216},
        // Byte 15: one unsigned byte, unchanged.
        EncodingCase{"status_byte", 3, 15, {0xFF}, "flagsRX", -1, 255},
        EncodingCase{"tv_remote_byte", 4, 15, {0x80}, "tvRemote", -1, 128},
        EncodingCase{"selector_byte", 5, 15, {0x0F}, "selector", -1, 15}),
    [](const testing::TestParamInfo<EncodingCase> &param) { return param.param.name; });

// Proximity sensor 4 travels in the ground block, ambient proximity 4 in the ground-ambient block: the two
// blocks of each pair together fill all eight entries, and the queries read the assembled rows.
TEST_F(ReplyPacket, ProximityFourComesOnlyWithTheGroundBlocks) {
  registerRobots({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0909});
  const auto exchangeOne = [](const TypeCase &type) {
    std::memset(RX_buffer, 0, sizeof RX_buffer);
    putBlock(1, type.block);
    decodeReply(2);
  };
  int row[8];

  exchangeOne(kProxBlock);
  getAllProximity(0x0909, row);
  EXPECT_EQ(std::vector<int>(row, row + 8),
            (std::vector<int>{0x0010, 0x0111, 0x0212, 0x0313, kMarker, 0x0414, 0x0515, kProx7}));
  exchangeOne(kGroundBlock);
  getAllProximity(0x0909, row);
  EXPECT_EQ(std::vector<int>(row, row + 8),
            (std::vector<int>{0x0010, 0x0111, 0x0212, 0x0313, 0x0020, 0x0414, 0x0515, kProx7}));

  exchangeOne(kGroundAmbientBlock);
  getAllProximityAmbient(0x0909, row);
  EXPECT_EQ(std::vector<int>(row, row + 8),
            (std::vector<int>{kMarker, kMarker, kMarker, kMarker, 0x0040, kMarker, kMarker, kMarker}));
  exchangeOne(kProxAmbientBlock);
  getAllProximityAmbient(0x0909, row);
  EXPECT_EQ(std::vector<int>(row, row + 8),
            (std::vector<int>{0x0030, 0x0131, 0x0232, 0x0333, 0x0040, 0x0434, 0x0535, 0x0636}));
}

// A type above 7 is an answer that carries nothing: it confirms a delivery sent twice, counts no error and
// changes no field, whatever its payload.
TEST_F(ReplyPacket, AnAnswerWithoutDataConfirmsAndChangesNoField) {
  for (std::uint8_t type : std::initializer_list<std::uint8_t>{0x08, 0x80, 0x83, 0xFF}) {
    markTheTable();
    Block block;
    block.fill(0x11);
    block[0] = type;
    for (int k = 0; k < 4; ++k) putBlock(k, block);
    put(deliveryState[16], kDeliveryReset);
    put(deliveryState[17], kDeliveryOneSent);
    put(deliveryState[19], kDeliveryConfirmed);
    const Table before = snapshot();

    decodeReply(4);
    EXPECT_EQ(changes(before, snapshot()), (Table{{"deliveryState[18]", kDeliveryConfirmed}}))
        << "type " << int{type} << ": only the robot sent twice is confirmed";
  }
}

// Types 0, 1 and 2 mean the robot did not answer: one error each, and the payload, however valid it looks,
// is not decoded.
TEST_F(ReplyPacket, NoAnswerCountsOneErrorAndChangesNothingElse) {
  const std::uint8_t types[] = {0, 1, 2, 0};
  for (int k = 0; k < 4; ++k) {
    Block block = kProxBlock.block;
    block[0] = types[k];
    putBlock(k, block);
    put(periodCounts[8 + k], ExchangeCounts{0, 5, 5});
  }
  const Table before = snapshot();
  decodeReply(2);
  EXPECT_EQ(changes(before, snapshot()), (Table{{"failedExchanges[8]", 6},
                                                {"failedExchanges[9]", 6},
                                                {"failedExchanges[10]", 6},
                                                {"failedExchanges[11]", 6}}));
}

TEST_F(ReplyPacket, AProxBlockForSlotTwoOfGroupThreeWritesRowFourteenOnly) {
  std::memset(RX_buffer, 0, sizeof RX_buffer);
  putBlock(2, kProxBlock.block);
  const Table before = snapshot();
  decodeReply(3);

  Table expected = kProxBlock.expectedFor(14);
  expected["deliveryState[14]"] = kDeliveryConfirmed;
  expected["failedExchanges[12]"] = 1;
  expected["failedExchanges[13]"] = 1;
  expected["failedExchanges[15]"] = 1;
  EXPECT_EQ(changes(before, snapshot()), expected);
}

TEST_F(ReplyPacket, TheSameRobotAnsweringEveryTypeInTurnEndsWithEveryField) {
  for (const TypeCase *type :
       {&kProxBlock, &kGroundBlock, &kProxAmbientBlock, &kGroundAmbientBlock, &kOdomBlock}) {
    std::memset(RX_buffer, 0, sizeof RX_buffer);
    putBlock(0, type->block);
    decodeReply(0);
  }
  Table expected;
  for (const TypeCase *type :
       {&kProxBlock, &kGroundBlock, &kProxAmbientBlock, &kGroundAmbientBlock, &kOdomBlock}) {
    expected.merge(type->expectedFor(0));
  }
  const Table now = snapshot();
  for (const auto &[name, value] : expected) EXPECT_EQ(now.at(name), value) << name;
  EXPECT_EQ(now.at("failedExchanges[0]"), 0);
  EXPECT_EQ(now.at("failedExchanges[1]"), 5) << "five replies without a block for slot 1";
}

// ---------------------------------------------------------------------------------------------
// Replies through the virtual base station
// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> replyOf(const Block &b0, const Block &b1, const Block &b2, const Block &b3) {
  std::vector<std::uint8_t> reply;
  for (const Block *b : {&b0, &b1, &b2, &b3}) reply.insert(reply.end(), b->begin(), b->end());
  return reply;
}

const Block kNoAnswer{};

class ReplyOnTheWire : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    markTheTable();
  }

  // One exchange for `group` as the cycle runs it, minus the bookkeeping of the send; returns the bytes
  // received, what the receive printed on standard output and standard error, and the table as it stood
  // before the receive (the build of the packet counts it against calibration requests).
  struct Received {
    int bytes;
    std::string out, err;
    Table beforeReceive;
  };
  Received exchange(std::uint32_t group) {
    const BuiltPacket packet = buildCommandPacket(group);
    EXPECT_TRUE(sendCommandPacket());
    Received r;
    r.beforeReceive = snapshot();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.bytes = receiveReplyPacket();
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    processReplyPacket(group, packet, r.bytes);
    return r;
  }
};

// The station plays the robots: a slot whose address is set answers with a proximity block that
// carries its own address and slot number; an empty slot stays silent.
TEST_F(ReplyOnTheWire, EachBlockAnswersTheRobotOfItsSlot) {
  station.setResponder([](std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> reply(kReplyLength, 0);
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t high = command[static_cast<std::size_t>(14 + 15 * k)];
      const std::uint8_t low = command[static_cast<std::size_t>(15 + 15 * k)];
      if (high == 0 && low == 0) continue;
      std::uint8_t *block = &reply[static_cast<std::size_t>(16 * k)];
      block[0] = 3;
      block[1] = low;
      block[2] = high;
      block[15] = static_cast<std::uint8_t>(k);
    }
    return reply;
  });
  registerRobots({0, 0, 0, 0, 0x0401, 0x0502, 0, 0x0703});
  const Received r = exchange(1);
  EXPECT_EQ(r.bytes, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  Table expected{{"proxValue[4][0]", 0x0401}, {"proxValue[4][1]", 0},      {"proxValue[4][2]", 0},
                 {"proxValue[4][3]", 0},      {"proxValue[4][5]", 0},      {"proxValue[4][6]", 0},
                 {"proxValue[4][7]", 0},      {"flagsRX[4]", 0},           {"deliveryState[4]", 3},
                 {"proxValue[5][0]", 0x0502}, {"proxValue[5][1]", 0},      {"proxValue[5][2]", 0},
                 {"proxValue[5][3]", 0},      {"proxValue[5][5]", 0},      {"proxValue[5][6]", 0},
                 {"proxValue[5][7]", 0},      {"flagsRX[5]", 1},           {"deliveryState[5]", 3},
                 {"failedExchanges[6]", 1},   {"proxValue[7][0]", 0x0703}, {"proxValue[7][1]", 0},
                 {"proxValue[7][2]", 0},      {"proxValue[7][3]", 0},      {"proxValue[7][5]", 0},
                 {"proxValue[7][6]", 0},      {"proxValue[7][7]", 0},      {"flagsRX[7]", 3},
                 {"deliveryState[7]", 3}};
  EXPECT_EQ(changes(r.beforeReceive, snapshot()), expected);
}

TEST_F(ReplyOnTheWire, EveryBlockTypeArrivesIntoItsFields) {
  const std::vector<std::vector<std::uint8_t>> replies{
      replyOf(kProxBlock.block, kGroundBlock.block, kProxAmbientBlock.block, kGroundAmbientBlock.block),
      replyOf(kOdomBlock.block, Block{0x83}, kNoAnswer, kProxBlock.block)};
  // The station calls a copy of the responder each time: the count lives outside it.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  station.setResponder(
      [replies, next](std::span<const std::uint8_t>) { return replies.at((*next)++ % replies.size()); });

  Received r = exchange(6);
  ASSERT_EQ(r.bytes, 64);
  Table expected;
  expected.merge(kProxBlock.expectedFor(24));
  expected.merge(kGroundBlock.expectedFor(25));
  expected.merge(kProxAmbientBlock.expectedFor(26));
  expected.merge(kGroundAmbientBlock.expectedFor(27));
  for (int row = 24; row < 28; ++row) expected[key("deliveryState", row)] = kDeliveryConfirmed;
  EXPECT_EQ(changes(r.beforeReceive, snapshot()), expected);

  markTheTable();
  r = exchange(7);
  ASSERT_EQ(r.bytes, 64);
  expected = kOdomBlock.expectedFor(28);
  expected.merge(kProxBlock.expectedFor(31));
  expected["deliveryState[28]"] = kDeliveryConfirmed;
  expected["deliveryState[29]"] = kDeliveryConfirmed;
  expected["failedExchanges[30]"] = 1;
  expected["deliveryState[31]"] = kDeliveryConfirmed;
  EXPECT_EQ(changes(r.beforeReceive, snapshot()), expected);
}

TEST_F(ReplyOnTheWire, ABaseStationWhoseRobotsAllStaySilentCostsFourErrorsAndNoMessage) {
  const Received r = exchange(0); // the default reply: 64 zero bytes
  EXPECT_EQ(r.bytes, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(changes(r.beforeReceive, snapshot()), (Table{{"failedExchanges[0]", 1},
                                                         {"failedExchanges[1]", 1},
                                                         {"failedExchanges[2]", 1},
                                                         {"failedExchanges[3]", 1}}));
}

// A receive that failed leaves the previous reply in the buffer; it must not be decoded a second time.
TEST_F(ReplyOnTheWire, AFailedReceiveCountsFourErrorsChangesNoFieldAndSaysSoOnce) {
  station.setResponder([](std::span<const std::uint8_t>) {
    return replyOf(kProxBlock.block, kGroundBlock.block, kOdomBlock.block, kProxAmbientBlock.block);
  });
  ASSERT_EQ(exchange(0).bytes, 64);
  markTheTable();

  station.setInFault({.kind = sim::FaultKind::Fail, .every = 1, .status = -EPIPE});
  const Received r = exchange(0);
  EXPECT_EQ(r.bytes, 0);
  EXPECT_EQ(r.out, "receive error!\n");
  EXPECT_EQ(r.err, "bulk read error -9\n");
  EXPECT_EQ(changes(r.beforeReceive, snapshot()), (Table{{"failedExchanges[0]", 1},
                                                         {"failedExchanges[1]", 1},
                                                         {"failedExchanges[2]", 1},
                                                         {"failedExchanges[3]", 1}}));
}

// A short reply is still decoded as far as it came: the two blocks that arrived count, the two that did
// not read "no answer".
TEST_F(ReplyOnTheWire, AShortReplyDecodesTheBlocksThatArrived) {
  station.setResponder([](std::span<const std::uint8_t>) {
    return replyOf(kProxBlock.block, kGroundBlock.block, kOdomBlock.block, kProxAmbientBlock.block);
  });
  station.setInFault({.kind = sim::FaultKind::Short, .every = 1, .shortLength = 32});
  const Received r = exchange(2);
  EXPECT_EQ(r.bytes, 32);
  EXPECT_EQ(r.out, "receive error!\n");
  EXPECT_EQ(r.err, "short read (0)\n");

  Table expected = kProxBlock.expectedFor(8);
  expected.merge(kGroundBlock.expectedFor(9));
  expected["deliveryState[8]"] = kDeliveryConfirmed;
  expected["deliveryState[9]"] = kDeliveryConfirmed;
  expected["failedExchanges[10]"] = 1;
  expected["failedExchanges[11]"] = 1;
  EXPECT_EQ(changes(r.beforeReceive, snapshot()), expected);
}

// A reply cut short inside a block: the buffer still holds the rest of the previous reply, which was group
// 0's. The block that arrived in part must not pass for an answer of row 5 (that would give it row 1's
// readings, one of them torn, confirm its delivery and refresh its answer age): it is no answer.
TEST_F(ReplyOnTheWire, ABlockCutShortIsNoAnswerForItsRobot) {
  station.setResponder([](std::span<const std::uint8_t>) {
    return replyOf(kProxBlock.block, kProxBlock.block, kProxBlock.block, kProxBlock.block);
  });
  ASSERT_EQ(exchange(0).bytes, 64);
  markTheTable();
  for (int r = 4; r < 8; ++r) lastAnswerTime[r].store(0);

  station.setResponder([](std::span<const std::uint8_t>) {
    return replyOf(kGroundBlock.block, kGroundBlock.block, kGroundBlock.block, kGroundBlock.block);
  });
  station.setInFault({.kind = sim::FaultKind::Short, .every = 1, .shortLength = 20});
  const Received r = exchange(1);
  EXPECT_EQ(r.bytes, 20);
  EXPECT_EQ(r.out, "receive error!\n");

  Table expected = kGroundBlock.expectedFor(4);
  expected["deliveryState[4]"] = kDeliveryConfirmed;
  for (int row : {5, 6, 7}) expected[key("failedExchanges", row)] = 1;
  EXPECT_EQ(changes(r.beforeReceive, snapshot()), expected);
  EXPECT_NE(lastAnswerTime[4].load(), 0);
  EXPECT_EQ(lastAnswerTime[5].load(), 0) << "a block cut short is no answer";
}

} // namespace
