// ROS 2's names on DDS: a ROS topic /NS/robot_ADDRESS/NAME is the DDS topic
// rt/NS/robot_ADDRESS/NAME; frames are NS/robot_ADDRESS/odom and .../base_link.
#ifndef SWARMLINK_BRIDGE_ROS_NAMES_H
#define SWARMLINK_BRIDGE_ROS_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace swarmlink::bridge {

// A namespace as ROS 2 takes it: tokens of letters, digits and underscores, separated by single
// slashes, no token starting with a digit; a leading slash is dropped. Returns the namespace
// without leading slash (empty for the root), or nullopt with the reason in *error.
std::optional<std::string> normalisedNamespace(std::string_view text, std::string *error);

// "NS/robot_ADDRESS" (or "robot_ADDRESS" in the root namespace): the prefix of every topic and
// frame of one robot.
std::string robotPrefix(const std::string &ns, std::uint16_t address);

// The DDS topic of a ROS topic of one robot.
std::string ddsTopicName(const std::string &ns, std::uint16_t address, std::string_view name);

} // namespace swarmlink::bridge

#endif
