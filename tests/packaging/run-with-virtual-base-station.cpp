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
#include "virtual-base-station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

using swarmlink::sim::VirtualBaseStation;
using Clock = std::chrono::steady_clock;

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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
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

std::vector<std::string> childEnvironment(const std::string &testbed) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0) {
      env.emplace_back(*e);
    }
  }
  env.emplace_back("LD_PRELOAD=libumockdev-preload.so.0");
  env.emplace_back("UMOCKDEV_DIR=" + testbed);
  return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> result;
  result.reserve(strings.size() + 1);
  for (std::string &s : strings) {
    result.push_back(s.data());
  }
  result.push_back(nullptr);
  return result;
}

struct ChildResult {
  bool finished = false;
  int status = 0;
  std::string out;
  std::string err;
};

// Collects both output streams (echoing them, so that a test log shows them) until the child
// closes them, then reaps it; kills it when the deadline passes first.
ChildResult runChild(const Options &options, const std::string &testbed) {
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  std::vector<std::string> args = options.command;
  std::vector<std::string> env = childEnvironment(testbed);
  std::vector<char *> argv = pointers(args);
  std::vector<char *> envp = pointers(env);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
  }
  outWrite.reset();
  errWrite.reset();

  ChildResult result;
  const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool outOpen = true;
  bool errOpen = true;
  while ((outOpen || errOpen) && Clock::now() < deadline) {
    pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) {
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if ((fds[k].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (k == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      std::fwrite(buffer, 1, static_cast<std::size_t>(n), k == 0 ? stdout : stderr);
    }
  }
  // Output closed: the child exits in a moment. Still bounded, in case it closed them early.
  while (Clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &result.status, WNOHANG);
    if (done == pid) {
      result.finished = true;
      return result;
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &result.status, 0);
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
