// The robot API end to end through the virtual base station: a command shows in the next command
// packet of its robot's group, byte for byte, and a reply block that the base station returns
// shows in the queries of the robot of its slot. The test thread plays the communication thread,
// one exchange cycle at a time.
#include "exchange.h"
#include "hex-diff.h"
#include "library-fixture.h"
#include "virtual-base-station.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace swarmlink;
using swarmlink::sim::RecordedPacket;
using swarmlink::test::samePacket;
using Bytes = std::vector<std::uint8_t>;

struct CaseName {
  template <class Case> std::string operator()(const testing::TestParamInfo<Case> &param) const {
    return param.param.name;
  }
};

// Two groups. Row 5 (group 1, slot 1) is the robot under test; row 6's address has bits above 16
// that the radio does not carry.
const std::vector<int> kAddresses = {0x0101, 0x0102, 0x0103, 0x0104, 0x0201, 0x0202, 0x10203, 0x0204};
constexpr int kRobot = 0x0202;
constexpr std::uint32_t kRobotGroup = 1;
constexpr int kRobotSlot = 1;

// Slot offsets within the 15 bytes of a slot.
enum SlotOffset : std::size_t {
  kRed = 0,
  kBlue = 1,
  kGreen = 2,
  kFlags0 = 3,
  kRightSpeed = 4,
  kLeftSpeed = 5,
  kSmallLeds = 6,
  kFlags1 = 7,
  kAddressHigh = 13,
  kAddressLow = 14,
};

// Low and high byte of a 16-bit word: the address bytes of a slot, the words of a reply block.
constexpr std::uint8_t lo(int v) { return static_cast<std::uint8_t>(v & 0xFF); }
constexpr std::uint8_t hi(int v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

std::size_t slotByte(int slot, SlotOffset offset) { return 1 + 15 * static_cast<std::size_t>(slot) + offset; }

// The packet a group of rows never written by a command goes out as: speeds 0 encoded as 0x80.
Bytes untouchedPacket(std::uint32_t group) {
  Bytes packet(64, 0);
  packet[0] = 0x27;
  for (int k = 0; k < 4; ++k) {
    const int address = kAddresses[4 * group + static_cast<std::size_t>(k)];
    packet[slotByte(k, kRightSpeed)] = 0x80;
    packet[slotByte(k, kLeftSpeed)] = 0x80;
    packet[slotByte(k, kAddressHigh)] = static_cast<std::uint8_t>(address >> 8);
    packet[slotByte(k, kAddressLow)] = static_cast<std::uint8_t>(address);
  }
  return packet;
}

Bytes recorded(const RecordedPacket &p) {
  return Bytes(p.bytes.begin(),
               p.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(p.length, 64)));
}

class ApiWire : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    registerRobots(kAddresses);
  }

  // One exchange cycle for `group`, as the communication thread runs it; returns the command packet
  // that reached the base station. Nothing may be printed: no send or receive error.
  Bytes exchange(std::uint32_t group) {
    const std::size_t before = station.packets().size();
    put(currPacketId, group);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    transferData();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    const std::vector<RecordedPacket> packets = station.packets();
    if (packets.size() != before + 1) {
      ADD_FAILURE() << "expected one command packet, the base station received " << packets.size() - before;
      return {};
    }
    EXPECT_EQ(packets.back().length, 64U);
    return recorded(packets.back());
  }
};

// ---------------------------------------------------------------------------------------------
// Commands on the wire
// ---------------------------------------------------------------------------------------------

struct SlotByte {
  SlotOffset offset;
  std::uint8_t value;
};

struct WireCommand {
  const char *name;
  void (*apply)(int robotAddr);
  std::vector<SlotByte> slot; // the bytes of the robot's slot that differ from an untouched row
};

void PrintTo(const WireCommand &c, std::ostream *os) { *os << c.name; }

constexpr unsigned char kWholeFlags[2] = {0x21, 0xFE};

void completePacket(int a) { setCompletePacket(a, 200, 150, 101, kWholeFlags, -128, 127, 0xA5); }

