// Delivery confirmation: a robot's delivery state moves 0, 1, 2 with the packets of its group
// that were sent, reaches 3 with an answer after the second of them, and a reset always wins.
// First one cycle at a time on the test's thread, then against the communication thread with
// waitForUpdate and sendMessageToRobot.
#include "delivery.h"
#include "exchange.h"
#include "hex-diff.h"
#include "library-fixture.h"
#include "robot-table.h"
#include "swarmlink-lib.h"
#include "virtual-base-station.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

using namespace swarmlink;
using namespace std::chrono_literals;
using sim::FaultKind;
using Clock = std::chrono::steady_clock;

constexpr int kAddressBase = 0x3300;
std::vector<int> addresses(int count) {
  std::vector<int> a;
  for (int i = 0; i < count; ++i) a.push_back(kAddressBase + i);
  return a;
}

int slotAddress(std::span<const std::uint8_t> command, int slot) {
  const auto at = static_cast<std::size_t>(1 + kSlotSize * slot);
  if (command.size() < at + kSlotSize) return -1;
  return command[at + 13] << 8 | command[at + 14];
}

// The robots behind the station that answer: every slot that carries one of `answering` gets a
// block of `type` (payload zero), the others no answer.
sim::Responder answerFrom(std::set<int> answering, std::uint8_t type = 3) {
  return [answering = std::move(answering), type](std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> reply(kReplyLength, 0);
    for (int k = 0; k < kRobotsPerGroup; ++k) {
      if (answering.count(slotAddress(command, k) & 0xFFFF) != 0)
        reply[static_cast<std::size_t>(kBlockSize * k)] = type;
    }
    return reply;
  };
}

std::string states(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i) s += static_cast<char>('0' + get(deliveryState[i]));
  return s;
}

class DeliveryCycleTest : public WireTest {};

// ---------------------------------------------------------------------------------------------
// One cycle at a time
// ---------------------------------------------------------------------------------------------

// The state after each cycle since a reset, for a robot that answers in some cycles ('A') and not
// in others ('-'). Only an answer in the cycle of the second send or later confirms.
struct AnswerCase {
  const char *name;
  const char *answers;
  const char *statesAfter;
};

class DeliveryStateTest : public DeliveryCycleTest, public ::testing::WithParamInterface<AnswerCase> {};

INSTANTIATE_TEST_SUITE_P(Answers, DeliveryStateTest,
                         ::testing::Values(AnswerCase{"EveryCycle", "AAA", "133"},
                                           AnswerCase{"OnlyInTheFirstSendsCycle", "A---", "1222"},
                                           AnswerCase{"Never", "-----", "12222"},
                                           AnswerCase{"FromTheSecondSendOn", "-A", "13"},
                                           AnswerCase{"Late", "---A-", "12233"}),
                         [](const auto &instance) { return std::string(instance.param.name); });

TEST_P(DeliveryStateTest, AdvancesWithSendsAndConfirmsOnlyAfterTheSecond) {
  const AnswerCase &c = GetParam();
  registerRobots(addresses(4));
  put(deliveryState[1], kDeliveryConfirmed);
  resetMessageIsSentFlag(kAddressBase + 1);
  ASSERT_EQ(messageIsSent(kAddressBase + 1), 0);

  std::string after;
  std::string sent;
  for (const char *a = c.answers; *a != '\0'; ++a) {
    station.setResponder(answerFrom(*a == 'A' ? std::set<int>{kAddressBase + 1} : std::set<int>{}));
    transferData();
    after += static_cast<char>('0' + get(deliveryState[1]));
    sent += messageIsSent(kAddressBase + 1) == 1 ? '3' : '.';
  }
  EXPECT_EQ(after, c.statesAfter);
  std::string expectedSent = c.statesAfter;
  for (char &s : expectedSent) s = s == '3' ? '3' : '.';
  EXPECT_EQ(sent, expectedSent);
}

// A send that fails does not count: the packet never went out, so it cannot be one of the two
// packets a confirmation needs.
TEST_F(DeliveryCycleTest, FailedSendsDoNotAdvanceTheDeliveryState) {
  registerRobots(addresses(4));
  station.setResponder(answerFrom({kAddressBase, kAddressBase + 1, kAddressBase + 2, kAddressBase + 3}));
  station.setOutFault({FaultKind::Fail});

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string after;
  for (int cycle = 0; cycle < 4; ++cycle) {
    transferData();
    after += static_cast<char>('0' + get(deliveryState[0]));
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "send error!\nsend error!\nsend error!\nsend error!\n");
  EXPECT_EQ(after, "0000");
  EXPECT_EQ(states(4), "0000");
  EXPECT_EQ(messageIsSent(kAddressBase), 0);

  station.setOutFault({});
  transferData();
  EXPECT_EQ(states(4), "1111") << "the first packet that went out";
  transferData();
  EXPECT_EQ(states(4), "3333") << "two sends since the reset have been made; an answer now confirms";
}

