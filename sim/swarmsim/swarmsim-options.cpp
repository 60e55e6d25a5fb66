/*
 * Turns the command line into checked SwarmsimOptions, and these together with an arena into the
 * ArenaSpec of a run. CLI11 stores most words as given in CommandLineWords and a few directly in
 * the options. The take functions then check them in turn, and the first error text that one
 * returns becomes a usage error with exit status 2. arenaForRun() is a separate step on the
 * finished options: it settles the number of robots, then their addresses, then their places, and
 * applies the answer losses last, before the whole arena is validated.
 */
#include "swarmsim-options.h"

#include "arena-file.h"
#include "live-assets.h"
#include "output-paths.h"

#include <CLI/CLI.hpp>

#include <cctype>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>

namespace swarmlink::sim {
namespace {

// The command line ends with "--" and the program, which CLI11 has no name for in its usage line.
class UsageFormatter : public CLI::Formatter {
 public:
  // Replaces the usage line alone; the rest of the help keeps CLI11's own formatting.
  std::string make_usage(const CLI::App *, std::string name) const override {
    return "Usage: " + name + " [OPTIONS] -- PROGRAM [ARGS...]\n";
  }
};

constexpr const char *kDescription =
    "Runs PROGRAM, unmodified, against a virtual USB radio base station (USB 1915:0101) with simulated\n"
    "robots in a 2D arena. The physics runs in real time. PROGRAM is started without a shell, with\n"
    "LD_PRELOAD=libumockdev-preload.so.0 and UMOCKDEV_DIR added to its environment, so that its own\n"
    "libusb finds the virtual base station (with --transport direct: a stand-in for libusb and the\n"
    "stations' shared memory instead). At the end swarmsim prints one line per robot and draws\n"
    "the run (PNG and SVG). swarmsim writes its own messages to standard error.";

constexpr const char *kFooter =
    "Exit status: PROGRAM's (128 + the signal when a signal ended it); 0 when swarmsim ended it after\n"
    "--duration; 128 + the signal when swarmsim itself was interrupted; 1 when the run went well but a\n"
    "picture or the record could not be written; 2 for a wrong command line; 127 when PROGRAM cannot\n"
    "be started.\n\n"
    "A run recorded with --record RUN.sqlite can be drawn again and plotted:\n"
    "  swarmsim replay RUN.sqlite [-o FILE.png|.svg]... [--from S] [--to S] [--track-colour robot|led]\n"
    "  swarmsim plot RUN.sqlite --robot ADDR [--what proximity|speeds|pose|ground|battery] [-o FILE]\n"
    "(swarmsim replay --help, swarmsim plot --help; the record's tables: docs/record.md).";

// Far beyond any run, and small enough for the clocks' nanosecond counts.
constexpr double kMaxSeconds = 1e8;
// One hour. --grace has no range check in its declaration, so takeRun() applies this bound.
constexpr double kMaxGraceSeconds = 3600;

// from_chars skips no leading space and takes no plus sign, nor a minus for an unsigned type. The
// comparison of end refuses trailing text: "12a" reads 12 but stops before the a, so it fails.
bool parseNumber(std::string_view text, unsigned long &value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Writes address only on success, and error may be null. The number is read into a wider type so
// that 65536 is seen as too large; a cast made first would turn it into 0.
bool parseAddress(std::string_view text, std::uint16_t &address, std::string *error,
                  std::string_view whole = {}) {
  unsigned long value = 0;
  if (!parseNumber(text, value) || value > 0xFFFF) {
    if (error) {
      // An empty part ("-5", "3-") says nothing by itself: name the whole item.
      *error = text.empty() && !whole.empty()
                   ? "'" + std::string(whole) + "' is no radio address (0..65535) nor range (FIRST-LAST)"
                   : "'" + std::string(text) + "' is no radio address (0..65535)";
    }
    return false;
  }
  address = static_cast<std::uint16_t>(value);
  return true;
}

bool parseProbability(std::string_view text, double &probability, std::string *error) {
  double value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is tested as a negation so that NaN, which from_chars can read, is refused too: its
  // comparisons are false.
  if (failure != std::errc() || end != text.data() + text.size() || text.empty() ||
      !(value >= 0 && value <= 1)) {
    if (error) {
      *error = "'" + std::string(text) + "' is no probability (0..1)";
    }
    return false;
  }
  probability = value;
  return true;
}

} // namespace

// Reads items separated by commas, each ADDRESS or FIRST-LAST, and keeps their order, because
// arenaForRun() hands the addresses out by position. "3000-3002,7" gives 3000, 3001, 3002 and 7.
// An empty text or a trailing comma leaves an empty item, which is an error. Each range is bounded
// here, the whole list only in takeRun().
std::optional<std::vector<std::uint16_t>> parseAddressList(std::string_view text, std::string *error) {
  std::vector<std::uint16_t> addresses;
  std::set<std::uint16_t> seen;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma left, comma is npos and the item is the rest of the text; likewise an item
    // without a dash is parsed whole as first.
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    if (!parseAddress(item.substr(0, dash), first, error, item)) {
      return std::nullopt;
    }
    // A single address is treated as a range of one, so the checks and the loop below serve both
    // forms.
    last = first;
    if (dash != std::string_view::npos && !parseAddress(item.substr(dash + 1), last, error, item)) {
      return std::nullopt;
    }
    if (last < first) {
      if (error) {
        *error = "the range '" + std::string(item) + "' runs backwards";
      }
      return std::nullopt;
    }
    // The difference is one less than the number of addresses, hence >=: with a limit of 100,
    // 1-100 differs by 99 and passes, 1-101 differs by 100 and does not. Checking first keeps a
    // range like 0-65535 from being expanded.
    if (static_cast<std::size_t>(last - first) >= kMaxSimulatedRobots) {
      if (error) {
        *error = "the range '" + std::string(item) + "' holds more than 100 robots";
      }
      return std::nullopt;
    }
    // The counter is wider than an address on purpose: a 16-bit one would wrap from 65535 to 0,
    // and a range ending at 65535 would not end the loop.
    for (unsigned a = first; a <= last; ++a) {
      const auto address = static_cast<std::uint16_t>(a);
      // seen spans all items, so an overlap such as "1-5,3" is caught as well as a plain repeat.
      if (!seen.insert(address).second) {
        if (error) {
          *error = "address " + std::to_string(address) + " is given twice";
        }
        return std::nullopt;
      }
      addresses.push_back(address);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  return addresses;
}

// Takes P or ADDRESS=P, split at the first equals sign: "1003=0.2" sets address 1003 and
// probability 0.2. Without an address the setting stands for every robot, which is how
// arenaForRun() applies it.
std::optional<AnswerLossSetting> parseAnswerLoss(std::string_view text, std::string *error) {
  AnswerLossSetting setting;
  const std::size_t equals = text.find('=');
  if (equals != std::string_view::npos) {
    std::uint16_t address = 0;
    if (!parseAddress(text.substr(0, equals), address, error)) {
      return std::nullopt;
    }
    setting.address = address;
    // Leaves just the probability, so both forms go through the same check below.
    text.remove_prefix(equals + 1);
  }
  if (!parseProbability(text, setting.probability, error)) {
    return std::nullopt;
  }
  return setting;
}

// Returns the exit status as well as printing, so that a caller can end with the result of this
// call.
int usageError(const std::string &message) {
  std::cerr << "swarmsim: " << message << "\nRun with --help for more information.\n";
  return 2;
}

// Returns nothing when parsing went well and the caller should go on; a value is the exit status
// to end with. CallForHelp derives from ParseError, so it must be caught first, or a request for
// help would be reported as a usage error.
std::optional<int> parseOrReport(CLI::App &app, int argc, char **argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError &e) {
    return usageError(e.what());
  }
  return std::nullopt;
}

// Decides by the extension alone, whatever its case: RUN.SQLITE is a database, run.json is not.
// The file itself is not looked at.
bool isDatabasePath(const std::filesystem::path &path) {
  std::string ext = path.extension().string();
  // tolower() is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".sqlite" || ext == ".sqlite3" || ext == ".db";
}

namespace {

// The command line's words as CLI11 takes them, before they are checked and turned into options.
struct CommandLineWords {
  // Not a usable count: takeRun() reads it only when --robots was given.
  std::size_t robots = 0;
  std::string addressList, arena;
  double duration = 0;
  std::string seed;
  std::vector<std::string> losses, pictures, records;
  std::string trackColour = "robot";
  bool noPicture = false;
  std::string live;
  std::string speed = "1", transport = "auto";
  bool hold = false, quiet = false, verbose = false, version = false;
};

// CLI11 keeps references to the fields of words and options and writes through them in parse(), so
// both objects must stay in place until parsing is done.
void declareOptions(CLI::App &app, CommandLineWords &words, SwarmsimOptions &options) {
  app.formatter(std::make_shared<UsageFormatter>());
  app.footer(kFooter);
  // Everything from the program's name on belongs to the program, its options included.
  app.prefix_command();
  // Must come before --seed is declared, because capture_default_str() takes the default for the
  // help from the variable at that moment. It is also the text that takeRun() parses when no seed
  // is given.
  words.seed = std::to_string(options.seed);
  app.add_option("-n,--robots", words.robots,
                 "Number of robots, 1..100 (default: the arena's robots, 8 in the built-in arena)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, kMaxSimulatedRobots));
  app.add_option(
         "-a,--addresses", words.addressList,
         "The robots' radio addresses, e.g. 3000-3007 or 3401,3402 (default: the arena's, 1001-1008 in "
         "the built-in arena)")
      ->type_name("LIST");
  app.add_option("--arena", words.arena, "Arena file (JSON; default: the built-in arena)")->type_name("FILE");
  app.add_option("-t,--duration", words.duration,
                 "Seconds after which PROGRAM is ended with SIGTERM, and SIGKILL if it is still there after "
                 "--grace (simulated seconds from PROGRAM's first exchange; default: until PROGRAM ends)")
      ->type_name("SECONDS");
  app.add_option("--grace", options.graceSeconds,
                 "Seconds of the wall clock between SIGTERM and SIGKILL, whatever the --speed")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_option("--seed", words.seed, "Seed of the sensor noise and the lost answers")
      ->type_name("N")
      ->capture_default_str();
  // An option bound to a vector would otherwise take the words after it as further values;
  // allow_extra_args(false) limits each use to one, and repeated uses add up. --picture and
  // --record rely on the same.
  app.add_option("--answer-loss", words.losses,
                 "Probability 0..1 that an exchange gets no answer: P for every robot, ADDRESS=P for one; "
                 "repeatable, a later setting wins")
      ->type_name("[ADDRESS=]P")
      ->allow_extra_args(false);
  app.add_option("-o,--picture", words.pictures,
                 "Picture of the run, .png or .svg; repeatable (default: swarmsim-run.png and "
                 "swarmsim-run.svg in the current directory)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_option("--track-colour", words.trackColour,
                 "Tracks in the picture: robot (each robot's own colour) or led (the colours its LED showed)")
      ->type_name("robot|led")
      ->capture_default_str();
  app.add_flag("--no-picture", words.noPicture, "Draw no picture");
  // Stored straight in the options: the range check during parsing is the only one made on it
  // here.
  app.add_option("--base-stations", options.baseStations,
                 "Virtual base stations reaching the one world, 1..8; PROGRAM selects one with "
                 "SWARMLINK_BASE_STATION (default: 1)")
      ->type_name("N")
      ->check(CLI::Range(1, kMaxBaseStations));
  app.add_option("--speed", words.speed,
                 "Run simulated time, PROGRAM's clock with it, N times faster than the wall clock, 1..1000, "
                 "or max: as fast as the machine allows")
      ->type_name("N|max")
      ->capture_default_str();
  app.add_option("--transport", words.transport,
                 "How PROGRAM reaches the base stations: usb (the full USB emulation), direct (a stand-in "
                 "for libusb over shared memory) or auto (usb up to --speed 2, direct above)")
      ->type_name("usb|direct|auto")
      ->capture_default_str();
  app.add_flag("--feed-addresses", options.feedAddresses,
               "Write the robots' addresses to PROGRAM's standard input, one per line, then end the input");
  app.add_option("--record", words.records,
                 "Record of the run: FILE.sqlite (or .sqlite3, .db) the time series of every robot in "
                 "SQLite (docs/record.md), any other name a summary as JSON; repeatable, once for each kind")
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_option(
         "--live", words.live,
         "Show the run in a web browser at http://HOST:PORT/ (HOST 127.0.0.1 unless given; PORT 0 picks a "
         "free port; the URL is printed at the start)")
      ->type_name("[HOST:]PORT");
  app.add_flag("--hold", words.hold,
               "With --live: keep showing the ended run until swarmsim is interrupted (Ctrl-C)");
  app.add_flag("-q,--quiet", words.quiet, "Print nothing but errors");
  app.add_flag("-v,--verbose", words.verbose, "Also print the exchange rate every second");
  app.add_flag("--version", words.version, "Show the version and exit");
}

// The program after "--", or a usage error's text.
std::optional<std::string> takeCommand(const CLI::App &app, SwarmsimOptions &options) {
  std::vector<std::string> command = app.remaining();
  // Only the first "--" is dropped; a later one belongs to the program's arguments and is passed
  // on.
  if (!command.empty() && command.front() == "--") {
    command.erase(command.begin());
  }
  if (command.empty()) {
    return "no program to run: put it after --";
  }
  // prefix_command() passes on an option it does not know instead of refusing it.
  if (command.front().starts_with('-') && app.remaining().front() != "--") {
    // app.remaining() still holds the "--" erased from command, so a first word with a leading
    // dash is refused only when no "--" stood before it.
    return "unknown option " + command.front();
  }
  options.command = std::move(command);
  return std::nullopt;
}

// The swarm, the run's length and its randomness; or a usage error's text.
std::optional<std::string> takeRun(const CLI::App &app, const CommandLineWords &words,
                                   SwarmsimOptions &options) {
  // count() tells an option that was given from one left alone. robotCount is set only then, which
  // lets arenaForRun() take the number from the addresses or the arena.
  if (app.count("--robots") > 0) {
    options.robotCount = words.robots;
  }
  if (!words.addressList.empty()) {
    std::string why;
    const auto parsed = parseAddressList(words.addressList, &why);
    if (!parsed) {
      return "--addresses: " + why;
    }
    options.addresses = *parsed;
  }
  // parseAddressList() bounds each range by itself, but several may still add up to too many:
  // 1-60,101-160 is 120 robots.
  if (options.addresses.size() > kMaxSimulatedRobots) {
    return "--addresses: more than 100 robots";
  }
  // Both options may be given if they agree, as --robots 3 with 3000-3002 does. arenaForRun()
  // relies on this to have one address for each robot.
  if (options.robotCount && !options.addresses.empty() && *options.robotCount != options.addresses.size()) {
    return "--robots " + std::to_string(*options.robotCount) + " does not match the " +
           std::to_string(options.addresses.size()) + " addresses given";
  }
  options.arenaFile = words.arena;
  if (words.speed == "max") {
    options.speed.max = true;
  } else {
    char *end = nullptr;
    const double factor = std::strtod(words.speed.c_str(), &end);
    // The test of end refuses trailing text such as "20x"; the negated range refuses NaN along
    // with factors below 1.
    if (words.speed.empty() || *end != '\0' || !(factor >= 1 && factor <= kMaxSpeed)) {
      return "--speed wants a factor from 1 to 1000, or max";
    }
    options.speed.factor = factor;
  }
  // "auto" passes through the chain without an assignment, so options.transport keeps its initial
  // value.
  if (words.transport == "usb") {
    options.transport = Transport::Usb;
  } else if (words.transport == "direct") {
    options.transport = Transport::Direct;
  } else if (words.transport != "auto") {
    return "--transport wants usb, direct or auto";
  }
  // The option's presence decides, not its value: without it durationSeconds is left alone, and a
  // given 0 is refused, not read as no limit.
  if (app.count("--duration") > 0) {
    if (!(std::isfinite(words.duration) && words.duration > 0 && words.duration <= kMaxSeconds)) {
      return "--duration wants seconds above 0, up to 100000000";
    }
    options.durationSeconds = words.duration;
  }
  // CLI11 has already written the value into the options, so the default goes through this check
  // as well.
  if (!(std::isfinite(options.graceSeconds) && options.graceSeconds >= 0 &&
        options.graceSeconds <= kMaxGraceSeconds)) {
    return "--grace wants seconds from 0 to 3600";
  }
  // Read by hand: a conversion would take "-1" as the largest number and saturate what is too large.
  const std::string &seed = words.seed;
  const auto [end, failure] = std::from_chars(seed.data(), seed.data() + seed.size(), options.seed);
  // from_chars reports too large a number as an error and leaves options.seed unchanged; the
  // comparison of end refuses text such as "7x" or "1e3".
  if (failure != std::errc() || end != seed.data() + seed.size() || seed.empty()) {
    return "--seed wants a whole number from 0 to 18446744073709551615, not '" + seed + "'";
  }
  // The order given is kept, since arenaForRun() applies the settings one after the other and the
  // last match stays.
  for (const std::string &text : words.losses) {
    std::string why;
    const auto setting = parseAnswerLoss(text, &why);
    if (!setting) {
      return "--answer-loss: " + why;
    }
    options.answerLoss.push_back(*setting);
  }
  return std::nullopt;
}

// The pictures, the record and the summary; or a usage error's text.
std::optional<std::string> takeOutputs(const CommandLineWords &words, SwarmsimOptions &options) {
  if (words.noPicture && !words.pictures.empty()) {
    return "--no-picture and --picture contradict each other";
  }
  std::vector<std::string> pictures = words.pictures;
  // The default names are used only when neither --picture nor --no-picture was given;
  // defaultPictures marks them as not asked for by name.
  if (!words.noPicture && pictures.empty()) {
    pictures = {"swarmsim-run.png", "swarmsim-run.svg"};
    options.defaultPictures = true;
  }
  for (const std::string &path : pictures) {
    const std::string extension = std::filesystem::path(path).extension().string();
    // Only this copy is lowered for the comparison; the path keeps the spelling given, so RUN.PNG
    // is accepted and stored as RUN.PNG.
    std::string lower(extension.size(), ' ');
    std::transform(extension.begin(), extension.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (lower != ".png" && lower != ".svg") {
      return "--picture " + path + ": the name must end in .png or .svg";
    }
    options.pictures.emplace_back(path);
  }
  if (const auto colour = trackColourNamed(words.trackColour)) {
    options.trackColour = *colour;
  } else {
    return "--track-colour wants robot or led, not '" + words.trackColour + "'";
  }
  for (const std::string &path : words.records) {
    // slot refers to the option that this kind of record fills: run.db goes to recordPath,
    // run.json to summaryFile. If it is already filled, the same kind was given before, and a
    // second path would silently replace the first.
    std::filesystem::path &slot = isDatabasePath(path) ? options.recordPath : options.summaryFile;
    if (!slot.empty()) {
      return "--record " + path + ": a record of this kind is already asked for (" + slot.string() + ")";
    }
    slot = path;
  }
  // Must come last: outputsOf() lists only the paths stored in the options by now.
  return clashingPaths(outputsOf(options), options.arenaFile);
}

// What swarmsim shows: on its console, and in the live view; or a usage error's text.
std::optional<std::string> takeViews(const CLI::App &app, const CommandLineWords &words,
                                     SwarmsimOptions &options) {
  if (words.quiet && words.verbose) {
    return "--quiet and --verbose contradict each other";
  }
  options.verbosity = words.quiet ? Verbosity::Quiet : words.verbose ? Verbosity::Verbose : Verbosity::Normal;
  // Decided by count(), so an empty value is handed to parseLiveAddress() and not taken for a
  // missing option.
  if (app.count("--live") > 0) {
    std::string why;
    options.live = parseLiveAddress(words.live, &why);
    if (!options.live) {
      return "--live: " + why;
    }
    if (liveAssets().empty()) {
      return std::string("--live: ") + kLiveViewNotBuilt;
    }
  }
  // Looks at options.live, so it has to follow the handling of --live above.
  if (words.hold && !options.live) {
    return "--hold keeps the live view up: it needs --live";
  }
  options.hold = words.hold;
  return std::nullopt;
}

} // namespace

// Returns the options of a run, or the exit status to end with at once: 0 after the help or the
// version, 2 after a usage error.
std::variant<SwarmsimOptions, int> parseCommandLine(int argc, char **argv) {
  SwarmsimOptions options;
  CommandLineWords words;
  CLI::App app(kDescription, "swarmsim");
  declareOptions(app, words, options);
  if (const auto status = parseOrReport(app, argc, argv)) return *status;
  // Comes before takeCommand(), which would refuse "swarmsim --version" for having no program.
  if (words.version) {
    std::cout << "swarmsim " << SWARMLINK_VERSION << "\n";
    return 0;
  }
  // In the order of the command line's help: the program, the run, the outputs, the views.
  if (auto why = takeCommand(app, options)) return usageError(*why);
  if (auto why = takeRun(app, words, options)) return usageError(*why);
  // Has to follow takeRun(), which sets the arena file that the outputs are compared with.
  if (auto why = takeOutputs(words, options)) return usageError(*why);
  if (auto why = takeViews(app, words, options)) return usageError(*why);
  return options;
}

// Pairs each path with the option that asked for it, so a message can name it; both kinds of
// record come under --record. An empty record path means not asked for and is left out.
std::vector<NamedOutput> outputsOf(const SwarmsimOptions &options) {
  std::vector<NamedOutput> outputs;
  for (const auto &picture : options.pictures) outputs.push_back({"--picture", picture});
  if (!options.summaryFile.empty()) outputs.push_back({"--record", options.summaryFile});
  if (!options.recordPath.empty()) outputs.push_back({"--record", options.recordPath});
  return outputs;
}

// Joins the arena with the command line, which wins where both speak. On failure it returns
// nothing and puts the reason in error, which may be null. It expects options that
// parseCommandLine() has checked, above all that robotCount and addresses agree.
std::optional<ArenaSpec> arenaForRun(const SwarmsimOptions &options, std::string *error) {
  ArenaSpec spec = defaultArena();
  if (!options.arenaFile.empty()) {
    // The reason names the file already.
    auto loaded = loadArenaFile(options.arenaFile, error);
    if (!loaded) {
      return std::nullopt;
    }
    // A file replaces the built-in arena as a whole; nothing of the two is merged.
    spec = std::move(*loaded);
  }

  // An arena without robots still gets the usual eight.
  constexpr std::size_t kDefaultRobots = 8;
  // The first source that says something wins: --robots, then the address list, then the arena.
  // --robots 3 with an arena of eight robots gives 3.
  const std::size_t count = options.robotCount           ? *options.robotCount
                            : !options.addresses.empty() ? options.addresses.size()
                            : !spec.robots.empty()       ? spec.robots.size()
                                                         : kDefaultRobots;
  // Also bounds a number taken from the arena, which the checks of the command line do not see.
  if (count > kMaxSimulatedRobots) {
    if (error) {
      *error = "the arena holds " + std::to_string(count) + " robots; the library drives at most 100";
    }
    return std::nullopt;
  }
  std::vector<std::uint16_t> addresses = options.addresses;
  if (addresses.empty()) {
    // The arena's own addresses, then the numbers after the largest of them.
    unsigned next = 1001;
    for (const RobotPlacement &r : spec.robots) {
      // Arena robots 1001 and 2005 with a count of 4 make next 2006, so the addresses become 1001,
      // 2005, 2006 and 2007. The sum is unsigned int: an arena address of 65535 gives 65536, which
      // the loop below recognises as past the last address.
      next = std::max(next, r.address + 1U);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i < spec.robots.size()) {
        addresses.push_back(spec.robots[i].address);
      } else if (next > 0xFFFF) {
        if (error) {
          *error = "no free radio addresses above the arena's";
        }
        return std::nullopt;
      } else {
        addresses.push_back(static_cast<std::uint16_t>(next++));
      }
    }
  }

  // addresses holds exactly count entries here, so cutting the arena to its first count robots
  // keeps the index below in range and the iterator range for unplaced valid.
  if (spec.robots.size() > count) {
    spec.robots.resize(count);
  }
  for (std::size_t i = 0; i < spec.robots.size(); ++i) {
    spec.robots[i].address = addresses[i];
  }
  // What is left are the addresses without a robot in the arena: 8 robots and 10 addresses leave
  // the last two for placeRobots().
  const std::vector<std::uint16_t> unplaced(
      addresses.begin() + static_cast<std::ptrdiff_t>(spec.robots.size()), addresses.end());
  std::string why;
  if (!placeRobots(spec, unplaced, &why)) {
    if (error) {
      *error = why;
    }
    return std::nullopt;
  }

  // Settings are matched by address, so this has to wait until the robots carry their final ones.
  for (const AnswerLossSetting &loss : options.answerLoss) {
    bool found = false;
    for (RobotPlacement &r : spec.robots) {
      // 0.1 followed by 1003=0.5 leaves 1003 at 0.5 and the others at 0.1; in the opposite order
      // 0.1 would overwrite 1003 too.
      if (!loss.address || r.address == *loss.address) {
        r.answerLoss = loss.probability;
        found = true;
      }
    }
    // Only a setting that names an address can fail to match; one for every robot is no error even
    // if there are none.
    if (!found && loss.address) {
      if (error) {
        *error = "--answer-loss: no robot has the address " + std::to_string(*loss.address);
      }
      return std::nullopt;
    }
  }
  // Checked at the end so that the addresses, places and losses set above are covered, not just
  // what the file held.
  if (auto invalid = validateArena(spec)) {
    if (error) {
      *error = *invalid;
    }
    return std::nullopt;
  }
  return spec;
}

} // namespace swarmlink::sim
