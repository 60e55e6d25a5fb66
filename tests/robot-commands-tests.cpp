// The robot commands on the robot table alone, without a base station: what each command stores,
// in which row, and what it leaves alone.
#include "library-fixture.h"
#include "robot-flags.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace swarmlink;
using namespace swarmlink::test;

// ---------------------------------------------------------------------------------------------
// The whole table as values, so that a test can tell exactly which fields a call changed
// ---------------------------------------------------------------------------------------------

struct FieldValue {
  // Keeps just the pointer, which is enough because snapshotTable passes string literals and those
  // last for the whole run.
  const char *field;
  // The packet buffers use -1 too, with the byte's index in the column.
  int row; // -1 for a scalar
  int column;
  double value; // every field fits a double exactly
};
using Snapshot = std::vector<FieldValue>;

// N is deduced from the array itself, so the snapshot takes in rows beyond the registered count as
// well. A two-dimensional array does not match this overload, because its elements are arrays and
// not Field objects.
template <class T, std::size_t N> void add(Snapshot &s, const char *name, const Field<T> (&rows)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    s.push_back({name, static_cast<int>(i), 0, static_cast<double>(get(rows[i]))});
}

// Goes row by row with the second index as the column, so groundValue[2][3] becomes the entry with
// row 2 and column 3.
template <class T, std::size_t N, std::size_t M>
void add(Snapshot &s, const char *name, const Field<T> (&rows)[N][M]) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < M; ++j)
      s.push_back({name, static_cast<int>(i), static_cast<int>(j), static_cast<double>(get(rows[i][j]))});
  }
}

// Each field of every robot's flags, and the link-quality counts.
void addFlagsAndCounts(Snapshot &s) {
  for (int i = 0; i < kMaxRobots; ++i) {
    // One readFlags call supplies both flag bytes, the sleep form and the two calibration counters
    // of the row.
    const RobotFlags f = readFlags(i);
    s.push_back({"flagsTX", i, 0, static_cast<double>(f.flags[0])});
    s.push_back({"flagsTX", i, 1, static_cast<double>(f.flags[1])});
    s.push_back({"sleepForm", i, 0, static_cast<double>(f.sleepForm)});
    s.push_back({"sensorCalibrationPackets", i, 0, static_cast<double>(f.sensorCalibrationPackets)});
    s.push_back({"odometryCalibrationPackets", i, 0, static_cast<double>(f.odometryCalibrationPackets)});
    // Of each count record only the failed member goes into the snapshot.
    s.push_back({"periodFailures", i, 0, static_cast<double>(get(periodCounts[i]).failed)});
    s.push_back({"qualityFailures", i, 0, static_cast<double>(get(linkQuality[i]).failed)});
  }
}

// Row -1 keeps a scalar apart from row 0. changesOnlyInRows therefore reports a changed scalar
// even when row 0 is among the permitted rows.
template <class T> void addScalar(Snapshot &s, const char *name, const Field<T> &field) {
  s.push_back({name, -1, 0, static_cast<double>(get(field))});
}

// The packet buffers are plain bytes and not Field objects, so they are read directly and without
// get.
void addBuffer(Snapshot &s, const char *name, const std::uint8_t (&buffer)[kPacketSize]) {
  for (int j = 0; j < kPacketSize; ++j) s.push_back({name, -1, j, static_cast<double>(buffer[j])});
}

// The comparisons below pair two snapshots by position. That works because each call appends the
// same fields in the same order and the array sizes are fixed at compile time. A new table field
// has to be added here, or the tests that compare snapshots will not notice a change to it.
Snapshot snapshotTable() {
  Snapshot s;
  addScalar(s, "currNumRobots", currNumRobots);
  addScalar(s, "currPacketId", currPacketId);
  addScalar(s, "paused", paused);
  addBuffer(s, "TX_buffer", TX_buffer);
  addBuffer(s, "RX_buffer", RX_buffer);
  add(s, "robotAddress", robotAddress);
  add(s, "redLed", redLed);
  add(s, "greenLed", greenLed);
  add(s, "blueLed", blueLed);
  add(s, "leftSpeed", leftSpeed);
  add(s, "rightSpeed", rightSpeed);
  add(s, "smallLeds", smallLeds);
  add(s, "deliveryState", deliveryState);
  addFlagsAndCounts(s);
  add(s, "proxValue", proxValue);
  add(s, "proxAmbientValue", proxAmbientValue);
  add(s, "groundValue", groundValue);
  add(s, "groundAmbientValue", groundAmbientValue);
  add(s, "accX", accX);
  add(s, "accY", accY);
  add(s, "accZ", accZ);
  add(s, "batteryAdc", batteryAdc);
  add(s, "batteryPercent", batteryPercent);
  add(s, "flagsRX", flagsRX);
  add(s, "tvRemote", tvRemote);
  add(s, "selector", selector);
  add(s, "leftMotSteps", leftMotSteps);
  add(s, "rightMotSteps", rightMotSteps);
  add(s, "robTheta", robTheta);
  add(s, "robXPos", robXPos);
  add(s, "robYPos", robYPos);
  return s;
}

// The fields whose value differs, each as "field[row][column] before -> after".
std::vector<FieldValue> changedFields(const Snapshot &before, const Snapshot &after) {
  // Collects the entries from the later snapshot, so their value is the one after the call.
  // Callers here use only the row and whether the list is empty; describe prints both values.
  std::vector<FieldValue> changed;
  // Indexes both snapshots with one counter, so both must come from snapshotTable and have equal
  // length.
  for (std::size_t n = 0; n < before.size(); ++n) {
    if (before[n].value != after[n].value) changed.push_back(after[n]);
  }
  return changed;
}

// Builds one line for each difference, for example "redLed[1][0] 50.000000 -> 7.000000" after
// setRed on a busy row 1. Scalars and buffers show row -1.
std::string describe(const Snapshot &before, const Snapshot &after) {
  std::string text;
  for (std::size_t n = 0; n < before.size(); ++n) {
    if (before[n].value == after[n].value) continue;
    text += std::string(before[n].field) + "[" + std::to_string(before[n].row) + "][" +
            std::to_string(before[n].column) + "] " + std::to_string(before[n].value) + " -> " +
            std::to_string(after[n].value) + "\n";
  }
  return text;
}

