// One exchange cycle on the virtual base station, driven on the test's own thread with no
// communication thread: which rows a cycle serves, how calibration requests go out and are retired,
// how robots that did not answer are counted, and what a failed transfer prints.
//
// A calibration request must reach the robot in three consecutive packets of its group, whatever
// the exchange cycle was doing when the application made it; the steps of the cycle are called one
// by one here so that a request can land between any two of them.
#include "exchange.h"
#include "hex-diff.h"
#include "library-fixture.h"
#include "robot-flags.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "virtual-base-station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace swarmlink;
using namespace swarmlink::test;
using sim::FaultKind;
using sim::FaultPlan;
using sim::RecordedPacket;

// Offsets inside a 15-byte command slot.
constexpr int kRedAt = 0;
constexpr int kFlag0At = 3;
constexpr int kFlag1At = 7;
constexpr int kAddressHighAt = 13;
constexpr int kAddressLowAt = 14;

std::uint8_t slotByte(const RecordedPacket &p, int slot, int offset) {
  return p.bytes[static_cast<std::size_t>(1 + kSlotSize * slot + offset)];
}

int slotAddress(const RecordedPacket &p, int slot) {
  return slotByte(p, slot, kAddressHighAt) << 8 | slotByte(p, slot, kAddressLowAt);
}

// A reply packet whose four blocks have the given types and otherwise zero payload.
std::vector<std::uint8_t> replyOfTypes(const std::array<std::uint8_t, 4> &types) {
  std::vector<std::uint8_t> reply(kReplyLength, 0);
  for (int k = 0; k < kRobotsPerGroup; ++k)
    reply[static_cast<std::size_t>(kBlockSize * k)] = types[static_cast<std::size_t>(k)];
  return reply;
}

constexpr int kAddressBase = 0x2100;
std::vector<int> addresses(int count) {
  std::vector<int> a;
  for (int i = 0; i < count; ++i) a.push_back(kAddressBase + i);
  return a;
}

class ExchangeCycleTest : public WireTest {};

// ---------------------------------------------------------------------------------------------
// Which rows a cycle serves
// ---------------------------------------------------------------------------------------------

// Group 2 of twelve robots: the packet carries rows 8 to 11, and every piece of bookkeeping of
// the cycle lands on those rows, never on the rows whose index equals the slot number.
TEST_F(ExchangeCycleTest, ServesTheRowsOfCurrentGroupOnly) {
  registerRobots(addresses(12));
  for (int i = 0; i < 12; ++i) put(redLed[i], 10 + i);
  put(currPacketId, 2);

  std::array<std::uint8_t, kBlockSize> block{3, 0x34, 0x12, 0xFE, 0xFF};
  block[15] = kStatusCharging;
  station.setResponder([block](std::span<const std::uint8_t>) {
    std::vector<std::uint8_t> reply(kReplyLength, 0);
    std::copy(block.begin(), block.end(), reply.begin() + kBlockSize); // slot 1 answers
    return reply;
  });

  transferData();

  const auto sent = station.packets();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].length, 64U);
  EXPECT_EQ(sent[0].bytes[0], kHeaderByte);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(slotAddress(sent[0], k), kAddressBase + 8 + k) << "slot " << k;
    EXPECT_EQ(slotByte(sent[0], k, kRedAt), 18 + k) << "slot " << k;
  }
  for (int i = 0; i < 12; ++i) {
    const bool inGroup = i >= 8;
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(get(deliveryState[i]), inGroup ? 1 : 0);
    EXPECT_EQ(counter(i, kSensorCounter), inGroup ? 1 : 0);
    EXPECT_EQ(counter(i, kOdometryCounter), inGroup ? 1 : 0);
    EXPECT_EQ(periodExchanges(i), inGroup ? 1 : 0);
    EXPECT_EQ(periodFailures(i), inGroup && i != 9 ? 1 : 0);
  }
  EXPECT_EQ(get(proxValue[9][0]), 0x1234);
  EXPECT_EQ(get(proxValue[9][1]), -2);
  EXPECT_EQ(get(flagsRX[9]), kStatusCharging);
  EXPECT_EQ(get(proxValue[1][0]), 0);
  EXPECT_EQ(get(flagsRX[1]), 0);
  EXPECT_EQ(get(currPacketId), 2U) << "only the thread moves to the next group";
}

