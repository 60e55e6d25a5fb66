// The direct transport from both ends: DirectBaseStations in this process, and plain libusb programs
// run as children with the stand-in preloaded in front of the real libusb, as swarmsim runs them.
#include "child-process.h"
#include "direct-base-stations.h"
#include "direct-usb-layout.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using swarmlink::direct_usb::DirectBaseStations;
using swarmlink::sim::Responder;
using swarmlink::sim::StationPlace;
using swarmlink::test::ChildInput;
using swarmlink::test::ChildProcess;

// A program's environment under the direct transport: the stand-in first, then the stations' memory.
std::vector<std::string> directEnvironment(const std::vector<std::string> &stationVariables,
                                           std::vector<std::string> more = {}) {
  std::vector<std::string> settings = {std::string("LD_PRELOAD=") + STAND_IN_PATH,
                                       swarmlink::test::asanOptionsAcceptingPreload()};
  settings.insert(settings.end(), stationVariables.begin(), stationVariables.end());
  settings.insert(settings.end(), more.begin(), more.end());
  return swarmlink::test::environmentWith(settings);
}

struct ClientRun {
  std::optional<int> status;
  std::vector<std::string> lines; // standard output, a line each
  std::string err;
};

ClientRun runClient(const std::vector<std::string> &environment, const std::string &script,
                    unsigned timeoutMs = 2000) {
  ChildProcess client({.argv = {DIRECT_USB_CLIENT, script, std::to_string(timeoutMs)},
                       .environment = environment,
                       .input = ChildInput::Null});
  ClientRun run;
  run.status = client.awaitExitCode(Clock::now() + 60s);
  std::istringstream out(client.out());
  for (std::string line; std::getline(out, line);) run.lines.push_back(line);
  run.err = client.err();
  return run;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &l : lines) text += "\n  " + l;
  return text;
}

// The reply a test responder gives: each command byte turned over, then the station's number, so a
// reply shows both that the command arrived whole and which station computed it.
std::vector<std::uint8_t> replyTo(std::span<const std::uint8_t> command, std::uint8_t station) {
  std::vector<std::uint8_t> reply(command.begin(), command.end());
  for (std::uint8_t &b : reply) b = static_cast<std::uint8_t>(~b);
  reply.at(63) = station;
  return reply;
}

std::string hexOf(const std::vector<std::uint8_t> &bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", b);
    text += hex;
  }
  return text;
}

// The command that the client's n-th OUT sends: byte i = n + i.
std::vector<std::uint8_t> commandNumber(unsigned n) {
  std::vector<std::uint8_t> command(64);
  for (unsigned i = 0; i < 64; ++i) command[i] = static_cast<std::uint8_t>(n + i);
  return command;
}

// The time a step's line reports, in milliseconds.
double stepMs(const std::string &line) {
  std::istringstream words(line);
  std::string kind, result;
  double ms = -1;
  words >> kind >> result >> ms;
  return ms;
}

// The reply bytes of an IN's line ("in RESULT MS HEX..."), as hexOf writes them.
std::string replyHex(const std::string &line) {
  std::size_t at = 0;
  for (int word = 0; word < 3 && at != std::string::npos; ++word) at = line.find(' ', at + 1);
  return at == std::string::npos ? std::string() : line.substr(at);
}

// Stations whose responders count their calls.
struct CountingStations {
  explicit CountingStations(const std::vector<StationPlace> &places) : calls(places.size()) {
    std::vector<Responder> responders;
    for (std::size_t n = 0; n < places.size(); ++n) {
      responders.push_back([this, n](std::span<const std::uint8_t> command) {
        calls[n].fetch_add(1);
        return replyTo(command, static_cast<std::uint8_t>(n + 1));
      });
    }
    stations.emplace(places, std::move(responders));
  }
  std::vector<std::atomic<int>> calls;
  std::optional<DirectBaseStations> stations;
};