// Every block type above 2, read unsigned, is an answer: it confirms and counts no error. Types 8
// and above carry nothing, so no field of the robot changes.
struct BlockTypeCase {
  std::uint8_t type;
  bool answer;
};

class BlockTypeTest : public DeliveryCycleTest, public ::testing::WithParamInterface<BlockTypeCase> {};

INSTANTIATE_TEST_SUITE_P(Types, BlockTypeTest,
                         ::testing::Values(BlockTypeCase{0, false}, BlockTypeCase{1, false},
                                           BlockTypeCase{2, false}, BlockTypeCase{3, true},
                                           BlockTypeCase{7, true}, BlockTypeCase{8, true},
                                           BlockTypeCase{0x83, true}, BlockTypeCase{0xFF, true}),
                         [](const auto &instance) { return "type" + std::to_string(instance.param.type); });

TEST_P(BlockTypeTest, ConfirmsExactlyWhenTheTypeIsAboveTwo) {
  const BlockTypeCase &c = GetParam();
  registerRobots(addresses(4));
  put(deliveryState[2], kDeliveryTwoSent);
  const std::uint8_t type = c.type;
  station.setResponder([type](std::span<const std::uint8_t>) {
    std::vector<std::uint8_t> reply(kReplyLength, 0x55);
    for (int k = 0; k < kRobotsPerGroup; ++k) reply[static_cast<std::size_t>(kBlockSize * k)] = 0;
    reply[2 * kBlockSize] = type;
    return reply;
  });

  transferData();

  EXPECT_EQ(get(deliveryState[2]), c.answer ? kDeliveryConfirmed : kDeliveryTwoSent);
  EXPECT_EQ(messageIsSent(kAddressBase + 2), c.answer ? 1 : 0);
  EXPECT_EQ(get(periodCounts[2]).failed, c.answer ? 0 : 1);
  if (c.type < 3 || c.type > 7) {
    for (int s = 0; s < 8; ++s) EXPECT_EQ(get(proxValue[2][s]), 0) << "proximity " << s;
    for (int s = 0; s < 4; ++s) EXPECT_EQ(get(groundValue[2][s]), 0) << "ground " << s;
    EXPECT_EQ(get(flagsRX[2]), 0);
    EXPECT_EQ(get(accX[2]), 0);
    EXPECT_EQ(get(batteryAdc[2]), 0U);
    EXPECT_EQ(get(leftMotSteps[2]), 0);
    EXPECT_EQ(get(selector[2]), 0);
  }
}

// A reset made while a cycle runs is never undone by that cycle: after the advance, the cycle's
// answer must not confirm the reset state; before the advance, the packet under way counts as the
// first of the two sends, and the next answered cycle confirms.
struct ResetCase {
  const char *name;
  int resetAfterStep; // 0 before the build, 2 after the send, 3 after the advance, 4 after the receive
  const char *statesAfter;
};

class ResetDuringCycleTest : public DeliveryCycleTest, public ::testing::WithParamInterface<ResetCase> {};

INSTANTIATE_TEST_SUITE_P(Points, ResetDuringCycleTest,
                         ::testing::Values(ResetCase{"BeforeBuild", 0, "133"},
                                           ResetCase{"AfterSend", 2, "133"},
                                           ResetCase{"AfterAdvance", 3, "013"},
                                           ResetCase{"AfterReceive", 4, "013"}),
                         [](const auto &instance) { return std::string(instance.param.name); });

TEST_P(ResetDuringCycleTest, IsNeverUndoneByTheCycleUnderWay) {
  const ResetCase &c = GetParam();
  registerRobots(addresses(4));
  put(deliveryState[3], kDeliveryOneSent);
  station.setResponder(answerFrom({kAddressBase + 3}));

  const auto step = [&](int done) {
    if (done == c.resetAfterStep) resetMessageIsSentFlag(kAddressBase + 3);
  };
  const std::uint32_t g = 0;
  step(0);
  const BuiltPacket packet = buildCommandPacket(g);
  step(1);
  const bool sent = sendCommandPacket();
  step(2);
  recordSend(g, packet, sent);
  step(3);
  const int replyBytes = receiveReplyPacket();
  step(4);
  processReplyPacket(g, packet, replyBytes);
  retireCalibrationRequests(g);
  std::string after(1, static_cast<char>('0' + get(deliveryState[3])));
  for (int cycle = 0; cycle < 2; ++cycle) {
    transferData();
    after += static_cast<char>('0' + get(deliveryState[3]));
  }
  EXPECT_EQ(after, c.statesAfter);
}

