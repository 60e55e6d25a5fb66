#include "shape-grid.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

namespace {

// A cell holds a few robots' worth of floor at least, and the grid at most 128 x 128 cells.
constexpr double kMinCellMm = 100;
constexpr int kMaxCellsPerSide = 128;
// A shape larger than this many cells is checked on every query instead: it would fill the grid.
constexpr long kMaxCellsPerShape = 256;

} // namespace

Box boundingBox(const Shape &shape) {
  if (const auto *c = std::get_if<Circle>(&shape))
    return {c->centre.x - c->radius, c->centre.y - c->radius, c->centre.x + c->radius,
            c->centre.y + c->radius};
  Box b{kInfinity, kInfinity, -kInfinity, -kInfinity};
  for (const auto &p : std::get<Polygon>(shape).points) {
    b.minX = std::min(b.minX, p.x);
    b.minY = std::min(b.minY, p.y);
    b.maxX = std::max(b.maxX, p.x);
    b.maxY = std::max(b.maxY, p.y);
  }
  return b;
}

ShapeGrid::ShapeGrid(std::span<const Box> boxes) : boxes_(boxes.begin(), boxes.end()) {
  if (boxes_.empty()) return;
  extent_ = boxes_.front();
  for (const Box &b : boxes_) {
    extent_.minX = std::min(extent_.minX, b.minX);
    extent_.minY = std::min(extent_.minY, b.minY);
    extent_.maxX = std::max(extent_.maxX, b.maxX);
    extent_.maxY = std::max(extent_.maxY, b.maxY);
  }
  const double side = std::max(extent_.maxX - extent_.minX, extent_.maxY - extent_.minY);
  cellSize_ = std::max(kMinCellMm, side / kMaxCellsPerSide);
  auto cells = [&](double length) {
    return static_cast<int>(std::clamp(std::ceil(length / cellSize_), 1.0, double{kMaxCellsPerSide}));
  };
  columns_ = cells(extent_.maxX - extent_.minX);
  rows_ = cells(extent_.maxY - extent_.minY);
  cells_.resize(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_));
  for (std::uint32_t i = 0; i < boxes_.size(); ++i) {
    const Box &b = boxes_[i];
    const int x0 = column(b.minX), x1 = column(b.maxX), y0 = row(b.minY), y1 = row(b.maxY);
    if (static_cast<long>(x1 - x0 + 1) * (y1 - y0 + 1) > kMaxCellsPerShape) {
      large_.push_back(i);
      continue;
    }
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) cells_[static_cast<std::size_t>(y * columns_ + x)].push_back(i);
  }
}

namespace {
// Clamped as a double first: a far coordinate must not overflow the conversion.
int cellOf(double offset, double cellSize, int count) {
  return static_cast<int>(std::clamp(std::floor(offset / cellSize), 0.0, static_cast<double>(count - 1)));
}
} // namespace

int ShapeGrid::column(double x) const { return cellOf(x - extent_.minX, cellSize_, columns_); }

int ShapeGrid::row(double y) const { return cellOf(y - extent_.minY, cellSize_, rows_); }

} // namespace swarmlink::sim
