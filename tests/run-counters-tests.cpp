// swarmsim's counts of a run's exchanges: exact whole-run figures and a bounded per-second series,
// however long the run.
#include "run-counters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace swarmlink::sim {
namespace {

RunCounters counters() { return RunCounters(1, std::chrono::steady_clock::now()); }

TEST(RunCounters, SilentSecondsCountAndTheFirstAndLastSecondsDoNot) {
  RunCounters run = counters();
  for (const double t : {0.5, 0.6, 1.5, 5.2, 5.7, 6.5}) run.count(t);
  const ExchangeSummary x = run.summary();
  EXPECT_EQ(x.total, 6U);
  EXPECT_DOUBLE_EQ(x.first, 0.5);
  EXPECT_DOUBLE_EQ(x.last, 6.5);
  EXPECT_DOUBLE_EQ(x.meanRate(), 5.0 / 6.0);
  EXPECT_EQ(x.perSecond, (std::vector<std::uint32_t>{2, 1, 0, 0, 0, 2, 1}));
  EXPECT_EQ(x.perSecondStep, 1U);
  // Seconds 1 to 5: 1, 0, 0, 0, 2 exchanges.
  EXPECT_EQ(x.between.seconds(), 5U);
  EXPECT_EQ(x.slowestSecond(), 0U);
  EXPECT_EQ(x.between.busyMedian(2), 2U);
  EXPECT_EQ(x.between.busyMedian(3), std::nullopt);

  RunCounters brief = counters();
  for (const double t : {0.5, 1.5}) brief.count(t);
  EXPECT_EQ(brief.summary().slowestSecond(), std::nullopt);
}

// A run two and a half times as long as the series keeps: the series is thinned to every fourth
// second and stays within its bound, while the figures of the whole run come out as a full count of
// every second gives them.
TEST(RunCounters, ARunLongerThanTheSeriesKeepsItsWholeRunFiguresExact) {
  const std::uint64_t seconds = kPerSecondEntries * 5 / 2 + 3;
  const auto exchangesIn = [](std::uint64_t s) -> std::uint32_t {
    if (s == 123'457) return 1;              // the slowest second, in a stretch the series thins away
    if (s >= 40'000 && s < 40'010) return 0; // the program paused
    return 2 + static_cast<std::uint32_t>((s * 7919) % 9);
  };
  RunCounters run = counters();
  std::uint64_t total = 0;
  std::vector<std::uint32_t> busyBetween;
  for (std::uint64_t s = 0; s < seconds; ++s) {
    const std::uint32_t n = exchangesIn(s);
    for (std::uint32_t k = 0; k < n; ++k) run.count(static_cast<double>(s) + (k + 0.5) / (n + 1));
    total += n;
    if (s > 0 && s + 1 < seconds && n > 0) busyBetween.push_back(n);
  }
  const ExchangeSummary x = run.summary();
  EXPECT_EQ(x.total, total);
  EXPECT_EQ(x.between.seconds(), seconds - 2);
  EXPECT_EQ(x.slowestSecond(), 0U);
  std::sort(busyBetween.begin(), busyBetween.end());
  EXPECT_EQ(x.between.busyMedian(3), busyBetween[busyBetween.size() / 2]);
  const double first = 0.5 / (exchangesIn(0) + 1);
  const double last =
      static_cast<double>(seconds - 1) + (exchangesIn(seconds - 1) - 0.5) / (exchangesIn(seconds - 1) + 1);
  EXPECT_DOUBLE_EQ(x.first, first);
  EXPECT_DOUBLE_EQ(x.last, last);
  EXPECT_NEAR(x.meanRate(), static_cast<double>(total - 1) / (last - first), 1e-9);

  EXPECT_EQ(x.perSecondStep, 4U);
  ASSERT_LE(x.perSecond.size(), kPerSecondEntries);
  EXPECT_LE(x.perSecond.capacity(), kPerSecondEntries);
  EXPECT_EQ(x.perSecond.size(), (seconds - 1) / 4 + 1);
  for (std::size_t i = 0; i < x.perSecond.size(); ++i) {
    ASSERT_EQ(x.perSecond[i], exchangesIn(i * 4)) << "entry " << i;
  }

  // Without the pause and the slow second the slowest is the fewest of the rest.
  RunCounters steady = counters();
  for (std::uint64_t s = 0; s < seconds; s += 1) steady.count(static_cast<double>(s) + 0.5);
  steady.count(123'457.7);
  EXPECT_EQ(steady.summary().slowestSecond(), 1U);
}

} // namespace
} // namespace swarmlink::sim
