#include "run-speed.h"

#include "base-station-model.h"
#include "world.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <thread>

namespace swarmlink::sim {
namespace {

// The factor with the decimal point, whatever the locale: libfaketime reads it before the program
// can change its locale, in the C locale.
std::string factorText(double factor) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, factor, std::chars_format::general, 6);
  return {text, result.ptr};
}

// The share of what was measured that a run may count on: the program, the world and the transport
// share the machine during the run, and the measure was short.
constexpr double kMargin = 0.75;

} // namespace

std::string speedText(double factor) { return "×" + factorText(factor); }

std::optional<std::string> fakeClockLibrary() {
  // Where the Debian package puts it for this machine's architecture (set when swarmsim is built).
  if (::access(SWARMLINK_FAKETIME_LIBRARY, R_OK) == 0) return std::string(SWARMLINK_FAKETIME_LIBRARY);
  return std::nullopt;
}

void runProgramClockAt(std::vector<std::string> &environment, const std::string &library, double factor) {
  if (factor == 1) return;
  constexpr std::string_view kPreload = "LD_PRELOAD=";
  bool preloaded = false;
  std::erase_if(environment, [](const std::string &entry) {
    // The user's own fake clock would fight this one.
    return entry.starts_with("FAKETIME=") || entry.starts_with("FAKETIME_TIMESTAMP_FILE=") ||
           entry.starts_with("FAKETIME_XRESET=");
  });
  for (std::string &entry : environment) {
    if (entry.starts_with(kPreload)) {
      // Behind the device's preload library, which must see the program's calls first.
      if (entry.find(library) == std::string::npos)
        entry += (entry.size() > kPreload.size() ? ":" : "") + library;
      preloaded = true;
    }
  }
  if (!preloaded) environment.push_back(std::string(kPreload) + library);
  // "+0": the program's clock starts at the true time and runs `factor` times as fast from there.
  environment.push_back("FAKETIME=+0 x" + factorText(factor));
}

std::chrono::microseconds physicsPeriod(double factor) {
  const double micros = 2000 / std::max(factor, 1.0);
  return std::max(std::chrono::microseconds(100), std::chrono::microseconds(std::lround(micros)));
}

Transport transportFor(const SimulationSpeed &speed, std::optional<Transport> asked) {
  if (asked) return *asked;
  return speed.max || speed.factor > kUsbAutoTopSpeed ? Transport::Direct : Transport::Usb;
}

const char *transportName(Transport transport) { return transport == Transport::Usb ? "usb" : "direct"; }

WorldCost measureWorld(const ArenaSpec &spec, std::uint64_t seed, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  World world(spec, WorldOptions{.seed = seed});
  // The robots drive, so that the contacts and the sensing cost what they cost in a run.
  std::vector<RadioSlot> slots;
  for (const RobotPlacement &r : spec.robots) {
    RadioSlot slot{.address = r.address};
    slot.command[4] = slot.command[5] = 0x80 | 30; // both wheels forward at speed 30
    slots.push_back(slot);
  }
  std::vector<ReplyBlock> replies(slots.size());
  // Each exchange is one command packet, to the next group of robots in turn, as the library sends.
  const auto packet = [&](std::size_t group) {
    const std::size_t from = group * kSlotsPerPacket % slots.size();
    const std::size_t count = std::min(kSlotsPerPacket, slots.size() - from);
    world.radioExchange(std::span(slots).subspan(from, count), std::span(replies).subspan(from, count));
  };
  for (std::size_t group = 0; group * kSlotsPerPacket < slots.size(); ++group) packet(group);
  WorldCost cost;
  const auto start = Clock::now();
  std::size_t exchanges = 0;
  double simulated = 0;
  // The library's pattern: an exchange every 4 ms, each meeting a world stepped in 2 ms steps.
  constexpr double kStep = 0.002;
  auto exchanging = Clock::duration::zero();
  while (Clock::now() - start < budget) {
    const auto before = Clock::now();
    packet(exchanges);
    exchanging += Clock::now() - before;
    ++exchanges;
    world.step(kStep);
    world.step(kStep);
    simulated += 2 * kStep;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start - exchanging).count();
  cost.physicsSpeed = wall > 0 ? simulated / wall : kMaxSpeed;
  cost.exchangeSeconds =
      exchanges > 0 ? std::chrono::duration<double>(exchanging).count() / static_cast<double>(exchanges) : 0;
  return cost;
}

double measureWakeLateness() {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kSleeps = 100;
  // The library's sleep at the speeds where its late wakes start to count (some ×100): a short
  // sleep wakes sooner than a long one, whose core has gone deeper into idle.
  constexpr auto kSleep = std::chrono::microseconds(20);
  std::array<double, kSleeps> late{};
  // A thread of its own, so that swarmsim's own timer slack stays as it is.
  std::thread([&] {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (double &each : late) {
      const auto before = Clock::now();
      std::this_thread::sleep_for(kSleep);
      each = std::chrono::duration<double>(Clock::now() - before - kSleep).count();
    }
  }).join();
  // The median: the pacing learns the usual lateness, a running average.
  std::nth_element(late.begin(), late.begin() + kSleeps / 2, late.end());
  return std::max(0.0, late[kSleeps / 2]);
}

