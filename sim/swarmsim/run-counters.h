// What swarmsim counts while a run goes on, from the world's stream (world-stream.h): the radio
// exchanges per second of the run, for the report and the record, and each robot's answers and
// collisions, for the console's status line.
#ifndef SWARMLINK_SIM_SWARMSIM_RUN_COUNTERS_H
#define SWARMLINK_SIM_SWARMSIM_RUN_COUNTERS_H

#include "second-counts.h"
#include "world.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace swarmlink::sim {

// The longest per-second series a run keeps: past it every other entry goes and the series takes
// every second second from then on, as the record in memory thins its rows.
inline constexpr std::size_t kPerSecondEntries = 100'000;

struct ExchangeSummary {
  std::uint64_t total = 0;
  double first = 0; // seconds since the start of the run; both 0 without exchanges
  double last = 0;
  // The whole seconds strictly between the first exchange's and the last exchange's.
  SecondCounts between;
  // Exchanges in the seconds 0, perSecondStep, 2 perSecondStep … since the start, up to the last
  // exchange's second: every second (step 1) within kPerSecondEntries seconds, thinned past them.
  std::vector<std::uint32_t> perSecond;
  std::uint64_t perSecondStep = 1;
  // Exchanges per second between the first and the last exchange (0 with fewer than two).
  double meanRate() const;
  // The fewest exchanges in one whole second between the first and the last exchange, leaving out
  // the two seconds they fall in; nothing when the exchanges did not span three seconds.
  std::optional<std::uint32_t> slowestSecond() const;
};

// Each robot's answers and the collisions of all, at one moment.
struct RobotCounts {
  std::vector<std::uint64_t> answers; // in the arena's robot order
  unsigned collisions = 0;
};

// The library makes one exchange every 4 ms or a little more, 250 a second, whatever the number of
// robots; the counters take them by the run's clock since the start of the run: the wall clock times
// the speed, the clock the program's exchanges follow.
class RunCounters final : public WorldSubscriber {
 public:
  RunCounters(std::size_t robots, std::chrono::steady_clock::time_point start, double timeScale = 1);
  ExchangeSummary summary() const;
  RobotCounts robots() const;

  void published(const RobotSnapshot &robot) noexcept override;
  void happened(const WorldEvent &) noexcept override {}
  void exchanged(double time, std::uint64_t exchanges) noexcept override;
  // One exchange at the run's clock's time (seconds since the start); times come in order.
  void count(double time);

 private:
  void countLocked(double time);

  const std::chrono::steady_clock::time_point start_;
  const double timeScale_;
  mutable std::mutex mutex_; // Protects all below: the world's threads count, swarmsim reads
  ExchangeSummary summary_;
  std::uint64_t second_ = 0; // the second of the last exchange, and its exchanges so far
  std::uint32_t inSecond_ = 0;
  std::vector<std::uint64_t> answers_;
  std::vector<unsigned> collisions_;
};

} // namespace swarmlink::sim

#endif
