/*
 * Checks a namespace and builds robot names from it. robotPrefix and ddsTopicName rely on the
 * normalised form, without a leading slash: "swarm", 1001 and "odom" give
 * rt/swarm/robot_1001/odom.
 */
#include "ros-names.h"

#include <cctype>

namespace swarmlink::bridge {

std::optional<std::string> normalisedNamespace(std::string_view text, std::string *error) {
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  if (text.size() > 200) {
    *error = "namespace longer than 200 characters";
    return std::nullopt;
  }
  // True while the next character would begin a token. In "a//b" the second slash finds it true
  // and is refused.
  bool tokenStart = true;
  for (const char c : text) {
    // isalnum and isdigit are undefined for negative char values.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/') {
      if (tokenStart) {
        *error = "namespace with an empty token (two slashes, or one at the end)";
        return std::nullopt;
      }
      tokenStart = true;
      continue;
    }
    if (!std::isalnum(u) && c != '_') {
      *error = "namespace may hold only letters, digits, underscores and slashes";
      return std::nullopt;
    }
    if (tokenStart && std::isdigit(u)) {
      *error = "a namespace token may not start with a digit";
      return std::nullopt;
    }
    tokenStart = false;
  }
  // Catches a trailing slash, as in "a/". A lone "/" is empty by now and passes as the root.
  if (!text.empty() && tokenStart) {
    *error = "namespace with an empty token (two slashes, or one at the end)";
    return std::nullopt;
  }
  return std::string(text);
}

std::string robotPrefix(const std::string &ns, std::uint16_t address) {
  return (ns.empty() ? std::string() : ns + "/") + "robot_" + std::to_string(address);
}

std::string ddsTopicName(const std::string &ns, std::uint16_t address, std::string_view name) {
  return "rt/" + robotPrefix(ns, address) + "/" + std::string(name);
}

} // namespace swarmlink::bridge
