/*
 * Works out when a timed run is over, words the report on unknown addresses and keeps a one-line
 * status on standard error. Each update() compares the robots' answer counters with those stored
 * by the previous call, and clear() wipes the line only if one is drawn.
 */
#include "swarmsim-console.h"

#include "robot-snapshot.h"

#include <unistd.h>

#include <cstdio>

namespace swarmlink::sim {

DurationRule::DurationRule(std::optional<double> seconds, Clock::time_point programStart, bool someoneMayType,
                           double timeScale)
    : programStart_(programStart), someoneMayType_(someoneMayType) {
  // The seconds are simulated time: 60 of them at a timeScale of 20 last 3 seconds of the wall
  // clock.
  if (seconds)
    duration_ =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds / timeScale));
}

DurationRule::Clock::time_point DurationRule::deadline(std::optional<Clock::time_point> firstExchange) const {
  if (!duration_) return Clock::time_point::max();
  // Once known, the first exchange decides, whether or not someone may type.
  if (firstExchange) return *firstExchange + *duration_;
  return someoneMayType_ ? Clock::time_point::max() : programStart_ + *duration_;
}

StatusLine::StatusLine(bool wanted, std::string speed)
    : enabled_(wanted && ::isatty(STDERR_FILENO) == 1), speed_(speed.empty() ? speed : speed + ", ") {}

StatusLine::~StatusLine() { clear(); }

void StatusLine::update(double elapsedSeconds, double exchangesPerSecond, const RobotCounts &robots) {
  std::size_t answering = 0;
  // Robots new to the list start from 0 answers; without the resize the loop would read past the
  // end of answers_.
  answers_.resize(robots.answers.size(), 0);
  for (std::size_t i = 0; i < robots.answers.size(); ++i) {
    if (isAnswering(robots.answers[i], answers_[i])) ++answering;
    answers_[i] = robots.answers[i];
  }
  const unsigned collisions = robots.collisions;
  if (!enabled_) return;
  // Carriage return and erase to the end of the line: the line is rewritten in place.
  std::fprintf(
      stderr, "\rswarmsim: %s%.0f s, %.0f exchanges/s, %zu of %zu robots answering, %u collisions\x1b[K",
      speed_.c_str(), elapsedSeconds, exchangesPerSecond, answering, robots.answers.size(), collisions);
  std::fflush(stderr);
  drawn_ = true;
}

void StatusLine::clear() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

std::string unknownAddressesLine(const std::vector<std::uint16_t> &addresses) {
  if (addresses.empty()) return {};
  // A program that sweeps the address space must not flood the report.
  constexpr std::size_t kShown = 20;
  std::string line = "the program addressed " + std::to_string(addresses.size()) +
                     (addresses.size() == 1 ? " radio address" : " radio addresses") +
                     " that no simulated robot has:";
  for (std::size_t i = 0; i < addresses.size() && i < kShown; ++i) line += " " + std::to_string(addresses[i]);
  // With 23 addresses, 20 are listed and the line ends in "and 3 more".
  if (addresses.size() > kShown) line += " and " + std::to_string(addresses.size() - kShown) + " more";
  return line;
}

} // namespace swarmlink::sim