const WireCommand kWireCommands[] = {
    {"setLeftSpeed_20", [](int a) { setLeftSpeed(a, 20); }, {{kLeftSpeed, 0x94}}},
    {"setLeftSpeed_minus128", [](int a) { setLeftSpeed(a, -128); }, {{kLeftSpeed, 0x00}}},
    {"setRightSpeed_minus5", [](int a) { setRightSpeed(a, -5); }, {{kRightSpeed, 0x05}}},
    {"setRightSpeed_127", [](int a) { setRightSpeed(a, 127); }, {{kRightSpeed, 0xFF}}},
    {"setRed_cut_to_100", [](int a) { setRed(a, 150); }, {{kRed, 100}}},
    {"setBlue", [](int a) { setBlue(a, 20); }, {{kBlue, 20}}},
    {"setGreen", [](int a) { setGreen(a, 30); }, {{kGreen, 30}}},
    {"turnOnAllIRs", turnOnAllIRs, {{kFlags0, 0x03}}},
    {"enableTVRemote", enableTVRemote, {{kFlags0, 0x04}}},
    {"enableObstacleAvoidance", enableObstacleAvoidance, {{kFlags0, 0x40}}},
    {"enableCliffAvoidance", enableCliffAvoidance, {{kFlags0, 0x80}}},
    {"calibrateSensors", calibrateSensors, {{kFlags0, 0x10}}},
    {"startOdometryCalibration", startOdometryCalibration, {{kFlags1, 0x01}}},
    {"setSmallLed_5", [](int a) { setSmallLed(a, 5, 1); }, {{kSmallLeds, 0x20}}},
    {"turnOnSmallLeds", turnOnSmallLeds, {{kSmallLeds, 0xFF}}},
    {"setCompletePacket",
     completePacket,
     {{kRed, 200},
      {kBlue, 101},
      {kGreen, 150},
      {kFlags0, 0x21},
      {kRightSpeed, 0xFF},
      {kLeftSpeed, 0x00},
      {kSmallLeds, 0xA5},
      {kFlags1, 0xFE}}},
    // Asleep: the flag byte and the address only; the other values wait in the table.
    {"enableSleep_sends_the_sleep_form",
     [](int a) {
       completePacket(a);
       enableSleep(a);
     },
     {{kRightSpeed, 0x00}, {kLeftSpeed, 0x00}, {kFlags0, 0x08}}},
    {"disableSleep_sends_the_values_again",
     [](int a) {
       completePacket(a);
       enableSleep(a);
       disableSleep(a);
     },
     {{kRed, 200},
      {kBlue, 101},
      {kGreen, 150},
      {kFlags0, 0x00},
      {kRightSpeed, 0xFF},
      {kLeftSpeed, 0x00},
      {kSmallLeds, 0xA5},
      {kFlags1, 0xFE}}},
};

class CommandOnTheWire : public ApiWire, public testing::WithParamInterface<WireCommand> {};

TEST_P(CommandOnTheWire, GoesOutInTheNextCycleOfItsGroupOnly) {
  const WireCommand c = GetParam();
  c.apply(kRobot);

  // The other group's cycle carries nothing of it.
  EXPECT_TRUE(samePacket(untouchedPacket(0), exchange(0)));

  Bytes expected = untouchedPacket(kRobotGroup);
  for (const SlotByte &b : c.slot) expected[slotByte(kRobotSlot, b.offset)] = b.value;
  EXPECT_TRUE(samePacket(expected, exchange(kRobotGroup)));
}

INSTANTIATE_TEST_SUITE_P(ApiWire, CommandOnTheWire, testing::ValuesIn(kWireCommands), CaseName());

TEST_F(ApiWire, ColoursForAllReachEverySlotOfEveryGroup) {
  unsigned char red[8] = {0, 1, 2, 3, 100, 101, 200, 255};
  setRedForAll(red);
  setLeftSpeedForAll(std::array<signed char, 8>{-1, -2, -3, -4, 1, 2, 3, 4}.data());
  for (std::uint32_t group : {0U, 1U}) {
    Bytes expected = untouchedPacket(group);
    for (int k = 0; k < 4; ++k) {
      const auto i = static_cast<std::size_t>(4 * group) + static_cast<std::size_t>(k);
      expected[slotByte(k, kRed)] = red[i];
      const int left = group == 0 ? -(k + 1) : k + 1;
      expected[slotByte(k, kLeftSpeed)] =
          left < 0 ? static_cast<std::uint8_t>(-left) : static_cast<std::uint8_t>(left | 0x80);
    }
    EXPECT_TRUE(samePacket(expected, exchange(group))) << "group " << group;
  }
  EXPECT_EQ(red[5], 100); // cut in the caller's array too
  EXPECT_EQ(red[7], 100);
}

