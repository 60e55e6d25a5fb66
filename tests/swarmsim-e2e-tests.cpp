// swarmsim from the outside: the built tool runs real programs (swarmavoid, a program that drives
// straight, plain system tools) against its virtual base station, and the tests read what happened
// from its record of the run, its pictures, its exit status and what the program printed.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child-process.h"
#include "temp-dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Running swarmsim
// ---------------------------------------------------------------------------------------------

// A directory of its own for each test, removed with everything in it.
using swarmlink::test::TempDir;

// swarmsim as a child process, its standard output and error collected, its input empty.
class Swarmsim {
 public:
  // The tests' own programs are started under sanitizers too; umockdev's preload library comes
  // before the sanitizer's runtime in them, which the runtime must be told to accept.
  // ownProcessGroup: swarmsim and its program form a job of their own, as under a shell.
  explicit Swarmsim(const std::vector<std::string> &arguments, const fs::path &workDir = {},
                    bool ownProcessGroup = false)
      : child_({.argv = withProgram(arguments),
                .environment = swarmlink::test::environmentWith(
                    {swarmlink::test::asanOptionsAcceptingPreload(), "SWARMSIM_E2E_MARK=passed through"}),
                .input = swarmlink::test::ChildInput::Null,
                .workDir = workDir,
                .ownProcessGroup = ownProcessGroup}) {}

  // Collects output until swarmsim has ended and its pipes are drained; returns its exit status
  // (128 + the signal when one ended it), or nothing at the deadline.
  std::optional<int> awaitExit(Clock::duration timeout) {
    child_.awaitExit(Clock::now() + timeout);
    return child_.exitCode();
  }
  bool awaitStderr(const std::string &text, Clock::duration timeout) {
    return child_.awaitStderr(text, Clock::now() + timeout);
  }
  // Until the program's standard output (which it shares with swarmsim) holds text.
  bool awaitStdout(const std::string &text, Clock::duration timeout) {
    return child_.pumpUntil(Clock::now() + timeout,
                            [&] { return child_.out().find(text) != std::string::npos; });
  }
  void signal(int sig) const { child_.kill(sig); }
  // Ctrl-C at a terminal: the signal reaches swarmsim and its program at once.
  void signalJob(int sig) const { child_.killGroup(sig); }
  double secondsUntilExit() const { return std::chrono::duration<double>(child_.lifetime()).count(); }
  const std::string &out() const { return child_.out(); }
  const std::string &err() const { return child_.err(); }

 private:
  static std::vector<std::string> withProgram(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {SWARMSIM_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  swarmlink::test::ChildProcess child_;
};

// A run that must end by itself well within the deadline; the deadline only guards against a hang.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

Finished runSwarmsim(const std::vector<std::string> &arguments, const fs::path &workDir = {},
                     Clock::duration timeout = 60s) {
  Swarmsim sim(arguments, workDir);
  const auto status = sim.awaitExit(timeout);
  EXPECT_TRUE(status.has_value()) << "swarmsim still running; stderr: " << sim.err();
  return {status.value_or(-1), sim.out(), sim.err(), sim.secondsUntilExit()};
}

json readRecord(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "no record at " << path;
    return json::object();
  }
  try {
    return json::parse(in);
  } catch (const json::exception &e) {
    ADD_FAILURE() << "record " << path << " is no JSON: " << e.what();
    return json::object();
  }
}

std::map<int, json> robotsByAddress(const json &record) {
  std::map<int, json> robots;
  for (const json &r : record.value("robots", json::array())) {
    robots[r.at("address").get<int>()] = r;
  }
  return robots;
}

unsigned totalCollisions(const json &record) {
  unsigned total = 0;
  for (const json &r : record.value("robots", json::array())) {
    total += r.at("collisions").get<unsigned>();
  }
  return total;
}

std::string summary(const json &record) {
  std::ostringstream s;
  for (const json &r : record.value("robots", json::array())) {
    s << "\n  robot " << r.at("address") << ": " << r.at("distanceMm").get<double>() << " mm, "
      << r.at("collisions") << " collisions, " << r.at("answersGiven") << " answers, "
      << r.at("coloursReceived").size() << " colours";
  }
  return s.str();
}

// ---------------------------------------------------------------------------------------------
// Pictures
// ---------------------------------------------------------------------------------------------

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size &, const Size &) = default;
};

std::uint32_t bigEndian32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

// The PNG signature, then the IHDR chunk first, as the format demands; the whole image must also
// decode. Returns the size the header declares.
std::optional<Size> pngSize(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 24> head{};
  in.read(reinterpret_cast<char *>(head.data()), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size())) {
    ADD_FAILURE() << path << " is shorter than a PNG header";
    return std::nullopt;
  }
  constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!std::equal(kSignature.begin(), kSignature.end(), head.begin())) {
    ADD_FAILURE() << path << " has no PNG signature";
    return std::nullopt;
  }
  if (bigEndian32(&head[8]) != 13 || std::string(reinterpret_cast<const char *>(&head[12]), 4) != "IHDR") {
    ADD_FAILURE() << path << " does not start with an IHDR chunk";
    return std::nullopt;
  }
  const Size declared{bigEndian32(&head[16]), bigEndian32(&head[20])};
  cairo_surface_t *image = cairo_image_surface_create_from_png(path.c_str());
  const cairo_status_t status = cairo_surface_status(image);
  const Size decoded{static_cast<std::uint32_t>(cairo_image_surface_get_width(image)),
                     static_cast<std::uint32_t>(cairo_image_surface_get_height(image))};
  cairo_surface_destroy(image);
  if (status != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << path << " does not decode: " << cairo_status_to_string(status);
    return std::nullopt;
  }
  EXPECT_EQ(decoded, declared) << path;
  return declared;
}

// What GLib's XML parser saw of a document: its root element, the viewBox there, how many
// elements in all.
struct SvgDocument {
  std::string root;
  std::string viewBox;
  unsigned elements = 0;
};

