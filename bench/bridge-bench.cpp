// swarmlink-bridge measured on the simulated swarm: how long a cmd_vel takes from the peer's write
// to the command packet on the wire, beside the exchange's own pass over the groups, and what the
// bridge costs in CPU and memory while it publishes every answer of every robot. A program, not a
// test:
//   bridge-bench [--robots N] [--samples K] [--seconds S]
// The bridge runs as a child process on the virtual base station of this process; a Cyclone DDS
// peer here writes cmd_vel to the first robot and reads all five topics of every robot, on
// loopback. CPU is read per thread from /proc: the bridge's main thread (publishing), Cyclone DDS's
// threads (sending, receiving), and the library's communication thread, whose time is mostly the
// umockdev emulation of the USB device (about 0.3 ms per exchange), not the bridge's.
#include "base-station-model.h"
#include "bench-arena.h"
#include "geometry_msgs.h"
#include "nav_msgs.h"
#include "robot-model.h"
#include "sensor_msgs.h"
#include "swarmlink_msgs.h"
#include "virtual-base-station.h"
#include "world.h"

#include <dds/dds.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sim = swarmlink::sim;

const char *kCycloneOnLoopback =
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>40</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
    "</Discovery></Domain></CycloneDDS>";

// The first time the wire carried each new left speed of the watched robot.
class WireWatch {
 public:
  explicit WireWatch(std::uint16_t robot) : robot_(robot) {}
  void see(std::span<const std::uint8_t> command) {
    for (std::size_t k = 0; k < 4 && 1 + 15 * k + 14 < command.size(); ++k) {
      const std::uint8_t *slot = command.data() + 1 + 15 * k;
      if (((slot[13] << 8) | slot[14]) != robot_) continue;
      const int left = sim::decodeSpeed(slot[5]);
      if (left != last_.load()) {
        last_.store(left);
        const std::lock_guard lock(mutex_);
        changes_[left] = Clock::now();
      }
    }
  }
  // When the wire first carried `left` after `since`, or nothing within the time-out.
  std::optional<Clock::time_point> awaitChange(int left, Clock::time_point since, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      {
        const std::lock_guard lock(mutex_);
        const auto it = changes_.find(left);
        if (it != changes_.end() && it->second >= since) return it->second;
      }
      std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
  }

 private:
  const std::uint16_t robot_;
  std::atomic<int> last_{0};
  std::mutex mutex_;
  std::map<int, Clock::time_point> changes_;
};

struct ThreadTimes {
  double main = 0, comm = 0, dds = 0; // seconds of CPU
};

ThreadTimes threadTimes(pid_t pid) {
  ThreadTimes t;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    const double cpu = (std::stod(fields[11]) + std::stod(fields[12])) / tick; // utime, stime
    if (task.path().filename() == std::to_string(pid)) {
      t.main += cpu;
    } else if (name == "swarmlink-comm") {
      t.comm += cpu;
    } else {
      t.dds += cpu;
    }
  }
  return t;
}

long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A DDS domain no test uses meanwhile: the tests lease theirs by a lock on a file named after it
// (tests/bridge/bridge-fixture.h), and so does this program.
int leaseDomain() {
  for (int candidate = 230; candidate >= 1; --candidate) {
    const std::string path = "/tmp/swarmlink-test-dds-domain-" + std::to_string(candidate);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return candidate; // held until the program ends
    ::close(fd);
  }
  return 0;
}

std::string topicOf(std::uint16_t robot, const char *name) {
  return "rt/swarm/robot_" + std::to_string(robot) + "/" + name;
}

} // namespace

