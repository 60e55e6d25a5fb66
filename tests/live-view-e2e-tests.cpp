// swarmsim's live view from the outside: the built tool serves it during a run of a real program,
// tells the pages when the run ends, holds the ended run on view, and refuses a port in use; and a
// real browser (headless Chromium, driven by tests/browser/live-page-driver.cjs) loads the page,
// sees the robots move as the simulation moves them, opens a robot's panel and draws the arena.
#include "child-process.h"
#include "http-probe.h"
#include "record-reader.h"
#include "temp-dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cairo.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;
using swarmlink::test::ChildInput;
using swarmlink::test::ChildProcess;
using swarmlink::test::environmentWith;
using swarmlink::test::HttpConnection;
using swarmlink::test::httpRequest;

using swarmlink::test::TempDir;

ChildProcess startSwarmsim(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {SWARMSIM_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return ChildProcess({.argv = argv,
                       .environment = environmentWith({swarmlink::test::asanOptionsAcceptingPreload()}),
                       .input = ChildInput::Null});
}

// The port of the URL that swarmsim prints at the start, once it has printed it.
std::optional<std::uint16_t> awaitLivePort(ChildProcess &sim) {
  if (!sim.awaitStderr("/\n", Clock::now() + 20s)) return std::nullopt;
  std::smatch match;
  static const std::regex url("live view at http://127\\.0\\.0\\.1:([0-9]+)/\n");
  if (!std::regex_search(sim.err(), match, url)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

// Two robots on open floor, side by side, facing east: driven straight at 30 (60 mm/s) they move
// along x only, so where the page draws them is known at every moment of the run's clock.
const char *kOpenFloor = R"({"width": 2000, "height": 1500, "robots": [
  {"address": 1001, "x": 300, "y": 500, "heading": 0},
  {"address": 1002, "x": 300, "y": 1000, "heading": 0}]})";
constexpr double kStraightMmPerS = 60;

TEST(LiveSwarmsim, PrintsItsUrlFirstServesThePageAndTellsThePagesWhenTheRunEnds) {
  auto sim = startSwarmsim({"--live", "0", "--no-picture", "--duration", "2", "--feed-addresses", "--",
                            DRIVE_STRAIGHT_PATH, "30"});
  const auto port = awaitLivePort(sim);
  ASSERT_TRUE(port) << sim.err();
  EXPECT_LT(sim.err().find("live view at"), sim.err().find("robots (")) << "the URL comes before the run";
  EXPECT_EQ(httpRequest(*port, "GET", "/").status, 200);
  HttpConnection page(*port);
  page.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n");
  const std::string stream = page.receive(20s, "event: end");
  EXPECT_NE(stream.find("event: arena"), std::string::npos);
  EXPECT_NE(stream.find("event: frame"), std::string::npos);
  EXPECT_NE(
      stream.find("The run has ended: " DRIVE_STRAIGHT_PATH " ended by swarmsim at the end of the duration"),
      std::string::npos)
      << stream.substr(stream.size() > 500 ? stream.size() - 500 : 0);
  ASSERT_TRUE(sim.awaitExit(Clock::now() + 20s)) << sim.err();
  EXPECT_EQ(sim.exitCode(), 0) << sim.err();
}

TEST(LiveSwarmsim, WithHoldKeepsTheEndedRunOnViewUntilInterrupted) {
  auto sim = startSwarmsim({"--live", "0", "--hold", "--no-picture", "--duration", "1", "--feed-addresses",
                            "--", DRIVE_STRAIGHT_PATH, "30"});
  const auto port = awaitLivePort(sim);
  ASSERT_TRUE(port) << sim.err();
  ASSERT_TRUE(sim.awaitStderr("until swarmsim is interrupted", Clock::now() + 20s)) << sim.err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(sim.running());
  // A page that comes now sees the arena, the last frame and the end.
  HttpConnection page(*port);
  page.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string stream = page.receive(10s, "event: end");
  EXPECT_LT(stream.find("event: arena"), stream.find("event: frame"));
  EXPECT_LT(stream.find("event: frame"), stream.find("event: end"));
  sim.kill(SIGINT);
  ASSERT_TRUE(sim.awaitExit(Clock::now() + 10s)) << sim.err();
  EXPECT_EQ(sim.exitCode(), 0) << "the run's own status, not the interrupt's";
}