std::optional<SvgDocument> parseSvg(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SvgDocument document;
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext *, const gchar *name, const gchar **names,
                            const gchar **values, gpointer data, GError **) {
    auto *doc = static_cast<SvgDocument *>(data);
    if (doc->elements++ == 0) {
      doc->root = name;
      for (int i = 0; names[i] != nullptr; ++i) {
        if (std::string_view(names[i]) == "viewBox") {
          doc->viewBox = values[i];
        }
      }
    }
  };
  GMarkupParseContext *context =
      g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &document, nullptr);
  GError *error = nullptr;
  const bool parsed =
      g_markup_parse_context_parse(context, text.data(), static_cast<gssize>(text.size()), &error) &&
      g_markup_parse_context_end_parse(context, &error);
  g_markup_parse_context_free(context);
  if (!parsed) {
    ADD_FAILURE() << path << " is no well-formed XML: " << (error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return std::nullopt;
  }
  return document;
}

// A PNG and an SVG drawn from one run have the same size: pixels there, points here.
void expectPicturesOfOneRun(const std::string &png, const std::string &svg) {
  const auto size = pngSize(png);
  const auto document = parseSvg(svg);
  ASSERT_TRUE(size && document);
  EXPECT_GT(size->width, 100U);
  EXPECT_GT(size->height, 100U);
  EXPECT_EQ(document->root, "svg");
  EXPECT_EQ(document->viewBox, "0 0 " + std::to_string(size->width) + " " + std::to_string(size->height));
  // The arena, eight tracks, marks and a legend: far more than an empty picture.
  EXPECT_GT(document->elements, 50U);
}

// ---------------------------------------------------------------------------------------------
// swarmavoid on the default arena
// ---------------------------------------------------------------------------------------------

constexpr const char *kRunSeconds = "6";

TEST(SwarmavoidUnderSwarmsim, SteersAroundObstaclesTakesTheColoursAndIsDrawn) {
  TempDir dir;
  const Finished avoid =
      runSwarmsim({"--feed-addresses", "--duration", kRunSeconds, "--record", dir / "avoid.json", "--picture",
                   dir / "avoid.png", "--picture", dir / "avoid.svg", "--", SWARMAVOID_PATH});
  // The same arena with every wheel driven straight at swarmavoid's cruising speed.
  const Finished straight =
      runSwarmsim({"--feed-addresses", "--duration", kRunSeconds, "--record", dir / "straight.json",
                   "--no-picture", "--", DRIVE_STRAIGHT_PATH, "30"});

  // swarmavoid never ends by itself: swarmsim ended it at the end of the duration, which counts as
  // success, and said so.
  EXPECT_EQ(avoid.status, 0) << avoid.err;
  EXPECT_EQ(straight.status, 0) << straight.err;
  EXPECT_GE(avoid.seconds, 6.0);
  EXPECT_LT(avoid.seconds, 30.0);
  const json a = readRecord(dir / "avoid.json");
  const json s = readRecord(dir / "straight.json");
  ASSERT_TRUE(a.contains("robots") && s.contains("robots"));
  EXPECT_TRUE(a.at("endedBySimulator").get<bool>());
  // swarmsim's SIGTERM made swarmavoid stop its robots and exit with 128 + the signal.
  EXPECT_EQ(a.at("program").at("exitCode"), 128 + SIGTERM);

  // The eight prompts were answered from the addresses swarmsim fed: every robot of the arena was
  // registered, so every one of them received commands and answered.
  const auto robots = robotsByAddress(a);
  ASSERT_EQ(robots.size(), 8U);
  std::uint64_t answers = 0;
  for (const auto &[address, r] : robots) {
    SCOPED_TRACE("robot " + std::to_string(address));
    EXPECT_GT(r.at("answersGiven").get<std::uint64_t>(), 50U);
    answers += r.at("answersGiven").get<std::uint64_t>();
    // Cruising at 60 mm/s for 6 s covers 360 mm; turning and slowing in front of obstacles less.
    EXPECT_GT(r.at("distanceMm").get<double>(), 100.0) << summary(a);
    const json &start = r.at("start");
    const json &end = r.at("end");
    EXPECT_GT(std::hypot(end.at("x").get<double>() - start.at("x").get<double>(),
                         end.at("y").get<double>() - start.at("y").get<double>()),
              50.0);
  }
  // Each exchange carries the commands of one group of four robots, and each of them answered.
  EXPECT_EQ(answers, 4 * a.at("exchanges").at("total").get<std::uint64_t>());

  // Driven straight, robots run into the pillar, the boxes and each other; steering by the
  // proximity sensors avoids most of that.
  const unsigned avoidHits = totalCollisions(a);
  const unsigned straightHits = totalCollisions(s);
  EXPECT_GE(straightHits, 2U) << "the straight run is no baseline:" << summary(s);
  EXPECT_LT(avoidHits, straightHits) << "swarmavoid:" << summary(a) << "\nstraight:" << summary(s);

  // swarmavoid draws a new colour every 65000 passes of its loop, all components 0..99, and one of
  // them forced to 0 three times in four: the robots received such colours, not just the dark start.
  for (const auto &[address, r] : robots) {
    SCOPED_TRACE("robot " + std::to_string(address));
    unsigned lit = 0;
    for (const json &c : r.at("coloursReceived")) {
      const int red = c.at("red");
      const int green = c.at("green");
      const int blue = c.at("blue");
      EXPECT_LE(std::max({red, green, blue}), 99);
      if (red + green + blue > 0) {
        ++lit;
      }
    }
    EXPECT_GE(lit, 2U) << summary(a);
  }
  // The straight driver sets no colour at all.
  for (const json &r : s.at("robots")) {
    EXPECT_TRUE(r.at("coloursReceived").empty());
  }

  expectPicturesOfOneRun(dir / "avoid.png", dir / "avoid.svg");
  EXPECT_NE(avoid.err.find("picture of the run: " + dir / "avoid.png" + " and " + dir / "avoid.svg"),
            std::string::npos)
      << avoid.err;
  // The table of the run, one line per robot.
  for (int address = 1001; address <= 1008; ++address) {
    EXPECT_NE(avoid.err.find("\n   " + std::to_string(address) + " "), std::string::npos) << avoid.err;
  }
}

