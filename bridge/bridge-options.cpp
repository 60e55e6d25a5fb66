/*
 * Turns argv and ROS_DOMAIN_ID into a complete BridgeOptions or an exit status. CLI11 checks
 * syntax and the numeric ranges while parsing; namespace, environment domain, wheel model and
 * address lists are read as text and checked afterwards, in that order. The first failure prints
 * its reason and ends with status 2, so a half-filled BridgeOptions is not returned.
 */
#include "bridge-options.h"

#include "address-list.h"
#include "ros-names.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace swarmlink::bridge {
namespace {

constexpr const char *kDescription =
    "Puts the robots of one swarmlink USB radio base station on DDS with ROS 2's names and\n"
    "messages: per robot, it takes cmd_vel (geometry_msgs/msg/Twist), wheel_speeds and led, and\n"
    "publishes odom, proximity, ground, battery and link as each answer arrives, on the topics\n"
    "/NS/robot_ADDRESS/NAME. A robot with no motion command for --cmd-timeout is stopped; NaN,\n"
    "infinite or out-of-range commands stop it and are counted. SIGINT and SIGTERM stop every robot\n"
    "before the bridge exits. SWARMLINK_BASE_STATION chooses the base station (swarmlink-doctor\n"
    "--list). ADDRESSES are radio addresses and ranges, comma separated or as separate arguments:\n"
    "1001-1008 or 1001,1003 2001.";

constexpr const char *kFooter =
    "Exit status: 128 + the signal after SIGINT or SIGTERM, every robot stopped; 1 when the base\n"
    "station or DDS cannot be used; 2 wrong usage.";

constexpr unsigned kMaxCmdTimeoutMs = 60000;

// Returns the status itself, so that a caller can print the reason and fill ParsedCommandLine in
// one return statement.
int usageError(const std::string &why) {
  std::cerr << "swarmlink-bridge: " << why << "\nRun with --help for more information.\n";
  return 2;
}

} // namespace

ParsedCommandLine parseCommandLine(int argc, char **argv) {
  CLI::App app(kDescription, "swarmlink-bridge");
  app.footer(kFooter);
  BridgeOptions options;
  // A separate copy keeps the text as typed for the error message; options.ns takes only the
  // normalised form.
  std::string ns = options.ns;
  app.add_option("--namespace", ns, "ROS namespace of the robots' topics")
      ->type_name("NS")
      ->capture_default_str();
  // Optional, so that an explicit --domain 0 is told apart from no option and still wins over
  // ROS_DOMAIN_ID.
  std::optional<int> domain;
  app.add_option("--domain", domain, "DDS domain (ROS_DOMAIN_ID), default ROS_DOMAIN_ID or 0")
      ->type_name("N")
      ->check(CLI::Range(0, kMaxDomain));
  app.add_option("--cmd-timeout", options.cmdTimeoutMs,
                 "A robot with no cmd_vel or wheel_speeds for this long is stopped")
      ->type_name("MS")
      ->check(CLI::Range(1U, kMaxCmdTimeoutMs))
      ->capture_default_str();
  // This text decides the default model: it is parsed and assigned below even when the option is
  // absent, replacing what BridgeOptions was initialised with.
  std::string wheelModel = "2,53";
  app.add_option("--wheel-model", wheelModel,
                 "Speed unit (mm/s per step) and wheel separation (mm) that turn cmd_vel into wheel speeds")
      ->type_name("MM_PER_S_PER_STEP,SEPARATION_MM")
      ->capture_default_str();
  // Not marked as required, so that --version works without addresses; the empty case is refused
  // at the end.
  std::vector<std::string> lists;
  app.add_option("ADDRESSES", lists, "The robots to bridge")->type_name("ADDRESSES");
  bool version = false;
  app.add_flag("--version", version, "Show the version and exit");
  try {
    // CallForHelp derives from ParseError, so it must be caught first, or --help would end as
    // wrong usage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::cout << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError &e) {
    return {std::nullopt, usageError(e.what())};
  }
  // Comes before the remaining checks, so that a bad ROS_DOMAIN_ID or a missing address does not
  // hide the version.
  if (version) {
    std::printf("swarmlink-bridge %s\n", SWARMLINK_VERSION);
    return {std::nullopt, 0};
  }

  std::string why;
  const std::optional<std::string> normalised = normalisedNamespace(ns, &why);
  if (!normalised) return {std::nullopt, usageError("--namespace '" + ns + "': " + why)};
  options.ns = *normalised;

  // An empty ROS_DOMAIN_ID counts as unset and leaves domain 0.
  if (domain) {
    options.domain = *domain;
  } else if (const char *fromEnvironment = std::getenv("ROS_DOMAIN_ID");
             fromEnvironment != nullptr && *fromEnvironment != '\0') {
    const std::string_view text = fromEnvironment;
    int value = -1;
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "7x" parses as 7 but is refused. "-1" parses and fails the range check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > kMaxDomain) {
      return {std::nullopt, usageError("ROS_DOMAIN_ID='" + std::string(text) + "' is not a domain 0.." +
                                       std::to_string(kMaxDomain))};
    }
    options.domain = value;
  }

  const char *wheelError = nullptr;
  const std::optional<WheelModel> wheels = parseWheelModel(wheelModel.c_str(), &wheelError);
  if (!wheels) return {std::nullopt, usageError("--wheel-model '" + wheelModel + "': " + wheelError)};
  options.wheels = *wheels;

  for (const std::string &list : lists) {
    if (!tools::appendAddressList(list, &options.addresses, &why)) return {std::nullopt, usageError(why)};
  }
  if (options.addresses.empty())
    return {std::nullopt, usageError("no robot to bridge: name their addresses")};
  return {std::move(options), 0};
}

} // namespace swarmlink::bridge
