// swarmsim: runs an unmodified program against simulated robots. This process holds the virtual USB
// base station (umockdev's testbed, served on umockdev's worker thread), the simulated world and its
// physics thread; the program runs as a child with umockdev's preload library, which diverts its
// USB device access to the testbed, so its own libusb finds the base station exactly as on hardware.
// With --transport direct, a stand-in for libusb is preloaded instead, which reaches the same base
// stations through shared memory (sim/direct-usb), without the emulation's cost per exchange.
#include "arena-file.h"
#include "base-station-model.h"
#include "direct-base-stations.h"
#include "direct-usb-layout.h"
#include "fake-clock-files.h"
#include "live-run-view.h"
#include "output-paths.h"
#include "picture-fit.h"
#include "render.h"
#include "replaced-file.h"
#include "run-speed.h"
#include "signals.h"
#include "stand-in-location.h"
#include "swarmsim-child.h"
#include "swarmsim-console.h"
#include "swarmsim-options.h"
#include "swarmsim-recording.h"
#include "swarmsim-replay.h"
#include "swarmsim-report.h"
#include "virtual-base-station.h"
#include "world.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char **environ;

namespace swarmlink::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kUmockdevPreload = "libumockdev-preload.so.0";

// swarmsim's environment for the program, with the transport's preload library first in LD_PRELOAD
// (a preload the user set stays behind it) and the transport's own variables, in place of any the
// environment held: umockdev's testbed (UMOCKDEV_DIR) or the direct transport's shared memory.
std::vector<std::string> programEnvironment(const std::string &preloadLibrary,
                                            const std::vector<std::string> &variables) {
  std::vector<std::string> environment;
  std::string preload = preloadLibrary;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("LD_PRELOAD=")) {
      // swarmsim runs under umockdev's preload library itself; the program needs one transport only.
      std::string_view rest(text);
      rest.remove_prefix(std::strlen("LD_PRELOAD="));
      while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(": ");
        const std::string_view library = rest.substr(0, end);
        if (!library.empty() && library != kUmockdevPreload && library != preloadLibrary) {
          preload.append(":").append(library);
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      }
    } else {
      const std::string name = text.substr(0, text.find('=') + 1);
      const bool replaced = std::any_of(variables.begin(), variables.end(),
                                        [&](const std::string &v) { return v.starts_with(name); });
      if (!replaced && name != "UMOCKDEV_DIR=" && name != std::string(direct_usb::kFdVariable) + "=" &&
          name != std::string(direct_usb::kPathVariable) + "=") {
        environment.push_back(text);
      }
    }
  }
  environment.push_back("LD_PRELOAD=" + preload);
  environment.insert(environment.end(), variables.begin(), variables.end());
  return environment;
}

std::string addressLines(const ArenaSpec &spec) {
  std::string lines;
  for (const RobotPlacement &r : spec.robots) {
    lines += std::to_string(r.address) + "\n";
  }
  return lines;
}

std::string addressWords(const ArenaSpec &spec) {
  std::string words;
  for (const RobotPlacement &r : spec.robots) {
    if (!words.empty()) words += ' ';
    words += std::to_string(r.address);
  }
  return words;
}

std::string describeSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

