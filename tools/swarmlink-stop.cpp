// swarmlink-stop: stops robots that a program left driving when it crashed or was killed. It opens
// the base station, sets both wheel speeds of the robots named to 0 and waits until each has
// confirmed them. Exit status 0 when every robot confirmed, 1 when not (or no base station), 2 for
// a wrong command line.
#include "address-list.h"
#include "swarmlink-lib.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char *kDescription =
    "Stops robots that a program left driving: opens the swarmlink USB radio base station (USB\n"
    "1915:0101), sets both wheel speeds of each robot named to 0 and waits until each has confirmed\n"
    "them. The whole command of each robot is sent, so its LEDs go dark and its flags (infrared\n"
    "emitters, on-board avoidance, sleep) are cleared as well. ADDRESSES are radio addresses and\n"
    "ranges, comma separated or as separate arguments: 1001-1008 or 1001,1003 2001.";

constexpr const char *kFooter =
    "Exit status: 0 every robot confirmed the stop; 1 some did not, or no base station could be\n"
    "opened; 2 wrong usage.";

constexpr unsigned kDefaultTimeoutMs = 2000;
constexpr unsigned kMaxTimeoutMs = 60000;

int run(int argc, char **argv) {
  CLI::App app(kDescription, "swarmlink-stop");
  app.footer(kFooter);
  std::vector<std::string> lists;
  app.add_option("ADDRESSES", lists, "The robots to stop")->type_name("ADDRESSES");
  unsigned timeoutMs = kDefaultTimeoutMs;
  app.add_option("--timeout", timeoutMs, "How long the robots get to confirm, in all")
      ->type_name("MS")
      ->check(CLI::Range(1U, kMaxTimeoutMs))
      ->capture_default_str();
  bool version = false;
  app.add_flag("--version", version, "Show the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError &e) {
    std::cerr << "swarmlink-stop: " << e.what() << "\nRun with --help for more information.\n";
    return 2;
  }
  if (version) {
    std::printf("swarmlink-stop %s\n", SWARMLINK_VERSION);
    return 0;
  }
  std::vector<std::uint16_t> addresses;
  for (const std::string &list : lists) {
    std::string why;
    if (!swarmlink::tools::appendAddressList(list, &addresses, &why)) {
      std::cerr << "swarmlink-stop: " << why << "\nRun with --help for more information.\n";
      return 2;
    }
  }
  if (addresses.empty()) {
    std::cerr
        << "swarmlink-stop: no robot to stop: name their addresses\nRun with --help for more information.\n";
    return 2;
  }

  const std::vector<int> robots(addresses.begin(), addresses.end());
  startCommunication(robots.data(), static_cast<int>(robots.size()));
  if (getCommunicationState() != SWARMLINK_RUNNING) {
    // The library has said why on the line before.
    std::fprintf(stderr, "swarmlink-stop: no robot was stopped: the base station cannot be used "
                         "(swarmlink-doctor tells why)\n");
    stopCommunication();
    return 1;
  }
  // The stop also reaches the other slots of a last, partial group of four, and waits for any robot
  // that answers there (one with address 0, say): those count among the unconfirmed too.
  const int unconfirmed = stopAllRobots(timeoutMs * 1000U);
  std::size_t namedUnconfirmed = 0;
  for (const int robot : robots) {
    if (messageIsSent(robot) == 1) continue;
    std::printf("robot %d did not confirm the stop\n", robot);
    ++namedUnconfirmed;
  }
  stopCommunication();
  if (unconfirmed == 0) {
    std::printf("all %zu robots stopped\n", robots.size());
    return 0;
  }
  const std::size_t others = static_cast<std::size_t>(unconfirmed) > namedUnconfirmed
                                 ? static_cast<std::size_t>(unconfirmed) - namedUnconfirmed
                                 : 0;
  if (others > 0)
    std::printf("%zu more robots answering in the same radio slots did not confirm the stop\n", others);
  std::printf("%zu of %zu robots confirmed the stop\n", robots.size() - namedUnconfirmed, robots.size());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "swarmlink-stop: %s\n", e.what());
    return 1;
  }
}
