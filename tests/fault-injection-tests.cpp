// The library against a base station that misbehaves: absent or held by another program at start,
// failing or cutting short every k-th transfer, silent, unplugged while in use, and answering with
// random bytes. Whatever the device does, the exchange goes on, counts what it lost, prints the
// link's messages, never hangs and keeps every robot-table field within what the wire can carry.
#include "library-fixture.h"
#include "reliability-support.h"
#include "robot-flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using swarmlink::get;
using swarmlink::sim::FaultKind;
using swarmlink::sim::FaultPlan;
using swarmlink::sim::VirtualBaseStation;
using swarmlink::test::ConsoleCapture;
using swarmlink::test::countLines;
using swarmlink::test::countPrefixed;
using swarmlink::test::proximityReply;
using swarmlink::test::waitUntil;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const std::vector<int> kFourRobots{0x1101, 0x1102, 0x1103, 0x1104};
const std::vector<int> kEightRobots{0x2201, 0x2202, 0x2203, 0x2204, 0x2205, 0x2206, 0x2207, 0x2208};

// The library's tests reset the table and stop everything; these add a station that a test may
// replace (absent at start) and a responder that numbers its replies: every robot's first
// proximity value is the number of command packets the device has answered so far.
class FaultInjection : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    station.emplace();
  }

  void answerEveryPacket() {
    station->setResponder([this](std::span<const std::uint8_t>) {
      return proximityReply(static_cast<std::int16_t>(++answered));
    });
  }

  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  std::atomic<int> answered{0};
  std::optional<VirtualBaseStation> station; // outlives TearDown's stopCommunication
};

// ---------------------------------------------------------------------------------------------
// Start without a usable base station
// ---------------------------------------------------------------------------------------------

struct StartFault {
  const char *name;
  void (*arrange)(VirtualBaseStation &);
  void (*repair)(VirtualBaseStation &);
  const char *message; // the link's one line on standard error
};

// GoogleTest names a case by its name; printing the struct's bytes would read its padding.
void PrintTo(const StartFault &fault, std::ostream *os) { *os << fault.name; }

class FaultInjectionStart : public FaultInjection, public testing::WithParamInterface<StartFault> {};

