// The command packet as the base station receives it: built from the robot table for one group, sent
// through the real libusb to the virtual base station, and compared byte by byte with the protocol.
//
//   byte 0        header 0x27
//   1 + 15k + s   slot k: red, blue, green, flag byte 0, right speed, left speed, small LEDs, flag byte 1,
//                 five zeros, address bits 8..15, address bits 0..7
//   61..63        zeros
#include "exchange.h"
#include "hex-diff.h"
#include "library-fixture.h"
#include "robot-flags.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "virtual-base-station.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace swarmlink;
using namespace swarmlink::test;
using namespace std::chrono_literals;
using sim::RecordedPacket;

using Packet = std::array<std::uint8_t, kPacketSize>;
using SlotBytes = std::array<std::uint8_t, kSlotSize>;

// A row nobody wrote: no colour, stopped wheels (0 encodes as 0x80), no flags, address 0.
constexpr SlotBytes kUntouchedSlot{0, 0, 0, 0, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Packet packetOf(const SlotBytes &s0, const SlotBytes &s1 = kUntouchedSlot,
                const SlotBytes &s2 = kUntouchedSlot, const SlotBytes &s3 = kUntouchedSlot) {
  Packet p{};
  p[0] = kHeaderByte;
  std::size_t at = 1;
  for (const SlotBytes *slot : {&s0, &s1, &s2, &s3}) {
    std::memcpy(&p[at], slot->data(), kSlotSize);
    at += kSlotSize;
  }
  return p;
}

// Every command field of one row, written straight into the table.
struct Command {
  std::uint8_t red = 0, blue = 0, green = 0, flag0 = 0;
  std::int8_t right = 0, left = 0;
  std::uint8_t leds = 0, flag1 = 0;
  std::int32_t address = 0;
  std::uint8_t sleep = 0;
};

void store(int i, const Command &c) {
  put(redLed[i], c.red);
  put(blueLed[i], c.blue);
  put(greenLed[i], c.green);
  setFlagByte(i, 0, c.flag0);
  put(rightSpeed[i], c.right);
  put(leftSpeed[i], c.left);
  put(smallLeds[i], c.leds);
  setFlagByte(i, 1, c.flag1);
  put(robotAddress[i], c.address);
  setSleepForm(i, c.sleep);
}

// The robot of the worked example: address 258 goes out as 0x01, 0x02.
constexpr Command kExample{.red = 10,
                           .blue = 20,
                           .green = 30,
                           .flag0 = 0x01,
                           .right = 5,
                           .left = -5,
                           .leds = 0xFF,
                           .flag1 = 0x02,
                           .address = 258};
constexpr SlotBytes kExampleAwake{10, 20, 30, 0x01, 0x85, 0x05, 0xFF, 0x02, 0, 0, 0, 0, 0, 0x01, 0x02};
constexpr SlotBytes kExampleAsleep{0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};

class CommandPacket : public WireTest {
 protected:
  // Builds and sends the packet of `group` as one exchange cycle does, and returns what the device got.
  RecordedPacket exchange(std::uint32_t group) {
    const std::size_t before = station.packets().size();
    buildCommandPacket(group);
    EXPECT_TRUE(sendCommandPacket());
    EXPECT_TRUE(station.waitForPackets(before + 1, 2s)) << "the device received nothing";
    const auto packets = station.packets();
    return packets.size() > before ? packets[before] : RecordedPacket{};
  }
  Packet send(std::uint32_t group) { return exchange(group).bytes; }
};

TEST_F(CommandPacket, TheWorkedExampleGoesOutByteForByte) {
  registerRobots({258});
  store(0, kExample);
  EXPECT_TRUE(test::samePacket(packetOf(kExampleAwake), send(0)));
}

TEST_F(CommandPacket, SixtyFourBytesGoOnTheBusAndTheSendSucceedsWithoutAMessage) {
  store(0, kExample);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const RecordedPacket sent = exchange(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sent.length, 64U);
  EXPECT_EQ(sent.accepted, 64U);
}

// The cycle asks only 61 bytes to arrive: the three zeros at the end may be lost.
struct AcceptedCase {
  std::size_t accepted;
  int result;
  const char *stdoutText;
  const char *stderrText;
};
class CommandPacketAccepted : public CommandPacket, public testing::WithParamInterface<AcceptedCase> {};

TEST_P(CommandPacketAccepted, SucceedsWhenAtLeastSixtyOneBytesWereTaken) {
  const AcceptedCase c = GetParam();
  station.setOutFault({.kind = sim::FaultKind::Short, .every = 1, .shortLength = c.accepted});
  buildCommandPacket(0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(sendCommandPacket(), c.result == 0) << "went out whole";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdoutText);
  ASSERT_EQ(station.packets().size(), 1U);
  EXPECT_EQ(station.packets()[0].accepted, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Wire, CommandPacketAccepted,
                         testing::Values(AcceptedCase{61, 0, "", ""}, AcceptedCase{63, 0, "", ""},
                                         AcceptedCase{60, -1, "send error!\n", "short write (0)\n"},
                                         AcceptedCase{32, -1, "send error!\n", "short write (0)\n"}),
                         [](const testing::TestParamInfo<AcceptedCase> &param) {
                           return "accepted_" + std::to_string(param.param.accepted);
                         });

// The form is chosen by the sleep flag being exactly 1.
struct SleepCase {
  const char *name;
  std::uint8_t sleep;
  SlotBytes slot;
};
void PrintTo(const SleepCase &c, std::ostream *os) { *os << c.name; }
class SleepForm : public CommandPacket, public testing::WithParamInterface<SleepCase> {};

TEST_P(SleepForm, OnlyASleepFlagOfOneSendsTheSleepForm) {
  const SleepCase c = GetParam();
  Command command = kExample;
  command.sleep = c.sleep;
  store(0, command);
  EXPECT_TRUE(test::samePacket(packetOf(c.slot), send(0)));
}

INSTANTIATE_TEST_SUITE_P(Wire, SleepForm,
                         testing::Values(SleepCase{"asleep", 1, kExampleAsleep},
                                         SleepCase{"awake", 0, kExampleAwake},
                                         SleepCase{"flag_two", 2, kExampleAwake},
                                         SleepCase{"flag_all_ones", 0xFF, kExampleAwake}),
                         [](const testing::TestParamInfo<SleepCase> &param) { return param.param.name; });

TEST_F(CommandPacket, SleepKeepsTheCommandValuesForWhenTheRobotWakes) {
  Command asleep = kExample;
  asleep.sleep = 1;
  store(0, asleep);
  EXPECT_TRUE(test::samePacket(packetOf(kExampleAsleep), send(0)));
  EXPECT_TRUE(test::samePacket(packetOf(kExampleAsleep), send(0)));

  setSleepForm(0, 0);
  EXPECT_TRUE(test::samePacket(packetOf(kExampleAwake), send(0)));
}

// Group 2 is rows 8..11; each slot takes its form from its own robot. The rows next to the group hold
// values of their own, so that a packet built from the wrong rows shows.
TEST_F(CommandPacket, EachSlotOfAGroupFollowsItsOwnRobot) {
  store(7, {.red = 0xEE, .blue = 0xEE, .green = 0xEE, .flag0 = 0xEE, .address = 0xEEEE});
  store(8, {.red = 1,
            .blue = 2,
            .green = 3,
            .flag0 = 0x40,
            .right = 10,
            .left = 11,
            .leds = 0x0F,
            .flag1 = 0x01,
            .address = 0x0801});
  store(9, {.red = 4,
            .blue = 5,
            .green = 6,
            .flag0 = 0x08,
            .right = -20,
            .left = -21,
            .leds = 0xF0,
            .flag1 = 0x01,
            .address = 0x0902,
            .sleep = 1});
  store(10, {.red = 7,
             .blue = 8,
             .green = 9,
             .flag0 = 0x80,
             .right = 127,
             .left = -128,
             .leds = 0x55,
             .address = 0x0A03,
             .sleep = 2});
  store(11, {.red = 100,
             .blue = 99,
             .green = 98,
             .flag0 = 0x12,
             .right = -1,
             .left = 1,
             .leds = 0xAA,
             .flag1 = 0x80,
             .address = 0x0B04});
  store(12, {.red = 0xDD, .blue = 0xDD, .green = 0xDD, .flag0 = 0xDD, .address = 0xDDDD, .sleep = 1});

  const Packet expected = packetOf({1, 2, 3, 0x40, 0x8A, 0x8B, 0x0F, 0x01, 0, 0, 0, 0, 0, 0x08, 0x01},
                                   {0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x02},
                                   {7, 8, 9, 0x80, 0xFF, 0x00, 0x55, 0x00, 0, 0, 0, 0, 0, 0x0A, 0x03},
                                   {100, 99, 98, 0x12, 0x01, 0x81, 0xAA, 0x80, 0, 0, 0, 0, 0, 0x0B, 0x04});
  EXPECT_TRUE(test::samePacket(expected, send(2)));
}

// Sign and magnitude, bit 7 set for forward. -128 has no 7-bit magnitude and stops the wheel.
struct SpeedCase {
  int value;
  std::uint8_t byte;
};
class SpeedByte : public CommandPacket, public testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedByte, TravelsInSignAndMagnitude) {
  const SpeedCase c = GetParam();
  const auto v = static_cast<std::int8_t>(c.value);
  EXPECT_EQ(speed(v), c.byte);

  // The right wheel of slot 0 and the left wheel of slot 3, the first and the last speed byte.
  store(0, {.right = v});
  store(3, {.left = v});
  SlotBytes first = kUntouchedSlot;
  first[4] = c.byte;
  SlotBytes last = kUntouchedSlot;
  last[5] = c.byte;
  EXPECT_TRUE(test::samePacket(packetOf(first, kUntouchedSlot, kUntouchedSlot, last), send(0)));
}

INSTANTIATE_TEST_SUITE_P(Wire, SpeedByte,
                         testing::Values(SpeedCase{0, 0x80}, SpeedCase{1, 0x81}, SpeedCase{5, 0x85},
                                         SpeedCase{127, 0xFF}, SpeedCase{-1, 0x01}, SpeedCase{-5, 0x05},
                                         SpeedCase{-127, 0x7F}, SpeedCase{-128, 0x00}),
                         [](const testing::TestParamInfo<SpeedCase> &param) {
                           const int v = param.param.value;
                           return (v < 0 ? "minus_" : "plus_") + std::to_string(v < 0 ? -v : v);
                         });

// Only the low 16 bits of an address travel, high byte first.
struct AddressCase {
  const char *name;
  std::int32_t address;
  std::uint8_t high, low;
};
void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.name; }
class AddressBytes : public CommandPacket, public testing::WithParamInterface<AddressCase> {};

