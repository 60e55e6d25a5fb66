// swarmlink-bridge's command line.
#ifndef SWARMLINK_BRIDGE_OPTIONS_H
#define SWARMLINK_BRIDGE_OPTIONS_H

#include "wheel-model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swarmlink::bridge {

// The highest DDS domain ROS 2 uses: with the standard port mapping, higher ones run out of ports.
inline constexpr int kMaxDomain = 232;

struct BridgeOptions {
  std::string ns = "swarm"; // without leading slash; empty: the root namespace
  int domain = 0;
  unsigned cmdTimeoutMs = 500;
  WheelModel wheels = defaultWheelModel();
  std::vector<std::uint16_t> addresses;
};

// The options, or the exit status when the bridge must not run: 0 after --help or --version, 2 for
// a wrong command line (the reason printed on standard error). The default domain is
// ROS_DOMAIN_ID's, as ROS 2 nodes take it, or 0.
struct ParsedCommandLine {
  std::optional<BridgeOptions> options;
  int exitStatus = 0;
};
ParsedCommandLine parseCommandLine(int argc, char **argv);

} // namespace swarmlink::bridge

#endif