int main(int argc, char **argv) {
  std::size_t robots = 8;
  int samples = 400;
  int seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--robots")
      robots = std::clamp<std::size_t>(std::strtoul(argv[i + 1], nullptr, 10), 1, 100);
    if (option == "--samples") samples = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  const int domain = leaseDomain();

  sim::World world{sim::benchArenaFor(robots)};
  sim::BaseStationModel model{world};
  sim::VirtualBaseStation station;
  const std::vector<std::uint16_t> addresses = world.addresses();
  WireWatch watch(addresses.front());
  station.setResponder([&](std::span<const std::uint8_t> command) {
    watch.see(command);
    return model.respond(command);
  });
  sim::WorldRunner physics{world};

  std::string list;
  for (const std::uint16_t a : addresses) list += (list.empty() ? "" : ",") + std::to_string(a);
  std::vector<std::string> args = {SWARMLINK_BRIDGE_PATH, "--domain", std::to_string(domain),
                                   "--cmd-timeout",       "60000",    list};
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("LD_PRELOAD=libumockdev-preload.so.0");
  env.push_back("UMOCKDEV_DIR=" + station.rootDir());
  env.push_back(std::string("CYCLONEDDS_URI=") + kCycloneOnLoopback);
  std::vector<char *> argvp, envp;
  for (auto &a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t bridge = 0;
  if (posix_spawn(&bridge, argvp[0], nullptr, nullptr, argvp.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    return 1;
  }

  setenv("CYCLONEDDS_URI", kCycloneOnLoopback, 1);
  const dds_entity_t participant =
      dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
  dds_qos_t *qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 10);
  const auto reader = [&](const dds_topic_descriptor_t *type, const std::string &name) {
    return dds_create_reader(participant, dds_create_topic(participant, type, name.c_str(), nullptr, nullptr),
                             qos, nullptr);
  };
  std::vector<dds_entity_t> readers;
  for (const std::uint16_t a : addresses) {
    readers.push_back(reader(&nav_msgs_msg_dds__Odometry__desc, topicOf(a, "odom")));
    readers.push_back(reader(&swarmlink_msgs_msg_dds__Proximity__desc, topicOf(a, "proximity")));
    readers.push_back(reader(&swarmlink_msgs_msg_dds__Ground__desc, topicOf(a, "ground")));
    readers.push_back(reader(&sensor_msgs_msg_dds__BatteryState__desc, topicOf(a, "battery")));
    readers.push_back(reader(&swarmlink_msgs_msg_dds__Link__desc, topicOf(a, "link")));
  }
  const dds_entity_t cmdVel =
      dds_create_writer(participant,
                        dds_create_topic(participant, &geometry_msgs_msg_dds__Twist__desc,
                                         topicOf(addresses.front(), "cmd_vel").c_str(), nullptr, nullptr),
                        qos, nullptr);
  // Drains every reader in the background, as a peer that reads everything would.
  std::atomic<bool> done{false};
  std::atomic<long> received{0};
  std::thread drain([&] {
    std::array<void *, 64> buffers{};
    std::array<dds_sample_info_t, 64> infos{};
    while (!done.load()) {
      for (const dds_entity_t r : readers) {
        buffers.fill(nullptr);
        const int n = dds_take(r, buffers.data(), infos.data(), buffers.size(), buffers.size());
        if (n > 0) {
          received += n;
          dds_return_loan(r, buffers.data(), n);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  const auto matchDeadline = Clock::now() + 120s;
  for (;;) {
    dds_publication_matched_status_t status{};
    dds_get_publication_matched_status(cmdVel, &status);
    if (status.current_count > 0) break;
    if (Clock::now() > matchDeadline) {
      std::fprintf(stderr, "bridge-bench: the bridge did not match\n");
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(2s); // every reader matched and the first answers out

  // --- Latency: write to wire --------------------------------------------------------------------
  std::vector<double> latencies;
  const std::size_t groups = (robots + 3) / 4;
  // The next write comes a random time after the last one reached the wire, spread over a whole
  // pass, so that writes fall at every phase of the robot's turn.
  std::mt19937 random(1);
  std::uniform_int_distribution<int> jitter(0, static_cast<int>(4000 * groups));
  for (int k = 0; k < samples; ++k) {
    const int left = 10 + k % 2; // 0.020 and 0.022 m/s
    geometry_msgs_msg_dds__Twist_ t{};
    t.linear.x = left * 2.0 / 1000.0;
    const auto written = Clock::now();
    dds_write(cmdVel, &t);
    if (const auto wire = watch.awaitChange(left, written, 2s)) {
      latencies.push_back(std::chrono::duration<double, std::milli>(*wire - written).count());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + jitter(random)));
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies.empty()
               ? -1.0
               : latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  std::printf("robots %zu, groups %zu: one pass over the groups %.1f ms (4 ms per exchange)\n", robots,
              groups, 4.0 * static_cast<double>(groups));
  std::printf(
      "cmd_vel write to wire: %zu of %d samples, min %.2f ms, median %.2f ms, p99 %.2f ms, max %.2f ms\n",
      latencies.size(), samples, at(0.0), at(0.5), at(0.99), latencies.empty() ? -1.0 : latencies.back());

  // --- CPU and memory while every answer is published ------------------------------------------------
  const long rssStart = rssKb(bridge);
  const ThreadTimes before = threadTimes(bridge);
  const long receivedBefore = received.load();
  const std::size_t packetsBefore = station.packets().size();
  const auto start = Clock::now();
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    if (s % 60 == 0) std::printf("  after %d s: bridge RSS %ld kB\n", s, rssKb(bridge));
    std::fflush(stdout);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const ThreadTimes after = threadTimes(bridge);
  const long rssEnd = rssKb(bridge);
  const double exchanges = static_cast<double>(station.packets().size() - packetsBefore) / wall;
  std::printf("over %.0f s: %.0f exchanges/s, %.0f samples/s received by the peer\n", wall, exchanges,
              static_cast<double>(received.load() - receivedBefore) / wall);
  std::printf("bridge CPU, %% of one core: main thread (publishing) %.1f, DDS threads %.1f, together %.1f;"
              " communication thread (library + USB emulation) %.1f\n",
              100 * (after.main - before.main) / wall, 100 * (after.dds - before.dds) / wall,
              100 * (after.main - before.main + after.dds - before.dds) / wall,
              100 * (after.comm - before.comm) / wall);
  std::printf("bridge RSS: %ld kB at the start, %ld kB after %.0f s\n", rssStart, rssEnd, wall);

  done = true;
  drain.join();
  kill(bridge, SIGTERM);
  int status = 0;
  waitpid(bridge, &status, 0);
  dds_delete_qos(qos);
  dds_delete(participant);
  return 0;
}