TEST_P(AddressBytes, CarryTheLowSixteenBitsMostSignificantFirst) {
  const AddressCase c = GetParam();
  for (int i = 4; i < 8; ++i) store(i, {.address = c.address});
  SlotBytes slot = kUntouchedSlot;
  slot[13] = c.high;
  slot[14] = c.low;
  EXPECT_TRUE(test::samePacket(packetOf(slot, slot, slot, slot), send(1)));
}

INSTANTIATE_TEST_SUITE_P(Wire, AddressBytes,
                         testing::Values(AddressCase{"a_258", 258, 0x01, 0x02},
                                         AddressCase{"zero", 0, 0x00, 0x00},
                                         AddressCase{"a_65536", 65536, 0x00, 0x00},
                                         AddressCase{"a_65536_plus_258", 65536 + 258, 0x01, 0x02},
                                         AddressCase{"high_byte_only", 0xFF00, 0xFF, 0x00},
                                         AddressCase{"low_byte_only", 0x00FF, 0x00, 0xFF},
                                         AddressCase{"all_four_bytes", 0x12345678, 0x56, 0x78},
                                         AddressCase{"minus_one", -1, 0xFF, 0xFF},
                                         AddressCase{"int_min", INT_MIN, 0x00, 0x00},
                                         AddressCase{"int_max", INT_MAX, 0xFF, 0xFF}),
                         [](const testing::TestParamInfo<AddressCase> &param) { return param.param.name; });

