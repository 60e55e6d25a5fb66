// Runs an unmodified program against the virtual base station, as a child process under
// umockdev's preload library, and checks its exit status, its standard error and what reached
// the base station. The installed consumers, tools and examples are run through it.
//
// Usage: run-with-virtual-base-station [options] -- PROGRAM [ARGS...]
//   --absent               no base station is attached
//   --busy                 claiming interface 0 fails as when another program holds it
//   --expect-exit N        the program must exit with status N (default 0)
//   --expect-address A     a command packet must carry radio address A in its first slot
//   --stderr-contains TEXT the program's standard error must contain TEXT (may be repeated)
//   --stdout-contains TEXT the same for standard output
//   --timeout S            the program is killed after S seconds (default 30)
// Exit status: 0 when every expectation held, 1 when one did not (the reason on standard error),
// 2 for a wrong command line.
#include "../child-process.h"
#include "virtual-base-station.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

using swarmlink::sim::VirtualBaseStation;
using swarmlink::test::ChildProcess;
using Clock = ChildProcess::Clock;

// Header byte of every command packet, and where slot 0 carries its robot's address (most
// significant byte first).
constexpr std::uint8_t kPacketHeader = 0x27;
constexpr std::size_t kSlot0AddressHigh = 14;
constexpr std::size_t kSlot0AddressLow = 15;

struct Options {
  bool absent = false;
  bool busy = false;
  int expectExit = 0;
  long expectAddress = -1;
  std::vector<std::string> stderrContains;
  std::vector<std::string> stdoutContains;
  int timeoutSeconds = 30;
  std::vector<std::string> command;
};

bool parseOptions(int argc, char **argv, Options &options) {
  int i = 1;
  const auto value = [&](long &out) {
    if (i + 1 >= argc) {
      return false;
    }
    char *end = nullptr;
    out = std::strtol(argv[++i], &end, 10);
    return end != argv[i] && *end == '\0';
  };
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    long number = 0;
    if (arg == "--") {
      for (++i; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
      }
      return !options.command.empty();
    }
    if (arg == "--absent") {
      options.absent = true;
    } else if (arg == "--busy") {
      options.busy = true;
    } else if (arg == "--expect-exit" && value(number)) {
      options.expectExit = static_cast<int>(number);
    } else if (arg == "--expect-address" && value(number)) {
      options.expectAddress = number;
    } else if (arg == "--timeout" && value(number) && number > 0) {
      options.timeoutSeconds = static_cast<int>(number);
    } else if ((arg == "--stderr-contains" || arg == "--stdout-contains") && i + 1 < argc) {
      (arg == "--stderr-contains" ? options.stderrContains : options.stdoutContains).emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "run-with-virtual-base-station: bad argument '%s'\n", argv[i]);
      return false;
    }
  }
  return false;
}

struct ChildResult {
  bool finished = false;
  int status = 0;
  std::string out;
  std::string err;
};

// Collects both output streams (echoing them, so that a test log shows them) until the child has
// ended and closed them; kills it when the deadline passes first.
ChildResult runChild(const Options &options, const std::string &testbed) {
  ChildProcess child(
      {.argv = options.command,
       .environment = swarmlink::test::environmentWith(swarmlink::test::virtualUsbEnvironment(testbed)),
       .searchPath = true,
       .echo = true});
  ChildResult result;
  result.finished = child.awaitExit(Clock::now() + std::chrono::seconds(options.timeoutSeconds));
  if (!result.finished) {
    // Only the child's end is awaited: a program it started may still hold the pipes.
    child.kill(SIGKILL);
    child.pumpUntil(Clock::now() + std::chrono::seconds(10), [&] { return !child.running(); });
  }
  result.status = child.status().value_or(0);
  result.out = child.out();
  result.err = child.err();
  return result;
}

bool check(const Options &options, const ChildResult &child, const VirtualBaseStation &station) {
  bool ok = true;
  const auto fail = [&](const std::string &why) {
    std::fprintf(stderr, "run-with-virtual-base-station: %s\n", why.c_str());
    ok = false;
  };
  if (!child.finished) {
    fail("the program did not end within " + std::to_string(options.timeoutSeconds) + " s and was killed");
    return false;
  }
  if (!WIFEXITED(child.status)) {
    fail("the program died from signal " + std::to_string(WTERMSIG(child.status)));
  } else if (WEXITSTATUS(child.status) != options.expectExit) {
    fail("the program exited with " + std::to_string(WEXITSTATUS(child.status)) + ", expected " +
         std::to_string(options.expectExit));
  }
  for (const std::string &text : options.stderrContains) {
    if (child.err.find(text) == std::string::npos) {
      fail("standard error lacks \"" + text + "\"");
    }
  }
  for (const std::string &text : options.stdoutContains) {
    if (child.out.find(text) == std::string::npos) {
      fail("standard output lacks \"" + text + "\"");
    }
  }
  if (options.expectAddress >= 0) {
    bool seen = false;
    const auto packets = station.packets();
    for (const auto &p : packets) {
      const long address = (long{p.bytes[kSlot0AddressHigh]} << 8) | p.bytes[kSlot0AddressLow];
      seen = seen || (p.accepted == 64 && p.bytes[0] == kPacketHeader && address == options.expectAddress);
    }
    if (!seen) {
      fail("none of the " + std::to_string(packets.size()) + " command packets carried address " +
           std::to_string(options.expectAddress) + " in slot 0");
    }
  }
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: run-with-virtual-base-station [--absent] [--busy] [--expect-exit N] "
                         "[--expect-address A] [--stderr-contains TEXT] [--stdout-contains TEXT] "
                         "[--timeout S] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  try {
    VirtualBaseStation station(!options.absent);
    station.setInterfaceBusy(options.busy);
    const ChildResult child = runChild(options, station.rootDir());
    return check(options, child, station) ? 0 : 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "run-with-virtual-base-station: %s\n", e.what());
    return 1;
  }
}