TEST(LiveSwarmsim, APortInUseIsRefusedBeforeTheProgramRuns) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  TempDir dir;
  auto sim = startSwarmsim({"--live", port, "--record", dir / "run.json", "--", "touch", dir / "ran"});
  ASSERT_TRUE(sim.awaitExit(Clock::now() + 20s));
  ::close(holder);
  EXPECT_EQ(sim.exitCode(), 2);
  EXPECT_NE(sim.err().find("live view: cannot listen on 127.0.0.1:" + port), std::string::npos) << sim.err();
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_FALSE(fs::exists(dir / "run.json"));
}

// Clients that open a request and never finish it: a header byte now and then, as a slow or hostile
// client does. They go on until destroyed, whatever the server does with them.
class TricklingClients {
 public:
  TricklingClients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<HttpConnection>(port));
      clients_.back()->trySend("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    thread_ = std::jthread([this](const std::stop_token &stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(300ms);
        for (auto &c : clients_) c->trySend("x");
      }
    });
  }

 private:
  std::vector<std::unique_ptr<HttpConnection>> clients_;
  std::jthread thread_;
};

// However many clients hang on the live view, a signal ends swarmsim at once: during a run, and
// while a replay is on view.
TEST(LiveSwarmsim, ASignalEndsSwarmsimAtOnceWhateverItsLiveViewsClientsDo) {
  TempDir dir;
  std::ofstream(dir / "open-floor.json") << kOpenFloor;
  {
    auto sim = startSwarmsim({"--live", "0", "--arena", dir / "open-floor.json", "--no-picture", "--record",
                              dir / "run.sqlite", "--duration", "60", "--feed-addresses", "--",
                              DRIVE_STRAIGHT_PATH, "30"});
    const auto port = awaitLivePort(sim);
    ASSERT_TRUE(port) << sim.err();
    std::this_thread::sleep_for(1s); // a second of run for the replay below
    TricklingClients clients(*port, 30);
    std::this_thread::sleep_for(500ms);
    const auto signalled = Clock::now();
    sim.kill(SIGTERM);
    ASSERT_TRUE(sim.awaitExit(Clock::now() + 30s)) << sim.err();
    // Within a second on a quiet machine; the margin is for a loaded one.
    EXPECT_LT(Clock::now() - signalled, 5s);
  }
  auto replay = startSwarmsim({"replay", dir / "run.sqlite", "--live", "0"});
  ASSERT_TRUE(replay.awaitStderr("/ until swarmsim is interrupted", Clock::now() + 20s)) << replay.err();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(replay.err(), match, std::regex("at http://127\\.0\\.0\\.1:([0-9]+)/")));
  TricklingClients clients(static_cast<std::uint16_t>(std::stoi(match[1])), 30);
  std::this_thread::sleep_for(500ms);
  const auto signalled = Clock::now();
  replay.kill(SIGINT);
  ASSERT_TRUE(replay.awaitExit(Clock::now() + 30s)) << replay.err();
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_EQ(replay.exitCode(), 0) << replay.err();
}

// --- In a real browser ---------------------------------------------------------------------------

struct Picture {
  int width = 0, height = 0;
  std::size_t colours = 0;
  double unlikeCorner = 0; // share of pixels that differ from the top-left one
};

