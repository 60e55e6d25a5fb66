// The communication thread against the virtual base station: the order in which it serves the
// groups, pausing and resuming, starting and stopping, the link statistics, and what happens when
// there is no base station. The groups a thread served are read back from the addresses in the
// packets the device recorded; every row of the table holds an address that names its row.
//
// Timing is asserted only with wide margins; where a test needs the thread at a known point, the
// station's responder pauses it from inside a given packet's send.
#include "hex-diff.h"
#include "library-fixture.h"
#include "robot-flags.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "usb-comm.h"
#include "virtual-base-station.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace swarmlink;
using namespace swarmlink::test;
using namespace std::chrono_literals;
using sim::RecordedPacket;
using Clock = std::chrono::steady_clock;

constexpr int kAddressBase = 0x5000;
constexpr std::size_t kSlotBytes = 15;

std::vector<int> addresses(int count) {
  std::vector<int> a;
  for (int i = 0; i < count; ++i) a.push_back(kAddressBase + i);
  return a;
}

int slotAddress(std::span<const std::uint8_t> command, int slot) {
  const auto at = 1 + kSlotBytes * static_cast<std::size_t>(slot);
  if (command.size() < at + kSlotBytes) return -1;
  return command[at + 13] << 8 | command[at + 14];
}

// The group a packet served, or -1 when its four slots are not the four rows of one group.
int groupOf(std::span<const std::uint8_t> command) {
  const int first = slotAddress(command, 0) - kAddressBase;
  if (first < 0 || first % 4 != 0) return -1;
  for (int k = 1; k < 4; ++k) {
    if (slotAddress(command, k) != kAddressBase + first + k) return -1;
  }
  return first / 4;
}

std::vector<int> groupsOf(const std::vector<RecordedPacket> &sent, std::size_t count) {
  std::vector<int> groups;
  for (std::size_t i = 0; i < count && i < sent.size(); ++i) groups.push_back(groupOf(sent[i].bytes));
  return groups;
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the station's responder shares with the test. Held by shared_ptr, so that a responder
// still called while a failed test unwinds never touches a dead object.
struct Script {
  std::atomic<int> packets{0};
  std::atomic<int> pauseAtPacket{-1}; // stopTransferData from inside the send of this packet (1-based)
  std::atomic<int> pauseAtGroup{-1};  // ... or of the first packet of this group
  std::atomic<int> silentAddress{-1}; // the one robot that never answers
};

sim::Responder scripted(const std::shared_ptr<Script> &script) {
  return [script](std::span<const std::uint8_t> command) {
    const int n = ++script->packets;
    if (n == script->pauseAtPacket.load()) stopTransferData();
    int pauseGroup = script->pauseAtGroup.load();
    if (pauseGroup >= 0 && groupOf(command) == pauseGroup &&
        script->pauseAtGroup.compare_exchange_strong(pauseGroup, -1))
      stopTransferData();
    std::vector<std::uint8_t> reply(kPacketSize, 0);
    for (int k = 0; k < 4; ++k) {
      const int address = slotAddress(command, k);
      if (address >= 0 && address != script->silentAddress.load())
        reply[static_cast<std::size_t>(16 * k)] = 3;
    }
    return reply;
  };
}

class CommThreadTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    for (int i = 0; i < kMaxRobots; ++i) put(robotAddress[i], kAddressBase + i);
    station.setResponder(scripted(script));
  }

  void start(int robots) {
    const auto a = addresses(robots);
    startCommunication(a.data(), robots);
  }

  sim::VirtualBaseStation station;
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

// ---------------------------------------------------------------------------------------------
// Rotation
// ---------------------------------------------------------------------------------------------

// Every registered robot is served, a last partial group included; fewer than five robots leave
// group 0 alone in rotation. The header byte goes out in every packet.
struct RotationCase {
  int robots;
  std::vector<int> groups;
};

class RotationTest : public CommThreadTest, public ::testing::WithParamInterface<RotationCase> {};

