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

// Raised after every cycle that confirmed a delivery; waiters sleep on it.
std::atomic<std::uint32_t> confirmationGeneration{0};
// Threads inside a ConfirmationWait: the cycle makes the wake-up call only when there are some.
std::atomic<std::uint32_t> waitingThreads{0};

// How late a timed futex sleep wakes up, in microseconds: a running average over every waiter's
// sleeps that ran out, starting from the default timer slack (50 us) and a wake-up. The wait
// stops sleeping this much (plus a margin) before its deadline and polls the rest. Sleeps that
// woke later than kMaxLatenessSampleUs were held up by a loaded machine and are left out.
std::atomic<std::int64_t> sleepLatenessUs{60};
constexpr std::int64_t kPollMarginUs = 10;
constexpr std::int64_t kMaxLatenessSampleUs = 200;

long futex(std::atomic<std::uint32_t> &word, int operation, std::uint32_t value, const timespec *timeout) {
  static_assert(sizeof(word) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), operation, value, timeout, nullptr, 0);
}

} // namespace

void announceConfirmations() {
  confirmationGeneration.fetch_add(1);
  if (waitingThreads.load() > 0) futex(confirmationGeneration, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

ConfirmationWait::ConfirmationWait(const ClockReading &start, std::uint64_t timeoutUs)
    : start_(start), timeoutUs_(static_cast<std::int64_t>(timeoutUs)) {
  // Before the first reading of the generation: a cycle that raises it later sees this waiter.
  waitingThreads.fetch_add(1);
}

ConfirmationWait::~ConfirmationWait() { waitingThreads.fetch_sub(1); }

std::uint32_t ConfirmationWait::generation() { return confirmationGeneration.load(); }

bool ConfirmationWait::sleepAfter(std::uint32_t seen) {
  const ClockReading now = readClock();
  const std::int64_t left = timeoutUs_ - elapsedMicros(start_, now);
  if (left < 0) return false;
  const std::int64_t lateness = sleepLatenessUs.load(std::memory_order_relaxed);
  const std::int64_t sleepUs = left - lateness - kPollMarginUs;
  if (sleepUs <= 0) return true;
  const timespec timeout{static_cast<time_t>(sleepUs / 1000000), static_cast<long>(sleepUs % 1000000) * 1000};
  // The kernel sleeps only while the generation is still `seen`: a cycle that raised it after our
  // test of the robot's state makes this return at once.
  if (futex(confirmationGeneration, FUTEX_WAIT_PRIVATE, seen, &timeout) != 0 && errno == ETIMEDOUT) {
    const std::int64_t late = std::max<std::int64_t>(elapsedMicros(now, readClock()) - sleepUs, 0);
    if (late <= kMaxLatenessSampleUs)
      sleepLatenessUs.store(lateness + (late - lateness) / 8, std::memory_order_relaxed);
  }
  return true;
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
  if (findRobot(robotAddr) < 0) return -1;
  resetMessageIsSentFlag(robotAddr);
  signed char sent = 0;
  ConfirmationWait wait(start, us);
  if (!wait.until([&] { return (sent = messageIsSent(robotAddr)) != 0; })) return 1;
  return sent == 1 ? 0 : -1;
}

int sendMessageToRobot(int robotAddr, unsigned char red, unsigned char green, unsigned char blue,
                       const unsigned char *flags, signed char left, signed char right, unsigned char leds,
                       unsigned int us) {
  if (flags == nullptr) return -1;
  stopTransferData();
  put(currNumRobots, 1U);
  putRobotAddress(0, robotAddr);
  put(redLed[0], red);
  put(blueLed[0], blue);
  put(greenLed[0], green);
  storeFlagBytes(0, flags[0], flags[1]);
  put(leftSpeed[0], left);
  put(rightSpeed[0], right);
  put(smallLeds[0], leds);
  resumeTransferData();
  return waitForUpdate(robotAddr, us);
}

} // extern "C"
