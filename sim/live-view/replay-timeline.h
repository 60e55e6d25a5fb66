// A recorded run (the SQLite record, read through sim/record's reader) held in memory for the live
// view's replay, so that a page can be shown any moment of it at once, at any speed, without a
// query per frame.
//
// Each robot keeps its samples in time order, thinned to the frame rate (and further for very long
// recordings, so that the timeline never holds more than kMaxReplaySamples), with the answers and
// losses counted up to each kept sample from every sample, and its collisions' times.
// Built once, then only read: any number of page streams read it at once without a lock.
#ifndef SWARMLINK_SIM_REPLAY_TIMELINE_H
#define SWARMLINK_SIM_REPLAY_TIMELINE_H

#include "live-frame.h"
#include "record-reader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace swarmlink::sim {

inline constexpr std::size_t kMaxReplaySamples = 2'000'000;

class ReplayTimeline {
 public:
  // Reads the whole record; nothing, with the reason in *error, when it cannot be read or holds no sample.
  static std::optional<ReplayTimeline> load(const std::filesystem::path &path, std::string *error);

  const ArenaSpec &arena() const { return arena_; }
  double start() const { return start_; } // the first sample's time
  double end() const { return end_; }     // the last sample's time
  std::size_t samplesKept() const;

  // The robots as they were at time t (each at its last sample up to t, or where it started).
  Frame frameAt(double t) const;

 private:
  struct Kept {
    RobotSnapshot sample;
    std::uint64_t answers = 0, lost = 0; // up to and including this sample, every sample counted
  };
  struct Robot {
    std::uint16_t address = 0;
    Vec2 startPosition;
    double startHeadingDeg = 0;
    double startBatteryAdc = 0;
    std::vector<Kept> kept;
    std::vector<double> collisions;              // times
    std::vector<std::pair<double, bool>> sleeps; // times it fell asleep (true) or woke
    std::optional<double> fellAt;
  };
  // The last kept sample at or before t, or nullptr.
  static const Kept *at(const Robot &robot, double t);

  ArenaSpec arena_;
  double start_ = 0, end_ = 0;
  std::optional<double> exchangesPerSecond_;
  std::vector<Robot> robots_;
};

} // namespace swarmlink::sim

#endif