// An address that is not registered has no delivery state: nothing is reset, -1 is reported,
// even when a row beyond the registered ones holds that address.
TEST_F(DeliveryCycleTest, UnregisteredAddressHasNoDeliveryState) {
  registerRobots(addresses(2));
  put(robotAddress[2], 77);
  put(deliveryState[2], kDeliveryConfirmed);
  put(deliveryState[0], kDeliveryConfirmed);

  resetMessageIsSentFlag(77);
  EXPECT_EQ(messageIsSent(77), -1);
  EXPECT_EQ(get(deliveryState[2]), kDeliveryConfirmed);
  EXPECT_EQ(messageIsSent(kAddressBase), 1);

  const auto start = Clock::now();
  EXPECT_EQ(waitForUpdate(77, 10'000'000), -1);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(get(deliveryState[2]), kDeliveryConfirmed);
}

// Without a thread nothing advances: the wait resets the state and runs out its time-out.
TEST_F(DeliveryCycleTest, WaitForUpdateWithoutExchangeTimesOut) {
  registerRobots(addresses(1));
  for (unsigned timeoutUs : {0U, 30'000U}) {
    put(deliveryState[0], kDeliveryTwoSent);
    const auto start = Clock::now();
    EXPECT_EQ(waitForUpdate(kAddressBase, timeoutUs), 1) << "time-out " << timeoutUs;
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(timeoutUs));
    EXPECT_LT(waited, std::chrono::microseconds(timeoutUs) + 1s);
    EXPECT_EQ(get(deliveryState[0]), kDeliveryReset);
  }
}

// A send of the group's packet that went out whole, as the exchange cycle records it: the
// delivery states of its robots move on.
void sendWentOut(std::uint32_t group) { recordSend(group, BuiltPacket{}, true); }