TEST(DirectTransport, AnOutHandsTheCommandOverAndTheInReturnsTheReplyOnce) {
  CountingStations s({StationPlace{}});
  // IN before any OUT, OUT and IN, and a second IN: the reply is there once, zero bytes otherwise.
  const ClientRun run = runClient(directEnvironment(s.stations->environment()), "ioii");
  ASSERT_EQ(run.status, 0) << run.err << joined(run.lines);
  ASSERT_EQ(run.lines.size(), 4U) << joined(run.lines);
  const std::string zeros = hexOf(std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(replyHex(run.lines[0]), zeros) << run.lines[0];
  EXPECT_EQ(run.lines[1].rfind("out LIBUSB_SUCCESS", 0), 0U) << run.lines[1];
  EXPECT_EQ(replyHex(run.lines[2]), hexOf(replyTo(commandNumber(0), 1))) << run.lines[2];
  EXPECT_EQ(replyHex(run.lines[3]), zeros) << run.lines[3];
  EXPECT_EQ(s.calls[0].load(), 1);
}

// A process that claimed the station and is alive keeps it; one that died loses it; a process forked
// from the claimant goes on using its parent's handle.
TEST(DirectTransport, AClaimIsBusyWhileItsOwnerLivesAndTakenOverWhenItDied) {
  CountingStations s({StationPlace{}});
  const auto environment = directEnvironment(s.stations->environment());
  ChildProcess holder(
      {.argv = {DIRECT_USB_CLIENT, "h", "1000"}, .environment = environment, .input = ChildInput::Null});
  ASSERT_TRUE(holder.awaitStderr("held", Clock::now() + 30s)) << holder.err();

  const ClientRun refused = runClient(environment, "oi");
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(joined(refused.lines), joined({"claim LIBUSB_ERROR_BUSY"}));

  holder.kill(SIGKILL);
  ASSERT_TRUE(holder.awaitExit(Clock::now() + 20s));
  const ClientRun takenOver = runClient(environment, "oi");
  EXPECT_EQ(takenOver.status, 0) << joined(takenOver.lines);

  // Released on close: the next program claims it at once. The forked child exchanges on the
  // parent's handle, and the parent after it.
  const ClientRun forked = runClient(environment, "foi");
  ASSERT_EQ(forked.status, 0) << joined(forked.lines);
  ASSERT_EQ(forked.lines.size(), 4U) << joined(forked.lines);
  EXPECT_EQ(forked.lines[0].rfind("child out LIBUSB_SUCCESS", 0), 0U) << joined(forked.lines);
  EXPECT_EQ(forked.lines[1].rfind("child in LIBUSB_SUCCESS", 0), 0U) << joined(forked.lines);
  EXPECT_EQ(forked.lines[2].rfind("out LIBUSB_SUCCESS", 0), 0U) << joined(forked.lines);
  EXPECT_EQ(forked.lines[3].rfind("in LIBUSB_SUCCESS", 0), 0U) << joined(forked.lines);
  EXPECT_EQ(s.calls[0].load(), 3);
}

// swarmsim removing its stations, or dying without a word, ends every wait of the program, even one
// without a time-out, as an unplugged device does.
TEST(DirectTransport, StationsRemovedMeanNoDeviceAtOnce) {
  CountingStations s({StationPlace{}});
  const auto environment = directEnvironment(s.stations->environment());
  ChildProcess client(
      {.argv = {DIRECT_USB_CLIENT, "u", "0"}, .environment = environment, .input = ChildInput::Null});
  ASSERT_TRUE(client.awaitStderr("ready", Clock::now() + 30s)) << client.err();
  s.stations->remove();
  ASSERT_EQ(client.awaitExitCode(Clock::now() + 20s), 0) << client.err();
  EXPECT_EQ(client.out().rfind("failed LIBUSB_ERROR_NO_DEVICE", 0), 0U) << client.out();
  // A program started now finds no base station.
  EXPECT_EQ(runClient(environment, "oi").status, 3);
}

TEST(DirectTransport, ASwarmsimThatDiedMeansNoDevice) {
  // The stations in a process of their own, killed without removing them. The program reaches their
  // memory through the fallback path, since it did not inherit the descriptor.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::close(ready[0]);
    DirectBaseStations stations({StationPlace{}}, {});
    std::string text;
    for (const std::string &v : stations.environment()) text += v + "\n";
    if (::write(ready[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::string text(4096, '\0');
  const ssize_t n = ::read(ready[0], text.data(), text.size());
  ::close(ready[0]);
  std::vector<std::string> variables;
  std::istringstream lines(text.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0));
  for (std::string line; std::getline(lines, line);) {
    // Not the descriptor: this process does not have it.
    if (line.rfind(swarmlink::direct_usb::kFdVariable, 0) != 0) variables.push_back(line);
  }
  ChildProcess client({.argv = {DIRECT_USB_CLIENT, "u", "0"},
                       .environment = directEnvironment(variables),
                       .input = ChildInput::Null});
  const bool started = client.awaitStderr("ready", Clock::now() + 30s);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ASSERT_TRUE(started) << client.err() << client.out();
  ASSERT_EQ(client.awaitExitCode(Clock::now() + 20s), 0) << client.err();
  EXPECT_EQ(client.out().rfind("failed LIBUSB_ERROR_NO_DEVICE", 0), 0U) << client.out();
}

// A responder that hangs (a stalled swarmsim) costs the program its time-out and no more, and the
// station works again once it answers.
TEST(DirectTransport, AStalledStationTimesOutWithinTheTimeOut) {
  std::atomic<int> calls{0};
  DirectBaseStations stations({StationPlace{}}, {[&](std::span<const std::uint8_t> command) {
                                if (calls.fetch_add(1) == 0) std::this_thread::sleep_for(2000ms);
                                return replyTo(command, 1);
                              }});
  // OUT stalls; IN finds the mailbox still busy; after the pause (2.5 s, past the stall) both go
  // through, and the IN gets the second command's reply.
  const ClientRun run = runClient(directEnvironment(stations.environment()), "oisoi", 300);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 4U) << joined(run.lines);
  EXPECT_EQ(run.lines[0].rfind("out LIBUSB_ERROR_TIMEOUT", 0), 0U) << joined(run.lines);
  EXPECT_GE(stepMs(run.lines[0]), 299);
  EXPECT_LT(stepMs(run.lines[0]), 1900) << "a time-out of 300 ms, not the 2 s stall";
  EXPECT_EQ(run.lines[1].rfind("in LIBUSB_ERROR_TIMEOUT", 0), 0U) << joined(run.lines);
  EXPECT_EQ(run.lines[2].rfind("out LIBUSB_SUCCESS", 0), 0U) << joined(run.lines);
  EXPECT_EQ(replyHex(run.lines[3]), hexOf(replyTo(commandNumber(1), 1))) << joined(run.lines);
}

// The time-out is the program's: under a clock that runs 20 times faster, 2 s of its time are a
// tenth of a second of the wall's, though the futex the stand-in sleeps on keeps real time.
TEST(DirectTransport, TheTimeOutRunsOnTheProgramsClock) {
  const std::filesystem::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!std::filesystem::exists(faketime)) GTEST_SKIP() << "no libfaketime at " << faketime;
  DirectBaseStations stations({StationPlace{}}, {[](std::span<const std::uint8_t> command) {
                                std::this_thread::sleep_for(1500ms);
                                return replyTo(command, 1);
                              }});
  std::vector<std::string> variables = stations.environment();
  auto environment = directEnvironment(variables, {"FAKETIME=+0 x20"});
  for (std::string &v : environment) {
    if (v.rfind("LD_PRELOAD=", 0) == 0) v += ":" + faketime.string();
  }
  const auto start = Clock::now();
  const ClientRun run = runClient(environment, "o", 2000);
  const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 1U) << joined(run.lines);
  EXPECT_EQ(run.lines[0].rfind("out LIBUSB_ERROR_TIMEOUT", 0), 0U) << run.lines[0];
  EXPECT_GE(stepMs(run.lines[0]), 1999) << "the program saw its whole time-out pass";
  EXPECT_LT(wallMs, 1500) << "2 s at x20 took " << wallMs << " ms of real time";
}

