// Link and robot state through the real libusb and the virtual base station: where communication
// stands (getCommunicationState) across start, pause, loss, recovery and stop; how long ago each
// robot answered (getAnswerAge); the safe stop (stopAllRobots) against answering, silent and
// partly silent robots, and robots dropped from the registration whose slots still go out; the
// base station unplugged and plugged back in, also while paused; a stalled endpoint; and a start
// whose thread cannot be created.
//
// The test is linked with --wrap=pthread_create, so that it decides how the library's thread
// creation goes (see ThreadCreation below).
#include "library-fixture.h"
#include "reliability-support.h"
#include "usb-comm.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

// How the library's pthread_create goes: as usual; failing; or holding the caller until the new
// communication thread has sent its first packet to `heldFor` (so that whatever the caller does
// after creating the thread comes after that packet).
enum class ThreadCreation { Normal, Fail, HoldUntilFirstPacket };
std::atomic<ThreadCreation> threadCreation{ThreadCreation::Normal};
std::atomic<swarmlink::sim::VirtualBaseStation *> heldFor{nullptr};

// The linker's --wrap gives these two names; they cannot be others.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                     void *(*body)(void *), void *argument);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attributes,
                                     void *(*body)(void *), void *argument) {
  switch (threadCreation.load()) {
  case ThreadCreation::Fail:
    return EAGAIN;
  case ThreadCreation::HoldUntilFirstPacket: {
    const int result = __real_pthread_create(thread, attributes, body, argument);
    if (result == 0 && heldFor.load() != nullptr) heldFor.load()->waitForPackets(1, std::chrono::seconds(5));
    return result;
  }
  case ThreadCreation::Normal:
    break;
  }
  return __real_pthread_create(thread, attributes, body, argument);
}

namespace {

using namespace std::chrono_literals;
using swarmlink::get;
using swarmlink::sim::RecordedPacket;
using swarmlink::sim::VirtualBaseStation;
using swarmlink::test::ConsoleCapture;
using swarmlink::test::countLines;
using swarmlink::test::waitUntil;
using Clock = std::chrono::steady_clock;

const std::vector<int> kFourRobots{0x3101, 0x3102, 0x3103, 0x3104};
const std::vector<int> kEightRobots{0x3201, 0x3202, 0x3203, 0x3204, 0x3205, 0x3206, 0x3207, 0x3208};

constexpr const char *kLostLine = "Base station lost, reopening it every 500 ms";
constexpr const char *kStalledLine = "Base station stalled, clearing the halt every 500 ms";
constexpr const char *kBackLine = "Base station back";
constexpr std::uint8_t kStoppedWheel = 0x80; // speed 0 on the radio: forward bit, magnitude 0

// Byte offset of slot k in a command packet.
constexpr std::size_t slot(std::size_t k) { return 1 + 15 * k; }

int slotAddress(const RecordedPacket &p, std::size_t k) {
  return p.bytes[slot(k) + 13] << 8 | p.bytes[slot(k) + 14];
}

struct Wheels {
  std::uint8_t left;
  std::uint8_t right;
};

// The wheel bytes of the latest packet that carried each robot's address.
std::map<int, Wheels> latestWheels(const std::vector<RecordedPacket> &packets) {
  std::map<int, Wheels> latest;
  for (const RecordedPacket &p : packets) {
    for (std::size_t k = 0; k < 4; ++k)
      latest[slotAddress(p, k)] = {p.bytes[slot(k) + 5], p.bytes[slot(k) + 4]};
  }
  return latest;
}

// How many packets carried the sensor-calibration request (flag byte 0, bit 4) in robot's slot.
int calibrationRequestsSent(const std::vector<RecordedPacket> &packets, int robot) {
  int sent = 0;
  for (const RecordedPacket &p : packets) {
    for (std::size_t k = 0; k < 4; ++k) {
      if (slotAddress(p, k) == robot && (p.bytes[slot(k) + 3] & 0x10) != 0) ++sent;
    }
  }
  return sent;
}

class LinkState : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    station.emplace();
  }
  void TearDown() override {
    threadCreation.store(ThreadCreation::Normal);
    heldFor.store(nullptr);
    LibraryTest::TearDown();
  }

  // The robots whose addresses are in `silent` never answer; every other slot answers with a
  // proximity block.
  void answerAllBut(const std::set<int> &silent) {
    station->setResponder([silent](std::span<const std::uint8_t> command) {
      std::vector<std::uint8_t> reply(64, 0);
      if (command.size() < 61) return reply;
      for (std::size_t k = 0; k < 4; ++k) {
        const int address = command[slot(k) + 13] << 8 | command[slot(k) + 14];
        if (silent.count(address) == 0) reply[16 * k] = 3;
      }
      return reply;
    });
  }

  std::optional<VirtualBaseStation> station; // outlives TearDown's stopCommunication
};