INSTANTIATE_TEST_SUITE_P(
    Counts, RotationTest,
    ::testing::Values(RotationCase{0, {0, 0, 0, 0, 0, 0}}, RotationCase{1, {0, 0, 0, 0, 0, 0}},
                      RotationCase{3, {0, 0, 0, 0, 0, 0}}, RotationCase{4, {0, 0, 0, 0, 0, 0}},
                      RotationCase{5, {0, 1, 0, 1, 0, 1}}, RotationCase{8, {0, 1, 0, 1, 0, 1}},
                      RotationCase{10, {0, 1, 2, 0, 1, 2, 0}}, RotationCase{13, {0, 1, 2, 3, 0, 1, 2, 3, 0}},
                      RotationCase{100, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                         14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 0,  1}}),
    [](const auto &instance) { return std::to_string(instance.param.robots) + "robots"; });

TEST_P(RotationTest, ServesEveryGroupInTurn) {
  const RotationCase &c = GetParam();
  // Registered before the start too, so that the thread's first cycle already sees the count.
  registerRobots(addresses(c.robots));
  start(c.robots);
  ASSERT_TRUE(station.waitForPackets(c.groups.size(), 5s));
  stopCommunication();

  const auto sent = station.packets();
  EXPECT_EQ(groupsOf(sent, c.groups.size()), c.groups);
  for (const auto &p : sent) EXPECT_EQ(p.bytes[0], 0x27);
}

// The count shrinks while currPacketId already points past the new last group: that group is
// served once more, then the rotation starts again at group 0.
TEST_F(CommThreadTest, ShrinkingCountFinishesTheGroupDueThenReturnsToZero) {
  registerRobots(addresses(12));
  script->pauseAtGroup = 1;
  start(12);
  ASSERT_TRUE(eventually([] { return get(currPacketId) == 2U; }, 2s));
  registerRobots(addresses(8));
  resumeTransferData();
  ASSERT_TRUE(station.waitForPackets(7, 2s));
  stopCommunication();
  EXPECT_EQ(groupsOf(station.packets(), 7), (std::vector<int>{0, 1, 2, 0, 1, 0, 1}));
}

// ---------------------------------------------------------------------------------------------
// Pacing, pause and resume
// ---------------------------------------------------------------------------------------------

TEST_F(CommThreadTest, CyclesStartAtOnceThenJustOver4msApart) {
  const auto started = Clock::now();
  start(4);
  ASSERT_TRUE(station.waitForPackets(1, 2s));
  EXPECT_LT(station.packets()[0].time - started, 200ms);
  ASSERT_TRUE(station.waitForPackets(101, 5s));
  const auto sent = station.packets();
  const auto span = sent[100].time - sent[0].time;
  // Each cycle starts more than 4000 us after the previous one; the device's time stamps add the
  // jitter of the way in, hence the slack below, and a loaded machine may stretch the intervals.
  EXPECT_GT(span, 100 * 4000us - 10ms);
  EXPECT_LT(span, 100 * 12ms);
}

// The pause takes effect at the top of the next loop turn: the packet during whose send the pause
// came is the last one, and the paused thread counts no cycles. Resume restarts promptly.
TEST_F(CommThreadTest, PauseStopsThePacketsAndResumeRestartsThem) {
  script->pauseAtPacket = 5;
  start(4);
  ASSERT_TRUE(station.waitForPackets(5, 2s));
  EXPECT_FALSE(station.waitForPackets(6, 200ms));
  EXPECT_EQ(periodExchanges(0), 5) << "the paused thread counts no cycles";

  const auto resumed = Clock::now();
  resumeTransferData();
  ASSERT_TRUE(station.waitForPackets(6, 2s));
  EXPECT_LT(station.packets()[5].time - resumed, 100ms);
  ASSERT_TRUE(station.waitForPackets(10, 2s));
}

// Stopping a paused thread ends it and closes the link; a pause left in place holds across a new
// start, whose thread idles until resumed.
TEST_F(CommThreadTest, StopWhilePausedEndsTheThreadAndAFreshStartRuns) {
  start(4);
  ASSERT_TRUE(station.waitForPackets(1, 2s));
  stopTransferData();
  const auto stopping = Clock::now();
  stopCommunication();
  EXPECT_LT(Clock::now() - stopping, 1s);
  EXPECT_FALSE(linkIsOpen());
  const std::size_t before = station.packets().size();
  resumeTransferData();
  EXPECT_FALSE(station.waitForPackets(before + 1, 100ms)) << "the thread has ended";

  stopTransferData();
  start(4);
  EXPECT_TRUE(linkIsOpen());
  EXPECT_EQ(getCommunicationState(), SWARMLINK_RUNNING);
  EXPECT_TRUE(station.waitForPackets(before + 1, 2s)) << "a pause from before the stop held across the start";
}

