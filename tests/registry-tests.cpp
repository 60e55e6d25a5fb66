// The address registry: which radio address each of the 100 rows stands for, and the lookup that every
// per-robot call goes through. Nothing here needs the base station: the rows' effect on the radio is
// read straight from the command packet that the cycle builds.
#include "exchange.h"
#include "library-fixture.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace swarmlink;

// Every element of the robot table (both packet buffers included) that is not zero, by name, such as
// "robotAddress[3]" or "proxValue[5][4]". A registry call that strays outside its field shows up here as
// an entry nobody wrote.
using TableContents = std::map<std::string, double>;

template <class T>
void addIfSet(TableContents &contents, const std::string &name, const std::atomic<T> &field) {
  const T value = get(field);
  if (value != 0) contents[name] = static_cast<double>(value);
}
template <class T, std::size_t N>
void addIfSet(TableContents &contents, const std::string &name, const std::atomic<T> (&fields)[N]) {
  for (std::size_t i = 0; i < N; ++i) addIfSet(contents, name + "[" + std::to_string(i) + "]", fields[i]);
}
template <class T, std::size_t N, std::size_t M>
void addIfSet(TableContents &contents, const std::string &name, const std::atomic<T> (&fields)[N][M]) {
  for (std::size_t i = 0; i < N; ++i) addIfSet(contents, name + "[" + std::to_string(i) + "]", fields[i]);
}
// Each field of every robot's flags, and the link-quality counts.
void addFlagsAndCountsIfSet(TableContents &contents) {
  const auto addValue = [&contents](const std::string &name, int i, double value) {
    if (value != 0) contents[name + "[" + std::to_string(i) + "]"] = value;
  };
  for (int i = 0; i < kMaxRobots; ++i) {
    const RobotFlags f = readFlags(i);
    addValue("flagByte0", i, f.flags[0]);
    addValue("flagByte1", i, f.flags[1]);
    addValue("sleepForm", i, f.sleepForm);
    addValue("sensorCalibrationPackets", i, f.sensorCalibrationPackets);
    addValue("odometryCalibrationPackets", i, f.odometryCalibrationPackets);
    const ExchangeCounts period = get(periodCounts[i]);
    addValue("periodAddress", i, period.address);
    addValue("periodExchanges", i, period.exchanges);
    addValue("periodFailures", i, period.failed);
    const ExchangeCounts last = get(linkQuality[i]);
    addValue("qualityAddress", i, last.address);
    addValue("qualityExchanges", i, last.exchanges);
    addValue("qualityFailures", i, last.failed);
  }
}
void addIfSet(TableContents &contents, const std::string &name, const std::uint8_t (&bytes)[kPacketSize]) {
  for (std::size_t i = 0; i < kPacketSize; ++i) {
    if (bytes[i] != 0) contents[name + "[" + std::to_string(i) + "]"] = bytes[i];
  }
}

TableContents nonZeroFields() {
  TableContents c;
  addIfSet(c, "currNumRobots", currNumRobots);
  addIfSet(c, "currPacketId", currPacketId);
  addIfSet(c, "paused", paused);
  addIfSet(c, "TX_buffer", TX_buffer);
  addIfSet(c, "RX_buffer", RX_buffer);
  addIfSet(c, "robotAddress", robotAddress);
  addIfSet(c, "redLed", redLed);
  addIfSet(c, "greenLed", greenLed);
  addIfSet(c, "blueLed", blueLed);
  addIfSet(c, "leftSpeed", leftSpeed);
  addIfSet(c, "rightSpeed", rightSpeed);
  addIfSet(c, "smallLeds", smallLeds);
  addIfSet(c, "deliveryState", deliveryState);
  addFlagsAndCountsIfSet(c);
  addIfSet(c, "proxValue", proxValue);
  addIfSet(c, "proxAmbientValue", proxAmbientValue);
  addIfSet(c, "groundValue", groundValue);
  addIfSet(c, "groundAmbientValue", groundAmbientValue);
  addIfSet(c, "accX", accX);
  addIfSet(c, "accY", accY);
  addIfSet(c, "accZ", accZ);
  addIfSet(c, "batteryAdc", batteryAdc);
  addIfSet(c, "batteryPercent", batteryPercent);
  addIfSet(c, "flagsRX", flagsRX);
  addIfSet(c, "tvRemote", tvRemote);
  addIfSet(c, "selector", selector);
  addIfSet(c, "leftMotSteps", leftMotSteps);
  addIfSet(c, "rightMotSteps", rightMotSteps);
  addIfSet(c, "robTheta", robTheta);
  addIfSet(c, "robXPos", robXPos);
  addIfSet(c, "robYPos", robYPos);
  return c;
}

