// Writes the largest arena that the limits accept as an arena file, for bench/swarmsim-rate.sh:
//   largest-arena-file [crowded|spread] > arena.json
#include "arena-file.h"
#include "largest-arena.h"

#include <cstdio>
#include <string_view>

int main(int argc, char **argv) {
  const bool crowded = argc < 2 || std::string_view(argv[1]) != "spread";
  std::fputs(swarmlink::sim::arenaToJson(swarmlink::sim::test::largestArena(crowded)).c_str(), stdout);
  return 0;
}