// A request goes out in the next three packets of the robot's group, whatever the other groups do.
TEST_F(ApiWire, CalibrationRequestsTravelInTheNextThreePacketsOfTheirGroup) {
  // Let the counters run first: the request must start its own count.
  for (int n = 0; n < 5; ++n) exchange(kRobotGroup);
  calibrateSensors(kRobot);
  startOdometryCalibration(kRobot);
  const std::size_t flags0 = slotByte(kRobotSlot, kFlags0);
  const std::size_t flags1 = slotByte(kRobotSlot, kFlags1);
  for (int n = 0; n < 3; ++n) {
    exchange(0);
    const Bytes packet = exchange(kRobotGroup);
    ASSERT_EQ(packet.size(), 64U);
    EXPECT_EQ(packet[flags0], 0x10) << "packet " << n;
    EXPECT_EQ(packet[flags1], 0x01) << "packet " << n;
  }
  const Bytes fourth = exchange(kRobotGroup);
  ASSERT_EQ(fourth.size(), 64U);
  EXPECT_EQ(fourth[flags0], 0x00);
  EXPECT_EQ(fourth[flags1], 0x00);
  EXPECT_EQ(getFlagTX(kRobot, 0), 0);
  EXPECT_EQ(getFlagTX(kRobot, 1), 0);
}

// A request bit in a whole flag byte is a request like calibrateSensors': with the counter long
// past 2 it still goes out in three packets.
TEST_F(ApiWire, RequestBitsOfACompletePacketGoOutInThreePackets) {
  for (int n = 0; n < 5; ++n) exchange(kRobotGroup);
  const unsigned char flags[2] = {0x10, 0x01};
  setCompletePacket(kRobot, 0, 0, 0, flags, 0, 0, 0);
  const std::size_t flags0 = slotByte(kRobotSlot, kFlags0);
  const std::size_t flags1 = slotByte(kRobotSlot, kFlags1);
  for (int n = 0; n < 3; ++n) {
    const Bytes carrying = exchange(kRobotGroup);
    ASSERT_EQ(carrying.size(), 64U);
    EXPECT_EQ(carrying[flags0], 0x10) << "packet " << n;
    EXPECT_EQ(carrying[flags1], 0x01) << "packet " << n;
  }
  const Bytes fourth = exchange(kRobotGroup);
  ASSERT_EQ(fourth.size(), 64U);
  EXPECT_EQ(fourth[flags0], 0x00);
  EXPECT_EQ(fourth[flags1], 0x00);
}

// Asking again while the first packet of the previous request is on its way: that packet left
// before the second request and cannot count for it, so three more packets must carry the bit.
struct RepeatedRequest {
  const char *name;
  void (*request)(int robotAddr);
  SlotOffset flagByte;
  std::uint8_t bit;
};

void PrintTo(const RepeatedRequest &c, std::ostream *os) { *os << c.name; }

const RepeatedRequest kRepeatedRequests[] = {
    {"calibrateSensors", calibrateSensors, kFlags0, 0x10},
    {"startOdometryCalibration", startOdometryCalibration, kFlags1, 0x01},
};

class RepeatedCalibrationRequest : public ApiWire, public testing::WithParamInterface<RepeatedRequest> {
 protected:
  // Which of the recorded packets of the robot's group carried the bit, as a string of 1 and 0.
  std::string carried() const {
    std::string pattern;
    for (const RecordedPacket &p : station.packets()) {
      if (p.bytes[slotByte(kRobotSlot, kAddressLow)] != lo(kRobot)) continue;
      pattern += (p.bytes[slotByte(kRobotSlot, GetParam().flagByte)] & GetParam().bit) != 0 ? '1' : '0';
    }
    return pattern;
  }
};

TEST_P(RepeatedCalibrationRequest, AfterTheFirstPacketOfTheLastWasSentGoesOutThreeMoreTimes) {
  const RepeatedRequest c = GetParam();
  for (int n = 0; n < 5; ++n) exchange(kRobotGroup);
  station.clearPackets();
  c.request(kRobot);
  // The steps of one cycle, with the second request once its first packet is on the wire.
  put(currPacketId, kRobotGroup);
  const BuiltPacket packet = buildCommandPacket(kRobotGroup);
  const bool sent = sendCommandPacket();
  c.request(kRobot);
  recordSend(kRobotGroup, packet, sent);
  const int replyBytes = receiveReplyPacket();
  processReplyPacket(kRobotGroup, packet, replyBytes);
  retireCalibrationRequests(kRobotGroup);
  for (int n = 0; n < 4; ++n) exchange(kRobotGroup);
  EXPECT_EQ(carried(), "11110");
}

