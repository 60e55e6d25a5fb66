#include "run-counters.h"

#include <algorithm>
#include <numeric>

namespace swarmlink::sim {

double ExchangeSummary::meanRate() const {
  if (total < 2 || last <= first) {
    return 0;
  }
  return static_cast<double>(total - 1) / (last - first);
}

std::optional<std::uint32_t> ExchangeSummary::slowestSecond() const {
  if (total == 0) {
    return std::nullopt;
  }
  const auto from = static_cast<std::size_t>(first) + 1;
  const auto to = static_cast<std::size_t>(last); // the second of the last exchange, left out
  if (from >= to || to > perSecond.size()) {
    return std::nullopt;
  }
  return *std::min_element(perSecond.begin() + static_cast<std::ptrdiff_t>(from),
                           perSecond.begin() + static_cast<std::ptrdiff_t>(to));
}

RunCounters::RunCounters(std::size_t robots, std::chrono::steady_clock::time_point start, double timeScale)
    : start_(start), timeScale_(timeScale), answers_(robots, 0), collisions_(robots, 0) {
  // An hour's seconds, so that counting does not allocate in the first hour.
  summary_.perSecond.reserve(3600);
}

void RunCounters::exchanged(double, std::uint64_t) noexcept {
  const double t =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() * timeScale_;
  const auto second = static_cast<std::size_t>(std::max(0.0, t));
  const std::lock_guard lock(mutex_);
  if (summary_.total == 0) {
    summary_.first = t;
  }
  summary_.last = t;
  ++summary_.total;
  if (summary_.perSecond.size() <= second) {
    summary_.perSecond.resize(second + 1, 0);
  }
  ++summary_.perSecond[second];
}

void RunCounters::published(const RobotSnapshot &robot) noexcept {
  const std::lock_guard lock(mutex_);
  if (robot.robotIndex >= answers_.size()) return;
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