std::string row(const char *field, int index) {
  return std::string(field) + "[" + std::to_string(index) + "]";
}

// The two address bytes that slot k of the last built packet carries: bits 8..15, then bits 0..7.
std::array<std::uint8_t, 2> addressOnTheRadio(int slot) {
  const int at = 1 + kSlotSize * slot + 13;
  return {TX_buffer[at], TX_buffer[at + 1]};
}

using RegistryTest = LibraryTest;

TEST_F(RegistryTest, WithNobodyRegisteredNoAddressIsFoundNotEvenTheZeroEveryRowHolds) {
  for (int address : {0, 1, -1, INT_MIN, INT_MAX}) EXPECT_EQ(getIdFromAddress(address), -1) << address;

  setRobotAddress(0, 42);
  EXPECT_EQ(getIdFromAddress(42), -1) << "row 0 holds 42 but is not registered";
}

TEST_F(RegistryTest, TheLowestOfTwoRowsWithTheSameAddressWinsAndTheHigherStaysOnTheRadio) {
  registerRobots({7, 9, 7, 9});
  EXPECT_EQ(getIdFromAddress(7), 0);
  EXPECT_EQ(getIdFromAddress(9), 1);

  // A per-robot call reaches the lower row only ...
  setRed(7, 50);
  EXPECT_EQ(get(redLed[0]), 50);
  EXPECT_EQ(get(redLed[2]), 0);
  // ... while the higher row still goes out in its own slot.
  buildCommandPacket(0);
  EXPECT_EQ(addressOnTheRadio(2), (std::array<std::uint8_t, 2>{0x00, 0x07}));

  // Once the lower row stands for another robot, the higher one becomes reachable.
  setRobotAddress(0, 8);
  EXPECT_EQ(getIdFromAddress(7), 2);
  EXPECT_EQ(getIdFromAddress(8), 0);
}

struct SetAddressCase {
  const char *name;
  int index;
};
void PrintTo(const SetAddressCase &c, std::ostream *os) { *os << c.name; }

class SetRobotAddress : public LibraryTest, public testing::WithParamInterface<SetAddressCase> {};

