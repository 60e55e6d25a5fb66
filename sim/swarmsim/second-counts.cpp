/*
 * Keeps a histogram in an ordered map from exchange count to seconds, so the lowest count is the
 * first key and the median comes from one walk over running sums.
 */
#include "second-counts.h"

namespace swarmlink::sim {

void SecondCounts::add(std::uint32_t exchanges, std::uint64_t seconds) {
  // Zero seconds must not create an entry, or fewest() would report a count that no second had.
  if (seconds > 0) secondsWith_[exchanges] += seconds;
}

std::uint64_t SecondCounts::seconds() const {
  std::uint64_t all = 0;
  for (const auto &[exchanges, seconds] : secondsWith_) all += seconds;
  return all;
}

std::optional<std::uint32_t> SecondCounts::fewest() const {
  if (secondsWith_.empty()) return std::nullopt;
  return secondsWith_.begin()->first;
}

std::optional<std::uint32_t> SecondCounts::busyMedian(std::uint64_t atLeast) const {
  std::uint64_t busy = 0;
  for (const auto &[exchanges, seconds] : secondsWith_)
    if (exchanges > 0) busy += seconds;
  if (busy == 0 || busy < atLeast) return std::nullopt;
  // The busy second at index busy / 2 of them all in order.
  std::uint64_t before = 0;
  // With 2 seconds at 5 exchanges and 2 at 9, busy / 2 is 2: 0 + 2 is not above it, 2 + 2 is, so
  // the answer is 9.
  for (const auto &[exchanges, seconds] : secondsWith_) {
    if (exchanges == 0) continue;
    if (before + seconds > busy / 2) return exchanges;
    before += seconds;
  }
  return std::nullopt;
}

} // namespace swarmlink::sim
