// The time-series record of a run: a World driven by hand with known motion, its observer writing
// the record, and the record read back through the reader that replay and plot use.
#include "record-reader.h"
#include "record-writer.h"
#include "run-summary.h"

#include "base-station-model.h"
#include "world.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace swarmlink::sim {
namespace {

namespace fs = std::filesystem;

class SimRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sim-record-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

RobotPlacement at(std::uint16_t address, double x, double y, double headingDeg = 0) {
  RobotPlacement r;
  r.address = address;
  r.position = {x, y};
  r.headingDeg = headingDeg;
  return r;
}

ArenaSpec emptyArena(std::vector<RobotPlacement> robots) {
  ArenaSpec spec;
  spec.width = 2000;
  spec.height = 1500;
  spec.lights.clear();
  spec.robots = std::move(robots);
  return spec;
}

std::uint8_t speedByte(int v) {
  return v >= 0 ? static_cast<std::uint8_t>(v | 0x80) : static_cast<std::uint8_t>((-v) & 0x7F);
}

// A command packet with up to four robots driving at left/right speed units.
std::vector<std::uint8_t> drivePacket(std::span<const std::uint16_t> addresses, int left, int right,
                                      std::uint8_t flags0 = 0) {
  std::vector<std::uint8_t> p(64, 0);
  p[0] = 0x27;
  for (std::size_t k = 0; k < addresses.size() && k < 4; ++k) {
    const std::size_t b = 1 + 15 * k;
    p[b + 3] = flags0;
    p[b + 4] = speedByte(right);
    p[b + 5] = speedByte(left);
    p[b + 13] = static_cast<std::uint8_t>(addresses[k] >> 8);
    p[b + 14] = static_cast<std::uint8_t>(addresses[k] & 0xFF);
  }
  return p;
}

RecordedRunEnd endOf(const World &world) {
  RecordedRunEnd end;
  end.simulatedSeconds = world.time();
  end.endedHow = "exited";
  end.unknownAddresses = world.unknownAddresses();
  return end;
}

int userVersion(const fs::path &path) {
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  const int version = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return version;
}

TEST_F(SimRecordTest, RowsOfARobotDrivenStraightHoldItsPositionsAndSpeeds) {
  const std::uint16_t address = 3001;
  World world(emptyArena({at(address, 400, 750, 0)}));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {.command = {"drive", "20"}, .seed = 7});
    world.subscribe(writer);
    const std::uint16_t one[] = {address};
    // Two seconds, one exchange every 4 ms: 20 speed units are 40 mm/s, straight along +x.
    for (int i = 0; i < 500; ++i) {
      station.respond(drivePacket(one, 20, 20));
      world.step(0.004);
    }
    world.publishNow();
    world.unsubscribe(writer);
    writer.finish(endOf(world));
  }
  EXPECT_EQ(userVersion(file), kRecordSchemaVersion);
  std::string why;
  auto record = RecordReader::open(file, &why);
  ASSERT_TRUE(record) << why;
  const RecordedRun run = record->run();
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.command, (std::vector<std::string>{"drive", "20"}));
  EXPECT_EQ(run.seed, 7U);
  ASSERT_TRUE(recordedArena(*record));
  EXPECT_EQ(recordedArena(*record)->robots.at(0).address, address);

  const auto rows = record->samples(address);
  // One robot gets the whole budget of rows, so each of the 500 exchanges is a row.
  ASSERT_EQ(rows.size(), 500U);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const RecordedSample &s = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + " at " + std::to_string(s.time) + " s");
    EXPECT_NEAR(s.time, 0.004 * static_cast<double>(i), 1e-9);
    EXPECT_NEAR(s.position.x, 400 + 40 * s.time, 0.05);
    EXPECT_NEAR(s.position.y, 750, 1e-6);
    EXPECT_NEAR(s.headingDeg, 0, 1e-6);
    EXPECT_EQ(s.leftSpeed, 20);
    EXPECT_EQ(s.rightSpeed, 20);
    EXPECT_DOUBLE_EQ(s.leftMmPerS, 40);
    EXPECT_DOUBLE_EQ(s.rightMmPerS, 40);
    EXPECT_TRUE(s.answered);
    EXPECT_NEAR(s.batteryAdc, 930, 1);
    EXPECT_NEAR(s.ground[0], 850, 1); // the default floor
  }
  const auto robots = record->robots();
  ASSERT_EQ(robots.size(), 1U);
  EXPECT_EQ(robots[0].answersGiven, 500U);
  EXPECT_NEAR(robots[0].distanceMm.value_or(0), 80, 0.5);
  // A window of the samples: 0.5 s to 1 s, both ends included.
  const auto window = record->samples(address, {.from = 0.5, .to = 1.0});
  ASSERT_FALSE(window.empty());
  EXPECT_GE(window.front().time, 0.5);
  EXPECT_LE(window.back().time, 1.0);
  EXPECT_NEAR(static_cast<double>(window.size()), 126, 2);
}

