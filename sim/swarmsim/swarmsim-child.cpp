#include "swarmsim-child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace swarmlink::sim {
namespace {

std::system_error systemError(int error, const std::string &what) {
  return std::system_error(error, std::generic_category(), what);
}

ChildEnding endingFrom(int status) {
  ChildEnding ending;
  if (WIFEXITED(status)) {
    ending.exitCode = WEXITSTATUS(status);
  } else {
    ending.signal = WTERMSIG(status);
  }
  return ending;
}

// Owns the spawn attributes and file actions for the duration of one posix_spawnp call.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;
};

// The processes whose parent is this one, from /proc (the ppid field of each /proc/PID/stat).
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR *proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent *entry = ::readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses, so it ends at the last
    // ')'.
    const char *close = std::strrchr(text, ')');
    char state = 0;
    long parent = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
      children.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

} // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

SignalWatch::SignalWatch() {
  sigset_t watched;
  sigemptyset(&watched);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&watched, s);
  }
  sigset_t blocked = watched;
  sigaddset(&blocked, SIGPIPE);
  // While the program's group holds the terminal, swarmsim is in the background: its own messages
  // must still reach the terminal (a terminal with tostop would stop it for them otherwise).
  sigaddset(&blocked, SIGTTOU);
  if (const int error = pthread_sigmask(SIG_BLOCK, &blocked, &original_); error != 0) {
    throw systemError(error, "pthread_sigmask");
  }
  fd_.reset(signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  if (fd_.get() < 0) {
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &original_, nullptr);
    throw systemError(error, "signalfd");
  }
}

SignalWatch::~SignalWatch() {
  // Signals that came while watched stay pending and act once unblocked: read them away first.
  while (take()) {}
  pthread_sigmask(SIG_SETMASK, &original_, nullptr);
}

std::optional<int> SignalWatch::take() {
  signalfd_siginfo info{};
  if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
    return std::nullopt;
  }
  return static_cast<int>(info.ssi_signo);
}

