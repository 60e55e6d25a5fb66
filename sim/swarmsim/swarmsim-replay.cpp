/*
 * Runs the two subcommands that work from a recorded run: replay draws the whole swarm or hands
 * over to the live view, and plot draws one signal of one robot. Both parse their options, check
 * what they can before opening the record, and then read and draw inside a try block. Usage errors
 * return the status of usageError(), while a record that cannot be read or a drawing that fails
 * gives 1. The title functions at the end build the captions for both.
 */
#include "swarmsim-replay.h"

#include "swarmsim-replay-live.h"

#include "live-assets.h"
#include "plot.h"
#include "render.h"
#include "run-speed.h"
#include "signals.h"
#include "swarmsim-options.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string_view>

namespace swarmlink::sim {

namespace {

// One decimal place: 12.34 becomes "12.3 s".
std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// The part of the run to draw, where either end may be left open. Call check() before time() or
// describe(), which take the values as they are.
struct Window {
  std::optional<double> from, to;
  // The window, or a usage error's text.
  std::optional<std::string> check() const {
    // Finiteness is tested first because comparisons with NaN are false, so a NaN would pass the
    // order test below. Equal ends are accepted.
    if ((from && !std::isfinite(*from)) || (to && !std::isfinite(*to))) return "--from and --to want seconds";
    if (from && to && *to < *from) return "--to comes before --from";
    return std::nullopt;
  }
  // An end that was not given keeps the default of TimeWindow.
  TimeWindow time() const {
    TimeWindow w;
    if (from) w.from = *from;
    if (to) w.to = *to;
    return w;
  }
  // The tail of a picture's title: with only --from 2 it is ", from 2.0 s to the end", and with
  // neither end it is empty, so the title stays as it was.
  std::string describe() const {
    if (!from && !to) return "";
    return ", " + (from ? "from " + seconds(*from) : std::string("from the start")) + " " +
           (to ? "to " + seconds(*to) : std::string("to the end"));
  }
};

// The options keep references to the window's members, so the window must outlive the parse.
void windowOptions(CLI::App &app, Window &window) {
  app.add_option("--from", window.from, "Start of the time window, seconds of the run (default: its start)")
      ->type_name("SECONDS");
  app.add_option("--to", window.to, "End of the time window, seconds of the run (default: its end)")
      ->type_name("SECONDS");
}

std::optional<RecordReader> openRecord(const std::string &path) {
  std::string why;
  auto record = RecordReader::open(path, &why);
  if (!record) std::fprintf(stderr, "swarmsim: cannot read the record %s: %s\n", path.c_str(), why.c_str());
  return record;
}

int replay(int argc, char **argv) {
  CLI::App app("Draws the picture of a recorded run again (see docs/record.md), without running a program.",
               "swarmsim replay");
  std::string path;
  app.add_option("RECORD", path, "The record of the run, written by swarmsim --record RUN.sqlite")
      ->required()
      ->type_name("RUN.sqlite");
  std::vector<std::string> pictures;
  // A vector option would otherwise take several values at once: in "-o a.png RUN.sqlite" it could
  // swallow the record's name. With this setting each -o takes one name and may be repeated.
  app.add_option("-o,--picture", pictures, "Picture, .png or .svg; repeatable (default: RUN.png and RUN.svg)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  Window window;
  windowOptions(app, window);
  std::string trackColour = "robot";
  app.add_option("--track-colour", trackColour, "Tracks: robot (each robot's own colour) or led (its LED's)")
      ->type_name("robot|led")
      ->capture_default_str();
  std::string live;
  app.add_option(
         "--live", live,
         "Instead of drawing it, show the run in a web browser at http://HOST:PORT/ with play, pause, speed "
         "and a time slider, until interrupted (HOST 127.0.0.1 unless given; PORT 0 picks a free port)")
      ->type_name("[HOST:]PORT");
  if (const auto status = parseOrReport(app, argc, argv)) return *status;
  // Counts the option instead of testing the text, so that an empty value also reaches the address
  // parser and its message. This branch returns before the SignalWatch below is made, because
  // serveReplay() makes its own.
  if (app.count("--live") > 0) {
    std::string why;
    const auto address = parseLiveAddress(live, &why);
    if (!address) return usageError("--live: " + why);
    if (liveAssets().empty()) return usageError(std::string("--live: ") + kLiveViewNotBuilt);
    return serveReplay(path, *address);
  }
  // From here a signal ends swarmsim at once, whatever the reading or drawing waits for. What it
  // leaves is not removed: a picture named here may be one that swarmsim has not yet written.
  SignalWatch signals;
  const InterruptWatch interrupts(signals, "reading the record and drawing");
  if (const auto why = window.check()) return usageError(*why);
  const auto colour = trackColourNamed(trackColour);
  if (!colour) return usageError("--track-colour wants robot or led, not '" + trackColour + "'");
  // The default pictures go beside the record: runs/a.sqlite gives runs/a.png and runs/a.svg.
  if (pictures.empty()) {
    for (const char *extension : {".png", ".svg"})
      pictures.push_back(std::filesystem::path(path).replace_extension(extension).string());
  }
  // Checking each name before the record is opened means that a bad one stops the command before
  // any picture is drawn. The drawing loop relies on this when it dereferences the format without
  // a test.
  for (const std::string &p : pictures)
    if (!imageFormatForPath(p)) return usageError("--picture " + p + ": the name must end in .png or .svg");

  auto record = openRecord(path);
  if (!record) return 1;
  try {
    std::string why;
    const auto arena = recordedArena(*record, &why);
    if (!arena) {
      std::fprintf(stderr, "swarmsim: the record's arena does not read: %s\n", why.c_str());
      return 1;
    }
    const RecordedRun run = record->run();
    RenderOptions render;
    render.trackColour = *colour;
    render.title = pictureTitle(run.command.front(), titleSeconds(run), run.speed, run.transport, run.seed) +
                   window.describe();
    // The record is summarised once for the window, and each picture is drawn from that same
    // summary.
    const RunSummary picture = summariseRecord(*record, window.time());
    // A picture that fails does not stop the later ones. The status stays 1 even when those
    // succeed.
    int status = 0;
    for (const std::string &p : pictures) {
      if (!renderRun(*arena, picture, p, *imageFormatForPath(p), render, &why)) {
        std::fprintf(stderr, "swarmsim: cannot draw %s\n", why.c_str());
        status = 1;
      } else {
        std::fprintf(stderr, "swarmsim: picture of the run: %s\n", p.c_str());
      }
    }
    return status;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "swarmsim: cannot read the record %s: %s\n", path.c_str(), e.what());
    return 1;
  }
}

int plot(int argc, char **argv) {
  CLI::App app("Plots one robot's signals over time from a recorded run (see docs/record.md).",
               "swarmsim plot");
  std::string path;
  app.add_option("RECORD", path, "The record of the run, written by swarmsim --record RUN.sqlite")
      ->required()
      ->type_name("RUN.sqlite");
  unsigned address = 0;
  app.add_option("--robot", address, "The robot's radio address")->required()->type_name("ADDR");
  std::string what = "speeds";
  app.add_option("--what", what, "What to plot: proximity, speeds, pose, ground or battery")
      ->type_name("SIGNAL")
      ->capture_default_str();
  std::string output;
  app.add_option("-o,--output", output, "The plot, .png or .svg (default: RUN-ADDR-SIGNAL.png)")
      ->type_name("FILE");
  Window window;
  windowOptions(app, window);
  if (const auto status = parseOrReport(app, argc, argv)) return *status;
  if (const auto why = window.check()) return usageError(*why);
  const auto signal = plotSignalNamed(what);
  if (!signal)
    return usageError("--what wants proximity, speeds, pose, ground or battery, not '" + what + "'");
  // The address is parsed as unsigned, wider than a radio address, so that 70000 gets this
  // message. The check also keeps the cast to 16 bits below from changing the number.
  if (address > 0xFFFF)
    return usageError("--robot " + std::to_string(address) + " is no radio address (0..65535)");
  // Built from the record's directory and stem: runs/a.sqlite with robot 3001 and speeds gives
  // runs/a-3001-speeds.png.
  if (output.empty()) {
    const std::filesystem::path p(path);
    output = (p.parent_path() / (p.stem().string() + "-" + std::to_string(address) + "-" + what + ".png"))
                 .string();
  }
  const auto format = imageFormatForPath(output);
  if (!format) return usageError("-o " + output + ": the name must end in .png or .svg");
  SignalWatch signals;
  const InterruptWatch interrupts(signals, "reading the record and plotting");

  auto record = openRecord(path);
  if (!record) return 1;
  try {
    bool known = false;
    // Only the opened record can tell which robots it holds, so this usage error comes later than
    // the others.
    for (const RecordedRobot &r : record->robots()) known = known || r.address == address;
    if (!known) return usageError("the record holds no robot " + std::to_string(address));
    const RecordedRun run = record->run();
    PlotOptions options;
    options.title = "robot " + std::to_string(address) + ", " + what + ": " +
                    pictureTitle(run.command.front(), titleSeconds(run), run.speed, run.transport, run.seed) +
                    window.describe();
    std::string why;
    if (!plotRobot(*record, static_cast<std::uint16_t>(address), *signal, window.time(), output, *format,
                   options, &why)) {
      std::fprintf(stderr, "swarmsim: cannot plot: %s\n", why.c_str());
      return 1;
    }
    std::fprintf(stderr, "swarmsim: plot of robot %u: %s\n", address, output.c_str());
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "swarmsim: cannot read the record %s: %s\n", path.c_str(), e.what());
    return 1;
  }
}

} // namespace

