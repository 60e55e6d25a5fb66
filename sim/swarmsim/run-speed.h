// How fast a run goes. Above ×1 the program's clock runs faster too: libfaketime, preloaded into the
// program, makes its clocks (realtime and monotonic), its sleeps and its time-outs run N times the
// wall clock from the moment it starts, and the world's clock runs at the same rate, so the program,
// the library's pacing of the exchanges and the robots share one timeline. The rate is fixed for the
// whole run: libfaketime jumps the program's clock when its rate changes.
#ifndef SWARMLINK_SIM_SWARMSIM_RUN_SPEED_H
#define SWARMLINK_SIM_SWARMSIM_RUN_SPEED_H

#include "arena.h"
#include "second-counts.h"
#include "swarmsim-options.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace swarmlink::sim {

// The library makes one exchange every 4 ms of its clock while it communicates.
inline constexpr double kLibraryExchangesPerSecond = 250;
// What the USB emulation carries: about 1 ms of the wall clock for each exchange.
inline constexpr double kUsbEmulationTopSpeed = 4;
// Above this speed the automatic transport choice takes the direct transport.
inline constexpr double kUsbAutoTopSpeed = 2;

// "×20", "×2.5".
std::string speedText(double factor);

// libfaketime's multithreaded library, where this system installs it; nothing when it is missing.
std::optional<std::string> fakeClockLibrary();

// The program's environment with its clock running `factor` times the wall clock: libfaketime
// behind the preloads already there, and its rate. factor 1 leaves the environment as it is.
void runProgramClockAt(std::vector<std::string> &environment, const std::string &library, double factor);

// The physics' period at this speed: an exchange meets a world no older than about 2 ms of simulated
// time, down to the runner's floor of 100 µs of wall time.
std::chrono::microseconds physicsPeriod(double factor);

// The transport that the speed and --transport ask for.
Transport transportFor(const SimulationSpeed &speed, std::optional<Transport> asked);
const char *transportName(Transport transport);

// What --speed max found before the run.
struct TopSpeed {
  double physics = 0;      // simulated seconds per wall second the physics of this arena made
  double transport = 0;    // the speed up to which the program's exchanges keep the library's rate
  double chosen = 1;       // the run's fixed rate: the slower of the two, with a margin, 1..1000
  double wakeLateness = 0; // wall seconds a short sleep woke late (measureWakeLateness)
};

// What a scratch world of the run's arena and seed costs: its physics stepped as in a run (the robots
// driving), and its answers to the exchanges.
struct WorldCost {
  double physicsSpeed = 0;    // simulated seconds per wall second
  double exchangeSeconds = 0; // wall seconds the world takes to answer one command packet
};
WorldCost measureWorld(const ArenaSpec &spec, std::uint64_t seed, std::chrono::milliseconds budget);

// How late, in wall seconds, a short sleep of a thread that asks for the least timer slack (as the
// library's communication thread does) wakes on this machine now: the upper quartile of 100 sleeps.
double measureWakeLateness();

// The speed up to which the program's exchanges keep (nearly) the library's rate. Two things bound
// it. The transport and the world take their wall time for each exchange, which the program's clock
// sees N times longer; the library's period of 4 ms holds while that stays within it. And the
// library paces with sleeps that wake a little late, by wakeLateness of the wall clock, N times that
// of its clock, of which it makes up at most 200 µs of its clock (what it learns of its lateness):
// the rest (and libfaketime's own work at each wake) lengthens every period.
double transportTopSpeed(Transport transport, double exchangeSeconds, double wakeLateness);

// The rate for --speed max from what was measured: the slower of the two with a safety margin (the
// program and the world share the machine during the run), a whole factor within 1..1000.
TopSpeed chooseTopSpeed(double physicsSpeed, double transportSpeed);

// How fast the run went, against the rate it was asked for. The run's timeline is the program's
// clock; the physics fell behind it when the world's time is short of it, and the transport when the
// program's exchanges per simulated second were far below the library's rate in the seconds it
// exchanged in.
struct KeptSpeed {
  double physics = 0;   // the rate the world's clock kept
  double transport = 0; // the rate at which the exchanges came as often as the library makes them
  double overall = 0;   // the slower of them, at most the rate asked for
  bool physicsBehind = false, transportBehind = false;
};
// worldSeconds, clockSeconds: the world's time and the run's clock at the end, from the physics' start.
// between: the exchanges in each whole simulated second of the run's clock between the first and the
// last exchange.
// meanRate: exchanges per simulated second between the first and the last exchange, exchangeSpan the
// simulated seconds between them (what a run too short for whole seconds is judged by).
KeptSpeed keptSpeed(double factor, double worldSeconds, double clockSeconds, const SecondCounts &between,
                    double meanRate, double exchangeSpan);

// Tells, once each, while the run goes on, that the physics or the transport does not keep the rate.
class SpeedWatch {
 public:
  SpeedWatch(double factor, Transport transport) : factor_(factor), transport_(transport) {}
  // Each wall second: the world's time and the run's clock (simulated seconds), and the exchanges per
  // simulated second over that second (exchanged: the program made any). The lines to say now.
  std::vector<std::string> tick(double worldSeconds, double clockSeconds, double exchangesPerSecond,
                                bool exchanged);

 private:
  double factor_;
  Transport transport_;
  double lastWorld_ = 0, lastClock_ = 0;
  int slowTicks_ = 0;
  bool physicsSaid_ = false, transportSaid_ = false;
};

// Below this share of the library's rate, the transport did not keep up.
inline constexpr double kTransportKeptShare = 0.9;
// The world has fallen behind the program's clock when it is this many simulated seconds behind and
// moved at less than kPhysicsKeptShare of the clock's pace.
inline constexpr double kPhysicsBehindSeconds = 0.5;
inline constexpr double kPhysicsKeptShare = 0.9;

} // namespace swarmlink::sim

#endif
