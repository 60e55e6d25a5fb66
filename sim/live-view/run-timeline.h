// A run as the live view shows it: each robot's snapshots over time, kept at the frame spacing (the
// latest of each slot), from which every frame is made. One path for both kinds of view:
//   - a live run keeps the tail of the world's stream (the last seconds, in a ring of fixed size
//     per robot, so that it neither allocates nor grows while the run goes on);
//   - a recorded run is the whole record (sim/record's reader), loaded once, thinned further for a
//     very long record so that it never holds more than kMaxReplaySamples, then only read, so that
//     any number of page streams read it at once without a lock.
// A frame at time t shows each robot at its last snapshot up to t (or where it started), with the
// link quality over the 5 s and the robots answering over the 1 s before t, from the counts the
// snapshots carry.
#ifndef SWARMLINK_SIM_RUN_TIMELINE_H
#define SWARMLINK_SIM_RUN_TIMELINE_H

#include "live-frame.h"
#include "record-reader.h"
#include "robot-snapshot.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace swarmlink::sim {

inline constexpr std::size_t kMaxReplaySamples = 2'000'000;

class RunTimeline {
 public:
  // The tail of a live run: the last `seconds` of each robot, at least.
  static RunTimeline tail(const ArenaSpec &spec, double seconds);
  // Reads the whole record; nothing, with the reason in *error, when it cannot be read or holds no sample.
  static std::optional<RunTimeline> load(const std::filesystem::path &path, std::string *error);

  const ArenaSpec &arena() const { return arena_; }
  double start() const { return start_; } // the first snapshot's time
  double end() const { return end_; }     // the latest snapshot's time
  std::size_t samplesKept() const;
  // How much faster than the wall clock the run went: a record's (older records ran at 1); 1 for a tail.
  double speed() const { return speed_; }

  // A robot's snapshot, in time order for each robot. No allocation for a tail.
  void add(const RobotSnapshot &snapshot);

  // The robots as they were at time t.
  Frame frameAt(double t) const;

 private:
  // The snapshots of one robot: a ring of fixed size for a tail, a growing array for a record.
  class Kept {
   public:
    explicit Kept(std::size_t limit);
    std::size_t size() const { return count_; }
    const RobotSnapshot &operator[](std::size_t i) const { return items_[(first_ + i) % items_.size()]; }
    RobotSnapshot &back() { return items_[(first_ + count_ - 1) % items_.size()]; }
    void push(const RobotSnapshot &s);
    // The last one at or before t, or nullptr.
    const RobotSnapshot *at(double t) const;

   private:
    std::vector<RobotSnapshot> items_;
    std::size_t first_ = 0, count_ = 0;
    std::size_t limit_; // 0: no limit
  };
  struct Robot {
    RobotPlacement start;
    Kept kept;
    double slot = 0; // the time of the slot the latest kept snapshot stands for
  };
  RunTimeline(ArenaSpec arena, double spacing, std::size_t limit);

  ArenaSpec arena_;
  double spacing_;
  double start_ = 0, end_ = 0;
  bool empty_ = true;
  double speed_ = 1;
  std::optional<double> meanExchangesPerSecond_; // a record's, whose samples carry no exchange count
  std::vector<Robot> robots_;
};

} // namespace swarmlink::sim

#endif