// Lines printed from the moment the base station vanished: the failed cycle's own messages as
// the link and the exchange print them, one line saying it is lost and one saying it is back.
void expectLossReportedOnce(const swarmlink::test::ConsoleLines &console) {
  const std::set<std::string> firstFailure = {"bulk write error -4", "short write (0)", "bulk read error -4",
                                              "short read (0)"};
  ASSERT_EQ(countLines(console.err, kLostLine), 1U);
  ASSERT_EQ(countLines(console.err, kBackLine), 1U);
  std::size_t i = 0;
  for (; i < console.err.size() && console.err[i] != kLostLine; ++i) {
    EXPECT_EQ(firstFailure.count(console.err[i]), 1U) << "before the loss line: " << console.err[i];
  }
  EXPECT_LE(i, 2U) << "one failed cycle: a send and a receive at most";
  ASSERT_EQ(i + 2, console.err.size()) << "nothing between the loss and the return";
  EXPECT_EQ(console.err.back(), kBackLine);
  EXPECT_LE(console.out.size(), 2U);
  for (const std::string &line : console.out) {
    EXPECT_TRUE(line == "send error!" || line == "receive error!") << line;
  }
}

TEST_F(LinkState, StateAndAnswerAgeAcrossStartPauseLossRecoveryAndStop) {
  answerAllBut({kFourRobots[3]});
  registerRobots(kFourRobots);
  EXPECT_EQ(getCommunicationState(), SWARMLINK_STOPPED);
  EXPECT_EQ(getAnswerAge(kFourRobots[0]), -1) << "never answered";
  EXPECT_EQ(getAnswerAge(0x7777), -1) << "unknown robot";

  startCommunication(kFourRobots.data(), 4);
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  ASSERT_TRUE(waitUntil([] { return getAnswerAge(kFourRobots[0]) >= 0; }, 2s));
  EXPECT_LT(getAnswerAge(kFourRobots[0]), 500000);
  EXPECT_EQ(getAnswerAge(kFourRobots[3]), -1) << "a robot that never answers";

  stopTransferData();
  EXPECT_EQ(getCommunicationState(), SWARMLINK_PAUSED);
  // Once the cycle under way at the pause has ended (on a loaded machine that may take a while),
  // no answer comes: the age grows with the clock.
  bool growsWithTheClock = false;
  for (int attempt = 0; attempt < 30 && !growsWithTheClock; ++attempt) {
    const long long before = getAnswerAge(kFourRobots[1]);
    std::this_thread::sleep_for(60ms);
    growsWithTheClock = getAnswerAge(kFourRobots[1]) >= before + 50000;
  }
  EXPECT_TRUE(growsWithTheClock) << "no answers while paused";
  resumeTransferData();
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  EXPECT_TRUE(waitUntil([] { return getAnswerAge(kFourRobots[1]) < 50000; }, 2s));

  ConsoleCapture capture;
  station->detach();
  ASSERT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_BASE_STATION_LOST; }, 2s));
  stopTransferData();
  EXPECT_EQ(getCommunicationState(), SWARMLINK_BASE_STATION_LOST) << "lost outweighs paused";
  resumeTransferData();
  // Every cycle still counts as failed: over a whole statistics period without the base station
  // the robots' link quality drops to nothing.
  EXPECT_TRUE(waitUntil([] { return getRFQuality(kFourRobots[0]) == 0.0; }, 12s))
      << "quality " << getRFQuality(kFourRobots[0]);
  EXPECT_GT(getAnswerAge(kFourRobots[0]), 5000000);

  station->attach();
  ASSERT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_RUNNING; }, 3s));
  EXPECT_TRUE(waitUntil([] { return getAnswerAge(kFourRobots[0]) < 50000; }, 2s)) << "answers again";
  expectLossReportedOnce(capture.finish());

  stopCommunication();
  EXPECT_EQ(getCommunicationState(), SWARMLINK_STOPPED);
  EXPECT_GE(getAnswerAge(kFourRobots[2]), 0) << "the last answer is still known after a stop";

  // The same address written again is the same robot; another address is another robot.
  registerRobots(kFourRobots);
  EXPECT_GE(getAnswerAge(kFourRobots[2]), 0);
  setRobotAddress(2, 0x3199);
  EXPECT_EQ(getAnswerAge(0x3199), -1);

  station->detach();
  startCommunication(kFourRobots.data(), 4);
  EXPECT_EQ(getCommunicationState(), SWARMLINK_NO_BASE_STATION);
  stopCommunication();
  EXPECT_EQ(getCommunicationState(), SWARMLINK_STOPPED);
}