TEST_F(SimRecordTest, AtMostAThousandRowsASecondWhateverTheExchangeRate) {
  // Eight robots exchanged every 4 ms each (two packets at a time): 2000 exchanges a second.
  std::vector<RobotPlacement> robots;
  std::vector<std::uint16_t> addresses;
  for (std::uint16_t i = 0; i < 8; ++i) {
    robots.push_back(at(static_cast<std::uint16_t>(100 + i), 200 + 200.0 * i, 750, 90));
    addresses.push_back(static_cast<std::uint16_t>(100 + i));
  }
  World world(emptyArena(robots));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {});
    world.subscribe(writer);
    for (int i = 0; i < 2500; ++i) { // 10 s
      station.respond(drivePacket(std::span(addresses).first(4), 0, 0));
      station.respond(drivePacket(std::span(addresses).subspan(4), 0, 0));
      world.step(0.004);
    }
    world.publishNow();
    world.unsubscribe(writer);
    writer.finish(endOf(world));
  }
  auto record = RecordReader::open(file);
  ASSERT_TRUE(record);
  const auto rows = record->samples(std::nullopt);
  EXPECT_LE(rows.size(), 10 * 1000 + 8U);
  EXPECT_GE(rows.size(), 10 * 1000 * 95 / 100U);
  // An equal share for each robot, in time order.
  for (const std::uint16_t a : addresses)
    EXPECT_NEAR(static_cast<double>(record->samples(a).size()), 1250, 5);
  for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_LE(rows[i - 1].time, rows[i].time);
}

TEST_F(SimRecordTest, EventsTellCollisionsLostAnswersAndModes) {
  const std::uint16_t a = 0x1234;
  auto spec = emptyArena({at(a, 1900, 750, 0)});
  spec.robots[0].answerLoss = 0.3;
  World world(spec);
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {});
    world.subscribe(writer);
    const std::uint16_t one[] = {a, 0x4444};
    for (int i = 0; i < 500; ++i) { // into the right wall
      station.respond(drivePacket(one, 40, 40));
      world.step(0.004);
    }
    for (int i = 0; i < 50; ++i) { // asleep
      station.respond(drivePacket(std::span(one).first(1), 0, 0, kFlag0Sleep));
      world.step(0.004);
    }
    world.publishNow();
    world.unsubscribe(writer);
    writer.finish(endOf(world));
  }
  auto record = RecordReader::open(file);
  ASSERT_TRUE(record);
  const auto events = record->events(a);
  std::size_t collisions = 0, losses = 0, sleeps = 0;
  std::uint64_t lost = 0;
  for (const RecordedEvent &e : events) {
    if (e.kind == "collision") {
      ++collisions;
      EXPECT_EQ(e.hit, "wall");
      EXPECT_EQ(e.hitName, "right");
      EXPECT_NEAR(e.position.x, 2000 - kRobotRadiusMm, 1);
    } else if (e.kind == "answers lost") {
      ++losses;
      ASSERT_TRUE(e.count && e.until);
      EXPECT_GE(*e.until, e.time);
      lost += *e.count;
    } else if (e.kind == "sleep") {
      ++sleeps;
      EXPECT_GE(e.time, 2.0);
    }
  }
  EXPECT_EQ(collisions, 1U);
  EXPECT_GT(losses, 10U);
  EXPECT_EQ(sleeps, 1U);
  // Every lost exchange is in a run of losses, and the robot table counts the same.
  EXPECT_EQ(lost, record->robots().at(0).answersLost.value_or(0));
  // The addresses no robot has are in the run's figures: 0x4444, and 0 of the packet's empty slots.
  EXPECT_EQ(record->run().unknownAddresses, (std::vector<std::uint16_t>{0, 0x4444}));
}