// The cycle writes bytes 1 to 60 only; the header that startCommunication wrote stays, whatever
// the rows hold, and the three bytes after the slots stay zero.
TEST_F(ExchangeCycleTest, LeavesHeaderAndTrailingBytesAlone) {
  registerRobots(addresses(8));
  for (int i = 0; i < 8; ++i) {
    const unsigned char all[2] = {0xFF, 0xFF};
    setCompletePacket(kAddressBase + i, 0xFF, 0xFF, 0xFF, all, -1, -1, 0xFF);
    put(robotAddress[i], -1);
  }
  for (std::uint32_t g : {0U, 1U, 0U}) {
    put(currPacketId, g);
    transferData();
  }
  const auto sent = station.packets();
  ASSERT_EQ(sent.size(), 3U);
  for (const auto &p : sent) {
    EXPECT_EQ(p.bytes[0], kHeaderByte);
    EXPECT_TRUE(test::samePacket(std::vector<std::uint8_t>(3, 0), std::span(p.bytes).subspan(61, 3)));
  }
}

// ---------------------------------------------------------------------------------------------
// Calibration requests
// ---------------------------------------------------------------------------------------------

// The two kinds of request: a bit in one flag byte and a counter of its own.
struct RequestKind {
  const char *name;
  void (*request)(int address);
  Counter counter;
  int flagByte;
  std::uint8_t bit;
  int slotOffset;
};

const RequestKind kSensors{"sensors", calibrateSensors, kSensorCounter, 0, kFlag0CalibrateSensors, kFlag0At};
const RequestKind kOdometry{"odometry", startOdometryCalibration, kOdometryCounter,
                            1,          kFlag1CalibrateOdometry,  kFlag1At};

bool carries(const RecordedPacket &p, int slot, const RequestKind &kind) {
  return (slotByte(p, slot, kind.slotOffset) & kind.bit) != 0;
}

// The packets, in order, that carried the request bit in `slot`, as a string of 1 and 0.
std::string carriedPattern(const std::vector<RecordedPacket> &sent, int slot, const RequestKind &kind) {
  std::string pattern;
  for (const auto &p : sent) pattern += carries(p, slot, kind) ? '1' : '0';
  return pattern;
}

class CalibrationRequestTest : public ExchangeCycleTest, public ::testing::WithParamInterface<RequestKind> {};

INSTANTIATE_TEST_SUITE_P(BothKinds, CalibrationRequestTest, ::testing::Values(kSensors, kOdometry),
                         [](const auto &instance) { return std::string(instance.param.name); });

// A request made between two cycles: three packets carry it, the counter reads 1, 2, 3 after them,
// the bit is cleared at the end of the third cycle, and the other robots and bits are untouched.
TEST_P(CalibrationRequestTest, GoesOutInExactlyThreeConsecutivePackets) {
  const RequestKind &kind = GetParam();
  registerRobots(addresses(4));
  turnOnBackIR(kAddressBase + 2);
  setCounter(2, kind.counter, 9); // left over from cycles long ago
  kind.request(kAddressBase + 2);

  std::string bitAfterCycle;
  std::vector<int> counterAfterCycle;
  for (int cycle = 0; cycle < 5; ++cycle) {
    transferData();
    bitAfterCycle += (flagByte(2, kind.flagByte) & kind.bit) != 0 ? '1' : '0';
    counterAfterCycle.push_back(counter(2, kind.counter));
  }

  const auto sent = station.packets();
  ASSERT_EQ(sent.size(), 5U);
  EXPECT_EQ(carriedPattern(sent, 2, kind), "11100");
  EXPECT_EQ(bitAfterCycle, "11000");
  EXPECT_EQ(counterAfterCycle, (std::vector<int>{1, 2, 3, 4, 5}));
  for (int slot : {0, 1, 3}) EXPECT_EQ(carriedPattern(sent, slot, kind), "00000") << "slot " << slot;
  for (const auto &p : sent) EXPECT_EQ(slotByte(p, 2, kFlag0At) & kFlag0BackIR, kFlag0BackIR);
}

// Asking again while a request is still going out starts the three packets afresh.
TEST_P(CalibrationRequestTest, RepeatedRequestStartsThreePacketsAfresh) {
  const RequestKind &kind = GetParam();
  registerRobots(addresses(4));
  kind.request(kAddressBase + 1);
  transferData();
  transferData();
  kind.request(kAddressBase + 1);
  for (int cycle = 0; cycle < 4; ++cycle) transferData();
  EXPECT_EQ(carriedPattern(station.packets(), 1, kind), "111110");
}