TEST_F(LinkState, BusyInterfaceAtStartIsNoBaseStation) {
  station->setInterfaceBusy(true);
  ConsoleCapture capture;
  startCommunication(kFourRobots.data(), 4);
  EXPECT_EQ(getCommunicationState(), SWARMLINK_NO_BASE_STATION);
  const auto console = capture.finish();
  EXPECT_EQ(console.err, std::vector<std::string>{"usb_claim_interface error -6"});
  station->setInterfaceBusy(false);
  startCommunication(kFourRobots.data(), 4);
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING) << "a later start tries again";
}

// While lost and paused the thread still looks for the base station; after the resume the
// exchange goes on from the table as it stands: commands stored meanwhile go out, and a
// calibration request made meanwhile goes out in exactly three packets, as one made between two
// cycles does (no cycle counted it while nothing was sent).
TEST_F(LinkState, ReplugWhilePausedWaitsForTheResumeAndResumesWithTheTableAsItWas) {
  answerAllBut({});
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(5, 2s));
  ConsoleCapture capture;
  station->detach();
  ASSERT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_BASE_STATION_LOST; }, 2s));
  stopTransferData();
  setLeftSpeed(kFourRobots[1], 25);
  calibrateSensors(kFourRobots[2]);
  station->clearPackets();

  station->attach();
  ASSERT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_PAUSED; }, 3s))
      << "reopened while paused; state " << getCommunicationState();
  EXPECT_FALSE(station->waitForPackets(1, 100ms)) << "nothing is sent before the resume";

  resumeTransferData();
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  ASSERT_TRUE(station->waitForPackets(10, 2s));
  const auto packets = station->packets();
  EXPECT_EQ(latestWheels(packets).at(kFourRobots[1]).left, 0x80 | 25);
  EXPECT_EQ(calibrationRequestsSent(packets, kFourRobots[2]), 3);
  expectLossReportedOnce(capture.finish());
}

struct StopWhileLostCase {
  const char *name;
  bool paused;
};
void PrintTo(const StopWhileLostCase &c, std::ostream *os) { *os << c.name; }
class StopWhileLost : public LinkState, public testing::WithParamInterface<StopWhileLostCase> {};

TEST_P(StopWhileLost, ReturnsPromptlyAndALaterStartWorks) {
  answerAllBut({});
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(5, 2s));
  ConsoleCapture capture;
  station->detach();
  ASSERT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_BASE_STATION_LOST; }, 2s));
  if (GetParam().paused) stopTransferData();
  const auto stopping = Clock::now();
  stopCommunication();
  EXPECT_LT(Clock::now() - stopping, 300ms);
  EXPECT_EQ(getCommunicationState(), SWARMLINK_STOPPED);
  EXPECT_EQ(countLines(capture.finish().err, kLostLine), 1U);

  resumeTransferData();
  station->attach();
  station->clearPackets();
  startCommunication(kFourRobots.data(), 4);
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  EXPECT_TRUE(station->waitForPackets(5, 2s));
}

