// swarmlink-doctor: tells why programs cannot reach the USB radio base station, and what to do.
// Exit status 0 when the base station is usable, 1 when it is not, 2 for a wrong command line.
#include "doctor.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>

namespace {

constexpr const char *kDescription =
    "Checks that the swarmlink USB radio base station (USB 1915:0101) is attached and usable: found,\n"
    "opened, interface 0 free, one exchange answered. Prints one line per finding, with the fix for\n"
    "the first problem. With SWARMLINK_BASE_STATION set, it checks the base station that selects,\n"
    "as programs then use it.";

constexpr const char *kFooter = "Exit status: 0 the base station is usable, 1 it is not, 2 wrong usage.";

constexpr unsigned kDefaultTimeoutMs = 2000;
constexpr unsigned kMaxTimeoutMs = 60000;

} // namespace

int main(int argc, char **argv) {
  // The same command line, help and usage errors as swarmlink-stop's.
  CLI::App app(kDescription, "swarmlink-doctor");
  app.footer(kFooter);
  unsigned timeoutMs = kDefaultTimeoutMs;
  app.add_option("--timeout", timeoutMs, "How long the exchange may take in each direction")
      ->type_name("MS")
      ->check(CLI::Range(1U, kMaxTimeoutMs))
      ->capture_default_str();
  bool list = false;
  app.add_flag(
      "--list", list,
      "List every attached base station, one line each, with the SWARMLINK_BASE_STATION values that "
      "select it and whether a program holds it; exchanges nothing (exit status 0 when one is attached)");
  bool version = false;
  app.add_flag("--version", version, "Show the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError &e) {
    std::cerr << "swarmlink-doctor: " << e.what() << "\nRun with --help for more information.\n";
    return 2;
  }
  if (version) {
    std::printf("swarmlink-doctor %s\n", SWARMLINK_VERSION);
    return 0;
  }
  if (list) {
    return swarmlink::doctor::listBaseStations(std::cout) > 0 ? 0 : 1;
  }
  swarmlink::doctor::Options options;
  options.exchangeTimeout = std::chrono::milliseconds(timeoutMs);
  return swarmlink::doctor::diagnose(std::cout, options) ? 0 : 1;
}
