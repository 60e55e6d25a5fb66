// swarmsim's commands that read a recorded run instead of running a program:
//   swarmsim replay RUN.sqlite [-o FILE.png|.svg]... [--from S] [--to S] [--track-colour robot|led]
//   swarmsim plot RUN.sqlite --robot ADDR [--what proximity|speeds|pose|ground|battery] [-o FILE]
// and what they share with a live run: the picture's title.
#ifndef SWARMLINK_SIM_SWARMSIM_REPLAY_H
#define SWARMLINK_SIM_SWARMSIM_REPLAY_H

#include "record-reader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace swarmlink::sim {

// True when the command line asks for one of these commands (its first word is "replay" or "plot").
bool isRecordCommand(int argc, char **argv);
// Runs it; returns swarmsim's exit status (0 done, 1 a record that cannot be read or a file that
// cannot be written, 2 a wrong command line).
int runRecordCommand(int argc, char **argv);

// "swarmsim: PROGRAM, 12.3 s, seed 1", the title of the picture of a run: its wall seconds at ×1,
// its simulated seconds with the speed and the transport above: "swarmsim: PROGRAM, 60.0 s at ×20
// over direct, seed 1" (titleSeconds).
std::string pictureTitle(const std::filesystem::path &program, double titleSeconds, double speed,
                         const std::string &transport, std::uint64_t seed);
// The seconds the title gives for a recorded run.
double titleSeconds(const RecordedRun &run);

} // namespace swarmlink::sim

#endif
