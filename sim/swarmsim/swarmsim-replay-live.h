// swarmsim replay RUN.sqlite --live [HOST:]PORT (swarmsim-replay.h reads the command line): a
// recorded run in the live view's page, with play, pause, speed and a time slider, until swarmsim
// is interrupted.
#ifndef SWARMLINK_SIM_SWARMSIM_REPLAY_LIVE_H
#define SWARMLINK_SIM_SWARMSIM_REPLAY_LIVE_H

#include "live-address.h"

#include <filesystem>

namespace swarmlink::sim {

// Serves the record until SIGINT or SIGTERM: 0 then; 1 when the record cannot be read, 2 when the
// address cannot be bound (said on standard error).
int serveReplay(const std::filesystem::path &record, const LiveAddress &address);

} // namespace swarmlink::sim

#endif
