// Delivery confirmation: reset a robot's delivery state, let the exchange cycle move it on, read
// it back; and the single-robot send built on it.
//
// The reset is a release store and the cycle's advance an acquire compare-and-swap: the command
// values written before the reset are visible to the thread no later than the reset itself, so
// the packet that a confirmation covers (built after the thread saw the reset) carries them.
#include "delivery.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace swarmlink {
namespace {

constexpr std::int32_t kNoGroup = -1;

// Every access to these is sequentially consistent (the default), and so are the confirmation's
// compare-and-swap (reply-packet.cpp) and the waiters' readings of the delivery state. A waiter
// counts itself, then reads the state; the cycle confirms, then reads the count: in one order of
// all four, either the waiter sees the confirmation or the cycle sees the waiter and wakes it. A
// weaker order would let both miss, as when stopAllRobots counts itself after its resets.

// Raised, with the threads sleeping on it woken, when a reply that waiters want is on its way and
// after a cycle that confirmed a delivery. Waiters sleep on it: a waiter that reads the raised
// value sees what the cycle stored before raising it.
std::atomic<std::uint32_t> wakeGeneration{0};
// Threads inside a ConfirmationWait, in all and by group: the cycle makes a wake-up call only when
// some thread waits, and at a send only when one waits for that group.
std::atomic<std::uint32_t> waitingThreads{0};
std::atomic<std::uint32_t> waitersOfGroup[kGroups];
// The group whose reply the cycle awaits while some thread waits for it, else kNoGroup. Written by
// the communication thread only (the relaxed load in announceReplyProcessed reads its own store);
// the waiters of that group poll while it holds their group.
std::atomic<std::int32_t> awaitedGroup{kNoGroup};

// Timed futex sleeps of the application's threads, with the default timer slack of 50 us: they
// wake some 60 us late, and their lateness scatters, so the polled stretch reaches 10 us beyond.
SleepThenPoll futexSleeps(60, 10);

long futex(std::atomic<std::uint32_t> &word, int operation, std::uint32_t value, const timespec *timeout) {
  static_assert(sizeof(word) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), operation, value, timeout, nullptr, 0);
}

void wakeWaiters() {
  wakeGeneration.fetch_add(1);
  futex(wakeGeneration, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

template <class Change> void forEachGroup(GroupSet groups, Change change) {
  for (int g = 0; g < kGroups; ++g) {
    if ((groups & (GroupSet{1} << g)) != 0) change(waitersOfGroup[g]);
  }
}

} // namespace

void announceReplyAwaited(std::uint32_t group) {
  if (group >= static_cast<std::uint32_t>(kGroups) || waitersOfGroup[group].load() == 0) return;
  // Before the generation is raised: a waiter that sees the new generation sees its group awaited.
  awaitedGroup.store(static_cast<std::int32_t>(group));
  wakeWaiters();
}

void announceReplyProcessed(int confirmations) {
  // After the reply's confirmations were stored: a waiter that finds its group no longer awaited
  // finds the confirmation it brought.
  if (awaitedGroup.load(std::memory_order_relaxed) != kNoGroup) awaitedGroup.store(kNoGroup);
  if (confirmations > 0 && waitingThreads.load() > 0) wakeWaiters();
}

void forgetConfirmationWaitsInChild() {
  waitingThreads.store(0);
  for (auto &waiters : waitersOfGroup) waiters.store(0);
  awaitedGroup.store(kNoGroup);
}

ConfirmationWait::ConfirmationWait(const ClockReading &start, std::uint64_t timeoutUs, GroupSet groups,
                                   std::int64_t longestSleepUs)
    : start_(start), timeoutUs_(static_cast<std::int64_t>(timeoutUs)), groups_(groups),
      longestSleepUs_(longestSleepUs > 0 ? std::min(longestSleepUs, kLongestFutexSleepUs)
                                         : kLongestFutexSleepUs) {
  // Before the first reading of the generation: a cycle that raises it later sees this waiter.
  waitingThreads.fetch_add(1);
  forEachGroup(groups_, [](std::atomic<std::uint32_t> &waiters) { waiters.fetch_add(1); });
}

ConfirmationWait::~ConfirmationWait() {
  forEachGroup(groups_, [](std::atomic<std::uint32_t> &waiters) { waiters.fetch_sub(1); });
  waitingThreads.fetch_sub(1);
}

SleepThenPoll &ConfirmationWait::sleeps() { return futexSleeps; }

std::uint32_t ConfirmationWait::generation() { return wakeGeneration.load(); }

bool ConfirmationWait::replyAwaited(GroupSet groups) {
  const std::int32_t group = awaitedGroup.load();
  return group != kNoGroup && (groups & (GroupSet{1} << group)) != 0;
}

bool ConfirmationWait::sleepAfter(std::uint32_t seen, std::int64_t us) {
  const timespec timeout{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  // The kernel sleeps only while the generation is still `seen`: a cycle that raised it after the
  // waiter's test makes this return at once.
  return futex(wakeGeneration, FUTEX_WAIT_PRIVATE, seen, &timeout) != 0 && errno == ETIMEDOUT;
}

} // namespace swarmlink

using namespace swarmlink;

extern "C" {

void resetMessageIsSentFlag(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return;
  deliveryState[r].store(kDeliveryReset, std::memory_order_release);
}

signed char messageIsSent(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return -1;
  return deliveryState[r].load(std::memory_order_acquire) == kDeliveryConfirmed ? 1 : 0;
}

// An unknown robot cannot confirm anything: -1 at once, not the 0 that means "confirmed".
int waitForUpdate(int robotAddr, unsigned int us) {
  const ClockReading start = readClock();
  const int r = findRobot(robotAddr);
  if (r < 0) return -1;
  ConfirmationWait wait(start, us, groupOf(r));
  resetMessageIsSentFlag(robotAddr);
  bool unregistered = false;
  const bool ended = wait.until([&] {
    // The robot is looked up afresh: a new registration can move it or drop it.
    const int row = findRobot(robotAddr);
    unregistered = row < 0;
    if (unregistered) return Awaiting::Nothing;
    const std::uint8_t state = deliveryState[row].load(); // sequentially consistent: see waitingThreads
    if (state == kDeliveryConfirmed) return Awaiting::Nothing;
    return state == kDeliveryTwoSent ? Awaiting::Reply : Awaiting::LaterReply;
  });
  if (!ended) return 1;
  return unregistered ? -1 : 0;
}

int sendMessageToRobot(int robotAddr, unsigned char red, unsigned char green, unsigned char blue,
                       const unsigned char *flags, signed char left, signed char right, unsigned char leds,
                       unsigned int us) {
  if (flags == nullptr) return -1;
  stopTransferData();
  put(currNumRobots, 1U);
  // The address first, as setCompletePacketForAll does: a cycle under way while the pause lands may
  // still build row 0's slot.
  putRobotAddress(0, robotAddr);
  storeCompletePacket(0, red, green, blue, flags, left, right, leds);
  resumeTransferData();
  return waitForUpdate(robotAddr, us);
}

} // extern "C"
