// A run's exchanges per second as a histogram, for the figures of the whole run.
#ifndef SWARMLINK_SIM_SWARMSIM_SECOND_COUNTS_H
#define SWARMLINK_SIM_SWARMSIM_SECOND_COUNTS_H

#include <cstdint>
#include <map>
#include <optional>

namespace swarmlink::sim {

// How many whole seconds had each number of exchanges: a run's figures stay exact however long it
// runs, in the room of the few distinct counts a second takes (the library makes about 250).
class SecondCounts {
 public:
  void add(std::uint32_t exchanges, std::uint64_t seconds = 1);
  std::uint64_t seconds() const;
  std::optional<std::uint32_t> fewest() const;
  // The median of the seconds that had any exchange (the upper one of an even count); nothing with
  // fewer than atLeast of them.
  std::optional<std::uint32_t> busyMedian(std::uint64_t atLeast) const;

 private:
  std::map<std::uint32_t, std::uint64_t> secondsWith_; // exchanges in a second -> seconds with as many
};

} // namespace swarmlink::sim

#endif