// ---------------------------------------------------------------------------------------------
// The program and its end
// ---------------------------------------------------------------------------------------------

struct EndingCase {
  const char *name;
  std::vector<std::string> program;
  int status;                // swarmsim's exit status
  std::optional<int> code;   // the program's exit code in the record
  std::optional<int> signal; // or the signal that ended it
};

void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.name; }

class ProgramEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(ProgramEnding, BecomesSwarmsimsExitStatus) {
  const EndingCase &c = GetParam();
  TempDir dir;
  std::vector<std::string> arguments = {"--quiet", "--no-picture", "--record", dir / "run.json", "--"};
  arguments.insert(arguments.end(), c.program.begin(), c.program.end());
  const Finished run = runSwarmsim(arguments);
  EXPECT_EQ(run.status, c.status) << run.err;
  const json record = readRecord(dir / "run.json");
  ASSERT_TRUE(record.contains("program"));
  EXPECT_EQ(record.at("exitStatus"), c.status);
  EXPECT_FALSE(record.at("endedBySimulator").get<bool>());
  EXPECT_EQ(record.at("program").at("exitCode"), c.code ? json(*c.code) : json(nullptr));
  EXPECT_EQ(record.at("program").at("signal"), c.signal ? json(*c.signal) : json(nullptr));
  // The table stays out of a quiet run.
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Swarmsim, ProgramEnding,
    testing::Values(EndingCase{"success", {"true"}, 0, 0, std::nullopt},
                    EndingCase{"failure", {"false"}, 1, 1, std::nullopt},
                    EndingCase{"status_7", {"sh", "-c", "exit 7"}, 7, 7, std::nullopt},
                    EndingCase{
                        "killed", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, std::nullopt, SIGKILL}),
    [](const testing::TestParamInfo<EndingCase> &c) { return std::string(c.param.name); });

// The default pictures land in the current directory: swarmsim says so before the run, and only then.
TEST(Swarmsim, SaysAtTheStartWhereTheDefaultPicturesGo) {
  TempDir dir;
  const Finished drawn = runSwarmsim({"--", "true"}, dir.path());
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  const std::string line =
      "swarmsim: the pictures of the run go to swarmsim-run.png and swarmsim-run.svg in the "
      "current directory (--picture FILE for others, --no-picture for none)\n";
  const std::size_t said = drawn.err.find(line);
  EXPECT_NE(said, std::string::npos) << drawn.err;
  EXPECT_LT(said, drawn.err.find("swarmsim: true exited")) << drawn.err;
  EXPECT_TRUE(fs::exists(dir / "swarmsim-run.png") && fs::exists(dir / "swarmsim-run.svg"));
  for (const std::vector<std::string> &asked :
       {std::vector<std::string>{"--no-picture", "--", "true"}, {"-o", dir / "mine.png", "--", "true"}}) {
    const Finished run = runSwarmsim(asked, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("the pictures of the run go to"), std::string::npos) << run.err;
  }
}

TEST(Swarmsim, ProgramThatCannotStartIsReportedWith127) {
  const Finished run = runSwarmsim({"--no-picture", "--", "/nonexistent/swarmsim-e2e-program"});
  EXPECT_EQ(run.status, 127);
  EXPECT_NE(run.err.find("cannot run /nonexistent/swarmsim-e2e-program: No such file or directory"),
            std::string::npos)
      << run.err;
}