// Only the first argument counts, so the command's name must come before any option.
bool isRecordCommand(int argc, char **argv) {
  if (argc < 2) return false;
  const std::string_view word = argv[1];
  return word == "replay" || word == "plot";
}

// Call this only after isRecordCommand() has returned true: it reads argv[1] unchecked and takes
// every word but "replay" for plot.
int runRecordCommand(int argc, char **argv) {
  // The command's own options follow its name.
  const std::string_view word = argv[1];
  // Shifting by one puts the command's name where a parser expects the program's name: four
  // arguments become three, starting with "replay".
  return word == "replay" ? replay(argc - 1, argv + 1) : plot(argc - 1, argv + 1);
}

// Above speed 1 the title gives simulated time: 60 simulated seconds run in 6 by the wall clock
// read as 60. Otherwise it gives wall time. A figure missing from the record counts as 0.
double titleSeconds(const RecordedRun &run) {
  return run.speed > 1 ? run.simulatedSeconds.value_or(0) : run.wallSeconds.value_or(0);
}

// Speed and transport are named unless the run had the plain setting, speed 1 or below over "usb".
// Such a run of bin/demo lasting 12 seconds with seed 1 reads "swarmsim: demo, 12.0 s, seed 1".
std::string pictureTitle(const std::filesystem::path &program, double titleSeconds, double speed,
                         const std::string &transport, std::uint64_t seed) {
  const std::string length = speed > 1 || transport != "usb"
                                 ? seconds(titleSeconds) + " at " + speedText(speed) + " over " + transport
                                 : seconds(titleSeconds);
  return "swarmsim: " + program.filename().string() + ", " + length + ", seed " + std::to_string(seed);
}

} // namespace swarmlink::sim
