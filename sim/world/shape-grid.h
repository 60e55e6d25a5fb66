// A uniform grid over the bounding boxes of the arena's shapes, so that the physics and the
// sensors look only at the shapes near a robot instead of at every shape of the arena. Built once;
// queries read it only, from any number of threads.
#ifndef SWARMLINK_SIM_SHAPE_GRID_H
#define SWARMLINK_SIM_SHAPE_GRID_H

#include "geometry.h"

#include <cstdint>
#include <span>
#include <vector>

namespace swarmlink::sim {

struct Box {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool overlaps(const Box &o) const {
    return minX <= o.maxX && o.minX <= maxX && minY <= o.maxY && o.minY <= maxY;
  }
};

Box boundingBox(const Shape &shape);
inline Box around(Vec2 p, double reach) { return {p.x - reach, p.y - reach, p.x + reach, p.y + reach}; }

class ShapeGrid {
 public:
  ShapeGrid() = default;
  explicit ShapeGrid(std::span<const Box> boxes);

  // Calls visit(index) once for every shape whose box overlaps the query box, in no fixed order.
  template <class Visit> void forEachNear(const Box &query, Visit &&visit) const {
    for (const std::uint32_t i : large_)
      if (boxes_[i].overlaps(query)) visit(static_cast<std::size_t>(i));
    if (cells_.empty() || !query.overlaps(extent_)) return;
    const int x0 = column(query.minX), x1 = column(query.maxX);
    const int y0 = row(query.minY), y1 = row(query.maxY);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const auto &cell = cells_[static_cast<std::size_t>(y * columns_ + x)];
        for (const std::uint32_t i : cell) {
          const Box &b = boxes_[i];
          // A shape lies in every cell its box covers: report it from the first of them only.
          if (x != std::max(x0, column(b.minX)) || y != std::max(y0, row(b.minY))) continue;
          if (b.overlaps(query)) visit(static_cast<std::size_t>(i));
        }
      }
    }
  }

 private:
  int column(double x) const;
  int row(double y) const;
  std::vector<Box> boxes_;
  std::vector<std::uint32_t> large_; // shapes that cover too many cells, checked on every query
  std::vector<std::vector<std::uint32_t>> cells_;
  Box extent_;
  double cellSize_ = 1;
  int columns_ = 0, rows_ = 0;
};

} // namespace swarmlink::sim

#endif