TEST_F(SimRecordTest, ARecordThatWasNeverFinishedReadsUpToItsLastTransaction) {
  const std::uint16_t a = 77;
  World world(emptyArena({at(a, 400, 750, 0)}));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {});
    world.subscribe(writer);
    const std::uint16_t one[] = {a};
    for (int i = 0; i < 250; ++i) {
      station.respond(drivePacket(one, 10, 10));
      world.step(0.004);
    }
    world.publishNow();
    world.unsubscribe(writer);
    // No finish: the writer goes as it would when swarmsim is killed, after its last transaction.
  }
  std::string why;
  auto record = RecordReader::open(file, &why);
  ASSERT_TRUE(record) << why;
  EXPECT_FALSE(record->run().ended);
  EXPECT_FALSE(record->run().exitStatus);
  EXPECT_EQ(record->samples(a).size(), 250U);
  EXPECT_FALSE(record->robots().at(0).distanceMm);
  // The picture's view still has the track, from the samples.
  const RunSummary run = summariseRecord(*record);
  ASSERT_EQ(run.robots.size(), 1U);
  EXPECT_NEAR(run.robots[0].track.back().position.x, 400 + 20 * 0.996, 0.1);
  EXPECT_NEAR(run.robots[0].distanceMm, 20 * 0.996, 0.1);
}

TEST_F(SimRecordTest, TheReaderRefusesWhatIsNoRecordOfThisVersion) {
  std::string why;
  EXPECT_FALSE(RecordReader::open(dir_ / "missing.sqlite", &why));
  EXPECT_EQ(why, "no such file");
  EXPECT_FALSE(RecordReader::open(dir_, &why));
  EXPECT_EQ(why, "is a directory");
  std::ofstream(dir_ / "text.sqlite") << "this is not a database, just some text that fills a page or so\n";
  EXPECT_FALSE(RecordReader::open(dir_ / "text.sqlite", &why));
  EXPECT_NE(why.find("not a database"), std::string::npos) << why;

  const fs::path file = dir_ / "other.sqlite";
  {
    World world(emptyArena({at(1, 400, 750, 0)}));
    RecordWriter writer(file, world.spec(), {});
    writer.finish(endOf(world));
  }
  ASSERT_TRUE(RecordReader::open(file, &why)) << why;
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_FALSE(RecordReader::open(file, &why));
  EXPECT_NE(why.find("version 99"), std::string::npos) << why;
}

