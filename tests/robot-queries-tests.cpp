// The sensor and status queries on the robot table alone: which field and row each reads, the
// values it derives (battery percentage, vertical angle, link quality), and what it gives for an
// unknown robot or an index out of range.
#include "exchange.h"
#include "library-fixture.h"
#include "link-quality.h"
#include "robot-flags.h"
#include "robot-queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace swarmlink;
using namespace swarmlink::test;

class RobotQueries : public LibraryTest {};

struct CaseName {
  template <class Case> std::string operator()(const testing::TestParamInfo<Case> &param) const {
    return param.param.name;
  }
};

// 100 robots with addresses 1000 + row, so that a robot can sit in the last row.
std::vector<int> hundredAddresses() {
  std::vector<int> addresses;
  for (int r = 0; r < kMaxRobots; ++r) addresses.push_back(1000 + r);
  return addresses;
}

// A value for every sensor entry that tells its field, row and column apart, never -1 or 0.
int sensorValue(int field, int row, int column) { return (field + 1) * 100000 + row * 10 + column + 1; }

void fillSensors() {
  for (int r = 0; r < kMaxRobots; ++r) {
    for (int j = 0; j < 8; ++j) {
      put(proxValue[r][j], sensorValue(0, r, j));
      put(proxAmbientValue[r][j], sensorValue(1, r, j));
    }
    for (int j = 0; j < 4; ++j) {
      put(groundValue[r][j], sensorValue(2, r, j));
      put(groundAmbientValue[r][j], sensorValue(3, r, j));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Scalar queries: each reads its own field of its own row
// ---------------------------------------------------------------------------------------------

struct ScalarQuery {
  const char *name;
  int (*query)(int robotAddr);
  void (*store)(int row, int value);
  int value; // stored in the robot's row; neighbouring rows hold value ^ 1
};

void PrintTo(const ScalarQuery &q, std::ostream *os) { *os << q.name; }

// Values chosen so that every query expects a different number, and so that the byte fields
// show whether they are zero-extended.
const ScalarQuery kScalarQueries[] = {
    {"getAccX", getAccX, [](int r, int v) { put(accX[r], v); }, -1234},
    {"getAccY", getAccY, [](int r, int v) { put(accY[r], v); }, 2345},
    {"getAccZ", getAccZ, [](int r, int v) { put(accZ[r], v); }, -3456},
    {"getSelector", getSelector, [](int r, int v) { put(selector[r], v); }, 255},
    {"getTVRemoteCommand", getTVRemoteCommand, [](int r, int v) { put(tvRemote[r], v); }, 0xFE},
    {"getFlagRX", getFlagRX, [](int r, int v) { put(flagsRX[r], v); }, 0xFC},
    {"getOdomTheta", getOdomTheta, [](int r, int v) { put(robTheta[r], v); }, -1800},
    {"getOdomXpos", getOdomXpos, [](int r, int v) { put(robXPos[r], v); }, 32767},
    {"getOdomYpos", getOdomYpos, [](int r, int v) { put(robYPos[r], v); }, -32768},
    {"getLeftMotSteps", getLeftMotSteps, [](int r, int v) { put(leftMotSteps[r], v); }, INT_MIN},
    {"getRightMotSteps", getRightMotSteps, [](int r, int v) { put(rightMotSteps[r], v); }, INT_MAX},
    {"getBatteryPercent", getBatteryPercent, [](int r, int v) { put(batteryPercent[r], v); }, 42},
    {"getFlagTX0", [](int a) { return getFlagTX(a, 0); },
     [](int r, int v) { setFlagByte(r, 0, static_cast<std::uint8_t>(v)); }, 0x81},
    {"getFlagTX1", [](int a) { return getFlagTX(a, 1); },
     [](int r, int v) { setFlagByte(r, 1, static_cast<std::uint8_t>(v)); }, 0xF6},
};

void storeEveryScalar(int row) {
  for (const ScalarQuery &q : kScalarQueries) {
    for (int r = 0; r < kMaxRobots; ++r) q.store(r, r == row ? q.value : q.value ^ 1);
  }
}

class EveryScalarQuery : public RobotQueries, public testing::WithParamInterface<ScalarQuery> {};

TEST_P(EveryScalarQuery, ReadsItsOwnFieldOfTheRobotsRow) {
  const ScalarQuery q = GetParam();
  registerRobots({10, 11, 12, 13, 14, 15, 16});
  storeEveryScalar(5);
  EXPECT_EQ(q.query(15), q.value);
}

TEST_P(EveryScalarQuery, ReadsTheLastRowOfAFullTable) {
  const ScalarQuery q = GetParam();
  registerRobots(hundredAddresses());
  storeEveryScalar(99);
  EXPECT_EQ(q.query(1099), q.value);
}

TEST_P(EveryScalarQuery, ReadsTheLowerOfTwoRowsWithTheSameAddress) {
  const ScalarQuery q = GetParam();
  registerRobots({10, 42, 12, 42});
  storeEveryScalar(1);
  EXPECT_EQ(q.query(42), q.value);
}

TEST_P(EveryScalarQuery, GivesMinusOneForAnAddressThatIsNotRegistered) {
  const ScalarQuery q = GetParam();
  registerRobots({10, 11, 12});
  setRobotAddress(5, 77); // beyond the registered count
  for (int r = 0; r < kMaxRobots; ++r) q.store(r, q.value);
  for (int address : {77, 13, 0}) EXPECT_EQ(q.query(address), -1) << "address " << address;
}

TEST_P(EveryScalarQuery, GivesMinusOneWhileNoRobotIsRegistered) {
  const ScalarQuery q = GetParam();
  q.store(0, q.value);
  EXPECT_EQ(q.query(0), -1); // every row holds address 0 at load, yet none is registered
}

TEST_P(EveryScalarQuery, GivesZeroForARobotThatHasNotReportedYet) {
  const ScalarQuery q = GetParam();
  registerRobots({10, 11});
  EXPECT_EQ(q.query(11), 0);
}

INSTANTIATE_TEST_SUITE_P(RobotQueries, EveryScalarQuery, testing::ValuesIn(kScalarQueries), CaseName());

// ---------------------------------------------------------------------------------------------
// Indexed sensor queries
// ---------------------------------------------------------------------------------------------

struct IndexedQuery {
  const char *name;
  int (*query)(int robotAddr, int index);
  int field; // as numbered in fillSensors
  int entries;
};

void PrintTo(const IndexedQuery &q, std::ostream *os) { *os << q.name; }

const IndexedQuery kIndexedQueries[] = {
    {"getProximity", getProximity, 0, 8},
    {"getProximityAmbient", getProximityAmbient, 1, 8},
    {"getGround", getGround, 2, 4},
    {"getGroundAmbient", getGroundAmbient, 3, 4},
};

class EveryIndexedQuery : public RobotQueries, public testing::WithParamInterface<IndexedQuery> {};

TEST_P(EveryIndexedQuery, ReadsEachEntryOfTheRobotsRow) {
  const IndexedQuery q = GetParam();
  registerRobots(hundredAddresses());
  fillSensors();
  for (int row : {0, 37, 99}) {
    for (int j = 0; j < q.entries; ++j)
      EXPECT_EQ(q.query(1000 + row, j), sensorValue(q.field, row, j)) << "row " << row << " entry " << j;
  }
}

// The neighbouring entries all hold values other than -1, so an index that reached past the row
// (into the next row, or past the table from the last row) would not give -1.
TEST_P(EveryIndexedQuery, GivesMinusOneForAnIndexOutOfRange) {
  const IndexedQuery q = GetParam();
  registerRobots(hundredAddresses());
  fillSensors();
  for (int row : {0, 50, 99}) {
    for (int index : {-1, q.entries, q.entries + 1, 8, 100, 1 << 20, INT_MIN, INT_MAX}) {
      if (index >= 0 && index < q.entries) continue;
      EXPECT_EQ(q.query(1000 + row, index), -1) << "row " << row << " index " << index;
    }
  }
}

TEST_P(EveryIndexedQuery, GivesMinusOneForAnAddressThatIsNotRegistered) {
  const IndexedQuery q = GetParam();
  registerRobots({10, 11, 12});
  fillSensors();
  EXPECT_EQ(q.query(13, 0), -1);
  EXPECT_EQ(q.query(0, 1), -1);
}

INSTANTIATE_TEST_SUITE_P(RobotQueries, EveryIndexedQuery, testing::ValuesIn(kIndexedQueries), CaseName());

TEST_F(RobotQueries, FlagTXGivesMinusOneForAFlagByteOutOfRange) {
  registerRobots(hundredAddresses());
  for (int r = 0; r < kMaxRobots; ++r) {
    setFlagByte(r, 0, 0x11);
    setFlagByte(r, 1, 0x22);
  }
  for (int row : {0, 99}) {
    for (int index : {-1, 2, 3, 200, INT_MIN, INT_MAX})
      EXPECT_EQ(getFlagTX(1000 + row, index), -1) << "row " << row << " index " << index;
  }
}

// ---------------------------------------------------------------------------------------------
// Copying queries
// ---------------------------------------------------------------------------------------------

constexpr int kSentinel = -777;

struct CopyingQuery {
  const char *name;
  void (*copy)(int robotAddr, int *values);
  int field;
  int entries;
};

void PrintTo(const CopyingQuery &q, std::ostream *os) { *os << q.name; }

const CopyingQuery kCopyingQueries[] = {
    {"getAllProximity", getAllProximity, 0, 8},
    {"getAllProximityAmbient", getAllProximityAmbient, 1, 8},
    {"getAllGround", getAllGround, 2, 4},
    {"getAllGroundAmbient", getAllGroundAmbient, 3, 4},
};

class EveryCopyingQuery : public RobotQueries, public testing::WithParamInterface<CopyingQuery> {};

TEST_P(EveryCopyingQuery, CopiesTheRobotsRowAndNothingMore) {
  const CopyingQuery q = GetParam();
  registerRobots(hundredAddresses());
  fillSensors();
  for (int row : {0, 37, 99}) {
    std::vector<int> values(10, kSentinel);
    q.copy(1000 + row, values.data());
    for (int j = 0; j < 10; ++j) {
      const int expected = j < q.entries ? sensorValue(q.field, row, j) : kSentinel;
      EXPECT_EQ(values[static_cast<std::size_t>(j)], expected) << "row " << row << " element " << j;
    }
  }
}

TEST_P(EveryCopyingQuery, LeavesTheArrayAsItWasForAnAddressThatIsNotRegistered) {
  const CopyingQuery q = GetParam();
  registerRobots({10, 11, 12});
  setRobotAddress(5, 77);
  fillSensors();
  for (int address : {77, 13, 0}) {
    std::vector<int> values(8, kSentinel);
    q.copy(address, values.data());
    EXPECT_EQ(values, std::vector<int>(8, kSentinel)) << "address " << address;
  }
}

TEST_P(EveryCopyingQuery, DoesNothingWithoutAnArray) {
  const CopyingQuery q = GetParam();
  registerRobots({10, 11});
  fillSensors();
  q.copy(11, nullptr);
  EXPECT_EQ(getProximity(11, 0), sensorValue(0, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(RobotQueries, EveryCopyingQuery, testing::ValuesIn(kCopyingQueries), CaseName());

// ---------------------------------------------------------------------------------------------
// Whole-table copies
// ---------------------------------------------------------------------------------------------

// Fills a sentinel buffer of 100 rows, copies, and checks that exactly `count` rows were written.
template <std::size_t N> void checkFromAll(void (*fromAll)(int (*)[N]), int field, int count) {
  static int rows[kMaxRobots][N];
  for (auto &row : rows) {
    for (int &v : row) v = kSentinel;
  }
  fromAll(rows);
  int written = 0;
  for (int r = 0; r < kMaxRobots; ++r) {
    for (std::size_t j = 0; j < N; ++j) {
      const int value = rows[r][j];
      written += value != kSentinel ? 1 : 0;
      const int expected = r < count ? sensorValue(field, r, static_cast<int>(j)) : kSentinel;
      EXPECT_EQ(value, expected) << "row " << r << " element " << j;
    }
  }
  EXPECT_EQ(written, count * static_cast<int>(N));
}

struct FromAllQuery {
  const char *name;
  void (*check)(int count);
  void (*callWithoutArray)();
};

void PrintTo(const FromAllQuery &q, std::ostream *os) { *os << q.name; }

const FromAllQuery kFromAllQueries[] = {
    {"getAllProximityFromAll", [](int count) { checkFromAll<8>(getAllProximityFromAll, 0, count); },
     [] { getAllProximityFromAll(nullptr); }},
    {"getAllProximityAmbientFromAll",
     [](int count) { checkFromAll<8>(getAllProximityAmbientFromAll, 1, count); },
     [] { getAllProximityAmbientFromAll(nullptr); }},
    {"getAllGroundFromAll", [](int count) { checkFromAll<4>(getAllGroundFromAll, 2, count); },
     [] { getAllGroundFromAll(nullptr); }},
    {"getAllGroundAmbientFromAll", [](int count) { checkFromAll<4>(getAllGroundAmbientFromAll, 3, count); },
     [] { getAllGroundAmbientFromAll(nullptr); }},
};

class EveryFromAllQuery : public RobotQueries, public testing::WithParamInterface<FromAllQuery> {};

TEST_P(EveryFromAllQuery, WritesExactlyOneRowPerRegisteredRobot) {
  const FromAllQuery q = GetParam();
  fillSensors();
  const std::vector<int> all = hundredAddresses();
  for (int count : {0, 1, 3, 8, 99, 100}) {
    SCOPED_TRACE("count " + std::to_string(count));
    setRobotAddresses(all.data(), count);
    q.check(count);
  }
}

TEST_P(EveryFromAllQuery, DoesNothingWithoutAnArray) {
  const FromAllQuery q = GetParam();
  registerRobots(hundredAddresses());
  fillSensors();
  q.callWithoutArray();
  EXPECT_EQ(getProximity(1099, 7), sensorValue(0, 99, 7));
}

INSTANTIATE_TEST_SUITE_P(RobotQueries, EveryFromAllQuery, testing::ValuesIn(kFromAllQueries), CaseName());

// ---------------------------------------------------------------------------------------------
// Battery
// ---------------------------------------------------------------------------------------------

struct BatteryCase {
  std::uint32_t adc;
  int percent;
};

void PrintTo(const BatteryCase &c, std::ostream *os) { *os << c.adc << "->" << c.percent; }

class BatteryReading : public RobotQueries, public testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryReading, StoresThePercentageAndReturnsTheRawReading) {
  const BatteryCase c = GetParam();
  registerRobots({10, 11, 12});
  for (int r = 0; r < 3; ++r) {
    put(batteryAdc[r], 900);
    put(batteryPercent[r], 77);
  }
  put(batteryAdc[1], c.adc);
  EXPECT_EQ(getBatteryAdc(11), static_cast<int>(c.adc));
  EXPECT_EQ(get(batteryPercent[1]), static_cast<std::uint32_t>(c.percent));
  EXPECT_EQ(getBatteryPercent(11), c.percent);
  EXPECT_EQ(get(batteryPercent[0]), 77U);
  EXPECT_EQ(get(batteryPercent[2]), 77U);
}

// 780 is empty and 934 full; a negative reading widened with its sign compares as a huge one.
INSTANTIATE_TEST_SUITE_P(RobotQueries, BatteryReading,
                         testing::Values(BatteryCase{0, 0}, BatteryCase{780, 0}, BatteryCase{781, 0},
                                         BatteryCase{782, 1}, BatteryCase{857, 50}, BatteryCase{932, 98},
                                         BatteryCase{933, 99}, BatteryCase{934, 100}, BatteryCase{935, 100},
                                         BatteryCase{65535, 100}, BatteryCase{0xFFFF8000U, 100},
                                         BatteryCase{0xFFFFFFFFU, 100}));

TEST(BatteryPercent, IsTheWholePercentOfTheReadingBetweenEmptyAndFull) {
  for (std::uint32_t adc = 781; adc <= 933; ++adc)
    EXPECT_EQ(batteryPercentFrom(adc), (adc - 780) * 100 / 154) << "reading " << adc;
}

TEST_F(RobotQueries, BatteryPercentIsWhatTheLastReadingStored) {
  registerRobots({10, 11});
  put(batteryAdc[1], 934);
  EXPECT_EQ(getBatteryPercent(11), 0); // no reading taken yet
  EXPECT_EQ(getBatteryAdc(11), 934);
  EXPECT_EQ(getBatteryPercent(11), 100);
  put(batteryAdc[1], 800);
  EXPECT_EQ(getBatteryPercent(11), 100); // not recomputed until the next reading
  EXPECT_EQ(getBatteryAdc(11), 800);
  EXPECT_EQ(getBatteryPercent(11), 12);
  EXPECT_EQ(getBatteryPercent(10), 0);
}

TEST_F(RobotQueries, BatteryReadingOfAnUnknownRobotChangesNoPercentage) {
  registerRobots({10, 11});
  setRobotAddress(4, 77);
  for (int r = 0; r < kMaxRobots; ++r) {
    put(batteryAdc[r], 934);
    put(batteryPercent[r], 33);
  }
  EXPECT_EQ(getBatteryAdc(77), -1);
  EXPECT_EQ(getBatteryAdc(12), -1);
  for (int r = 0; r < kMaxRobots; ++r) EXPECT_EQ(get(batteryPercent[r]), 33U) << r;
}

// ---------------------------------------------------------------------------------------------
// Vertical angle
// ---------------------------------------------------------------------------------------------

struct AngleCase {
  int first;  // y of the vector: accX
  int second; // x of the vector: accY
  int degrees;
};

void PrintTo(const AngleCase &c, std::ostream *os) { *os << "(" << c.first << "," << c.second << ")"; }

class VerticalAngle : public RobotQueries, public testing::WithParamInterface<AngleCase> {};

TEST_P(VerticalAngle, IsTheTruncatedAngleOfTheVectorWrappedTo0To359) {
  const AngleCase c = GetParam();
  EXPECT_EQ(computeVerticalAngle(c.first, c.second), c.degrees);
}

TEST_P(VerticalAngle, OfARobotComesFromItsAccelerometerXAndY) {
  const AngleCase c = GetParam();
  registerRobots({10, 11, 12});
  for (int r : {0, 2}) {
    put(accX[r], 50);
    put(accY[r], -50);
  }
  put(accX[1], c.first);
  put(accY[1], c.second);
  put(accZ[1], 999);
  EXPECT_EQ(getVerticalAngle(11), c.degrees);
}

// Truncation before the wrap: -0.06 degrees gives 0, -179.94 gives 181.
INSTANTIATE_TEST_SUITE_P(RobotQueries, VerticalAngle,
                         testing::Values(AngleCase{0, 0, 0}, AngleCase{100, 0, 90}, AngleCase{-100, 0, 270},
                                         AngleCase{0, -100, 180}, AngleCase{100, 100, 45},
                                         AngleCase{-100, 100, 315}, AngleCase{-100, -100, 225},
                                         AngleCase{-1, -1000, 181}, AngleCase{1, -1000, 179},
                                         AngleCase{-1, 1000, 0}, AngleCase{1, 1000, 0}));

TEST_F(RobotQueries, VerticalAngleOfAnUnknownRobotIsMinusOne) {
  registerRobots({10});
  put(accX[1], 100);
  EXPECT_EQ(getVerticalAngle(11), -1);
}

// ---------------------------------------------------------------------------------------------
// Status bits
// ---------------------------------------------------------------------------------------------

struct StatusCase {
  std::uint8_t flags;
  int charging;
  int button;
  int charged;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << "flags " << int{c.flags}; }

class StatusBits : public RobotQueries, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusBits, AreOneOrZeroFromTheirOwnBit) {
  const StatusCase c = GetParam();
  registerRobots({10, 11, 12});
  put(flagsRX[0], static_cast<std::uint8_t>(~c.flags));
  put(flagsRX[2], static_cast<std::uint8_t>(~c.flags));
  put(flagsRX[1], c.flags);
  EXPECT_EQ(robotIsCharging(11), c.charging);
  EXPECT_EQ(buttonIsPressed(11), c.button);
  EXPECT_EQ(robotIsCharged(11), c.charged);
  EXPECT_EQ(getFlagRX(11), int{c.flags});
}

INSTANTIATE_TEST_SUITE_P(RobotQueries, StatusBits,
                         testing::Values(StatusCase{0x00, 0, 0, 0}, StatusCase{0x01, 1, 0, 0},
                                         StatusCase{0x02, 0, 1, 0}, StatusCase{0x04, 0, 0, 1},
                                         StatusCase{0x05, 1, 0, 1}, StatusCase{0xFF, 1, 1, 1},
                                         StatusCase{0xF8, 0, 0, 0}));

TEST_F(RobotQueries, StatusBitsOfAnUnknownRobotAreZero) {
  registerRobots({10, 11});
  setRobotAddress(3, 77);
  for (int r = 0; r < kMaxRobots; ++r) put(flagsRX[r], 0xFF);
  for (int address : {77, 12, 0}) {
    EXPECT_EQ(robotIsCharging(address), 0) << address;
    EXPECT_EQ(buttonIsPressed(address), 0) << address;
    EXPECT_EQ(robotIsCharged(address), 0) << address;
  }
}

// ---------------------------------------------------------------------------------------------
// Link quality
// ---------------------------------------------------------------------------------------------

// The exchange cycle's counting, as the communication thread does it: `cycles` cycles in rotation
// over the registered robots' groups, every robot answering except those in `silent`.
void runCycles(int cycles, const std::vector<int> &silent) {
  const std::uint32_t groups = groupsInRotation();
  for (int c = 0; c < cycles; ++c) {
    const int first = static_cast<int>(static_cast<std::uint32_t>(c) % groups) * kRobotsPerGroup;
    for (int r = first; r < first + kRobotsPerGroup; ++r) {
      const std::int32_t address = get(robotAddress[r]);
      countExchange(r, address, std::find(silent.begin(), silent.end(), address) == silent.end());
    }
  }
}

std::vector<int> addressesFrom(int first, int count) {
  std::vector<int> addresses;
  for (int i = 0; i < count; ++i) addresses.push_back(first + i);
  return addresses;
}

// A robot that never answers reads 0 and one that always answers 100, whatever the number of
// groups in rotation: each robot's failures are counted among its own exchanges only.
TEST_F(RobotQueries, RFQualityOfASilentRobotIsZeroWithAnyNumberOfGroups) {
  for (const int robots : {1, 4, 8, 30, 100}) {
    SCOPED_TRACE(std::to_string(robots) + " robots");
    resetRobotTableForTesting();
    registerRobots(addressesFrom(2000, robots));
    EXPECT_EQ(getRFQuality(2000), 100.0) << "before the first period ends";
    runCycles(1250, {2000});
    endStatisticsPeriod();
    EXPECT_EQ(getRFQuality(2000), 0.0);
    if (robots > 1) {
      EXPECT_EQ(getRFQuality(2000 + robots - 1), 100.0);
    }
  }
}

TEST_F(RobotQueries, RFQualityIsTheShareOfAnsweredExchangesOfTheLastPeriod) {
  registerRobots({10, 11, 12});
  put(linkQuality[1], ExchangeCounts{11, 8, 1});
  EXPECT_EQ(getRFQuality(11), 87.5);
  put(linkQuality[1], ExchangeCounts{11, 3, 1});
  EXPECT_DOUBLE_EQ(getRFQuality(11), 100.0 - 100.0 / 3);
  // The next period replaces the last one; a period in which the robot's slot was not exchanged
  // leaves its figure as it was.
  runCycles(4, {11});
  endStatisticsPeriod();
  EXPECT_EQ(getRFQuality(11), 0.0);
  EXPECT_EQ(getRFQuality(10), 100.0);
  endStatisticsPeriod();
  EXPECT_EQ(getRFQuality(11), 0.0);
}

// Rows that held no robot for a long time (rows 1 to 3 go out in group 0 while one robot runs
// alone, and count failures) and are then registered start afresh: their figure is that of their
// own exchanges, within 0..100, never the earlier rows' failures over a later period.
TEST_F(RobotQueries, RFQualityOfRowsRegisteredLaterCoversTheirOwnExchangesOnly) {
  registerRobots({3001});
  for (int period = 0; period < 4; ++period) {
    runCycles(1250, {0});
    endStatisticsPeriod();
  }
  registerRobots({3001, 3002, 3003, 3004});
  EXPECT_EQ(getRFQuality(3003), 100.0) << "a new robot in the row has no period yet";
  runCycles(600, {3003});
  runCycles(600, {});
  endStatisticsPeriod();
  EXPECT_EQ(getRFQuality(3001), 100.0);
  EXPECT_EQ(getRFQuality(3002), 100.0);
  EXPECT_EQ(getRFQuality(3003), 50.0);
}

// Another robot in a row (another address) does not inherit the figures of the one before: it
// reads 100 until a period of its own ends, and counting starts afresh for it mid-period.
TEST_F(RobotQueries, RFQualityStartsAfreshWhenTheRowsAddressChanges) {
  registerRobots({10, 11});
  runCycles(100, {11});
  endStatisticsPeriod();
  ASSERT_EQ(getRFQuality(11), 0.0);
  runCycles(100, {11});
  setRobotAddress(1, 21);
  EXPECT_EQ(getRFQuality(21), 100.0);
  runCycles(100, {});
  endStatisticsPeriod();
  EXPECT_EQ(getRFQuality(21), 100.0) << "the failures counted for 11 this period went with it";
  EXPECT_EQ(get(linkQuality[1]).exchanges, 100);
  // Back to the first robot: its figure is the one of its last period, since nothing was counted
  // for it since.
  setRobotAddress(1, 11);
  EXPECT_EQ(getRFQuality(11), 100.0) << "the last period's figure was measured for 21";
}

// The period: more than 5 s of exchange, measured from its start; time spent paused does not
// count, so the first cycle after a long pause does not end a period of one cycle.
TEST_F(RobotQueries, StatisticsPeriodIsFiveSecondsOfExchange) {
  registerRobots({10});
  const ClockReading start{1000, 0};
  const auto at = [&](std::int64_t micros) { return later(start, micros); };
  const auto countOne = [] { countExchange(0, 10, false); };
  const auto ended = [] { return get(linkQuality[0]).exchanges != 0; };

  StatisticsPeriod period(start);
  countOne();
  period.afterCycle(at(5000000));
  EXPECT_FALSE(ended()) << "exactly 5 s is not more than 5 s";
  period.afterCycle(at(5000001));
  EXPECT_TRUE(ended());

  put(linkQuality[0], ExchangeCounts{});
  StatisticsPeriod paused(at(10000000));
  countOne();
  paused.pause(at(11000000));
  paused.resume(at(21000000)); // 10 s paused after 1 s of exchange
  countOne();
  paused.afterCycle(at(21004000));
  EXPECT_FALSE(ended()) << "the pause ended the period at the first cycle after it";
  paused.afterCycle(at(25000000));
  EXPECT_FALSE(ended());
  paused.afterCycle(at(25000001));
  EXPECT_TRUE(ended());
  EXPECT_EQ(get(linkQuality[0]).exchanges, 2);
}

TEST_F(RobotQueries, RFQualityOfAnUnknownRobotIsMinusOne) {
  registerRobots({10, 11});
  setRobotAddress(3, 77);
  EXPECT_EQ(getRFQuality(77), -1.0);
  EXPECT_EQ(getRFQuality(12), -1.0);
  resetRobotTableForTesting();
  EXPECT_EQ(getRFQuality(0), -1.0);
}

} // namespace
