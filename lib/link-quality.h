// Link quality: how many of a robot's own exchanges went unanswered, over periods of a little more
// than 5 s of exchange. Internal header; the query is getRFQuality.
#ifndef SWARMLINK_LINK_QUALITY_H
#define SWARMLINK_LINK_QUALITY_H

#include "clock.h"

#include <cstdint>

namespace swarmlink {

inline constexpr std::int64_t kStatisticsPeriodUs = 5000000;

// One exchange of robot r's slot, which carried `address`: answered, or failed (no answer, a reply
// cut short, or nothing sent). A slot that carries another address than the exchanges counted so
// far in the period stands for another robot: counting starts afresh for it. Communication thread
// only.
void countExchange(int r, std::int32_t address, bool answered);

// Ends the statistics period: every robot whose slot was exchanged in it gets the period's counts as
// its link quality, and counting starts afresh. Communication thread only.
void endStatisticsPeriod();

// The statistics period of the communication thread. It ends at the end of the first cycle after
// more than 5 s of exchange since it began; time spent paused does not count, so that the first
// period after a long pause still spans 5 s of exchanges rather than the one cycle after it.
class StatisticsPeriod {
 public:
  explicit StatisticsPeriod(const ClockReading &start) : mark_(start) {}
  // At the end of each cycle: ends the period when it is due.
  void afterCycle(const ClockReading &now);
  // The exchange idles from `now` on / runs again from `now` on.
  void pause(const ClockReading &now);
  void resume(const ClockReading &now);

 private:
  ClockReading mark_;
  ClockReading pausedAt_{};
  bool paused_ = false;
};

} // namespace swarmlink

#endif // SWARMLINK_LINK_QUALITY_H
