// A program run as a child process with its standard output and error on pipes, for the tests that
// drive real binaries (swarmavoid, swarmsim, the examples, a plain libusb program) from the outside.
//
//   swarmlink::test::ChildProcess child({.argv = {PROGRAM_PATH, "--flag"},
//                                        .environment = swarmlink::test::environmentWith({"NAME=value"})});
//   ASSERT_TRUE(child.awaitExit(Clock::now() + 20s)) << child.err();
//   EXPECT_EQ(child.exitCode(), 0);
//
// Every wait takes a deadline. The child's end is a pidfd event polled beside its output, so waiting
// costs no polling loop and no output is left unread. Whatever cannot be set up throws
// std::system_error (no GoogleTest here: a plain test driver program uses this too). The destructor
// kills and reaps a child still running, so no test leaves one behind.
#ifndef SWARMLINK_TESTS_CHILD_PROCESS_H
#define SWARMLINK_TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

extern char **environ;

namespace swarmlink::test {

// Owns a file descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close on exec: the child gets only the ends dup'ed onto its standard streams.
inline Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

// This process's environment with each "NAME=value" of settings in place of the variable of that
// name (or added).
inline std::vector<std::string> environmentWith(const std::vector<std::string> &settings) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(settings.begin(), settings.end(),
                     [&](const std::string &setting) { return setting.starts_with(name); })) {
      env.emplace_back(entry);
    }
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

// umockdev's preload library diverts the child's device files to the virtual base station's testbed.
inline std::vector<std::string> virtualUsbEnvironment(const std::string &testbed) {
  return {"LD_PRELOAD=libumockdev-preload.so.0", "UMOCKDEV_DIR=" + testbed};
}

// Under AddressSanitizer the preload library comes before the sanitizer's runtime, which is harmless
// here but which the runtime must be told to accept. Keeps the options already given.
inline std::string asanOptionsAcceptingPreload() {
  const char *asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
         "verify_asan_link_order=0";
}

// The status waitpid gave, as a shell reports it: the exit status, or 128 + the signal that ended it.
inline int exitCodeOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// What the child's standard input is.
enum class ChildInput {
  Inherit, // this process's
  Null,    // /dev/null: the child reads end of input at once
  Pipe,    // a pipe this process writes with writeInput and closes with closeInput
};

struct ChildOptions {
  std::vector<std::string> argv{}; // argv[0] is the program
  std::vector<std::string> environment = environmentWith({});
  ChildInput input = ChildInput::Inherit;
  bool searchPath = false;         // argv[0] looked up in PATH, as a shell does
  std::filesystem::path workDir{}; // empty: this process's
  bool echo = false;               // the child's output also copied to this process's as it arrives
  bool ownProcessGroup = false;    // the child leads a new process group, as a shell's job does
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChildProcess(ChildOptions options) : echo_(options.echo) {
    if (options.argv.empty()) {
      throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no program to run");
    }
    if (options.input == ChildInput::Pipe) {
      // A child that ends before reading all its input must not kill this process with SIGPIPE.
      ::signal(SIGPIPE, SIG_IGN);
    }
    Pipe in;
    if (options.input == ChildInput::Pipe) {
      in = makePipe();
    }
    Pipe out = makePipe();
    Pipe err = makePipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input == ChildInput::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    } else if (options.input == ChildInput::Null) {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    if (!options.workDir.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownProcessGroup) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    const std::vector<char *> argv = pointers(options.argv);
    const std::vector<char *> envp = pointers(options.environment);
    const int spawned = options.searchPath
                            ? ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data())
                            : ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      pid_ = -1;
      throw std::system_error(spawned, std::generic_category(), "cannot start " + options.argv[0]);
    }
    started_ = Clock::now();
    // Called through syscall: this glibc's <sys/pidfd.h> lacks C linkage for C++.
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd_.valid()) {
      const int error = errno;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      throw std::system_error(error, std::generic_category(), "pidfd_open");
    }
    stdin_ = std::move(in.write);
    stdout_ = std::move(out.read);
    stderr_ = std::move(err.read);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  ~ChildProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      // SIGKILL ends it in a moment; bounded all the same, a zombie left behind beats a hang.
      pollfd ended{pidfd_.get(), POLLIN, 0};
      if (::poll(&ended, 1, 10000) > 0) {
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_.has_value(); }

  // One write to the child's standard input (a pipe's buffer takes far more than a test types);
  // returns what write returned.
  ssize_t writeInput(std::string_view text) { return ::write(stdin_.get(), text.data(), text.size()); }
  void closeInput() { stdin_.reset(); }

  void kill(int sig) const {
    if (running()) {
      ::kill(pid_, sig);
    }
  }
  // The signal to the child's whole process group (ownProcessGroup), as a terminal sends Ctrl-C
  // to every process of the foreground job.
  void killGroup(int sig) const {
    if (running()) {
      ::kill(-pid_, sig);
    }
  }

  // Collects output and notices the child's end until done() holds or the deadline passes; returns
  // done(). At least one round, so that a deadline already passed still takes what is waiting.
  template <typename Done> bool pumpUntil(Clock::time_point deadline, Done done) {
    while (!done()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      std::array<pollfd, 3> fds{{{stdout_.get(), POLLIN, 0},
                                 {stderr_.get(), POLLIN, 0},
                                 {status_.has_value() ? -1 : pidfd_.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, 1000))) < 0 &&
          errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      drain(fds[0], stdout_, out_, stdout);
      drain(fds[1], stderr_, err_, stderr);
      if (fds[2].revents != 0) {
        reap();
      }
      if (Clock::now() >= deadline) {
        return done();
      }
    }
    return true;
  }

  // Until the child has ended and both its pipes are drained; returns whether it ended.
  bool awaitExit(Clock::time_point deadline) {
    return pumpUntil(deadline,
                     [this] { return status_.has_value() && !stdout_.valid() && !stderr_.valid(); });
  }

  // awaitExit, then the exit code (128 + the signal that ended it), or nothing at the deadline.
  std::optional<int> awaitExitCode(Clock::time_point deadline) {
    awaitExit(deadline);
    return exitCode();
  }

  // Until the child's standard error holds text, the child has ended and its standard error is
  // drained, or the deadline passes; returns whether it holds text.
  bool awaitStderr(std::string_view text, Clock::time_point deadline) {
    pumpUntil(deadline, [&] {
      return err_.find(text) != std::string::npos || (status_.has_value() && !stderr_.valid());
    });
    return err_.find(text) != std::string::npos;
  }

  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }
  // The status waitpid gave, once the child has ended.
  std::optional<int> status() const { return status_; }
  std::optional<int> exitCode() const {
    return status_.has_value() ? std::optional<int>(exitCodeOf(*status_)) : std::nullopt;
  }
  // From the start to the end, or to now while the child runs.
  Clock::duration lifetime() const { return (ended_.has_value() ? *ended_ : Clock::now()) - started_; }

 private:
  static std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    for (std::string &s : strings) {
      result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
  }

  void drain(const pollfd &p, Fd &fd, std::string &into, std::FILE *echo) const {
    if (p.fd < 0 || p.revents == 0) {
      return;
    }
    char buffer[16384];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      if (echo_) {
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), echo);
      }
    } else if (n == 0 || errno != EINTR) {
      fd.reset();
    }
  }

  // Only once the pidfd has reported the end: waitpid then returns at once.
  void reap() {
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    status_ = status;
    ended_ = Clock::now();
  }

  bool echo_ = false;
  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  Clock::time_point started_;
  std::optional<Clock::time_point> ended_;
};

} // namespace swarmlink::test

#endif
