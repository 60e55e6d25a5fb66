// A uniform grid over the arena's shapes, and how a shape's outline runs through its cells: what
// the outline grid (obstacles, outline-grid.h) and the patch grid (floor patches, patch-grid.h)
// are built on, so that the physics and the sensors look only at what lies near a robot instead of
// at every shape of the arena.
#ifndef SWARMLINK_SIM_SHAPE_GRID_H
#define SWARMLINK_SIM_SHAPE_GRID_H

#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace swarmlink::sim {

struct Box {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool overlaps(const Box &o) const {
    return minX <= o.maxX && o.minX <= maxX && minY <= o.maxY && o.minY <= maxY;
  }
};

Box boundingBox(const Shape &shape);
inline Box around(Vec2 p, double reach) { return {p.x - reach, p.y - reach, p.x + reach, p.y + reach}; }

// The cells: at least kMinCellMm a side (a few robots' worth of floor), at most kMaxCellsPerSide
// of them along each side of the shapes' bounds. An outline across the whole grid then runs through
// some 260 cells.
class GridFrame {
 public:
  static constexpr double kMinCellMm = 100;
  static constexpr int kMaxCellsPerSide = 128;

  GridFrame() = default;
  // Over the bounds of all the shapes (none: an empty grid).
  explicit GridFrame(std::span<const Shape> shapes);

  bool empty() const { return columns_ == 0; }
  const Box &extent() const { return extent_; }
  double cellSize() const { return cellSize_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }
  std::size_t cells() const { return static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_); }
  // The column and row holding x and y; a point beyond the extent counts to the nearest cell.
  int column(double x) const;
  int row(double y) const;
  std::size_t cell(int column, int row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) +
           static_cast<std::size_t>(column);
  }
  Vec2 centreOf(int column, int row) const {
    return {extent_.minX + (column + 0.5) * cellSize_, extent_.minY + (row + 0.5) * cellSize_};
  }

  // Calls visit(part, cell) for every cell that part of the shape's outline may pass through: edge
  // part of a polygon (the one that ends at its point part, as edgesOf numbers them), or part 0, the
  // whole of a circle. The outline is cut into pieces at most a cell long, each visiting the at most
  // 2 x 2 cells its bounds cover, so a cell may come more than once; every cell that the outline
  // touches comes.
  template <class Visit> void traceOutline(const Shape &shape, Visit &&visit) const;

 private:
  Box extent_;
  double cellSize_ = 1;
  int columns_ = 0, rows_ = 0;
};

template <class Visit> void GridFrame::traceOutline(const Shape &shape, Visit &&visit) const {
  auto piece = [&](std::uint32_t part, Vec2 a, Vec2 b, double margin) {
    for (int y = row(std::min(a.y, b.y) - margin); y <= row(std::max(a.y, b.y) + margin); ++y)
      for (int x = column(std::min(a.x, b.x) - margin); x <= column(std::max(a.x, b.x) + margin); ++x)
        visit(part, cell(x, y));
  };
  if (const auto *c = std::get_if<Circle>(&shape)) {
    // Arcs of at most a cell; each arc's bounds are its chord's, widened by how far the arc bulges.
    const double arcs = std::clamp(std::ceil(2 * kPi * c->radius / cellSize_), 8.0, 1024.0);
    const double step = 2 * kPi / arcs;
    const double bulge = c->radius * (1 - std::cos(step / 2));
    for (int k = 0; k < static_cast<int>(arcs); ++k)
      piece(0, c->centre + unit(k * step) * c->radius, c->centre + unit((k + 1) * step) * c->radius, bulge);
    return;
  }
  const auto &points = std::get<Polygon>(shape).points;
  for (std::size_t e = 0, before = points.size() - 1; e < points.size(); before = e++) {
    const Vec2 a = points[before], d = points[e] - a;
    const double pieces = std::clamp(std::ceil(length(d) / cellSize_), 1.0, 1024.0);
    for (int k = 0; k < static_cast<int>(pieces); ++k)
      piece(static_cast<std::uint32_t>(e), a + d * (k / pieces), a + d * ((k + 1) / pieces), 0);
  }
}

} // namespace swarmlink::sim

#endif
