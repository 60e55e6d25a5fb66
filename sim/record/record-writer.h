// Writes the time-series record of a run (record-schema.h, docs/record.md) while the run goes on.
//
// The writer subscribes to the World's stream. At each exchange it decides at once whether this
// robot is due for a sample (each robot gets an equal share of kRecordRowsPerSecond) and copies the sample
// into a fixed ring; a thread of its own takes the ring's contents every 200 ms and writes them in one
// transaction. The thread that serves the base station thus never waits for the disk: when the disk
// falls behind by more than the ring holds, samples are dropped and counted in the run table.
//
// The database is in WAL mode during the run, so that readers (a script, the live view) can follow
// it while it grows, and a run that ends abruptly leaves a record readable up to its last
// transaction, with the counts of what was dropped so far. finish() writes the run's end figures
// (from each robot's latest snapshot: publish them with World::publishNow before), makes the
// indexes and, when no reader holds the file open, turns the record into a single file.
#ifndef SWARMLINK_SIM_RECORD_WRITER_H
#define SWARMLINK_SIM_RECORD_WRITER_H

#include "bounded-queue.h"
#include "record-schema.h"
#include "sqlite-handle.h"
#include "world.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace swarmlink::sim {

// What is known of the run when it starts.
struct RecordedRunStart {
  std::vector<std::string> command{}; // the program and its arguments
  std::uint64_t seed = 1;
  std::string arenaSource = "built-in"; // the arena file's path, or "built-in"
  std::optional<double> durationRequested{};
  int baseStations = 1;         // the virtual base stations that serve the world
  std::string speedAsked = "1"; // --speed as given: a factor or "max"
  double speed = 1;             // the rate the run was started at
  std::string transport = "usb";
};

// What is known of the run when it has ended.
struct RecordedRunEnd {
  double wallSeconds = 0;
  double simulatedSeconds = 0;
  int exitStatus = 0;
  std::string endedHow; // "exited", "killed", "duration", "interrupted"
  std::optional<int> programExitCode, programSignal;
  std::uint64_t exchanges = 0;
  double exchangesPerSecond = 0;
  std::optional<std::uint32_t> slowestSecond;
  double simulatorCpuSeconds = 0, programCpuSeconds = 0;
  std::vector<std::uint16_t> unknownAddresses;
  double secondsLost = 0; // simulated time given up after stalls (WorldRunner::lostSeconds)
  double speedKept = 1;   // the rate the physics and the transport kept (at most the rate asked for)
};

// A record held in memory (no file asked for) keeps at most this many sample rows and as many
// events: when full, every other row of each robot goes and its rows come half as often from then
// on, so that the rows stay spread over the whole run and memory does not grow with its length.
inline constexpr std::size_t kInMemoryRecordRows = 100'000;

class RecordReader;

class RecordWriter final : public WorldSubscriber {
 public:
  // Creates the database at path (a file already there is replaced), or in memory when path is
  // empty, with the run and its robots, and starts the writing thread. Throws std::runtime_error
  // with the reason when it cannot.
  RecordWriter(const std::filesystem::path &path, const ArenaSpec &spec, const RecordedRunStart &start);
  // Stops the thread after writing what the ring holds; a record that was not finished stays
  // readable, with ended = 0 in its run table.
  ~RecordWriter() override;
  RecordWriter(const RecordWriter &) = delete;
  RecordWriter &operator=(const RecordWriter &) = delete;

  // Writes what is left and the run's end. Call it after the writer has left the World's stream
  // (World::unsubscribe). Throws std::runtime_error when the record cannot be completed. The
  // record stays in WAL form (readable all the same, with its -wal file beside it) when a reader
  // holds it open at the end.
  void finish(const RecordedRunEnd &end);
  // Writes what the ring holds now, on the caller's thread (any but the world's): for a world
  // driven faster than real time, whose exchanges would otherwise outrun the 200 ms of the ring.
  void flush();
  // After finish(), the record in memory for reading; nothing for a record in a file (open it).
  std::optional<RecordReader> takeInMemoryRecord();

  // Seconds of simulated time between two samples of one robot, at least (doubled at each thinning
  // of a record in memory).
  double sampleInterval() const { return interval_.load(std::memory_order_relaxed); }
  std::uint64_t samplesWritten() const { return written_.load(std::memory_order_relaxed); }

  void published(const RobotSnapshot &robot) noexcept override;
  void happened(const WorldEvent &event) noexcept override;
  void exchanged(double, std::uint64_t) noexcept override {}

 private:
  bool wantsSample(std::uint16_t robotIndex, double time) noexcept;
  void writeLoop(const std::stop_token &stop);
  void writePending(); // under writing_: on the writing thread, flush()'s caller, or finish()'s
  void writeSample(const RobotSnapshot &s);
  void writeEvent(const WorldEvent &e);
  void writeDropped();
  void thinInMemory(); // on the writing thread

  const ArenaSpec spec_;
  sqlite::Database db_;
  sqlite::Statement insertSample_, insertEvent_;
  const bool inMemory_;
  std::atomic<double> interval_; // written by the writing thread when it thins, read at exchanges
  std::uint64_t rowsInMemory_ = 0, eventsInMemory_ = 0; // on the writing thread

  // Touched under the World's lock only (the stream's calls), and by finish() once unsubscribed.
  std::vector<double> due_;                          // each robot's time of its next sample
  std::vector<std::optional<RobotSnapshot>> latest_; // each robot's latest snapshot, for the end figures
  double eventBudget_;         // events that may still be taken now (a bucket of kRecordRowsPerSecond)
  double eventBudgetTime_ = 0; // when the budget was last topped up
  BoundedQueue<RobotSnapshot> samples_;
  BoundedQueue<WorldEvent> events_;
  std::atomic<std::uint64_t> samplesDropped_{0}, eventsDropped_{0}; // counts only, relaxed
  std::atomic<std::uint64_t> written_{0};
  sqlite::Statement updateDropped_;
  std::uint64_t samplesDroppedWritten_ = 0, eventsDroppedWritten_ = 0; // on the writing thread

  std::mutex writing_;   // Held while the ring is drained into a transaction: one drainer at a time
  std::mutex wakeMutex_; // Protects nothing but the writing thread's sleep
  std::condition_variable_any wake_;
  std::string failure_; // the first write error of the thread, read after it has ended
  std::jthread thread_;
};

// Marks the record at path as ended by an interruption of swarmsim (run.ended_how "interrupted",
// run.exit_status), whether its end was written or not: for a signal that ends swarmsim after the
// run, while it finishes the record or draws the pictures. Best effort, waiting half a second at
// most for a lock; any thread.
void markRecordInterrupted(const std::filesystem::path &path, int exitStatus) noexcept;

// The same mark, made ready before a phase that may wait inside a call that umockdev's preload
// library wraps (drawing into a pipe waits in its open(), holding the lock that its path calls all
// take): the connection, its lock on the record and the statement are taken beforehand, and its
// journal is kept in memory, so that writing the mark opens, stats and removes no file.
class PreparedInterruptMark {
 public:
  explicit PreparedInterruptMark(const std::filesystem::path &path) noexcept;
  ~PreparedInterruptMark();
  PreparedInterruptMark(const PreparedInterruptMark &) = delete;
  PreparedInterruptMark &operator=(const PreparedInterruptMark &) = delete;
  // Best effort, from any thread, once.
  void write(int exitStatus) noexcept;

 private:
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *update_ = nullptr;
};

} // namespace swarmlink::sim

#endif