double cpuSeconds(int who) {
  rusage usage{};
  if (::getrusage(who, &usage) != 0) {
    return 0;
  }
  const auto seconds = [](const timeval &t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool writeAll(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "exited with status 0 after 12.3 s", for the report and the live view.
std::string howItEnded(const RunOutcome &outcome) {
  std::string how;
  if (outcome.interruptedBy) {
    how = "ended by swarmsim after an interrupt";
  } else if (outcome.endedBySimulator) {
    how = "ended by swarmsim at the end of the duration";
  } else if (outcome.child->exitCode) {
    how = "exited with status " + std::to_string(*outcome.child->exitCode);
  } else {
    how = std::string("killed by ") + sigabbrev_np(*outcome.child->signal);
  }
  if (outcome.killedAfterGrace) {
    how += " (it did not end on SIGTERM and had to be killed with SIGKILL)";
  }
  if (outcome.speedFactor == 1) return how + " after " + describeSeconds(outcome.wallSeconds);
  return how + " after " + describeSeconds(outcome.clockSeconds) + " (" +
         describeSeconds(outcome.wallSeconds) + " of wall time at " + speedText(outcome.speedFactor) + ")";
}

class Run {
 public:
  explicit Run(SwarmsimOptions options) : options_(std::move(options)) {}
  int execute();

 private:
  void say(const std::string &line) const {
    if (options_.verbosity != Verbosity::Quiet) {
      std::fprintf(stderr, "swarmsim: %s\n", line.c_str());
    }
  }
  static void complain(const std::string &line) { std::fprintf(stderr, "swarmsim: %s\n", line.c_str()); }
  // The run's fixed rate and transport, said on the console; false after saying why the run cannot be.
  bool chooseSpeed(const ArenaSpec &spec, RunOutcome &outcome);
  std::optional<int> runProgram(const ArenaSpec &spec, World &world, SignalWatch &signals,
                                const RunCounters &counter, Clock::time_point start,
                                RunOutcome &outcome) const;
  void watch(ChildProgram &child, SignalWatch &signals, const RunCounters &counter,
             const std::vector<std::unique_ptr<VirtualBaseStation>> &stations, const World &world,
             const WorldRunner &physics, Clock::time_point start, RunOutcome &outcome) const;
  // The three phases after the run: each may be ended by a signal (see execute).
  bool endRecord(RunOutcome &outcome, Recording &recording) const;
  void writeOutputs(const ArenaSpec &spec, RunOutcome &outcome, std::optional<ReplacedFile> &summary) const;
  void report(const RunOutcome &outcome, bool recorded) const;
  void hold(SignalWatch &signals, const LiveRunView &live) const;

  const SwarmsimOptions options_;
  double factor_ = 1; // the run's fixed rate: the program's clock and the world's against the wall clock
  Transport transport_ = Transport::Usb;
  std::string fakeClock_; // libfaketime, above ×1
};

bool Run::chooseSpeed(const ArenaSpec &spec, RunOutcome &outcome) {
  transport_ = transportFor(options_.speed, options_.transport);
  factor_ = options_.speed.factor;
  if (options_.speed.max) {
    // The rate cannot change during the run: it is found before the program starts.
    const WorldCost cost = measureWorld(spec, options_.seed, std::chrono::milliseconds(300));
    const double wakeLateness = measureWakeLateness();
    TopSpeed top =
        chooseTopSpeed(cost.physicsSpeed, transportTopSpeed(transport_, cost.exchangeSeconds, wakeLateness));
    factor_ = top.chosen;
    top.wakeLateness = wakeLateness;
    char line[400];
    std::snprintf(
        line, sizeof line,
        "running at %s: the physics of this arena ran at ×%.0f, the program's exchanges keep the library's "
        "rate over the %s transport up to about ×%.0f (its sleeps wake %.0f µs late); the slower of them "
        "with a margin, at most ×%.0f",
        speedText(factor_).c_str(), top.physics, transportName(transport_), top.transport, wakeLateness * 1e6,
        kMaxSpeed);
    say(line);
    outcome.topSpeed = top;
  }
  outcome.speedAsked = options_.speed.max ? "max" : speedText(options_.speed.factor).substr(std::strlen("×"));
  outcome.speedFactor = factor_;
  outcome.transport = transportName(transport_);
  if (factor_ > 1) {
    const auto library = fakeClockLibrary();
    if (!library) {
      complain("--speed above 1 runs the program's clock faster through libfaketime, which is not installed "
               "(the Debian package libfaketime)");
      return false;
    }
    fakeClock_ = *library;
  }
  if (transport_ == Transport::Usb && factor_ > kUsbEmulationTopSpeed) {
    say("the USB emulation carries only about " + speedText(kUsbEmulationTopSpeed) +
        " of the library's exchange rate; at " + speedText(factor_) +
        " the program will make fewer exchanges per simulated second (--transport direct "
        "carries more)");
  }
  return true;
}

int Run::execute() {
  // Before any thread exists, so that every thread inherits the blocked signals.
  SignalWatch signals;
  std::optional<InterruptWatch> interrupts(std::in_place, signals, "preparing the arena");

  std::string why;
  const auto spec = arenaForRun(options_, &why);
  if (!spec) {
    complain(why);
    return 2;
  }
  if (auto unwritable = unwritableOutput(outputsOf(options_))) {
    complain(*unwritable);
    return 2;
  }
  // Made before the run, so that a summary that cannot be written is found before the program runs;
  // written beside its name, so that a run that ends early leaves the file that was there before.
  std::optional<ReplacedFile> summary;
  if (!options_.summaryFile.empty()) {
    try {
      summary.emplace(options_.summaryFile);
    } catch (const std::system_error &e) {
      complain("cannot write the record: " + std::string(e.what()));
      return 2;
    }
  }
  const std::vector<std::filesystem::path> newPictures = picturesNotThere(options_.pictures);

  RunOutcome outcome;
  if (!chooseSpeed(*spec, outcome)) {
    summary.reset();
    return 2;
  }
  outcome.command = options_.command;
  outcome.arena = options_.arenaFile.empty() ? "built-in" : options_.arenaFile.string();
  outcome.seed = options_.seed;
  outcome.durationRequested = options_.durationSeconds;

  const auto start = Clock::now();
  World world(*spec, WorldOptions{.seed = options_.seed});
  interrupts.reset();
  RunCounters counter(spec->robots.size(), start, factor_);
  world.subscribe(counter);
  std::optional<LiveRunView> live;
  if (options_.live) {
    try {
      live.emplace(*options_.live, world, factor_);
    } catch (const std::exception &e) {
      complain(std::string("live view: ") + e.what());
      summary.reset();
      return 2;
    }
    // Printed even with --quiet: the user asked for the address and has no other way to learn it.
    complain("live view at " + live->url());
  }
  std::optional<Recording> recording;
  try {
    recording.emplace(options_.recordPath,
                      RecordedRunStart{.command = options_.command,
                                       .seed = options_.seed,
                                       .arenaSource = outcome.arena,
                                       .durationRequested = options_.durationSeconds,
                                       .baseStations = options_.baseStations,
                                       .speedAsked = outcome.speedAsked,
                                       .speed = factor_,
                                       .transport = outcome.transport},
                      world);
  } catch (const std::exception &e) {
    complain("cannot write the record " + options_.recordPath.string() + ": " + e.what());
    summary.reset();
    return 2;
  }
  if (const auto failed = runProgram(*spec, world, signals, counter, start, outcome)) {
    // Nothing ran, so there is nothing to record: leave no empty record or summary behind.
    summary.reset();
    recording->discard();
    return *failed;
  }
  world.unsubscribe(counter);
  outcome.exchanges = counter.summary();
  outcome.simulatorCpuSeconds = cpuSeconds(RUSAGE_SELF);
  outcome.programCpuSeconds = cpuSeconds(RUSAGE_CHILDREN);
  outcome.simulatedSeconds = world.time();
  outcome.unknownAddresses = addressedWithoutRobot(world);
  if (outcome.interruptedBy) {
    outcome.exitStatus = 128 + *outcome.interruptedBy;
  } else if (outcome.endedBySimulator) {
    outcome.exitStatus = 0;
  } else {
    outcome.exitStatus = outcome.child->status();
  }
  if (live) {
    live->end("The run has ended: " + options_.command.front() + " " + howItEnded(outcome) + ".");
  }
  // A signal from here on ends swarmsim within a second, whatever it is doing: what swarmsim made
  // itself and has not completed goes (pictures that were not there before the run, and the
  // summary's new file while it has a name), the record stays and says that swarmsim was
  // interrupted.
  const auto markRecord = [path = options_.recordPath](int exitStatus) {
    if (!path.empty()) markRecordInterrupted(path, exitStatus);
  };
  interrupts.emplace(signals, "writing the record", std::vector<std::filesystem::path>{}, markRecord);
  const bool recorded = endRecord(outcome, *recording);
  std::vector<std::filesystem::path> unfinished = newPictures;
  if (summary && !summary->partialPath().empty()) unfinished.push_back(summary->partialPath());
  // Drawing may wait for ever inside a call that the preload library wraps (a picture into a pipe),
  // where opening the record afresh would wait behind it: the mark is ready before.
  std::optional<PreparedInterruptMark> mark;
  if (!options_.recordPath.empty()) mark.emplace(options_.recordPath);
  interrupts.emplace(signals, "drawing the pictures", std::move(unfinished), [&mark](int exitStatus) {
    if (mark) mark->write(exitStatus);
  });
  writeOutputs(*spec, outcome, summary);
  interrupts.reset();
  mark.reset();
  report(outcome, recorded);
  if (live && options_.hold) {
    hold(signals, *live);
  }
  return outcome.exitStatus;
}

// The run itself: the virtual base station, the physics and the program, until the program ends,
// the duration passes or swarmsim is interrupted. Nothing, or the exit status when the run could
// not begin (the station or the program could not be started).
std::optional<int> Run::runProgram(const ArenaSpec &spec, World &world, SignalWatch &signals,
                                   const RunCounters &counter, Clock::time_point start,
                                   RunOutcome &outcome) const {
  // One model per station, numbered from 1; each station serves the program and calls its model until
  // it is gone: the stations are destroyed first.
  const unsigned served = (1U << options_.baseStations) - 1;
  for (const RobotPlacement &r : spec.robots) {
    if (r.stations != 0 && (r.stations & served) == 0) {
      complain("robot " + std::to_string(r.address) + " is reached by none of the " +
               std::to_string(options_.baseStations) + " base stations (--base-stations)");
      return 2;
    }
  }
  const bool direct = transport_ == Transport::Direct;
  std::vector<std::unique_ptr<BaseStationModel>> models;
  std::vector<StationPlace> places;
  for (int n = 1; n <= options_.baseStations; ++n) {
    models.push_back(std::make_unique<BaseStationModel>(world, n));
    // Side by side on the first bus, as base stations plugged into one PC's ports; with several, each
    // has a serial number too, the selector that survives a replug on hardware.
    StationPlace place{.bus = 1, .device = 1 + n};
    if (options_.baseStations > 1) place.serial = "SWARMSIM" + std::to_string(n);
    places.push_back(place);
  }
  std::vector<std::unique_ptr<VirtualBaseStation>> stations;
  std::optional<direct_usb::DirectBaseStations> directStations;
  std::string preload = kUmockdevPreload;
  std::filesystem::path standInPath;
  std::vector<std::string> transportVariables;
  try {
    if (direct) {
      std::string why;
      const auto standIn = direct_usb::standInPreload(&why);
      if (!standIn) {
        complain(why);
        return 1;
      }
      preload = standIn->entry;
      standInPath = standIn->library;
      transportVariables = standIn->variables;
      std::vector<Responder> responders;
      responders.reserve(models.size());
      for (const auto &model : models) responders.push_back(model->responder());
      directStations.emplace(places, std::move(responders));
      const std::vector<std::string> shared = directStations->environment();
      transportVariables.insert(transportVariables.end(), shared.begin(), shared.end());
    } else {
      const auto testbed = std::make_shared<StationTestbed>();
      for (std::size_t n = 0; n < places.size(); ++n) {
        stations.push_back(std::make_unique<VirtualBaseStation>(testbed, places[n]));
        stations.back()->setResponder(models[n]->responder());
      }
      transportVariables.push_back("UMOCKDEV_DIR=" + testbed->rootDir());
    }
  } catch (const std::exception &e) {
    complain("cannot create the virtual base station: " + std::string(e.what()));
    return 1;
  }
  if (options_.verbosity == Verbosity::Verbose) {
    say(direct ? "transport: direct (shared memory, " + standInPath.string() + " preloaded into the program)"
               : std::string("transport: usb (the USB emulation, umockdev)"));
  }
  // Above ×1 the world must not give time up: its clock is the program's.
  WorldRunner physics(world, physicsPeriod(factor_), factor_,
                      factor_ > 1 ? std::numeric_limits<double>::infinity() : WorldRunner::kMaxLagSeconds);

  say(std::to_string(spec.robots.size()) + " robots (" + addressWords(spec) + ") in the " +
      (options_.arenaFile.empty() ? std::string("built-in arena") : "arena " + options_.arenaFile.string()) +
      ", running " + options_.command.front() +
      (options_.durationSeconds
           ? " for " + describeSeconds(*options_.durationSeconds) + " from its first exchange"
           : std::string()) +
      (factor_ > 1 ? " at " + speedText(factor_) + " over the " + outcome.transport + " transport"
                   : std::string()));
  if (places.size() > 1) {
    for (std::size_t n = 0; n < places.size(); ++n)
      say("base station " + std::to_string(n + 1) + ": SWARMLINK_BASE_STATION=" + places[n].selector() +
          " or SWARMLINK_BASE_STATION=" + places[n].serial);
  }
  // Unasked-for files in the current directory are announced before they are written.
  if (options_.defaultPictures) {
    say("the pictures of the run go to swarmsim-run.png and swarmsim-run.svg in the current directory "
        "(--picture FILE for others, --no-picture for none)");
  }
  std::optional<ChildProgram> child;
  try {
    std::vector<std::string> environment = programEnvironment(preload, transportVariables);
    runProgramClockAt(environment, fakeClock_, factor_);
    child.emplace(options_.command, environment, signals.originalMask(),
                  options_.feedAddresses ? std::optional(addressLines(spec)) : std::nullopt);
  } catch (const std::system_error &e) {
    complain("cannot run " + std::string(e.what()));
    return 127;
  }
  watch(*child, signals, counter, stations, world, physics, start, outcome);
  outcome.killedAfterGrace = child->killedAfterGrace();
  // While the station is still there: what the program started may still be using it.
  if (outcome.child &&
      child->endGroup(std::chrono::milliseconds(std::lround(options_.graceSeconds * 1000)))) {
    say("ended the processes that " + options_.command.front() + " left running");
  }
  // Every process of the run is gone: libfaketime's files of a program that did not exit by itself.
  if (outcome.child && factor_ > 1) removeFakeClockFiles(child->pid());
  outcome.clockSeconds = world.time() + physics.behindSeconds();
  physics.stop();
  outcome.secondsLost = physics.lostSeconds();
  // The robots as the run leaves them, to every view: the record's end figures come from these.
  world.publishNow();
  outcome.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const ExchangeSummary x = counter.summary();
  outcome.kept =
      keptSpeed(factor_, world.time(), outcome.clockSeconds, x.between, x.meanRate(), x.last - x.first);
  if (!outcome.child) {
    // Still there after SIGKILL: it may still hold transfers, which the station must outlive.
    complain("program " + std::to_string(child->pid()) + " did not end even after SIGKILL; leaving it");
    std::_Exit(1);
  }
  return std::nullopt;
}

// The ended run stays on view until swarmsim is told to go.
void Run::hold(SignalWatch &signals, const LiveRunView &live) const {
  complain("the live view stays at " + live.url() + " until swarmsim is interrupted (Ctrl-C)");
  for (;;) {
    if (signals.take()) {
      return;
    }
    pollfd fd{signals.fd(), POLLIN, 0};
    ::poll(&fd, 1, 1000);
  }
}

// Waits for the program to end, for the duration to pass or for a signal to swarmsim, whichever
// comes first, and ends the program in the two latter cases.
void Run::watch(ChildProgram &child, SignalWatch &signals, const RunCounters &counter,
                const std::vector<std::unique_ptr<VirtualBaseStation>> &stations, const World &world,
                const WorldRunner &physics, Clock::time_point start, RunOutcome &outcome) const {
  const auto started = Clock::now();
  const DurationRule duration(options_.durationSeconds, started,
                              ::isatty(STDIN_FILENO) == 1 && !options_.feedAddresses, factor_);
  std::optional<Clock::time_point> firstExchange;
  Clock::time_point deadline = duration.deadline(firstExchange);
  StatusLine status(options_.verbosity == Verbosity::Normal,
                    factor_ > 1 ? speedText(factor_) : std::string());
  SpeedWatch speedWatch(factor_, transport_);
  const auto grace = std::chrono::milliseconds(std::lround(options_.graceSeconds * 1000));
  auto nextTick = started + std::chrono::seconds(1);
  std::uint64_t exchangesAtTick = 0;
  for (;;) {
    if (auto ending = child.ended()) {
      outcome.child = ending;
      return;
    }
    if (auto signal = signals.take()) {
      status.clear();
      say(std::string("interrupted by ") + sigabbrev_np(*signal) + ", ending " + options_.command.front());
      outcome.interruptedBy = signal;
      outcome.endedBySimulator = true;
      outcome.child = child.terminate(grace, signals.fd());
      return;
    }
    const auto now = Clock::now();
    if (!firstExchange) {
      // Until the program's first exchange the duration has not begun.
      if (const ExchangeSummary x = counter.summary(); x.total > 0) {
        firstExchange = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(x.first / factor_));
        deadline = duration.deadline(firstExchange);
      }
    }
    if (now >= deadline) {
      outcome.endedBySimulator = true;
      outcome.child = child.terminate(grace, signals.fd());
      return;
    }
    if (now >= nextTick) {
      // The station keeps every packet for tests that look at them; a long run needs none of them.
      for (const auto &station : stations) station->clearPackets();
      const ExchangeSummary x = counter.summary();
      // A wall second of the run holds factor_ simulated seconds.
      const double perSimulatedSecond = static_cast<double>(x.total - exchangesAtTick) / factor_;
      if (status.shown()) {
        status.update(std::chrono::duration<double>(now - started).count() * factor_, perSimulatedSecond,
                      counter.robots());
      }
      if (options_.verbosity == Verbosity::Verbose && factor_ == 1) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
        std::fprintf(stderr, "swarmsim: %3lld s: %llu exchanges in the last second, %llu in all\n",
                     static_cast<long long>(elapsed),
                     static_cast<unsigned long long>(x.total - exchangesAtTick),
                     static_cast<unsigned long long>(x.total));
      } else if (options_.verbosity == Verbosity::Verbose) {
        std::fprintf(stderr, "swarmsim: %3.0f s: %.0f exchanges a second over the last %s, %llu in all\n",
                     std::chrono::duration<double>(now - started).count() * factor_, perSimulatedSecond,
                     describeSeconds(factor_).c_str(), static_cast<unsigned long long>(x.total));
      }
      const double worldTime = world.time();
      for (const std::string &line : speedWatch.tick(worldTime, worldTime + physics.behindSeconds(),
                                                     perSimulatedSecond, x.total > exchangesAtTick)) {
        status.clear();
        say(line);
      }
      exchangesAtTick = x.total;
      nextTick += std::chrono::seconds(1);
      continue;
    }
    const auto wake = std::min(nextTick, deadline);
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd fds[2] = {{child.pidfd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<long long>(timeout, 0, 1000)));
  }
}

// Writes the end of the record and reads the run back from it, for everything that follows. False
// when the record failed (said, and the exit status says so too).
bool Run::endRecord(RunOutcome &outcome, Recording &recording) const {
  std::string recordingError;
  const std::string recordName =
      options_.recordPath.empty() ? std::string("in memory") : options_.recordPath.string();
  if (!recording.finish(outcome, &recordingError)) {
    complain("cannot write the record " + recordName + ": " + recordingError);
    if (outcome.exitStatus == 0) {
      outcome.exitStatus = 1;
    }
  } else {
    // Everything from here on reads the run from its record, as swarmsim replay does later.
    std::string why;
    try {
      if (auto recorded = recording.read(&why)) {
        outcome.run = summariseRecord(*recorded);
      } else {
        recordingError = why;
      }
    } catch (const std::exception &e) {
      recordingError = e.what();
    }
    if (!recordingError.empty()) {
      complain("cannot read the record " + recordName + " back: " + recordingError);
      if (outcome.exitStatus == 0) {
        outcome.exitStatus = 1;
      }
    }
  }
  return recordingError.empty();
}

// The pictures and the JSON summary, from the run as its record holds it.
void Run::writeOutputs(const ArenaSpec &spec, RunOutcome &outcome,
                       std::optional<ReplacedFile> &summary) const {
  RenderOptions render;
  render.pixelsPerMm = pictureScale(spec, render.pixelsPerMm);
  render.trackColour = options_.trackColour;
  render.title =
      pictureTitle(options_.command.front(), factor_ > 1 ? outcome.simulatedSeconds : outcome.wallSeconds,
                   factor_, outcome.transport, options_.seed);
  const RunSummary &drawn = outcome.run;
  bool outputsFailed = false;
  for (const std::filesystem::path &path : options_.pictures) {
    PictureResult picture{path, {}};
    const auto format = imageFormatForPath(path);
    if (!format) {
      picture.error = "the name must end in .png or .svg";
    } else if (!renderRun(spec, drawn, path, *format, render, &picture.error) && picture.error.empty()) {
      picture.error = "drawing failed";
    }
    if (!picture.error.empty()) {
      complain("cannot draw " + path.string() + ": " + picture.error);
      outputsFailed = true;
    }
    outcome.pictures.push_back(std::move(picture));
  }
  // A run that went well but whose results are missing must not look like a success.
  if (outputsFailed && outcome.exitStatus == 0) {
    outcome.exitStatus = 1;
  }
  if (summary) {
    std::string why;
    if (!writeAll(summary->fd(), summaryJson(outcome))) {
      why = std::strerror(errno);
    } else {
      summary->commit(&why);
    }
    if (!why.empty()) {
      complain("cannot write the record " + options_.summaryFile.string() + ": " + why);
      if (outcome.exitStatus == 0) {
        outcome.exitStatus = 1;
      }
    }
  }
}

// How the run went, on the console.
void Run::report(const RunOutcome &outcome, bool recorded) const {
  if (options_.verbosity == Verbosity::Quiet) {
    return;
  }
  // On a terminal the program's last line may have been a prompt without a line feed.
  if (::isatty(STDERR_FILENO) == 1) {
    std::fputc('\n', stderr);
  }
  say(options_.command.front() + " " + howItEnded(outcome));
  const ExchangeSummary &x = outcome.exchanges;
  char rate[160];
  std::snprintf(rate, sizeof rate, "%llu exchanges, %.0f per second",
                static_cast<unsigned long long>(x.total), x.meanRate());
  std::string exchanges = rate;
  if (const auto slowest = x.slowestSecond()) {
    exchanges += ", slowest second " + std::to_string(*slowest);
  }
  say(exchanges);
  if (options_.verbosity == Verbosity::Verbose) {
    char cpu[160];
    std::snprintf(cpu, sizeof cpu, "CPU time: simulator %.2f s (%.0f%% of one core), program %.2f s",
                  outcome.simulatorCpuSeconds,
                  100 * outcome.simulatorCpuSeconds / std::max(outcome.wallSeconds, 1e-3),
                  outcome.programCpuSeconds);
    say(cpu);
  }
  if (outcome.speedFactor > 1) say(speedReport(outcome));
  if (outcome.secondsLost > 0.01) {
    char lost[200];
    std::snprintf(
        lost, sizeof lost,
        "the simulation fell %.1f s behind the wall clock (swarmsim was stalled, or the machine too busy "
        "for the physics) and gave that time up",
        outcome.secondsLost);
    say(lost);
  }
  std::fputs(robotTable(outcome.run).c_str(), stderr);
  if (const std::string unknown = unknownAddressesLine(outcome.unknownAddresses); !unknown.empty()) {
    say(unknown);
  }
  std::string written;
  for (const PictureResult &p : outcome.pictures) {
    if (p.error.empty()) {
      written += (written.empty() ? "" : " and ") + p.path.string();
    }
  }
  if (!written.empty()) {
    say("picture of the run: " + written);
  }
  if (!options_.summaryFile.empty()) {
    say("record of the run: " + options_.summaryFile.string());
  }
  if (!options_.recordPath.empty() && recorded) {
    say("time series of the run: " + options_.recordPath.string());
  }
}

} // namespace
} // namespace swarmlink::sim

int main(int argc, char **argv) {
  if (swarmlink::sim::isRecordCommand(argc, argv)) {
    return swarmlink::sim::runRecordCommand(argc, argv);
  }
  auto parsed = swarmlink::sim::parseCommandLine(argc, argv);
  if (const int *status = std::get_if<int>(&parsed)) {
    return *status;
  }
  try {
    swarmlink::sim::Run run(std::move(std::get<swarmlink::sim::SwarmsimOptions>(parsed)));
    return run.execute();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "swarmsim: %s\n", e.what());
    return 1;
  }
}
