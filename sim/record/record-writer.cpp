#include "record-writer.h"

#include "arena-file.h"
#include "record-reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>

namespace swarmlink::sim {

namespace {

// 16 s of samples at the full rate, and as many events: the writer drains every 200 ms, so only a
// disk stalled for many seconds makes the ring overflow.
constexpr std::size_t kSampleRing = 16384;
constexpr std::size_t kEventRing = 16384;
constexpr auto kWritePeriod = std::chrono::milliseconds(200);

// To the microsecond, so that a record lines up with the time stamps of a capture of the same run.
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[48];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros));
  return text;
}

// Sensor readings as whole counts, the unit the robot's converters report in.
sqlite3_int64 counts(float value) { return std::lround(std::clamp(value, 0.0F, 65535.0F)); }

double interval(std::size_t robots) {
  return std::max<double>(1.0, static_cast<double>(robots)) / kRecordRowsPerSecond;
}

} // namespace

RecordWriter::RecordWriter(const std::filesystem::path &path, const ArenaSpec &spec,
                           const RecordedRunStart &start)
    : spec_(spec), inMemory_(path.empty()), interval_(interval(spec.robots.size())),
      due_(spec.robots.size(), 0), latest_(spec.robots.size()), eventBudget_(kRecordRowsPerSecond),
      samples_(kSampleRing), events_(kEventRing) {
  if (inMemory_) {
    db_ = sqlite::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  } else {
    std::error_code ignored;
    // A record left by an earlier run under this name, with its journal files. Files only: a
    // directory of that name is no record, and not swarmsim's to remove.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path.string() + suffix, ignored)))
        std::filesystem::remove(path.string() + suffix, ignored);
    db_ = sqlite::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
  }
  sqlite3 *db = db_.get();
  if (!inMemory_) {
    // WAL: readers follow the record while it grows; NORMAL: a commit costs no fsync, and a crash
    // of the machine (not of swarmsim) may lose the last transactions only.
    sqlite::exec(db, "PRAGMA journal_mode=WAL");
    sqlite::exec(db, "PRAGMA synchronous=NORMAL");
  }
  sqlite::exec(db, "BEGIN");
  sqlite::exec(db, recordSchemaSql());
  sqlite::exec(db, "PRAGMA user_version=" + std::to_string(kRecordSchemaVersion));

  auto run = sqlite::prepare(db, "INSERT INTO run (id, program, arguments, seed, arena, arena_source, "
                                 "started_at, duration_requested, sample_interval, base_stations, "
                                 "speed_asked, speed, transport) "
                                 "VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const std::vector<std::string> arguments(
      start.command.empty() ? start.command.begin() : start.command.begin() + 1, start.command.end());
  sqlite::bindText(run.get(), 1, start.command.empty() ? std::string() : start.command.front());
  sqlite::bindText(run.get(), 2, nlohmann::json(arguments).dump());
  // SQLite's integers are signed: a seed of 2^63 or more reads back negative (see docs/record.md).
  sqlite3_bind_int64(run.get(), 3, static_cast<sqlite3_int64>(start.seed));
  sqlite::bindText(run.get(), 4, arenaToJson(spec));
  sqlite::bindText(run.get(), 5, start.arenaSource);
  sqlite::bindText(run.get(), 6, utcNow());
  sqlite::bindOptional(run.get(), 7, start.durationRequested);
  sqlite3_bind_double(run.get(), 8, sampleInterval());
  sqlite3_bind_int(run.get(), 9, start.baseStations);
  sqlite::bindText(run.get(), 10, start.speedAsked);
  sqlite3_bind_double(run.get(), 11, start.speed);
  sqlite::bindText(run.get(), 12, start.transport);
  sqlite::run(db, run.get());

  auto robot = sqlite::prepare(db, "INSERT INTO robot (address, place, start_x, start_y, start_heading, "
                                   "answer_loss, battery_start_adc) VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (std::size_t i = 0; i < spec.robots.size(); ++i) {
    const RobotPlacement &r = spec.robots[i];
    sqlite3_bind_int(robot.get(), 1, r.address);
    sqlite3_bind_int64(robot.get(), 2, static_cast<sqlite3_int64>(i));
    sqlite3_bind_double(robot.get(), 3, r.position.x);
    sqlite3_bind_double(robot.get(), 4, r.position.y);
    sqlite3_bind_double(robot.get(), 5, normaliseDeg(r.headingDeg));
    sqlite3_bind_double(robot.get(), 6, r.answerLoss);
    sqlite3_bind_double(robot.get(), 7, r.batteryAdc);
    sqlite::run(db, robot.get());
  }
  sqlite::exec(db, "COMMIT");

  insertSample_ = sqlite::prepare(
      db,
      "INSERT INTO sample VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insertEvent_ = sqlite::prepare(db, "INSERT INTO event VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  updateDropped_ = sqlite::prepare(db, "UPDATE run SET samples_dropped = ?, events_dropped = ? WHERE id = 1");
  thread_ = std::jthread([this](const std::stop_token &stop) { writeLoop(stop); });
}

RecordWriter::~RecordWriter() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool RecordWriter::wantsSample(std::uint16_t robotIndex, double time) noexcept {
  if (robotIndex >= due_.size()) return false;
  double &due = due_[robotIndex];
  if (time < due) return false;
  // The next one is due an interval after this one was due, or after the interval before now when
  // the robot has not been exchanged for a while: late exchanges are made up for, and the rate
  // never exceeds one sample an interval over any stretch of time.
  const double spacing = sampleInterval();
  due = std::max(due, time - spacing) + spacing;
  return true;
}

void RecordWriter::published(const RobotSnapshot &robot) noexcept {
  if (robot.robotIndex >= latest_.size()) return;
  latest_[robot.robotIndex] = robot;
  if (robot.cause != SnapshotCause::Exchange || !wantsSample(robot.robotIndex, robot.time)) return;
  if (!samples_.push(robot)) samplesDropped_.fetch_add(1, std::memory_order_relaxed);
}

void RecordWriter::happened(const WorldEvent &event) noexcept {
  // A program that toggles a mode at every exchange, or a radio that loses every other answer,
  // makes events as fast as samples: they share the same bound.
  const double now = std::max(event.time, eventBudgetTime_);
  eventBudget_ =
      std::min(kRecordRowsPerSecond, eventBudget_ + (now - eventBudgetTime_) * kRecordRowsPerSecond);
  eventBudgetTime_ = now;
  if (eventBudget_ < 1 || !events_.push(event)) {
    eventsDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  eventBudget_ -= 1;
}

void RecordWriter::writeLoop(const std::stop_token &stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wakeMutex_);
      wake_.wait_for(lock, stop, kWritePeriod, [] { return false; });
    }
    writePending();
  }
  // What came in since the last transaction, also when the stop came before the first one.
  writePending();
}

