// Reads the time-series record of a run (docs/record.md): the run, its robots, the samples and the
// events, over any window of time. swarmsim's replay and plot read records through it, and so can
// any tool that follows a run, while it is written or afterwards.
//
//   std::string why;
//   auto record = RecordReader::open("run.sqlite", &why);
//   if (!record) { ... why ... }
//   record->forEachSample(1003, {.from = 10, .to = 20}, [](const RecordedSample &s) { ... });
//
// A record may be read while swarmsim writes it: each call sees the transactions committed when it
// began (the writer commits every 200 ms), and run() shows ended == false until the run is over.
// A record of a run that did not end (swarmsim killed, the machine stopped) reads the same, up to
// its last transaction.
//
// Threads: one RecordReader per thread; it holds one SQLite connection.
// Errors: open() reports a file that is no record, or a record of a schema version it cannot read, through
// its result; the other calls throw std::runtime_error when SQLite fails during the read.
#ifndef SWARMLINK_SIM_RECORD_READER_H
#define SWARMLINK_SIM_RECORD_READER_H

#include "record-schema.h"
#include "sqlite-handle.h"
#include "world.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace swarmlink::sim {

// The run table. The figures of the end are empty while the run goes on (ended false).
struct RecordedRun {
  std::vector<std::string> command; // the program and its arguments
  std::uint64_t seed = 0;
  std::string arenaJson;   // the arena as an arena file (arena-file.h)
  std::string arenaSource; // the arena file's path, or "built-in"
  std::string startedAt;   // UTC, ISO 8601
  std::optional<double> durationRequested;
  double sampleInterval = 0; // seconds between two samples of one robot, at least
  bool ended = false;
  std::optional<double> wallSeconds, simulatedSeconds;
  std::optional<int> exitStatus;
  std::string endedHow; // "exited", "killed", "duration", "interrupted"; empty while running
  std::optional<int> programExitCode, programSignal;
  std::optional<std::uint64_t> exchanges;
  std::optional<double> exchangesPerSecond;
  std::optional<std::uint32_t> slowestSecond;
  std::optional<double> simulatorCpuSeconds, programCpuSeconds;
  std::vector<std::uint16_t> unknownAddresses;
  std::uint64_t samplesDropped = 0, eventsDropped = 0;
  std::optional<double> secondsLost; // records of version 2 on, once ended
  int baseStations = 1;              // records before version 3 had one
  // Records before version 4 ran at ×1 over the USB emulation.
  std::string speedAsked = "1"; // a factor or "max"
  double speed = 1;             // the rate the run was started at
  std::optional<double> speedKept;
  std::string transport = "usb";
};

// The robot table: where each robot started and, once the run has ended, its figures.
struct RecordedRobot {
  std::uint16_t address = 0;
  std::size_t place = 0; // in the arena's robots
  Vec2 startPosition;
  double startHeadingDeg = 0;
  double answerLoss = 0;
  double batteryStartAdc = 0;
  std::optional<double> distanceMm;
  std::optional<unsigned> collisions;
  std::optional<std::uint64_t> commandsReceived, answersGiven, answersLost;
  std::optional<double> batteryEndAdc;
  std::optional<int> batteryEndPercent;
  std::optional<bool> fellOff;
  std::optional<Vec2> endPosition; // records of version 2 on
  std::optional<double> endHeadingDeg;
};

// One row of the sample table, as the world published it (cause Exchange); the sensors as whole
// counts, the battery as the raw reading. The record leaves out the counters since the start and
// the settings of the simulated hardware: those fields are 0.
using RecordedSample = RobotSnapshot;

// One row of the event table.
struct RecordedEvent {
  double time = 0;
  std::uint16_t address = 0;
  std::string kind; // "collision", "answers lost", "sleep", "wake", "sensor calibration",
                    // "odometry calibration", "fell off", "moved"
  Vec2 position;
  std::string hit;                       // collisions: "robot", "wall" or "obstacle"
  std::optional<std::uint16_t> hitRobot; // the robot hit
  std::string hitName;                   // the wall ("left", ...) or the obstacle's name
  std::optional<double> until;           // answers lost: the end of the run of losses
  std::optional<std::uint32_t> count;    // answers lost: how many in a row
};

// Simulated seconds since the start of the run, both ends included.
struct TimeWindow {
  double from = -std::numeric_limits<double>::infinity();
  double to = std::numeric_limits<double>::infinity();
  bool contains(double t) const { return t >= from && t <= to; }
};

class RecordReader {
 public:
  // Opens the record read-only. Nothing, with the reason in *error, when the file is missing, is no
  // SQLite database, or holds no record of this schema version.
  static std::optional<RecordReader> open(const std::filesystem::path &path, std::string *error = nullptr);

  // Reads through a connection of this process (a record in memory, written by a RecordWriter).
  static RecordReader over(sqlite::Database db) { return RecordReader(std::move(db), kRecordSchemaVersion); }

  int schemaVersion() const { return version_; }
  RecordedRun run() const;
  std::vector<RecordedRobot> robots() const; // in their place order
  // The times of the first and the last sample; nothing while there is none.
  std::optional<TimeWindow> sampleTimes() const;

  // The samples in the window, in time order: of one robot, or of all (address empty).
  void forEachSample(std::optional<std::uint16_t> address, TimeWindow window,
                     const std::function<void(const RecordedSample &)> &visit) const;
  std::vector<RecordedSample> samples(std::optional<std::uint16_t> address, TimeWindow window = {}) const;
  // The events in the window, in time order: of one robot, or of all.
  std::vector<RecordedEvent> events(std::optional<std::uint16_t> address, TimeWindow window = {}) const;

 private:
  RecordReader(sqlite::Database db, int version) : db_(std::move(db)), version_(version) {}
  sqlite::Database db_;
  int version_ = 0;
};

// The arena that the record's run used; nothing, with the reason in *error, when it does not parse.
std::optional<ArenaSpec> recordedArena(const RecordReader &record, std::string *error = nullptr);

} // namespace swarmlink::sim

#endif