TEST_P(FaultInjectionStart, NoThreadCallsStaySafeAndALaterStartWorks) {
  GetParam().arrange(*station);
  answerEveryPacket();

  ConsoleCapture capture;
  startCommunication(kFourRobots.data(), 4);
  // The robots are registered all the same, so commands land in the table and queries answer.
  setLeftSpeed(kFourRobots[0], 20);
  turnOnBackIR(kFourRobots[1]);
  calibrateSensors(kFourRobots[2]);
  EXPECT_EQ(getProximity(kFourRobots[0], 0), 0);
  EXPECT_EQ(getIdFromAddress(kFourRobots[3]), 3);
  EXPECT_EQ(waitForUpdate(kFourRobots[0], 20000), 1); // nothing can confirm it
  stopTransferData();
  resumeTransferData();
  // Had a thread started, it would have counted cycles and printed an error pair every 4 ms.
  EXPECT_FALSE(station->waitForPackets(1, 100ms));
  EXPECT_EQ(swarmlink::test::periodExchanges(0), 0);

  const auto stopStarted = Clock::now();
  stopCommunication();
  stopCommunication();
  EXPECT_LT(seconds(Clock::now() - stopStarted), 1.0);
  const auto console = capture.finish();
  EXPECT_EQ(countLines(console.err, GetParam().message), 1U);
  EXPECT_EQ(console.out, std::vector<std::string>{});

  EXPECT_EQ(get(swarmlink::leftSpeed[0]), 20);
  EXPECT_EQ(swarmlink::test::flagByte(1, 0), swarmlink::kFlag0BackIR);

  GetParam().repair(*station);
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(3, 2s));
  const auto first = station->packets().front().bytes;
  EXPECT_EQ(first[0], 0x27);
  EXPECT_EQ(first[1 + 5], 0x94);                                   // row 0's left speed 20, forward
  EXPECT_EQ(first[1 + 15 + 3], swarmlink::kFlag0BackIR);           // row 1's flag byte 0
  EXPECT_EQ(first[1 + 30 + 3], swarmlink::kFlag0CalibrateSensors); // row 2's pending request
  EXPECT_TRUE(waitUntil([] { return getProximity(kFourRobots[3], 0) > 0; }, 2s));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInjectionStart,
    testing::Values(StartFault{"DeviceAbsent", [](VirtualBaseStation &s) { s.detach(); },
                               [](VirtualBaseStation &s) { s.attach(); }, "Could not find/open device"},
                    StartFault{"InterfaceHeldElsewhere",
                               [](VirtualBaseStation &s) { s.setInterfaceBusy(true); },
                               [](VirtualBaseStation &s) { s.setInterfaceBusy(false); },
                               "usb_claim_interface error -6"}),
    [](const testing::TestParamInfo<StartFault> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Every k-th transfer failing or short
// ---------------------------------------------------------------------------------------------

struct TransferFault {
  const char *name;
  bool onCommand; // the fault strikes the command packet (OUT), else the reply (IN)
  FaultPlan plan;
  const char *linkMessage;            // standard error, once per fault
  const char *cycleMessage;           // standard output, once per fault
  std::array<unsigned, 4> slotErrors; // errors a fault costs the robot of each slot
};

void PrintTo(const TransferFault &fault, std::ostream *os) { *os << fault.name; }

class FaultInjectionTransfers : public FaultInjection, public testing::WithParamInterface<TransferFault> {};

TEST_P(FaultInjectionTransfers, CycleGoesOnCountsTheLossesAndPrintsEachFaultOnce) {
  const TransferFault &fault = GetParam();
  answerEveryPacket();
  if (fault.onCommand) {
    station->setOutFault(fault.plan);
  } else {
    station->setInFault(fault.plan);
  }

  ConsoleCapture capture;
  startCommunication(kFourRobots.data(), 4);
  // Four robots: group 0 in every cycle, so each cycle is one OUT and one IN of that group. Well
  // under the 5 s statistics period, so the counts below cover the whole run.
  ASSERT_TRUE(waitUntil([] { return swarmlink::test::periodExchanges(0) >= 40; }, 5s));
  stopCommunication();
  const auto console = capture.finish();

  const auto cycles = static_cast<unsigned>(swarmlink::test::periodExchanges(0));
  const unsigned faults = cycles / fault.plan.every; // transfers k, 2k, 3k ... of that direction
  EXPECT_EQ(countLines(console.err, fault.linkMessage), faults);
  EXPECT_EQ(countLines(console.out, fault.cycleMessage), faults);
  // No message of the other direction, nor any other line of the library's.
  EXPECT_EQ(console.out.size(), faults);
  EXPECT_EQ(countPrefixed(console.err, "bulk ") + countPrefixed(console.err, "short "), faults);

  // A failed command never reached the device; every other one did.
  const bool commandLost = fault.onCommand && fault.plan.kind == FaultKind::Fail;
  EXPECT_EQ(station->packets().size(), commandLost ? cycles - faults : cycles);

  for (int r = 0; r < 4; ++r) {
    const auto slot = static_cast<std::size_t>(r);
    EXPECT_EQ(swarmlink::test::periodFailures(r), static_cast<int>(faults * fault.slotErrors[slot]))
        << "slot " << r;
    // The latest reply that reached this robot's block is decoded: at most every-1 replies ago.
    const int latest = get(swarmlink::proxValue[r][0]);
    if (faults == cycles && fault.slotErrors[slot] == 1) {
      EXPECT_EQ(latest, 0) << "slot " << r;
      EXPECT_EQ(messageIsSent(kFourRobots[slot]), 0) << "slot " << r;
    } else {
      EXPECT_LE(latest, answered.load()) << "slot " << r;
      EXPECT_GT(latest + static_cast<int>(fault.plan.every), answered.load()) << "slot " << r;
      EXPECT_EQ(messageIsSent(kFourRobots[slot]), 1) << "slot " << r;
    }
  }
}

constexpr FaultPlan plan(FaultKind kind, unsigned every, std::size_t shortLength = 32, int status = -EPIPE) {
  return FaultPlan{kind, every, shortLength, status};
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjectionTransfers,
                         testing::Values(
                             // A command garbled on the wire (a CRC error): libusb's I/O error. The reply
                             // that follows is empty. (A stall, libusb's pipe error, halts the endpoint until
                             // it is cleared: see the stall tests in link-state-tests.)
                             TransferFault{"CommandGarbled",
                                           true,
                                           plan(FaultKind::Fail, 3, 32, -EILSEQ),
                                           "bulk write error -1",
                                           "send error!",
                                           {1, 1, 1, 1}},
                             // A bus error on the wire: libusb's I/O error.
                             TransferFault{"CommandBusError",
                                           true,
                                           plan(FaultKind::Fail, 4, 32, -EPROTO),
                                           "bulk write error -1",
                                           "send error!",
                                           {1, 1, 1, 1}},
                             // Half a packet went out; the base station still answers what it got.
                             TransferFault{"CommandShort",
                                           true,
                                           plan(FaultKind::Short, 3, 32),
                                           "short write (0)",
                                           "send error!",
                                           {0, 0, 0, 0}},
                             TransferFault{"ReplyBusError",
                                           false,
                                           plan(FaultKind::Fail, 3, 32, -EPROTO),
                                           "bulk read error -1",
                                           "receive error!",
                                           {1, 1, 1, 1}},
                             // Only the first block came in: the other three are no answer.
                             TransferFault{"ReplyFirstBlockOnly",
                                           false,
                                           plan(FaultKind::Short, 3, 16),
                                           "short read (0)",
                                           "receive error!",
                                           {0, 1, 1, 1}},
                             TransferFault{"ReplyEmpty",
                                           false,
                                           plan(FaultKind::Short, 2, 0),
                                           "short read (0)",
                                           "receive error!",
                                           {1, 1, 1, 1}},
                             TransferFault{"EveryReplyFails",
                                           false,
                                           plan(FaultKind::Fail, 1, 32, -EPROTO),
                                           "bulk read error -1",
                                           "receive error!",
                                           {1, 1, 1, 1}}),
                         [](const testing::TestParamInfo<TransferFault> &p) {
                           return std::string(p.param.name);
                         });

// Every second reply lost, eight robots: the losses all fall on group 1, whose cycles are the even
// ones. Each robot's quality counts its own exchanges only: group 1's robots, whose every reply was
// lost, read 0 whatever the number of groups, and group 0's 100.
TEST_F(FaultInjection, StatisticsPeriodTurnsLossesIntoTheLinkQualityOfEachRobot) {
  answerEveryPacket();
  station->setInFault(plan(FaultKind::Fail, 2, 32, -EPROTO));
  ConsoleCapture capture; // the error pairs of some 600 cycles stay off the test log
  startCommunication(kEightRobots.data(), 8);
  ASSERT_TRUE(waitUntil([] { return getRFQuality(kEightRobots[4]) < 99.0; }, 10s));
  stopCommunication();
  capture.finish();

  for (std::size_t i = 0; i < 8; ++i) {
    if (i < 4) {
      EXPECT_EQ(getRFQuality(kEightRobots[i]), 100.0) << "robot " << i;
    } else {
      EXPECT_EQ(getRFQuality(kEightRobots[i]), 0.0) << "robot " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A silent device: both transfers of a cycle time out
// ---------------------------------------------------------------------------------------------

TEST_F(FaultInjection, SilentDeviceStopReturnsAfterTheTwoTimeOuts) {
  answerEveryPacket();
  // The first cycle goes through; from the second on the device takes packets and never answers.
  station->setOutFault(plan(FaultKind::Silent, 2));
  station->setInFault(plan(FaultKind::Silent, 2));

  ConsoleCapture capture;
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(1, 2s));
  // The second cycle's command is held by the device: the thread is inside its first time-out.
  ASSERT_TRUE(waitUntil([this] { return station->pendingUrbs() == 1; }, 2s));
  const auto stopStarted = Clock::now();
  stopCommunication();
  const double stopSeconds = seconds(Clock::now() - stopStarted);
  const auto console = capture.finish();

  // 5 s for the send, 5 s for the receive after it, and a wide margin for a loaded machine.
  EXPECT_LT(stopSeconds, 13.0);
  EXPECT_GT(stopSeconds, 5.0); // the cycle under way is finished, not abandoned
  EXPECT_EQ(station->discardedUrbs(), 2U);
  EXPECT_EQ(countLines(console.err, "bulk write error -7"), 1U);
  EXPECT_EQ(countLines(console.err, "bulk read error -7"), 1U);
  EXPECT_EQ(console.out, (std::vector<std::string>{"send error!", "receive error!"}));
  // The cycle outlasted the statistics period, which closed right after it: one failed cycle of
  // two for every robot of the group.
  for (const int address : kFourRobots) EXPECT_EQ(getRFQuality(address), 50.0) << "robot " << address;
}

// ---------------------------------------------------------------------------------------------
// The device vanishes while communication runs
// ---------------------------------------------------------------------------------------------

// The first failed cycle prints as every failed cycle does; then the loss is said once, nothing is
// transferred or printed while the base station is away, and every cycle still costs each robot of
// its group one error.
TEST_F(FaultInjection, UnplugIsReportedOnceCountedAsFailedCyclesAndAReplugResumesTheExchange) {
  answerEveryPacket();
  // Replies come 1 ms after their command, so the unplug often meets a transfer in flight.
  station->setReplyDelay(1ms);
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(10, 2s));

  ConsoleCapture capture;
  station->detach();
  const int errorsAtUnplug = swarmlink::test::periodFailures(0);
  ASSERT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_BASE_STATION_LOST; }, 2s));
  const std::size_t packetsAtLoss = station->packets().size();
  // Long enough for one reopen attempt, which prints nothing.
  ASSERT_TRUE(waitUntil([&] { return swarmlink::test::periodFailures(0) >= errorsAtUnplug + 150; }, 5s));
  const auto whileLost = capture.finish();
  ASSERT_FALSE(whileLost.err.empty());
  EXPECT_EQ(whileLost.err.back(), "Base station lost, reopening it every 500 ms");
  EXPECT_EQ(countPrefixed(whileLost.err, "Base station lost"), 1U);
  EXPECT_LE(whileLost.err.size(), 3U) << "one failed cycle (a send and a receive at most), then the loss";
  EXPECT_LE(whileLost.out.size(), 2U);
  EXPECT_EQ(countLines(whileLost.out, "send error!") + countLines(whileLost.out, "receive error!"),
            whileLost.out.size());

  station->attach();
  const int answeredBefore = answered.load();
  EXPECT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_RUNNING; }, 3s));
  ASSERT_TRUE(station->waitForPackets(packetsAtLoss + 10, 2s));
  EXPECT_TRUE(waitUntil([&] { return getProximity(kFourRobots[2], 0) > answeredBefore; }, 2s));

  const auto stopStarted = Clock::now();
  stopCommunication();
  EXPECT_LT(seconds(Clock::now() - stopStarted), 2.0);
  const std::size_t before = station->packets().size();
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(before + 10, 2s));
}

