// Clock readings in seconds and microseconds on the monotonic clock, so that setting the system
// clock never stretches or stalls the exchange. Internal header.
#ifndef SWARMLINK_CLOCK_H
#define SWARMLINK_CLOCK_H

#include <cstdint>
#include <ctime>

namespace swarmlink {

struct ClockReading {
  std::int64_t seconds;
  std::int64_t micros;
};

inline ClockReading readClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {now.tv_sec, now.tv_nsec / 1000};
}

// Whole microseconds from `earlier` to `later`.
inline std::int64_t elapsedMicros(const ClockReading &earlier, const ClockReading &later) {
  return (later.seconds - earlier.seconds) * 1000000 + (later.micros - earlier.micros);
}

// A reading as one count of microseconds.
inline std::int64_t microsOf(const ClockReading &reading) {
  return reading.seconds * 1000000 + reading.micros;
}

// Sleeps for about `micros` microseconds (relative, restarted after a signal).
void sleepMicros(std::int64_t micros);

} // namespace swarmlink

#endif // SWARMLINK_CLOCK_H
