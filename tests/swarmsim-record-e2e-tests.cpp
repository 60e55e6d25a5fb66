// swarmsim's time-series record from the outside: the built tool runs a program that drives
// straight, writes RUN.sqlite, and draws it again with replay and plot; the tests read the record
// through the reader that replay uses, and the pictures back with cairo.
#include "arena-file.h"
#include "largest-arena.h"
#include "record-reader.h"
#include "run-swarmsim.h"
#include "temp-dir.h"

#include "child-process.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace swarmlink::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using swarmlink::test::TempDir;

// swarmsim as the tests here run it (see run-swarmsim.h).
swarmlink::test::ChildOptions swarmsimOptions(const std::vector<std::string> &arguments) {
  return swarmlink::test::swarmsimOptions(SWARMSIM_PATH, arguments);
}
using Finished = swarmlink::test::FinishedRun;
Finished runSwarmsim(const std::vector<std::string> &arguments) {
  return swarmlink::test::runSwarmsim(SWARMSIM_PATH, arguments, {}, std::chrono::seconds(60));
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

RecordReader openRecord(const std::string &path) {
  std::string why;
  auto record = RecordReader::open(path, &why);
  if (!record) throw std::runtime_error("no record at " + path + ": " + why);
  return std::move(*record);
}

TEST(SwarmsimRecord, RowsOfRobotsDrivenStraightHoldTheirSpeedsAndPositions) {
  TempDir dir;
  const Finished run = runSwarmsim({"-q", "--no-picture", "--feed-addresses", "--duration", "2", "--record",
                                    dir / "run.sqlite", "--", DRIVE_STRAIGHT_PATH, "20"});
  ASSERT_EQ(run.status, 0) << run.err;
  // One file: the WAL is folded into it at the end.
  EXPECT_FALSE(fs::exists(dir / "run.sqlite-wal"));
  const RecordReader record = openRecord(dir / "run.sqlite");
  EXPECT_EQ(record.schemaVersion(), kRecordSchemaVersion);
  const RecordedRun r = record.run();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.endedHow, "duration");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.command.back(), "20");
  EXPECT_GT(r.exchangesPerSecond.value_or(0), 150);
  const auto robots = record.robots();
  ASSERT_EQ(robots.size(), 8U);
  // Eight robots share 1000 rows a second: about 125 each.
  EXPECT_NEAR(r.sampleInterval, 0.008, 1e-9);
  for (const RecordedRobot &robot : robots) {
    SCOPED_TRACE("robot " + std::to_string(robot.address));
    const auto rows = record.samples(robot.address);
    ASSERT_GT(rows.size(), 150U);
    std::size_t driving = 0;
    const RecordedSample *first = nullptr, *last = nullptr;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const RecordedSample &a = rows[i - 1], &b = rows[i];
      if (a.leftSpeed != 20 || b.time - a.time < 0.004 || b.time > 1.2) continue;
      ++driving;
      EXPECT_EQ(b.rightSpeed, 20);
      // 20 units are 40 mm/s, along the heading the robot started with. A row's place is where the
      // physics' last step left the robot, its time the exchange's: over one row interval of 8 ms
      // the two clocks may part by a step or two on a loaded machine, so the speed of one interval
      // is only near 40; over the whole drive it is 40.
      const double dt = b.time - a.time;
      EXPECT_NEAR(length(b.position - a.position) / dt, 40, 15)
          << "from " << a.time << " s to " << b.time << " s";
      EXPECT_NEAR(b.headingDeg, robot.startHeadingDeg, 0.01);
      EXPECT_DOUBLE_EQ(b.leftMmPerS, 40);
      if (first == nullptr) first = &b; // the first row that was driving since the row before it
      last = &b;
    }
    EXPECT_GT(driving, 50U);
    ASSERT_NE(first, nullptr);
    EXPECT_NEAR(length(last->position - first->position) / (last->time - first->time), 40, 1)
        << "from " << first->time << " s to " << last->time << " s";
    EXPECT_GT(robot.distanceMm.value_or(0), 40);
  }
}