// What version 2 added: the odometry, the step counters, the accelerometer, the flag bytes, and
// the pose at the end.
TEST_F(SimRecordTest, RowsHoldTheOdometryStepsAccelerometerAndFlagBytes) {
  const std::uint16_t address = 3001;
  World world(emptyArena({at(address, 400, 750, 0)}));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {});
    world.subscribe(writer);
    const std::uint16_t one[] = {address};
    for (int i = 0; i < 250; ++i) {
      station.respond(drivePacket(one, 20, 20, kFlag0FrontIRs));
      world.step(0.004);
    }
    world.publishNow();
    world.unsubscribe(writer);
    writer.finish(endOf(world));
  }
  auto record = RecordReader::open(file);
  ASSERT_TRUE(record);
  const auto rows = record->samples(address);
  ASSERT_EQ(rows.size(), 250U);
  const RobotSnapshot now = *world.robot(address);
  const RecordedSample &last = rows.back();
  EXPECT_EQ(last.flags0, kFlag0FrontIRs);
  EXPECT_EQ(last.flags1, 0);
  // The exchange comes before the step: the last row is one step behind the end.
  EXPECT_NEAR(last.odometryXMm, 40 * last.time, 0.5);
  EXPECT_NEAR(last.odometryYMm, 0, 1e-6);
  EXPECT_GT(last.leftSteps, 0);
  EXPECT_EQ(last.leftSteps, last.rightSteps);
  EXPECT_LE(last.leftSteps, now.leftSteps);
  EXPECT_NEAR(last.acceleration[2], kAccCountsPerG, 1); // flat on the floor
  const auto robots = record->robots();
  ASSERT_EQ(robots.size(), 1U);
  ASSERT_TRUE(robots[0].endPosition);
  EXPECT_NEAR(robots[0].endPosition->x, now.position.x, 1e-9);
  EXPECT_NEAR(robots[0].endHeadingDeg.value_or(99), 0, 1e-9);
}

// Records written before version 2 still read: what they lack reads as zeros, the end pose as unknown.
TEST_F(SimRecordTest, ARecordOfVersionOneStillReads) {
  const std::uint16_t address = 3001;
  World world(emptyArena({at(address, 400, 750, 0)}));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {});
    world.subscribe(writer);
    const std::uint16_t one[] = {address};
    for (int i = 0; i < 100; ++i) {
      station.respond(drivePacket(one, 20, 20, kFlag0FrontIRs));
      world.step(0.004);
    }
    world.publishNow();
    world.unsubscribe(writer);
    writer.finish(endOf(world));
  }
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  for (const char *column : {"odometry_x", "odometry_y", "odometry_heading", "left_steps", "right_steps",
                             "acc_x", "acc_y", "acc_z", "flags0", "flags1"}) {
    ASSERT_EQ(sqlite3_exec(db, (std::string("ALTER TABLE sample DROP COLUMN ") + column).c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
  }
  for (const char *column : {"end_x", "end_y", "end_heading"}) {
    ASSERT_EQ(sqlite3_exec(db, (std::string("ALTER TABLE robot DROP COLUMN ") + column).c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
  }
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE sample DROP COLUMN station; ALTER TABLE run DROP COLUMN base_stations",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string why;
  auto record = RecordReader::open(file, &why);
  ASSERT_TRUE(record) << why;
  EXPECT_EQ(record->schemaVersion(), 1);
  const auto rows = record->samples(address);
  ASSERT_EQ(rows.size(), 100U);
  EXPECT_NEAR(rows.back().position.x, 400 + 40 * rows.back().time, 0.05);
  EXPECT_EQ(rows.back().flags0, 0);
  EXPECT_EQ(rows.back().leftSteps, 0);
  const auto robots = record->robots();
  ASSERT_EQ(robots.size(), 1U);
  EXPECT_TRUE(robots[0].distanceMm);
  EXPECT_FALSE(robots[0].endPosition);
}

// What version 3 added: the base station that served each exchange, and how many served the run.
// Records before it had one base station and read so.
TEST_F(SimRecordTest, EachRowNamesTheBaseStationThatServedItAndOlderRecordsHadOne) {
  const std::uint16_t address = 3001;
  World world(emptyArena({at(address, 400, 750, 0)}));
  BaseStationModel first(world, 1);
  BaseStationModel second(world, 2);
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {.baseStations = 2});
    world.subscribe(writer);
    const std::uint16_t one[] = {address};
    for (int i = 0; i < 10; ++i) {
      (i < 4 ? first : second).respond(drivePacket(one, 20, 20));
      world.step(0.004);
    }
    world.publishNow();
    world.unsubscribe(writer);
    writer.finish(endOf(world));
  }
  {
    auto record = RecordReader::open(file);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run().baseStations, 2);
    const auto rows = record->samples(address);
    ASSERT_EQ(rows.size(), 10U);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].station, i < 4 ? 1 : 2) << "row " << i;
    const RunSummary summary = summariseRecord(*record);
    ASSERT_EQ(summary.robots.size(), 1U);
    EXPECT_EQ(summary.baseStations, 2);
    EXPECT_EQ(summary.robots[0].exchangesByStation[0], 4U);
    EXPECT_EQ(summary.robots[0].exchangesByStation[1], 6U);
  }
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE sample DROP COLUMN station; ALTER TABLE run DROP COLUMN base_stations; "
                         "PRAGMA user_version = 2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  std::string why;
  auto record = RecordReader::open(file, &why);
  ASSERT_TRUE(record) << why;
  EXPECT_EQ(record->schemaVersion(), 2);
  EXPECT_EQ(record->run().baseStations, 1);
  const auto rows = record->samples(address);
  ASSERT_EQ(rows.size(), 10U);
  EXPECT_EQ(rows.back().station, 1);
}

