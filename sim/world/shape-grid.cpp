/*
 * Reduces each shape to its bounding box and lays square cells over the union, whose low corner is
 * the origin that column and row lookups measure from.
 */
#include "shape-grid.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

Box boundingBox(const Shape &shape) {
  if (const auto *c = std::get_if<Circle>(&shape))
    return {c->centre.x - c->radius, c->centre.y - c->radius, c->centre.x + c->radius,
            c->centre.y + c->radius};
  // Inverted, so the first point sets all four sides.
  Box b{kInfinity, kInfinity, -kInfinity, -kInfinity};
  for (const auto &p : std::get<Polygon>(shape).points) {
    b.minX = std::min(b.minX, p.x);
    b.minY = std::min(b.minY, p.y);
    b.maxX = std::max(b.maxX, p.x);
    b.maxY = std::max(b.maxY, p.y);
  }
  return b;
}

GridFrame::GridFrame(std::span<const Shape> shapes) {
  if (shapes.empty()) return;
  // Starting from the default box would drag the origin into the extent.
  extent_ = boundingBox(shapes.front());
  for (const Shape &shape : shapes) {
    const Box b = boundingBox(shape);
    extent_ = {std::min(extent_.minX, b.minX), std::min(extent_.minY, b.minY), std::max(extent_.maxX, b.maxX),
               std::max(extent_.maxY, b.maxY)};
  }
  const double side = std::max(extent_.maxX - extent_.minX, extent_.maxY - extent_.minY);
  // The longer side decides: 25600 by 1000 mm gives 200 mm cells, 128 columns and 5 rows.
  cellSize_ = std::max(kMinCellMm, side / kMaxCellsPerSide);
  auto count = [&](double length) {
    // At least one, so a flat extent still has a cell.
    return static_cast<int>(std::clamp(std::ceil(length / cellSize_), 1.0, double{kMaxCellsPerSide}));
  };
  columns_ = count(extent_.maxX - extent_.minX);
  rows_ = count(extent_.maxY - extent_.minY);
}

namespace {
// Clamped as a double first: a far coordinate must not overflow the conversion.
int cellOf(double offset, double cellSize, int count) {
  // A point on the far edge can floor to count, hence the clamp to count - 1; count must be
  // positive.
  return static_cast<int>(std::clamp(std::floor(offset / cellSize), 0.0, static_cast<double>(count - 1)));
}
} // namespace

int GridFrame::column(double x) const { return cellOf(x - extent_.minX, cellSize_, columns_); }

int GridFrame::row(double y) const { return cellOf(y - extent_.minY, cellSize_, rows_); }

} // namespace swarmlink::sim