std::optional<Picture> inspectPng(const std::string &path) {
  cairo_surface_t *surface = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  cairo_surface_flush(surface);
  Picture p{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), 0, 0};
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char *data = cairo_image_surface_get_data(surface);
  std::set<std::uint32_t> colours;
  const auto pixel = [&](int x, int y) {
    return *reinterpret_cast<const std::uint32_t *>(data + static_cast<std::ptrdiff_t>(y) * stride + 4 * x) &
           0xFFFFFFU;
  };
  const std::uint32_t corner = pixel(0, 0);
  std::size_t unlike = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      colours.insert(pixel(x, y));
      if (pixel(x, y) != corner) ++unlike;
    }
  }
  p.colours = colours.size();
  p.unlikeCorner = static_cast<double>(unlike) / (static_cast<double>(p.width) * p.height);
  cairo_surface_destroy(surface);
  return p;
}

// Each robot of each page sample stands where the record has it at that moment: between the
// record's last sample up to the page's time and its first sample after it, widened by tolerance
// millimetres (the page's rounding, and for a replay the samples it leaves out). The record samples
// the exchanges, the page the world itself: on a busy machine an exchange can come many
// milliseconds late, and the robots move on meanwhile.
void expectWhereTheRecordHasThem(const std::string &path, const json &pageSamples, double tolerance) {
  std::string why;
  const auto record = swarmlink::sim::RecordReader::open(path, &why);
  ASSERT_TRUE(record) << why;
  constexpr double kTimeRounding = 0.0005; // the page's clock is in whole milliseconds
  const auto within = [](double value, double a, double b, double slack) {
    return value >= std::min(a, b) - slack && value <= std::max(a, b) + slack;
  };
  for (const json &shown : pageSamples) {
    const double t = shown["time"].get<double>();
    ASSERT_EQ(shown["robots"].size(), 2U);
    for (const json &robot : shown["robots"]) {
      const auto address = robot["address"].get<std::uint16_t>();
      const auto before = record->samples(address, {.from = t - 0.5, .to = t + kTimeRounding});
      ASSERT_FALSE(before.empty()) << "no record of " << address << " before " << t;
      const auto after = record->samples(address, {.from = t - kTimeRounding, .to = t + 0.5});
      const auto &from = before.back();
      const auto &to = after.empty() ? before.back() : after.front();
      const double x = robot["x"].get<double>(), y = robot["y"].get<double>();
      const double heading = robot["heading"].get<double>();
      EXPECT_TRUE(within(x, from.position.x, to.position.x, tolerance))
          << address << " at " << t << ": x " << x << ", record " << from.position.x << " at " << from.time
          << " and " << to.position.x << " at " << to.time;
      EXPECT_TRUE(within(y, from.position.y, to.position.y, tolerance))
          << address << " at " << t << ": y " << y << ", record " << from.position.y << " at " << from.time
          << " and " << to.position.y << " at " << to.time;
      EXPECT_TRUE(within(heading, from.headingDeg, to.headingDeg, 0.1))
          << address << " at " << t << ": heading " << heading << ", record " << from.headingDeg << " and "
          << to.headingDeg;
    }
  }
}

class LiveViewInChromium : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(CHROMIUM_PATH).empty()) {
      GTEST_SKIP() << "no chromium on PATH at configure time: scripts/install-deps.sh browser installs it";
    }
  }

  static ChildProcess startDriver(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {NODE_PATH, BROWSER_DRIVER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ChildProcess(
        {.argv = argv,
         .environment = environmentWith({"NODE_PATH=" BROWSER_MODULES, "SWARMLINK_CHROMIUM=" CHROMIUM_PATH}),
         .input = ChildInput::Null});
  }

  // The driver's result.json once it has ended, or nothing (the reason in a failure).
  static std::optional<json> resultOf(ChildProcess &driver, const std::string &out) {
    const bool ended = driver.awaitExit(Clock::now() + 120s);
    if (!ended || driver.exitCode() != 0) {
      ADD_FAILURE() << "the page driver failed: " << driver.err();
      return std::nullopt;
    }
    std::ifstream in(out + "/result.json");
    return json::parse(in);
  }

  // Runs the page driver to its end.
  static std::optional<json> drive(const std::vector<std::string> &arguments, const std::string &out) {
    auto driver = startDriver(arguments);
    return resultOf(driver, out);
  }
};

