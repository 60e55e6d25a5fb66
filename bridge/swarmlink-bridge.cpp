// swarmlink-bridge: the robots of one base station on DDS, with ROS 2's topic names, types and QoS.
//
// The main thread waits for SIGINT or SIGTERM in slices of 2 ms and between them publishes what
// the robots answered and stops the robots whose commands stopped coming. Commands arrive on
// Cyclone DDS's own threads (command-intake.h). The signals are blocked in every thread, so that
// only the main thread's wait takes them.
#include "answer-publisher.h"
#include "bridge-options.h"
#include "command-intake.h"
#include "dds-entities.h"
#include "geometry_msgs.h"
#include "ros-names.h"
#include "std_msgs.h"
#include "swarmlink-lib.h"
#include "swarmlink_msgs.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace swarmlink::bridge;

constexpr long kWaitSliceNs = 2000000;
// How long the robots get to confirm the stop when the bridge is told to end.
constexpr unsigned kStopConfirmUs = 2000000;

// Each robot's subscriptions.
struct RobotSubscriptions {
  OwnedEntity cmdVelTopic, wheelSpeedsTopic, ledTopic;
  OwnedEntity cmdVel, wheelSpeeds, led;
  bool valid() const { return cmdVel.valid() && wheelSpeeds.valid() && led.valid(); }
};

RobotSubscriptions subscribe(dds_entity_t participant, const RosQos &qos, const std::string &ns,
                             RobotCommands &robot) {
  RobotSubscriptions s;
  const std::uint16_t a = robot.address();
  s.cmdVelTopic =
      createTopic(participant, &geometry_msgs_msg_dds__Twist__desc, ddsTopicName(ns, a, "cmd_vel"));
  s.wheelSpeedsTopic = createTopic(participant, &swarmlink_msgs_msg_dds__WheelSpeeds__desc,
                                   ddsTopicName(ns, a, "wheel_speeds"));
  s.ledTopic = createTopic(participant, &std_msgs_msg_dds__ColorRGBA__desc, ddsTopicName(ns, a, "led"));
  if (s.cmdVelTopic.valid())
    s.cmdVel = createReader(participant, s.cmdVelTopic.get(), qos, &RobotCommands::takeTwists, &robot);
  if (s.wheelSpeedsTopic.valid())
    s.wheelSpeeds =
        createReader(participant, s.wheelSpeedsTopic.get(), qos, &RobotCommands::takeWheelSpeeds, &robot);
  if (s.ledTopic.valid())
    s.led = createReader(participant, s.ledTopic.get(), qos, &RobotCommands::takeColours, &robot);
  return s;
}

// "host/001:007", or "host/first" when the library takes the first base station found.
std::string stationName() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  const char *chosen = std::getenv("SWARMLINK_BASE_STATION");
  return std::string(host) + "/" + (chosen != nullptr && *chosen != '\0' ? chosen : "first");
}

int run(const BridgeOptions &options) {
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  // Before any thread exists, so that DDS's and the library's threads inherit the mask.
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  const std::vector<int> addresses(options.addresses.begin(), options.addresses.end());
  startCommunication(addresses.data(), static_cast<int>(addresses.size()));
  if (getCommunicationState() != SWARMLINK_RUNNING) {
    // The library has said why on the line before.
    std::fprintf(stderr, "swarmlink-bridge: the base station cannot be used (swarmlink-doctor tells why)\n");
    stopCommunication();
    return 1;
  }

  const OwnedEntity participant(
      dds_create_participant(static_cast<dds_domainid_t>(options.domain), nullptr, nullptr));
  if (!participant.valid()) {
    std::fprintf(stderr, "swarmlink-bridge: cannot join DDS domain %d: %s\n", options.domain,
                 dds_strretcode(participant.get()));
    stopCommunication();
    return 1;
  }
  const RosQos qos;
  const std::string station = stationName();
  const auto timeout = std::chrono::milliseconds(options.cmdTimeoutMs);
  std::vector<std::unique_ptr<RobotCommands>> robots;
  std::vector<std::unique_ptr<AnswerPublisher>> publishers;
  std::vector<RobotSubscriptions> subscriptions;
  bool ready = true;
  for (const std::uint16_t address : options.addresses) {
    robots.push_back(std::make_unique<RobotCommands>(address, options.wheels, timeout));
    publishers.push_back(std::make_unique<AnswerPublisher>(participant.get(), qos, options.ns, *robots.back(),
                                                           options.wheels, station));
    subscriptions.push_back(subscribe(participant.get(), qos, options.ns, *robots.back()));
    ready = ready && publishers.back()->valid() && subscriptions.back().valid();
  }
  int signal = 0;
  if (ready) {
    std::printf("swarmlink-bridge: %zu robots on DDS domain %d as /%s, base station %s\n", robots.size(),
                options.domain,
                ((options.ns.empty() ? "" : options.ns + "/") + "robot_ADDRESS").c_str(),
                station.c_str());
    std::fflush(stdout);
    const timespec slice{0, kWaitSliceNs};
    while (signal <= 0) {
      signal = sigtimedwait(&endSignals, nullptr, &slice);
      if (signal < 0 && errno != EAGAIN && errno != EINTR) break;
      const Clock::time_point now = Clock::now();
      for (auto &robot : robots) robot->stopIfQuiet(now);
      for (auto &publisher : publishers) publisher->publishNews(now);
    }
  }

  // No command may come after the stop: the robots refuse them first, then the readers go (which
  // waits for a listener call under way).
  for (auto &robot : robots) robot->close();
  subscriptions.clear();
  const int unconfirmed = stopAllRobots(kStopConfirmUs);
  for (auto &publisher : publishers) publisher->publishLink(Clock::now());
  stopCommunication();
  if (signal > 0) {
    std::fprintf(stderr, "swarmlink-bridge: %s: ", signal == SIGINT ? "SIGINT" : "SIGTERM");
    if (unconfirmed == 0) {
      std::fprintf(stderr, "every robot stopped\n");
    } else {
      std::fprintf(stderr, "%d of %zu robots did not confirm the stop\n", unconfirmed, robots.size());
    }
    return 128 + signal;
  }
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  try {
    const ParsedCommandLine parsed = parseCommandLine(argc, argv);
    if (!parsed.options) return parsed.exitStatus;
    return run(*parsed.options);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "swarmlink-bridge: %s\n", e.what());
    return 1;
  }
}
