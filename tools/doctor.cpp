// swarmlink-doctor's checks over libusb, in the order the library itself meets the base station.
#include "doctor.h"

#include "base-station-selector.h"

#include <grp.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <system_error>

namespace swarmlink::doctor {
namespace {

namespace fs = std::filesystem;

// namesBaseStation and the printed messages spell these two ids out as text, so a change here has
// to be made there too.
constexpr std::uint16_t kVendorId = 0x1915;
constexpr std::uint16_t kProductId = 0x0101;
constexpr int kInterface = 0;
// The top bit of a USB endpoint address gives the direction: 0x01 carries data to the device, 0x81
// back to the host.
constexpr unsigned char kCommandEndpoint = 0x01;
constexpr unsigned char kReplyEndpoint = 0x81;
constexpr int kPacketSize = 64;
// Header byte of every command packet; the four slots that follow stay zero, addressed to no
// robot, so the exchange moves nothing on the radio side.
constexpr unsigned char kPacketHeader = 0x27;

// Both fix texts are fragments: accessAdvice puts "Fix: " in front and the full stop behind, so
// they start in lower case and end without punctuation.
const char *const kInstallRuleFix =
    "install it (the swarmlink Debian package carries it; from a build tree: "
    "cmake -DSWARMLINK_INSTALL_UDEV_RULES=ON BUILD && sudo cmake --install BUILD --component udev), "
    "then run sudo udevadm control --reload-rules && sudo udevadm trigger and replug the base station";
const char *const kReloadRulesFix =
    "run sudo udevadm control --reload-rules && sudo udevadm trigger, or unplug the base station and "
    "plug it in again";

std::string errorName(int code) { return libusb_error_name(code); }

// The context has to outlive the device list and the handles made from it. Callers declare it
// first, so that it is destroyed last.
struct ContextDeleter {
  void operator()(libusb_context *c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

struct HandleDeleter {
  void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
using Handle = std::unique_ptr<libusb_device_handle, HandleDeleter>;

// The device list holds a reference on every device; the chosen device takes its own.
class DeviceList {
 public:
  explicit DeviceList(libusb_context *context) : count_(libusb_get_device_list(context, &list_)) {}
  ~DeviceList() {
    if (count_ >= 0) {
      // The 1 also drops the list's reference on each device. A bare pointer taken from the list
      // is therefore good while the list lives, or while an open handle keeps the device
      // referenced.
      libusb_free_device_list(list_, 1);
    }
  }
  DeviceList(const DeviceList &) = delete;
  DeviceList &operator=(const DeviceList &) = delete;
  // Negative when libusb could not make the list; the value is then its error code, and a loop
  // from 0 up to it runs no rounds.
  ssize_t count() const { return count_; }
  libusb_device *operator[](ssize_t i) const { return list_[i]; }

 private:
  // Has to stay declared before count_: members are initialised in this order, and the call that
  // sets count_ also fills list_. Swapped, the nullptr would overwrite the pointer just received.
  libusb_device **list_ = nullptr;
  ssize_t count_;
};

// Holds a USB interface for the length of a scope. The claim may fail, so callers read result()
// first, and the destructor releases only what was really claimed. It must end before the handle
// is closed, which declaring it after the handle ensures.
class Claim {
 public:
  Claim(libusb_device_handle *handle, int interface)
      : handle_(handle), interface_(interface), result_(libusb_claim_interface(handle, interface)) {}
  ~Claim() {
    if (result_ == 0) {
      libusb_release_interface(handle_, interface_);
    }
  }
  Claim(const Claim &) = delete;
  Claim &operator=(const Claim &) = delete;
  int result() const { return result_; }

 private:
  libusb_device_handle *handle_;
  int interface_;
  int result_;
};

// Bus 1, device 5 gives /dev/bus/usb/001/005. The zero padding matters, because holdersOf compares
// this text with the link targets under /proc.
std::string nodePath(libusb_device *device) {
  std::array<char, 64> path{};
  std::snprintf(path.data(), path.size(), "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  return path.data();
}

// sysfs name of interface 0 of the device, e.g. 1-4.2:1.0: the bus, the port path, configuration 1.
std::string interfaceSysfsName(libusb_device *device) {
  // USB allows at most seven levels of ports, so eight entries are enough. A negative result skips
  // the loop and leaves a name without ports, for which kernelDriverName then finds no driver
  // link.
  std::array<std::uint8_t, 8> ports{};
  const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
  for (int i = 0; i < depth; ++i) {
    if (i > 0) {
      name += '.';
    }
    name += std::to_string(ports[static_cast<std::size_t>(i)]);
  }
  return name + ":1." + std::to_string(kInterface);
}

// The driver entry in sysfs is a symbolic link to the driver's directory, so the last part of its
// target is the name. An empty string means that the link could not be read, as when no driver is
// bound.
std::string kernelDriverName(libusb_device *device) {
  std::error_code error;
  const fs::path link =
      fs::read_symlink("/sys/bus/usb/devices/" + interfaceSysfsName(device) + "/driver", error);
  return error ? std::string() : link.filename().string();
}

// Other processes with the device node open: a best effort, since another user's file descriptors
// cannot be read without root.
std::string holdersOf(const std::string &node) {
  std::string holders;
  std::error_code error;
  const std::string self = std::to_string(getpid());
  // The error_code forms keep a process that ends during the scan from throwing; an error ends the
  // loop it occurs in, with whatever was found so far.
  for (fs::directory_iterator proc("/proc", error), end; !error && proc != end; proc.increment(error)) {
    const std::string pid = proc->path().filename().string();
    // Entries of /proc that are not all digits are no processes. This process is left out because
    // both callers have the node open themselves and would otherwise be listed as holders.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
      continue;
    }
    std::error_code fdError;
    for (fs::directory_iterator fd(proc->path() / "fd", fdError); !fdError && fd != end;
         fd.increment(fdError)) {
      std::error_code linkError;
      if (fs::read_symlink(fd->path(), linkError) != node || linkError) {
        continue;
      }
      std::string command;
      // Extraction stops at white space, so a command name with a space in it is shown by its
      // first word.
      std::ifstream(proc->path() / "comm") >> command;
      holders.append(holders.empty() ? "" : ", ").append("process ").append(pid).append(" ").append(command);
      // One matching descriptor is enough; going on would name a process again for each further
      // descriptor it has on the node.
      break;
    }
  }
  return holders;
}

// Asks for the groups this process runs with, not those the group database lists for the user: a
// group added by usermod does not count until a new login. The effective group is tested apart
// because getgroups need not include it.
bool processHasGroup(gid_t gid) {
  if (getegid() == gid) {
    return true;
  }
  const int count = getgroups(0, nullptr);
  if (count <= 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // If this second call fails, it returns -1, the loop runs no rounds and the answer is no.
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) {
      return true;
    }
  }
  return false;
}

// Judges by the environment alone: a seat must be named, and neither ssh variable may be set. A
// service without XDG_SEAT therefore counts as not at the seat.
bool loggedInAtSeat() {
  const char *seat = std::getenv("XDG_SEAT");
  return seat != nullptr && *seat != '\0' && std::getenv("SSH_CONNECTION") == nullptr &&
         std::getenv("SSH_TTY") == nullptr;
}

// Collects what accessAdvice needs once opening the device has been refused. It reads the node's
// metadata, the rule files and the session, none of which needs the device to be open.
AccessFacts gatherAccessFacts(libusb_device *device) {
  AccessFacts facts;
  facts.node = nodePath(device);
  InstalledRules rules = findInstalledRules(udevRuleDirectories());
  facts.ruleFiles = std::move(rules.files);
  facts.ruleGroup = std::move(rules.group);
  std::error_code error;
  // nodeGroup stays unset when the node is missing or cannot be examined, and accessAdvice then
  // skips its comparison of groups.
  if (fs::exists(facts.node, error)) {
    struct stat status {};
    if (::stat(facts.node.c_str(), &status) == 0) {
      const group *owner = getgrgid(status.st_gid);
      // A group id without a name is shown as its number. The name is copied at once, since the
      // later getgrnam call may reuse the storage behind owner.
      facts.nodeGroup = owner != nullptr ? std::string(owner->gr_name) : std::to_string(status.st_gid);
    }
  }
  if (facts.ruleGroup) {
    const group *ruleGroup = getgrnam(facts.ruleGroup->c_str());
    facts.userInRuleGroup = ruleGroup != nullptr && processHasGroup(ruleGroup->gr_gid);
  }
  facts.atSeat = loggedInAtSeat();
  return facts;
}

// Also fills *descriptor, which callers go on to use for the serial number; its contents count
// only when the result is true.
bool isBaseStation(libusb_device *device, libusb_device_descriptor *descriptor) {
  return libusb_get_device_descriptor(device, descriptor) == 0 && descriptor->idVendor == kVendorId &&
         descriptor->idProduct == kProductId;
}

// Needs an open handle, since the text is fetched from the device. Index 0 is USB's way of saying
// that there is no serial string; that case and a failed read both give an empty result.
std::string serialOf(libusb_device_handle *handle, const libusb_device_descriptor &descriptor) {
  if (descriptor.iSerialNumber == 0) {
    return {};
  }
  std::array<unsigned char, 256> text{};
  const int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text.data(),
                                                        static_cast<int>(text.size()));
  return length > 0
             ? std::string(reinterpret_cast<const char *>(text.data()), static_cast<std::size_t>(length))
             : std::string();
}

// first borrows its pointer from the DeviceList that was searched, so that list has to outlive the
// Finder.
struct Finder {
  libusb_device *first = nullptr; // the one programs use
  int matches = 0;
  std::optional<BaseStationSelector> selector; // SWARMLINK_BASE_STATION, when set
};

// The device the library would pick: the one SWARMLINK_BASE_STATION selects, or else the first
// match in libusb's list, as libusb_open_device_with_vid_pid picks it.
Finder findBaseStations(const DeviceList &list) {
  Finder found;
  const char *variable = std::getenv(kBaseStationVariable);
  found.selector = parseBaseStationSelector(variable != nullptr ? variable : "");
  for (ssize_t i = 0; i < list.count(); ++i) {
    libusb_device_descriptor descriptor{};
    if (!isBaseStation(list[i], &descriptor)) {
      continue;
    }
    ++found.matches;
    // Later matches are still counted, for the messages in diagnose, but no longer opened or
    // compared once a device is chosen.
    if (found.first != nullptr) {
      continue;
    }
    if (!found.selector) {
      found.first = list[i];
      continue;
    }
    AttachedBaseStation station{libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]), {}};
    libusb_device_handle *raw = nullptr;
    // Only a selector that goes by serial needs the device opened; one by bus and device works
    // even without permission. If opening fails, the station is compared with an empty serial.
    if (!found.selector->byBusAndDevice && libusb_open(list[i], &raw) == 0) {
      const Handle handle(raw);
      station.serial = serialOf(handle.get(), descriptor);
    }
    if (selects(*found.selector, station)) {
      found.first = list[i];
    }
  }
  return found;
}

// Sends one command packet and then reads one reply. The caller must hold the claim on the
// interface throughout. The timeout applies to each transfer on its own, so with 500 ms the whole
// exchange may take up to about a second; libusb takes 0 as no limit.
bool exchangeOnce(std::ostream &out, libusb_device_handle *handle, const Options &options) {
  const auto timeout = static_cast<unsigned>(options.exchangeTimeout.count());
  std::array<unsigned char, kPacketSize> command{};
  command[0] = kPacketHeader;
  std::array<unsigned char, kPacketSize> reply{};
  const auto start = std::chrono::steady_clock::now();

  int moved = 0;
  int result = libusb_bulk_transfer(handle, kCommandEndpoint, command.data(), kPacketSize, &moved, timeout);
  // Tested before the general case, because the timeout code is negative too and would get the
  // less exact message.
  if (result == LIBUSB_ERROR_TIMEOUT) {
    out << "FAIL: the base station did not take a command packet within " << timeout
        << " ms (LIBUSB_ERROR_TIMEOUT). Fix: unplug it and plug it in again.\n";
    return false;
  }
  if (result < 0) {
    out << "FAIL: sending a command packet to the base station failed (" << errorName(result)
        << "). Fix: unplug it and plug it in again; try another cable or port.\n";
    return false;
  }
  // A transfer can report success and still have moved fewer bytes, so the count is checked apart
  // from the result.
  if (moved != kPacketSize) {
    out << "FAIL: the base station took only " << moved << " of the " << kPacketSize
        << " bytes of a command packet. Fix: unplug it and plug it in again; try another cable or port.\n";
    return false;
  }
  moved = 0;
  result = libusb_bulk_transfer(handle, kReplyEndpoint, reply.data(), kPacketSize, &moved, timeout);
  if (result == LIBUSB_ERROR_TIMEOUT) {
    out << "FAIL: the base station took a command packet but did not answer within " << timeout
        << " ms (LIBUSB_ERROR_TIMEOUT). Fix: unplug it and plug it in again.\n";
    return false;
  }
  if (result < 0) {
    out << "FAIL: reading the base station's reply failed (" << errorName(result)
        << "). Fix: unplug it and plug it in again; try another cable or port.\n";
    return false;
  }
  if (moved != kPacketSize) {
    out << "FAIL: the base station's reply was " << moved << " bytes instead of " << kPacketSize
        << ". Fix: unplug it and plug it in again; try another cable or port.\n";
    return false;
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::array<char, 32> ms{};
  // Formatting into a buffer leaves the precision and flags of the caller's stream as they were.
  std::snprintf(ms.data(), ms.size(), "%.1f", took.count());
  out << "ok: one exchange with the base station: " << kPacketSize << " bytes out, " << kPacketSize
      << " bytes back in " << ms.data() << " ms\n";
  return true;
}

// Goes through opening, kernel driver, claim and exchange in that order, each step relying on the
// one before. The first failure prints its one FAIL line and returns false, and the handle and
// claim are given back on every path.
bool diagnoseDevice(std::ostream &out, libusb_device *device, const Options &options) {
  const std::string node = nodePath(device);
  libusb_device_handle *raw = nullptr;
  const int openResult = libusb_open(device, &raw);
  // Refused access and a vanished device have remedies of their own, so they are picked out before
  // the general test for negative codes.
  if (openResult == LIBUSB_ERROR_ACCESS) {
    out << accessAdvice(gatherAccessFacts(device)) << "\n";
    return false;
  }
  if (openResult == LIBUSB_ERROR_NO_DEVICE) {
    out << "FAIL: the base station vanished while it was being opened (LIBUSB_ERROR_NO_DEVICE). Fix: plug it "
           "in firmly and run swarmlink-doctor again.\n";
    return false;
  }
  if (openResult < 0) {
    out << "FAIL: cannot open " << node << " (" << errorName(openResult)
        << "). Fix: unplug the base station and plug it in again.\n";
    return false;
  }
  const Handle handle(raw);
  out << "ok: opened " << node << " for reading and writing\n";

  // The call gives 1, 0 or a negative error. An error, as on a platform that cannot tell, prints
  // nothing and leaves the verdict to the claim below.
  const int driver = libusb_kernel_driver_active(handle.get(), kInterface);
  // Has to come before the claim: a bound kernel driver makes claiming fail as busy too, and the
  // advice would then be to look for another program.
  if (driver == 1) {
    const std::string name = kernelDriverName(device);
    const std::string interface = interfaceSysfsName(device);
    out << "FAIL: the kernel driver " << (name.empty() ? "(unknown)" : name)
        << " is bound to interface 0 of the base station, so no program can claim it. Fix: unbind it: echo "
           "-n "
        << interface << " | sudo tee /sys/bus/usb/drivers/" << (name.empty() ? "DRIVER" : name)
        << "/unbind\n";
    return false;
  }
  if (driver == 0) {
    out << "ok: no kernel driver is bound to interface 0\n";
  }

  // Declared after handle, so the interface is released before the device is closed. It stays
  // claimed through the exchange at the end.
  const Claim claim(handle.get(), kInterface);
  if (claim.result() == LIBUSB_ERROR_BUSY) {
    const std::string holders = holdersOf(node);
    out << "FAIL: interface 0 of the base station is held by another program"
        << (holders.empty() ? "" : " (" + holders + ")")
        << " (LIBUSB_ERROR_BUSY); programs then print \"usb_claim_interface error " << LIBUSB_ERROR_BUSY
        << "\". Fix: end that program: only one program at a time can drive the base station.\n";
    return false;
  }
  if (claim.result() < 0) {
    out << "FAIL: claiming interface 0 of the base station failed (" << errorName(claim.result())
        << "). Fix: unplug the base station and plug it in again.\n";
    return false;
  }
  out << "ok: claimed interface 0\n";
  return exchangeOnce(out, handle.get(), options);
}

// Takes assignments, GROUP="plugdev" or GROUP:="plugdev", and returns plugdev. A comparison with
// == does not match, since a quotation mark must follow the first equals sign apart from spaces.
std::optional<std::string> groupOfRuleLine(const std::string &line) {
  static const std::regex group(R"(GROUP\s*:?=\s*"([^"]+)\")");
  std::smatch match;
  if (std::regex_search(line, match, group)) {
    return match[1].str();
  }
  return std::nullopt;
}

// Both ids must be compared with == on the same line, in either order. ATTR{idVendor} and
// ATTRS{idVendor} both match, as the pattern starts at the key's name.
bool namesBaseStation(const std::string &line) {
  static const std::regex vendor(R"(idVendor\}\s*==\s*"1915")", std::regex::icase);
  static const std::regex product(R"(idProduct\}\s*==\s*"0101")", std::regex::icase);
  return std::regex_search(line, vendor) && std::regex_search(line, product);
}

} // namespace

// The order counts: findInstalledRules keeps it, and accessAdvice quotes the first file found, so
// a rule under /etc is named before a packaged one.
std::vector<std::string> udevRuleDirectories() {
  return {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
          "/lib/udev/rules.d"};
}

// Lists the rule files that name the base station, with the first group assigned in them. A
// directory that is missing or unreadable sets error and adds nothing.
InstalledRules findInstalledRules(const std::vector<std::string> &directories) {
  InstalledRules rules;
  std::set<fs::path> seen; // /lib is /usr/lib on merged systems: one file, two names
  for (const std::string &directory : directories) {
    std::error_code error;
    // Directory iteration has no fixed order; the set sorts the paths, so the same files give the
    // same result each time.
    std::set<fs::path> files;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() == ".rules") {
        files.insert(it->path());
      }
    }
    for (const fs::path &file : files) {
      std::error_code canonicalError;
      const fs::path real = fs::weakly_canonical(file, canonicalError);
      // insert reports false for a file already met under another name. If the real path cannot be
      // worked out, the path as listed stands in for it.
      if (!seen.insert(canonicalError ? file : real).second) {
        continue;
      }
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        // Blank lines and comments are passed over, so a rule that has been commented out does not
        // count as installed.
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#' || !namesBaseStation(line)) {
          continue;
        }
        rules.files.push_back(file.string());
        if (!rules.group) {
          rules.group = groupOfRuleLine(line);
        }
        // The first matching line settles the file, which is therefore listed once; a group on a
        // later line of it is not looked at.
        break;
      }
    }
  }
  return rules;
}