TEST_F(LiveViewInChromium, ThePageFollowsTheRunOpensARobotsPanelAndDrawsTheArena) {
  TempDir dir;
  std::ofstream(dir / "open-floor.json") << kOpenFloor;
  auto sim = startSwarmsim({"--live", "0", "--arena", dir / "open-floor.json", "--no-picture", "--record",
                            dir / "run.json", "--record", dir / "run.sqlite", "--duration", "20",
                            "--feed-addresses", "--", DRIVE_STRAIGHT_PATH, "30"});
  const auto port = awaitLivePort(sim);
  ASSERT_TRUE(port) << sim.err();
  const auto result =
      drive({"live", "http://127.0.0.1:" + std::to_string(*port) + "/", dir / "out"}, dir / "out");
  ASSERT_TRUE(sim.awaitExit(Clock::now() + 30s)) << sim.err();
  EXPECT_EQ(sim.exitCode(), 0) << sim.err();
  ASSERT_TRUE(result);
  const json &r = *result;
  EXPECT_EQ(r["consoleErrors"].size(), 0U) << r["consoleErrors"].dump();

  // The positions the page holds follow the simulation: at each moment of the run's clock that the
  // page showed, each robot stands where the run's record has it at that moment.
  const json &samples = r["samples"];
  ASSERT_GE(samples.size(), 10U);
  EXPECT_GT(samples.back()["time"].get<double>() - samples.front()["time"].get<double>(), 1.0)
      << "the run's clock advances on the page";
  expectWhereTheRecordHasThem(dir / "run.sqlite", samples, 0.5);

  // The page's last frame is the world the record describes at its end.
  std::ifstream recordFile(dir / "run.json");
  const json record = json::parse(recordFile);
  const json &finalFrame = r["finalFrame"];
  ASSERT_EQ(finalFrame["robots"].size(), 2U);
  for (std::size_t k = 0; k < 2; ++k) {
    const json &end = record["robots"][k]["end"];
    EXPECT_EQ(finalFrame["robots"][k]["address"], record["robots"][k]["address"]);
    EXPECT_NEAR(finalFrame["robots"][k]["x"].get<double>(), end["x"].get<double>(), 0.06);
    EXPECT_NEAR(finalFrame["robots"][k]["y"].get<double>(), end["y"].get<double>(), 0.06);
  }
  EXPECT_NEAR(finalFrame["time"].get<double>(), record["simulatedSeconds"].get<double>(), 0.0006);
  EXPECT_NE(r["endMessage"].get<std::string>().find("The run has ended"), std::string::npos)
      << r["endMessage"];

  // At least 20 frames a second arrive (wide margin: a loaded machine may stall the browser a while).
  EXPECT_GE(r["framesPerSecond"].get<int>(), 10);

  const std::string panel = r["panelText"];
  for (const char *line : {"robot\n1001", "speeds commanded\tleft 30, right 30",
                           "wheels actual\tleft 60, right 60", "proximity 0–7", "ground 0–3\t850 850 850 850",
                           "battery", "answers", "link quality\t100 %", "base station\t1"}) {
    EXPECT_NE(panel.find(line), std::string::npos) << line << " in\n" << panel;
  }
  EXPECT_GE(r["plots"].get<int>(), 2);

  const auto picture = inspectPng(dir / "out/live.png");
  ASSERT_TRUE(picture) << "no PNG screenshot";
  EXPECT_EQ(picture->width, 1280);
  EXPECT_EQ(picture->height, 860);
  EXPECT_GT(picture->colours, 50U) << "a blank page has one or two colours";
  EXPECT_GT(picture->unlikeCorner, 0.3) << "the arena covers a good part of the page";
}

