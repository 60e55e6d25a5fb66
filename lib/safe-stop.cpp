// The safe stop: both wheels of every robot that the exchange still sends to set to 0, then a wait
// until each robot that listens has confirmed a packet carrying the zeros.
//
// Which robots: every row of the groups in rotation, not only the registered ones. A partial group
// goes out whole, so the rows beyond the registered count still carry what they hold to the robots
// whose addresses they keep (registering fewer robots, or sendMessageToRobot, leaves them there):
// a stop that left those rows alone would leave those robots driving. The wait covers the
// registered robots and every other row whose robot still answers.
//
// It builds on the delivery state exactly as waitForUpdate does: the speeds are stored before the
// release store that resets a robot's delivery state, so state 3 means that the robot answered a
// packet built after the reset, which carries the zeros.
#include "clock.h"
#include "delivery.h"
#include "exchange.h"
#include "robot-table.h"
#include "swarmlink-lib.h"

#include <algorithm>
#include <cstdint>

namespace swarmlink {
namespace {

// A change of the communication state wakes no waiter (only confirmations do), so the wait looks
// at the state at least this often.
constexpr std::int64_t kStateCheckUs = 10000;
// A row beyond the registered ones whose robot answered within this time before the stop, or
// answers during it, still listens: the stop waits for its confirmation too.
constexpr std::int64_t kStillAnsweringUs = 1000000;

struct StopScope {
  std::uint32_t registered;   // rows 0..registered-1: always waited for
  std::uint32_t sent;         // rows 0..sent-1: stopped, the rows of the groups in rotation
  std::int64_t answeredSince; // a row beyond the registered that answered since then is waited for
};

bool awaited(const StopScope &scope, std::uint32_t r) {
  if (r < scope.registered) return true;
  const std::int64_t answered = lastAnswerTime[r].load();
  return answered != 0 && answered >= scope.answeredSince;
}

int unconfirmed(const StopScope &scope) {
  int count = 0;
  for (std::uint32_t r = 0; r < scope.sent; ++r) {
    // Sequentially consistent, as a waiter reads it (delivery.cpp): this wait counts itself only
    // after the resets.
    if (awaited(scope, r) && deliveryState[r].load() != kDeliveryConfirmed) ++count;
  }
  return count;
}

// Waits until every awaited row is confirmed, the time-out has passed since start, or
// communication no longer runs (stopped, paused, base station lost: nothing more can confirm).
void awaitConfirmations(const StopScope &scope, const ClockReading &start, unsigned int timeoutUs) {
  const auto settled = [&scope] {
    return unconfirmed(scope) == 0 || getCommunicationState() != SWARMLINK_RUNNING;
  };
  // Every group in rotation holds robots to stop: the wait polls in the reply of each. One wait
  // for the whole time-out, so that a reply held long (a base station that does not answer keeps
  // the receive waiting for its time-out) is polled for once, as every waiter does, and not again
  // after each look at the state.
  ConfirmationWait wait(start, timeoutUs, kAllGroups, kStateCheckUs);
  wait.until(settled);
}

} // namespace
} // namespace swarmlink

using namespace swarmlink;

extern "C" int stopAllRobots(unsigned int timeoutUs) {
  const ClockReading start = readClock();
  const std::uint32_t registered = std::min<std::uint32_t>(get(currNumRobots), kMaxRobots);
  const StopScope scope{registered, std::max(registered, groupsInRotation() * kRobotsPerGroup),
                        microsOf(start) - kStillAnsweringUs};
  for (std::uint32_t r = 0; r < scope.sent; ++r) {
    put(leftSpeed[r], 0);
    put(rightSpeed[r], 0);
    deliveryState[r].store(kDeliveryReset, std::memory_order_release);
  }
  awaitConfirmations(scope, start, timeoutUs);
  return unconfirmed(scope);
}