TEST(SwarmsimRecord, AKilledProgramLeavesARecordThatReadsToTheEnd) {
  TempDir dir;
  // The shell becomes drive-straight (exec keeps its process), which a background job kills.
  const std::string script = std::string("(sleep 1.5; kill -KILL $$) & exec ") + DRIVE_STRAIGHT_PATH + " 20";
  const Finished run = runSwarmsim(
      {"-q", "--no-picture", "--feed-addresses", "--record", dir / "run.sqlite", "--", "sh", "-c", script});
  EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
  const RecordReader record = openRecord(dir / "run.sqlite");
  const RecordedRun r = record.run();
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.endedHow, "killed");
  EXPECT_EQ(r.programSignal, SIGKILL);
  const auto times = record.sampleTimes();
  ASSERT_TRUE(times);
  EXPECT_GT(times->to, 1.0);
}

TEST(SwarmsimRecord, ARecordOfASwarmsimKilledMidRunStillReads) {
  TempDir dir;
  const std::string script = "echo $$ > " + dir / "pid" + "; exec " + DRIVE_STRAIGHT_PATH + " 20";
  swarmlink::test::ChildProcess sim(swarmsimOptions(
      {"--no-picture", "--feed-addresses", "--record", dir / "run.sqlite", "--", "sh", "-c", script}));
  ASSERT_TRUE(sim.awaitStderr("running", Clock::now() + 20s)) << sim.err();
  std::this_thread::sleep_for(1500ms);
  sim.kill(SIGKILL);
  sim.awaitExit(Clock::now() + 10s);
  // swarmsim cannot end its program when it is killed itself: this test does.
  std::ifstream pidFile(dir / "pid");
  pid_t program = 0;
  if (pidFile >> program && program > 0) ::kill(program, SIGKILL);

  const RecordReader record = openRecord(dir / "run.sqlite");
  EXPECT_FALSE(record.run().ended);
  const auto times = record.sampleTimes();
  ASSERT_TRUE(times);
  EXPECT_GT(times->to, 0.5); // transactions every 200 ms: all but the last fraction of a second
  EXPECT_GT(record.samples(1001).size(), 50U);
}

// The end of a run at the largest arena that a file may describe: the physics may be inside a long
// step, the record's last rows are being written, the picture of a thousand shapes is being drawn. A
// signal at any of these moments still ends swarmsim at once, and the record it leaves is whole and
// says that the run was interrupted.
struct EndPhaseCase {
  const char *name;
  int signal;
  std::chrono::milliseconds after; // from the program's end to the signal
  bool pictureIntoAPipe;           // a picture that nobody reads: drawing waits for ever
};

void PrintTo(const EndPhaseCase &c, std::ostream *os) { *os << c.name; }

class SignalAtTheEnd : public testing::TestWithParam<EndPhaseCase> {};