// swarmsim killed (nothing it could say): the page says that it has gone, rather than freezing.
TEST_F(LiveViewInChromium, ThePageSaysSoWhenSwarmsimGoesAway) {
  TempDir dir;
  auto sim = startSwarmsim({"--live", "0", "--no-picture", "--duration", "20", "--", "sleep", "20"});
  const auto port = awaitLivePort(sim);
  ASSERT_TRUE(port) << sim.err();
  auto driver = startDriver({"gone", "http://127.0.0.1:" + std::to_string(*port) + "/", dir / "out"});
  ASSERT_TRUE(driver.awaitStderr("page ready", Clock::now() + 60s)) << driver.err();
  sim.kill(SIGKILL);
  const auto result = resultOf(driver, dir / "out");
  ASSERT_TRUE(result);
  EXPECT_NE((*result)["message"].get<std::string>().find("swarmsim is gone"), std::string::npos) << *result;
  EXPECT_FALSE((*result)["ended"].get<bool>());
}

TEST_F(LiveViewInChromium, TheReplaySliderMovesTheRobotsToTheirRecordedPlaces) {
  TempDir dir;
  std::ofstream(dir / "open-floor.json") << kOpenFloor;
  {
    auto sim = startSwarmsim({"-q", "--arena", dir / "open-floor.json", "--no-picture", "--record",
                              dir / "run.sqlite", "--duration", "4", "--feed-addresses", "--",
                              DRIVE_STRAIGHT_PATH, "30"});
    ASSERT_TRUE(sim.awaitExit(Clock::now() + 30s)) << sim.err();
    ASSERT_EQ(sim.exitCode(), 0) << sim.err();
  }
  auto replay = startSwarmsim({"replay", dir / "run.sqlite", "--live", "0"});
  ASSERT_TRUE(replay.awaitStderr("/ until swarmsim is interrupted", Clock::now() + 20s)) << replay.err();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(replay.err(), match, std::regex("at (http://127\\.0\\.0\\.1:[0-9]+/)")));
  // Forwards, back and forwards again: each time from the recording, not from what was shown before.
  const auto result = drive({"replay", match[1], dir / "out", "1,3.5,0.5,2.5"}, dir / "out");
  replay.kill(SIGINT);
  ASSERT_TRUE(replay.awaitExit(Clock::now() + 10s)) << replay.err();
  EXPECT_EQ(replay.exitCode(), 0) << replay.err();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["consoleErrors"].size(), 0U) << (*result)["consoleErrors"].dump();
  const json &positions = (*result)["positions"];
  ASSERT_EQ(positions.size(), 4U);
  std::vector<double> xs;
  for (const json &p : positions) xs.push_back(p["robots"][0]["x"].get<double>());
  EXPECT_LT(xs[2], xs[0]);
  EXPECT_LT(xs[0], xs[3]);
  EXPECT_LT(xs[3], xs[1]);
  // The replay keeps one sample in each thirtieth of a second: 2 mm at 60 mm/s.
  expectWhereTheRecordHasThem(dir / "run.sqlite", positions, 2.5);
  const auto picture = inspectPng(dir / "out/replay.png");
  ASSERT_TRUE(picture);
  EXPECT_GT(picture->colours, 50U);
  // Played at 4x, the header's clock and the time beside the slider are always the same.
  const json &clocks = (*result)["clocks"];
  ASSERT_GE(clocks.size(), 10U);
  for (const json &c : clocks) {
    EXPECT_EQ(c["clock"], c["replayTime"]) << c;
  }
  EXPECT_NE(clocks.front()["clock"], clocks.back()["clock"]) << "the replay played";
}

// An arena where two robots face what they will see: 1001 the east wall 20 mm ahead, 1002 a
// pillar 20 mm ahead; behind both, open floor.
const char *kFacingThings = R"({"width": 1000, "height": 1000,
  "obstacles": [{"circle": {"x": 605, "y": 300, "radius": 50}}],
  "robots": [{"address": 1001, "x": 945, "y": 700, "heading": 0},
             {"address": 1002, "x": 500, "y": 300, "heading": 0}]})";