// The cycle counts packets for every robot, request or not, and the counter wraps.
TEST_P(CalibrationRequestTest, CounterCountsEveryPacketAndWraps) {
  const RequestKind &kind = GetParam();
  registerRobots(addresses(4));
  setCounter(3, kind.counter, 254);
  for (int cycle = 0; cycle < 3; ++cycle) transferData();
  EXPECT_EQ(counter(3, kind.counter), 1);
  EXPECT_EQ(counter(0, kind.counter), 3);
  EXPECT_EQ(carriedPattern(station.packets(), 3, kind), "000");
}

// A request bit that arrives with a whole flag byte (setCompletePacket, sendMessageToRobot) is a
// request like one made by calibrateSensors: it goes out in the next three packets, wherever the
// counter stood before.
class WholeByteRequestTest : public ExchangeCycleTest,
                             public ::testing::WithParamInterface<std::tuple<RequestKind, std::uint8_t>> {};

INSTANTIATE_TEST_SUITE_P(Counters, WholeByteRequestTest,
                         ::testing::Combine(::testing::Values(kSensors, kOdometry),
                                            ::testing::Values(0, 1, 2, 7, 254, 255)),
                         [](const auto &instance) {
                           return std::string(std::get<0>(instance.param).name) + "_counter" +
                                  std::to_string(std::get<1>(instance.param));
                         });

TEST_P(WholeByteRequestTest, GoesOutInThreePacketsWhereverTheCounterStood) {
  const RequestKind &kind = std::get<0>(GetParam());
  registerRobots(addresses(4));
  setCounter(0, kind.counter, std::get<1>(GetParam()));
  unsigned char flags[2] = {0, 0};
  flags[kind.flagByte] = kind.bit;
  setCompletePacket(kAddressBase, 1, 2, 3, flags, 4, 5, 6);

  std::string bitAfterCycle;
  for (int cycle = 0; cycle < 5; ++cycle) {
    transferData();
    bitAfterCycle += (flagByte(0, kind.flagByte) & kind.bit) != 0 ? '1' : '0';
  }
  EXPECT_EQ(carriedPattern(station.packets(), 0, kind), "11100");
  EXPECT_EQ(bitAfterCycle, "11000");
}

// The same request stored again while it is still going out (an application that sends its whole
// command every loop) is the same request: it does not start its three packets afresh.
TEST_P(WholeByteRequestTest, StoredAgainWhilePendingIsTheSameRequest) {
  const RequestKind &kind = std::get<0>(GetParam());
  registerRobots(addresses(4));
  setCounter(0, kind.counter, std::get<1>(GetParam()));
  unsigned char flags[2] = {0, 0};
  flags[kind.flagByte] = kind.bit;
  setCompletePacket(kAddressBase, 1, 2, 3, flags, 4, 5, 6);
  transferData();
  transferData();
  setCompletePacket(kAddressBase, 1, 2, 3, flags, 4, 5, 6);
  for (int cycle = 0; cycle < 3; ++cycle) transferData();
  EXPECT_EQ(carriedPattern(station.packets(), 0, kind), "11100");
}

// A request followed by a whole-byte store, both landing while the retirement of an earlier
// request is between reading the robot's bookkeeping and changing it: the flag bytes must end as
// the application left them. The exchange clears request bits; it never sets one.
struct StoreInRetirementCase {
  const char *name;
  void (*store)(int address);
  // Flag bytes after a sensor request and the store, then after an odometry request and the store
  // (enableSleep leaves flag byte 1, and so the odometry request, alone).
  std::array<std::array<std::uint8_t, 2>, 2> flagsAfter;
};

void PrintTo(const StoreInRetirementCase &c, std::ostream *os) { *os << c.name; }

constexpr int kRetiringRow = 2;
constexpr int kRetiringAddress = kAddressBase + kRetiringRow;

void storeCompletePacketFlags(int address) {
  const unsigned char flags[2] = {0x40, 0x02};
  setCompletePacket(address, 1, 2, 3, flags, 4, 5, 6);
}

const StoreInRetirementCase kStoresInRetirement[] = {
    {"resetFlagTX", resetFlagTX, {{{0x00, 0x00}, {0x00, 0x00}}}},
    {"enableSleep", enableSleep, {{{0x08, 0x00}, {0x08, kFlag1CalibrateOdometry}}}},
    {"setCompletePacket", storeCompletePacketFlags, {{{0x40, 0x02}, {0x40, 0x02}}}},
};

