// The arena the simulator's benchmarks run in for a given number of robots: the default arena with
// its first robots, or, for more robots than it holds, a wider floor with the others placed where
// there is room (addresses from 2000 on).
#ifndef SWARMLINK_BENCH_BENCH_ARENA_H
#define SWARMLINK_BENCH_BENCH_ARENA_H

#include "arena.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace swarmlink::sim {

inline ArenaSpec benchArenaFor(std::size_t robots) {
  ArenaSpec spec = defaultArena();
  if (robots <= spec.robots.size()) {
    spec.robots.resize(robots);
    return spec;
  }
  spec.width = 3000;
  spec.height = 2500;
  std::vector<std::uint16_t> addresses;
  for (std::size_t i = spec.robots.size(); i < robots; ++i)
    addresses.push_back(static_cast<std::uint16_t>(2000 + i));
  placeRobots(spec, addresses);
  return spec;
}

} // namespace swarmlink::sim

#endif
