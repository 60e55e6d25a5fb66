#include "outline-grid.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

namespace {

// As the shape grid: a cell holds a few robots' worth of floor at least, and the grid at most
// 128 x 128 cells. An edge across the whole grid is then some 180 pieces, and the arena's 10000
// points at most some two million entries.
constexpr double kMinCellMm = 100;
constexpr int kMaxCellsPerSide = 128;

int cellOf(double offset, double cellSize, int count) {
  // Clamped as a double first: a far coordinate must not overflow the conversion.
  return static_cast<int>(std::clamp(std::floor(offset / cellSize), 0.0, static_cast<double>(count - 1)));
}

Box boxOf(Vec2 a, Vec2 b, double margin) {
  return {std::min(a.x, b.x) - margin, std::min(a.y, b.y) - margin, std::max(a.x, b.x) + margin,
          std::max(a.y, b.y) + margin};
}

} // namespace

int OutlineGrid::column(double x) const { return cellOf(x - extent_.minX, cellSize_, columns_); }

int OutlineGrid::row(double y) const { return cellOf(y - extent_.minY, cellSize_, rows_); }

OutlineGrid::OutlineGrid(std::span<const Shape> shapes) {
  if (shapes.empty()) return;
  extent_ = boundingBox(shapes.front());
  for (const Shape &shape : shapes) {
    const Box b = boundingBox(shape);
    extent_ = {std::min(extent_.minX, b.minX), std::min(extent_.minY, b.minY), std::max(extent_.maxX, b.maxX),
               std::max(extent_.maxY, b.maxY)};
  }
  const double side = std::max(extent_.maxX - extent_.minX, extent_.maxY - extent_.minY);
  cellSize_ = std::max(kMinCellMm, side / kMaxCellsPerSide);
  auto cells = [&](double length) {
    return static_cast<int>(std::clamp(std::ceil(length / cellSize_), 1.0, double{kMaxCellsPerSide}));
  };
  columns_ = cells(extent_.maxX - extent_.minX);
  rows_ = cells(extent_.maxY - extent_.minY);

  // (cell, part) for every cell that a piece of a part touches; pieces are at most a cell long, so
  // each piece's box covers at most 2 x 2 cells and together they follow the outline closely.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  std::vector<std::uint32_t> partCells;
  auto addPiece = [&](const Box &b) {
    for (int y = row(b.minY); y <= row(b.maxY); ++y)
      for (int x = column(b.minX); x <= column(b.maxX); ++x)
        partCells.push_back(static_cast<std::uint32_t>(y * columns_ + x));
  };
  auto endPart = [&] {
    std::sort(partCells.begin(), partCells.end());
    partCells.erase(std::unique(partCells.begin(), partCells.end()), partCells.end());
    for (const std::uint32_t c : partCells)
      entries.emplace_back(c, static_cast<std::uint32_t>(parts_.size()));
    partCells.clear();
  };
  for (std::uint32_t s = 0; s < shapes.size(); ++s) {
    if (const auto *c = std::get_if<Circle>(&shapes[s])) {
      // Arcs of at most a cell; each arc's box is its chord's, widened by how far the arc bulges.
      const auto arcs = static_cast<int>(std::clamp(std::ceil(2 * kPi * c->radius / cellSize_), 8.0, 1024.0));
      const double step = 2 * kPi / arcs;
      const double bulge = c->radius * (1 - std::cos(step / 2));
      for (int k = 0; k < arcs; ++k)
        addPiece(boxOf(c->centre + unit(k * step) * c->radius, c->centre + unit((k + 1) * step) * c->radius,
                       bulge));
      endPart();
      parts_.push_back({{s, 0}, {c->centre, c->centre}, c->radius});
      continue;
    }
    const auto edges = edgesOf(std::get<Polygon>(shapes[s]).points);
    for (std::uint32_t e = 0; e < edges.size(); ++e) {
      const Vec2 a = edges[e].a, d = edges[e].b - edges[e].a;
      const auto pieces = static_cast<int>(std::clamp(std::ceil(length(d) / cellSize_), 1.0, 1024.0));
      for (int k = 0; k < pieces; ++k)
        addPiece(boxOf(a + d * (static_cast<double>(k) / pieces),
                       a + d * (static_cast<double>(k + 1) / pieces), 0));
      endPart();
      parts_.push_back({{s, e}, edges[e], 0});
    }
  }
  std::sort(entries.begin(), entries.end());
  cellStart_.assign(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_) + 1, 0);
  entries_.reserve(entries.size());
  for (const auto &[cell, part] : entries) {
    ++cellStart_[cell + 1];
    entries_.push_back(part);
  }
  for (std::size_t c = 1; c < cellStart_.size(); ++c) cellStart_[c] += cellStart_[c - 1];
}

void OutlineGrid::near(Vec2 p, double reach, std::vector<Part> &parts) const {
  parts.clear();
  const Box query = around(p, reach);
  if (parts_.empty() || !query.overlaps(extent_)) return;
  thread_local std::vector<std::uint32_t> found;
  found.clear();
  for (int y = row(query.minY); y <= row(query.maxY); ++y) {
    for (int x = column(query.minX); x <= column(query.maxX); ++x) {
      const std::size_t c =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(x);
      found.insert(found.end(), entries_.begin() + cellStart_[c], entries_.begin() + cellStart_[c + 1]);
    }
  }
  // Parts are numbered in the order of the shapes and their edges.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // A cell reaches farther than the query: keep only what is within reach, the callers' work is
  // per part.
  for (const std::uint32_t i : found) {
    const Stored &s = parts_[i];
    const double distance =
        s.radius > 0 ? std::abs(length(p - s.edge.a) - s.radius) : length(p - closestOnSegment(p, s.edge));
    if (distance <= reach) parts.push_back(s.part);
  }
}

} // namespace swarmlink::sim
