// The files that one run names: the arena it reads and the pictures and the record it writes. Two
// outputs on one file would leave a corrupt file behind, and an output on the arena would destroy
// the arena: both are refused before anything runs.
#ifndef SWARMLINK_SIM_SWARMSIM_OUTPUT_PATHS_H
#define SWARMLINK_SIM_SWARMSIM_OUTPUT_PATHS_H

#include "swarmsim-options.h"

#include <optional>
#include <string>

namespace swarmlink::sim {

// What clashes ("--picture run.png and --record run.png are one file"), or nullopt. Paths that
// name one file in different ways (./run.png, a symbolic or a hard link) count as one.
std::optional<std::string> clashingPaths(const SwarmsimOptions &options);

} // namespace swarmlink::sim

#endif