TEST_P(SignalAtTheEnd, EndsSwarmsimPromptlyAndLeavesAWholeRecordThatSaysSo) {
  const EndPhaseCase &c = GetParam();
  TempDir dir;
  const std::string arena = dir / "arena.json";
  std::ofstream(arena) << arenaToJson(test::largestArena(true));
  const std::string picture = dir / "run.png";
  if (c.pictureIntoAPipe) {
    ASSERT_EQ(::mkfifo(picture.c_str(), 0600), 0);
  }
  const std::string record = dir / "run.sqlite";
  // The robots drive for two seconds; the shell names itself first and says when it is about to end.
  const std::string script = "echo pid $$; timeout -s KILL 2 " + std::string(DRIVE_STRAIGHT_PATH) +
                             " 60 2>/dev/null; echo program-over";
  swarmlink::test::ChildProcess sim(swarmsimOptions({"--arena", arena, "--feed-addresses", "--record", record,
                                                     "--picture", picture, "--", "sh", "-c", script}));
  ASSERT_TRUE(sim.pumpUntil(Clock::now() + 60s, [&] {
    return sim.out().find("program-over") != std::string::npos;
  })) << sim.err();
  // A signal while the program runs only ends the run; this one must come after it, once swarmsim
  // has collected the program's end.
  const std::string program =
      "/proc/" + std::to_string(std::stoi(sim.out().substr(sim.out().find("pid ") + 4)));
  const auto gone = Clock::now() + 30s;
  while (fs::exists(program) && Clock::now() < gone) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(fs::exists(program)) << sim.err();
  std::this_thread::sleep_for(c.after);
  const auto signalled = Clock::now();
  sim.kill(c.signal);
  const auto status = sim.awaitExitCode(Clock::now() + 30s);
  const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  const std::size_t phase = sim.err().find(" while ");
  std::printf("[ measured ] %s: swarmsim ended %.3f s after the signal (%s)\n", c.name, seconds,
              phase == std::string::npos
                  ? "?"
                  : sim.err().substr(phase + 7, sim.err().find('\n', phase) - phase - 7).c_str());
  ASSERT_TRUE(status.has_value()) << "still running 30 s after the signal; stderr: " << sim.err();
  // One second on a quiet machine; a loaded one gets three.
  EXPECT_LT(seconds, 3.0) << sim.err();
  EXPECT_EQ(*status, 128 + c.signal) << sim.err();
  EXPECT_NE(sim.err().find(std::string("interrupted by ") + sigabbrev_np(c.signal) + " while "),
            std::string::npos)
      << sim.err();

  // Whole in either journal form: with its -wal file beside it, or as one file.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(record.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
  std::printf("[ measured ] %s: the record is %s\n", c.name,
              fs::exists(record + "-wal") ? "in WAL form" : "one file");
  const RecordReader reader = openRecord(record);
  const RecordedRun run = reader.run();
  EXPECT_EQ(run.endedHow, "interrupted");
  EXPECT_EQ(run.exitStatus, 128 + c.signal);
  const auto times = reader.sampleTimes();
  ASSERT_TRUE(times);
  // Rows of the run, not only of its start: under a sanitizer on a loaded machine the largest arena
  // makes the program's two seconds hold fewer exchanges, so the bound is wide.
  EXPECT_GT(times->to, 0.25) << "the rows of the run's two seconds";
  // Nothing half-drawn stays behind; a pipe that was there before stays.
  EXPECT_EQ(fs::exists(picture), c.pictureIntoAPipe);
}

INSTANTIATE_TEST_SUITE_P(SwarmsimRecord, SignalAtTheEnd,
                         testing::Values(EndPhaseCase{"int_as_the_program_ends", SIGINT, 0ms, false},
                                         EndPhaseCase{"term_as_the_program_ends", SIGTERM, 0ms, false},
                                         EndPhaseCase{"int_while_drawing", SIGINT, 1500ms, true},
                                         EndPhaseCase{"term_while_drawing", SIGTERM, 1500ms, true}),
                         [](const testing::TestParamInfo<EndPhaseCase> &c) {
                           return std::string(c.param.name);
                         });

// The pixels of a PNG, read back with cairo.
struct Png {
  explicit Png(const std::string &path) : surface(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Png() { cairo_surface_destroy(surface); }
  Png(const Png &) = delete;
  Png &operator=(const Png &) = delete;
  bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface); }
  int height() const { return cairo_image_surface_get_height(surface); }
  bool dark(int x, int y) const {
    const unsigned char *row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    const std::uint32_t px = reinterpret_cast<const std::uint32_t *>(row)[x];
    return (px >> 16 & 0xFF) < 80 && (px >> 8 & 0xFF) < 80 && (px & 0xFF) < 80;
  }
  // The longest run of dark pixels in one column, and in one row.
  int longestColumn() const {
    int best = 0;
    for (int x = 0; x < width(); ++x) best = std::max(best, run(x, 0, 0, 1));
    return best;
  }
  int longestRow() const {
    int best = 0;
    for (int y = 0; y < height(); ++y) best = std::max(best, run(0, y, 1, 0));
    return best;
  }
  cairo_surface_t *surface;

 private:
  int run(int x, int y, int dx, int dy) const {
    int best = 0, current = 0;
    for (; x < width() && y < height(); x += dx, y += dy) {
      current = dark(x, y) ? current + 1 : 0;
      best = std::max(best, current);
    }
    return best;
  }
};

