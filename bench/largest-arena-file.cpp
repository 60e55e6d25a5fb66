// Writes the largest arena that the limits accept, or the arena of thin L-shaped obstacles, as an
// arena file, for bench/swarmsim-rate.sh:
//   largest-arena-file [crowded|spread|thin-l] > arena.json
#include "arena-file.h"
#include "largest-arena.h"

#include <cstdio>
#include <string_view>

int main(int argc, char **argv) {
  using namespace swarmlink::sim;
  const std::string_view which = argc < 2 ? "crowded" : argv[1];
  const ArenaSpec spec = which == "thin-l" ? test::thinLArena() : test::largestArena(which != "spread");
  std::fputs(arenaToJson(spec).c_str(), stdout);
  return 0;
}