// Start, stop and start again: the table is kept as it was, the rotation goes on with the group
// that was due, and none of the counts starts afresh.
TEST_F(CommThreadTest, StartStopStartKeepsTheTable) {
  script->silentAddress = kAddressBase + 5;
  registerRobots(addresses(8));
  setLeftSpeed(kAddressBase + 5, 20);
  start(8);
  ASSERT_TRUE(station.waitForPackets(7, 2s));
  stopCommunication();

  const std::size_t before = station.packets().size();
  const std::uint32_t due = get(currPacketId);
  const int exchanges = periodExchanges(5);
  const int errors = periodFailures(5);
  ASSERT_GT(errors, 0);
  EXPECT_FALSE(station.waitForPackets(before + 1, 50ms)) << "stopped means no more packets";
  EXPECT_EQ(get(currNumRobots), 8U);
  EXPECT_EQ(get(leftSpeed[5]), 20);

  start(8);
  ASSERT_TRUE(station.waitForPackets(before + 3, 2s));
  const auto sent = station.packets();
  EXPECT_EQ(groupOf(sent[before].bytes), static_cast<int>(due));
  EXPECT_GT(periodExchanges(5), exchanges);
  EXPECT_GT(periodFailures(5), errors);
  for (std::size_t i = before; i < sent.size(); ++i) {
    if (groupOf(sent[i].bytes) == 1) {
      EXPECT_EQ(sent[i].bytes[1 + kSlotBytes + 5], 0x94) << "left speed 20";
    }
  }
}