// Several stations as swarmsim makes them, each chosen by SWARMLINK_BASE_STATION as on the USB
// emulation: the library (here through swarmlink-doctor, which exchanges once with the station it
// chose) reaches exactly the station asked for.
struct ChoiceCase {
  const char *name;
  const char *selector; // nullptr: unset
  int station;          // 1-based: the one that must answer
  const char *found;    // what swarmlink-doctor says it found
};

class StationChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(StationChoice, SelectsTheSameStationAsOnTheUsbEmulation) {
  const ChoiceCase &c = GetParam();
  CountingStations s({StationPlace{.bus = 1, .device = 2, .serial = "SWARMSIM1"},
                      StationPlace{.bus = 1, .device = 3, .serial = "SWARMSIM2"},
                      StationPlace{.bus = 1, .device = 4, .serial = "SWARMSIM3"}});
  std::vector<std::string> more;
  if (c.selector != nullptr) more.push_back(std::string("SWARMLINK_BASE_STATION=") + c.selector);
  auto environment = directEnvironment(s.stations->environment(), more);
  if (c.selector == nullptr)
    std::erase_if(environment,
                  [](const std::string &v) { return v.rfind("SWARMLINK_BASE_STATION=", 0) == 0; });
  ChildProcess doctor(
      {.argv = {SWARMLINK_DOCTOR_PATH}, .environment = environment, .input = ChildInput::Null});
  ASSERT_EQ(doctor.awaitExitCode(Clock::now() + 30s), 0) << doctor.out() << doctor.err();
  EXPECT_NE(doctor.out().find(c.found), std::string::npos) << doctor.out();
  for (std::size_t n = 0; n < 3; ++n)
    EXPECT_EQ(s.calls[n].load(), static_cast<int>(n) + 1 == c.station ? 1 : 0) << "station " << n + 1;
}

INSTANTIATE_TEST_SUITE_P(
    DirectTransport, StationChoice,
    testing::Values(ChoiceCase{"Unset", nullptr, 1, "found on bus 1, device 2"},
                    ChoiceCase{"ByBusAndDevice", "001:004", 3, "found on bus 1, device 4"},
                    ChoiceCase{"BySerial", "SWARMSIM2", 2, "found on bus 1, device 3"}),
    [](const testing::TestParamInfo<ChoiceCase> &param) { return std::string(param.param.name); });

TEST(DirectTransport, RefusesPlacesTheUsbEmulationRefuses) {
  for (const std::vector<StationPlace> &places :
       {std::vector<StationPlace>{}, std::vector<StationPlace>(9, StationPlace{}),
        std::vector<StationPlace>{StationPlace{.bus = 0}},
        std::vector<StationPlace>{StationPlace{.device = 128}},
        std::vector<StationPlace>{StationPlace{.serial = "with space"}},
        std::vector<StationPlace>{StationPlace{.serial = std::string(127, 'x')}},
        std::vector<StationPlace>{StationPlace{}, StationPlace{}},
        std::vector<StationPlace>{StationPlace{.device = 2, .serial = "A"},
                                  StationPlace{.device = 3, .serial = "A"}}}) {
    EXPECT_THROW(DirectBaseStations(places, {}), std::invalid_argument) << places.size() << " places";
  }
}

} // namespace
