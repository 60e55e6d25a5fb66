// What swarmsim shows on its console while a run goes on, and the rule of --duration.
#ifndef SWARMLINK_SIM_SWARMSIM_CONSOLE_H
#define SWARMLINK_SIM_SWARMSIM_CONSOLE_H

#include "run-counters.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swarmlink::sim {

// When the run ends after --duration. The duration counts from the program's first exchange, so
// that the time someone takes to type the robots' addresses at the program's prompt is not taken
// from the run. When nobody can type at the program (its input is no terminal, or swarmsim feeds
// it the addresses), a program that has made no exchange when the duration has passed since its
// start is ended then: it does not use the base station, and would otherwise run on forever.
class DurationRule {
 public:
  using Clock = std::chrono::steady_clock;
  // seconds: of the run's clock, which runs timeScale times the wall clock.
  DurationRule(std::optional<double> seconds, Clock::time_point programStart, bool someoneMayType,
               double timeScale = 1);
  // The end of the run, given the time of the first exchange (nothing before it); max() while it
  // is not known yet.
  Clock::time_point deadline(std::optional<Clock::time_point> firstExchange) const;

 private:
  std::optional<Clock::duration> duration_;
  Clock::time_point programStart_;
  bool someoneMayType_;
};

// A line at the bottom of a terminal, rewritten about once a second: elapsed time, exchanges per
// second (both in simulated time) and the speed when it is not ×1, robots that answered in it (as the live
// view counts them), collisions so far. Nothing at all when standard error is no terminal (a pipe, a file),
// so that logs hold only swarmsim's lines.
class StatusLine {
 public:
  explicit StatusLine(bool wanted, std::string speed = {});
  ~StatusLine();
  StatusLine(const StatusLine &) = delete;
  StatusLine &operator=(const StatusLine &) = delete;
  bool shown() const { return enabled_; }
  void update(double elapsedSeconds, double exchangesPerSecond, const RobotCounts &robots);
  void clear(); // before any other line goes to the terminal

 private:
  bool enabled_;
  std::string speed_; // "×20, " or empty
  bool drawn_ = false;
  std::vector<std::uint64_t> answers_; // each robot's answers at the last update
};

// "the program addressed 2 radio addresses that no simulated robot has: 1009 4242", or empty.
std::string unknownAddressesLine(const std::vector<std::uint16_t> &addresses);

} // namespace swarmlink::sim

#endif