// A statistics period is 5 s of exchange: time spent paused does not count, so the first cycle after
// a pause that outlasted the period does not end it (which would make a period of one cycle). Robot
// 5 never answers: its own exchanges all fail, whatever the number of groups.
TEST_F(CommThreadTest, StatisticsPeriodCountsOnlyTheTimeOfExchange) {
  constexpr int kBeforePause = 500; // about 2 s of exchange
  script->silentAddress = kAddressBase + 5;
  script->pauseAtPacket = kBeforePause;
  registerRobots(addresses(8));
  const auto started = Clock::now();
  start(8);
  ASSERT_TRUE(station.waitForPackets(kBeforePause, 10s));
  const auto exchangeBefore = Clock::now() - started; // a little more than the exchange before the pause
  ASSERT_TRUE(eventually([] { return periodExchanges(4) + periodExchanges(0) == kBeforePause; }, 1s));
  ASSERT_LT(exchangeBefore, 4000ms) << "the machine is too slow for this test's plan";

  std::this_thread::sleep_until(started + 5200ms);
  const auto resumed = Clock::now();
  resumeTransferData();
  ASSERT_TRUE(station.waitForPackets(kBeforePause + 50, 2s));
  if (exchangeBefore + (Clock::now() - resumed) < 4500ms) {
    EXPECT_EQ(get(linkQuality[5]).exchanges, 0) << "the period ended before 5 s of exchange";
    EXPECT_EQ(getRFQuality(kAddressBase + 5), 100.0);
  }

  ASSERT_TRUE(eventually([] { return get(linkQuality[5]).exchanges != 0; }, 10s));
  EXPECT_GT(Clock::now() - resumed, 5000ms - exchangeBefore - 300ms) << "the pause counted as exchange";
  EXPECT_GT(get(linkQuality[5]).exchanges, kBeforePause / 2) << "the exchanges before the pause count too";
  EXPECT_EQ(getRFQuality(kAddressBase + 5), 0.0);
  for (int i = 0; i < 8; ++i) {
    if (i != 5) {
      EXPECT_EQ(getRFQuality(kAddressBase + i), 100.0) << "row " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping
// ---------------------------------------------------------------------------------------------

// Without a usable base station no thread starts, so nothing prints "send error!" every 4 ms; the
// robots are registered all the same, every later call is safe, and a later start works.
struct NoLinkCase {
  const char *name;
  std::function<void(sim::VirtualBaseStation &, bool)> make; // true: make the link unusable
  const char *message;
};

class NoLinkTest : public CommThreadTest, public ::testing::WithParamInterface<NoLinkCase> {};

INSTANTIATE_TEST_SUITE_P(Causes, NoLinkTest,
                         ::testing::Values(NoLinkCase{"DeviceAbsent",
                                                      [](sim::VirtualBaseStation &s, bool unusable) {
                                                        if (unusable) {
                                                          s.detach();
                                                        } else {
                                                          s.attach();
                                                        }
                                                      },
                                                      "Could not find/open device\n"},
                                           NoLinkCase{"InterfaceBusy",
                                                      [](sim::VirtualBaseStation &s, bool unusable) {
                                                        s.setInterfaceBusy(unusable);
                                                      },
                                                      "usb_claim_interface error -6\n"}),
                         [](const auto &instance) { return std::string(instance.param.name); });

TEST_P(NoLinkTest, StartsNoThreadButRegistersTheRobots) {
  const NoLinkCase &c = GetParam();
  c.make(station, true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  start(2);
  EXPECT_EQ(getIdFromAddress(kAddressBase + 1), 1);
  setLeftSpeed(kAddressBase + 1, 30);
  stopTransferData();
  resumeTransferData();
  EXPECT_EQ(messageIsSent(kAddressBase), 0);
  EXPECT_EQ(waitForUpdate(kAddressBase, 20'000), 1); // long enough for a thread to print
  stopCommunication();
  stopCommunication();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(err, c.message);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(linkIsOpen());
  EXPECT_TRUE(station.packets().empty());

  c.make(station, false);
  start(2);
  EXPECT_TRUE(station.waitForPackets(1, 2s));
}

// A second start while the thread runs starts no second thread and opens nothing, but registers
// the new robots; one stop then ends everything. A second thread would double the packet rate and
// outlive the stop, which joins one thread only.
TEST_F(CommThreadTest, SecondStartRegistersButStartsNothing) {
  start(4);
  ASSERT_TRUE(station.waitForPackets(1, 2s));

  testing::internal::CaptureStderr();
  start(8);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(get(currNumRobots), 8U);
  const std::size_t atSecondStart = station.packets().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(station.packets().size() - atSecondStart, 75U) << "about 50 expected from one thread";
  EXPECT_TRUE(eventually(
      [this] {
        const auto sent = station.packets();
        return !sent.empty() && groupOf(sent.back().bytes) == 1;
      },
      2s));

  stopCommunication();
  EXPECT_FALSE(linkIsOpen());
  const std::size_t after = station.packets().size();
  EXPECT_FALSE(station.waitForPackets(after + 1, 50ms));
}

// Stopping while the thread is inside a transfer lets the cycle finish before the link closes:
// the delayed reply is still received and decoded, and nothing reports a failure.
TEST_F(CommThreadTest, StopDuringATransferFinishesTheCycleFirst) {
  registerRobots(addresses(4));
  station.setReplyDelay(300ms);
  start(4);
  ASSERT_TRUE(station.waitForPackets(1, 2s));
  testing::internal::CaptureStdout();
  const auto stopping = Clock::now();
  stopCommunication();
  const auto stopped = Clock::now() - stopping;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_GT(stopped, 100ms) << "stop returned while the reply was still held";
  EXPECT_LT(stopped, 2s);
  EXPECT_EQ(station.packets().size(), 1U);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get(deliveryState[i]), kDeliveryOneSent) << "row " << i;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(periodFailures(i), 0) << "the held reply answered, row " << i;
}

// Stopping with no thread waits for nothing. The link has one owner, its handle: a link left open
// (by a start whose thread could not be created, or by a tool's own openCommunication) is closed
// by stop like any other, and a second stop finds nothing to close.
TEST_F(CommThreadTest, StopWithoutThreadWaitsForNothingAndClosesWhatIsOpen) {
  const auto stopping = Clock::now();
  stopCommunication();
  EXPECT_LT(Clock::now() - stopping, 100ms);

  ASSERT_EQ(openCommunication(), 0);
  unsigned char packet[64] = {0x27};
  EXPECT_EQ(usb_send(packet, 61), 0);
  stopCommunication();
  EXPECT_FALSE(linkIsOpen());
  EXPECT_LT(usb_send(packet, 61), 0) << "no handle is left to send on";
  EXPECT_EQ(station.packets().size(), 1U);
  stopCommunication();
  EXPECT_EQ(getCommunicationState(), SWARMLINK_STOPPED);
}

} // namespace
