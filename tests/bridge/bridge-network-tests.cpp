// swarmlink-bridge's traffic as a network sees it: tshark's RTPS dissector reads ROS 2's topic and
// type names in the discovery data, and a peer on another "host" (a network namespace the test
// makes, joined to the bridge's by a bridge device in a third) finds the bridge by multicast and
// drives a robot. The namespaces and their addresses are the test's own; nothing leaves them.
#include "bridge-fixture.h"
#include "cyclone-peer.h"
#include "geometry_msgs.h"
#include "nav_msgs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace swarmlink::test;
using namespace std::chrono_literals;

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

class BridgeOnTheNetwork : public BridgeOnSimulatedSwarm {};

TEST_F(BridgeOnTheNetwork, TsharksRtpsDissectorShowsRos2sTopicAndTypeNames) {
  ChildProcess tshark({.argv = {"tshark", "-i", "lo", "-l", "-f", "udp", "-Y", "rtps", "-T", "fields", "-e",
                                "rtps.param.topicName", "-e", "rtps.param.typeName"},
                       .input = ChildInput::Null,
                       .searchPath = true});
  if (!tshark.awaitStderr("Capturing on", Clock::now() + 30s)) {
    GTEST_SKIP() << "tshark cannot capture on lo here (it needs root or the wireshark group): "
                 << tshark.err();
  }
  // "Capturing on" comes when the capture is set up, "Capture started" when packets are taken; the
  // discovery data goes out only once, so nothing may start before.
  if (!tshark.awaitStderr("Capture started", Clock::now() + 30s)) {
    // tshark says "Capturing on" before its capture helper tries the device: a user who may not
    // capture learns it only now, as tshark ends.
    if (tshark.status().has_value()) {
      GTEST_SKIP() << "tshark cannot capture on lo here (it needs root or the wireshark group): "
                   << tshark.err();
    }
    tshark.pumpUntil(Clock::now() + 3s, [] { return false; });
  }
  // A namespace of this test's own, so that the names it looks for come from this bridge alone.
  ASSERT_NO_FATAL_FAILURE(startBridge({"--namespace", "tshark_check", "1001"}));
  CyclonePeer peer(domain);
  const dds_entity_t cmdVel =
      peer.writer(&geometry_msgs_msg_dds__Twist__desc, "rt/tshark_check/robot_1001/cmd_vel");
  const dds_entity_t odom = peer.reader(&nav_msgs_msg_dds__Odometry__desc, "rt/tshark_check/robot_1001/odom");
  ASSERT_TRUE(CyclonePeer::awaitMatch(cmdVel, 30s));
  int odoms = 0;
  ASSERT_TRUE(bridge->pumpUntil(Clock::now() + 30s, [&] {
    odoms += CyclonePeer::takeEach<nav_msgs_msg_dds__Odometry_>(odom, [](const auto &) {});
    return odoms > 0;
  }));
  // The endpoints' announcements went out before the match; give tshark's output a moment.
  tshark.pumpUntil(Clock::now() + 1s, [] { return false; });
  tshark.kill(SIGINT);
  ASSERT_TRUE(tshark.awaitExit(Clock::now() + 30s));

  // Each line holds a packet's topic names and type names, several per packet comma-separated.
  std::set<std::pair<std::string, std::string>> endpoints;
  for (const std::string &line : split(tshark.out(), '\n')) {
    const std::vector<std::string> columns = split(line, '\t');
    if (columns.size() != 2) continue;
    const std::vector<std::string> topics = split(columns[0], ',');
    const std::vector<std::string> types = split(columns[1], ',');
    for (std::size_t i = 0; i < topics.size() && i < types.size(); ++i)
      endpoints.emplace(topics[i], types[i]);
  }
  const std::pair<std::string, std::string> expected[] = {
      {"rt/tshark_check/robot_1001/cmd_vel", "geometry_msgs::msg::dds_::Twist_"},
      {"rt/tshark_check/robot_1001/wheel_speeds", "swarmlink_msgs::msg::dds_::WheelSpeeds_"},
      {"rt/tshark_check/robot_1001/led", "std_msgs::msg::dds_::ColorRGBA_"},
      {"rt/tshark_check/robot_1001/odom", "nav_msgs::msg::dds_::Odometry_"},
      {"rt/tshark_check/robot_1001/proximity", "swarmlink_msgs::msg::dds_::Proximity_"},
      {"rt/tshark_check/robot_1001/ground", "swarmlink_msgs::msg::dds_::Ground_"},
      {"rt/tshark_check/robot_1001/battery", "sensor_msgs::msg::dds_::BatteryState_"},
      {"rt/tshark_check/robot_1001/link", "swarmlink_msgs::msg::dds_::Link_"},
  };
  for (const auto &e : expected)
    EXPECT_TRUE(endpoints.contains(e)) << e.first << " " << e.second << "\n" << tshark.out();
}

