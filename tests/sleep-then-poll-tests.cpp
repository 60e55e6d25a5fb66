// The wait that paces the exchanges: it must learn how late its sleeps wake and end on time anyway.
#include "sleep-then-poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace swarmlink {
namespace {

// Sleeps that always wake `lateUs` after what they were asked for, as every sleep does on a clock
// that runs faster than the kernel's timers.
std::vector<std::int64_t> overshootsWithLateSleeps(std::int64_t lateUs, int waits) {
  SleepThenPoll pacing(50, 0);
  std::vector<std::int64_t> overshoots;
  constexpr std::int64_t kIntervalUs = 4000;
  for (int i = 0; i < waits; ++i) {
    const ClockReading start = readClock();
    ClockReading end{};
    pacing.until(
        start, kIntervalUs, [] { return WaitStep::MaySleep; },
        [&](std::int64_t us) {
          sleepMicros(us + lateUs);
          return true;
        },
        &end);
    overshoots.push_back(elapsedMicros(start, end) - kIntervalUs);
  }
  return overshoots;
}

std::int64_t median(std::vector<std::int64_t> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// A lateness of a millisecond on every sleep (a clock sped up twenty times shows a 50 us wake-up so)
// is learnt in full: once learnt, the waits end near their deadline, not a millisecond after it.
TEST(SleepThenPoll, LearnsALatenessThatEverySleepShows) {
  const std::vector<std::int64_t> all = overshootsWithLateSleeps(1000, 60);
  const std::vector<std::int64_t> learnt(all.begin() + 40, all.end());
  EXPECT_LT(median(learnt), 400) << "the waits still end late by about the sleeps' lateness";
}

} // namespace
} // namespace swarmlink