class StoreInRetirementTest
    : public ExchangeCycleTest,
      public ::testing::WithParamInterface<std::tuple<RequestKind, StoreInRetirementCase>> {
 protected:
  void TearDown() override {
    retirementHookForTesting = nullptr;
    ExchangeCycleTest::TearDown();
  }
  static inline const RequestKind *kind = nullptr;
  static inline void (*store)(int) = nullptr;
  static inline bool acted = false;
};

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreInRetirementTest,
                         ::testing::Combine(::testing::Values(kSensors, kOdometry),
                                            ::testing::ValuesIn(kStoresInRetirement)),
                         [](const auto &instance) {
                           return std::string(std::get<0>(instance.param).name) + "_" +
                                  std::get<1>(instance.param).name;
                         });

TEST_P(StoreInRetirementTest, LeavesTheFlagBytesAsTheStoreLeftThem) {
  const StoreInRetirementCase &c = std::get<1>(GetParam());
  kind = &std::get<0>(GetParam());
  store = c.store;
  acted = false;
  registerRobots(addresses(4));
  kind->request(kRetiringAddress);
  for (int cycle = 0; cycle < 2; ++cycle) transferData();
  // The third cycle retires the request (and no request of the other kind, which would take the
  // hook first); the application acts inside that retirement.
  setCounter(kRetiringRow, (kind->flagByte == 0 ? kOdometry : kSensors).counter, 0);
  retirementHookForTesting = [](int robot) {
    if (robot != kRetiringRow || acted) return;
    acted = true;
    kind->request(kRetiringAddress);
    store(kRetiringAddress);
  };
  transferData();
  retirementHookForTesting = nullptr;
  ASSERT_TRUE(acted) << "the retirement never reached the robot";

  const auto &after = c.flagsAfter[static_cast<std::size_t>(kind->flagByte)];
  EXPECT_EQ(flagByte(kRetiringRow, 0), after[0]);
  EXPECT_EQ(flagByte(kRetiringRow, 1), after[1]);
  const bool stillRequested = (after[static_cast<std::size_t>(kind->flagByte)] & kind->bit) != 0;
  if (!stillRequested) {
    transferData();
    EXPECT_FALSE(carries(station.packets().back(), kRetiringRow, *kind))
        << "the next packet carries a request the store cleared";
  }
}

// A sleeping robot gets only flag byte 0, so its odometry request never reaches it; the request is
// counted and retired all the same, so that it does not go out unexpectedly once the robot wakes.
TEST_F(ExchangeCycleTest, SleepingRobotsOdometryRequestIsCountedAndRetired) {
  registerRobots(addresses(4));
  enableSleep(kAddressBase + 1);
  startOdometryCalibration(kAddressBase + 1);

  std::string bitAfterCycle;
  for (int cycle = 0; cycle < 4; ++cycle) {
    transferData();
    bitAfterCycle += (flagByte(1, 1) & kFlag1CalibrateOdometry) != 0 ? '1' : '0';
  }
  EXPECT_EQ(bitAfterCycle, "1100");
  EXPECT_EQ(counter(1, kOdometryCounter), 4);
  for (const auto &p : station.packets()) {
    EXPECT_EQ(slotByte(p, 1, kFlag1At), 0);
    EXPECT_EQ(slotByte(p, 1, kFlag0At), kFlag0Sleep);
  }
}

// A request made while a cycle runs, at every point between its steps: the packet under way was
// built before the request and does not count for it, so three more packets carry the bit.
enum class RequestPoint { AfterBuild, DuringSend, AfterSend, AfterAdvance, AfterReceive, AfterProcess };

const char *nameOf(RequestPoint p) {
  switch (p) {
  case RequestPoint::AfterBuild:
    return "AfterBuild";
  case RequestPoint::DuringSend:
    return "DuringSend";
  case RequestPoint::AfterSend:
    return "AfterSend";
  case RequestPoint::AfterAdvance:
    return "AfterAdvance";
  case RequestPoint::AfterReceive:
    return "AfterReceive";
  case RequestPoint::AfterProcess:
    return "AfterProcess";
  }
  return "?";
}

// What the robot's bookkeeping held when the interrupted cycle built its packet.
struct RequestBefore {
  const char *name;
  std::uint8_t counter;
  bool bitSet;
};
constexpr RequestBefore kNeverRequested{"NeverRequested", 0, false};
constexpr RequestBefore kLongRetired{"LongRetired", 7, false};
constexpr RequestBefore kEarlierRequestOnItsLastPacket{"EarlierRequestOnItsLastPacket", 2, true};

