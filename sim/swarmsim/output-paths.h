// The files that one run names: the arena it reads and the pictures and the record it writes. Two
// outputs on one file would leave a corrupt file behind, an output on the arena would destroy the
// arena, and an output that cannot be written would be found missing only after the run: all are
// refused before anything runs.
#ifndef SWARMLINK_SIM_SWARMSIM_OUTPUT_PATHS_H
#define SWARMLINK_SIM_SWARMSIM_OUTPUT_PATHS_H

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace swarmlink::sim {

// An output that a command line names: the option that named it, and its path.
struct NamedOutput {
  std::string option; // "--picture", "--record"
  std::filesystem::path path;
};

// What clashes ("--picture run.png and --record run.png are one file"), or nullopt; arena is the
// arena file (empty: the built-in arena). Paths that name one file in different ways (./run.png, a
// symbolic or a hard link, also one to a file that does not exist yet) count as one.
std::optional<std::string> clashingPaths(std::span<const NamedOutput> outputs,
                                         const std::filesystem::path &arena);

// Why an output of the run cannot be written ("--picture out: is a directory", "--record
// /no/such/run.json: the directory /no/such does not exist"), or nullopt: checked before the run,
// so that no run ends without the results it was asked for, and no directory is taken for a file.
std::optional<std::string> unwritableOutput(std::span<const NamedOutput> outputs);

// The pictures that are not there yet: the only ones that swarmsim may remove when it must end
// while drawing (a file that was there before is not swarmsim's to remove).
std::vector<std::filesystem::path> picturesNotThere(std::span<const std::filesystem::path> pictures);

} // namespace swarmlink::sim

#endif