TEST(SwarmsimRecord, ReplayDrawsThePictureOfTheLiveRunAndAnyWindowOfIt) {
  TempDir dir;
  const Finished live =
      runSwarmsim({"-q", "--feed-addresses", "--duration", "2", "--record", dir / "run.sqlite", "--picture",
                   dir / "live.png", "--picture", dir / "live.svg", "--", DRIVE_STRAIGHT_PATH, "30"});
  ASSERT_EQ(live.status, 0) << live.err;
  const Finished replay =
      runSwarmsim({"replay", dir / "run.sqlite", "-o", dir / "again.png", "-o", dir / "again.svg"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(readFile(dir / "again.png"), readFile(dir / "live.png"));
  EXPECT_EQ(readFile(dir / "again.svg"), readFile(dir / "live.svg"));
  // By default next to the record, under its name.
  ASSERT_EQ(runSwarmsim({"replay", dir / "run.sqlite"}).status, 0);
  EXPECT_EQ(readFile(dir / "run.png"), readFile(dir / "live.png"));
  // The first second only: shorter tracks, another picture of the same size.
  ASSERT_EQ(runSwarmsim({"replay", dir / "run.sqlite", "--to", "1", "-o", dir / "first.png"}).status, 0);
  Png first(dir / "first.png"), whole(dir / "live.png");
  ASSERT_TRUE(first.ok() && whole.ok());
  EXPECT_EQ(first.width(), whole.width());
  EXPECT_NE(readFile(dir / "first.png"), readFile(dir / "live.png"));
}

TEST(SwarmsimRecord, PlotsDecodeWithTheirAxesForEverySignal) {
  TempDir dir;
  ASSERT_EQ(runSwarmsim({"-q", "--no-picture", "--feed-addresses", "--duration", "2", "--record",
                         dir / "run.sqlite", "--", DRIVE_STRAIGHT_PATH, "20"})
                .status,
            0);
  for (const std::string what : {"proximity", "speeds", "pose", "ground", "battery"}) {
    SCOPED_TRACE(what);
    const std::string png = dir / (what + ".png");
    const Finished plot =
        runSwarmsim({"plot", dir / "run.sqlite", "--robot", "1002", "--what", what, "-o", png});
    ASSERT_EQ(plot.status, 0) << plot.err;
    Png image(png);
    ASSERT_TRUE(image.ok());
    EXPECT_GE(image.width(), 1000);
    // The time axis runs across the plot, the value axis up its side: long dark lines both ways.
    EXPECT_GT(image.longestRow(), 700);
    EXPECT_GT(image.longestColumn(), 200);
  }
  const std::string svg = dir / "speeds.svg";
  ASSERT_EQ(
      runSwarmsim({"plot", dir / "run.sqlite", "--robot", "1002", "-o", svg, "--from", "0.5", "--to", "1.5"})
          .status,
      0);
  const std::string text = readFile(svg);
  EXPECT_EQ(text.rfind("<?xml", 0), 0U);
  EXPECT_NE(text.find("</svg>"), std::string::npos);
}

// The number of threads of a process, from /proc; 0 once it is gone.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

// Opening a pipe waits for a writer, and umockdev's preload library, which swarmsim carries, keeps
// signals away meanwhile: replay and plot hung for ever, only SIGKILL ended them.
TEST(SwarmsimRecord, APipeGivenAsTheRecordIsRefusedAtOnce) {
  TempDir dir;
  const std::string pipe = dir / "run.sqlite";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::vector<std::string> &arguments : {std::vector<std::string>{"replay", pipe},
                                                    {"replay", pipe, "--live", "0"},
                                                    {"plot", pipe, "--robot", "1001"}}) {
    SCOPED_TRACE(arguments.size() > 2 ? arguments[2] : arguments[0]);
    const Finished run = runSwarmsim(arguments);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("is not a regular file"), std::string::npos) << run.err;
    EXPECT_LT(run.seconds, 10.0);
  }
}

