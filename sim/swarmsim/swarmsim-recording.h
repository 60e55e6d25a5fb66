// swarmsim's time-series record (sim/record/): started with the world, attached to it for the run,
// finished with the run's end figures.
#ifndef SWARMLINK_SIM_SWARMSIM_RECORDING_H
#define SWARMLINK_SIM_SWARMSIM_RECORDING_H

#include "record-reader.h"
#include "record-writer.h"
#include "swarmsim-report.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace swarmlink::sim {

// The addresses the program sent exchanges to that no simulated robot has. Address 0 is left out:
// the library sends it in the empty slots of a partial group (rows never registered hold 0).
std::vector<std::uint16_t> addressedWithoutRobot(const World &world);

// The record of this run, subscribed to the world's stream: in the file the options ask for, or
// in memory (bounded) when they ask for none. Everything after the run (the pictures, the report,
// the JSON summary) reads it. Throws std::runtime_error when the file cannot be created.
class Recording {
 public:
  // path empty: in memory.
  Recording(const std::filesystem::path &path, const RecordedRunStart &start, World &world);
  ~Recording();
  Recording(const Recording &) = delete;
  Recording &operator=(const Recording &) = delete;

  // Leaves the world's stream and writes the end (publish the robots' end with World::publishNow first).
  // False, with the reason in *error, when it cannot.
  bool finish(const RunOutcome &outcome, std::string *error);
  // After finish(): the record for reading, or nothing, with the reason in *error.
  std::optional<RecordReader> read(std::string *error);
  // Removes the record, for a run that never started its program.
  void discard();

 private:
  World &world_;
  std::filesystem::path path_;
  std::unique_ptr<RecordWriter> writer_;
};

} // namespace swarmlink::sim

#endif