// Returns an AssertionResult instead of a bool so that a failing EXPECT_TRUE prints the list of
// differing fields and not merely "false".
testing::AssertionResult sameTable(const Snapshot &before, const Snapshot &after) {
  if (changedFields(before, after).empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the table changed:\n" << describe(before, after);
}

// Passes when nothing changed at all, so a test that also needs an effect must check for one
// separately, as the test of two equal addresses does with changedSomething.
testing::AssertionResult changesOnlyInRows(const Snapshot &before, const Snapshot &after,
                                           std::initializer_list<int> rows) {
  for (const FieldValue &f : changedFields(before, after)) {
    // One stray change is enough to fail, and the message then lists every difference, including
    // those in the expected rows, to show the whole effect of the call.
    if (std::find(rows.begin(), rows.end(), f.row) == rows.end())
      return testing::AssertionFailure() << "changes outside the expected rows:\n" << describe(before, after);
  }
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// Seeding rows
// ---------------------------------------------------------------------------------------------

// A row whose command fields are all set, so that a command that clears or overwrites shows.
void seedBusyRow(int r) {
  // The three colours differ from each other and from the values that kAddressCommands writes (7,
  // or 1, 2 and 3), so a write to the wrong colour field or a missing write is visible.
  put(redLed[r], 50);
  put(greenLed[r], 60);
  put(blueLed[r], 70);
  put(leftSpeed[r], 3);
  put(rightSpeed[r], -3);
  put(smallLeds[r], 0xFF);
  // With every bit set, a command that only sets a bit changes nothing from this state, while one
  // that clears a bit does. seedQuietRow covers the opposite case.
  setFlagByte(r, 0, 0xFF);
  setFlagByte(r, 1, 0xFF);
  setSleepForm(r, 1);
  setCounter(r, kSensorCounter, 5);
  setCounter(r, kOdometryCounter, 5);
  put(deliveryState[r], 3);
}

// A row as at load apart from non-zero calibration counters, so that setting commands show.
void seedQuietRow(int r) {
  // Relies on the row being otherwise untouched since the table was reset. Flag bytes of zero let
  // bit-setting commands show, and a counter of 5 lets a restart to 0 show.
  setCounter(r, kSensorCounter, 5);
  setCounter(r, kOdometryCounter, 5);
}

// Sensor values too, so that a command that wrongly writes a sensor field shows.
void seedSensors(int r) {
  // One element stands for each sensor array here, but the snapshot still compares every element,
  // so a write to another index is caught too.
  put(proxValue[r][0], 11);
  put(groundValue[r][3], 12);
  put(accX[r], 13);
  put(batteryAdc[r], 900);
  put(batteryPercent[r], 77);
  put(flagsRX[r], 0x05);
  put(linkQuality[r], ExchangeCounts{0, 8, 1});
}

// The tests count on starting from the table as at load with no robot registered. For example,
// Speeds expects zeros in row 0 without ever writing them.
class RobotCommands : public LibraryTest {};

// Test names from the cases' own names.
struct CaseName {
  // Works for every case type with a name member. GoogleTest puts the text into the test name, so
  // names must be unique within a suite and made of letters, digits and underscores, hence
  // "minus1_is_31" rather than "-1".
  template <class Case> std::string operator()(const testing::TestParamInfo<Case> &param) const {
    return param.param.name;
  }
};

// ---------------------------------------------------------------------------------------------
// Every per-address command: the unknown address, and the lowest of two rows with one address
// ---------------------------------------------------------------------------------------------

struct AddressCommand {
  const char *name;
  // A plain function pointer, so commands that take only an address can be listed directly, and
  // the others are wrapped in lambdas without captures that fix the remaining arguments.
  void (*apply)(int robotAddr);
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const AddressCommand &c, std::ostream *os) { *os << c.name; }

// The bytes are complements of each other, so swapping them would store different values. 0x5A
// contains the sensor calibration bit 0x10 and 0xA5 the odometry bit 0x01.
constexpr unsigned char kCompleteFlags[2] = {0x5A, 0xA5};

// A line added here puts a command through the three EveryAddressCommand tests. The fixed
// arguments differ from what at least one of the two seeds stores, since otherwise the last of
// those tests would see no change.
constexpr AddressCommand kAddressCommands[] = {
    {"setLeftSpeed", [](int a) { setLeftSpeed(a, 9); }},
    {"setRightSpeed", [](int a) { setRightSpeed(a, -9); }},
    {"setRed", [](int a) { setRed(a, 7); }},
    {"setGreen", [](int a) { setGreen(a, 7); }},
    {"setBlue", [](int a) { setBlue(a, 7); }},
    {"turnOnBackIR", turnOnBackIR},
    {"turnOffBackIR", turnOffBackIR},
    {"turnOnFrontIRs", turnOnFrontIRs},
    {"turnOffFrontIRs", turnOffFrontIRs},
    {"turnOnAllIRs", turnOnAllIRs},
    {"turnOffAllIRs", turnOffAllIRs},
    {"enableTVRemote", enableTVRemote},
    {"disableTVRemote", disableTVRemote},
    {"enableSleep", enableSleep},
    {"disableSleep", disableSleep},
    {"enableObstacleAvoidance", enableObstacleAvoidance},
    {"disableObstacleAvoidance", disableObstacleAvoidance},
    {"enableCliffAvoidance", enableCliffAvoidance},
    {"disableCliffAvoidance", disableCliffAvoidance},
    {"calibrateSensors", calibrateSensors},
    {"startOdometryCalibration", startOdometryCalibration},
    {"resetFlagTX", resetFlagTX},
    {"setSmallLedOn", [](int a) { setSmallLed(a, 3, 1); }},
    {"setSmallLedOff", [](int a) { setSmallLed(a, 3, 0); }},
    {"turnOnSmallLeds", turnOnSmallLeds},
    {"turnOffSmallLeds", turnOffSmallLeds},
    {"setCompletePacket", [](int a) { setCompletePacket(a, 1, 2, 3, kCompleteFlags, 4, 5, 6); }},
};

class EveryAddressCommand : public RobotCommands, public testing::WithParamInterface<AddressCommand> {};

TEST_P(EveryAddressCommand, WritesNothingForAnAddressThatIsNotRegistered) {
  const AddressCommand c = GetParam();
  // Three rows registered; row 5 holds address 77 but lies beyond the registered count.
  registerRobots({10, 11, 12});
  // Row 5 is seeded like the registered rows, so a command that reached it through its stored
  // address would alter something visible.
  for (int r : {0, 1, 2, 5}) {
    seedBusyRow(r);
    seedSensors(r);
  }
  // Stores an address without raising the registered count, which registerRobots left at three.
  setRobotAddress(5, 77);
  const Snapshot before = snapshotTable();
  // 77 stands only in the unregistered row 5, 13 was given to no row, 0 is what unused rows hold
  // at load, and -1 is also the result getIdFromAddress gives for an unknown address.
  for (int address : {77, 13, 0, -1}) {
    c.apply(address);
    EXPECT_TRUE(sameTable(before, snapshotTable())) << "address " << address;
  }
}

TEST_P(EveryAddressCommand, WritesNothingWhileNoRobotIsRegistered) {
  const AddressCommand c = GetParam();
  // Every row holds address 0 at load, yet none is registered.
  seedBusyRow(0);
  // Taken after seeding, so the comparison sees only what the command itself does.
  const Snapshot before = snapshotTable();
  c.apply(0);
  EXPECT_TRUE(sameTable(before, snapshotTable()));
}

TEST_P(EveryAddressCommand, ChangesTheLowerOfTwoRowsWithTheSameAddressOnly) {
  const AddressCommand c = GetParam();
  bool changedSomething = false;
  // Two starting states, so that every command changes something in at least one of them.
  for (void (*seed)(int) : {seedBusyRow, seedQuietRow}) {
    // The reset drops what the first pass left in the table, so the quiet seed really starts from
    // the state at load. It comes before registerRobots because the registration has to be made
    // anew for each pass.
    resetRobotTableForTesting();
    // Address 42 stands in rows 1 and 3, and the lookup must stop at row 1.
    registerRobots({7, 42, 9, 42, 8});
    for (int r = 0; r < 5; ++r) seed(r);
    const Snapshot before = snapshotTable();
    c.apply(42);
    const Snapshot after = snapshotTable();
    EXPECT_TRUE(changesOnlyInRows(before, after, {1}));
    // Accumulates over both passes because one alone may show nothing. turnOnBackIR leaves a busy
    // row's 0xFF as it is but turns a quiet row's 0x00 into 0x01, and turnOffBackIR is the
    // reverse.
    changedSomething = changedSomething || !changedFields(before, after).empty();
  }
  // Guards against an empty success: a command that did nothing would satisfy changesOnlyInRows in
  // both passes.
  EXPECT_TRUE(changedSomething) << c.name << " changed nothing in row 1 from either starting state";
}

INSTANTIATE_TEST_SUITE_P(RobotCommands, EveryAddressCommand, testing::ValuesIn(kAddressCommands), CaseName());

// ---------------------------------------------------------------------------------------------
// Colours
// ---------------------------------------------------------------------------------------------

struct ColourChannel {
  const char *name;
  void (*set)(int, unsigned char);
  // Takes a non-const array because the command writes cut values back into the caller's entries.
  void (*setForAll)(unsigned char *);
  // Points at the whole array of rows, so (*field)[r] is the row's element and one test body can
  // serve the three colours.
  Field<std::uint8_t> (*field)[kMaxRobots];
};

const ColourChannel kChannels[] = {
    {"red", setRed, setRedForAll, &redLed},
    {"green", setGreen, setGreenForAll, &greenLed},
    {"blue", setBlue, setBlueForAll, &blueLed},
};

void PrintTo(const ColourChannel &c, std::ostream *os) { *os << c.name; }

// Pairs the value passed to the command with the value the table must then hold.
struct ClampCase {
  unsigned char value;
  unsigned char stored;
};

// The conversion to int prints numbers; an unsigned char sent to a stream comes out as a
// character.
void PrintTo(const ClampCase &c, std::ostream *os) { *os << int{c.value} << "->" << int{c.stored}; }

class ColourClamp : public RobotCommands,
                    public testing::WithParamInterface<std::tuple<ColourChannel, ClampCase>> {};

TEST_P(ColourClamp, StoresValuesUpTo100AndCutsLargerOnesTo100) {
  const auto [channel, c] = GetParam();
  registerRobots({10, 11, 12});
  // 33 is none of the stored results in the cases (0, 1 and 100), so a skipped write to row 1 or
  // an extra one to its neighbours is noticed.
  for (int r = 0; r < 3; ++r) put((*channel.field)[r], 33);
  channel.set(11, c.value);
  EXPECT_EQ(get((*channel.field)[1]), c.stored);
  EXPECT_EQ(get((*channel.field)[0]), 33);
  EXPECT_EQ(get((*channel.field)[2]), 33);
}

// Combine runs each of the three channels with each of the five cases, 15 tests in all. 100 and
// 101 stand on the two sides of the limit. CaseName cannot be used here because the parameter is a
// tuple without a name member.
INSTANTIATE_TEST_SUITE_P(RobotCommands, ColourClamp,
                         testing::Combine(testing::ValuesIn(kChannels),
                                          testing::Values(ClampCase{0, 0}, ClampCase{1, 1},
                                                          ClampCase{100, 100}, ClampCase{101, 100},
                                                          ClampCase{255, 100})));

class ColourForAll : public RobotCommands, public testing::WithParamInterface<ColourChannel> {};

TEST_P(ColourForAll, CutsEntriesAbove100InTheCallersArrayAndStoresThem) {
  const ColourChannel channel = GetParam();
  registerRobots({10, 11});
  // Seeds two rows more than are registered, so that row 2 can show whether the command ran past
  // the count.
  for (int r = 0; r < 4; ++r) put((*channel.field)[r], 33);
  unsigned char values[] = {150, 50};
  channel.setForAll(values);
  // The array must hold 100 as well as the table: the cut of 150 is visible to the caller, while
  // 50 passes through untouched.
  EXPECT_EQ(values[0], 100);
  EXPECT_EQ(values[1], 50);
  EXPECT_EQ(get((*channel.field)[0]), 100);
  EXPECT_EQ(get((*channel.field)[1]), 50);
  EXPECT_EQ(get((*channel.field)[2]), 33);
}

TEST_P(ColourForAll, ReadsAndWritesOnlyTheEntriesOfRegisteredRobots) {
  const ColourChannel channel = GetParam();
  registerRobots({10, 11, 12, 13});
  for (int r = 0; r < 6; ++r) put((*channel.field)[r], 33);
  // Four robots are registered, so the command handles 150, 50, 101 and 100. The 255 in entry 4
  // would turn into 100 if the loop went one entry too far.
  unsigned char values[] = {150, 50, 101, 100, 255, 0};
  channel.setForAll(values);
  const std::array<unsigned char, 6> expectedArray = {100, 50, 100, 100, 255, 0};
  // to_array copies the C array into a std::array, which compares by value; two C arrays would not
  // be compared by their contents.
  EXPECT_EQ(std::to_array(values), expectedArray);
  const std::array<int, 6> expectedTable = {100, 50, 100, 100, 33, 33};
  for (int r = 0; r < 6; ++r)
    EXPECT_EQ(get((*channel.field)[r]), expectedTable[static_cast<std::size_t>(r)]) << r;
}

TEST_P(ColourForAll, LeavesTheArrayAndTheTableAloneWhenNoRobotIsRegistered) {
  const ColourChannel channel = GetParam();
  seedBusyRow(0);
  // 150 is there to show that, with no robot registered, not even the cutting of the array takes
  // place.
  unsigned char values[] = {150, 50};
  const Snapshot before = snapshotTable();
  channel.setForAll(values);
  EXPECT_EQ(values[0], 150);
  EXPECT_EQ(values[1], 50);
  EXPECT_TRUE(sameTable(before, snapshotTable()));
}

// Values that need no cut are not written back: an array on a read-only page must not fault.
TEST_P(ColourForAll, WritesNothingIntoAnArrayOfValidValues) {
  const ColourChannel channel = GetParam();
  // mprotect works on whole pages, so the array gets a page of its own instead of sharing one with
  // data that must stay writable.
  const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void *page = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // An ASSERT and not an EXPECT, because going on would write through MAP_FAILED.
  ASSERT_NE(page, MAP_FAILED);
  auto *values = static_cast<unsigned char *>(page);
  // 100 is the largest value that needs no cut. Entries after the five listed ones, if any, are
  // zero and so valid too.
  const unsigned char valid[kMaxRobots / 2] = {0, 1, 99, 100, 42};
  std::copy(std::begin(valid), std::end(valid), values);
  // The values must be copied in before this call. From here on a write to the page raises a
  // signal that ends the test process, so a violation shows as a crash and not as a failed
  // expectation.
  ASSERT_EQ(mprotect(page, pageSize, PROT_READ), 0);
  std::vector<int> addresses;
  for (int r = 0; r < kMaxRobots / 2; ++r) addresses.push_back(1000 + r);
  // Registers exactly as many robots as the array has entries, so the command goes through the
  // full array.
  registerRobots(addresses);

  channel.setForAll(values);

  for (int r = 0; r < kMaxRobots / 2; ++r)
    EXPECT_EQ(get((*channel.field)[r]), valid[static_cast<std::size_t>(r)]) << r;
  munmap(page, pageSize);
}

INSTANTIATE_TEST_SUITE_P(RobotCommands, ColourForAll, testing::ValuesIn(kChannels), CaseName());

// ---------------------------------------------------------------------------------------------
// Speeds
// ---------------------------------------------------------------------------------------------

class Speeds : public RobotCommands, public testing::WithParamInterface<int> {};

TEST_P(Speeds, AreStoredUnchangedOverTheWholeRange) {
  // The parameter is an int so that GoogleTest prints it as a number. The cast loses nothing,
  // since the listed values all lie within -128 to 127.
  const auto value = static_cast<signed char>(GetParam());
  registerRobots({10, 11});
  // 55 is not among the tested values, so each side shows whether its own command, and only that
  // one, wrote it.
  put(leftSpeed[1], 55);
  put(rightSpeed[1], 55);
  setLeftSpeed(11, value);
  EXPECT_EQ(get(leftSpeed[1]), value);
  EXPECT_EQ(get(rightSpeed[1]), 55);
  setRightSpeed(11, value);
  EXPECT_EQ(get(rightSpeed[1]), value);
  EXPECT_EQ(get(leftSpeed[0]), 0);
  EXPECT_EQ(get(rightSpeed[0]), 0);
}

// Includes both ends of the signed char range. Unlike the colours, speeds are not limited, so -128
// must come back as -128.
INSTANTIATE_TEST_SUITE_P(RobotCommands, Speeds, testing::Values(-128, -127, -1, 0, 1, 127));

TEST_F(RobotCommands, SpeedsForAllWriteTheRegisteredRowsOnly) {
  registerRobots({10, 11, 12});
  for (int r = 0; r < 5; ++r) {
    put(leftSpeed[r], 55);
    put(rightSpeed[r], 55);
  }
  // The two arrays carry the range limits in opposite order, so swapping left and right would
  // show. The 9s belong to unregistered rows and must not reach the table.
  const signed char left[] = {-128, 127, 0, 9, 9};
  const signed char right[] = {127, -128, -1, 9, 9};
  setLeftSpeedForAll(left);
  setRightSpeedForAll(right);
  // Rows 3 and 4 keep the seeded 55 because only three robots are registered.
  const int expectedLeft[] = {-128, 127, 0, 55, 55};
  const int expectedRight[] = {127, -128, -1, 55, 55};
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(get(leftSpeed[r]), expectedLeft[r]) << r;
    EXPECT_EQ(get(rightSpeed[r]), expectedRight[r]) << r;
  }
}

// ---------------------------------------------------------------------------------------------
// Small LEDs
// ---------------------------------------------------------------------------------------------

struct SmallLedCase {
  const char *name;
  std::uint8_t initial;
  // May be outside 0 to 7: the command reduces it to its low five bits, giving 0 to 31, and only
  // results 0 to 7 name a LED.
  int index;
  // Zero switches the LED off and any other value, negative ones included, switches it on.
  int state;
  std::uint8_t expected;
};

void PrintTo(const SmallLedCase &c, std::ostream *os) { *os << c.name; }

class SmallLed : public RobotCommands, public testing::WithParamInterface<SmallLedCase> {};

TEST_P(SmallLed, SwitchesTheLedOfTheLowFiveBitsOfTheIndex) {
  const SmallLedCase c = GetParam();
  registerRobots({10, 11});
  // A mixed pattern in the neighbouring row reveals both a stray set bit and a stray cleared one.
  put(smallLeds[0], 0x5A);
  put(smallLeds[1], c.initial);
  setSmallLed(11, c.index, c.state);
  EXPECT_EQ(get(smallLeds[1]), c.expected);
  EXPECT_EQ(get(smallLeds[0]), 0x5A);
}

// The index is taken modulo 32: 35 gives 3 and so mask 0x08, -29 + 32 is also 3, and INT32_MIN
// gives 0. Index 40 gives 8 and -1 gives 31, whose bits lie outside the stored byte, so nothing
// changes. Switching off LED 3 in 0xFF clears 0x08 and leaves 0xF7.
INSTANTIATE_TEST_SUITE_P(RobotCommands, SmallLed,
                         testing::Values(SmallLedCase{"led3_on", 0x00, 3, 1, 0x08},
                                         SmallLedCase{"led3_off_alone", 0x08, 3, 0, 0x00},
                                         SmallLedCase{"led3_off_keeps_others", 0xFF, 3, 0, 0xF7},
                                         SmallLedCase{"led3_on_already_on", 0x08, 3, 1, 0x08},
                                         SmallLedCase{"any_nonzero_state_is_on", 0x00, 0, -7, 0x01},
                                         SmallLedCase{"led7_on", 0x00, 7, 1, 0x80},
                                         SmallLedCase{"led0_off", 0xFF, 0, 0, 0xFE},
                                         SmallLedCase{"index8_on_changes_nothing", 0x00, 8, 1, 0x00},
                                         SmallLedCase{"index8_off_changes_nothing", 0xFF, 8, 0, 0xFF},
                                         SmallLedCase{"index31_on_changes_nothing", 0x00, 31, 1, 0x00},
                                         SmallLedCase{"index31_off_changes_nothing", 0xFF, 31, 0, 0xFF},
                                         SmallLedCase{"index35_is_led3", 0x00, 35, 1, 0x08},
                                         SmallLedCase{"index40_is_8", 0x00, 40, 1, 0x00},
                                         SmallLedCase{"minus1_is_31", 0x00, -1, 1, 0x00},
                                         SmallLedCase{"minus1_off_is_31", 0xFF, -1, 0, 0xFF},
                                         SmallLedCase{"minus29_is_led3", 0x00, -29, 1, 0x08},
                                         SmallLedCase{"minus32_is_led0", 0xFF, -32, 0, 0xFE},
                                         SmallLedCase{"int_min_is_led0", 0x00, INT32_MIN, 1, 0x01}),
                         CaseName());

TEST_F(RobotCommands, AllSmallLedsOnAndOffAreWholeMasks) {
  registerRobots({10, 11});
  // Starts with two LEDs lit and six dark, so the command has to produce 0xFF itself rather than
  // find it there.
  put(smallLeds[1], 0x24);
  turnOnSmallLeds(11);
  EXPECT_EQ(get(smallLeds[1]), 0xFF);
  turnOffSmallLeds(11);
  EXPECT_EQ(get(smallLeds[1]), 0x00);
  EXPECT_EQ(get(smallLeds[0]), 0x00);
}

// ---------------------------------------------------------------------------------------------
// Flag bytes
// ---------------------------------------------------------------------------------------------

struct FlagCase {
  const char *name;
  void (*apply)(int robotAddr);
  // Flag bytes 0 and 1 of row 1 before the command, in that order.
  std::array<std::uint8_t, 2> initial;
  // The cases fix the bits of byte 0: 0x01 back IR, 0x02 front IRs, 0x04 TV remote, 0x08 sleep,
  // 0x10 sensor calibration, 0x40 obstacle avoidance, 0x80 cliff avoidance. Bit 0x01 of byte 1
  // requests odometry calibration. Most commands keep the other bits, so turnOnAllIRs makes 0x43
  // from 0x40, but enableSleep replaces byte 0 with 0x08.
  std::array<std::uint8_t, 2> expected;
};

void PrintTo(const FlagCase &c, std::ostream *os) { *os << c.name; }

class FlagByteOperation : public RobotCommands, public testing::WithParamInterface<FlagCase> {};

TEST_P(FlagByteOperation, ChangesExactlyItsBits) {
  const FlagCase c = GetParam();
  registerRobots({10, 11, 12});
  // The rows on either side of the target get a pattern of their own, so a write to the wrong row
  // shows in both directions.
  for (int r : {0, 2}) {
    setFlagByte(r, 0, 0x5A);
    setFlagByte(r, 1, 0x5A);
  }
  setFlagByte(1, 0, c.initial[0]);
  setFlagByte(1, 1, c.initial[1]);
  c.apply(11);
  EXPECT_EQ(flagByte(1, 0), c.expected[0]) << "flag byte 0";
  EXPECT_EQ(flagByte(1, 1), c.expected[1]) << "flag byte 1";
  for (int r : {0, 2}) {
    EXPECT_EQ(flagByte(r, 0), 0x5A) << "row " << r;
    EXPECT_EQ(flagByte(r, 1), 0x5A) << "row " << r;
  }
}

// Each operation from a byte with its bits clear and from one with them set; flag byte 1 starts
// at a pattern that every operation but the odometry request and resetFlagTX must keep.
INSTANTIATE_TEST_SUITE_P(
    RobotCommands, FlagByteOperation,
    testing::Values(
        FlagCase{"turnOnBackIR", turnOnBackIR, {0x00, 0xA5}, {0x01, 0xA5}},
        FlagCase{"turnOnBackIR_keeps_others", turnOnBackIR, {0xFE, 0xA5}, {0xFF, 0xA5}},
        FlagCase{"turnOffBackIR", turnOffBackIR, {0xFF, 0xA5}, {0xFE, 0xA5}},
        FlagCase{"turnOffBackIR_already_off", turnOffBackIR, {0x00, 0xA5}, {0x00, 0xA5}},
        FlagCase{"turnOnFrontIRs", turnOnFrontIRs, {0x00, 0xA5}, {0x02, 0xA5}},
        FlagCase{"turnOnFrontIRs_keeps_others", turnOnFrontIRs, {0xFD, 0xA5}, {0xFF, 0xA5}},
        FlagCase{"turnOffFrontIRs", turnOffFrontIRs, {0xFF, 0xA5}, {0xFD, 0xA5}},
        FlagCase{"turnOnAllIRs", turnOnAllIRs, {0x40, 0xA5}, {0x43, 0xA5}},
        FlagCase{"turnOnAllIRs_one_already_on", turnOnAllIRs, {0x01, 0xA5}, {0x03, 0xA5}},
        FlagCase{"turnOffAllIRs", turnOffAllIRs, {0xFF, 0xA5}, {0xFC, 0xA5}},
        FlagCase{"enableTVRemote", enableTVRemote, {0x00, 0xA5}, {0x04, 0xA5}},
        FlagCase{"enableTVRemote_keeps_others", enableTVRemote, {0xFB, 0xA5}, {0xFF, 0xA5}},
        FlagCase{"disableTVRemote", disableTVRemote, {0xFF, 0xA5}, {0xFB, 0xA5}},
        FlagCase{"enableSleep_clears_every_other_bit", enableSleep, {0xFF, 0xA5}, {0x08, 0xA5}},
        FlagCase{"enableSleep_from_0x43", enableSleep, {0x43, 0xA5}, {0x08, 0xA5}},
        FlagCase{"enableSleep_from_nothing", enableSleep, {0x00, 0xA5}, {0x08, 0xA5}},
        FlagCase{"disableSleep_clears_bit3_alone", disableSleep, {0xFF, 0xA5}, {0xF7, 0xA5}},
        FlagCase{"disableSleep_from_0x08", disableSleep, {0x08, 0xA5}, {0x00, 0xA5}},
        FlagCase{"enableObstacleAvoidance", enableObstacleAvoidance, {0x00, 0xA5}, {0x40, 0xA5}},
        FlagCase{"enableObstacleAvoidance_keeps_others", enableObstacleAvoidance, {0xBF, 0xA5}, {0xFF, 0xA5}},
        FlagCase{"disableObstacleAvoidance", disableObstacleAvoidance, {0xFF, 0xA5}, {0xBF, 0xA5}},
        FlagCase{"enableCliffAvoidance", enableCliffAvoidance, {0x00, 0xA5}, {0x80, 0xA5}},
        FlagCase{"enableCliffAvoidance_keeps_others", enableCliffAvoidance, {0x7F, 0xA5}, {0xFF, 0xA5}},
        FlagCase{"disableCliffAvoidance", disableCliffAvoidance, {0xFF, 0xA5}, {0x7F, 0xA5}},
        FlagCase{"calibrateSensors", calibrateSensors, {0x00, 0xA5}, {0x10, 0xA5}},
        FlagCase{"calibrateSensors_keeps_others", calibrateSensors, {0xEF, 0xA5}, {0xFF, 0xA5}},
        FlagCase{"startOdometryCalibration", startOdometryCalibration, {0x5A, 0x00}, {0x5A, 0x01}},
        FlagCase{
            "startOdometryCalibration_keeps_others", startOdometryCalibration, {0x5A, 0xFE}, {0x5A, 0xFF}},
        FlagCase{"resetFlagTX", resetFlagTX, {0xFF, 0xFF}, {0x00, 0x00}},
        FlagCase{"resetFlagTX_bits_without_commands", resetFlagTX, {0x20, 0xFE}, {0x00, 0x00}}),
    CaseName());

TEST_F(RobotCommands, SleepStoresTheWholeByteAndWakingClearsTheSleepBitAlone) {
  registerRobots({10, 11});
  // 0x43 has both IR bits and the obstacle avoidance bit set. enableSleep drops these three, and
  // disableSleep does not bring them back.
  setFlagByte(1, 0, 0x43);
  setFlagByte(1, 1, 0x02);
  enableSleep(11);
  EXPECT_EQ(flagByte(1, 0), 0x08);
  EXPECT_EQ(flagByte(1, 1), 0x02);
  // The sleep form is state of its own next to the sleep bit. enableSleep and disableSleep change
  // the two together, but resetFlagTX and setCompletePacket touch only the flag bytes.
  EXPECT_EQ(sleepForm(1), 1);
  disableSleep(11);
  EXPECT_EQ(flagByte(1, 0), 0x00); // the bits that sleep cleared stay cleared
  EXPECT_EQ(flagByte(1, 1), 0x02);
  EXPECT_EQ(sleepForm(1), 0);
  EXPECT_EQ(sleepForm(0), 0);
}

TEST_F(RobotCommands, ResetFlagTXLeavesTheSleepFormAndTheCalibrationCounters) {
  registerRobots({10, 11});
  setFlagByte(1, 1, 0x81);
  setCounter(1, kSensorCounter, 2);
  setCounter(1, kOdometryCounter, 200);
  // Must come before resetFlagTX, so that there is a sleep form for the reset to leave in place.
  enableSleep(11);
  resetFlagTX(11);
  EXPECT_EQ(flagByte(1, 0), 0);
  EXPECT_EQ(flagByte(1, 1), 0);
  EXPECT_EQ(sleepForm(1), 1); // the slot goes out in the sleep form until disableSleep
  // The counters keep their values although the reset clears both request bits: clearing a request
  // does not restart its count, whereas making one does.
  EXPECT_EQ(counter(1, kSensorCounter), 2);
  EXPECT_EQ(counter(1, kOdometryCounter), 200);
}

// ---------------------------------------------------------------------------------------------
// Calibration requests
// ---------------------------------------------------------------------------------------------

TEST_F(RobotCommands, SensorCalibrationZeroesItsCounterAndSetsItsBit) {
  registerRobots({10, 11});
  // 0x41 leaves the request bit 0x10 clear, so the expected 0x51 is the old byte with just that
  // bit added.
  setFlagByte(1, 0, 0x41);
  setFlagByte(1, 1, 0x00);
  setCounter(1, kSensorCounter, 200);
  setCounter(1, kOdometryCounter, 7);
  calibrateSensors(11);
  EXPECT_EQ(counter(1, kSensorCounter), 0);
  EXPECT_EQ(flagByte(1, 0), 0x51);
  // Each calibration has its own counter and its own flag byte, so a request for one must not
  // disturb the other, even halfway through its count.
  EXPECT_EQ(counter(1, kOdometryCounter), 7);
  EXPECT_EQ(flagByte(1, 1), 0x00);
}

TEST_F(RobotCommands, OdometryCalibrationZeroesItsCounterAndSetsItsBit) {
  registerRobots({10, 11});
  setFlagByte(1, 0, 0x41);
  // The request bit 0x01 joins 0x80 to give 0x81; a command that stored a whole byte would lose
  // 0x80.
  setFlagByte(1, 1, 0x80);
  setCounter(1, kSensorCounter, 7);
  setCounter(1, kOdometryCounter, 3);
  startOdometryCalibration(11);
  EXPECT_EQ(counter(1, kOdometryCounter), 0);
  EXPECT_EQ(flagByte(1, 1), 0x81);
  EXPECT_EQ(counter(1, kSensorCounter), 7);
  EXPECT_EQ(flagByte(1, 0), 0x41);
}

TEST_F(RobotCommands, SensorCalibrationForAllRequestsForTheRegisteredRowsOnly) {
  registerRobots({10, 11, 12});
  // Two rows beyond the three registered ones get the same start values, so a loop that ran too
  // far would set their counters to 0.
  for (int r = 0; r < 5; ++r) {
    setCounter(r, kSensorCounter, 9);
    setCounter(r, kOdometryCounter, 9);
    setFlagByte(r, 0, 0x02);
  }
  calibrateSensorsForAll();
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(counter(r, kSensorCounter), 0) << r;
    // 0x02 with the request bit 0x10 added is 0x12.
    EXPECT_EQ(flagByte(r, 0), 0x12) << r;
    EXPECT_EQ(counter(r, kOdometryCounter), 9) << r;
  }
  for (int r = 3; r < 5; ++r) {
    EXPECT_EQ(counter(r, kSensorCounter), 9) << r;
    EXPECT_EQ(flagByte(r, 0), 0x02) << r;
  }
}

