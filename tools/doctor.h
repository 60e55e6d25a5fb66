// swarmlink-doctor's checks: why a program cannot reach the USB radio base station, and what to do.
//
// The checks follow the road the library takes (libusb's device list, open, kernel driver,
// interface 0, one exchange) and stop at the first that fails. Each finding is one line:
//   "ok: ..."              the step works;
//   "note: ..."            worth knowing, not in the way;
//   "FAIL: ... Fix: ..."   the reason the base station is not usable, and the remedy.
#ifndef SWARMLINK_TOOLS_DOCTOR_H
#define SWARMLINK_TOOLS_DOCTOR_H

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace swarmlink::doctor {

struct Options {
  // How long the exchange may take in each direction. The base station answers within a few
  // milliseconds; the library itself waits 5 s, which is too long for a quick check.
  std::chrono::milliseconds exchangeTimeout{2000};
};

// Runs the checks, writes one line per finding to out; true when the base station is usable.
bool diagnose(std::ostream &out, const Options &options = {});

// Lists every attached base station, one line each, with the SWARMLINK_BASE_STATION values that
// select it and whether another program holds it; returns how many there are.
int listBaseStations(std::ostream &out);

// What is known about a base station that libusb could not open for lack of permission.
struct AccessFacts {
  std::string node;                     // e.g. /dev/bus/usb/001/004
  std::vector<std::string> ruleFiles;   // installed udev rules that name 1915:0101
  std::optional<std::string> ruleGroup; // GROUP="..." of such a rule, if any
  std::optional<std::string> nodeGroup; // group owning the node, if it could be read
  bool userInRuleGroup = false;
  bool atSeat = false; // logged in at this machine's own screen and keyboard (not over ssh)
};

// The one FAIL line for an open refused with LIBUSB_ERROR_ACCESS.
std::string accessAdvice(const AccessFacts &facts);

// The udev rule files under the given directories that match the base station's identifiers, and
// the group the first of them grants, if it grants one.
struct InstalledRules {
  std::vector<std::string> files;
  std::optional<std::string> group;
};
InstalledRules findInstalledRules(const std::vector<std::string> &directories);

// udev's rule directories, in the order udev reads them.
std::vector<std::string> udevRuleDirectories();

} // namespace swarmlink::doctor

#endif