// Turns the facts into one line with one fix, without touching the system. The cases run from no
// rule at all, through a rule not yet applied, to a session the rule does not cover, and the first
// that fits is returned.
std::string accessAdvice(const AccessFacts &facts) {
  std::string line = "FAIL: no permission to open " + facts.node + " (LIBUSB_ERROR_ACCESS).";
  if (facts.ruleFiles.empty()) {
    return line + " No udev rule for the base station (1915:0101) is installed. Fix: " + kInstallRuleFix +
           ".";
  }
  const std::string &rule = facts.ruleFiles.front();
  if (facts.ruleGroup) {
    const std::string &group = *facts.ruleGroup;
    // Comes before the question of membership, because joining the rule's group is no help while
    // the node belongs to another. With plugdev in the rule and root on the node, the advice is to
    // reload the rules.
    if (facts.nodeGroup && *facts.nodeGroup != group) {
      return line + " The rule " + rule + " gives group " + group +
             " access, but the device node belongs to " + *facts.nodeGroup +
             ": the rule has not been applied yet. Fix: " + kReloadRulesFix + ".";
    }
    if (!facts.userInRuleGroup && !facts.atSeat) {
      return line + " The rule " + rule + " gives access to the user at the seat and to group " + group +
             ", and this session has neither. Fix: sudo usermod -aG " + group +
             " $USER, then log out and in again (a new login is what brings a new group).";
    }
  } else if (!facts.atSeat) {
    return line + " The rule " + rule +
           " gives access only to the user logged in at this machine's own seat, and this session is not "
           "(ssh, a service). Fix: reinstall the rule with a group (cmake -DSWARMLINK_UDEV_GROUP=plugdev "
           "-DSWARMLINK_INSTALL_UDEV_RULES=ON BUILD && sudo cmake --install BUILD --component udev), then "
           "sudo "
           "usermod -aG plugdev $USER and log in again.";
  }
  // Left over are sessions that the rule should let in, by group or by seat, and yet opening was
  // refused.
  return line + " The rule " + rule +
         " is installed, but the device node has not picked it up. Fix: " + kReloadRulesFix + ".";
}

