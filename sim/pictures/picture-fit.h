// The scale of swarmsim's pictures: the usual half a pixel per millimetre, less for a large arena,
// so that any arena within the limits fits into a picture of a few thousand pixels a side (cairo
// refuses larger PNGs, and a larger picture only costs time and memory).
#ifndef SWARMLINK_SIM_SWARMSIM_PICTURE_FIT_H
#define SWARMLINK_SIM_SWARMSIM_PICTURE_FIT_H

#include "arena.h"

#include <algorithm>

namespace swarmlink::sim {

inline constexpr double kMaxPictureArenaPixels = 4000; // the arena's longer side, legend aside

inline double pictureScale(const ArenaSpec &spec, double preferredPixelsPerMm) {
  return std::min(preferredPixelsPerMm, kMaxPictureArenaPixels / std::max(spec.width, spec.height));
}

} // namespace swarmlink::sim

#endif
