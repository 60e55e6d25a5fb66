// swarmsim's console: the rule of --duration, the status line that only a terminal gets, and the
// end report's addresses without a robot. swarmsim runs on a pseudo-terminal where a terminal
// matters, and with pipes otherwise.
#include "child-process.h"
#include "temp-dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using swarmlink::test::TempDir;

struct Finished {
  int status = -1;
  std::string output; // standard error, and on a terminal everything the terminal showed
  double seconds = 0;
};

std::vector<std::string> withSwarmsim(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = {SWARMSIM_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// swarmsim with a pseudo-terminal for its input and output, as someone at a terminal runs it.
Finished onTerminal(const std::vector<std::string> &arguments) {
  std::vector<std::string> argv = withSwarmsim(arguments);
  std::vector<char *> pointers;
  for (std::string &a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  std::string asan = swarmlink::test::asanOptionsAcceptingPreload();
  const auto started = Clock::now();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::putenv(asan.data());
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  Finished result;
  const auto deadline = started + 60s;
  char buffer[4096];
  // The terminal's output until the last writer has gone (EIO on Linux), or the deadline.
  while (Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0 && errno != EINTR) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, Clock::now() < deadline ? 0 : WNOHANG) == pid) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(master);
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return result;
}

Finished throughPipes(const std::vector<std::string> &arguments) {
  swarmlink::test::ChildProcess sim(
      {.argv = withSwarmsim(arguments),
       .environment = swarmlink::test::environmentWith({swarmlink::test::asanOptionsAcceptingPreload()}),
       .input = swarmlink::test::ChildInput::Null});
  const auto status = sim.awaitExitCode(Clock::now() + 60s);
  EXPECT_TRUE(status.has_value()) << sim.err();
  return {status.value_or(-1), sim.err(), std::chrono::duration<double>(sim.lifetime()).count()};
}

nlohmann::json readJson(const std::string &path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

// A program that takes 1.5 s before its first exchange, as someone typing addresses would, then
// drives the robots whose addresses the file holds. exec: the program is drive-straight itself, so
// that swarmsim's SIGTERM reaches it.
std::vector<std::string> slowStarter(const TempDir &dir, const std::string &addresses) {
  std::ofstream(dir / "addresses") << addresses;
  return {"sh", "-c", "sleep 1.5; exec " + std::string(DRIVE_STRAIGHT_PATH) + " 20 < " + dir / "addresses"};
}

TEST(SwarmsimConsole, OnATerminalTheDurationCountsFromTheFirstExchange) {
  TempDir dir;
  std::vector<std::string> arguments = {"--no-picture", "--duration",     "1",
                                        "--record",     dir / "run.json", "--"};
  for (const std::string &a : slowStarter(dir, "1001\n1002\n")) arguments.push_back(a);
  const Finished run = onTerminal(arguments);
  ASSERT_EQ(run.status, 0) << run.output;
  const auto record = readJson(dir / "run.json");
  ASSERT_TRUE(record.is_object()) << run.output;
  const double first = record["exchanges"]["first"].get<double>();
  const double last = record["exchanges"]["last"].get<double>();
  // The whole second of exchanges, after the 1.5 s the program took to begin.
  EXPECT_GT(first, 1.4);
  EXPECT_NEAR(last - first, 1.0, 0.35);
  EXPECT_GT(run.seconds, 2.3);
}

TEST(SwarmsimConsole, WithNobodyToTypeAProgramThatNeverExchangesEndsAfterTheDuration) {
  TempDir dir;
  std::vector<std::string> arguments = {"-q",       "--no-picture",   "--duration", "0.5",
                                        "--record", dir / "run.json", "--"};
  for (const std::string &a : slowStarter(dir, "1001\n")) arguments.push_back(a);
  const Finished run = throughPipes(arguments);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_LT(run.seconds, 1.4); // before the program's first exchange
  EXPECT_EQ(readJson(dir / "run.json")["exchanges"]["total"], 0);
}

TEST(SwarmsimConsole, AStatusLineOnATerminalAndNothingOfItInAPipe) {
  TempDir dir;
  const std::vector<std::string> arguments = {"--no-picture", "--feed-addresses",  "--duration", "2.5",
                                              "--",           DRIVE_STRAIGHT_PATH, "20"};
  const Finished terminal = onTerminal(arguments);
  ASSERT_EQ(terminal.status, 0) << terminal.output;
  EXPECT_NE(terminal.output.find("8 of 8 robots answering"), std::string::npos) << terminal.output;
  EXPECT_NE(terminal.output.find("exchanges/s"), std::string::npos);
  EXPECT_NE(terminal.output.find('\r'), std::string::npos);

  const Finished piped = throughPipes(arguments);
  ASSERT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(piped.output.find("robots answering"), std::string::npos) << piped.output;
  EXPECT_EQ(piped.output.find('\r'), std::string::npos);
  EXPECT_EQ(piped.output.find("\x1b["), std::string::npos);
}

TEST(SwarmsimConsole, TheReportNamesTheAddressesThatNoSimulatedRobotHas) {
  TempDir dir;
  // Two seconds: through pipes the duration would end a program that has not begun by then.
  std::vector<std::string> arguments = {"--no-picture", "--duration",     "2",
                                        "--record",     dir / "run.json", "--"};
  for (const std::string &a : slowStarter(dir, "1001\n1009\n4242\n")) arguments.push_back(a);
  const Finished run = throughPipes(arguments);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(
                "swarmsim: the program addressed 2 radio addresses that no simulated robot has: 1009 4242"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(readJson(dir / "run.json")["unknownAddresses"], nlohmann::json::parse("[1009, 4242]"));
  // A run that addresses only its own robots says nothing of the kind.
  const Finished clean =
      throughPipes({"--no-picture", "--feed-addresses", "--duration", "0.5", "--", DRIVE_STRAIGHT_PATH, "0"});
  EXPECT_EQ(clean.output.find("no simulated robot"), std::string::npos) << clean.output;
}

} // namespace