double transportTopSpeed(Transport transport, double exchangeSeconds, double wakeLateness) {
  // The transport's wall time for an exchange, as measured through the library: about 1 ms over the
  // USB emulation, a few microseconds over the direct transport.
  const double carrying = transport == Transport::Usb ? 1e-3 : 5e-6;
  const double exchange = carrying + exchangeSeconds;
  constexpr double kPeriod = 1 / kLibraryExchangesPerSecond;
  const double carried = kPeriod / exchange;
  // The library's pacing learns how late its sleeps wake, on its own clock, and starts them that
  // much earlier, up to half its 4 ms interval; beyond that, each period is lengthened by the rest,
  // as far as a run still counts as keeping the library's rate.
  constexpr double kLatenessMadeUp = 2000e-6;
  constexpr double kLengthening = kPeriod * (1 / kTransportKeptShare - 1);
  // The program's sleeps and clock reads go through libfaketime, whose own work hides in the wake's
  // lateness: with 8 robots on the development VM, a 20 µs sleep woke 27 µs late, and the exchanges
  // kept 93 % of the library's rate at ×100 and 69 % at ×150, where this gives about ×89.
  const double paced = (kLengthening + kLatenessMadeUp) / wakeLateness;
  return std::min(carried, paced);
}

TopSpeed chooseTopSpeed(double physicsSpeed, double transportSpeed) {
  TopSpeed top{.physics = physicsSpeed, .transport = transportSpeed};
  const double fastest = std::min(physicsSpeed, transportSpeed) * kMargin;
  // Whole factors: the speed the run kept is then easy to ask for again.
  top.chosen = std::clamp(std::floor(fastest), 1.0, kMaxSpeed);
  return top;
}

} // namespace swarmlink::sim

namespace swarmlink::sim {

KeptSpeed keptSpeed(double factor, double worldSeconds, double clockSeconds, const SecondCounts &between,
                    double meanRate, double exchangeSpan) {
  KeptSpeed kept{.physics = factor, .transport = factor, .overall = factor};
  if (factor <= 1) return kept;
  if (clockSeconds - worldSeconds > kPhysicsBehindSeconds &&
      worldSeconds < kPhysicsKeptShare * clockSeconds) {
    kept.physics = factor * worldSeconds / clockSeconds;
    kept.physicsBehind = true;
  }
  // The whole seconds between the first and the last exchange that had exchanges: the program
  // communicated in them. The median, so that a second the program paused in does not count.
  // A run too short for three whole seconds is judged by its mean rate instead, once it exchanged
  // for a simulated second: a short run that kept too few exchanges must not pass for one that kept up.
  std::optional<double> rate;
  if (const auto median = between.busyMedian(3)) {
    rate = *median;
  } else if (exchangeSpan >= 1 && meanRate > 0) {
    rate = meanRate;
  }
  if (rate) {
    const double share = *rate / kLibraryExchangesPerSecond;
    if (share < kTransportKeptShare) {
      kept.transport = std::max(1.0, factor * share);
      kept.transportBehind = true;
    }
  }
  kept.overall = std::min({factor, kept.physics, kept.transport});
  return kept;
}

std::vector<std::string> SpeedWatch::tick(double worldSeconds, double clockSeconds, double exchangesPerSecond,
                                          bool exchanged) {
  std::vector<std::string> lines;
  const double worldStep = worldSeconds - lastWorld_, clockStep = clockSeconds - lastClock_;
  lastWorld_ = worldSeconds;
  lastClock_ = clockSeconds;
  if (factor_ <= 1) return lines;
  char line[320];
  if (!physicsSaid_ && clockSeconds - worldSeconds > kPhysicsBehindSeconds &&
      worldStep < kPhysicsKeptShare * clockStep) {
    physicsSaid_ = true;
    const double kept = std::max(1.0, factor_ * worldStep / clockStep);
    std::snprintf(line, sizeof line,
                  "the physics cannot keep %s on this machine: it keeps about %s, and the world is %.1f s "
                  "behind the program's clock; --speed %.0f, or fewer robots, keeps them together",
                  speedText(factor_).c_str(), speedText(std::floor(kept)).c_str(),
                  clockSeconds - worldSeconds, std::floor(kept));
    lines.emplace_back(line);
  }
  const bool slow = exchanged && exchangesPerSecond < kTransportKeptShare * kLibraryExchangesPerSecond;
  slowTicks_ = slow ? slowTicks_ + 1 : 0;
  // Two seconds in a row: the first may hold the program's start or its end.
  if (!transportSaid_ && slowTicks_ >= 2) {
    transportSaid_ = true;
    const double kept = std::max(1.0, std::floor(factor_ * exchangesPerSecond / kLibraryExchangesPerSecond));
    std::snprintf(line, sizeof line,
                  "the %s transport cannot keep %s: the program makes %.0f exchanges per simulated second "
                  "where the library makes %.0f; it keeps about %s, so --speed %.0f%s runs at the full rate",
                  transportName(transport_), speedText(factor_).c_str(), exchangesPerSecond,
                  kLibraryExchangesPerSecond, speedText(kept).c_str(), kept,
                  transport_ == Transport::Usb ? " (or --transport direct)" : "");
    lines.emplace_back(line);
  }
  return lines;
}

} // namespace swarmlink::sim