// Network namespaces, torn down whatever happens.
class Namespaces {
 public:
  explicit Namespaces(std::vector<std::string> names) : names_(std::move(names)) {}
  ~Namespaces() {
    for (const std::string &n : created_) run({"ip", "netns", "del", n});
  }
  Namespaces(const Namespaces &) = delete;
  Namespaces &operator=(const Namespaces &) = delete;

  bool create(std::string *why) {
    for (const std::string &n : names_) {
      if (!run({"ip", "netns", "add", n}, why)) return false;
      created_.push_back(n);
    }
    return true;
  }
  static bool run(const std::vector<std::string> &argv, std::string *why = nullptr) {
    ChildProcess p({.argv = argv, .input = ChildInput::Null, .searchPath = true});
    const auto code = p.awaitExitCode(Clock::now() + 20s);
    if (code == 0) return true;
    if (why != nullptr) {
      *why = "";
      for (const std::string &a : argv) *why += a + " ";
      *why += "failed: " + p.err();
    }
    return false;
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> created_;
};

TEST_F(BridgeOnTheNetwork, APeerOnAnotherHostFindsTheBridgeByMulticastAndDrivesARobot) {
  const std::string tag = std::to_string(::getpid());
  const std::string bridgeHost = "swl" + tag + "b", peerHost = "swl" + tag + "p", hub = "swl" + tag + "h";
  Namespaces namespaces({bridgeHost, peerHost, hub});
  std::string why;
  if (::geteuid() != 0 || !namespaces.create(&why)) {
    GTEST_SKIP() << "cannot make network namespaces here (needs root and iproute2's ip): " << why;
  }
  // hub: a bridge device without multicast snooping; each host: a veth into it, an address of
  // 10.231.0.0/24, and the route for DDS's multicast discovery.
  const std::vector<std::vector<std::string>> setUp = {
      {"ip", "-n", hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
      {"ip", "-n", hub, "link", "set", "br0", "up"},
      {"ip", "-n", bridgeHost, "link", "add", "eth0", "type", "veth", "peer", "name", "tob", "netns", hub},
      {"ip", "-n", peerHost, "link", "add", "eth0", "type", "veth", "peer", "name", "top", "netns", hub},
      {"ip", "-n", hub, "link", "set", "tob", "master", "br0", "up"},
      {"ip", "-n", hub, "link", "set", "top", "master", "br0", "up"},
      {"ip", "-n", bridgeHost, "addr", "add", "10.231.0.1/24", "dev", "eth0"},
      {"ip", "-n", peerHost, "addr", "add", "10.231.0.2/24", "dev", "eth0"},
      {"ip", "-n", bridgeHost, "link", "set", "eth0", "up"},
      {"ip", "-n", peerHost, "link", "set", "eth0", "up"},
      {"ip", "-n", bridgeHost, "link", "set", "lo", "up"},
      {"ip", "-n", peerHost, "link", "set", "lo", "up"},
      {"ip", "-n", bridgeHost, "route", "add", "239.255.0.0/16", "dev", "eth0"},
      {"ip", "-n", peerHost, "route", "add", "239.255.0.0/16", "dev", "eth0"},
  };
  for (const auto &command : setUp) ASSERT_TRUE(Namespaces::run(command, &why)) << why;

  // DDS's own defaults in both: multicast discovery on the namespace's one real interface.
  const std::vector<std::string> intoBridgeHost = {"nsenter", "--net=/run/netns/" + bridgeHost};
  ASSERT_NO_FATAL_FAILURE(startBridge({"1001-1008"}, intoBridgeHost, false));
  ChildProcess peer({.argv = {"nsenter", "--net=/run/netns/" + peerHost, FASTDDS_PEER_PATH,
                              std::to_string(domain), "1006", "0.06", "2", "1"},
                     .environment = fastDdsPeerEnvironment(),
                     .input = ChildInput::Null,
                     .searchPath = true});
  bool drove = false;
  ASSERT_TRUE(peer.pumpUntil(Clock::now() + 90s, [&] {
    bridge->pumpUntil(Clock::now(), [] { return true; });
    drove = drove || world.robot(1006)->leftSpeed == 30;
    return !peer.running();
  }));
  EXPECT_EQ(peer.exitCode(), 0) << peer.out() << peer.err() << bridge->err();
  EXPECT_TRUE(drove) << "the peer's cmd_vel reached robot 1006: 0.06 m/s is 30 steps";
  EXPECT_NE(peer.out().find("odom "), std::string::npos) << "the bridge's odometry reached the peer";
  const auto status = endBridge(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 128 + SIGTERM);
}

} // namespace