// Tries each attached base station by opening and claiming it, but sends it nothing. A station
// that cannot be used is still listed and counted, with the reason as its state; the result is 0
// also when libusb cannot start.
int listBaseStations(std::ostream &out) {
  libusb_context *raw = nullptr;
  if (libusb_init(&raw) < 0) {
    out << "no base station: libusb could not start\n";
    return 0;
  }
  const Context context(raw);
  const DeviceList list(context.get());
  int count = 0;
  for (ssize_t i = 0; i < list.count(); ++i) {
    libusb_device_descriptor descriptor{};
    if (!isBaseStation(list[i], &descriptor)) {
      continue;
    }
    const std::string where =
        busAndDeviceText(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
    std::string serial;
    std::string state;
    libusb_device_handle *rawHandle = nullptr;
    const int openResult = libusb_open(list[i], &rawHandle);
    if (openResult == LIBUSB_ERROR_ACCESS) {
      state = "no permission to open it (swarmlink-doctor with " + std::string(kBaseStationVariable) + "=" +
              where + " tells why)";
    } else if (openResult < 0) {
      state = "cannot be opened (" + errorName(openResult) + ")";
    } else {
      const Handle handle(rawHandle);
      serial = serialOf(handle.get(), descriptor);
      // As in diagnoseDevice, the driver is asked about before the claim, so that its hold is not
      // put down to another program.
      if (libusb_kernel_driver_active(handle.get(), kInterface) == 1) {
        state = "held by the kernel driver " + kernelDriverName(list[i]);
      } else {
        // The claim is just a test: it is released at the end of this block, before the handle
        // closes and the next station is tried.
        const Claim claim(handle.get(), kInterface);
        if (claim.result() == LIBUSB_ERROR_BUSY) {
          const std::string holders = holdersOf(nodePath(list[i]));
          state = "held by another program" + (holders.empty() ? "" : " (" + holders + ")");
        } else if (claim.result() < 0) {
          state = "interface 0 cannot be claimed (" + errorName(claim.result()) + ")";
        } else {
          state = "free";
        }
      }
    }
    out << kBaseStationVariable << "=" << where;
    // The serial is offered as a second way to select the station only when it could be read,
    // which takes an open device.
    if (!serial.empty()) {
      out << " or " << kBaseStationVariable << "=" << serial;
    }
    out << ": " << state << "\n";
    ++count;
  }
  if (count == 0) {
    out << "no base station (USB 1915:0101) is attached\n";
  }
  return count;
}

// Runs the checks from starting libusb to one exchange and stops at the first that fails, since
// the later ones depend on it. True means that the exchange went through.
bool diagnose(std::ostream &out, const Options &options) {
  libusb_context *raw = nullptr;
  const int initResult = libusb_init(&raw);
  if (initResult < 0) {
    out << "FAIL: libusb could not start (" << errorName(initResult)
        << "). Fix: run swarmlink-doctor on the machine the base station is plugged into; in a container or "
           "a "
           "virtual machine, pass the USB device /dev/bus/usb through to it.\n";
    return false;
  }
  const Context context(raw);
  // Stays alive to the end of the function, because found.first points to a device that this list
  // keeps referenced.
  const DeviceList list(context.get());
  if (list.count() < 0) {
    out << "FAIL: libusb could not list the USB devices (" << errorName(static_cast<int>(list.count()))
        << "). Fix: check that /dev/bus/usb and /sys/bus/usb exist on this machine.\n";
    return false;
  }
  const Finder found = findBaseStations(list);
  // Stations are attached but the variable picks none of them, so the remedy is to change the
  // setting; with no matches at all, the next case speaks of plugging in instead.
  if (found.first == nullptr && found.selector && found.matches > 0) {
    out << "FAIL: " << kBaseStationVariable << "=" << std::getenv(kBaseStationVariable)
        << " selects none of the " << found.matches << " attached base station"
        << (found.matches == 1 ? "" : "s")
        << ", so programs print \"Could not find/open device\". Fix: set it to one that swarmlink-doctor "
           "--list "
           "shows, or unset it to use the first one.\n";
    return false;
  }
  if (found.first == nullptr) {
    // Here no device matched: without a selector the first match would have been taken, and a
    // selector that missed was dealt with above. The whole count is therefore other devices.
    const ssize_t others = list.count();
    out << "FAIL: no base station (USB 1915:0101) is attached ("
        << (others == 0
                ? std::string("libusb sees no USB device at all")
                : "libusb sees " + std::to_string(others) + " other USB device" + (others == 1 ? "" : "s"))
        << "), so programs print \"Could not find/open device\". Fix: plug the base station in (lsusb -d "
           "1915:0101 "
           "then lists it); "
        << (others == 0 ? "in a container or a virtual machine, pass the USB device through to it."
                        : "if it is plugged in, try another cable or port.")
        << "\n";
    return false;
  }
  // The casts are needed because both numbers are 8-bit types, which a stream would print as
  // characters.
  out << "ok: base station 1915:0101 found on bus "
      << static_cast<unsigned>(libusb_get_bus_number(found.first)) << ", device "
      << static_cast<unsigned>(libusb_get_device_address(found.first)) << "\n";
  if (found.matches > 1) {
    out << "note: " << found.matches << " base stations are attached; programs use "
        << (found.selector ? std::string("the one ") + kBaseStationVariable + " selects"
                           : std::string("the first one libusb lists"))
        << ", the one checked here (swarmlink-doctor --list shows them all)\n";
  }
  if (!diagnoseDevice(out, found.first, options)) {
    return false;
  }
  out << "ok: the base station is usable\n";
  return true;
}

} // namespace swarmlink::doctor
