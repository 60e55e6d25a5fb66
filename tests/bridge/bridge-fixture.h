// swarmlink-bridge as a child process on the virtual base station, whose robots are those of the
// simulated world of the default arena (1001..1008) moving in real time; a DDS domain of the test's
// own, and DDS kept on this machine's loopback (unicast discovery to 127.0.0.1, no multicast), so
// that nothing leaves the machine and parallel tests never meet.
#ifndef SWARMLINK_TESTS_BRIDGE_FIXTURE_H
#define SWARMLINK_TESTS_BRIDGE_FIXTURE_H

#include "base-station-model.h"
#include "child-process.h"
#include "virtual-base-station.h"
#include "world.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace swarmlink::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A DDS domain that no other test uses while this one runs: a domain is leased by holding a lock on
// a file named after it, tried from one that the process id picks, so that parallel tests rarely
// even try the same one. The lease ends with the process.
inline int testDomain() {
  static const int domain = [] {
    const int first = static_cast<int>(::getpid() % 230);
    for (int i = 0; i < 230; ++i) {
      const int candidate = 1 + (first + i) % 230;
      const std::string path = "/tmp/swarmlink-test-dds-domain-" + std::to_string(candidate);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return candidate; // fd stays open: the lease
      ::close(fd);
    }
    throw std::runtime_error("every DDS domain 1..230 is in use by other tests");
  }();
  return domain;
}

// Cyclone DDS on loopback alone. Without multicast, discovery goes to the unicast ports of
// participant indices 0..40 on 127.0.0.1, which covers every participant a test makes.
inline const char *kCycloneOnLoopback =
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>40</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
    "</Discovery></Domain></CycloneDDS>";

// The environment of the Fast DDS peer. Under AddressSanitizer: Fast DDS 2.9 itself frees a reader
// of its statistics module with a sized delete of the wrong size when a participant's entities
// are deleted (in libfastrtps, not in the peer), which the sanitizer is told to let pass.
inline std::vector<std::string> fastDdsPeerEnvironment() {
  const char *asan = std::getenv("ASAN_OPTIONS");
  return environmentWith({std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                          "new_delete_type_mismatch=0"});
}

class BridgeOnSimulatedSwarm : public testing::Test {
 protected:
  BridgeOnSimulatedSwarm() { station.setResponder(model.responder()); }
  ~BridgeOnSimulatedSwarm() override {
    bridge.reset(); // killed if still running, before the station goes
  }

  // Starts the bridge for the given arguments (after --domain) and waits for its ready line. A
  // wrapper (such as nsenter into a network namespace) comes before it on the command line; DDS
  // stays on loopback unless told otherwise.
  void startBridge(const std::vector<std::string> &arguments, const std::vector<std::string> &wrapper = {},
                   bool onLoopback = true) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(SWARMLINK_BRIDGE_PATH);
    argv.push_back("--domain");
    argv.push_back(std::to_string(domain));
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = virtualUsbEnvironment(station.rootDir());
    env.push_back(asanOptionsAcceptingPreload());
    if (onLoopback) env.push_back(std::string("CYCLONEDDS_URI=") + kCycloneOnLoopback);
    bridge.emplace(ChildOptions{.argv = argv,
                                .environment = environmentWith(env),
                                .input = ChildInput::Null,
                                .searchPath = !wrapper.empty()});
    ASSERT_TRUE(bridge->pumpUntil(Clock::now() + 60s,
                                  [&] {
                                    return bridge->out().find("swarmlink-bridge: ") != std::string::npos ||
                                           !bridge->running();
                                  }) &&
                bridge->running())
        << "the bridge did not start: " << bridge->err();
  }

  // Ends the bridge with the signal; its exit status.
  std::optional<int> endBridge(int signal) {
    bridge->kill(signal);
    return bridge->awaitExitCode(Clock::now() + 30s);
  }

  // Waits until the condition holds on the world, reading the bridge's output meanwhile.
  template <class Done> bool awaitWorld(Clock::duration within, Done done) {
    return bridge->pumpUntil(Clock::now() + within, [&] { return done() || !bridge->running(); }) && done();
  }

  bool driving(std::uint16_t address) const {
    const auto r = world.robot(address);
    return r && (r->leftSpeed != 0 || r->rightSpeed != 0);
  }

  const int domain = testDomain();
  sim::World world{sim::defaultArena()};
  sim::BaseStationModel model{world};
  sim::VirtualBaseStation station;
  sim::WorldRunner physics{world};
  std::optional<ChildProcess> bridge;
};

} // namespace swarmlink::test

#endif
