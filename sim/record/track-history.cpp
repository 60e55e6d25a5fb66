#include "track-history.h"

#include <algorithm>

namespace swarmlink::sim {

namespace {

// Keeps entries 0, 2, 4, ... and the last one: half the entries, spread as before.
template <class T> void halve(std::vector<T> &entries) {
  if (entries.size() < 3) return;
  const T last = entries.back();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); i += 2) entries[kept++] = entries[i];
  entries.resize(kept);
  if (entries.back().time != last.time) entries.push_back(last);
}

} // namespace

TrackHistory::TrackHistory(double spacingMm, std::size_t limit)
    : spacing_(spacingMm > 0 ? spacingMm : 5), limit_(std::max<std::size_t>(limit, 4)) {
  points_.reserve(limit_);
}

void TrackHistory::add(const TrackPoint &point, bool force) {
  if (!force && !points_.empty() && length(point.position - points_.back().position) < spacing_) return;
  if (points_.size() >= limit_) {
    halve(points_);
    spacing_ *= 2;
  }
  points_.push_back(point);
}

ColourHistory::ColourHistory(std::size_t limit) : limit_(std::max<std::size_t>(limit, 4)) {
  changes_.reserve(limit_);
}

void ColourHistory::add(const ColourChange &change) {
  // Within the gap the latest entry takes the new colour; the first entry stays as it came.
  if (changes_.size() > 1 && change.time - changes_[changes_.size() - 2].time < gap_) {
    changes_.back() = change;
    return;
  }
  if (changes_.size() >= limit_) {
    halve(changes_);
    gap_ = std::max(2 * gap_,
                    (changes_.back().time - changes_.front().time) / (static_cast<double>(limit_) / 2));
  }
  changes_.push_back(change);
}

} // namespace swarmlink::sim
