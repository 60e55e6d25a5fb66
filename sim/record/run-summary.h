// What the pictures of a run, swarmsim's report and its JSON summary show: each robot's track and
// the colours it was sent, thinned so that they stay bounded (track-history.h), and its figures.
// They come from the time-series record of the run (record-reader.h), in a file or in memory.
#ifndef SWARMLINK_SIM_RUN_SUMMARY_H
#define SWARMLINK_SIM_RUN_SUMMARY_H

#include "record-reader.h"
#include "track-history.h"

#include <array>
#include <cstdint>
#include <vector>

namespace swarmlink::sim {

struct RobotSummary {
  std::uint16_t address = 0;
  // Start, then points spaced along the path (at most kTrackPointLimit), and where it ended.
  std::vector<TrackPoint> track;
  // Changes of the received colour, first one included, the latest always last; at most
  // kColourChangeLimit, thinned in time as a long run fills them (the full series is in the record).
  std::vector<ColourChange> coloursReceived;
  double distanceMm = 0;   // path length of the body
  unsigned collisions = 0; // contacts begun with walls, obstacles or robots
  std::uint64_t commandsReceived = 0;
  std::uint64_t answersGiven = 0;
  std::uint64_t answersLost = 0; // exchanges that the radio lost (no answer, command not received)
  double batteryStartAdc = 0;
  double batteryFinalAdc = 0;
  bool fallen = false; // drove off a table without walls
  // The recorded exchanges each base station served, station s at s - 1 (from the samples: every
  // exchange in practice, fewer when the record thinned them).
  std::array<std::uint64_t, kMaxBaseStations> exchangesByStation{};
};

struct RunSummary {
  double duration = 0;              // simulated seconds
  int baseStations = 1;             // that served the world
  std::vector<RobotSummary> robots; // in the order of the arena's robots
};

// The run over the window, from the record: each robot's track and colour changes from its
// samples, with the robot table's figures for the whole of a run that has ended (or, for a window
// or a run still going on, what the samples show). Robots in place order.
RunSummary summariseRecord(const RecordReader &record, TimeWindow window = {});

} // namespace swarmlink::sim

#endif