// ---------------------------------------------------------------------------------------------
// Replies of random bytes
// ---------------------------------------------------------------------------------------------

// What the decoding rules can produce: a signed 16-bit value for every two-byte field, a tenth of
// one for the heading, and the battery reading's 16 bits sign-extended into an unsigned field.
void expectFieldsInWireRange(int r) {
  using namespace swarmlink;
  const auto inS16 = [](std::int32_t v) { return v >= -32768 && v <= 32767; };
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(inS16(get(proxValue[r][i]))) << "row " << r << " prox " << i;
    EXPECT_TRUE(inS16(get(proxAmbientValue[r][i]))) << "row " << r << " ambient " << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(inS16(get(groundValue[r][i]))) << "row " << r << " ground " << i;
    EXPECT_TRUE(inS16(get(groundAmbientValue[r][i]))) << "row " << r << " ground ambient " << i;
  }
  EXPECT_TRUE(inS16(get(accX[r])) && inS16(get(accY[r])) && inS16(get(accZ[r]))) << "row " << r;
  EXPECT_TRUE(inS16(get(robXPos[r])) && inS16(get(robYPos[r]))) << "row " << r;
  EXPECT_GE(get(robTheta[r]), -3276) << "row " << r;
  EXPECT_LE(get(robTheta[r]), 3276) << "row " << r;
  const std::uint32_t battery = get(batteryAdc[r]);
  EXPECT_TRUE(battery < 32768U || battery >= 0xFFFF8000U) << "row " << r << " battery " << battery;
}

