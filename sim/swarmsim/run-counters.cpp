/*
 * Turns the stream of exchanges and robot snapshots into running totals that can be read at any
 * moment. Both exchange entry points end in countLocked(), which expects mutex_ to be held and
 * keeps the totals, the closed seconds and the thinned series in step. Readers get copies made
 * under the same lock.
 */
#include "run-counters.h"

#include <algorithm>
#include <numeric>

namespace swarmlink::sim {

double ExchangeSummary::meanRate() const {
  // The rate counts gaps, not exchanges: 5 exchanges from 1.000 s to 1.016 s give 4 / 0.016 = 250.
  if (total < 2 || last <= first) {
    return 0;
  }
  return static_cast<double>(total - 1) / (last - first);
}

std::optional<std::uint32_t> ExchangeSummary::slowestSecond() const { return between.fewest(); }

RunCounters::RunCounters(std::size_t robots, std::chrono::steady_clock::time_point start, double timeScale)
    : start_(start), timeScale_(timeScale), answers_(robots, 0), collisions_(robots, 0) {
  // The whole series, so that counting never allocates it again.
  summary_.perSecond.reserve(kPerSecondEntries);
}

void RunCounters::exchanged(double, std::uint64_t) noexcept {
  // The clock is read under the lock, so that the times of several stations' exchanges come in order.
  const std::lock_guard lock(mutex_);
  countLocked(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * timeScale_);
}

void RunCounters::count(double time) {
  const std::lock_guard lock(mutex_);
  countLocked(time);
}

void RunCounters::countLocked(double time) {
  // A time before the last one is taken as the last, so second never falls below second_ and the
  // subtraction below cannot wrap.
  const double t = std::max(time, summary_.total == 0 ? 0.0 : summary_.last);
  const auto second = static_cast<std::uint64_t>(std::max(0.0, t));
  if (summary_.total == 0) {
    summary_.first = t;
    second_ = second;
  } else if (second > second_) {
    // The second just ended, unless it was the first exchange's, and the silent ones since.
    if (second_ > static_cast<std::uint64_t>(summary_.first)) summary_.between.add(inSecond_);
    // Exchanges at 0.5, 1.2, 1.8 and 4.1 s add 2 for second 1 and two zeros for seconds 2 and 3;
    // second 4 stays open.
    summary_.between.add(0, second - second_ - 1);
    second_ = second;
    inSecond_ = 0;
  }
  summary_.last = t;
  ++summary_.total;
  ++inSecond_;

  std::vector<std::uint32_t> &series = summary_.perSecond;
  // At second 100000 the even entries move down, leaving 50000 with step 2; the new entry is
  // 50000, and second 100001 is then not counted.
  while (second / summary_.perSecondStep >= kPerSecondEntries) {
    for (std::size_t i = 0; 2 * i < series.size(); ++i) series[i] = series[2 * i];
    series.resize((series.size() + 1) / 2);
    summary_.perSecondStep *= 2;
  }
  const auto entry = static_cast<std::size_t>(second / summary_.perSecondStep);
  if (series.size() <= entry) series.resize(entry + 1, 0);
  if (second % summary_.perSecondStep == 0) ++series[entry];
}

void RunCounters::published(const RobotSnapshot &robot) noexcept {
  const std::lock_guard lock(mutex_);
  if (robot.robotIndex >= answers_.size()) return;
  // Snapshots carry totals, so the newest replaces the one before.
  answers_[robot.robotIndex] = robot.answersGiven;
  collisions_[robot.robotIndex] = robot.collisions;
}

ExchangeSummary RunCounters::summary() const {
  const std::lock_guard lock(mutex_);
  return summary_;
}

RobotCounts RunCounters::robots() const {
  const std::lock_guard lock(mutex_);
  return {answers_, std::accumulate(collisions_.begin(), collisions_.end(), 0U)};
}

} // namespace swarmlink::sim
