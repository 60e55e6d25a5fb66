// Waiting for delivery confirmations without polling a core away. Internal header.
//
// The exchange cycle raises a generation counter after each cycle that confirmed a delivery and
// wakes the threads sleeping on it (a futex: no lock, nothing allocated). A waiter sleeps on the
// counter until it changes or until shortly before its deadline, and polls the last stretch, whose
// length follows how late this machine's timed sleeps wake up: a confirmation is noticed within
// the wake-up time of a futex, a time-out within microseconds.
#ifndef SWARMLINK_DELIVERY_H
#define SWARMLINK_DELIVERY_H

#include "clock.h"

#include <cstdint>

namespace swarmlink {

// Called by the exchange cycle after it confirmed at least one delivery.
void announceConfirmations();

// One thread's wait for confirmations, from `start` for at most `timeoutUs` microseconds.
class ConfirmationWait {
 public:
  ConfirmationWait(const ClockReading &start, std::uint64_t timeoutUs);
  ~ConfirmationWait();
  ConfirmationWait(const ConfirmationWait &) = delete;
  ConfirmationWait &operator=(const ConfirmationWait &) = delete;

  // Waits until `confirmed()` returns true (then true) or the time-out has passed (then false).
  // The test comes before the clock, so a confirmation that arrives with the time-out counts.
  template <class Confirmed> bool until(Confirmed confirmed) {
    for (;;) {
      const std::uint32_t seen = generation();
      if (confirmed()) return true;
      if (!sleepAfter(seen)) return false;
    }
  }

 private:
  static std::uint32_t generation();
  // Sleeps until the generation differs from `seen`, or returns at once within the polled
  // stretch. False once the time-out has passed.
  bool sleepAfter(std::uint32_t seen);

  ClockReading start_;
  std::int64_t timeoutUs_;
};

} // namespace swarmlink

#endif // SWARMLINK_DELIVERY_H
