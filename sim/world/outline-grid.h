// The outlines of the arena's obstacles on a grid (shape-grid.h), so that what may touch or reflect
// near a point is found among the few edges in the cells around it however far a shape reaches: a
// long thin wall across the floor is near a robot only where the robot is. The physics and the
// proximity sensors ask it for the edges within a robot's reach. Built once; queries read it only,
// from any number of threads.
//
// A point deep inside a shape, farther from its outline than the query reaches, finds nothing:
// the world keeps every robot's centre outside the obstacles or within a body's radius of their
// outline, so no robot is ever there.
#ifndef SWARMLINK_SIM_OUTLINE_GRID_H
#define SWARMLINK_SIM_OUTLINE_GRID_H

#include "shape-grid.h"

#include <cstdint>
#include <span>
#include <vector>

namespace swarmlink::sim {

class OutlineGrid {
 public:
  // A part of an outline: edge i of a polygon (the one that ends at its point i, as edgesOf
  // numbers them), or the whole of a circle (edge 0).
  struct Part {
    std::uint32_t shape = 0;
    std::uint32_t edge = 0;
    friend bool operator==(const Part &, const Part &) = default;
  };

  OutlineGrid() = default;
  explicit OutlineGrid(std::span<const Shape> shapes);

  // Fills parts with every outline part that comes within reach of p, each once, ordered by shape
  // and then by edge.
  void near(Vec2 p, double reach, std::vector<Part> &parts) const;

 private:
  struct Stored {
    Part part;
    Segment edge;      // for a circle: a is its centre
    double radius = 0; // for a circle; 0 for an edge
  };
  GridFrame grid_;
  std::vector<Stored> parts_;
  // The parts in each cell: those of cell c are entries_[cellStart_[c] .. cellStart_[c + 1]).
  std::vector<std::uint32_t> cellStart_, entries_;
};

} // namespace swarmlink::sim

#endif