// What version 4 added: the speed the run was asked for, ran at and kept, and its transport. Records
// before it ran at ×1 over the USB emulation and read so.
TEST_F(SimRecordTest, TheRecordSaysTheSpeedAndTransportAndOlderRecordsRanAtOneOverUsb) {
  World world(emptyArena({at(3001, 400, 750, 0)}));
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {.speedAsked = "max", .speed = 37, .transport = "direct"});
    RecordedRunEnd end = endOf(world);
    end.speedKept = 30.5;
    writer.finish(end);
  }
  {
    auto record = RecordReader::open(file);
    ASSERT_TRUE(record);
    const RecordedRun run = record->run();
    EXPECT_EQ(run.speedAsked, "max");
    EXPECT_DOUBLE_EQ(run.speed, 37);
    EXPECT_EQ(run.speedKept, 30.5);
    EXPECT_EQ(run.transport, "direct");
  }
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "ALTER TABLE run DROP COLUMN speed_asked; ALTER TABLE run DROP COLUMN speed; "
                         "ALTER TABLE run DROP COLUMN speed_kept; ALTER TABLE run DROP COLUMN transport; "
                         "PRAGMA user_version = 3",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  std::string why;
  auto record = RecordReader::open(file, &why);
  ASSERT_TRUE(record) << why;
  const RecordedRun run = record->run();
  EXPECT_EQ(run.speedAsked, "1");
  EXPECT_DOUBLE_EQ(run.speed, 1);
  EXPECT_EQ(run.speedKept, 1);
  EXPECT_EQ(run.transport, "usb");
}

// A reader may follow the record to its end: the end is written whole all the same, and the file
// reads, in WAL form or not.
TEST_F(SimRecordTest, FinishesWholeWhileAReaderHoldsTheRecordOpen) {
  const std::uint16_t address = 3001;
  World world(emptyArena({at(address, 400, 750, 0)}));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  RecordWriter writer(file, world.spec(), {});
  world.subscribe(writer);
  const std::uint16_t one[] = {address};
  for (int i = 0; i < 100; ++i) {
    station.respond(drivePacket(one, 20, 20));
    world.step(0.004);
  }
  auto follower = RecordReader::open(file);
  ASSERT_TRUE(follower);
  EXPECT_FALSE(follower->run().ended);
  world.publishNow();
  world.unsubscribe(writer);
  EXPECT_NO_THROW(writer.finish(endOf(world)));
  EXPECT_TRUE(follower->run().ended);
  EXPECT_EQ(follower->samples(address).size(), 100U);
  follower.reset();
  auto later = RecordReader::open(file);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->run().ended);
  EXPECT_EQ(later->samples(address).size(), 100U);
}