// A record that another program holds locked keeps replay waiting (SQLite retries for 2 s); a
// signal meanwhile ends it at once, with the message and status of every other phase.
TEST(SwarmsimRecord, ASignalEndsReplayAndPlotWhileTheyWaitForTheRecord) {
  TempDir dir;
  const std::string path = dir / "run.sqlite";
  ASSERT_EQ(runSwarmsim({"-q", "--no-picture", "--feed-addresses", "--duration", "0.5", "--record", path,
                         "--", DRIVE_STRAIGHT_PATH, "0"})
                .status,
            0);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; UPDATE run SET seed = seed", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"replay", path, "-o", dir / "run.png"},
        {"plot", path, "--robot", "1001", "-o", dir / "plot.png"}}) {
    SCOPED_TRACE(arguments[0]);
    swarmlink::test::ChildProcess sim(swarmsimOptions(arguments));
    // Once the thread that watches the signals runs (its second thread), the signal is swarmsim's.
    const auto deadline = Clock::now() + 30s;
    while (threadsOf(sim.pid()) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    sim.kill(SIGTERM);
    const auto status = sim.awaitExitCode(Clock::now() + 60s);
    EXPECT_EQ(status, 128 + SIGTERM) << sim.err();
    EXPECT_NE(sim.err().find("interrupted by TERM while reading the record"), std::string::npos) << sim.err();
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// replay reads the arena that a record holds with the arena files' parser: a record made to hold an
// arena of 200,000 keys (it took the parser 24 s to refuse) is refused at its first key.
TEST(SwarmsimRecord, ARecordsArenaOfManyKeysIsRefusedAtOnce) {
  TempDir dir;
  const std::string path = dir / "run.sqlite";
  ASSERT_EQ(runSwarmsim({"-q", "--no-picture", "--duration", "0.3", "--record", path, "--", "true"}).status,
            0);
  std::string arena = "{";
  for (int k = 0; k < 200000; ++k) arena += "\"k" + std::to_string(k) + "\": 0, ";
  arena += "\"width\": 2000}";
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE run SET arena = ?", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_text(st, 1, arena.c_str(), static_cast<int>(arena.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
  const Finished run = runSwarmsim({"replay", path, "-o", dir / "run.png"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("the record's arena does not read: k0: unknown key"), std::string::npos) << run.err;
  EXPECT_LT(run.seconds, 10.0);
}

// A directory named as the picture is no picture, and not swarmsim's to remove (the failed drawing
// removed it when it was empty).
TEST(SwarmsimRecord, ReplayIntoADirectoryFailsAndLeavesIt) {
  TempDir dir;
  const std::string path = dir / "run.sqlite";
  ASSERT_EQ(runSwarmsim({"-q", "--no-picture", "--duration", "0.3", "--record", path, "--", "true"}).status,
            0);
  fs::create_directory(dir / "empty.png");
  fs::create_directory(dir / "empty.svg");
  const Finished run = runSwarmsim({"replay", path, "-o", dir / "empty.png", "-o", dir / "empty.svg"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(fs::is_directory(dir / "empty.png"));
  EXPECT_TRUE(fs::is_directory(dir / "empty.svg"));
}

struct RecordUsageCase {
  const char *name;
  std::vector<std::string> arguments; // after swarmsim; RUN stands for a real record
  int status;
  const char *message;
};

class SwarmsimRecordUsage : public ::testing::TestWithParam<RecordUsageCase> {};

TEST_P(SwarmsimRecordUsage, IsRefusedWithAReason) {
  TempDir dir;
  ASSERT_EQ(runSwarmsim({"-q", "--no-picture", "--feed-addresses", "--duration", "0.5", "--record",
                         dir / "run.sqlite", "--", DRIVE_STRAIGHT_PATH, "0"})
                .status,
            0);
  std::vector<std::string> arguments;
  for (const std::string &a : GetParam().arguments) arguments.push_back(a == "RUN" ? dir / "run.sqlite" : a);
  const Finished run = runSwarmsim(arguments);
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwarmsimRecordUsage,
    ::testing::Values(
        RecordUsageCase{"unknown_robot", {"plot", "RUN", "--robot", "4242"}, 2, "no robot 4242"},
        RecordUsageCase{
            "unknown_signal", {"plot", "RUN", "--robot", "1001", "--what", "smell"}, 2, "--what wants"},
        RecordUsageCase{"no_robot", {"plot", "RUN"}, 2, "--robot"},
        RecordUsageCase{"bad_extension", {"replay", "RUN", "-o", "x.jpg"}, 2, "must end in .png or .svg"},
        RecordUsageCase{
            "window_backwards", {"replay", "RUN", "--from", "2", "--to", "1"}, 2, "--to comes before"},
        RecordUsageCase{"missing_record", {"replay", "/nonexistent/run.sqlite"}, 1, "no such file"},
        RecordUsageCase{"two_databases",
                        {"--record", "a.sqlite", "--record", "b.db", "--", "true"},
                        2,
                        "already asked for"}),
    [](const auto &param) { return std::string(param.param.name); });

} // namespace
} // namespace swarmlink::sim
