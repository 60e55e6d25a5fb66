// What swarmsim tells about a run: the exchange rate the program kept up, one line per robot, and a
// record of the run as JSON for scripts and tests.
#ifndef SWARMLINK_SIM_SWARMSIM_REPORT_H
#define SWARMLINK_SIM_SWARMSIM_REPORT_H

#include "run-counters.h"
#include "run-speed.h"
#include "run-summary.h"
#include "swarmsim-child.h"
#include "world.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace swarmlink::sim {

struct PictureResult {
  std::filesystem::path path;
  std::string error; // empty when the picture was written
};

struct RunOutcome {
  std::vector<std::string> command;
  std::string arena; // the arena file, or "built-in"
  std::uint64_t seed = 0;
  std::optional<double> durationRequested;
  double wallSeconds = 0;
  std::optional<ChildEnding> child; // nothing when the program could not be ended
  bool endedBySimulator = false;    // at the end of the duration or because swarmsim was interrupted
  std::optional<int> interruptedBy; // the signal that interrupted swarmsim
  bool killedAfterGrace = false;    // it did not end on SIGTERM and had to be killed
  int exitStatus = 0;
  ExchangeSummary exchanges;
  double simulatorCpuSeconds = 0; // this process: umockdev's worker, the physics, the rest
  double programCpuSeconds = 0;   // the program, once it has ended
  double simulatedSeconds = 0;    // the world's time at the end
  double clockSeconds = 0;        // the run's clock at the end: the program's time, from the physics' start
  double secondsLost = 0;         // simulated time the physics gave up after stalls
  RunSummary run;                 // from the record of the run
  std::vector<std::uint16_t> unknownAddresses; // sent to by the program, held by no simulated robot
  std::vector<PictureResult> pictures;
  std::string speedAsked = "1";     // --speed as given: a factor or "max"
  double speedFactor = 1;           // the run's fixed rate
  std::optional<TopSpeed> topSpeed; // what --speed max measured
  KeptSpeed kept{.physics = 1, .transport = 1, .overall = 1};
  std::string transport = "usb";
};

// One line per robot: address, distance travelled, collisions, answers given, battery at the end.
std::string robotTable(const RunSummary &run);

// How fast the run went, for a run above ×1: the rate it kept, and when the physics or the transport
// did not keep the rate asked for, which and a speed that runs at the full rate.
std::string speedReport(const RunOutcome &outcome);

// The summary of the run, a JSON document (--record RUN.json).
std::string summaryJson(const RunOutcome &outcome);

} // namespace swarmlink::sim

#endif