// Three robots registered. Writing a row inside the count changes which robot it stands for at once; a row
// at or beyond the count is only prepared: the lookup finds it once the count covers it.
TEST_P(SetRobotAddress, ChangesOneRowAndIsFoundOnlyWhileTheCountCoversIt) {
  const SetAddressCase c = GetParam();
  registerRobots({10, 11, 12});
  const bool covered = c.index < 3;

  setRobotAddress(c.index, 99);
  EXPECT_EQ(get(robotAddress[c.index]), 99);
  EXPECT_EQ(get(currNumRobots), 3U) << "the count is not setRobotAddress's to change";
  EXPECT_EQ(getIdFromAddress(99), covered ? c.index : -1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(getIdFromAddress(10 + i), i == c.index ? -1 : i) << "robot " << 10 + i;

  put(currNumRobots, static_cast<std::uint32_t>(c.index + 1 > 3 ? c.index + 1 : 3));
  EXPECT_EQ(getIdFromAddress(99), c.index) << "the count now covers row " << c.index;
}

INSTANTIATE_TEST_SUITE_P(
    Registry, SetRobotAddress,
    testing::Values(SetAddressCase{"first_registered_row", 0}, SetAddressCase{"last_registered_row", 2},
                    SetAddressCase{"row_at_the_count", 3}, SetAddressCase{"row_beyond_the_count", 17},
                    SetAddressCase{"last_row_of_the_table", 99}),
    [](const testing::TestParamInfo<SetAddressCase> &param) { return param.param.name; });

TEST_F(RegistryTest, ACountOfZeroUnregistersEveryoneAndKeepsTheStoredAddresses) {
  registerRobots({21, 22, 23});
  const int none[] = {31};
  setRobotAddresses(none, 0);

  EXPECT_EQ(get(currNumRobots), 0U);
  for (int address : {21, 22, 23, 31, 0}) EXPECT_EQ(getIdFromAddress(address), -1) << address;
  EXPECT_EQ(nonZeroFields(),
            (TableContents{{"robotAddress[0]", 21}, {"robotAddress[1]", 22}, {"robotAddress[2]", 23}}));
}

TEST_F(RegistryTest, ANullArrayChangesNothing) {
  registerRobots({21, 22, 23});
  const TableContents before = nonZeroFields();
  setRobotAddresses(nullptr, 2);
  setRobotAddresses(nullptr, 100);
  EXPECT_EQ(nonZeroFields(), before);
  EXPECT_EQ(getIdFromAddress(23), 2);
}

// Rows keep everything of their previous occupant except the address: a swarm that shrinks and grows
// again finds the old colours, speeds, flags, sleep form and readings in rows 4..7.
TEST_F(RegistryTest, EightThenFourThenEightKeepsEverythingRowsFourToSevenHeld) {
  const std::vector<int> first{101, 102, 103, 104, 105, 106, 107, 108};
  registerRobots(first);
  for (int i = 4; i < 8; ++i) {
    const int address = first[static_cast<std::size_t>(i)];
    setRed(address, static_cast<unsigned char>(10 + i));
    setLeftSpeed(address, static_cast<signed char>(-i));
    setRightSpeed(address, static_cast<signed char>(20 + i));
    turnOnFrontIRs(address);
    setSmallLed(address, i, 1);
    put(proxValue[i][0], 1000 + i);
    put(periodCounts[i], ExchangeCounts{address, 3, 3});
    put(deliveryState[i], kDeliveryConfirmed);
  }
  enableSleep(first[5]);
  const TableContents withEight = nonZeroFields();

  registerRobots({101, 102, 103, 104});
  for (int i = 4; i < 8; ++i) {
    const int address = first[static_cast<std::size_t>(i)];
    EXPECT_EQ(getIdFromAddress(address), -1) << address;
    EXPECT_EQ(getProximity(address, 0), -1) << address;
    setRed(address, 99); // reaches nobody
  }
  TableContents expected = withEight;
  expected["currNumRobots"] = 4;
  EXPECT_EQ(nonZeroFields(), expected);

  const std::vector<int> second{201, 202, 203, 204, 205, 206, 207, 208};
  registerRobots(second);
  expected["currNumRobots"] = 8;
  for (int i = 0; i < 8; ++i) expected[row("robotAddress", i)] = second[static_cast<std::size_t>(i)];
  EXPECT_EQ(nonZeroFields(), expected);

  // The newcomers inherit the rows: their queries read the old values, and row 5 is still asleep.
  EXPECT_EQ(getProximity(205, 0), 1004);
  EXPECT_EQ(getFlagTX(208, 0), kFlag0FrontIRs);
  EXPECT_EQ(messageIsSent(207), 1);
  buildCommandPacket(1);
  const std::uint8_t *slot1 = TX_buffer + 1 + kSlotSize;
  EXPECT_EQ(std::vector<std::uint8_t>(slot1, slot1 + kSlotSize),
            (std::vector<std::uint8_t>{0, 0, 0, kFlag0Sleep, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 206}));
  const std::uint8_t *slot2 = TX_buffer + 1 + 2 * kSlotSize;
  EXPECT_EQ(std::vector<std::uint8_t>(slot2, slot2 + 8),
            (std::vector<std::uint8_t>{16, 0, 0, kFlag0FrontIRs, 0x80 | 26, 6, 1 << 6, 0}));
}

// The radio carries only the low 16 bits, but the lookup compares all 32: such robots have rows of their
// own, and the base station cannot tell them apart.
TEST_F(RegistryTest, AddressesDifferingOnlyAboveBitSixteenAreDifferentRowsButOneRobotOnTheRadio) {
  registerRobots({0x10005, 0x20005, 5, -1, 0xFFFF});
  EXPECT_EQ(getIdFromAddress(0x10005), 0);
  EXPECT_EQ(getIdFromAddress(0x20005), 1);
  EXPECT_EQ(getIdFromAddress(5), 2);
  EXPECT_EQ(getIdFromAddress(-1), 3);
  EXPECT_EQ(getIdFromAddress(0xFFFF), 4);
  EXPECT_EQ(getIdFromAddress(0x30005), -1);

  buildCommandPacket(0);
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(addressOnTheRadio(slot), (std::array<std::uint8_t, 2>{0x00, 0x05})) << "slot " << slot;
  }
  EXPECT_EQ(addressOnTheRadio(3), (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
}

// Counts outside 0..100 are cut to the table. The caller's array is larger than any count the library may
// read, so that a read beyond 100 entries stays inside it; the address sanitizer build catches a write
// beyond the table, and the table itself must show only the rows and the count written.
struct CountCase {
  const char *name;
  int count;
  std::uint32_t registered;
};
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class RegistryBounds : public LibraryTest, public testing::WithParamInterface<CountCase> {};

TEST_P(RegistryBounds, ACountOutsideTheTableIsCutToIt) {
  const CountCase c = GetParam();
  std::vector<int> addresses(1000);
  for (std::size_t i = 0; i < addresses.size(); ++i) addresses[i] = 5000 + static_cast<int>(i);
  registerRobots({1, 2, 3});

  setRobotAddresses(addresses.data(), c.count);

  TableContents expected{{"robotAddress[0]", 1}, {"robotAddress[1]", 2}, {"robotAddress[2]", 3}};
  for (std::uint32_t i = 0; i < c.registered; ++i)
    expected[row("robotAddress", static_cast<int>(i))] = 5000 + i;
  if (c.registered > 0) expected["currNumRobots"] = c.registered;
  EXPECT_EQ(nonZeroFields(), expected);

  if (c.registered == kMaxRobots) {
    EXPECT_EQ(getIdFromAddress(5099), 99);
    EXPECT_EQ(getIdFromAddress(5100), -1) << "entry 100 has no row";
  } else {
    EXPECT_EQ(getIdFromAddress(1), -1) << "nobody is registered";
  }

  // Again with the output captured (not the first time: a sanitizer's report must stay visible).
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  setRobotAddresses(addresses.data(), c.count);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the registry reports nothing";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the registry reports nothing";
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistryBounds,
                         testing::Values(CountCase{"exactly_the_table", 100, 100},
                                         CountCase{"one_more", 101, 100}, CountCase{"a_thousand", 1000, 100},
                                         CountCase{"int_max", INT_MAX, 100}, CountCase{"minus_one", -1, 0},
                                         CountCase{"int_min", INT_MIN, 0}),
                         [](const testing::TestParamInfo<CountCase> &param) { return param.param.name; });

TEST_F(RegistryTest, AnIndexOutsideTheTableWritesNothing) {
  const int indexes[] = {-1, 100, 101, 1000, INT_MAX, INT_MIN};
  for (int index : indexes) {
    setRobotAddress(index, 0x5A5A);
    EXPECT_EQ(nonZeroFields(), TableContents{}) << "index " << index;
  }
  // Again with the output captured (not the first time: a sanitizer's report must stay visible).
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int index : indexes) setRobotAddress(index, 0x5A5A);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the registry reports nothing";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the registry reports nothing";
}

} // namespace
