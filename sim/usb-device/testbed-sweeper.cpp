#include "testbed-sweeper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace swarmlink::sim {

TestbedSweeper::TestbedSweeper(const std::string &directory) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process stays open in the shell, the pipes of a test runner least of all.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  // The directory travels as $0, never as part of the script.
  const char *argv[] = {"sh", "-c", "read _; exec rm -rf -- \"$0\"", directory.c_str(), nullptr};
  const char *envp[] = {"PATH=/usr/bin:/bin", nullptr};
  if (posix_spawn(&pid_, "/bin/sh", &actions, &attributes, const_cast<char *const *>(argv),
                  const_cast<char *const *>(envp)) != 0) {
    pid_ = -1;
    ::close(fds[1]);
  } else {
    pipe_ = fds[1];
  }
  ::close(fds[0]);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

TestbedSweeper::~TestbedSweeper() {
  if (pid_ < 0) return;
  ::close(pipe_);
  ::waitpid(pid_, nullptr, 0);
}

} // namespace swarmlink::sim
