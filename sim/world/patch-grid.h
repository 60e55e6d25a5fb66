// The floor patches on a grid (shape-grid.h): which patch lies on top at a point, for the ground
// sensors. Each cell knows the last patch that covers it whole and the patches above that one whose
// outline runs through it, so that a query looks only at those, however far the patches reach: a
// long thin stripe across the floor costs a ground sensor only where the sensor is. Built once;
// queries read it only, from any number of threads.
#ifndef SWARMLINK_SIM_PATCH_GRID_H
#define SWARMLINK_SIM_PATCH_GRID_H

#include "shape-grid.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace swarmlink::sim {

class PatchGrid {
 public:
  PatchGrid() = default;
  explicit PatchGrid(std::span<const Shape> patches);

  // The last patch (in the order given) that holds p, or nothing.
  std::optional<std::size_t> topAt(Vec2 p) const;

 private:
  GridFrame grid_;
  std::vector<Shape> patches_;
  std::vector<std::int32_t> cover_; // for each cell: the last patch that covers all of it, or -1
  // For each cell, the patches above its cover whose outline runs through it, the last first: those
  // of cell c are entries_[cellStart_[c] .. cellStart_[c + 1]).
  std::vector<std::uint32_t> cellStart_, entries_;
};

} // namespace swarmlink::sim

#endif
