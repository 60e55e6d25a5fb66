// swarmsim replay RUN.sqlite --live [HOST:]PORT: a recorded run in the live view's page, with play,
// pause, speed and a time slider, until swarmsim is interrupted.
#ifndef SWARMLINK_SIM_SWARMSIM_REPLAY_LIVE_H
#define SWARMLINK_SIM_SWARMSIM_REPLAY_LIVE_H

#include "live-address.h"

#include <filesystem>

namespace swarmlink::sim {

// The command line after "replay"; returns swarmsim's exit status.
int replayCommand(int argc, char **argv);

// Serves the record until SIGINT or SIGTERM: 0 then; 2 when the record cannot be read or the
// address cannot be bound (said on standard error).
int serveReplay(const std::filesystem::path &record, const LiveAddress &address);

} // namespace swarmlink::sim

#endif