// The same with the second request made by another thread while the send is in flight, as an
// application thread lands in the communication thread's cycle.
TEST_P(RepeatedCalibrationRequest, MadeDuringTheSendOfTheFirstPacketOfTheLastGoesOutThreeMoreTimes) {
  const RepeatedRequest c = GetParam();
  for (int n = 0; n < 5; ++n) exchange(kRobotGroup);
  station.clearPackets();
  c.request(kRobot);
  bool first = true;
  station.setResponder([&first, c](std::span<const std::uint8_t>) {
    if (first) c.request(kRobot);
    first = false;
    return Bytes(64, 0);
  });
  for (int n = 0; n < 5; ++n) exchange(kRobotGroup);
  station.setResponder(nullptr);
  EXPECT_EQ(carried(), "11110");
}

INSTANTIATE_TEST_SUITE_P(ApiWire, RepeatedCalibrationRequest, testing::ValuesIn(kRepeatedRequests),
                         CaseName());

// ---------------------------------------------------------------------------------------------
// Replies to the queries
// ---------------------------------------------------------------------------------------------

using Block = std::array<std::uint8_t, 16>;

struct ReplyCase {
  const char *name;
  Block block;
  void (*check)(int robotAddr);
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

const ReplyCase kReplies[] = {
    {"proximity_and_status",
     {3, lo(100), hi(100), lo(-2), hi(-2), lo(300), hi(300), lo(4000), hi(4000), lo(5), hi(5), lo(-32768),
      hi(-32768), lo(32767), hi(32767), 0x05},
     [](int a) {
       const int expected[8] = {100, -2, 300,    4000,
                                0,   5,  -32768, 32767}; // entry 4 comes with the ground block
       for (int i = 0; i < 8; ++i) EXPECT_EQ(getProximity(a, i), expected[i]) << i;
       int all[8] = {};
       getAllProximity(a, all);
       for (int i = 0; i < 8; ++i) EXPECT_EQ(all[i], expected[i]) << i;
       EXPECT_EQ(getFlagRX(a), 0x05);
       EXPECT_EQ(robotIsCharging(a), 1);
       EXPECT_EQ(buttonIsPressed(a), 0);
       EXPECT_EQ(robotIsCharged(a), 1);
     }},
    {"ground_and_acceleration",
     {4, lo(444), hi(444), lo(10), hi(10), lo(20), hi(20), lo(-30), hi(-30), lo(40), hi(40), lo(-100),
      hi(-100), lo(100), hi(100), 0xC1},
     [](int a) {
       EXPECT_EQ(getProximity(a, 4), 444);
       const int ground[4] = {10, 20, -30, 40};
       for (int i = 0; i < 4; ++i) EXPECT_EQ(getGround(a, i), ground[i]) << i;
       EXPECT_EQ(getAccX(a), -100);
       EXPECT_EQ(getAccY(a), 100);
       EXPECT_EQ(getVerticalAngle(a), 315);
       EXPECT_EQ(getTVRemoteCommand(a), 0xC1);
     }},
    {"ambient_and_selector",
     {5, lo(1), hi(1), lo(2), hi(2), lo(3), hi(3), lo(4), hi(4), lo(6), hi(6), lo(7), hi(7), lo(-8), hi(-8),
      0xFF},
     [](int a) {
       const int expected[8] = {1, 2, 3, 4, 0, 6, 7, -8};
       for (int i = 0; i < 8; ++i) EXPECT_EQ(getProximityAmbient(a, i), expected[i]) << i;
       EXPECT_EQ(getSelector(a), 255);
     }},
    {"ground_ambient_and_battery",
     {6, lo(555), hi(555), lo(11), hi(11), lo(12), hi(12), lo(13), hi(13), lo(-14), hi(-14), lo(-999),
      hi(-999), lo(857), hi(857), 0},
     [](int a) {
       EXPECT_EQ(getProximityAmbient(a, 4), 555);
       const int ground[4] = {11, 12, 13, -14};
       int all[4] = {};
       getAllGroundAmbient(a, all);
       for (int i = 0; i < 4; ++i) {
         EXPECT_EQ(getGroundAmbient(a, i), ground[i]) << i;
         EXPECT_EQ(all[i], ground[i]) << i;
       }
       EXPECT_EQ(getAccZ(a), -999);
       EXPECT_EQ(getBatteryPercent(a), 0); // not computed before a reading is asked for
       EXPECT_EQ(getBatteryAdc(a), 857);
       EXPECT_EQ(getBatteryPercent(a), 50);
     }},
    {"odometry",
     {7, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, lo(-1805), hi(-1805), lo(-250), hi(-250), lo(1234),
      hi(1234), 0},
     [](int a) {
       EXPECT_EQ(getLeftMotSteps(a), 0x12345678);
       EXPECT_EQ(getRightMotSteps(a), -2);
       EXPECT_EQ(getOdomTheta(a), -180); // tenths of a degree, truncated toward zero
       EXPECT_EQ(getOdomXpos(a), -250);
       EXPECT_EQ(getOdomYpos(a), 1234);
     }},
};

class ReplyToTheQueries : public ApiWire, public testing::WithParamInterface<ReplyCase> {};

// The base station answers in the block of the slot that carried the robot's address.
TEST_P(ReplyToTheQueries, ReachesTheQueriesOfTheRobotInItsSlot) {
  const ReplyCase c = GetParam();
  const Block block = c.block;
  station.setResponder([block](std::span<const std::uint8_t> command) {
    Bytes reply(64, 0);
    for (std::size_t k = 0; k < 4 && command.size() >= 61; ++k) {
      if (command[slotByte(static_cast<int>(k), kAddressHigh)] == hi(kRobot) &&
          command[slotByte(static_cast<int>(k), kAddressLow)] == lo(kRobot))
        std::copy(block.begin(), block.end(), reply.begin() + static_cast<std::ptrdiff_t>(16 * k));
    }
    return reply;
  });

  exchange(0);
  EXPECT_EQ(getProximity(kRobot, 0), 0); // group 0 does not carry the robot
  exchange(kRobotGroup);
  c.check(kRobot);

  // The neighbours in the group heard nothing and count a failed exchange.
  for (int neighbour : {0x0201, 0x10203, 0x0204}) {
    const int r = getIdFromAddress(neighbour);
    EXPECT_EQ(get(periodCounts[r]).failed, 1) << neighbour;
    EXPECT_EQ(get(proxValue[r][0]), 0) << neighbour;
    EXPECT_EQ(getFlagRX(neighbour), 0) << neighbour;
  }
  EXPECT_EQ(get(periodCounts[5]).failed, 0);
}

INSTANTIATE_TEST_SUITE_P(ApiWire, ReplyToTheQueries, testing::ValuesIn(kReplies), CaseName());

TEST_F(ApiWire, WholeTableCopiesShowTheRepliesOfEveryGroup) {
  // Every robot answers with proximity values made of its slot's address.
  station.setResponder([](std::span<const std::uint8_t> command) {
    Bytes reply(64, 0);
    for (std::size_t k = 0; k < 4 && command.size() >= 61; ++k) {
      const int address = command[slotByte(static_cast<int>(k), kAddressHigh)] << 8 |
                          command[slotByte(static_cast<int>(k), kAddressLow)];
      std::uint8_t *block = reply.data() + 16 * k;
      block[0] = 3;
      for (int n = 0; n < 7; ++n) {
        block[1 + 2 * n] = lo(address + n);
        block[2 + 2 * n] = hi(address + n);
      }
    }
    return reply;
  });
  exchange(0);
  exchange(1);

  int rows[kMaxRobots][8];
  for (auto &row : rows) {
    for (int &v : row) v = -777;
  }
  getAllProximityFromAll(rows);
  for (int r = 0; r < 8; ++r) {
    const int address = kAddresses[static_cast<std::size_t>(r)] & 0xFFFF;
    const int expected[8] = {address, address + 1, address + 2, address + 3,
                             0,       address + 4, address + 5, address + 6};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(rows[r][j], expected[j]) << "row " << r << " entry " << j;
  }
  EXPECT_EQ(rows[8][0], -777);
}

} // namespace
