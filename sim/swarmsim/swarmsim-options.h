// swarmsim's command line, and the arena it asks for: the arena file or the built-in arena, with the
// robots' addresses, their number and their answer loss as the options set them.
#ifndef SWARMLINK_SIM_SWARMSIM_OPTIONS_H
#define SWARMLINK_SIM_SWARMSIM_OPTIONS_H

#include "arena.h"
#include "live-address.h"
#include "output-paths.h"
#include "render.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace swarmlink::sim {

// The library drives at most this many robots, so a larger swarm could never be reached.
inline constexpr std::size_t kMaxSimulatedRobots = 100;

// The probability that an exchange gets no answer: for one robot, or for all when address is empty.
struct AnswerLossSetting {
  std::optional<std::uint16_t> address;
  double probability = 0;
};

enum class Verbosity { Quiet, Normal, Verbose };

// How the program reaches the virtual base stations: through the full USB emulation (umockdev, the
// program's own libusb and usbfs, about 1 ms an exchange) or through a stand-in for the libusb calls
// the library makes, preloaded into the program, that hands each transfer over shared memory.
enum class Transport { Usb, Direct };

// How fast simulated time runs against the wall clock, the program's clock with it.
struct SimulationSpeed {
  double factor = 1; // 1..kMaxSpeed
  bool max = false;  // as fast as the transport and the physics allow (factor: found at the start)
};
inline constexpr double kMaxSpeed = 1000;

struct SwarmsimOptions {
  std::optional<std::size_t> robotCount; // empty: as many as addresses, or the arena's robots
  std::vector<std::uint16_t> addresses;  // empty: the arena's, then the next free numbers
  std::filesystem::path arenaFile;       // empty: the built-in arena
  std::optional<double> durationSeconds; // empty: until the program ends by itself
  double graceSeconds = 2;               // between SIGTERM and SIGKILL
  std::uint64_t seed = 1;
  std::vector<AnswerLossSetting> answerLoss; // applied in order: a later setting wins
  std::vector<std::filesystem::path> pictures;
  bool defaultPictures = false; // pictures holds the defaults, in the current directory: said at the start
  TrackColour trackColour = TrackColour::Robot;
  bool feedAddresses = false;
  int baseStations = 1; // virtual base stations in the testbed, 1..kMaxBaseStations
  SimulationSpeed speed;
  std::optional<Transport> transport; // empty: chosen by the speed
  std::filesystem::path summaryFile;  // the JSON summary (--record RUN.json); empty: none
  std::filesystem::path recordPath;   // the time-series record (SQLite); empty: held in memory
  Verbosity verbosity = Verbosity::Normal;
  std::optional<LiveAddress> live;  // serve the live view there
  bool hold = false;                // keep the live view up after the run until swarmsim is interrupted
  std::vector<std::string> command; // the program and its arguments
};

// What the command line asks for, or the exit status to end with at once: 0 after --help or
// --version (printed on standard output), 2 after a usage error (explained on standard error).
std::variant<SwarmsimOptions, int> parseCommandLine(int argc, char **argv);

// How every swarmsim command line answers: a usage error is "swarmsim: MESSAGE" and the hint to
// --help on standard error, with exit status 2 (returned).
int usageError(const std::string &message);
// CLI11's parse with that handling: nothing when the command line was taken; otherwise the exit
// status, after the help on standard output (0) or a usage error (2).
std::optional<int> parseOrReport(CLI::App &app, int argc, char **argv);

// True for the names that ask --record for the SQLite record (.sqlite, .sqlite3, .db, any case);
// every other name gets the JSON summary.
bool isDatabasePath(const std::filesystem::path &path);

// The files that the run writes, with the options that named them: the pictures and the records.
std::vector<NamedOutput> outputsOf(const SwarmsimOptions &options);

// "3000,3001,3005-3007": addresses and inclusive ranges, comma separated, each 0..65535.
std::optional<std::vector<std::uint16_t>> parseAddressList(std::string_view text, std::string *error);
// "0.2" for every robot or "3001=0.5" for one; probabilities 0..1.
std::optional<AnswerLossSetting> parseAnswerLoss(std::string_view text, std::string *error);

// The arena of the run. The robots take the arena's starting places in order, under the addresses
// asked for; robots beyond the arena's places go to free places of the floor. Fails, with the
// reason in *error, for an unreadable arena file, an answer loss for an address that no robot has,
// a swarm that does not fit on the floor or is larger than the library can drive.
std::optional<ArenaSpec> arenaForRun(const SwarmsimOptions &options, std::string *error);

} // namespace swarmlink::sim

#endif