// A run killed before its end still tells what its record lost, and when it began to the microsecond.
TEST_F(SimRecordTest, DropCountsAreWrittenAsTheyChangeAndTheStartToTheMicrosecond) {
  const std::uint16_t address = 3001;
  World world(emptyArena({at(address, 400, 750, 0)}));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  RecordWriter writer(file, world.spec(), {});
  world.subscribe(writer);
  const std::uint16_t one[] = {address};
  // Asleep and awake at every exchange, all at one instant: two events an exchange, far beyond
  // what one second's bound of events takes.
  for (int i = 0; i < 1500; ++i) {
    station.respond(drivePacket(one, 0, 0, i % 2 == 0 ? kFlag0Sleep : 0));
  }
  std::uint64_t dropped = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dropped == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto reader = RecordReader::open(file)) dropped = reader->run().eventsDropped;
  }
  EXPECT_GT(dropped, 0U) << "the record of a run that goes on says nothing was dropped";
  auto reader = RecordReader::open(file);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->run().ended);
  EXPECT_EQ(reader->run().eventsDropped + reader->events(address).size(), 1500U);
  const std::string started = reader->run().startedAt;
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)"))) << started;
  world.unsubscribe(writer);
}

// Without a file the record is held in memory, for the pictures and the report after the run: it
// stays bounded however long the run, its rows thinned evenly over the whole of it.
TEST_F(SimRecordTest, ARecordInMemoryStaysBoundedAndSpansTheWholeRun) {
  const std::uint16_t address = 3001;
  World world(emptyArena({at(address, 400, 750, 0)}));
  BaseStationModel station(world);
  RecordWriter writer({}, world.spec(), {});
  world.subscribe(writer);
  const std::uint16_t one[] = {address};
  // 1000 s of exchanges every 4 ms, each a row: 250,000 rows asked for.
  for (int i = 0; i < 250'000; ++i) {
    station.respond(drivePacket(one, 1, -1));
    world.step(0.004);
    if (i % 2000 == 0) writer.flush();
  }
  world.publishNow();
  world.unsubscribe(writer);
  writer.finish(endOf(world));
  auto record = writer.takeInMemoryRecord();
  ASSERT_TRUE(record);
  const auto times = record->sampleTimes();
  ASSERT_TRUE(times);
  EXPECT_LT(times->from, 0.01);
  EXPECT_GT(times->to, 999);
  const std::size_t rows = record->samples(address).size();
  EXPECT_LE(rows, kInMemoryRecordRows);
  EXPECT_GT(rows, kInMemoryRecordRows / 4);
  EXPECT_EQ(record->run().samplesDropped, 0U);
  EXPECT_GT(record->run().sampleInterval, 0.001) << "thinned: the rows come less often";
  EXPECT_FALSE(writer.takeInMemoryRecord()) << "handed over once";
}

// A signal that ends swarmsim after the run, while it finishes the record or draws the pictures,
// leaves a record that says so, its end written or not.
TEST_F(SimRecordTest, ARecordSaysWhenSwarmsimWasInterruptedAfterTheRun) {
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "end written" : "end not written");
    World world(emptyArena({at(3001, 400, 750, 0)}));
    const fs::path file = dir_ / (finished ? "finished.sqlite" : "open.sqlite");
    {
      RecordWriter writer(file, world.spec(), {});
      if (finished) writer.finish(endOf(world));
      markRecordInterrupted(file, 130);
    }
    auto record = RecordReader::open(file);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run().ended, finished);
    EXPECT_EQ(record->run().endedHow, "interrupted");
    EXPECT_EQ(record->run().exitStatus, 130);
  }
}

