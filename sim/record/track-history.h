// The bounded histories that the pictures draw: a robot's track and the colours it was sent.
//
// A run may last for hours and a program may change a robot's colour at every exchange, so neither
// history may grow with the run's length. Both keep at most a fixed number of entries: when full,
// every other entry goes (the first and the latest stay) and the spacing between new entries
// doubles, so that the entries stay spread evenly over the whole run. The full series, sample by
// sample, is what the time-series record of a run holds (sim/record/).
#ifndef SWARMLINK_SIM_TRACK_HISTORY_H
#define SWARMLINK_SIM_TRACK_HISTORY_H

#include "geometry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace swarmlink::sim {

struct TrackPoint {
  double time = 0;
  Vec2 position;
  double headingDeg = 0;
  std::array<std::uint8_t, 3> colour{}; // red, green, blue as the LED showed it, 0..100; all 0 when dark
};

struct ColourChange {
  double time = 0;
  std::uint8_t red = 0, green = 0, blue = 0; // the bytes as received
};

// 1024 points of 40 bytes for each of 100 robots: 4 MB at most, and a picture of a few MB.
inline constexpr std::size_t kTrackPointLimit = 1024;
inline constexpr std::size_t kColourChangeLimit = 256;

// Track points at least `spacing` mm apart along the path (turning on the spot adds nothing).
class TrackHistory {
 public:
  explicit TrackHistory(double spacingMm = 5, std::size_t limit = kTrackPointLimit);
  // force: keep the point whatever its distance (start, a fall, a robot put down elsewhere).
  void add(const TrackPoint &point, bool force);
  const std::vector<TrackPoint> &points() const { return points_; }
  double spacingMm() const { return spacing_; }

 private:
  std::vector<TrackPoint> points_;
  double spacing_;
  std::size_t limit_;
};

// Colour changes at least `gap` seconds apart; a change within the gap replaces the latest entry,
// so that the colour last received is always the last entry.
class ColourHistory {
 public:
  explicit ColourHistory(std::size_t limit = kColourChangeLimit);
  void add(const ColourChange &change);
  const std::vector<ColourChange> &changes() const { return changes_; }

 private:
  std::vector<ColourChange> changes_;
  double gap_ = 0;
  std::size_t limit_;
};

} // namespace swarmlink::sim

#endif