TEST_F(RobotCommands, SensorCalibrationForAllDoesNothingWhileNoRobotIsRegistered) {
  seedBusyRow(0);
  // A busy row already has the calibration bit set. Clearing the byte lets a stray request show in
  // the flags as well as in the counter.
  setFlagByte(0, 0, 0x00);
  const Snapshot before = snapshotTable();
  calibrateSensorsForAll();
  EXPECT_TRUE(sameTable(before, snapshotTable()));
}

// ---------------------------------------------------------------------------------------------
// Complete packets
// ---------------------------------------------------------------------------------------------

TEST_F(RobotCommands, CompletePacketStoresEveryValueUnchanged) {
  registerRobots({10, 11});
  setCounter(1, kSensorCounter, 2);
  setCounter(1, kOdometryCounter, 250);
  const unsigned char flags[2] = {0x10, 0x01}; // both calibration requests, by whole bytes
  // The three colours lie above 100 on purpose: setRed would store 200 as 100, but a complete
  // packet takes the bytes as given. The speeds are the two ends of their range.
  setCompletePacket(11, 200, 101, 255, flags, -128, 127, 0xA5);
  EXPECT_EQ(get(redLed[1]), 200);
  EXPECT_EQ(get(greenLed[1]), 101);
  EXPECT_EQ(get(blueLed[1]), 255);
  EXPECT_EQ(flagByte(1, 0), 0x10);
  EXPECT_EQ(flagByte(1, 1), 0x01);
  EXPECT_EQ(get(leftSpeed[1]), -128);
  EXPECT_EQ(get(rightSpeed[1]), 127);
  EXPECT_EQ(get(smallLeds[1]), 0xA5);
  // A request bit that a whole byte sets is a new request: its counter starts afresh.
  EXPECT_EQ(counter(1, kSensorCounter), 0);
  EXPECT_EQ(counter(1, kOdometryCounter), 0);
}