void RecordWriter::flush() {
  if (db_) writePending();
}

void RecordWriter::writePending() {
  const std::lock_guard one(writing_);
  sqlite3 *db = db_.get();
  if (!failure_.empty()) {
    // The disk refused an earlier transaction: what arrives now is dropped, and counted.
    samplesDropped_.fetch_add(samples_.drain([](const RobotSnapshot &) {}), std::memory_order_relaxed);
    eventsDropped_.fetch_add(events_.drain([](const WorldEvent &) {}), std::memory_order_relaxed);
    return;
  }
  try {
    sqlite::exec(db, "BEGIN");
    const std::size_t n = samples_.drain([&](const RobotSnapshot &s) { writeSample(s); });
    eventsInMemory_ += events_.drain([&](const WorldEvent &e) { writeEvent(e); });
    writeDropped();
    sqlite::exec(db, "COMMIT");
    written_.fetch_add(n, std::memory_order_relaxed);
    rowsInMemory_ += n;
    if (inMemory_) thinInMemory();
  } catch (const std::exception &e) {
    failure_ = e.what();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void RecordWriter::thinInMemory() {
  sqlite3 *db = db_.get();
  // Every other row of each robot, counted in its own time order: the first stays.
  if (rowsInMemory_ > kInMemoryRecordRows) {
    sqlite::exec(db, "DELETE FROM sample WHERE rowid IN (SELECT rowid FROM (SELECT rowid, row_number() OVER "
                     "(PARTITION BY address ORDER BY rowid) AS n FROM sample) WHERE n % 2 = 0)");
    rowsInMemory_ = static_cast<std::uint64_t>(sqlite3_changes64(db)) > rowsInMemory_
                        ? 0
                        : rowsInMemory_ - static_cast<std::uint64_t>(sqlite3_changes64(db));
    interval_.store(2 * sampleInterval(), std::memory_order_relaxed);
    auto update = sqlite::prepare(db, "UPDATE run SET sample_interval = ? WHERE id = 1");
    sqlite3_bind_double(update.get(), 1, sampleInterval());
    sqlite::run(db, update.get());
  }
  // Events of every kind alike; the end figures of the robot table count them all the same.
  if (eventsInMemory_ > kInMemoryRecordRows) {
    sqlite::exec(db, "DELETE FROM event WHERE rowid IN (SELECT rowid FROM (SELECT rowid, row_number() OVER "
                     "(PARTITION BY address ORDER BY rowid) AS n FROM event) WHERE n % 2 = 0)");
    const auto gone = static_cast<std::uint64_t>(sqlite3_changes64(db));
    eventsInMemory_ = gone > eventsInMemory_ ? 0 : eventsInMemory_ - gone;
  }
}

// As they change, so that the record of a run that was killed says what it lost.
void RecordWriter::writeDropped() {
  const std::uint64_t samples = samplesDropped_.load(std::memory_order_relaxed);
  const std::uint64_t events = eventsDropped_.load(std::memory_order_relaxed);
  if (samples == samplesDroppedWritten_ && events == eventsDroppedWritten_) return;
  sqlite3_bind_int64(updateDropped_.get(), 1, static_cast<sqlite3_int64>(samples));
  sqlite3_bind_int64(updateDropped_.get(), 2, static_cast<sqlite3_int64>(events));
  sqlite::run(db_.get(), updateDropped_.get());
  samplesDroppedWritten_ = samples;
  eventsDroppedWritten_ = events;
}

void RecordWriter::writeSample(const RobotSnapshot &s) {
  sqlite3_stmt *st = insertSample_.get();
  int c = 1;
  sqlite3_bind_double(st, c++, s.time);
  sqlite3_bind_int(st, c++, s.address);
  sqlite3_bind_double(st, c++, s.position.x);
  sqlite3_bind_double(st, c++, s.position.y);
  sqlite3_bind_double(st, c++, s.headingDeg);
  sqlite3_bind_int(st, c++, s.leftSpeed);
  sqlite3_bind_int(st, c++, s.rightSpeed);
  sqlite3_bind_double(st, c++, s.leftMmPerS);
  sqlite3_bind_double(st, c++, s.rightMmPerS);
  for (const std::uint8_t v : s.colour) sqlite3_bind_int(st, c++, v);
  for (const float v : s.proximity) sqlite3_bind_int64(st, c++, counts(v));
  for (const float v : s.ambient) sqlite3_bind_int64(st, c++, counts(v));
  for (const float v : s.ground) sqlite3_bind_int64(st, c++, counts(v));
  sqlite3_bind_int64(st, c++, std::lround(std::clamp(s.batteryAdc, 0.0, 4095.0)));
  sqlite3_bind_int(st, c++, s.answered ? 1 : 0);
  sqlite3_bind_double(st, c++, s.odometryXMm);
  sqlite3_bind_double(st, c++, s.odometryYMm);
  sqlite3_bind_double(st, c++, s.odometryThetaDeg);
  sqlite3_bind_int64(st, c++, s.leftSteps);
  sqlite3_bind_int64(st, c++, s.rightSteps);
  for (const float v : s.acceleration)
    sqlite3_bind_int64(st, c++, std::lround(std::clamp(v, -32768.0F, 32767.0F)));
  sqlite3_bind_int(st, c++, s.flags0);
  sqlite3_bind_int(st, c++, s.flags1);
  sqlite3_bind_int(st, c++, s.station);
  sqlite::run(db_.get(), st);
}

void RecordWriter::writeEvent(const WorldEvent &e) {
  sqlite3_stmt *st = insertEvent_.get();
  sqlite3_bind_double(st, 1, e.time);
  sqlite3_bind_int(st, 2, e.address);
  sqlite::bindText(st, 3, eventKindName(e.kind));
  sqlite3_bind_double(st, 4, e.position.x);
  sqlite3_bind_double(st, 5, e.position.y);
  switch (e.contact) {
  case ContactKind::None:
    break;
  case ContactKind::Robot:
    sqlite::bindText(st, 6, "robot");
    sqlite3_bind_int64(st, 7, e.other);
    break;
  case ContactKind::Wall:
    sqlite::bindText(st, 6, "wall");
    sqlite::bindText(st, 8, wallName(e.other));
    break;
  case ContactKind::Obstacle:
    sqlite::bindText(st, 6, "obstacle");
    sqlite::bindText(st, 8, e.other < spec_.obstacles.size() ? spec_.obstacles[e.other].name : "obstacle");
    break;
  }
  if (e.kind == WorldEventKind::AnswersLost) {
    sqlite3_bind_double(st, 9, e.until);
    sqlite3_bind_int64(st, 10, e.count);
  }
  sqlite::run(db_.get(), st);
}

void RecordWriter::finish(const RecordedRunEnd &end) {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  writePending();
  if (!failure_.empty()) throw std::runtime_error(failure_);
  sqlite3 *db = db_.get();
  sqlite::exec(db, "BEGIN");
  auto run = sqlite::prepare(
      db,
      "UPDATE run SET ended = 1, wall_seconds = ?, simulated_seconds = ?, exit_status = ?, ended_how = ?, "
      "program_exit_code = ?, program_signal = ?, exchanges = ?, exchanges_per_second = ?, "
      "slowest_second = ?, simulator_cpu_seconds = ?, program_cpu_seconds = ?, unknown_addresses = ?, "
      "samples_dropped = ?, events_dropped = ?, seconds_lost = ?, speed_kept = ? WHERE id = 1");
  sqlite3_bind_double(run.get(), 1, end.wallSeconds);
  sqlite3_bind_double(run.get(), 2, end.simulatedSeconds);
  sqlite3_bind_int(run.get(), 3, end.exitStatus);
  sqlite::bindText(run.get(), 4, end.endedHow);
  sqlite::bindOptional(run.get(), 5, end.programExitCode);
  sqlite::bindOptional(run.get(), 6, end.programSignal);
  sqlite3_bind_int64(run.get(), 7, static_cast<sqlite3_int64>(end.exchanges));
  sqlite3_bind_double(run.get(), 8, end.exchangesPerSecond);
  sqlite::bindOptional(run.get(), 9, end.slowestSecond);
  sqlite3_bind_double(run.get(), 10, end.simulatorCpuSeconds);
  sqlite3_bind_double(run.get(), 11, end.programCpuSeconds);
  sqlite::bindText(run.get(), 12, nlohmann::json(end.unknownAddresses).dump());
  sqlite3_bind_int64(run.get(), 13, static_cast<sqlite3_int64>(samplesDropped_.load()));
  sqlite3_bind_int64(run.get(), 14, static_cast<sqlite3_int64>(eventsDropped_.load()));
  sqlite3_bind_double(run.get(), 15, end.secondsLost);
  sqlite3_bind_double(run.get(), 16, end.speedKept);
  sqlite::run(db, run.get());

  auto robot = sqlite::prepare(
      db, "UPDATE robot SET distance_mm = ?, collisions = ?, commands_received = ?, answers_given = ?, "
          "answers_lost = ?, battery_end_adc = ?, battery_end_percent = ?, fell_off = ?, end_x = ?, "
          "end_y = ?, end_heading = ? WHERE address = ?");
  for (const auto &latest : latest_) {
    if (!latest) continue;
    const RobotSnapshot &r = *latest;
    sqlite3_bind_double(robot.get(), 1, r.distanceMm);
    sqlite3_bind_int64(robot.get(), 2, r.collisions);
    sqlite3_bind_int64(robot.get(), 3, static_cast<sqlite3_int64>(r.commandsReceived));
    sqlite3_bind_int64(robot.get(), 4, static_cast<sqlite3_int64>(r.answersGiven));
    sqlite3_bind_int64(robot.get(), 5, static_cast<sqlite3_int64>(r.answersLost));
    sqlite3_bind_double(robot.get(), 6, r.batteryAdc);
    sqlite3_bind_int(robot.get(), 7, batteryPercent(r.batteryAdc));
    sqlite3_bind_int(robot.get(), 8, r.fallen ? 1 : 0);
    sqlite3_bind_double(robot.get(), 9, r.position.x);
    sqlite3_bind_double(robot.get(), 10, r.position.y);
    sqlite3_bind_double(robot.get(), 11, r.headingDeg);
    sqlite3_bind_int(robot.get(), 12, r.address);
    sqlite::run(db, robot.get());
  }
  sqlite::exec(db, "COMMIT");
  // After the end is committed: a record is whole without its indexes, which only make per-robot
  // queries quick, and a signal while they are made leaves a record that says how the run ended.
  sqlite::exec(db, recordIndexSql());
  // Every statement is finalised before the connection closes, or the close fails as busy.
  run.reset();
  robot.reset();
  insertSample_.reset();
  insertEvent_.reset();
  updateDropped_.reset();
  // Back to a rollback journal, so that one file remains: best effort. A reader that holds the
  // record open (docs/record.md invites them) keeps the switch from taking its lock; the record is
  // complete all the same, and reads as it is, with its -wal file beside it.
  if (inMemory_) return; // read from where it is (takeInMemoryRecord)
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  if (sqlite3_close(db_.release()) != SQLITE_OK) throw std::runtime_error("closing the record failed");
}

void markRecordInterrupted(const std::filesystem::path &path, int exitStatus) noexcept {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 500);
    const std::string sql =
        "UPDATE run SET ended_how = 'interrupted', exit_status = " + std::to_string(exitStatus) +
        " WHERE id = 1";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

PreparedInterruptMark::PreparedInterruptMark(const std::filesystem::path &path) noexcept {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    return;
  }
  sqlite3_busy_timeout(db_, 500);
  // The file's own journal form stays: this connection alone keeps its journal in memory.
  sqlite3_exec(db_, "PRAGMA journal_mode=MEMORY", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "UPDATE run SET ended_how = 'interrupted', exit_status = ? WHERE id = 1", -1,
                         &update_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(update_);
    update_ = nullptr;
  }
}

PreparedInterruptMark::~PreparedInterruptMark() {
  sqlite3_finalize(update_);
  // Unwritten, the transaction is rolled back as the connection closes.
  sqlite3_close(db_);
}

void PreparedInterruptMark::write(int exitStatus) noexcept {
  if (update_ == nullptr) return;
  sqlite3_bind_int(update_, 1, exitStatus);
  if (sqlite3_step(update_) == SQLITE_DONE) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(update_);
  update_ = nullptr;
}

std::optional<RecordReader> RecordWriter::takeInMemoryRecord() {
  if (!inMemory_ || !db_ || thread_.joinable()) return std::nullopt;
  return RecordReader::over(std::move(db_));
}

} // namespace swarmlink::sim
