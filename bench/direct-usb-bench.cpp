// The direct transport's round trip, as a program under swarmsim --transport direct makes it: one
// 64-byte bulk OUT (swarmsim computes the reply meanwhile) and one 64-byte bulk IN through the
// stand-in for libusb, from a child process to the stations served here. A program, not a test:
//
//   direct-usb-bench [--exchanges N]
//
// Back to back, and paced as programs exchange: every 80 us (8 robots at x50, 12,500 exchanges a
// second), every 200 us (100 robots at x20) and every 4 ms (the library's pace at x1), so that
// swarmsim's thread is asleep when the command comes. For each, the stand-in as built and a build
// that sleeps on the futex at once (no spin): the wall time of a round trip (median, 90th and 99th
// percentile, worst) and the CPU time each side spends on it; and what the stations' threads cost
// while nobody exchanges. The responder copies the command, so the figures are the transport's own;
// the world's share is measured by sim-world-bench.
#include "direct-base-stations.h"

#include <libusb.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

double nowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The child's part: N round trips on the first station, gapUs apart, then the figures on standard
// output.
int client(long exchanges, long gapUs) {
  if (libusb_init(nullptr) != 0) return 2;
  libusb_device_handle *handle = libusb_open_device_with_vid_pid(nullptr, 0x1915, 0x0101);
  if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) return 3;
  std::vector<double> trips;
  trips.reserve(static_cast<std::size_t>(exchanges));
  unsigned char command[64] = {0x01};
  unsigned char reply[64];
  const double cpuBefore = cpuSeconds(RUSAGE_SELF);
  for (long i = 0; i < exchanges; ++i) {
    int moved = 0;
    command[1] = static_cast<unsigned char>(i);
    const double start = nowUs();
    if (libusb_bulk_transfer(handle, 0x01, command, 64, &moved, 1000) != 0 ||
        libusb_bulk_transfer(handle, 0x81, reply, 64, &moved, 1000) != 0 || reply[1] != command[1])
      return 4;
    trips.push_back(nowUs() - start);
    if (gapUs > 0) {
      const timespec gap{0, gapUs * 1000};
      nanosleep(&gap, nullptr);
    }
  }
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
  std::sort(trips.begin(), trips.end());
  const auto at = [&](double share) {
    return trips[static_cast<std::size_t>(share * static_cast<double>(trips.size() - 1))];
  };
  // The program's CPU includes its sleeps' own cost when paced.
  std::printf(
      "round trip %.1f us median, %.1f us p90, %.1f us p99, %.1f us worst; program CPU %.1f us an exchange",
      at(0.5), at(0.9), at(0.99), trips.back(), 1e6 * cpu / static_cast<double>(exchanges));
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(nullptr);
  return 0;
}

void measure(const char *label, const char *standIn, const std::vector<std::string> &variables,
             long exchanges, long gapUs) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("LD_PRELOAD=") + standIn);
  env.insert(env.end(), variables.begin(), variables.end());
  std::vector<char *> envp;
  envp.reserve(env.size() + 1);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", role = "--client", count = std::to_string(exchanges),
              gap = std::to_string(gapUs);
  char *argv[] = {self.data(), role.data(), count.data(), gap.data(), nullptr};
  std::fflush(stdout);
  const double serverBefore = cpuSeconds(RUSAGE_SELF);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) {
    std::printf("%s: cannot start the client\n", label);
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double serverCpu = cpuSeconds(RUSAGE_SELF) - serverBefore;
  std::printf("; swarmsim's side CPU %.1f us an exchange  [%s]%s\n",
              1e6 * serverCpu / static_cast<double>(exchanges), label,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (client failed)");
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--client") == 0)
    return client(std::atol(argv[2]), std::atol(argv[3]));
  long exchanges = 200000;
  if (argc == 3 && std::strcmp(argv[1], "--exchanges") == 0) exchanges = std::max(1000L, std::atol(argv[2]));
  swarmlink::direct_usb::DirectBaseStations stations(
      {swarmlink::sim::StationPlace{}}, {[](std::span<const std::uint8_t> command) {
        return std::vector<std::uint8_t>(command.begin(), command.end());
      }});
  const double idleBefore = cpuSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("stations idle: %.2f ms CPU in 1 s\n", 1e3 * (cpuSeconds(RUSAGE_SELF) - idleBefore));
  std::printf("64-byte OUT + 64-byte IN, %u cores\n", std::thread::hardware_concurrency());
  for (const long gapUs : {0L, 80L, 200L, 4000L}) {
    // Paced runs take as long as their gaps: a few seconds of each say enough.
    const long count = gapUs == 0 ? exchanges : std::min(exchanges, 3000000L / (gapUs + 60));
    std::printf("%ld round trips, %ld us apart:\n  ", count, gapUs);
    measure("spin, then futex", STAND_IN_PATH, stations.environment(), count, gapUs);
    std::printf("  ");
    measure("futex only", STAND_IN_NOSPIN_PATH, stations.environment(), count, gapUs);
  }
  return 0;
}
