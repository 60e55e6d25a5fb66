// The safe stop: both wheels of every registered robot to 0, then a wait until each robot has
// confirmed a packet carrying the zeros.
//
// It builds on the delivery state exactly as waitForUpdate does: the speeds are stored before the
// release store that resets a robot's delivery state, so state 3 means that the robot answered a
// packet built after the reset, which carries the zeros.
#include "clock.h"
#include "delivery.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <algorithm>
#include <cstdint>

namespace swarmlink {
namespace {

// A change of the communication state wakes no waiter (only confirmations do), so the wait looks
// at the state at least this often.
constexpr std::int64_t kStateCheckUs = 10000;

bool allConfirmed(std::uint32_t robots) {
  for (std::uint32_t r = 0; r < robots; ++r) {
    if (lastMessageSentFlag[r].load(std::memory_order_acquire) != kDeliveryConfirmed) return false;
  }
  return true;
}

// Waits until rows 0..robots-1 are all confirmed, the time-out has passed since start, or
// communication no longer runs (stopped, paused, base station lost: nothing more can confirm).
void awaitConfirmations(std::uint32_t robots, const ClockReading &start, unsigned int timeoutUs) {
  const auto settled = [robots] {
    return allConfirmed(robots) || getCommunicationState() != SWARMLINK_RUNNING;
  };
  for (;;) {
    const ClockReading now = readClock();
    const std::int64_t left = static_cast<std::int64_t>(timeoutUs) - elapsedMicros(start, now);
    if (left < 0) return;
    // Every group in rotation holds robots to stop: the wait polls in the reply of each.
    ConfirmationWait wait(now, static_cast<std::uint64_t>(std::min(left, kStateCheckUs)), kAllGroups);
    if (wait.until(settled)) return;
  }
}

} // namespace
} // namespace swarmlink

using namespace swarmlink;

extern "C" int stopAllRobots(unsigned int timeoutUs) {
  const ClockReading start = readClock();
  const std::uint32_t robots = std::min<std::uint32_t>(get(currNumRobots), kMaxRobots);
  for (std::uint32_t r = 0; r < robots; ++r) {
    put(leftSpeed[r], 0);
    put(rightSpeed[r], 0);
    lastMessageSentFlag[r].store(kDeliveryReset, std::memory_order_release);
  }
  awaitConfirmations(robots, start, timeoutUs);
  int unconfirmed = 0;
  for (std::uint32_t r = 0; r < robots; ++r) {
    if (lastMessageSentFlag[r].load(std::memory_order_acquire) != kDeliveryConfirmed) ++unconfirmed;
  }
  return unconfirmed;
}
