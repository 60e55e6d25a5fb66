// The files that one run names: the arena it reads and the pictures and the record it writes. Two
// outputs on one file would leave a corrupt file behind, and an output on the arena would destroy
// the arena: both are refused before anything runs.
#ifndef SWARMLINK_SIM_SWARMSIM_OUTPUT_PATHS_H
#define SWARMLINK_SIM_SWARMSIM_OUTPUT_PATHS_H

#include <filesystem>
#include <span>

#include <optional>
#include <string>

namespace swarmlink::sim {

// An output that a command line names: the option that named it, and its path.
struct NamedOutput {
  std::string option; // "--picture", "--record"
  std::filesystem::path path;
};

// What clashes ("--picture run.png and --record run.png are one file"), or nullopt; arena is the
// arena file (empty: the built-in arena). Paths that name one file in different ways (./run.png, a
// symbolic or a hard link) count as one.
std::optional<std::string> clashingPaths(std::span<const NamedOutput> outputs,
                                         const std::filesystem::path &arena);

} // namespace swarmlink::sim

#endif
