/*
 * Opens the SQLite record of a run read-only and turns its rows into plain structs. Opening
 * settles whether the file is a record of a readable version, and the version kept from there
 * decides which columns each later query may name. Columns that an older record lacks are replaced
 * in the SELECT by literals, so the code that unpacks a row finds every value at the same position
 * whatever the version. Failures while opening come back as a reason in text; failures while
 * reading rows go to sqlite::fail.
 */
#include "record-reader.h"

#include "arena-file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace swarmlink::sim {

namespace {

constexpr const char *kSampleColumns =
    "time, address, x, y, heading, left_speed, right_speed, left_mm_s, right_mm_s, red, green, blue, "
    "prox0, prox1, prox2, prox3, prox4, prox5, prox6, prox7, "
    "ambient0, ambient1, ambient2, ambient3, ambient4, ambient5, ambient6, ambient7, "
    "ground0, ground1, ground2, ground3, battery, answered, ";
// What version 2 added; a version 1 record reads as a robot that never moved its odometry or steps,
// lying flat, with no flag set.
constexpr const char *kSampleColumnsSince2 =
    "odometry_x, odometry_y, odometry_heading, left_steps, right_steps, acc_x, acc_y, acc_z, flags0, flags1";
// One literal for each of the ten columns above, in the same order: the eighth, 1024, lands in
// acc_z.
constexpr const char *kSampleColumnsBefore2 = "0, 0, 0, 0, 0, 0, 0, 1024, 0, 0";
// What version 3 added: the records before had one base station.
constexpr const char *kSampleColumnsSince3 = ", station";
// Begins with a comma like its counterpart, since it is appended after either form of the version
// 2 part.
constexpr const char *kSampleColumnsBefore3 = ", 1";
constexpr const char *kRobotColumnsSince2 = "end_x, end_y, end_heading";
// NULL rather than 0, so that an old record gives no end pose instead of one at the origin.
constexpr const char *kRobotColumnsBefore2 = "NULL, NULL, NULL";

// SQLite compares with infinities as expected, but binds them as NULL on some builds: clamp.
double bound(double t) { return std::clamp(t, -1e300, 1e300); }

// Keeps a NULL column apart from a stored zero: no value stays no value. The cast does not check
// the range, so T must be wide enough for what the column holds; for bool, anything but zero is
// true.
template <class T> std::optional<T> narrowed(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

// Unpacks the current row of a statement whose columns are those of the sample lists above. The
// counter c moves on by one at each read, so the order of these statements is the order of the
// columns.
RecordedSample sampleFrom(sqlite3_stmt *st, const std::map<std::uint16_t, std::uint16_t> &places) {
  RecordedSample s;
  int c = 0;
  s.time = sqlite3_column_double(st, c++);
  s.address = static_cast<std::uint16_t>(sqlite3_column_int(st, c++));
  const auto place = places.find(s.address);
  // A sample row carries only the address; the place comes from the robot table. An address
  // without a robot row gets index 0, so only the address tells it from the robot in place 0.
  s.robotIndex = place == places.end() ? 0 : place->second;
  s.position.x = sqlite3_column_double(st, c++);
  s.position.y = sqlite3_column_double(st, c++);
  s.headingDeg = sqlite3_column_double(st, c++);
  s.leftSpeed = sqlite3_column_int(st, c++);
  s.rightSpeed = sqlite3_column_int(st, c++);
  s.leftMmPerS = sqlite3_column_double(st, c++);
  s.rightMmPerS = sqlite3_column_double(st, c++);
  for (auto &v : s.colour) v = static_cast<std::uint8_t>(sqlite3_column_int(st, c++));
  for (auto &v : s.proximity) v = static_cast<float>(sqlite3_column_int(st, c++));
  for (auto &v : s.ambient) v = static_cast<float>(sqlite3_column_int(st, c++));
  for (auto &v : s.ground) v = static_cast<float>(sqlite3_column_int(st, c++));
  s.batteryAdc = sqlite3_column_double(st, c++);
  s.answered = sqlite3_column_int(st, c++) != 0;
  // Not a column of the record: every row read back is given this cause.
  s.cause = SnapshotCause::Exchange;
  s.odometryXMm = sqlite3_column_double(st, c++);
  s.odometryYMm = sqlite3_column_double(st, c++);
  s.odometryThetaDeg = sqlite3_column_double(st, c++);
  s.leftSteps = static_cast<std::int32_t>(sqlite3_column_int64(st, c++));
  s.rightSteps = static_cast<std::int32_t>(sqlite3_column_int64(st, c++));
  for (auto &v : s.acceleration) v = static_cast<float>(sqlite3_column_int(st, c++));
  s.flags0 = static_cast<std::uint8_t>(sqlite3_column_int(st, c++));
  s.flags1 = static_cast<std::uint8_t>(sqlite3_column_int(st, c++));
  // Clamped while still an int, because the cast to eight bits would wrap: 300 becomes
  // kMaxBaseStations here, not 44.
  s.station = static_cast<std::uint8_t>(std::clamp(sqlite3_column_int(st, c++), 0, kMaxBaseStations));
  return s;
}

} // namespace

// The only failures that leave as a return value are those found here: nullopt, with the reason in
// *error if the caller gave one.
std::optional<RecordReader> RecordReader::open(const std::filesystem::path &path, std::string *error) {
  const auto failed = [&](const std::string &why) -> std::optional<RecordReader> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::error_code ec;
  // The overload with an error code does not throw, which matters because the try block starts
  // only further down. It follows symbolic links, so a link to a record is accepted.
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return failed("no such file");
  if (std::filesystem::is_directory(status)) return failed("is a directory");
  // Opening a pipe or a device waits for whoever is at its other end, perhaps for ever, and
  // umockdev's preload library keeps signals away meanwhile: a record is a file.
  if (!std::filesystem::is_regular_file(status)) return failed("is not a regular file");
  try {
    // Without the create flag SQLite never makes a new database at the path, and the full mutex
    // lets it serialise threads that share the connection.
    auto db = sqlite::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
    auto version = sqlite::prepare(db.get(), "PRAGMA user_version");
    // SQLite reads the file lazily, so one that is not a database is noticed at the first query,
    // not at the opening.
    if (sqlite3_step(version.get()) != SQLITE_ROW) return failed(sqlite3_errmsg(db.get()));
    const int v = sqlite3_column_int(version.get(), 0);
    // SQLite reports 0 for a database whose user_version was never set, so this means some other
    // database rather than an old record.
    if (v == 0) return failed("no record of a swarmsim run");
    if (v < kOldestReadableRecordSchema || v > kRecordSchemaVersion)
      return failed("a record of version " + std::to_string(v) + "; this swarmsim reads versions " +
                    std::to_string(kOldestReadableRecordSchema) + " to " +
                    std::to_string(kRecordSchemaVersion));
    version.reset();
    // The run table is written in the record's first transaction: a file without it is no record.
    auto run = sqlite::prepare(db.get(), "SELECT count(*) FROM run");
    // Exactly one row is required, since run() later fetches a single row and takes it for the
    // whole run.
    if (sqlite3_step(run.get()) != SQLITE_ROW || sqlite3_column_int(run.get(), 0) != 1)
      return failed("no record of a swarmsim run");
    // The statement was stepped to its row but not to its end, so it is let go before the
    // connection moves into the reader.
    run.reset();
    return RecordReader(std::move(db), v);
  } catch (const std::runtime_error &e) {
    return failed(e.what());
  }
}

// The numbers below are positions in this SELECT, 0 to 28, so a new column belongs at the end. For
// a version 2 record, position 23 is the stored seconds_lost, while 24 to 28 are the literals 1,
// '1', 1, 1 and 'usb'.
RecordedRun RecordReader::run() const {
  auto st = sqlite::prepare(
      db_.get(), "SELECT program, arguments, seed, arena, arena_source, started_at, duration_requested, "
                 "sample_interval, ended, wall_seconds, simulated_seconds, exit_status, ended_how, "
                 "program_exit_code, program_signal, exchanges, exchanges_per_second, slowest_second, "
                 "simulator_cpu_seconds, program_cpu_seconds, unknown_addresses, samples_dropped, "
                 "events_dropped, " +
                     std::string(version_ >= 2 ? "seconds_lost" : "NULL") +
                     (version_ >= 3 ? ", base_stations" : ", 1") +
                     (version_ >= 4 ? ", speed_asked, speed, speed_kept, transport" : ", '1', 1, 1, 'usb'") +
                     " FROM run WHERE id = 1");
  if (sqlite3_step(st.get()) != SQLITE_ROW) sqlite::fail(db_.get(), "reading the run");
  RecordedRun r;
  sqlite3_stmt *s = st.get();
  r.command.push_back(sqlite::columnText(s, 0));
  // With exceptions turned off, malformed text gives a discarded value that is no array, so the
  // command is then just the program's name.
  const auto arguments = nlohmann::json::parse(sqlite::columnText(s, 1), nullptr, false);
  if (arguments.is_array())
    for (const auto &a : arguments)
      if (a.is_string()) r.command.push_back(a.get<std::string>());
  // SQLite integers are signed, so a seed above 2^63 - 1 is held as a negative number; the cast
  // brings it back, -1 becoming 2^64 - 1.
  r.seed = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
  r.arenaJson = sqlite::columnText(s, 3);
  r.arenaSource = sqlite::columnText(s, 4);
  r.startedAt = sqlite::columnText(s, 5);
  // sqlite::columnDouble and sqlite::columnInt keep NULL as no value, where the plain
  // sqlite3_column calls turn it into 0. Use them for any figure whose absence must show.
  r.durationRequested = sqlite::columnDouble(s, 6);
  r.sampleInterval = sqlite3_column_double(s, 7);
  r.ended = sqlite3_column_int(s, 8) != 0;
  r.wallSeconds = sqlite::columnDouble(s, 9);
  r.simulatedSeconds = sqlite::columnDouble(s, 10);
  r.exitStatus = narrowed<int>(sqlite::columnInt(s, 11));
  r.endedHow = sqlite::columnText(s, 12);
  r.programExitCode = narrowed<int>(sqlite::columnInt(s, 13));
  r.programSignal = narrowed<int>(sqlite::columnInt(s, 14));
  r.exchanges = narrowed<std::uint64_t>(sqlite::columnInt(s, 15));
  r.exchangesPerSecond = sqlite::columnDouble(s, 16);
  r.slowestSecond = narrowed<std::uint32_t>(sqlite::columnInt(s, 17));
  r.simulatorCpuSeconds = sqlite::columnDouble(s, 18);
  r.programCpuSeconds = sqlite::columnDouble(s, 19);
  // Entries that are not unsigned numbers of at most 0xFFFF are skipped one by one: from [4097,
  // -1, 70000] only 4097 is kept.
  const auto unknown = nlohmann::json::parse(sqlite::columnText(s, 20), nullptr, false);
  if (unknown.is_array())
    for (const auto &a : unknown)
      if (a.is_number_unsigned() && a.get<unsigned>() <= 0xFFFF)
        r.unknownAddresses.push_back(static_cast<std::uint16_t>(a.get<unsigned>()));
  r.samplesDropped = static_cast<std::uint64_t>(sqlite3_column_int64(s, 21));
  r.eventsDropped = static_cast<std::uint64_t>(sqlite3_column_int64(s, 22));
  r.secondsLost = sqlite::columnDouble(s, 23);
  // A NULL reads as 0 and so becomes 1: callers can count on at least one base station.
  r.baseStations = std::clamp(sqlite3_column_int(s, 24), 1, kMaxBaseStations);
  r.speedAsked = sqlite::columnText(s, 25);
  // Never below 1, so a NULL or a zero reads as real time.
  r.speed = std::max(1.0, sqlite3_column_double(s, 26));
  r.speedKept = sqlite::columnDouble(s, 27);
  r.transport = sqlite::columnText(s, 28);
  return r;
}

// Robots in order of place. The figures that may be NULL stay without a value, so a robot with no
// recorded distance differs from one that stood still.
std::vector<RecordedRobot> RecordReader::robots() const {
  auto st = sqlite::prepare(
      db_.get(), std::string("SELECT address, place, start_x, start_y, start_heading, answer_loss, "
                             "battery_start_adc, distance_mm, collisions, commands_received, answers_given, "
                             "answers_lost, battery_end_adc, battery_end_percent, fell_off, ") +
                     (version_ >= 2 ? kRobotColumnsSince2 : kRobotColumnsBefore2) +
                     " FROM robot ORDER BY place");
  std::vector<RecordedRobot> robots;
  int status = 0;
  while ((status = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_stmt *s = st.get();
    RecordedRobot r;
    r.address = static_cast<std::uint16_t>(sqlite3_column_int(s, 0));
    r.place = static_cast<std::size_t>(sqlite3_column_int64(s, 1));
    r.startPosition = {sqlite3_column_double(s, 2), sqlite3_column_double(s, 3)};
    r.startHeadingDeg = sqlite3_column_double(s, 4);
    r.answerLoss = sqlite3_column_double(s, 5);
    r.batteryStartAdc = sqlite3_column_double(s, 6);
    r.distanceMm = sqlite::columnDouble(s, 7);
    r.collisions = narrowed<unsigned>(sqlite::columnInt(s, 8));
    r.commandsReceived = narrowed<std::uint64_t>(sqlite::columnInt(s, 9));
    r.answersGiven = narrowed<std::uint64_t>(sqlite::columnInt(s, 10));
    r.answersLost = narrowed<std::uint64_t>(sqlite::columnInt(s, 11));
    r.batteryEndAdc = sqlite::columnDouble(s, 12);
    r.batteryEndPercent = narrowed<int>(sqlite::columnInt(s, 13));
    r.fellOff = narrowed<bool>(sqlite::columnInt(s, 14));
    const auto endX = sqlite::columnDouble(s, 15), endY = sqlite::columnDouble(s, 16);
    // A position needs both coordinates; if either is NULL there is none.
    if (endX && endY) r.endPosition = Vec2{*endX, *endY};
    r.endHeadingDeg = sqlite::columnDouble(s, 17);
    robots.push_back(r);
  }
  // The loop stops at any status but a row. Only SQLITE_DONE means that the table was read to its
  // end, so an error midway is not taken for a shorter list.
  if (status != SQLITE_DONE) sqlite::fail(db_.get(), "reading the robots");
  return robots;
}

// An aggregate over an empty table still returns one row, with NULL in it. No samples therefore
// shows in the values, not in the step's status.
std::optional<TimeWindow> RecordReader::sampleTimes() const {
  auto st = sqlite::prepare(db_.get(), "SELECT min(time), max(time) FROM sample");
  if (sqlite3_step(st.get()) != SQLITE_ROW) sqlite::fail(db_.get(), "reading the samples");
  const auto first = sqlite::columnDouble(st.get(), 0);
  const auto last = sqlite::columnDouble(st.get(), 1);
  if (!first || !last) return std::nullopt;
  return TimeWindow{*first, *last};
}

// Hands over one row at a time, so a long run need not fit in memory. Both ends of the window are
// included.
void RecordReader::forEachSample(std::optional<std::uint16_t> address, TimeWindow window,
                                 const std::function<void(const RecordedSample &)> &visit) const {
  // Built once before the query, so that finding a sample's place costs a map lookup and not a
  // query for each row.
  std::map<std::uint16_t, std::uint16_t> places;
  for (const RecordedRobot &r : robots()) places[r.address] = static_cast<std::uint16_t>(r.place);
  // Rows go in as the exchanges happen, so the row order is the time order.
  const std::string sql = std::string("SELECT ") + kSampleColumns +
                          (version_ >= 2 ? kSampleColumnsSince2 : kSampleColumnsBefore2) +
                          (version_ >= 3 ? kSampleColumnsSince3 : kSampleColumnsBefore3) +
                          " FROM sample WHERE time >= ? AND time <= ?" +
                          (address ? " AND address = ? ORDER BY time, rowid" : " ORDER BY rowid");
  auto st = sqlite::prepare(db_.get(), sql);
  // An open-ended window has infinite ends, which become -1e300 and 1e300, still beyond any time
  // of a run.
  sqlite3_bind_double(st.get(), 1, bound(window.from));
  sqlite3_bind_double(st.get(), 2, bound(window.to));
  // The third placeholder is in the SQL only when an address was given, so this condition must
  // match the one that built the text.
  if (address) sqlite3_bind_int(st.get(), 3, *address);
  int status = 0;
  while ((status = sqlite3_step(st.get())) == SQLITE_ROW) visit(sampleFrom(st.get(), places));
  if (status != SQLITE_DONE) sqlite::fail(db_.get(), "reading the samples");
}

// Collects the whole selection in memory; forEachSample suits a caller that needs each row only
// once.
std::vector<RecordedSample> RecordReader::samples(std::optional<std::uint16_t> address,
                                                  TimeWindow window) const {
  std::vector<RecordedSample> result;
  forEachSample(address, window, [&](const RecordedSample &s) { result.push_back(s); });
  return result;
}

// Takes the same inclusive window and optional address as forEachSample, but sorts by time in
// either case; rowid keeps events of the same instant in the order they were stored.
std::vector<RecordedEvent> RecordReader::events(std::optional<std::uint16_t> address,
                                                TimeWindow window) const {
  const std::string sql =
      std::string("SELECT time, address, kind, x, y, hit, hit_robot, hit_name, until, count FROM event "
                  "WHERE time >= ? AND time <= ?") +
      (address ? " AND address = ?" : "") + " ORDER BY time, rowid";
  auto st = sqlite::prepare(db_.get(), sql);
  sqlite3_bind_double(st.get(), 1, bound(window.from));
  sqlite3_bind_double(st.get(), 2, bound(window.to));
  if (address) sqlite3_bind_int(st.get(), 3, *address);
  std::vector<RecordedEvent> events;
  int status = 0;
  while ((status = sqlite3_step(st.get())) == SQLITE_ROW) {
    sqlite3_stmt *s = st.get();
    RecordedEvent e;
    e.time = sqlite3_column_double(s, 0);
    e.address = static_cast<std::uint16_t>(sqlite3_column_int(s, 1));
    e.kind = sqlite::columnText(s, 2);
    e.position = {sqlite3_column_double(s, 3), sqlite3_column_double(s, 4)};
    e.hit = sqlite::columnText(s, 5);
    // Like until and count below, has a value only where the column is not NULL, so robot address
    // 0 is not confused with no robot.
    e.hitRobot = narrowed<std::uint16_t>(sqlite::columnInt(s, 6));
    e.hitName = sqlite::columnText(s, 7);
    e.until = sqlite::columnDouble(s, 8);
    e.count = narrowed<std::uint32_t>(sqlite::columnInt(s, 9));
    events.push_back(std::move(e));
  }
  if (status != SQLITE_DONE) sqlite::fail(db_.get(), "reading the events");
  return events;
}

// Parses the arena text stored in the record itself, so the arena file of the run is not needed.
// *error is for parseArena; trouble reading the run row goes through sqlite::fail in run().
std::optional<ArenaSpec> recordedArena(const RecordReader &record, std::string *error) {
  return parseArena(record.run().arenaJson, error);
}

} // namespace swarmlink::sim
