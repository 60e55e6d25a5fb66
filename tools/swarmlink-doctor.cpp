// swarmlink-doctor: tells why programs cannot reach the USB radio base station, and what to do.
// Exit status 0 when the base station is usable, 1 when it is not, 2 for a wrong command line.
#include "doctor.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>

namespace {

void usage(std::FILE *to) {
  std::fputs("Usage: swarmlink-doctor [--timeout MS]\n"
             "       swarmlink-doctor --list\n"
             "Checks that the swarmlink USB radio base station (USB 1915:0101) is attached and usable:\n"
             "found, opened, interface 0 free, one exchange answered. Prints one line per finding, with\n"
             "the fix for the first problem.\n"
             "\n"
             "With SWARMLINK_BASE_STATION set, it checks the base station that selects, as programs\n"
             "then use it.\n"
             "\n"
             "  --list        list every attached base station, the SWARMLINK_BASE_STATION values that\n"
             "                select it (BUS:DEVICE as lsusb prints them, or its serial number), and\n"
             "                whether another program holds it; exit status 1 when there is none\n"
             "  --timeout MS  how long the exchange may take in each direction (default 2000)\n"
             "  --help        show this help\n"
             "  --version     show the version\n"
             "\n"
             "Exit status: 0 the base station is usable, 1 it is not, 2 wrong usage.\n",
             to);
}

} // namespace

int main(int argc, char **argv) {
  swarmlink::doctor::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("swarmlink-doctor %s\n", SWARMLINK_VERSION);
      return 0;
    }
    if (arg == "--list") {
      return swarmlink::doctor::listBaseStations(std::cout) > 0 ? 0 : 1;
    }
    if (arg == "--timeout" && i + 1 == argc) {
      std::fputs("swarmlink-doctor: --timeout wants a value: milliseconds from 1 to 60000\n", stderr);
      return 2;
    }
    if (arg == "--timeout") {
      const std::string_view value = argv[++i];
      unsigned ms = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (error != std::errc() || end != value.data() + value.size() || ms == 0 || ms > 60000) {
        std::fprintf(stderr, "swarmlink-doctor: --timeout wants milliseconds from 1 to 60000, not '%s'\n",
                     argv[i]);
        return 2;
      }
      options.exchangeTimeout = std::chrono::milliseconds(ms);
      continue;
    }
    std::fprintf(stderr, "swarmlink-doctor: unknown argument '%s'\n", argv[i]);
    usage(stderr);
    return 2;
  }
  return swarmlink::doctor::diagnose(std::cout, options) ? 0 : 1;
}