class RequestDuringCycleTest
    : public ExchangeCycleTest,
      public ::testing::WithParamInterface<std::tuple<RequestKind, RequestPoint, RequestBefore>> {};

INSTANTIATE_TEST_SUITE_P(
    EveryPoint, RequestDuringCycleTest,
    ::testing::Combine(::testing::Values(kSensors, kOdometry),
                       ::testing::Values(RequestPoint::AfterBuild, RequestPoint::DuringSend,
                                         RequestPoint::AfterSend, RequestPoint::AfterAdvance,
                                         RequestPoint::AfterReceive, RequestPoint::AfterProcess),
                       ::testing::Values(kNeverRequested, kLongRetired, kEarlierRequestOnItsLastPacket)),
    [](const auto &instance) {
      return std::string(std::get<0>(instance.param).name) + "_" + nameOf(std::get<1>(instance.param)) + "_" +
             std::get<2>(instance.param).name;
    });

TEST_P(RequestDuringCycleTest, StillGoesOutInThreeMorePackets) {
  const RequestKind &kind = std::get<0>(GetParam());
  const RequestPoint point = std::get<1>(GetParam());
  const RequestBefore &before = std::get<2>(GetParam());
  const int address = kAddressBase + 2;
  registerRobots(addresses(4));
  setCounter(2, kind.counter, before.counter);
  if (before.bitSet) setFlagByte(2, kind.flagByte, kind.bit);

  // The responder runs on the station's worker thread while the host's send is in flight, after
  // the packet was built and counted: the way a real application thread lands.
  if (point == RequestPoint::DuringSend) {
    auto first = std::make_shared<bool>(true);
    station.setResponder([first, request = kind.request, address](std::span<const std::uint8_t>) {
      if (*first) request(address);
      *first = false;
      return std::vector<std::uint8_t>(kReplyLength, 0);
    });
  }
  const auto at = [&](RequestPoint here) {
    if (here == point) kind.request(address);
  };

  if (point == RequestPoint::DuringSend) {
    transferData();
  } else {
    // The steps of transferData, in its order, with the request slipped in between.
    const std::uint32_t g = get(currPacketId);
    const BuiltPacket packet = buildCommandPacket(g);
    at(RequestPoint::AfterBuild);
    const bool sent = sendCommandPacket();
    at(RequestPoint::AfterSend);
    recordSend(g, packet, sent);
    at(RequestPoint::AfterAdvance);
    const int replyBytes = receiveReplyPacket();
    at(RequestPoint::AfterReceive);
    processReplyPacket(g, packet, replyBytes);
    at(RequestPoint::AfterProcess);
    retireCalibrationRequests(g);
  }
  ASSERT_NE(flagByte(2, kind.flagByte) & kind.bit, 0) << "the interrupted cycle retired the new request";

  for (int cycle = 0; cycle < 4; ++cycle) transferData();
  const std::string underWay = before.bitSet ? "1" : "0";
  EXPECT_EQ(carriedPattern(station.packets(), 2, kind), underWay + "1110");
  EXPECT_EQ(flagByte(2, kind.flagByte) & kind.bit, 0);
}

// ---------------------------------------------------------------------------------------------
// Robots that did not answer, and failed transfers
// ---------------------------------------------------------------------------------------------

// Block types 0 to 2 are "no answer": an error for that robot alone, its sensor fields untouched.
TEST_F(ExchangeCycleTest, CountsAnErrorForEachBlockWithoutAnswer) {
  registerRobots(addresses(4));
  put(proxValue[1][0], 77);
  station.setResponder([](std::span<const std::uint8_t>) { return replyOfTypes({3, 0, 4, 2}); });
  for (int cycle = 0; cycle < 3; ++cycle) transferData();
  station.setResponder([](std::span<const std::uint8_t>) { return replyOfTypes({1, 5, 6, 7}); });
  transferData();

  EXPECT_EQ(periodFailures(0), 1);
  EXPECT_EQ(periodFailures(1), 3);
  EXPECT_EQ(periodFailures(2), 0);
  EXPECT_EQ(periodFailures(3), 3);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(periodExchanges(r), 4) << "row " << r;
  EXPECT_EQ(get(proxValue[1][0]), 77);
}

// A failed receive prints one line on standard output and the cycle goes on: the blocks that did
// not arrive whole are "no answer", whatever the buffer held from before.
struct ReceiveFailureCase {
  const char *name;
  FaultPlan fault;
  std::array<int, 4> errors;
  const char *linkMessage;
};