INSTANTIATE_TEST_SUITE_P(Lost, StopWhileLost,
                         testing::Values(StopWhileLostCase{"Exchanging", false},
                                         StopWhileLostCase{"Paused", true}),
                         [](const auto &param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// stopAllRobots
// ---------------------------------------------------------------------------------------------

struct SafeStopCase {
  const char *name;
  std::set<int> silent;
};
void PrintTo(const SafeStopCase &c, std::ostream *os) { *os << c.name; }
class SafeStop : public LinkState, public testing::WithParamInterface<SafeStopCase> {};

constexpr unsigned int kStopTimeoutUs = 1000000;

TEST_P(SafeStop, ZeroSpeedsGoOutToEveryRobotAndTheUnconfirmedAreCounted) {
  const SafeStopCase &c = GetParam();
  answerAllBut(c.silent);
  startCommunication(kEightRobots.data(), 8);
  const std::vector<signed char> driving(8, 40);
  setLeftSpeedForAll(driving.data());
  setRightSpeedForAll(driving.data());
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto wheels = latestWheels(station->packets());
        return wheels.size() >= 8 && wheels.at(kEightRobots[7]).left == (0x80 | 40);
      },
      2s));

  const auto started = Clock::now();
  const int unconfirmed = stopAllRobots(kStopTimeoutUs);
  const auto took = Clock::now() - started;
  EXPECT_EQ(unconfirmed, static_cast<int>(c.silent.size()));
  if (c.silent.empty()) {
    EXPECT_LT(took, 900ms) << "all confirmed: no need to wait for the time-out";
  } else {
    EXPECT_GE(took, 1000ms) << "someone never confirms: the whole time-out";
    EXPECT_LT(took, 1800ms);
  }
  for (const int robot : kEightRobots) {
    EXPECT_EQ(messageIsSent(robot), c.silent.count(robot) == 0 ? 1 : 0) << "robot " << robot;
  }
  // Silent or not, every robot was sent the zeros.
  ASSERT_TRUE(station->waitForPackets(station->packets().size() + 4, 2s));
  const auto wheels = latestWheels(station->packets());
  for (const int robot : kEightRobots) {
    EXPECT_EQ(wheels.at(robot).left, kStoppedWheel) << "robot " << robot;
    EXPECT_EQ(wheels.at(robot).right, kStoppedWheel) << "robot " << robot;
  }
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING) << "the stop leaves communication running";
}

