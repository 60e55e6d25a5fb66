/*
 * Indexes outline parts by the grid cells they run through, then answers near from that index. The
 * constructor numbers the parts shape by shape, has the grid trace each outline, and sorts the
 * resulting (cell, part) pairs into the flat arrays cellStart_ and entries_. A query gathers the
 * parts of the cells under its box, removes repeats and measures the real distance to each.
 */
#include "outline-grid.h"

#include <algorithm>
#include <cmath>

namespace swarmlink::sim {

OutlineGrid::OutlineGrid(std::span<const Shape> shapes) : grid_(shapes) {
  if (grid_.empty()) return;
  // (cell, part) for every cell that a part runs through; at most some two million for the arena's
  // 10000 points.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  std::vector<std::uint32_t> partCells;
  for (std::uint32_t s = 0; s < shapes.size(); ++s) {
    // The trace numbers parts from 0 within a shape; adding first turns that into an index into
    // parts_.
    const std::uint32_t first = static_cast<std::uint32_t>(parts_.size());
    if (const auto *c = std::get_if<Circle>(&shapes[s])) {
      // A circle is one part; its positive radius is what tells near to measure it as a circle.
      parts_.push_back({{s, 0}, {c->centre, c->centre}, c->radius});
    } else {
      const auto edges = edgesOf(std::get<Polygon>(shapes[s]).points);
      for (std::uint32_t e = 0; e < edges.size(); ++e) parts_.push_back({{s, e}, edges[e], 0});
    }
    std::vector<std::vector<std::uint32_t>> cellsOfPart(parts_.size() - first);
    grid_.traceOutline(shapes[s], [&](std::uint32_t part, std::size_t cell) {
      auto &cells = cellsOfPart[part];
      // Drops only immediate repeats to keep the lists short; the sort and unique below remove the
      // others.
      if (cells.empty() || cells.back() != cell) cells.push_back(static_cast<std::uint32_t>(cell));
    });
    for (std::uint32_t part = 0; part < cellsOfPart.size(); ++part) {
      partCells = std::move(cellsOfPart[part]);
      std::sort(partCells.begin(), partCells.end());
      partCells.erase(std::unique(partCells.begin(), partCells.end()), partCells.end());
      for (const std::uint32_t c : partCells) entries.emplace_back(c, first + part);
    }
  }
  std::sort(entries.begin(), entries.end());
  cellStart_.assign(grid_.cells() + 1, 0);
  entries_.reserve(entries.size());
  for (const auto &[cell, part] : entries) {
    // Counted one place up, so that the running sum below yields starts: cells with 2, 0 and 3
    // entries give 0, 2, 0, 3 and then 0, 2, 2, 5.
    ++cellStart_[cell + 1];
    entries_.push_back(part);
  }
  for (std::size_t c = 1; c < cellStart_.size(); ++c) cellStart_[c] += cellStart_[c - 1];
}

void OutlineGrid::near(Vec2 p, double reach, std::vector<Part> &parts) const {
  parts.clear();
  const Box query = around(p, reach);
  // Also keeps an empty grid, whose cellStart_ was never filled, from being indexed.
  if (parts_.empty() || !query.overlaps(grid_.extent())) return;
  // Reused between calls to save allocations, one per thread so that concurrent queries do not
  // share it.
  thread_local std::vector<std::uint32_t> found;
  found.clear();
  for (int y = grid_.row(query.minY); y <= grid_.row(query.maxY); ++y) {
    for (int x = grid_.column(query.minX); x <= grid_.column(query.maxX); ++x) {
      const std::size_t c = grid_.cell(x, y);
      found.insert(found.end(), entries_.begin() + cellStart_[c], entries_.begin() + cellStart_[c + 1]);
    }
  }
  // Parts are numbered in the order of the shapes and their edges.
  std::sort(found.begin(), found.end());
  // A part that runs through several of the cells was gathered once for each.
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