TEST_F(CommandPacket, RowsNobodyWroteGoOutAsStoppedDarkRobotsWithAddressZero) {
  registerRobots({258, 259});
  store(0, kExample);
  Command second = kExample;
  second.address = 259;
  store(1, second);
  SlotBytes secondSlot = kExampleAwake;
  secondSlot[14] = 0x03;
  EXPECT_TRUE(test::samePacket(packetOf(kExampleAwake, secondSlot), send(0)));
  EXPECT_TRUE(test::samePacket(packetOf(kUntouchedSlot), send(24))) << "rows 96..99, the last group";
}

// The header and the bytes that no field fills stay as they are whatever the table holds: every row of
// every group is set to all ones, every other row asleep.
TEST_F(CommandPacket, HeaderAndUnusedBytesNeverCarryCommandData) {
  for (int i = 0; i < kMaxRobots; ++i) {
    store(i, {.red = 0xFF,
              .blue = 0xFF,
              .green = 0xFF,
              .flag0 = 0xFF,
              .right = 127,
              .left = 127,
              .leds = 0xFF,
              .flag1 = 0xFF,
              .address = -1,
              .sleep = static_cast<std::uint8_t>(i % 2)});
  }
  constexpr SlotBytes awake{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  constexpr SlotBytes asleep{0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const Packet expected = packetOf(awake, asleep, awake, asleep);
  for (std::uint32_t group = 0; group < kMaxRobots / kRobotsPerGroup; ++group) {
    EXPECT_TRUE(test::samePacket(expected, send(group))) << "group " << group;
  }
}

TEST_F(CommandPacket, BuildingAgainFromAnUnchangedTableGivesTheSameBytes) {
  for (int i = 0; i < 8; ++i) {
    const auto v = static_cast<std::uint8_t>(i + 1);
    store(i, {.red = v,
              .blue = v,
              .green = v,
              .flag0 = v,
              .right = static_cast<std::int8_t>(-v),
              .left = static_cast<std::int8_t>(v),
              .leds = v,
              .flag1 = v,
              .address = 0x100 * v,
              .sleep = static_cast<std::uint8_t>(i == 5 ? 1 : 0)});
  }
  const Packet first = send(1);
  const Packet other = send(0);
  const Packet again = send(1);
  EXPECT_TRUE(test::samePacket(first, again));
  EXPECT_NE(first, other) << "group 0's packet must differ, or the comparison above proves nothing";
}

// Only the cycle's 25 groups exist; a group index beyond them builds nothing rather than reading past
// the table.
TEST(CommandPacketBuild, AGroupBeyondTheTableLeavesThePacketAlone) {
  resetRobotTableForTesting();
  for (std::size_t i = 0; i < kPacketSize; ++i) TX_buffer[i] = static_cast<std::uint8_t>(0xA0 + i);
  Packet before;
  std::memcpy(before.data(), TX_buffer, kPacketSize);
  for (std::uint32_t group : {25U, 26U, 0x80000000U, 0xFFFFFFFFU}) {
    buildCommandPacket(group);
    Packet after;
    std::memcpy(after.data(), TX_buffer, kPacketSize);
    EXPECT_TRUE(test::samePacket(before, after)) << "group " << group;
  }
  resetRobotTableForTesting();
}

} // namespace