TEST(Swarmsim, PassesArgumentsUnchangedWithoutAShell) {
  // A shell would expand the variable and the wildcard and split the first argument.
  const Finished run = runSwarmsim(
      {"-q", "--no-picture", "--", "printf", "%s|", "two words", "$HOME", "*", "--verbose", "--"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "two words|$HOME|*|--verbose|--|");
}

TEST(Swarmsim, GivesTheProgramTheVirtualUsbEnvironmentAndKeepsTheRest) {
  const Finished run = runSwarmsim({"-q", "--no-picture", "--", "env"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> env;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(env["LD_PRELOAD"], "libumockdev-preload.so.0");
  ASSERT_FALSE(env["UMOCKDEV_DIR"].empty());
  EXPECT_EQ(env["SWARMSIM_E2E_MARK"], "passed through");
  // The testbed is swarmsim's, gone with it.
  EXPECT_FALSE(fs::exists(env["UMOCKDEV_DIR"]));
}

TEST(Swarmsim, FeedsTheAddressesOneALineThenEndsTheInput) {
  const Finished run =
      runSwarmsim({"-q", "--no-picture", "--addresses", "3000-3002,3010", "--feed-addresses", "--", "cat"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "3000\n3001\n3002\n3010\n");
}

TEST(Swarmsim, EndsAProgramThatIgnoresSigtermWithSigkill) {
  TempDir dir;
  const Finished run =
      runSwarmsim({"--no-picture", "--duration", "0.5", "--grace", "0.5", "--record", dir / "run.json", "--",
                   "sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("sh ended by swarmsim at the end of the duration (it did not end on SIGTERM and had "
                         "to be killed with SIGKILL)"),
            std::string::npos)
      << run.err;
  EXPECT_GE(run.seconds, 1.0);
  EXPECT_LT(run.seconds, 20.0);
  const json record = readRecord(dir / "run.json");
  ASSERT_TRUE(record.contains("program"));
  EXPECT_EQ(record.at("program").at("signal"), SIGKILL);
  EXPECT_TRUE(record.at("endedBySimulator").get<bool>());
}

TEST(Swarmsim, InterruptedEndsTheProgramAndStillDrawsAndRecordsTheRun) {
  TempDir dir;
  Swarmsim sim({"--feed-addresses", "--record", dir / "run.json", "--picture", dir / "run.png", "--",
                DRIVE_STRAIGHT_PATH, "20"});
  // The banner comes just before the program starts; the robots then get a moment to move.
  ASSERT_TRUE(sim.awaitStderr("running", 20s)) << sim.err();
  std::this_thread::sleep_for(500ms);
  sim.signal(SIGINT);
  const auto status = sim.awaitExit(30s);
  ASSERT_TRUE(status.has_value()) << sim.err();
  EXPECT_EQ(*status, 128 + SIGINT) << sim.err();
  const json record = readRecord(dir / "run.json");
  ASSERT_TRUE(record.contains("robots"));
  EXPECT_EQ(record.at("interruptedBy"), SIGINT);
  EXPECT_EQ(record.at("program").at("signal"), SIGTERM);
  EXPECT_TRUE(fs::exists(dir / "run.png"));
  EXPECT_NE(sim.err().find("interrupted by INT"), std::string::npos) << sim.err();
}

// Ctrl-C at the terminal reaches swarmsim's job; swarmsim runs its program in a process group of
// its own and passes the end on as SIGTERM: swarmavoid stops its robots and ends itself with
// 128 + SIGTERM, and swarmsim reports the interrupt with 128 + SIGINT.
TEST(SwarmavoidUnderSwarmsim, CtrlCOnTheJobEndsTheDemoAfterItStoppedTheRobots) {
  TempDir dir;
  Swarmsim sim({"--feed-addresses", "--record", dir / "run.json", "--no-picture", "--", SWARMAVOID_PATH}, {},
               true);
  // After the last prompt swarmavoid takes over SIGINT and SIGTERM and starts; before, an ending
  // signal simply ends it.
  ASSERT_TRUE(sim.awaitStdout("Insert the robot address 7: ", 30s)) << sim.err();
  std::this_thread::sleep_for(1s); // the robots get going
  sim.signalJob(SIGINT);
  const auto status = sim.awaitExit(30s);
  ASSERT_TRUE(status.has_value()) << sim.err();
  EXPECT_EQ(*status, 128 + SIGINT) << sim.err();
  const json record = readRecord(dir / "run.json");
  ASSERT_TRUE(record.contains("program"));
  EXPECT_EQ(record.at("interruptedBy"), SIGINT);
  EXPECT_EQ(record.at("program").at("exitCode"), 128 + SIGTERM) << "swarmavoid ended itself";
  EXPECT_EQ(sim.err().find("did not confirm the stop"), std::string::npos) << sim.err();
}

// The processes whose command line holds this word, other than the test itself.
std::vector<int> processesWith(const std::string &word) {
  std::vector<int> found;
  std::error_code error;
  for (const auto &entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string line;
    try {
      // A process may end while it is read: the read then fails (with ESRCH), and it is gone anyway.
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
      continue;
    }
    if (line.find(word) != std::string::npos && std::stoi(name) != ::getpid()) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

struct LeftBehindCase {
  const char *name;
  std::vector<std::string> options;
  std::string script; // MARK stands for a sleep's duration that names this test's processes
};

void PrintTo(const LeftBehindCase &c, std::ostream *os) { *os << c.name; }

class LeftBehind : public testing::TestWithParam<LeftBehindCase> {};

// A program's own children may outlive it; they must not outlive the run, where they would go on
// talking to a base station that is gone.
TEST_P(LeftBehind, ProcessesTheProgramStartedEndWithTheRun) {
  const LeftBehindCase &c = GetParam();
  const std::string mark = "4242." + std::to_string(::getpid());
  std::string script = c.script;
  for (std::size_t at; (at = script.find("MARK")) != std::string::npos;) {
    script.replace(at, 4, mark);
  }
  std::vector<std::string> arguments = c.options;
  arguments.insert(arguments.end(), {"--no-picture", "--", "sh", "-c", script});
  const Finished run = runSwarmsim(arguments);
  EXPECT_NE(run.err.find("ended the processes that sh left running"), std::string::npos) << run.err;
  EXPECT_EQ(processesWith(mark), std::vector<int>{}) << run.err;
  for (const int pid : processesWith(mark)) {
    ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Swarmsim, LeftBehind,
    testing::Values(LeftBehindCase{"ended_at_the_duration", {"--duration", "1"}, "sleep MARK & wait"},
                    LeftBehindCase{"program_ended_first", {}, "sleep MARK & sleep 0.5"},
                    LeftBehindCase{"ignoring_sigterm",
                                   {"--duration", "0.5", "--grace", "0.5"},
                                   "trap '' TERM; sleep MARK & sleep 0.2"},
                    // Out of the program's process group: a session of its own, a daemon (its parent
                    // gone at once, while the program runs on), and one whose parent outside the
                    // group still lives when the program ends.
                    LeftBehindCase{"in_a_session_of_its_own", {}, "setsid sleep MARK & sleep 0.5"},
                    LeftBehindCase{"a_daemon", {"--duration", "1"}, "setsid -f sleep MARK; sleep 5"},
                    LeftBehindCase{"below_a_parent_that_left_the_group",
                                   {},
                                   "setsid sh -c 'sleep MARK & wait' & sleep 0.5"}),
    [](const testing::TestParamInfo<LeftBehindCase> &c) { return std::string(c.param.name); });

// Before and after the program runs there is work that may take long; a signal ends it at once.
struct PhaseCase {
  const char *name;
  std::string phase;
  bool arenaFromPipe; // otherwise the picture goes to a pipe that nobody reads
  int signal;
};

void PrintTo(const PhaseCase &c, std::ostream *os) { *os << c.name; }

class SignalInPhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(SignalInPhase, EndsSwarmsimAtOnceWith128PlusTheSignal) {
  const PhaseCase &c = GetParam();
  TempDir dir;
  const std::string pipe = c.arenaFromPipe ? dir / "arena.json" : dir / "run.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::vector<std::string> arguments = {"--record", dir / "run.json"};
  if (c.arenaFromPipe) {
    arguments.insert(arguments.end(), {"--arena", pipe, "--no-picture"});
  } else {
    arguments.insert(arguments.end(), {"--picture", pipe});
  }
  arguments.insert(arguments.end(), {"--", "true"});
  Swarmsim sim(arguments);
  // Opening the pipe blocks, in the parser or in cairo, until a reader or a writer comes: never.
  std::this_thread::sleep_for(1500ms);
  const auto signalled = Clock::now();
  sim.signal(c.signal);
  const auto status = sim.awaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "still running after the signal; stderr: " << sim.err();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - signalled).count(), 3.0);
  EXPECT_EQ(*status, 128 + c.signal) << sim.err();
  EXPECT_NE(sim.err().find(std::string("interrupted by ") + sigabbrev_np(c.signal) + " while " + c.phase),
            std::string::npos)
      << sim.err();
  // Nothing half-written stays behind, and what was there before stays (the pipe is not
  // swarmsim's to remove).
  EXPECT_FALSE(fs::exists(dir / "run.json"));
  EXPECT_TRUE(fs::exists(pipe));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Swarmsim, SignalInPhase,
    testing::Values(PhaseCase{"int_reading_the_arena", "preparing the arena", true, SIGINT},
                    PhaseCase{"term_reading_the_arena", "preparing the arena", true, SIGTERM},
                    PhaseCase{"int_drawing", "drawing the pictures", false, SIGINT},
                    PhaseCase{"term_drawing", "drawing the pictures", false, SIGTERM}),
    [](const testing::TestParamInfo<PhaseCase> &c) { return std::string(c.param.name); });

// A second signal while the program is given its grace does not wait for the grace to pass.
TEST(Swarmsim, ASecondSignalEndsAProgramThatIgnoresSigtermAtOnce) {
  Swarmsim sim(
      {"--no-picture", "--grace", "60", "--", "sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"});
  ASSERT_TRUE(sim.awaitStderr("running", 20s)) << sim.err();
  sim.signal(SIGINT);
  ASSERT_TRUE(sim.awaitStderr("interrupted by INT", 10s)) << sim.err();
  const auto second = Clock::now();
  sim.signal(SIGINT);
  const auto status = sim.awaitExit(10s);
  ASSERT_TRUE(status.has_value()) << sim.err();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - second).count(), 3.0);
  EXPECT_EQ(*status, 128 + SIGINT) << sim.err();
}

// In a process group of its own the program is no longer in the terminal's foreground group, where
// the kernel stops a program that reads the terminal (as swarmavoid does, asking for addresses):
// swarmsim hands it the terminal. script(1) gives swarmsim a terminal and types the line into it.
TEST(Swarmsim, AProgramReadsTheTerminal) {
  const std::string command = std::string(SWARMSIM_PATH) + " --no-picture -- sh -c 'read x; echo got $x'";
  swarmlink::test::ChildProcess script(
      {.argv = {"script", "-qec", command, "/dev/null"},
       .environment = swarmlink::test::environmentWith({swarmlink::test::asanOptionsAcceptingPreload()}),
       .input = swarmlink::test::ChildInput::Pipe,
       .searchPath = true});
  std::this_thread::sleep_for(1s);
  script.writeInput("1234\n");
  script.awaitExit(Clock::now() + 30s);
  ASSERT_TRUE(script.exitCode().has_value()) << script.out() << script.err();
  EXPECT_EQ(*script.exitCode(), 0) << script.out() << script.err();
  EXPECT_NE(script.out().find("got 1234"), std::string::npos) << script.out();
}

// SIGKILL leaves no chance to clean up inside the process; the testbed directory must go all the same.
TEST(Swarmsim, KilledLeavesNoTestbedBehind) {
  Swarmsim sim({"-q", "--no-picture", "--", "sh", "-c", "echo $$ \"$UMOCKDEV_DIR\"; exec sleep 30"});
  const auto deadline = Clock::now() + 20s;
  while (sim.out().find('\n') == std::string::npos && Clock::now() < deadline) {
    sim.awaitExit(100ms);
  }
  std::istringstream line(sim.out());
  int program = 0;
  std::string testbed;
  line >> program >> testbed;
  ASSERT_FALSE(testbed.empty()) << sim.err();
  ASSERT_TRUE(fs::exists(testbed));
  sim.signal(SIGKILL);
  // The program outlives swarmsim, holding its output open; end it too.
  ::kill(program, SIGKILL);
  sim.awaitExit(10s);
  const auto gone = Clock::now() + 10s;
  while (fs::exists(testbed) && Clock::now() < gone) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(fs::exists(testbed)) << testbed;
}

// ---------------------------------------------------------------------------------------------
// The swarm
// ---------------------------------------------------------------------------------------------

TEST(Swarmsim, LosesAnswersAsAskedForAllAndPerRobot) {
  TempDir dir;
  // The later setting wins for robot 1003.
  const Finished run =
      runSwarmsim({"-q", "--no-picture", "--feed-addresses", "--duration", "2", "--answer-loss", "0.5",
                   "--answer-loss", "1003=1", "--record", dir / "run.json", "--", DRIVE_STRAIGHT_PATH, "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto robots = robotsByAddress(readRecord(dir / "run.json"));
  ASSERT_EQ(robots.size(), 8U);
  for (const auto &[address, r] : robots) {
    SCOPED_TRACE("robot " + std::to_string(address));
    const auto given = r.at("answersGiven").get<double>();
    const auto lost = r.at("answersLost").get<double>();
    ASSERT_GT(given + lost, 100.0);
    if (address == 1003) {
      EXPECT_EQ(given, 0.0);
    } else {
      EXPECT_GT(lost / (given + lost), 0.35);
      EXPECT_LT(lost / (given + lost), 0.65);
    }
  }
}

// Two base stations reach one world; the arena lets station 2 reach robots 1 and 3 only (robot 2 is
// station 1's alone, robot 4 both's). A program that selects station 2 as on hardware drives just
// those it reaches (selecting it by its serial number; the bridge tests select by BUS:DEVICE), and
// swarmsim names the selectors of each station at the start.
TEST(Swarmsim, AProgramOnTheSecondBaseStationDrivesOnlyTheRobotsItReaches) {
  TempDir dir;
  {
    std::ofstream arena(dir / "two-stations.json");
    arena << R"({"robots": [
      {"address": 1, "x": 300, "y": 300, "stations": [2]},
      {"address": 2, "x": 300, "y": 700, "stations": [1]},
      {"address": 3, "x": 300, "y": 1100, "stations": [1, 2]},
      {"address": 4, "x": 1000, "y": 300}]})";
  }
  const Finished run =
      runSwarmsim({"--no-picture", "--base-stations", "2", "--arena", dir / "two-stations.json",
                   "--feed-addresses", "--duration", "1.5", "--record", dir / "run.json", "--", "env",
                   "SWARMLINK_BASE_STATION=SWARMSIM2", DRIVE_STRAIGHT_PATH, "40"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.err.find("base station 1: SWARMLINK_BASE_STATION=001:002 or SWARMLINK_BASE_STATION=SWARMSIM1\n"),
      std::string::npos)
      << run.err;
  EXPECT_NE(
      run.err.find("base station 2: SWARMLINK_BASE_STATION=001:003 or SWARMLINK_BASE_STATION=SWARMSIM2\n"),
      std::string::npos)
      << run.err;
  const json record = readRecord(dir / "run.json");
  const auto robots = robotsByAddress(record);
  ASSERT_EQ(robots.size(), 4U) << summary(record);
  for (const int reached : {1, 3, 4}) {
    EXPECT_GT(robots.at(reached).at("distanceMm").get<double>(), 50.0)
        << "robot " << reached << summary(record);
  }
  EXPECT_EQ(robots.at(2).at("commandsReceived").get<double>(), 0.0) << summary(record);
  EXPECT_EQ(robots.at(2).at("distanceMm").get<double>(), 0.0) << summary(record);
  // The report says which station served each robot's exchanges: station 2 alone, even for those
  // that station 1 reaches too.
  EXPECT_EQ(record.at("baseStations"), 2);
  for (const int reached : {1, 3, 4}) {
    const json &byStation = robots.at(reached).at("exchangesByStation");
    EXPECT_EQ(byStation.size(), 1U) << byStation;
    EXPECT_GT(byStation.value("2", 0), 0) << byStation;
  }
  EXPECT_TRUE(robots.at(2).at("exchangesByStation").empty());
  EXPECT_NE(run.err.find("battery %  stations\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("  -\n"), std::string::npos) << "robot 2 served by none\n" << run.err;
}

// Station numbers beyond those asked for, and counts out of range, are refused before anything runs.
TEST(Swarmsim, RefusesBaseStationsItCannotServe) {
  TempDir dir;
  {
    std::ofstream arena(dir / "third.json");
    arena << R"({"robots": [{"address": 1, "x": 300, "y": 300, "stations": [3]}]})";
  }
  const Finished unreachable =
      runSwarmsim({"--no-picture", "--base-stations", "2", "--arena", dir / "third.json", "--", "true"});
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_NE(unreachable.err.find("robot 1 is reached by none of the 2 base stations"), std::string::npos)
      << unreachable.err;
  for (const char *count : {"0", "9", "two"}) {
    const Finished refused = runSwarmsim({"--no-picture", "--base-stations", count, "--", "true"});
    EXPECT_EQ(refused.status, 2) << count;
    EXPECT_NE(refused.err.find("--base-stations"), std::string::npos) << refused.err;
  }
}

TEST(Swarmsim, DrivesAHundredRobots) {
  TempDir dir;
  const Finished run = runSwarmsim({"-q", "--no-picture", "--robots", "100", "--feed-addresses", "--duration",
                                    "3", "--record", dir / "run.json", "--", DRIVE_STRAIGHT_PATH, "10"});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto robots = robotsByAddress(readRecord(dir / "run.json"));
  ASSERT_EQ(robots.size(), 100U);
  // The built-in arena's eight addresses, then the numbers after them.
  EXPECT_EQ(robots.begin()->first, 1001);
  EXPECT_EQ(robots.rbegin()->first, 1100);
  for (const auto &[address, r] : robots) {
    SCOPED_TRACE("robot " + std::to_string(address));
    // 25 groups take turns: each robot answers about 10 times a second.
    EXPECT_GT(r.at("answersGiven").get<int>(), 2);
    EXPECT_GT(r.at("distanceMm").get<double>(), 10.0);
  }
}

// The library's exported helpers keep their names, yet its own calls reach its own code: a program
// whose speed() stops every wheel and whose transferData() does nothing drives its robots all the
// same.
TEST(Swarmsim, AProgramsOwnSpeedAndTransferDataDoNotReplaceTheLibrarys) {
  TempDir dir;
  const Finished run = runSwarmsim(
      {"-q", "--no-picture", "--feed-addresses", "--record", dir / "run.json", "--", OWN_NAMES_PATH});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto robots = robotsByAddress(readRecord(dir / "run.json"));
  ASSERT_EQ(robots.size(), 8U);
  for (const auto &[address, r] : robots) {
    EXPECT_GT(r.at("distanceMm").get<double>(), 10.0)
        << "robot " << address << summary(readRecord(dir / "run.json"));
  }
}

// The README's example on the table, as it is written there (with a duration and the record added):
// the table holds four robots and swarmavoid drives eight, so the four that swarmsim adds must have
// room to drive. (Without --robots 8 swarmavoid ended at once for want of addresses; added in a row
// at the table's edge, 40 mm apart, they barely moved.)
TEST(SwarmavoidUnderSwarmsim, TheReadmesTableExampleDrivesEightRobots) {
  TempDir dir;
  const fs::path source = SWARMLINK_SOURCE_DIR;
  std::ifstream readme(source / "README.md");
  std::string line, example;
  while (std::getline(readme, line))
    if (line.starts_with("swarmsim ") && line.find("arenas/table.json") != std::string::npos) example = line;
  ASSERT_FALSE(example.empty()) << "no swarmsim example with the table in the README";
  std::vector<std::string> arguments{"--duration", kRunSeconds, "--no-picture", "--record", dir / "run.json"};
  std::istringstream words(example.substr(std::string("swarmsim ").size()));
  for (std::string word; words >> word;) {
    if (word.ends_with("/arenas/table.json")) word = source / "sim/world/arenas/table.json";
    if (word == "swarmavoid") word = SWARMAVOID_PATH;
    arguments.push_back(word);
  }
  const Finished run = runSwarmsim(arguments);
  EXPECT_EQ(run.status, 0) << example << "\n" << run.err;
  const json record = readRecord(dir / "run.json");
  const auto robots = robotsByAddress(record);
  ASSERT_EQ(robots.size(), 8U) << run.err;
  for (const auto &[address, r] : robots) {
    SCOPED_TRACE("robot " + std::to_string(address));
    EXPECT_GT(r.at("answersGiven").get<std::uint64_t>(), 50U);
    // The added ones (2005 on: after the table's own) drive off; the table's 2004 faces the mug.
    if (address >= 2005) {
      EXPECT_GT(r.at("distanceMm").get<double>(), 100.0) << summary(record);
    }
    // Each starts with a robot's width of room at least to the others and to the table's edge.
    const double x = r.at("start").at("x"), y = r.at("start").at("y");
    EXPECT_GE(std::min({x, 1200 - x, y, 900 - y}), 70.0);
    for (const auto &[other, o] : robots) {
      if (other == address) continue;
      EXPECT_GE(std::hypot(o.at("start").at("x").get<double>() - x, o.at("start").at("y").get<double>() - y),
                140.0)
          << other;
    }
  }
}

TEST(Swarmsim, PutsTheAddressesAskedForOnTheArenasPlacesThenOnFreeFloor) {
  TempDir dir;
  {
    std::ofstream arena(dir / "arena.json");
    arena << R"({"width": 1000, "height": 800,
                 "obstacles": [{"name": "block", "rectangle": {"x": 500, "y": 400, "width": 200, "height": 200}}],
                 "robots": [{"address": 1, "x": 150, "y": 150, "heading": 90},
                            {"address": 2, "x": 850, "y": 650, "heading": -90}]})";
  }
  const Finished run = runSwarmsim({"-q", "--no-picture", "--arena", dir / "arena.json", "--addresses",
                                    "3000-3003", "--record", dir / "run.json", "--", "true"});
  EXPECT_EQ(run.status, 0) << run.err;
  const json record = readRecord(dir / "run.json");
  EXPECT_EQ(record.at("arena"), dir / "arena.json");
  const auto robots = robotsByAddress(record);
  ASSERT_EQ(robots.size(), 4U);
  EXPECT_EQ(robots.at(3000).at("start").at("x"), 150.0);
  EXPECT_EQ(robots.at(3000).at("start").at("y"), 150.0);
  EXPECT_EQ(robots.at(3001).at("start").at("x"), 850.0);
  for (const int placed : {3002, 3003}) {
    const json &start = robots.at(placed).at("start");
    const double x = start.at("x");
    const double y = start.at("y");
    EXPECT_TRUE(x >= 35 && x <= 965 && y >= 35 && y <= 765) << placed << " at " << x << ", " << y;
    EXPECT_FALSE(x > 365 && x < 635 && y > 265 && y < 535) << placed << " on the block at " << x << ", " << y;
  }
}

// ---------------------------------------------------------------------------------------------
// Wrong command lines and outputs that cannot be written
// ---------------------------------------------------------------------------------------------

struct UsageCase {
  const char *name;
  std::vector<std::string> arguments;
  std::string message;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class UsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, IsRefusedWithStatus2BeforeTheProgramRuns) {
  const UsageCase &c = GetParam();
  TempDir dir;
  std::vector<std::string> arguments = c.arguments;
  // The program would leave a mark if it ran.
  arguments.insert(arguments.end(), {"--", "touch", dir / "ran"});
  const Finished run = runSwarmsim(arguments, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_FALSE(fs::exists(dir / "swarmsim-run.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Swarmsim, UsageError,
    testing::Values(
        UsageCase{"unknown_option", {"--fly"}, "unknown option --fly"},
        UsageCase{"backward_range", {"--addresses", "3007-3000"}, "runs backwards"},
        UsageCase{"address_too_large", {"--addresses", "70000"}, "'70000' is no radio address"},
        UsageCase{"address_twice", {"--addresses", "5,6,5"}, "address 5 is given twice"},
        UsageCase{"count_mismatch", {"--robots", "3", "--addresses", "1,2"}, "does not match"},
        UsageCase{"too_many_robots", {"--robots", "101"}, "--robots"},
        UsageCase{"loss_above_one", {"--answer-loss", "1.5"}, "'1.5' is no probability"},
        UsageCase{"loss_for_nobody", {"--answer-loss", "4242=0.5"}, "no robot has the address 4242"},
        UsageCase{"picture_format", {"--picture", "run.jpg"}, "must end in .png or .svg"},
        UsageCase{"missing_arena", {"--arena", "/nonexistent/arena.json"}, "/nonexistent/arena.json"},
        UsageCase{"record_unwritable",
                  {"--record", "/nonexistent/run.json"},
                  "--record /nonexistent/run.json: the directory /nonexistent does not exist"},
        UsageCase{"zero_duration", {"--duration", "0"}, "--duration wants seconds above 0"},
        UsageCase{"endless_duration", {"--duration", "inf"}, "--duration wants seconds above 0"},
        UsageCase{"no_number_duration", {"--duration", "nan"}, "--duration wants seconds above 0"},
        UsageCase{"grace_too_long", {"--grace", "86400"}, "--grace wants seconds from 0 to 3600"},
        UsageCase{"live_no_port", {"--live", "localhost"}, "--live: 'localhost' is no [HOST:]PORT"},
        UsageCase{"live_port_too_large", {"--live", "65536"}, "--live: '65536' is no [HOST:]PORT"},
        UsageCase{"live_bare_ipv6", {"--live", "::1:8080"}, "an IPv6 address goes in brackets"},
        UsageCase{"hold_without_live", {"--hold"}, "--hold keeps the live view up: it needs --live"},
        UsageCase{"negative_seed", {"--seed", "-1"}, "--seed wants a whole number from 0 to"},
        UsageCase{
            "seed_too_large", {"--seed", "18446744073709551616"}, "--seed wants a whole number from 0 to"},
        UsageCase{"address_part_missing", {"-a", "-5"}, "'-5' is no radio address (0..65535) nor range"},
        UsageCase{"picture_is_record", {"-o", "same.png", "--record", "./same.png"}, "are one file"},
        UsageCase{"picture_twice", {"-o", "run.svg", "-o", "run.svg"}, "are one file"},
        UsageCase{"record_over_arena",
                  {"--arena", "swarmsim-run.png", "--record", "swarmsim-run.png"},
                  "would overwrite the arena file"},
        UsageCase{"arena_is_a_directory", {"--arena", "."}, ".: is a directory"}),
    [](const testing::TestParamInfo<UsageCase> &c) { return std::string(c.param.name); });

// Outputs that cannot be written are refused before anything runs, and what is there stays: an empty
// directory named as the record was deleted and a database written in its place; one named as a
// picture was deleted after the drawing failed; two outputs on one file through a link that does
// not point anywhere yet were both written.
struct OutputCase {
  const char *name;
  std::vector<std::string> arguments; // in a directory holding the directories empty.sqlite and
                                      // empty.png, the file plain and the link link.json -> a.png
  std::string message;
  bool needsPermissions = false; // root writes anywhere
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class OutputRefused : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputRefused, BeforeTheRunAndWhatIsThereStays) {
  const OutputCase &c = GetParam();
  if (c.needsPermissions && ::geteuid() == 0) GTEST_SKIP() << "root may write in a read-only directory";
  TempDir dir;
  fs::create_directory(dir / "empty.sqlite");
  fs::create_directory(dir / "empty.png");
  fs::create_directory(dir / "readonly");
  fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  std::ofstream(dir / "plain") << "plain";
  fs::create_symlink("a.png", dir / "link.json");
  std::vector<std::string> arguments = c.arguments;
  arguments.insert(arguments.end(), {"--", "touch", dir / "ran"});
  const Finished run = runSwarmsim(arguments, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_TRUE(fs::is_directory(dir / "empty.sqlite"));
  EXPECT_TRUE(fs::is_directory(dir / "empty.png"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_FALSE(fs::exists(dir / "swarmsim-run.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Swarmsim, OutputRefused,
    testing::Values(
        OutputCase{
            "record_is_a_directory", {"--record", "empty.sqlite"}, "--record empty.sqlite: is a directory"},
        OutputCase{"picture_is_a_directory", {"-o", "empty.png"}, "--picture empty.png: is a directory"},
        OutputCase{"summary_is_a_directory", {"--no-picture", "--record", "empty.png/"}, "is a directory"},
        OutputCase{"in_a_file", {"-o", "plain/run.png"}, "--picture plain/run.png: plain is not a directory"},
        OutputCase{"in_no_directory", {"-o", "nowhere/run.svg"}, "the directory nowhere does not exist"},
        OutputCase{"aliased_through_a_link", {"-o", "a.png", "--record", "link.json"}, "are one file"},
        OutputCase{"in_a_read_only_directory",
                   {"-o", "readonly/run.png"},
                   "--picture readonly/run.png: cannot be written in readonly",
                   true}),
    [](const testing::TestParamInfo<OutputCase> &c) { return std::string(c.param.name); });

// The summary is written beside its name and put in place at the end: a killed run leaves the one
// that was there (it used to leave it truncated to nothing), a finished one replaces it.
TEST(Swarmsim, AKilledRunLeavesTheEarlierSummaryAndNothingElse) {
  TempDir dir;
  std::ofstream(dir / "run.json") << "the earlier run";
  {
    Swarmsim sim({"--no-picture", "--record", dir / "run.json", "--", "sleep", "30"});
    ASSERT_TRUE(sim.awaitStderr("running sleep", 30s)) << sim.err();
    sim.signal(SIGKILL);
    sim.awaitExit(30s);
  }
  std::ifstream in(dir / "run.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the earlier run");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "left behind";

  const Finished run = runSwarmsim({"-q", "--no-picture", "--record", dir / "run.json", "--", "true"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(readRecord(dir / "run.json").contains("robots"));
  EXPECT_EQ(fs::status(dir / "run.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "left behind";
}

TEST(Swarmsim, AMissingArenaFileIsNamedOnce) {
  TempDir dir;
  const Finished run = runSwarmsim({"--arena", "nothere.json", "--", "true"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("swarmsim: nothere.json: cannot be opened: No such file or directory\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("nothere.json"), run.err.rfind("nothere.json")) << run.err;
}

// The usual scale would make the picture of a 60 m arena 30000 pixels wide, more than cairo draws.
TEST(Swarmsim, DrawsAnArenaTooWideForTheUsualScale) {
  TempDir dir;
  {
    std::ofstream arena(dir / "wide.json");
    arena << R"({"width": 60000, "height": 5000})";
  }
  const Finished run = runSwarmsim({"-q", "--arena", dir / "wide.json", "--picture", dir / "run.png",
                                    "--picture", dir / "run.svg", "--", "true"});
  EXPECT_EQ(run.status, 0) << run.err;
  expectPicturesOfOneRun(dir / "run.png", dir / "run.svg");
  const auto size = pngSize(dir / "run.png");
  ASSERT_TRUE(size);
  EXPECT_LE(size->width, 5000U);
}

TEST(Swarmsim, NoProgramIsAUsageError) {
  const Finished run = runSwarmsim({"--robots", "2"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("no program to run"), std::string::npos) << run.err;
}

// The outputs are checked before the run, but the program may take a picture's place away meanwhile.
TEST(Swarmsim, PictureThatCannotBeWrittenFailsASuccessfulRun) {
  TempDir dir;
  fs::create_directory(dir / "gone");
  const Finished run = runSwarmsim({"--picture", dir / "gone/run.png", "--picture", dir / "run.svg",
                                    "--record", dir / "run.json", "--", "rmdir", dir / "gone"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot draw " + dir / "gone/run.png"), std::string::npos) << run.err;
  const json record = readRecord(dir / "run.json");
  ASSERT_TRUE(record.contains("pictures"));
  EXPECT_EQ(record.at("exitStatus"), 1);
  ASSERT_EQ(record.at("pictures").size(), 2U);
  EXPECT_FALSE(record.at("pictures")[0].at("written").get<bool>());
  EXPECT_TRUE(record.at("pictures")[1].at("written").get<bool>());
  EXPECT_TRUE(parseSvg(dir / "run.svg").has_value());
}

} // namespace