ChildProgram::ChildProgram(const std::vector<std::string> &command,
                           const std::vector<std::string> &environment, const sigset_t &mask,
                           const std::optional<std::string> &input) {
  if (command.empty()) {
    throw std::invalid_argument("no program to run");
  }
  // Processes that the program leaves behind become swarmsim's children when their parent ends, so
  // that swarmsim can reap them once ended instead of waiting for the system to, and can end those
  // that left the program's process group (setsid, a shell's job control) too.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // swarmsim's own children from before (the testbed's sweeper): any other child is the program's.
  ownChildren_ = childrenOfThisProcess();
  SpawnSetup setup;
  posix_spawnattr_setsigmask(&setup.attributes, &mask);
  // A group of its own, led by the program: whatever it starts can be ended with it.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  Fd inputRead;
  Fd inputWrite;
  if (input) {
    // The whole input goes in one write before the program reads: it must fit into the pipe at once.
    // swarmsim feeds at most 100 addresses of at most six characters, far below PIPE_BUF.
    if (input->size() > PIPE_BUF) {
      throw std::invalid_argument("input for the program too long");
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      throw systemError(errno, "pipe2");
    }
    inputRead.reset(fds[0]);
    inputWrite.reset(fds[1]);
    // dup2 leaves the copy without close-on-exec, so the program keeps it as its standard input.
    posix_spawn_file_actions_adddup2(&setup.actions, inputRead.get(), STDIN_FILENO);
  }
  // posix_spawn takes non-const strings but does not change them.
  std::vector<char *> argv;
  std::vector<char *> envp;
  argv.reserve(command.size() + 1);
  envp.reserve(environment.size() + 1);
  for (const std::string &a : command) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  for (const std::string &e : environment) {
    envp.push_back(const_cast<char *>(e.c_str()));
  }
  envp.push_back(nullptr);
  const int spawned =
      posix_spawnp(&pid_, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (spawned != 0) {
    pid_ = -1;
    throw systemError(spawned, command.front());
  }
  inputRead.reset();

  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (pidfd_.get() < 0) {
    const int error = errno;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw systemError(error, "pidfd_open");
  }
  // A program that reads the terminal (swarmavoid asks for addresses) must be in the terminal's
  // foreground group, or the kernel stops it. It may have tried already: wake it.
  if (!input && ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() &&
      ::tcsetpgrp(STDIN_FILENO, pid_) == 0) {
    hasTerminal_ = true;
    ::kill(-pid_, SIGCONT);
  }
  if (input) {
    // A program that has already ended or closed its input makes this fail with EPIPE (SIGPIPE is
    // blocked); it then never wanted the addresses, which is its own business.
    const ssize_t written = ::write(inputWrite.get(), input->data(), input->size());
    static_cast<void>(written);
  }
}

ChildProgram::~ChildProgram() {
  if (pid_ > 0 && !ending_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  giveTerminalBack();
}

void ChildProgram::giveTerminalBack() {
  if (!hasTerminal_) return;
  hasTerminal_ = false;
  // From a background group the kernel answers tcsetpgrp with SIGTTOU unless it is blocked.
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &before);
  ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::vector<pid_t> ChildProgram::leftBehind() const {
  std::vector<pid_t> left = childrenOfThisProcess();
  std::erase_if(left, [&](pid_t pid) {
    return pid == pid_ || std::find(ownChildren_.begin(), ownChildren_.end(), pid) != ownChildren_.end();
  });
  return left;
}

bool ChildProgram::endGroup(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return false;
  giveTerminalBack();
  // The program is reaped, so a group that still answers has other members; and whatever it started
  // that left its group is swarmsim's child once its own parent has gone.
  auto signalAll = [&](int signal) {
    bool any = ::kill(-pid_, signal) == 0;
    for (const pid_t pid : leftBehind()) any = ::kill(pid, signal) == 0 || any;
    return any;
  };
  if (!signalAll(SIGTERM)) return false;
  using Clock = std::chrono::steady_clock;
  // Until nothing is left, signalling what has newly become swarmsim's child (the child of one
  // that just ended) with signal.
  auto gone = [&](Clock::duration within, int signal) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {}
      for (const pid_t pid : leftBehind()) ::waitpid(pid, nullptr, WNOHANG);
      const std::vector<pid_t> left = leftBehind();
      if (::kill(-pid_, 0) != 0 && left.empty()) return true;
      if (Clock::now() >= deadline) return false;
      for (const pid_t pid : left) ::kill(pid, signal);
      ::usleep(10000);
    }
  };
  if (!gone(grace, SIGTERM)) {
    signalAll(SIGKILL);
    gone(std::chrono::seconds(5), SIGKILL);
  }
  return true;
}

std::optional<ChildEnding> ChildProgram::ended() {
  if (ending_ || pid_ <= 0) {
    return ending_;
  }
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_) {
    ending_ = endingFrom(status);
  }
  return ending_;
}

bool ChildProgram::awaitEnd(std::chrono::milliseconds timeout, int interruptFd) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {interruptFd, POLLIN, 0}};
    const int ready =
        ::poll(p, interruptFd >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0) {
      return (p[0].revents & POLLIN) != 0;
    }
    if (ready == 0 || (errno != EINTR && errno != EAGAIN)) {
      return false;
    }
  }
}

std::optional<ChildEnding> ChildProgram::terminate(std::chrono::milliseconds grace, int interruptFd) {
  if (ended()) {
    return ending_;
  }
  ::kill(-pid_, SIGTERM);
  if (!awaitEnd(grace, interruptFd)) {
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }
  // SIGKILL ends any process that is not stuck inside the kernel; do not wait for ever if it is.
  constexpr std::chrono::seconds kKillWait{10};
  if (!awaitEnd(kKillWait)) {
    return std::nullopt;
  }
  return ended();
}

} // namespace swarmlink::sim
