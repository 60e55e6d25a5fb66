/*
 * Keeps one run's record by holding a RecordWriter on the world's stream. The constructor
 * subscribes the writer, finish() takes it off the stream and writes the end figures, and read()
 * then takes the record out of the writer when the path is empty, or opens the file. The methods
 * share writer_: once it is reset, finish() and discard() return at once.
 */
#include "swarmsim-recording.h"

namespace swarmlink::sim {

std::vector<std::uint16_t> addressedWithoutRobot(const World &world) {
  std::vector<std::uint16_t> addresses = world.unknownAddresses();
  std::erase(addresses, std::uint16_t{0});
  return addresses;
}

Recording::Recording(const std::filesystem::path &path, const RecordedRunStart &start, World &world)
    : world_(world), path_(path) {
  writer_ = std::make_unique<RecordWriter>(path_, world.spec(), start);
  world_.subscribe(*writer_);
}

Recording::~Recording() {
  if (writer_) world_.unsubscribe(*writer_);
}

bool Recording::finish(const RunOutcome &outcome, std::string *error) {
  if (!writer_) return true;
  world_.unsubscribe(*writer_);
  RecordedRunEnd end;
  end.wallSeconds = outcome.wallSeconds;
  end.simulatedSeconds = outcome.simulatedSeconds;
  end.exitStatus = outcome.exitStatus;
  // The first match wins: a run that was interrupted counts as "interrupted" even when its program
  // then died of a signal.
  end.endedHow = outcome.interruptedBy                    ? "interrupted"
                 : outcome.endedBySimulator               ? "duration"
                 : outcome.child && outcome.child->signal ? "killed"
                                                          : "exited";
  if (outcome.child) {
    end.programExitCode = outcome.child->exitCode;
    end.programSignal = outcome.child->signal;
  }
  end.exchanges = outcome.exchanges.total;
  end.exchangesPerSecond = outcome.exchanges.meanRate();
  end.slowestSecond = outcome.exchanges.slowestSecond();
  end.simulatorCpuSeconds = outcome.simulatorCpuSeconds;
  end.programCpuSeconds = outcome.programCpuSeconds;
  end.unknownAddresses = outcome.unknownAddresses;
  end.secondsLost = outcome.secondsLost;
  end.speedKept = outcome.kept.overall;
  try {
    writer_->finish(end);
  } catch (const std::exception &e) {
    if (error) *error = e.what();
    writer_.reset();
    return false;
  }
  return true;
}

std::optional<RecordReader> Recording::read(std::string *error) {
  if (path_.empty()) {
    auto record = writer_ ? writer_->takeInMemoryRecord() : std::nullopt;
    if (!record && error) *error = "the record in memory is gone";
    return record;
  }
  // The writer is destroyed first, so this object no longer holds the file when the reader opens
  // it.
  writer_.reset();
  return RecordReader::open(path_, error);
}

void Recording::discard() {
  if (!writer_) return;
  world_.unsubscribe(*writer_);
  writer_.reset();
  if (path_.empty()) return;
  std::error_code ignored;
  // SQLite may leave side files next to the database, such as RUN.sqlite-wal. The error code keeps
  // an absent one from throwing.
  for (const char *suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(path_.string() + suffix, ignored);
}

} // namespace swarmlink::sim