TEST_F(LiveViewInChromium, TheFirstFrameShowsItsFiguresAndTheRaysStopAtWhatTheyMeet) {
  TempDir dir;
  std::ofstream(dir / "facing.json") << kFacingThings;
  // Faster than real time, which the header says.
  auto sim = startSwarmsim({"--live", "0", "--arena", dir / "facing.json", "--no-picture", "--speed", "20",
                            "--duration", "600", "--", "sleep", "600"});
  const auto port = awaitLivePort(sim);
  ASSERT_TRUE(port) << sim.err();
  const auto result =
      drive({"look", "http://127.0.0.1:" + std::to_string(*port) + "/", dir / "out"}, dir / "out");
  sim.kill(SIGTERM);
  ASSERT_TRUE(result);
  const json &first = (*result)["firstFigures"];
  for (const char *figure : {"clock", "rate", "answering", "collisions", "fps", "behind"}) {
    EXPECT_NE(first[figure], "–") << figure << " at the first frame: " << first;
  }
  EXPECT_EQ(first["mode"], "live run ×20");
  const json &rays = (*result)["rays"];
  constexpr double kRange = 60;
  for (const char *robot : {"1001", "1002"}) {
    ASSERT_EQ(rays[robot].size(), 8U) << rays;
    EXPECT_NEAR(rays[robot][0].get<double>(), 20, 1) << robot << ": the ray ahead stops at what is there";
    EXPECT_NEAR(rays[robot][4].get<double>(), kRange, 0.01) << robot << ": the ray behind reaches its range";
  }
  EXPECT_LT(rays["1001"][1].get<double>(), kRange) << "the front-right ray meets the wall too";
}

// All the places taken: the page says that it waits, and comes back by itself once one is free.
TEST_F(LiveViewInChromium, ARefusedPageWaitsForAFreePlaceAndComesBackByItself) {
  TempDir dir;
  auto sim = startSwarmsim({"--live", "0", "--no-picture", "--duration", "60", "--", "sleep", "60"});
  const auto port = awaitLivePort(sim);
  ASSERT_TRUE(port) << sim.err();
  std::vector<std::unique_ptr<HttpConnection>> watching;
  for (int i = 0; i < 16; ++i) {
    watching.push_back(std::make_unique<HttpConnection>(*port));
    watching.back()->send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_NE(watching.back()->receive(10s, "event: arena").find("event: arena"), std::string::npos) << i;
  }
  auto driver = startDriver({"refused", "http://127.0.0.1:" + std::to_string(*port) + "/", dir / "out"});
  ASSERT_TRUE(driver.awaitStderr("page waiting", Clock::now() + 60s)) << driver.err();
  watching.clear();
  const auto result = resultOf(driver, dir / "out");
  sim.kill(SIGTERM);
  ASSERT_TRUE(result);
  EXPECT_NE((*result)["waitingMessage"].get<std::string>().find("waiting for a free place"),
            std::string::npos);
  EXPECT_EQ((*result)["framesWhileWaiting"], 0);
  EXPECT_GT((*result)["framesAfter"].get<int>(), 3);
}

