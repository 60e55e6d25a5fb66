// The live view's parts on their own: the address on the command line, the fanout that keeps a slow
// page from holding anything back, the frame text, and the server, which serves the page, its files
// and the stream and nothing else, whatever the path or the method.
#include "frame-fanout.h"
#include "live-address.h"
#include "live-assets.h"
#include "live-feed.h"
#include "live-frame.h"
#include "live-run-view.h"
#include "live-server.h"
#include "record-writer.h"
#include "replay-streams.h"
#include "run-timeline.h"
#include "temp-dir.h"

#include "http-probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace swarmlink::sim {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::httpRequest;
using Status = FrameFanout::Subscription::Status;

LiveText text(const std::string &s) { return std::make_shared<const std::string>(s); }

// --- The address ---------------------------------------------------------------------------------

struct AddressCase {
  const char *text;
  std::optional<LiveAddress> expected;
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class LiveAddressParsing : public testing::TestWithParam<AddressCase> {};

TEST_P(LiveAddressParsing, ReadsHostAndPortOrRefuses) {
  const AddressCase &c = GetParam();
  std::string why;
  const auto parsed = parseLiveAddress(c.text, &why);
  EXPECT_EQ(parsed, c.expected) << c.text;
  if (!c.expected) {
    EXPECT_NE(why.find(c.text), std::string::npos) << why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Live, LiveAddressParsing,
    testing::Values(AddressCase{"8080", LiveAddress{"127.0.0.1", 8080}},
                    AddressCase{"0", LiveAddress{"127.0.0.1", 0}},
                    AddressCase{"localhost:0", LiveAddress{"localhost", 0}},
                    AddressCase{"0.0.0.0:65535", LiveAddress{"0.0.0.0", 65535}},
                    AddressCase{"[::1]:9000", LiveAddress{"::1", 9000}}, AddressCase{"", std::nullopt},
                    AddressCase{"65536", std::nullopt}, AddressCase{"-1", std::nullopt},
                    AddressCase{"80x", std::nullopt}, AddressCase{"host:", std::nullopt},
                    AddressCase{":8080", std::nullopt}, AddressCase{"::1:8080", std::nullopt},
                    AddressCase{"[::1]", std::nullopt}, AddressCase{"[nonsense]:80", std::nullopt},
                    AddressCase{"a host:80", std::nullopt}, AddressCase{"host/x:80", std::nullopt}));

TEST(LiveAddress, LoopbackHostsAreThisMachineOnly) {
  for (const char *host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char *host :
       {"0.0.0.0", "192.168.1.2", "evil.example", "localhost.evil.example", "", "128.0.0.1"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

// --- The fanout ----------------------------------------------------------------------------------

std::vector<std::string> drain(FrameFanout::Subscription &s) {
  std::vector<std::string> texts;
  for (;;) {
    const auto next = s.next(0ms);
    if (next.status != Status::Text) break;
    texts.push_back(*next.text);
  }
  return texts;
}

TEST(FrameFanout, APageThatDoesNotReadGetsTheGreetingAndTheNewestFrameAndNoOneElseLosesAny) {
  FrameFanout fanout(4);
  fanout.setGreeting(text("arena"));
  auto reader = fanout.subscribe();
  auto sleeper = fanout.subscribe();
  ASSERT_TRUE(reader && sleeper);
  std::vector<std::string> read = drain(*reader);
  for (int i = 0; i < 100; ++i) {
    fanout.publish(text("frame " + std::to_string(i)));
    for (const std::string &t : drain(*reader)) read.push_back(t);
  }
  ASSERT_EQ(read.size(), 101U);
  EXPECT_EQ(read.front(), "arena");
  EXPECT_EQ(read.back(), "frame 99");
  EXPECT_EQ(reader->dropped(), 0U);
  // The one that slept still gets the arena, then only the present: the frames between are of no use.
  EXPECT_EQ(drain(*sleeper), (std::vector<std::string>{"arena", "frame 99"}));
  EXPECT_EQ(sleeper->dropped(), 99U);
}

TEST(FrameFanout, AFrameTellsWhenItWasPublishedAndHowManyThePageHasLost) {
  FrameFanout fanout(4);
  fanout.setGreeting(text("arena"));
  auto page = fanout.subscribe();
  const auto before = std::chrono::steady_clock::now();
  fanout.publish(text("frame 1"));
  fanout.publish(text("frame 2"));
  fanout.publish(text("frame 3"));
  const auto greeting = page->next(0ms);
  EXPECT_EQ(*greeting.text, "arena");
  EXPECT_FALSE(greeting.made) << "the greeting is no frame";
  const auto newest = page->next(0ms);
  EXPECT_EQ(*newest.text, "frame 3");
  ASSERT_TRUE(newest.made);
  EXPECT_GE(*newest.made, before);
  EXPECT_LE(*newest.made, std::chrono::steady_clock::now());
  EXPECT_EQ(newest.dropped, 2U);
}

TEST(FrameFanout, PublishingNeverWaitsForAStreamThatIsBusyWritingToItsPage) {
  FrameFanout fanout(4);
  auto stuck = fanout.subscribe();
  const auto start = std::chrono::steady_clock::now();
  const auto big = text(std::string(64 * 1024, 'x'));
  for (int i = 0; i < 10000; ++i) fanout.publish(big);
  // Ten thousand frames queue in microseconds each; a wait for the page would take forever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(drain(*stuck).size(), 1U) << "the newest frame";
  EXPECT_EQ(stuck->dropped(), 9999U);
}

TEST(FrameFanout, TheClosingWordsFollowTheFramesAndReachLatePagesToo) {
  FrameFanout fanout(4);
  fanout.setGreeting(text("arena"));
  auto early = fanout.subscribe();
  for (int i = 0; i < 10; ++i) fanout.publish(text("frame " + std::to_string(i)));
  fanout.close(text("end"));
  fanout.publish(text("too late"));
  EXPECT_EQ(drain(*early), (std::vector<std::string>{"arena", "frame 9", "end"}));
  EXPECT_EQ(early->next(0ms).status, Status::Ended);
  auto late = fanout.subscribe();
  ASSERT_TRUE(late);
  EXPECT_EQ(drain(*late), (std::vector<std::string>{"arena", "frame 9", "end"}));
  EXPECT_EQ(late->next(0ms).status, Status::Ended);
}

TEST(FrameFanout, AStreamWaitingForAFrameEndsAtOnceOnShutDown) {
  FrameFanout fanout;
  auto waiting = fanout.subscribe();
  std::atomic<bool> ended{false};
  std::thread stream([&] {
    EXPECT_EQ(waiting->next(30s).status, Status::Ended);
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  fanout.shutDown();
  stream.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(fanout.subscribe()) << "no page is let in after the shut-down";
}

TEST(FrameFanout, TakesAtMostItsNumberOfPagesAndFreesTheSlotOfAPageThatLeaves) {
  FrameFanout fanout(4, 3);
  auto a = fanout.subscribe(), b = fanout.subscribe(), c = fanout.subscribe();
  EXPECT_TRUE(a && b && c);
  EXPECT_FALSE(fanout.subscribe());
  b.reset();
  EXPECT_EQ(fanout.pages(), 2U);
  EXPECT_TRUE(fanout.subscribe());
}

// --- The frame text ------------------------------------------------------------------------------

TEST(LiveFrame, AFrameEventIsOneLineOfJsonWithTheRobotsInTheNamedOrder) {
  Frame frame;
  frame.time = 1.25;
  frame.exchanges = 300;
  frame.exchangesPerSecond = 249.5;
  frame.robotsAnswering = 1;
  frame.collisions = 2;
  FrameRobot r;
  r.address = 1001;
  r.x = 100.04;
  r.y = 200.06;
  r.headingDeg = -90;
  r.led = {100, 0, 50};
  r.leftSpeed = 30;
  r.rightSpeed = -30;
  r.leftMmPerS = 60;
  r.rightMmPerS = -60;
  r.proximity[2] = 512.4;
  r.ground = {850, 850, 120, 0};
  r.batteryAdc = 929.5;
  r.answers = 75;
  r.lost = 25;
  r.linkQuality = 0.75;
  r.collisions = 2;
  r.station = 2;
  FrameRobot silent;
  silent.address = 1002;
  frame.robots = {r, silent};
  std::string event;
  appendFrameEvent(frame, event);
  ASSERT_TRUE(event.starts_with("event: frame\ndata: "));
  ASSERT_TRUE(event.ends_with("\n\n"));
  EXPECT_NE(
      event.find("[1001,100.0,200.1,-90.0,100,0,50,30,-30,60.0,-60.0,[0,0,512,0,0,0,0,0],[850,850,120,0],"
                 "929.5,75,25,0.750,2,false,false,2]"),
      std::string::npos)
      << event;
  const std::string data = event.substr(19, event.size() - 21);
  EXPECT_EQ(data.find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(data);
  EXPECT_DOUBLE_EQ(json["time"].get<double>(), 1.25);
  EXPECT_EQ(json["exchanges"], 300);
  EXPECT_EQ(json["robotsAnswering"], 1);
  const auto &robot = json["robots"][0];
  ASSERT_EQ(robot.size(), kFrameRobotFields.size());
  std::map<std::string, nlohmann::json> named;
  for (std::size_t i = 0; i < kFrameRobotFields.size(); ++i)
    named[std::string(kFrameRobotFields[i])] = robot[i];
  EXPECT_EQ(named["address"], 1001);
  EXPECT_DOUBLE_EQ(named["x"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(named["y"].get<double>(), 200.1);
  EXPECT_EQ(named["red"], 100);
  EXPECT_EQ(named["blue"], 50);
  EXPECT_EQ(named["rightSpeed"], -30);
  EXPECT_EQ(named["proximity"][2], 512);
  EXPECT_EQ(named["ground"][2], 120);
  EXPECT_DOUBLE_EQ(named["linkQuality"].get<double>(), 0.75);
  EXPECT_EQ(named["station"], 2) << "the base station of its latest exchange";
  EXPECT_EQ(json["robots"][1][20], 0) << "no exchange yet, no station";
  EXPECT_TRUE(json["robots"][1][16].is_null()) << "a robot without exchanges has no link quality";
}

TEST(LiveFrame, TheArenaEventCarriesTheArenaAsItsFileDescribesIt) {
  const std::string event = arenaEvent(defaultArena(), "replay", 12.5);
  ASSERT_TRUE(event.starts_with("event: arena\ndata: "));
  const auto json = nlohmann::json::parse(event.substr(19));
  EXPECT_EQ(json["mode"], "replay");
  EXPECT_DOUBLE_EQ(json["replaySeconds"].get<double>(), 12.5);
  EXPECT_EQ(json["arena"]["width"], 2000);
  EXPECT_EQ(json["addresses"].size(), 8U);
  EXPECT_EQ(json["robotFields"].size(), kFrameRobotFields.size());
  EXPECT_EQ(json["speed"], 1);
  // A live run faster than real time: the page says its speed.
  EXPECT_EQ(nlohmann::json::parse(arenaEvent(defaultArena(), "live", std::nullopt, 20).substr(19))["speed"],
            20);
  const std::string end = endEvent("The run has ended: \"quoted\"\nand a new line");
  EXPECT_EQ(end.find('\n'), std::string("event: end").size());
  EXPECT_EQ(nlohmann::json::parse(end.substr(17))["message"],
            "The run has ended: \"quoted\"\nand a new line");
}

// A replay's page says the speed its run was recorded at, as the live run's said it; a record made
// at real time (and any record older than the speed) says none.
TEST(ReplayStreams, TheGreetingCarriesTheSpeedTheRunWasRecordedAt) {
  const test::TempDir dir;
  for (const double speed : {20.0, 1.0}) {
    SCOPED_TRACE(speed);
    const std::string file = dir / ("run-" + std::to_string(static_cast<int>(speed)) + ".sqlite");
    {
      World world(defaultArena());
      RecordWriter writer(file, world.spec(), {.speedAsked = speed == 1 ? "1" : "20", .speed = speed});
      world.subscribe(writer);
      RadioSlot slots[1];
      slots[0].address = 1001;
      ReplyBlock replies[1];
      world.radioExchange(slots, replies, 1);
      world.step(0.004);
      world.publishNow();
      world.unsubscribe(writer);
      RecordedRunEnd end;
      end.simulatedSeconds = world.time();
      end.endedHow = "exited";
      writer.finish(end);
    }
    std::string why;
    const auto timeline = RunTimeline::load(file, &why);
    ASSERT_TRUE(timeline) << why;
    ReplayStreams streams(*timeline);
    const auto stream = streams.open({});
    ASSERT_TRUE(stream);
    const auto greeting = stream->next(0ms);
    ASSERT_TRUE(greeting.text);
    ASSERT_TRUE(greeting.text->starts_with("event: arena\ndata: "));
    const auto json = nlohmann::json::parse(greeting.text->substr(19));
    EXPECT_EQ(json["mode"], "replay");
    EXPECT_EQ(json["speed"], speed);
  }
}

// --- The frames of a running world --------------------------------------------------------------

// The feed shows what the world published, the sensors as the exchanges measured them: it
// measures nothing itself.
TEST(LiveFeed, AFrameShowsEachRobotAsTheWorldPublishedItWithItsSensorsAndLink) {
  World world(defaultArena());
  FrameFanout fanout;
  // The thread publishes one frame and then waits; the snapshots between exchanges are 10 s apart.
  LiveFeed feed(world, fanout, 10000ms);
  world.setAnswerLoss(1002, 1.0);
  RadioSlot slots[2];
  slots[0].address = 1001;
  slots[1].address = 1002;
  // The slot's bytes: red, blue, green, flags, right speed, left speed (bit 7 forward), small LEDs, flags.
  slots[0].command = {100, 50, 0, 0, 0x80 | 20, 0x80 | 20, 0, 0};
  ReplyBlock replies[2];
  // The second half through a second base station: the frame names the latest one.
  for (int i = 0; i < 40; ++i) {
    world.radioExchange(slots, replies, i < 20 ? 1 : 2);
    world.step(0.05);
  }
  const Frame frame = feed.latestFrame();
  ASSERT_EQ(frame.robots.size(), 8U);
  EXPECT_NEAR(frame.time, 1.95, 1e-9) << "the last exchange";
  EXPECT_EQ(frame.exchanges, 40U);
  EXPECT_NEAR(frame.exchangesPerSecond, 20.0, 1e-6);
  EXPECT_EQ(frame.robotsAnswering, 1U);
  for (const FrameRobot &r : frame.robots) {
    const RobotSnapshot now = *world.robot(r.address);
    for (std::size_t k = 0; k < kProximityCount; ++k)
      EXPECT_EQ(r.proximity[k], now.proximity[k]) << r.address;
    EXPECT_EQ(r.ground[0], now.ground[0]) << r.address;
    if (r.address != 1001) {
      EXPECT_EQ(r.x, now.position.x) << r.address;
    }
  }
  const FrameRobot &answering = frame.robots[0];
  EXPECT_LT(answering.x, world.robot(1001)->position.x) << "where the last exchange found it";
  EXPECT_EQ(answering.led, (std::array<std::uint8_t, 3>{100, 0, 50}));
  EXPECT_EQ(answering.leftSpeed, 20);
  EXPECT_EQ(answering.leftMmPerS, 40);
  EXPECT_EQ(answering.answers, 40U);
  EXPECT_EQ(answering.linkQuality, 1.0);
  EXPECT_EQ(answering.station, 2);
  EXPECT_EQ(frame.robots[2].station, 0) << "never exchanged with: no station";
  const FrameRobot &silent = frame.robots[1];
  EXPECT_EQ(silent.lost, 40U);
  EXPECT_EQ(silent.linkQuality, 0.0);
  EXPECT_FALSE(frame.robots[2].linkQuality) << "never exchanged with: no link quality to show";
}

// --- The server ----------------------------------------------------------------------------------

class LiveServerTest : public testing::Test {
 protected:
  void SetUp() override {
    fanout.setGreeting(text(arenaEvent(defaultArena(), "live", std::nullopt)));
    server = std::make_unique<LiveServer>(LiveAddress{"127.0.0.1", 0}, streams);
  }
  FrameFanout fanout{4, 16};
  FanoutStreams streams{fanout};
  std::unique_ptr<LiveServer> server;
};

TEST_F(LiveServerTest, ServesThePageAndEachOfItsFilesWithTheirTypes) {
  EXPECT_NE(server->port(), 0) << "port 0 picks a free port";
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/");
  const auto page = httpRequest(server->port(), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page.head;
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << page.head;
  EXPECT_NE(page.body.find("<canvas id=\"arena\""), std::string::npos);
  ASSERT_GE(liveAssets().size(), 5U);
  for (const LiveAsset &asset : liveAssets()) {
    const auto answer = httpRequest(server->port(), "GET", asset.path);
    EXPECT_EQ(answer.status, 200) << asset.path;
    EXPECT_EQ(answer.body, asset.body) << asset.path;
    EXPECT_NE(answer.head.find("Content-Type: " + std::string(asset.contentType)), std::string::npos)
        << asset.path;
  }
  EXPECT_EQ(httpRequest(server->port(), "HEAD", "/live.js").status, 200);
}

// No request reads a file: not the system's, not one beside the server's working directory.
TEST_F(LiveServerTest, AnyOtherPathIs404AndNoneReachesAFileEncodedOrNot) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("live-view-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "inner");
  std::ofstream(dir / "secret.txt") << "SECRET-MARK\n";
  std::ofstream(dir / "index.html") << "SECRET-MARK\n";
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir / "inner");
  for (const char *path : {"/nothing",
                           "/index.htm",
                           "/index.html/",
                           "/stream/",
                           "/live.js.map",
                           "/secret.txt",
                           "/../secret.txt",
                           "/../index.html",
                           "/..%2fsecret.txt",
                           "/%2e%2e/secret.txt",
                           "/%2E%2E%2Fsecret.txt",
                           "/.%2e/secret.txt",
                           "/%252e%252e/secret.txt",
                           "/../../../../../../etc/passwd",
                           "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                           "/..%2f..%2f..%2f..%2f..%2fetc%2fpasswd",
                           "/live.js/../../../../../etc/passwd",
                           "/stream/../../../../../etc/passwd",
                           "//etc/passwd",
                           "/etc/passwd",
                           "/....//....//etc/passwd",
                           "/..\\..\\..\\etc\\passwd",
                           "/index.html%00.js",
                           "/%00",
                           "/%ff%fe",
                           "*",
                           "http://127.0.0.1/../../etc/passwd"}) {
    const auto answer = httpRequest(server->port(), "GET", path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body.find("SECRET-MARK"), std::string::npos) << path;
    EXPECT_EQ(answer.body.find("root:"), std::string::npos) << path;
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

TEST_F(LiveServerTest, EveryMethodButGetAndHeadIs404EvenOnThePageAndTheStream) {
  for (const char *method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT", "FLY"}) {
    for (const char *path : {"/", "/stream", "/live.js"}) {
      EXPECT_EQ(httpRequest(server->port(), method, path).status, 404) << method << " " << path;
    }
  }
}

// A web page elsewhere cannot read the stream through a name of its own that resolves to this machine.
TEST_F(LiveServerTest, ARequestForAnotherHostIs404OnTheLoopbackAddress) {
  EXPECT_EQ(httpRequest(server->port(), "GET", "/", "evil.example:1234").status, 404);
  EXPECT_EQ(httpRequest(server->port(), "GET", "/stream", "localhost.evil.example").status, 404);
  EXPECT_EQ(httpRequest(server->port(), "GET", "/", "localhost:1").status, 200);
  EXPECT_EQ(httpRequest(server->port(), "GET", "/", "[::1]:1").status, 200);
}

TEST_F(LiveServerTest, TheStreamSendsTheArenaThenTheFramesAsServerSentEvents) {
  HttpConnection page(server->port());
  page.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(page.receive(5s, "event: arena").find("event: arena"), std::string::npos);
  fanout.publish(text("event: frame\ndata: {\"n\":1}\n\n"));
  page.receive(5s, "{\"n\":1}");
  fanout.publish(text("event: frame\ndata: {\"n\":2}\n\n"));
  const std::string got = page.receive(5s, "{\"n\":2}");
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got.substr(0, 300);
  EXPECT_NE(got.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_LT(got.find("{\"n\":1}"), got.find("{\"n\":2}"));
  fanout.close(text("event: end\ndata: {}\n\n"));
  // After the closing words the stream ends: chunked encoding's last, empty chunk.
  EXPECT_NE(page.receive(5s, "\r\n0\r\n\r\n").find("event: end"), std::string::npos);
}

// A page that stops reading (a stalled tab, a vanished browser) fills its socket; the others go on,
// and the server lets that page go when its writes time out.
TEST_F(LiveServerTest, APageThatStopsReadingHoldsBackNeitherTheFramesNorTheOtherPages) {
  HttpConnection stalled(server->port(), 4096);
  stalled.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpConnection reader(server->port());
  reader.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(reader.receive(5s, "event: arena").find("event: arena"), std::string::npos);
  const std::string big(32 * 1024, 'x');
  std::chrono::steady_clock::duration slowestPublish{};
  for (int i = 0; i < 200; ++i) {
    const auto before = std::chrono::steady_clock::now();
    fanout.publish(text("event: frame\ndata: " + std::to_string(i) + big + "\n\n"));
    slowestPublish = std::max(slowestPublish, std::chrono::steady_clock::now() - before);
    reader.receive(5ms);
  }
  fanout.publish(text("event: frame\ndata: last\n\n"));
  EXPECT_NE(reader.receive(5s, "data: last").find("data: last"), std::string::npos);
  EXPECT_LT(slowestPublish, 100ms);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (fanout.pages() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fanout.pages(), 1U) << "the stalled page's stream has ended";
}

// "/stream?for=SECONDS" ends the stream after that long, for a headless screenshot mid-run; a value
// that is no whole number of seconds up to an hour is not taken.
TEST_F(LiveServerTest, AStreamAskedToLastAWhileEndsThen) {
  const auto start = std::chrono::steady_clock::now();
  HttpConnection page(server->port());
  page.send("GET /stream?for=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string got = page.receive(10s, "\r\n0\r\n\r\n");
  EXPECT_NE(got.find("event: arena"), std::string::npos);
  EXPECT_NE(got.find("event: closed"), std::string::npos) << got.substr(0, 300);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  const std::vector<std::string> ignored{"for=0", "for=-1", "for=1.5", "for=x", "for=3601"};
  std::vector<std::unique_ptr<HttpConnection>> others;
  for (const std::string &query : ignored) {
    others.push_back(std::make_unique<HttpConnection>(server->port()));
    others.back()->send("GET /stream?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::this_thread::sleep_for(2500ms);
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    const std::string stream = others[i]->receive(100ms);
    EXPECT_NE(stream.find("event: arena"), std::string::npos) << ignored[i];
    EXPECT_EQ(stream.find("event: closed"), std::string::npos) << ignored[i];
  }
}

TEST_F(LiveServerTest, APageBeyondTheLimitIsToldToComeBackLater) {
  std::vector<std::unique_ptr<FrameFanout::Subscription>> watching;
  while (auto s = fanout.subscribe()) watching.push_back(std::move(s));
  const auto answer = httpRequest(server->port(), "GET", "/stream");
  EXPECT_EQ(answer.status, 503);
  EXPECT_NE(answer.head.find("Retry-After"), std::string::npos);
}

TEST_F(LiveServerTest, StopEndsOpenStreamsAndReturnsPromptly) {
  HttpConnection page(server->port());
  page.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(page.receive(5s, "event: arena").find("event: arena"), std::string::npos);
  const auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  server->stop();
}

// --- Slow and hostile clients --------------------------------------------------------------------

// Under a sanitizer the process's memory is the sanitizer's (shadow memory, a quarantine of freed
// blocks): what the server keeps is measured in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsTheServers = false;
#else
constexpr bool kMemoryIsTheServers = true;
#endif

// The resident memory of this process, in kB.
long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Whether the server has closed the connection by the deadline (reading what it sends meanwhile).
bool closedBy(HttpConnection &connection, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (connection.closed(100ms)) return true;
  }
  return false;
}

// A page that reads slower than the frames come (a slow network) sees the newest frame within a
// second and loses the others, rather than falling further behind as the socket buffers fill.
TEST_F(LiveServerTest, APageThatReadsSlowlySeesTheNewestFrameWithinASecondAndIsToldWhatItLost) {
  // 10 kB frames at 30 a second, 300 kB/s, as 100 robots make them; the page reads 100 kB/s.
  std::atomic<bool> publishing{true};
  const auto epoch = std::chrono::steady_clock::now();
  const auto msSince = [epoch] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch)
        .count();
  };
  std::thread frames([&] {
    const std::string padding(10000, 'x');
    while (publishing) {
      fanout.publish(text("event: frame\ndata: {\"made\":" + std::to_string(msSince()) + ",\"pad\":\"" +
                          padding + "\"}\n\n"));
      std::this_thread::sleep_for(33ms);
    }
  });
  HttpConnection page(server->port());
  page.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string got, lastSent;
  long worstLateLag = 0;
  std::size_t lateFrames = 0;
  constexpr int kSeconds = 10;
  for (int tick = 0; tick < kSeconds * 10; ++tick) {
    std::this_thread::sleep_for(100ms);
    got += page.read(10000);
    if (const std::size_t sent = got.rfind("event: sent\ndata: "); sent != std::string::npos) {
      const std::size_t end = got.find('\n', sent + 18);
      if (end != std::string::npos) lastSent = got.substr(sent + 18, end - sent - 18);
    }
    // The lag of each frame that arrived by now: how long ago it was made.
    for (std::size_t at; (at = got.find("{\"made\":")) != std::string::npos;) {
      const std::size_t end = got.find(',', at);
      if (end == std::string::npos) break;
      const long lag = msSince() - std::stol(got.substr(at + 8, end - at - 8));
      got.erase(0, end);
      if (tick >= 50) { // after the buffers would have filled
        worstLateLag = std::max(worstLateLag, lag);
        ++lateFrames;
      }
    }
  }
  publishing = false;
  frames.join();
  EXPECT_GT(lateFrames, 15U) << "the page goes on getting frames (it can take about 10 a second)";
  std::cout << "the slow page's worst lag after 5 s: " << worstLateLag << " ms\n";
  EXPECT_LT(worstLateLag, 2000) << "ms behind, after " << kSeconds
                                << " s of a page reading a third of the stream";
  // Each frame is announced with how old it is and how many this page has lost so far.
  ASSERT_FALSE(lastSent.empty()) << "no frame was announced";
  const auto announced = nlohmann::json::parse(lastSent);
  EXPECT_GT(announced["dropped"].get<int>(), 50);
  EXPECT_GE(announced["age"].get<int>(), 0);
  EXPECT_GT(announced["clock"].get<double>(), 1.7e12) << "milliseconds since 1970";
}

// The run ends while a page is behind and a frame waits for it: the closing words still follow.
TEST_F(LiveServerTest, APageThatIsBehindWhenTheRunEndsStillGetsTheClosingWords) {
  HttpConnection page(server->port(), 4096);
  page.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(page.receive(5s, "event: arena").find("event: arena"), std::string::npos);
  const std::string big(10000, 'x');
  for (int i = 0; i < 30; ++i) {
    fanout.publish(text("event: frame\ndata: " + big + "\n\n"));
    std::this_thread::sleep_for(20ms);
  }
  fanout.close(text("event: end\ndata: {}\n\n"));
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.find("event: end") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    got += page.read(4096);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(got.find("event: end"), std::string::npos) << got.size() << " bytes read";
}

// A request trickled in (a header byte now and then), or never sent, keeps its connection only for
// the request time-out; a flood of header lines is refused before it grows the server.
TEST_F(LiveServerTest, IdleAndTricklingClientsAreDroppedAndAFloodOfHeadersIsRefused) {
  HttpConnection idle(server->port());
  HttpConnection trickling(server->port());
  trickling.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    for (int i = 0; i < 60 && trickle; ++i) {
      std::this_thread::sleep_for(500ms);
      if (!trickling.trySend("X")) break;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedBy(idle, start + 20s)) << "an idle connection is let go";
  EXPECT_TRUE(closedBy(trickling, start + 20s)) << "a request that never ends is let go";
  trickle = false;
  trickler.join();

  const long before = residentKb();
  for (const std::size_t lines : {std::size_t{100000}, std::size_t{200}}) {
    HttpConnection flood(server->port());
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t i = 0; i < lines; ++i)
      request += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    request += "\r\n";
    flood.trySend(request); // the server may close before it has read the whole flood
    const std::string answer = flood.receive(10s);
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << lines << " header lines: " << answer.substr(0, 80);
  }
  if (kMemoryIsTheServers) {
    EXPECT_LT(residentKb() - before, 8 * 1024) << "kB grown by the floods";
  }
  EXPECT_EQ(httpRequest(server->port(), "GET", "/").status, 200) << "and the page is served";
}

// Clients that never finish their requests cannot keep the page out for long, nor hold the server
// when it stops; and what they took is given back when they go.
TEST_F(LiveServerTest, ManyIdleAndSlowClientsNeitherKeepThePageOutNorHoldTheServerAtItsStop) {
  const long before = residentKb();
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < 300; ++i) {
    try {
      clients.push_back(std::make_unique<HttpConnection>(server->port()));
    } catch (const std::runtime_error &) {
      break; // the listening queue is full: that is the server's business
    }
    if (i % 2 == 0) clients.back()->trySend("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  // A page asks again and again, as the page does when it is refused.
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < start + 30s) {
    try {
      status = httpRequest(server->port(), "GET", "/").status;
    } catch (const std::runtime_error &) {
      status = 0;
    }
    if (status != 200) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(status, 200) << "the page is served while 300 clients hang about";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const long withClients = residentKb();

  // Stopping with them still there takes moments, not their time-outs.
  for (auto &c : clients) c->trySend("X");
  const auto stopping = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s); // at once, with the margin of a loaded machine
  clients.clear();
  std::this_thread::sleep_for(200ms);
  if (kMemoryIsTheServers) {
    EXPECT_LT(residentKb() - before, 16 * 1024)
        << "kB kept after the clients left (" << withClients - before << " kB while they were there)";
  }
}

// Once the arena is set: a page that comes the moment the server listens gets the arena first.
TEST(LiveRunView, APageThatComesAtOnceGetsTheArenaBeforeAnyFrame) {
  World world(defaultArena());
  for (int round = 0; round < 10; ++round) {
    std::uint16_t port = 0;
    {
      // A port that was free a moment ago.
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
      socklen_t length = sizeof address;
      ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
      port = ntohs(address.sin_port);
      ::close(probe);
    }
    std::string first;
    std::atomic<bool> go{true};
    std::thread page([&] {
      while (go) {
        try {
          HttpConnection connection(port);
          connection.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          const std::string got = connection.receive(5s, "\n\n");
          const std::size_t event = got.find("event: ");
          if (event != std::string::npos) first = got.substr(event, got.find('\n', event) - event);
          return;
        } catch (const std::runtime_error &) {
          // not listening yet
        }
      }
    });
    {
      LiveRunView view(LiveAddress{"127.0.0.1", port}, world);
      std::this_thread::sleep_for(100ms);
      go = false;
      page.join();
    }
    EXPECT_EQ(first, "event: arena") << "round " << round;
  }
}

// The address as the user writes it: an IPv6 one in brackets, not ":::8080".
TEST(LiveServer, AnAddressInUseIsRefusedWithTheReason) {
  FrameFanout fanout;
  FanoutStreams streams(fanout);
  for (const auto &[host, shown] : {std::pair{"127.0.0.1", "127.0.0.1"}, std::pair{"::1", "[::1]"}}) {
    LiveServer first(LiveAddress{host, 0}, streams);
    EXPECT_EQ(first.url(), "http://" + std::string(shown) + ":" + std::to_string(first.port()) + "/");
    try {
      LiveServer second(LiveAddress{host, first.port()}, streams);
      ADD_FAILURE() << "a second server bound the same port on " << host;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find("cannot listen on " + std::string(shown) + ":" +
                                           std::to_string(first.port()) + ": "),
                std::string::npos)
          << e.what();
    }
  }
}

} // namespace
} // namespace swarmlink::sim
