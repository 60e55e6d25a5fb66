// Link quality: the counting of each robot's exchanges, the statistics period, and the query.
//
// A robot's link quality is 100 minus the share, in percent, of failed exchanges among the
// exchanges of its own slot in the last finished period: a silent robot reads 0, one that answered
// every exchange 100, whatever the number of groups in rotation. The counts carry the address they
// were made for, so a row that takes another robot never lends it the previous robot's figures: it
// reads 100 until a period of its own has ended, as every robot does before its first period.
#include "link-quality.h"

#include "robot-table.h"
#include "swarmlink-lib.h"

#include <limits>

namespace swarmlink {
namespace {

constexpr auto kMaxCount = std::numeric_limits<std::uint16_t>::max();

} // namespace

void countExchange(int r, std::int32_t address, bool answered) {
  ExchangeCounts counts = get(periodCounts[r]);
  if (counts.address != address) counts = ExchangeCounts{address, 0, 0};
  // A period holds some 1300 cycles at most; should the counts ever fill up, halving both keeps
  // their ratio.
  if (counts.exchanges == kMaxCount) {
    counts.exchanges /= 2;
    counts.failed /= 2;
  }
  ++counts.exchanges;
  if (!answered) ++counts.failed;
  put(periodCounts[r], counts);
}

void endStatisticsPeriod() {
  for (int r = 0; r < kMaxRobots; ++r) {
    const ExchangeCounts counts = get(periodCounts[r]);
    if (counts.exchanges == 0) continue;
    put(linkQuality[r], counts);
    put(periodCounts[r], ExchangeCounts{counts.address, 0, 0});
  }
}

void StatisticsPeriod::afterCycle(const ClockReading &now) {
  if (elapsedMicros(mark_, now) <= kStatisticsPeriodUs) return;
  mark_ = now;
  endStatisticsPeriod();
}

void StatisticsPeriod::pause(const ClockReading &now) {
  if (paused_) return;
  paused_ = true;
  pausedAt_ = now;
}

void StatisticsPeriod::resume(const ClockReading &now) {
  if (!paused_) return;
  paused_ = false;
  mark_ = later(mark_, elapsedMicros(pausedAt_, now));
}

} // namespace swarmlink

using namespace swarmlink;

extern "C" double getRFQuality(int robotAddr) {
  const int r = findRobot(robotAddr);
  if (r < 0) return -1.0;
  const ExchangeCounts last = get(linkQuality[r]);
  if (last.address != robotAddr || last.exchanges == 0) return 100.0;
  return 100.0 - 100.0 * last.failed / last.exchanges;
}