// The thread that confirms, standing in for the exchange cycle: once the waiter has reset the
// robot's state, it confirms after `delay` and says when.
class StandInCycle {
 public:
  StandInCycle(int row, std::chrono::milliseconds delay)
      : thread_([this, row, delay] {
          while (get(deliveryState[row]) != kDeliveryReset) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(delay);
          confirmedAt_ = Clock::now();
          deliveryState[row].store(kDeliveryConfirmed);
          announceReplyProcessed(1);
        }) {}
  ~StandInCycle() {
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point confirmedAt() {
    if (thread_.joinable()) thread_.join();
    return confirmedAt_;
  }

 private:
  Clock::time_point confirmedAt_;
  std::thread thread_;
};

// CPU time of the calling thread.
std::chrono::nanoseconds threadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A waiter sleeps, and the cycle's announcement wakes it: it returns long before its time-out.
TEST_F(DeliveryCycleTest, WaitForUpdateWakesWhenTheCycleAnnouncesAConfirmation) {
  registerRobots(addresses(2));
  StandInCycle cycle(1, 50ms);
  const auto start = Clock::now();
  EXPECT_EQ(waitForUpdate(kAddressBase + 1, 10'000'000), 0);
  const auto returned = Clock::now();
  EXPECT_GE(returned - start, 50ms);
  EXPECT_LT(returned - cycle.confirmedAt(), 500ms) << "woken by the time-out, not by the cycle";
}

// The wait does not hold a core: over a time-out that nothing ends, the waiting thread's CPU time
// stays a small part of the time waited.
TEST_F(DeliveryCycleTest, WaitForUpdateSleepsWhileItWaits) {
  registerRobots(addresses(1));
  const auto cpuBefore = threadCpuTime();
  const auto start = Clock::now();
  EXPECT_EQ(waitForUpdate(kAddressBase, 300'000), 1);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(threadCpuTime() - cpuBefore, waited / 4);
}

// The cycle says when a reply of the waiter's group is on its way, and a waiter whose robot that
// reply can confirm (its second send since the reset has gone out) is woken for it: it notices a
// confirmation that nothing announces afterwards. It sleeps through the replies of other groups,
// through a reply that cannot confirm its robot yet, and between replies.
TEST_F(DeliveryCycleTest, AWaiterIsWokenForAReplyThatCanConfirmItsRobot) {
  registerRobots(addresses(8));
  constexpr int kRow = 5; // group 1
  constexpr std::uint32_t kGroup = 1;
  Clock::time_point confirmedAt;
  std::thread cycle([&] {
    while (get(deliveryState[kRow]) != kDeliveryReset) std::this_thread::sleep_for(1ms);
    sendWentOut(0); // another group's exchange
    announceReplyAwaited(0);
    std::this_thread::sleep_for(100ms);
    announceReplyProcessed(0);
    sendWentOut(kGroup); // the first send since the reset: its reply cannot confirm
    announceReplyAwaited(kGroup);
    std::this_thread::sleep_for(150ms);
    announceReplyProcessed(0);
    std::this_thread::sleep_for(100ms);
    // The second send: its reply confirms, and is not announced as processed for 3 s. The
    // confirmation is stored first, so that the test does not depend on how long the waiter polls.
    sendWentOut(kGroup);
    confirmedAt = Clock::now();
    deliveryState[kRow].store(kDeliveryConfirmed);
    announceReplyAwaited(kGroup);
    std::this_thread::sleep_for(3s);
    announceReplyProcessed(1);
  });
  const auto cpuBefore = threadCpuTime();
  const auto start = Clock::now();
  const int result = waitForUpdate(kAddressBase + kRow, 10'000'000);
  const auto returned = Clock::now();
  const auto cpu = threadCpuTime() - cpuBefore;
  cycle.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(returned - confirmedAt, 1500ms)
      << "asleep through the send of the reply that confirmed the robot";
  EXPECT_LT(cpu, (returned - start) / 4);
}

// A reply that does not come (a base station that stopped answering keeps the receive waiting for
// the link's time-out of 5 s) is polled for a few milliseconds only: the waiter does not hold a
// core while it waits for its own time-out.
TEST_F(DeliveryCycleTest, AWaiterDoesNotPollThroughAReplyThatNeverComes) {
  registerRobots(addresses(1));
  std::thread cycle([] {
    while (get(deliveryState[0]) != kDeliveryReset) std::this_thread::sleep_for(1ms);
    sendWentOut(0);
    sendWentOut(0); // the second send since the reset: its reply would confirm
    announceReplyAwaited(0);
  });
  const auto cpuBefore = threadCpuTime();
  const auto start = Clock::now();
  EXPECT_EQ(waitForUpdate(kAddressBase, 400'000), 1);
  const auto waited = Clock::now() - start;
  const auto cpu = threadCpuTime() - cpuBefore;
  cycle.join();
  announceReplyProcessed(0);
  EXPECT_LT(cpu, waited / 4);
}

// The wait for several robots at once, as a caller other than waitForUpdate uses it: it ends when
// the last of them is confirmed, woken by each announcement.
TEST_F(DeliveryCycleTest, AConfirmationWaitForSeveralRobotsEndsWithTheLast) {
  registerRobots(addresses(3));
  for (int r = 0; r < 3; ++r) put(deliveryState[r], kDeliveryReset);
  const auto start = Clock::now();
  StandInCycle first(0, 20ms);
  StandInCycle last(2, 80ms);
  ConfirmationWait wait(readClock(), 10'000'000, kAllGroups);
  const bool confirmed = wait.until([] {
    return get(deliveryState[0]) == kDeliveryConfirmed && get(deliveryState[2]) == kDeliveryConfirmed;
  });
  const auto returned = Clock::now();
  EXPECT_TRUE(confirmed);
  EXPECT_GE(returned - start, 80ms);
  EXPECT_LT(returned - last.confirmedAt(), 500ms);
  ConfirmationWait expired(readClock(), 1000, kAllGroups);
  EXPECT_FALSE(expired.until([] { return get(deliveryState[1]) == kDeliveryConfirmed; }));
}

// ---------------------------------------------------------------------------------------------
// Against the communication thread
// ---------------------------------------------------------------------------------------------

class DeliveryThreadTest : public LibraryTest {
 protected:
  sim::VirtualBaseStation station;
};

TEST_F(DeliveryThreadTest, WaitForUpdateReturnsOnceTheRobotConfirms) {
  station.setResponder(answerFrom({kAddressBase + 2}));
  const auto a = addresses(4);
  startCommunication(a.data(), 4);
  ASSERT_TRUE(station.waitForPackets(1, 2s));

  const auto start = Clock::now();
  EXPECT_EQ(waitForUpdate(kAddressBase + 2, 2'000'000), 0);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(messageIsSent(kAddressBase + 2), 1);
  EXPECT_EQ(waitForUpdate(kAddressBase + 1, 20'000), 1) << "a silent robot never confirms";
}

TEST_F(DeliveryThreadTest, WaitForUnregisteredAddressReturnsAtOnceWhileRunning) {
  const auto a = addresses(4);
  startCommunication(a.data(), 4);
  ASSERT_TRUE(station.waitForPackets(1, 2s));
  const auto start = Clock::now();
  EXPECT_EQ(waitForUpdate(kAddressBase + 4, 5'000'000), -1);
  EXPECT_LT(Clock::now() - start, 500ms);
}

// sendMessageToRobot registers the robot alone in row 0, stores every value unchanged, resumes a
// paused exchange and returns once the robot has answered a packet that carries those values.
struct SendCase {
  const char *name;
  bool asleep;
  std::array<std::uint8_t, kSlotSize> slot; // slot 0 of the packets after the call
};

constexpr int kTarget = 0x4242;

class SendMessageTest : public DeliveryThreadTest, public ::testing::WithParamInterface<SendCase> {};

INSTANTIATE_TEST_SUITE_P(
    Forms, SendMessageTest,
    ::testing::Values(
        SendCase{"Awake", false, {200, 120, 150, 0x41, 0x0A, 0x8A, 0x55, 0x02, 0, 0, 0, 0, 0, 0x42, 0x42}},
        SendCase{"Asleep", true, {0, 0, 0, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x42}}),
    [](const auto &instance) { return std::string(instance.param.name); });

TEST_P(SendMessageTest, ConfirmsAgainstAnAnsweringRobot) {
  const SendCase &c = GetParam();
  station.setResponder(answerFrom({kTarget}));
  const auto a = addresses(8);
  registerRobots(a);
  if (c.asleep) enableSleep(kAddressBase); // left behind by the robot that held row 0 before
  startCommunication(a.data(), 8);
  ASSERT_TRUE(station.waitForPackets(2, 2s));
  stopTransferData();

  const unsigned char flags[2] = {0x41, 0x02};
  const auto start = Clock::now();
  EXPECT_EQ(sendMessageToRobot(kTarget, 200, 150, 120, flags, 10, -10, 0x55, 2'000'000), 0);
  EXPECT_LT(Clock::now() - start, 1s);
  const auto sent = station.packets();

  EXPECT_FALSE(get(paused)) << "the call resumes the exchange";
  EXPECT_EQ(get(currNumRobots), 1U);
  EXPECT_EQ(getIdFromAddress(kTarget), 0);
  EXPECT_EQ(getIdFromAddress(kAddressBase + 1), -1) << "the earlier registration is gone";
  EXPECT_EQ(get(redLed[0]), 200) << "colours are stored uncut";
  EXPECT_EQ(get(robotAddress[1]), kAddressBase + 1);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(test::samePacket(c.slot, std::span(sent.back().bytes).subspan(1, kSlotSize)));
  EXPECT_EQ(slotAddress(sent.back().bytes, 1), kAddressBase + 1) << "rows 1 to 3 go out beside row 0";
}

TEST_F(DeliveryThreadTest, SendMessageToSilentRobotTimesOut) {
  const auto a = addresses(4);
  startCommunication(a.data(), 4);
  ASSERT_TRUE(station.waitForPackets(1, 2s));

  const unsigned char flags[2] = {0, 0};
  const auto start = Clock::now();
  EXPECT_EQ(sendMessageToRobot(kTarget, 1, 2, 3, flags, 4, 5, 6, 100'000), 1);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);
  EXPECT_LT(get(deliveryState[0]), kDeliveryConfirmed);
  EXPECT_GT(get(periodCounts[0]).failed, 0);
}

// Without flags there is no complete command: nothing is written, nothing resumed, no wait.
TEST_F(DeliveryThreadTest, SendMessageWithoutFlagsChangesNothing) {
  const auto a = addresses(8);
  registerRobots(a);
  stopTransferData();
  const auto start = Clock::now();
  EXPECT_EQ(sendMessageToRobot(kTarget, 1, 2, 3, nullptr, 4, 5, 6, 1'000'000), -1);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(get(currNumRobots), 8U);
  EXPECT_EQ(get(robotAddress[0]), kAddressBase);
  EXPECT_EQ(get(redLed[0]), 0);
  EXPECT_TRUE(get(paused));
}

} // namespace
