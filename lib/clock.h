// Clock readings in seconds and microseconds on the monotonic clock, so that setting the system
// clock never stretches or stalls the exchange. Internal header.
#ifndef SWARMLINK_CLOCK_H
#define SWARMLINK_CLOCK_H

#include <cerrno>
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

// A reading `micros` microseconds after `reading`.
inline ClockReading later(const ClockReading &reading, std::int64_t micros) {
  const std::int64_t total = microsOf(reading) + micros;
  return {total / 1000000, total % 1000000};
}

// Sleeps for about `micros` microseconds (relative; a signal does not cut it short).
inline void sleepMicros(std::int64_t micros) {
  timespec remaining{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

} // namespace swarmlink

#endif // SWARMLINK_CLOCK_H
