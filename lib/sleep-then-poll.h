// Waiting for a deadline without holding a core, yet ending within microseconds of it. Internal
// header.
//
// A thread that sleeps right up to its deadline wakes late: by the timer slack the kernel may add
// (50 us by default; the communication thread asks for 1 us) and by the time it takes to get a
// core again. So the wait sleeps until the usual lateness (and a margin) before the deadline and
// polls the clock over what is left. The usual lateness is learnt: a running average over the
// sleeps that ran their full length, each sample counted at most kMaxLatenessSampleUs, so that a
// rare long stall of a loaded machine does not lengthen the polled stretch for long.
//
// That bound is half the 4 ms exchange interval rather than a typical wake-up's tens of
// microseconds, because a lateness that every sleep shows must be learnt in full: on a clock that
// runs faster than the kernel's timers (a program whose clock is sped up, as swarmsim --speed does
// with libfaketime) each real microsecond of wake-up shows as N, and a bound below that made every
// exchange start late (206 instead of 250 exchanges a simulated second at x20, 170 at x50).
#ifndef SWARMLINK_SLEEP_THEN_POLL_H
#define SWARMLINK_SLEEP_THEN_POLL_H

#include "clock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace swarmlink {

inline constexpr double kMaxLatenessSampleUs = 2000;

// What a wait's test found.
enum class WaitStep {
  Done,     // the wait is over
  Poll,     // something it waits for may happen any moment: test again at once, without sleeping
  MaySleep, // nothing is due: the wait may sleep until shortly before its deadline
};

// One kind of sleep and what it has learnt of its lateness. An instance may serve several
// threads at once: they share the estimate, and an update lost between two of them only leaves the
// estimate a sample behind.
class SleepThenPoll {
 public:
  // initialLatenessUs: the estimate before the first sleep has run out; marginUs: polled beyond it.
  constexpr SleepThenPoll(double initialLatenessUs, std::int64_t marginUs)
      : latenessUs_(initialLatenessUs), marginUs_(marginUs) {}

  // Tests until `test()` says Done (then true) or more than `limitUs` microseconds have passed
  // since `start` (then false, and `*end`, when given, is the reading that showed it). The test
  // comes before the clock, so that what it waits for counts when it comes with the deadline.
  // `sleep(us)` sleeps at most `us` microseconds; it returns true when it ran its full length and
  // false when something woke it early.
  template <class Test, class Sleep>
  bool until(const ClockReading &start, std::int64_t limitUs, Test test, Sleep sleep,
             ClockReading *end = nullptr) {
    for (;;) {
      const WaitStep step = test();
      if (step == WaitStep::Done) return true;
      const ClockReading now = readClock();
      const std::int64_t remaining = limitUs - elapsedMicros(start, now);
      if (remaining < 0) {
        if (end != nullptr) *end = now;
        return false;
      }
      if (step == WaitStep::Poll) continue;
      const std::int64_t sleepUs =
          remaining - static_cast<std::int64_t>(latenessUs_.load(std::memory_order_relaxed)) - marginUs_;
      if (sleepUs > 0 && sleep(sleepUs)) learn(elapsedMicros(now, readClock()) - sleepUs);
    }
  }

 private:
  void learn(std::int64_t lateUs) {
    const double sample = std::clamp(static_cast<double>(lateUs), 0.0, kMaxLatenessSampleUs);
    const double usual = latenessUs_.load(std::memory_order_relaxed);
    latenessUs_.store(usual + (sample - usual) / 8, std::memory_order_relaxed);
  }

  std::atomic<double> latenessUs_;
  const std::int64_t marginUs_;
};

} // namespace swarmlink

#endif // SWARMLINK_SLEEP_THEN_POLL_H