// swarmsim gone and started again on the same port with another arena: the page draws the new one.
TEST_F(LiveViewInChromium, APageThatReconnectsToANewRunDrawsTheNewArena) {
  TempDir dir;
  std::ofstream(dir / "open-floor.json") << kOpenFloor; // 2000 mm wide
  std::ofstream(dir / "facing.json") << kFacingThings;  // 1000 mm wide
  auto first = startSwarmsim({"--live", "0", "--arena", dir / "open-floor.json", "--no-picture", "--duration",
                              "30", "--", "sleep", "30"});
  const auto port = awaitLivePort(first);
  ASSERT_TRUE(port) << first.err();
  auto driver = startDriver({"newrun", "http://127.0.0.1:" + std::to_string(*port) + "/", dir / "out"});
  ASSERT_TRUE(driver.awaitStderr("page ready", Clock::now() + 60s)) << driver.err();
  // Gone without a word (a run that ended says so, and the page stays with it): the page keeps
  // trying to reconnect, and finds the next run.
  first.kill(SIGKILL);
  first.awaitExit(Clock::now() + 3s); // its program may hold its output open a while longer
  ASSERT_FALSE(first.running());
  auto second = startSwarmsim({"--live", std::to_string(*port), "--arena", dir / "facing.json",
                               "--no-picture", "--duration", "60", "--", "sleep", "60"});
  ASSERT_TRUE(awaitLivePort(second)) << second.err();
  const auto result = resultOf(driver, dir / "out");
  second.kill(SIGTERM);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["firstArena"]["width"], 2000);
  EXPECT_EQ((*result)["secondArena"]["width"], 1000);
  std::set<int> addresses;
  for (const json &r : (*result)["robots"]) addresses.insert(r["address"].get<int>());
  EXPECT_EQ(addresses, (std::set<int>{1001, 1002}));
}

// A page on a connection slower than the stream (100 robots make about 300 kB/s; the browser reads
// 100 kB/s) stays near the present, skipping frames, and says how far behind it is.
TEST_F(LiveViewInChromium, ASlowPageStaysNearThePresentAndSaysHowFarBehindItIs) {
  TempDir dir;
  auto sim = startSwarmsim(
      {"--live", "0", "--robots", "100", "--no-picture", "--duration", "90", "--", "sleep", "90"});
  const auto port = awaitLivePort(sim);
  ASSERT_TRUE(port) << sim.err();
  const auto result =
      drive({"slow", "http://127.0.0.1:" + std::to_string(*port) + "/", dir / "out", "15"}, dir / "out");
  sim.kill(SIGTERM);
  ASSERT_TRUE(result);
  const json &samples = (*result)["samples"];
  ASSERT_EQ(samples.size(), 15U);
  for (std::size_t i = 5; i < samples.size(); ++i) {
    const json &s = samples[i];
    // Within a second on a quiet machine; before, the page fell behind by a second every 1.5 s.
    EXPECT_LT(s["trueBehind"].get<double>(), 2.0) << s;
    EXPECT_NEAR(s["behind"].get<double>(), s["trueBehind"].get<double>(), 1.0) << "what the page says: " << s;
  }
  EXPECT_GT(samples.back()["dropped"].get<int>(), 100) << "frames skipped to keep up";
  EXPECT_GT(samples.back()["frames"].get<int>() - samples[5]["frames"].get<int>(), 20)
      << "frames still arrive";
}

// The recipe for a picture of the page mid-run: Chromium's own screenshot, with "?for=SECONDS" so
// that the page's stream ends and the page counts as loaded.
TEST_F(LiveViewInChromium, AHeadlessScreenshotOfThePageMidRunEndsWithTheStream) {
  TempDir dir;
  auto sim = startSwarmsim({"--live", "0", "--no-picture", "--duration", "60", "--", "sleep", "60"});
  const auto port = awaitLivePort(sim);
  ASSERT_TRUE(port) << sim.err();
  const std::string png = dir / "mid-run.png";
  ChildProcess chromium(
      {.argv = {CHROMIUM_PATH, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                "--window-size=1280,860", "--virtual-time-budget=2000", "--screenshot=" + png,
                "http://127.0.0.1:" + std::to_string(*port) + "/?for=2"},
       .environment = environmentWith({}),
       .input = ChildInput::Null});
  const bool ended = chromium.awaitExit(Clock::now() + 60s);
  if (!ended) chromium.kill(SIGKILL);
  sim.kill(SIGTERM);
  ASSERT_TRUE(ended) << "the screenshot waited for a stream that never ends";
  const auto picture = inspectPng(png);
  ASSERT_TRUE(picture) << chromium.err();
  EXPECT_EQ(picture->width, 1280);
  EXPECT_GT(picture->colours, 50U) << "the arena and its robots, not a blank page";
}

} // namespace