TEST_F(SimRecordTest, APictureFromTheRecordFollowsTheWorldsTrack) {
  const std::uint16_t a = 5;
  World world(emptyArena({at(a, 300, 300, 45)}));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  {
    RecordWriter writer(file, world.spec(), {});
    world.subscribe(writer);
    const std::uint16_t one[] = {a};
    for (int i = 0; i < 1000; ++i) {
      station.respond(drivePacket(one, 30, 25));
      world.step(0.004);
    }
    world.publishNow();
    world.unsubscribe(writer);
    writer.finish(endOf(world));
  }
  auto record = RecordReader::open(file);
  ASSERT_TRUE(record);
  const RobotSnapshot end = *world.robot(a);
  const RunSummary replayed = summariseRecord(*record);
  ASSERT_EQ(replayed.robots.size(), 1U);
  const auto &rt = replayed.robots[0].track;
  EXPECT_EQ(rt.front().position, (Vec2{300, 300}));
  EXPECT_EQ(rt.back().position, end.position); // the end pose of the robot table
  // A point every 5 mm or so of the path, a 4 s arc at 55 mm/s.
  EXPECT_NEAR(static_cast<double>(rt.size()), end.distanceMm / 5, 0.2 * end.distanceMm / 5);
  EXPECT_EQ(replayed.robots[0].distanceMm, end.distanceMm); // the whole run: the robot table's
  // Half the run: half the way, from the samples.
  const RunSummary half = summariseRecord(*record, {.from = 0, .to = 2});
  EXPECT_NEAR(half.robots[0].distanceMm, end.distanceMm / 2, 1);
  EXPECT_NEAR(half.duration, 2, 1e-9);
}

// As under swarmsim: exchanges on one thread, the physics on another, the writer on its own, and a
// reader following the record while it grows.
TEST_F(SimRecordTest, WritesWhileExchangesAndPhysicsRunOnTheirThreadsAndAReaderFollows) {
  std::vector<RobotPlacement> robots;
  std::vector<std::uint16_t> addresses;
  for (std::uint16_t i = 0; i < 8; ++i) {
    robots.push_back(at(static_cast<std::uint16_t>(200 + i), 200 + 200.0 * i, 750, 90));
    addresses.push_back(static_cast<std::uint16_t>(200 + i));
  }
  World world(emptyArena(robots));
  BaseStationModel station(world);
  const fs::path file = dir_ / "run.sqlite";
  RecordWriter writer(file, world.spec(), {});
  world.subscribe(writer);
  std::size_t first = 0; // rows at the reader's first look
  std::size_t seen = 0;  // and at its last
  {
    WorldRunner physics(world, std::chrono::microseconds(500));
    std::jthread exchanges([&](std::stop_token stop) {
      for (std::size_t g = 0; !stop.stop_requested(); g ^= 1) {
        station.respond(drivePacket(std::span(addresses).subspan(4 * g, 4), 10, -10));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    // The reader looks until it has seen rows and, at a later look, more of them: the record grows
    // under its eyes. A deadline, not a fixed time: a loaded machine takes longer, not fewer rows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((first == 0 || seen <= first) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (auto reader = RecordReader::open(file)) {
        seen = reader->samples(std::nullopt).size();
        if (first == 0) first = seen;
      }
    }
  }
  world.publishNow();
  world.unsubscribe(writer);
  writer.finish(endOf(world));
  EXPECT_GT(first, 0U);   // rows came in while the run went on
  EXPECT_GT(seen, first); // and went on coming
  auto record = RecordReader::open(file);
  ASSERT_TRUE(record);
  const auto rows = record->samples(std::nullopt);
  EXPECT_GE(rows.size(), seen);
  EXPECT_LE(static_cast<double>(rows.size()), 1000 * world.time() + 8);
  EXPECT_EQ(record->run().samplesDropped, 0U);
}

} // namespace
} // namespace swarmlink::sim