INSTANTIATE_TEST_SUITE_P(Robots, SafeStop,
                         testing::Values(SafeStopCase{"AllAnswer", {}},
                                         SafeStopCase{"NoneAnswers",
                                                      {kEightRobots.begin(), kEightRobots.end()}},
                                         SafeStopCase{"TwoSilent", {kEightRobots[1], kEightRobots[6]}}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(LinkState, SafeStopWithoutCommunicationStoresTheZerosForTheNextStart) {
  answerAllBut({});
  registerRobots({kFourRobots[0], kFourRobots[1], kFourRobots[2]});
  setLeftSpeed(kFourRobots[0], 50);
  setRightSpeed(kFourRobots[2], -50);
  const auto started = Clock::now();
  EXPECT_EQ(stopAllRobots(10000000), 3) << "nothing can confirm: all three, at once";
  EXPECT_LT(Clock::now() - started, 1s) << "at once, not after the 10 s time-out";
  EXPECT_EQ(get(swarmlink::leftSpeed[0]), 0);
  EXPECT_EQ(get(swarmlink::rightSpeed[2]), 0);

  startCommunication(kFourRobots.data(), 3);
  ASSERT_TRUE(station->waitForPackets(1, 2s));
  const RecordedPacket first = station->packets().front();
  EXPECT_EQ(first.bytes[1 + 5], kStoppedWheel);
  EXPECT_EQ(first.bytes[1 + 30 + 4], kStoppedWheel);
}

TEST_F(LinkState, SafeStopWhilePausedReturnsAtOnce) {
  answerAllBut({});
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(3, 2s));
  stopTransferData();
  const auto started = Clock::now();
  EXPECT_EQ(stopAllRobots(10000000), 4);
  EXPECT_LT(Clock::now() - started, 1s) << "at once, not after the 10 s time-out";
  resumeTransferData();
  EXPECT_EQ(stopAllRobots(2000000), 0) << "once resumed, all four confirm";
}

// A base station that takes the zeros and then holds the reply keeps the receive waiting for the
// link's 5 s time-out: the stop waits its whole time-out for a reply that may still come, and polls
// for it only at first, as a waiter does for each reply, not again every few milliseconds.
TEST_F(LinkState, SafeStopSleepsWhileTheBaseStationHoldsTheReply) {
  answerAllBut({});
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(3, 2s));
  station->setInFault(swarmlink::sim::FaultPlan{swarmlink::sim::FaultKind::Silent, 1});
  timespec cpuBefore{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
  const auto started = Clock::now();
  EXPECT_EQ(stopAllRobots(kStopTimeoutUs), 4) << "no reply, no confirmation";
  const auto took = Clock::now() - started;
  timespec cpuAfter{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
  const auto cpu = std::chrono::seconds(cpuAfter.tv_sec - cpuBefore.tv_sec) +
                   std::chrono::nanoseconds(cpuAfter.tv_nsec - cpuBefore.tv_nsec);
  EXPECT_GE(took, 1000ms);
  // Polling every cycle's worth of the held reply took half a core: some 500 ms of the second.
  EXPECT_LT(cpu, 150ms) << "the stopping thread polled while the reply was held";
}

// Robots dropped from the registration whose rows still go out: a partial group is sent whole, so
// rows beyond the count keep carrying their last command to the robots whose addresses they hold.
// The safe stop must stop them too, and wait for each of them that still answers.
struct DroppedRowsCase {
  const char *name;
  void (*drop)();
  int registeredAfter;
};
void PrintTo(const DroppedRowsCase &c, std::ostream *os) { *os << c.name; }
class SafeStopOfDroppedRows : public LinkState, public testing::WithParamInterface<DroppedRowsCase> {};

TEST_P(SafeStopOfDroppedRows, StopsEveryRobotWhoseSlotStillGoesOut) {
  const DroppedRowsCase &c = GetParam();
  answerAllBut({});
  startCommunication(kFourRobots.data(), 4);
  const std::vector<signed char> driving(4, 40);
  setLeftSpeedForAll(driving.data());
  setRightSpeedForAll(driving.data());
  ASSERT_EQ(stopAllRobots(0), 4) << "no time to confirm: the four registered robots";
  setLeftSpeedForAll(driving.data());
  setRightSpeedForAll(driving.data());
  c.drop();
  ASSERT_EQ(get(swarmlink::currNumRobots), static_cast<std::uint32_t>(c.registeredAfter));

  EXPECT_EQ(stopAllRobots(kStopTimeoutUs), 0) << "every robot still answering confirmed";
  ASSERT_TRUE(station->waitForPackets(station->packets().size() + 2, 2s));
  const auto wheels = latestWheels(station->packets());
  for (const int robot : kFourRobots) {
    EXPECT_EQ(wheels.at(robot).left, kStoppedWheel) << "robot " << robot;
    EXPECT_EQ(wheels.at(robot).right, kStoppedWheel) << "robot " << robot;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drops, SafeStopOfDroppedRows,
    testing::Values(DroppedRowsCase{"TwoOfFour", [] { setRobotAddresses(kFourRobots.data(), 2); }, 2},
                    DroppedRowsCase{"None", [] { setRobotAddresses(kFourRobots.data(), 0); }, 0},
                    DroppedRowsCase{"SendMessageToRobot",
                                    [] {
                                      const unsigned char flags[2] = {0, 0};
                                      sendMessageToRobot(kFourRobots[0], 0, 0, 0, flags, 40, 40, 0, 1000000);
                                    },
                                    1}),
    [](const auto &param) { return std::string(param.param.name); });

// The result counts the registered robots and the dropped rows that still answer; a dropped row
// whose robot does not answer (such as an empty slot with address 0) is stopped but not awaited.
TEST_F(LinkState, SafeStopCountsTheDroppedRowsThatStillAnswer) {
  answerAllBut({kFourRobots[3]});
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(waitUntil([] { return getAnswerAge(kFourRobots[2]) >= 0; }, 2s));
  setRobotAddresses(kFourRobots.data(), 2);
  EXPECT_EQ(stopAllRobots(kStopTimeoutUs), 0) << "rows 0 to 2 confirm; row 3 never answered";

  stopTransferData();
  EXPECT_EQ(stopAllRobots(kStopTimeoutUs), 3)
      << "paused, nothing confirms: two registered, one dropped row answering";
}

// A start registers the robots before its thread exists: the very first packet already goes to
// them, never to the addresses the table held before (all 0 at the first start). The thread
// creation is held until that first packet has gone out, which makes any later registration
// visible.
TEST_F(LinkState, TheFirstPacketGoesToTheRobotsJustRegistered) {
  answerAllBut({});
  heldFor.store(&*station);
  threadCreation.store(ThreadCreation::HoldUntilFirstPacket);
  startCommunication(kFourRobots.data(), 4);
  ASSERT_GE(station->packets().size(), 1U);
  const RecordedPacket first = station->packets().front();
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(slotAddress(first, k), kFourRobots[k]) << "slot " << k;
}

// A thread that cannot be created leaves nothing held: the link is closed again (its interface
// released), the state says stopped, and a later start works as usual.
TEST_F(LinkState, AFailedThreadCreationReleasesTheLink) {
  answerAllBut({});
  threadCreation.store(ThreadCreation::Fail);
  ConsoleCapture capture;
  startCommunication(kFourRobots.data(), 4);
  const auto console = capture.finish();
  EXPECT_EQ(console.err, std::vector<std::string>{"Error creating thread"});
  EXPECT_EQ(getCommunicationState(), SWARMLINK_STOPPED);
  EXPECT_FALSE(swarmlink::linkIsOpen()) << "the interface stays claimed with no thread to use it";
  EXPECT_EQ(getIdFromAddress(kFourRobots[3]), 3) << "the robots are registered all the same";

  threadCreation.store(ThreadCreation::Normal);
  startCommunication(kFourRobots.data(), 4);
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  EXPECT_TRUE(station->waitForPackets(3, 2s));
}

// A stalled endpoint (every transfer on it fails with a pipe error until the halt is cleared) is
// treated as a lost base station: the failed cycle prints its lines and one more says so, nothing
// is transferred or printed meanwhile, the halt is cleared every 500 ms and one exchange tried
// quietly, and one line says when it works again.
struct StallCase {
  const char *name;
  bool reply; // the reply endpoint stalls, else the command endpoint
  std::vector<std::string> failedCycleErr;
  std::vector<std::string> failedCycleOut;
};
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }
class Stall : public LinkState, public testing::WithParamInterface<StallCase> {};

TEST_P(Stall, IsClearedEvery500MsQuietlyAndReportedOnceEachWay) {
  const StallCase &c = GetParam();
  answerAllBut({});
  startCommunication(kFourRobots.data(), 4);
  ASSERT_TRUE(station->waitForPackets(5, 2s));

  ConsoleCapture capture;
  const swarmlink::sim::FaultPlan stall{.kind = swarmlink::sim::FaultKind::Stall, .every = 1};
  if (c.reply) {
    station->setInFault(stall);
  } else {
    station->setOutFault(stall);
  }
  ASSERT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_BASE_STATION_LOST; }, 2s));
  const std::size_t packetsAtStall = station->packets().size();
  const auto stalledAt = Clock::now();
  // The halt is cleared, and stalls again, at least twice.
  ASSERT_TRUE(waitUntil([this] { return station->clearedHalts() >= 2; }, 3s));
  const auto clearing = Clock::now() - stalledAt;
  EXPECT_LE(station->packets().size(), packetsAtStall + (c.reply ? station->clearedHalts() : 0))
      << "nothing but the quiet tries goes out while stalled";

  if (c.reply) {
    station->setInFault({});
  } else {
    station->setOutFault({});
  }
  ASSERT_TRUE(waitUntil([] { return getCommunicationState() == SWARMLINK_RUNNING; }, 3s));
  ASSERT_TRUE(station->waitForPackets(station->packets().size() + 5, 2s)) << "exchanging again";
  const auto console = capture.finish();

  std::vector<std::string> err = c.failedCycleErr;
  err.push_back(kStalledLine);
  err.push_back(kBackLine);
  EXPECT_EQ(console.err, err);
  EXPECT_EQ(console.out, c.failedCycleOut);
  EXPECT_GT(clearing, 700ms) << "the halt is cleared every 500 ms, not every cycle";
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, Stall,
    testing::Values(StallCase{"Command", false, {"bulk write error -9"}, {"send error!"}},
                    StallCase{"Reply", true, {"bulk read error -9"}, {"receive error!"}}),
    [](const auto &param) { return std::string(param.param.name); });

} // namespace