class ReceiveFailureTest : public ExchangeCycleTest,
                           public ::testing::WithParamInterface<ReceiveFailureCase> {};

INSTANTIATE_TEST_SUITE_P(
    Faults, ReceiveFailureTest,
    ::testing::Values(
        ReceiveFailureCase{"Fail", {FaultKind::Fail}, {1, 1, 1, 1}, "bulk read error -9\n"},
        ReceiveFailureCase{"HalfPacket", {FaultKind::Short, 1, 32}, {0, 0, 1, 1}, "short read (0)\n"},
        ReceiveFailureCase{"CutInsideBlock1", {FaultKind::Short, 1, 20}, {0, 1, 1, 1}, "short read (0)\n"},
        ReceiveFailureCase{"OneByteShort", {FaultKind::Short, 1, 63}, {0, 0, 0, 1}, "short read (0)\n"},
        ReceiveFailureCase{"Empty", {FaultKind::Short, 1, 0}, {1, 1, 1, 1}, "short read (0)\n"}),
    [](const auto &instance) { return std::string(instance.param.name); });

TEST_P(ReceiveFailureTest, PrintsReceiveErrorOnceAndCountsTheUnreachedBlocks) {
  const ReceiveFailureCase &c = GetParam();
  registerRobots(addresses(4));
  for (int i = 0; i < 4; ++i) put(deliveryState[i], kDeliveryTwoSent);
  // Stale answers in the buffer from the cycle before must not count again.
  RX_buffer[0] = RX_buffer[16] = RX_buffer[32] = RX_buffer[48] = 3;
  station.setResponder([](std::span<const std::uint8_t>) { return replyOfTypes({3, 3, 3, 3}); });
  station.setInFault(c.fault);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  transferData();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "receive error!\n");
  EXPECT_EQ(err, c.linkMessage);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(periodFailures(static_cast<int>(i)), c.errors[i]) << "row " << i;
    EXPECT_EQ(get(deliveryState[i]), c.errors[i] == 0 ? kDeliveryConfirmed : kDeliveryTwoSent) << "row " << i;
  }
}

// A failed send prints "send error!" on standard output and the cycle goes on: it still receives
// and counts the exchange as failed, and the next cycle sends normally. A packet that never went
// out moves no delivery state and counts for no calibration request.
TEST_F(ExchangeCycleTest, FailedSendPrintsSendErrorAndTheCycleGoesOn) {
  registerRobots(addresses(4));
  station.setOutFault({FaultKind::Fail});

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  transferData();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "send error!\n");
  EXPECT_EQ(err, "bulk write error -9\n");
  EXPECT_TRUE(station.packets().empty());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(periodFailures(i), 1) << "the reply was still received, row " << i;
    EXPECT_EQ(counter(i, kSensorCounter), 0) << "a packet that did not go out does not count, row " << i;
    EXPECT_EQ(get(deliveryState[i]), kDeliveryReset) << "row " << i;
  }

  station.setOutFault({});
  testing::internal::CaptureStdout();
  transferData();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(station.packets().size(), 1U);
  EXPECT_EQ(get(deliveryState[0]), kDeliveryOneSent);
}

// A calibration request is retired only by packets that went out: with every send failing it stays
// pending however many cycles run, and then goes out in three packets once sends succeed.
TEST_P(CalibrationRequestTest, FailedSendsDoNotRetireIt) {
  const RequestKind &kind = GetParam();
  registerRobots(addresses(4));
  kind.request(kAddressBase + 1);
  station.setOutFault({FaultKind::Fail});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int cycle = 0; cycle < 4; ++cycle) transferData();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(station.packets().empty());
  EXPECT_NE(flagByte(1, kind.flagByte) & kind.bit, 0) << "retired by packets that never went out";

  station.setOutFault({});
  for (int cycle = 0; cycle < 4; ++cycle) transferData();
  EXPECT_EQ(carriedPattern(station.packets(), 1, kind), "1110");
}

// Every second send fails: only the packets that went out count, so three of them carry the
// request.
TEST_P(CalibrationRequestTest, OnlyPacketsThatWentOutCount) {
  const RequestKind &kind = GetParam();
  registerRobots(addresses(4));
  kind.request(kAddressBase + 3);
  station.setOutFault({.kind = FaultKind::Fail, .every = 2});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int cycle = 0; cycle < 8; ++cycle) transferData();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(carriedPattern(station.packets(), 3, kind), "1110");
}

} // namespace
