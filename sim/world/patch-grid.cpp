/*
 * Works out beforehand which patches can show in each grid cell, so that topAt tests few shapes.
 * The constructor takes the patches in order: cells on a patch's outline list it as a candidate,
 * cells wholly inside take it as their cover. Candidates below the cover are dropped and the rest
 * packed by cell, topmost first. topAt tries the candidates of the point's cell in that order and
 * falls back on the cover.
 */
#include "patch-grid.h"

#include <algorithm>
#include <utility>

namespace swarmlink::sim {

PatchGrid::PatchGrid(std::span<const Shape> patches)
    : grid_(patches), patches_(patches.begin(), patches.end()) {
  if (grid_.empty()) return;
  cover_.assign(grid_.cells(), -1);
  std::vector<char> crossed(grid_.cells(), 0);
  std::vector<std::size_t> crossedCells;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries; // (cell, patch)
  std::vector<double> crossings;
  for (std::uint32_t k = 0; k < patches_.size(); ++k) {
    const Shape &shape = patches_[k];
    // Lists each cell once per patch, however often the outline enters it.
    grid_.traceOutline(shape, [&](std::uint32_t, std::size_t cell) {
      if (crossed[cell]) return;
      crossed[cell] = 1;
      crossedCells.push_back(cell);
    });
    // The cells that the outline does not touch lie wholly inside or wholly outside: their centres
    // tell which, row by row, from where the outline crosses the row's middle line.
    const Box b = boundingBox(shape);
    for (int y = grid_.row(b.minY); y <= grid_.row(b.maxY); ++y) {
      const double middle = grid_.centreOf(0, y).y;
      crossings.clear();
      if (const auto *polygon = std::get_if<Polygon>(&shape)) {
        const auto &points = polygon->points;
        for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
          const Vec2 p = points[i], q = points[j];
          // One-sided, so a vertex on the middle line is not counted twice and a horizontal edge
          // never divides by zero.
          if ((p.y > middle) != (q.y > middle))
            crossings.push_back(p.x + (middle - p.y) * (q.x - p.x) / (q.y - p.y));
        }
        std::sort(crossings.begin(), crossings.end());
      }
      // The number of crossings left of the current centre; odd means inside. With crossings at 10
      // and 50, centres at 5, 25 and 55 give 0, 1 and 2: out, in, out. It need not restart within
      // a row, because the centres move right.
      std::size_t passed = 0;
      for (int x = grid_.column(b.minX); x <= grid_.column(b.maxX); ++x) {
        const Vec2 centre = grid_.centreOf(x, y);
        while (passed < crossings.size() && crossings[passed] < centre.x) ++passed;
        const std::size_t cell = grid_.cell(x, y);
        // A cell that is only partly covered keeps the cover of an earlier patch.
        if (crossed[cell]) continue;
        const auto *circle = std::get_if<Circle>(&shape);
        const bool inside = circle ? length(centre - circle->centre) < circle->radius : passed % 2 == 1;
        // k rises, so a later patch replaces an earlier cover.
        if (inside) cover_[cell] = static_cast<std::int32_t>(k);
      }
    }
    for (const std::size_t cell : crossedCells) {
      entries.emplace_back(static_cast<std::uint32_t>(cell), k);
      // The marks must be clear before the next patch is traced.
      crossed[cell] = 0;
    }
    crossedCells.clear();
  }
  // A patch below a cell's cover never shows there.
  std::erase_if(entries,
                [&](const auto &e) { return static_cast<std::int32_t>(e.second) < cover_[e.first]; });
  // Within a cell the higher patch comes first, so the first hit in topAt is the top one.
  std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  });
  cellStart_.assign(grid_.cells() + 1, 0);
  entries_.reserve(entries.size());
  for (const auto &[cell, patch] : entries) {
    // Counts stored one place up become start positions in the running sum below.
    ++cellStart_[cell + 1];
    entries_.push_back(patch);
  }
  for (std::size_t c = 1; c < cellStart_.size(); ++c) cellStart_[c] += cellStart_[c - 1];
}

std::optional<std::size_t> PatchGrid::topAt(Vec2 p) const {
  if (grid_.empty() || !around(p, 0).overlaps(grid_.extent())) return std::nullopt;
  const std::size_t c = grid_.cell(grid_.column(p.x), grid_.row(p.y));
  for (std::uint32_t i = cellStart_[c]; i < cellStart_[c + 1]; ++i)
    if (contains(patches_[entries_[i]], p)) return entries_[i];
  // Every candidate lies above the cover, so the cover counts only when none of them holds p.
  if (cover_[c] >= 0) return static_cast<std::size_t>(cover_[c]);
  return std::nullopt;
}

} // namespace swarmlink::sim