TEST_F(RobotCommands, CompletePacketLeavesTheSleepFormAlone) {
  registerRobots({10, 11});
  const unsigned char sleepBit[2] = {0x08, 0x00};
  setCompletePacket(11, 1, 2, 3, sleepBit, 4, 5, 6);
  EXPECT_EQ(sleepForm(1), 0); // the sleep bit in the byte does not make the slot sleep

  // The reverse case: a row already in the sleep form stays in it when a complete packet stores a
  // clear sleep bit.
  setSleepForm(1, 1);
  const unsigned char nothing[2] = {0x00, 0x00};
  setCompletePacket(11, 1, 2, 3, nothing, 4, 5, 6);
  EXPECT_EQ(sleepForm(1), 1);
}

TEST_F(RobotCommands, CompletePacketWithoutFlagsDoesNothing) {
  registerRobots({10, 11});
  seedBusyRow(1);
  const Snapshot before = snapshotTable();
  // The missing flags cancel the whole command. The colours, speeds and LEDs passed here differ
  // from the seeded ones, so a partial write would show.
  setCompletePacket(11, 1, 2, 3, nullptr, 4, 5, 6);
  EXPECT_TRUE(sameTable(before, snapshotTable()));
}

// Four entries per array, two robots registered.
struct CompleteArrays {
  // Entries 2 and 3 belong to no registered robot and must have no effect.
  int addresses[4] = {20, 21, 22, 23};
  unsigned char red[4] = {200, 1, 2, 3};
  unsigned char green[4] = {4, 150, 6, 7};
  unsigned char blue[4] = {8, 9, 101, 11};
  // Two bytes for each robot: robot i uses entries 2i and 2i + 1. Robot 0 gets 0x10 and 0x01,
  // which are both calibration requests, and robot 1 gets 0x43 and 0x80, which contain neither.
  unsigned char flags[8] = {0x10, 0x01, 0x43, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
  signed char left[4] = {-128, 12, 13, 14};
  signed char right[4] = {15, 127, 17, 18};
  unsigned char leds[4] = {0xA5, 0x5A, 0xFF, 0xFF};
};

TEST_F(RobotCommands, CompletePacketForAllWritesTheRegisteredRowsAndTheirNewAddresses) {
  registerRobots({10, 11});
  // Rows 2 and 3 get addresses but stay unregistered. If the command ran over the full arrays, 22
  // and 23 would replace 12 and 13.
  setRobotAddress(2, 12);
  setRobotAddress(3, 13);
  for (int r = 0; r < 4; ++r) seedQuietRow(r);
  // Lets the test check that the sleep form survives, as with the command for a single robot:
  // robot 1's byte 0x43 has no sleep bit, yet row 1 must stay in the sleep form.
  setSleepForm(1, 1);
  const Snapshot before = snapshotTable();
  const CompleteArrays a;
  setCompletePacketForAll(a.addresses, a.red, a.green, a.blue, a.flags, a.left, a.right, a.leds);

  // The command replaces addresses but does not register robots, so the count is still two despite
  // four entries.
  EXPECT_EQ(get(currNumRobots), 2U);
  EXPECT_TRUE(changesOnlyInRows(before, snapshotTable(), {0, 1}));
  for (int r = 0; r < 2; ++r) {
    const auto i = static_cast<std::size_t>(r);
    EXPECT_EQ(get(robotAddress[r]), a.addresses[i]) << r;
    EXPECT_EQ(get(redLed[r]), a.red[i]) << r;
    EXPECT_EQ(get(greenLed[r]), a.green[i]) << r;
    EXPECT_EQ(get(blueLed[r]), a.blue[i]) << r;
    EXPECT_EQ(flagByte(r, 0), a.flags[2 * i]) << r;
    EXPECT_EQ(flagByte(r, 1), a.flags[2 * i + 1]) << r;
    EXPECT_EQ(get(leftSpeed[r]), a.left[i]) << r;
    EXPECT_EQ(get(rightSpeed[r]), a.right[i]) << r;
    EXPECT_EQ(get(smallLeds[r]), a.leds[i]) << r;
    // Row 0's flags carry both calibration requests, which start their counters afresh.
    EXPECT_EQ(counter(r, kSensorCounter), r == 0 ? 0 : 5) << r;
    // Row 1 keeps the seeded 5 because its flag bytes make no request.
    EXPECT_EQ(counter(r, kOdometryCounter), r == 0 ? 0 : 5) << r;
  }
  EXPECT_EQ(sleepForm(0), 0);
  EXPECT_EQ(sleepForm(1), 1);
  EXPECT_EQ(get(robotAddress[2]), 12);
  EXPECT_EQ(get(robotAddress[3]), 13);
}

TEST_F(RobotCommands, AfterCompletePacketForAllTheRobotsAnswerToTheirNewAddressesOnly) {
  registerRobots({10, 11});
  const CompleteArrays a;
  setCompletePacketForAll(a.addresses, a.red, a.green, a.blue, a.flags, a.left, a.right, a.leds);

  EXPECT_EQ(getIdFromAddress(20), 0);
  // getIdFromAddress returns the row, so the entry's position in the address array decides which
  // robot answers to it.
  EXPECT_EQ(getIdFromAddress(21), 1);
  EXPECT_EQ(getIdFromAddress(22), -1); // its entry was beyond the registered count
  const Snapshot before = snapshotTable();
  // 10 and 11 are the replaced addresses and 22 was never stored, so these three calls must find
  // no row.
  setRed(10, 77);
  setLeftSpeed(11, 77);
  setRed(22, 77);
  EXPECT_TRUE(sameTable(before, snapshotTable()));
  // 77 is below the colour limit of 100 and is therefore stored as it is.
  setRed(21, 77);
  EXPECT_EQ(get(redLed[1]), 77);
  setLeftSpeed(20, 77);
  EXPECT_EQ(get(leftSpeed[0]), 77);
}

TEST_F(RobotCommands, CompletePacketForAllWithAnyArrayMissingDoesNothing) {
  registerRobots({10, 11});
  seedBusyRow(0);
  const CompleteArrays a;
  const Snapshot before = snapshotTable();
  // Leaves out one array at a time while the other seven are valid. The command has to check all
  // eight before its first write, since otherwise some fields of row 0 would already have changed.
  for (int missing = 0; missing < 8; ++missing) {
    setCompletePacketForAll(missing == 0 ? nullptr : a.addresses, missing == 1 ? nullptr : a.red,
                            missing == 2 ? nullptr : a.green, missing == 3 ? nullptr : a.blue,
                            missing == 4 ? nullptr : a.flags, missing == 5 ? nullptr : a.left,
                            missing == 6 ? nullptr : a.right, missing == 7 ? nullptr : a.leds);
    EXPECT_TRUE(sameTable(before, snapshotTable())) << "array " << missing << " missing";
  }
}

TEST_F(RobotCommands, CompletePacketForAllDoesNothingWhileNoRobotIsRegistered) {
  // Row 0 differs from the first entries of the arrays, so even one row written in spite of the
  // zero count would show.
  seedBusyRow(0);
  const CompleteArrays a;
  const Snapshot before = snapshotTable();
  setCompletePacketForAll(a.addresses, a.red, a.green, a.blue, a.flags, a.left, a.right, a.leds);
  EXPECT_TRUE(sameTable(before, snapshotTable()));
}

// ---------------------------------------------------------------------------------------------
// The other ForAll commands without an array, and while no robot is registered
// ---------------------------------------------------------------------------------------------

struct ArrayCommand {
  const char *name;
  // The two calls take no argument, because the speed commands take a const signed char array and
  // the colour commands an unsigned char array, and one pointer type cannot hold both.
  void (*applyNull)();
  void (*applyValues)();
};

void PrintTo(const ArrayCommand &c, std::ostream *os) { *os << c.name; }

// Not const, since the colour commands may write cut values into it. The cases share this array,
// so it must stay unchanged: a command run with registered robots would leave 100 where later
// cases expect 150. At namespace scope the lambdas can use it without a capture.
unsigned char colourValues[kMaxRobots] = {150, 50, 200};
constexpr signed char kSpeedValues[kMaxRobots] = {-5, 5, 7};

const ArrayCommand kArrayCommands[] = {
    {"setLeftSpeedForAll", [] { setLeftSpeedForAll(nullptr); }, [] { setLeftSpeedForAll(kSpeedValues); }},
    {"setRightSpeedForAll", [] { setRightSpeedForAll(nullptr); }, [] { setRightSpeedForAll(kSpeedValues); }},
    {"setRedForAll", [] { setRedForAll(nullptr); }, [] { setRedForAll(colourValues); }},
    {"setGreenForAll", [] { setGreenForAll(nullptr); }, [] { setGreenForAll(colourValues); }},
    {"setBlueForAll", [] { setBlueForAll(nullptr); }, [] { setBlueForAll(colourValues); }},
};

class ArrayForAll : public RobotCommands, public testing::WithParamInterface<ArrayCommand> {};

TEST_P(ArrayForAll, DoesNothingWithoutAnArray) {
  registerRobots({10, 11, 12});
  // Fills the rows with non-zero values, so treating a missing array as zeros would show as a
  // change.
  for (int r = 0; r < 3; ++r) seedBusyRow(r);
  const Snapshot before = snapshotTable();
  GetParam().applyNull();
  EXPECT_TRUE(sameTable(before, snapshotTable()));
}

TEST_P(ArrayForAll, DoesNothingWhileNoRobotIsRegistered) {
  seedBusyRow(0);
  const Snapshot before = snapshotTable();
  GetParam().applyValues();
  EXPECT_TRUE(sameTable(before, snapshotTable()));
  // The table comparison cannot see the caller's array, so the absence of a cut is checked here.
  // For the two speed commands this holds anyway, as they are given kSpeedValues.
  EXPECT_EQ(colourValues[0], 150);
}

INSTANTIATE_TEST_SUITE_P(RobotCommands, ArrayForAll, testing::ValuesIn(kArrayCommands), CaseName());

} // namespace