TEST_F(FaultInjection, RandomReplyBytesDecodeIntoFieldsTheWireCanCarry) {
  // Random payloads under types biased toward the five sensor blocks, and now and then a reply cut
  // short at a random length. The responder keeps the score: the blocks that said "no answer".
  // The responder runs on the device's worker thread, hence the atomics.
  std::mt19937 random(20240607);
  std::array<std::atomic<unsigned>, 4> noAnswer{};
  std::atomic<unsigned> shortReplies{0};
  station->setResponder([&](std::span<const std::uint8_t>) {
    Bytes reply(64);
    for (auto &byte : reply) byte = static_cast<std::uint8_t>(random());
    for (std::size_t k = 0; k < 4; ++k) {
      if (random() % 2 == 0) reply[16 * k] = static_cast<std::uint8_t>(random() % 9);
    }
    if (random() % 8 == 0) {
      reply.resize(random() % 64);
      ++shortReplies;
    }
    // A block the reply does not bring whole is no answer.
    for (std::size_t k = 0; k < 4; ++k) {
      if (16 * k + 16 > reply.size() || reply[16 * k] <= 2) ++noAnswer[k];
    }
    return reply;
  });

  ConsoleCapture capture;
  startCommunication(kFourRobots.data(), 4);

  // An application thread reading every query meanwhile sees values in range at every moment.
  std::atomic<bool> reading{true};
  std::atomic<unsigned> outOfRange{0};
  std::thread reader([&] {
    while (reading.load()) {
      for (const int address : kFourRobots) {
        const int theta = getOdomTheta(address);
        const int battery = getBatteryAdc(address);
        const int percent = getBatteryPercent(address);
        const int angle = getVerticalAngle(address);
        const int prox = getProximity(address, 4);
        if (theta < -3276 || theta > 3276 || battery < -32768 || battery > 32767 || percent < 0 ||
            percent > 100 || angle < 0 || angle > 359 || prox < -32768 || prox > 32767) {
          ++outOfRange;
        }
      }
      std::this_thread::sleep_for(100us); // leave a slow machine's cores to the exchange
    }
  });

  // Within the first statistics period, so that the error counts cover the whole run.
  // 40 cycles: enough random replies, and reachable under valgrind, which runs one thread at a time.
  const bool ran = waitUntil([] { return swarmlink::test::periodExchanges(0) >= 40; }, 4s);
  stopCommunication();
  reading.store(false);
  reader.join();
  const auto console = capture.finish();
  ASSERT_TRUE(ran);

  EXPECT_EQ(outOfRange.load(), 0U);
  EXPECT_EQ(countLines(console.err, "short read (0)"), shortReplies.load());
  EXPECT_EQ(countLines(console.out, "receive error!"), shortReplies.load());
  EXPECT_EQ(countLines(console.out, "send error!"), 0U);
  for (int r = 0; r < 4; ++r) {
    expectFieldsInWireRange(r);
    EXPECT_EQ(swarmlink::test::periodFailures(r),
              static_cast<int>(noAnswer[static_cast<std::size_t>(r)].load()))
        << "slot " << r;
  }
  // Only group 0 was exchanged: the rows behind it are as the reset left them.
  for (int r = 4; r < swarmlink::kMaxRobots; ++r) {
    EXPECT_EQ(get(swarmlink::proxValue[r][0]), 0) << "row " << r;
    EXPECT_EQ(get(swarmlink::robTheta[r]), 0) << "row " << r;
    EXPECT_EQ(swarmlink::test::periodExchanges(r), 0) << "row " << r;
  }
}

} // namespace
