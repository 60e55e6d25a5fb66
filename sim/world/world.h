// The simulated world: an arena (arena.h) brought to life.
//
// World moves the robots by their wheel speeds, keeps their bodies apart, computes what their
// sensors see, relays radio commands to them and publishes what happens to its subscribers
// (world-stream.h), one snapshot type for every view of the run.
//
// Threads. Every World call may be made from any thread. The usual arrangement is the virtual base
// station's worker thread calling radioExchange() (through BaseStationModel) while a physics thread
// calls step(), either the caller's own loop or a WorldRunner. The exchange answers the program's
// USB transfer and never waits for the physics' work: the bodies that the physics moves are its
// own (under a lock that only movers take), and each substep publishes where they ended up under
// the state lock, which the physics holds only for copying and for the robots' firmware (a few
// microseconds for a hundred robots). The exchange, the queries and the stream see the bodies as
// the last substep left them.
//
// Repeatability. All randomness (sensor noise, lost answers) comes from generators seeded from
// WorldOptions::seed, one per robot, so the same seed with the same sequence of calls gives the
// same run, reply bytes included.
#ifndef SWARMLINK_SIM_WORLD_H
#define SWARMLINK_SIM_WORLD_H

#include "arena.h"
#include "outline-grid.h"
#include "patch-grid.h"
#include "robot-snapshot.h"
#include "world-stream.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace swarmlink::sim {

// --- The world ---------------------------------------------------------------------------------

struct WorldOptions {
  std::uint64_t seed = 1;
  double maxSubstep = 0.005; // step() splits longer intervals so that fast robots cannot tunnel
};

// One slot of a command packet as the base station relays it.
struct RadioSlot {
  std::uint16_t address = 0;
  std::array<std::uint8_t, kCommandBytes> command{};
};

class World {
 public:
  // Throws std::invalid_argument with validateArena's reason when the description cannot be simulated.
  explicit World(ArenaSpec spec, WorldOptions options = {});
  ~World();
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  // Advances the simulated clock by dt seconds (dt <= 0 does nothing).
  void step(double dt);
  double time() const;

  // Fixed at construction, so readable without the lock.
  const ArenaSpec &spec() const { return spec_; }

  // Relays slot k to the robot with its address and writes that robot's answer into replies[k]
  // (type 0 and zeros when no robot has the address or the exchange was lost), all under one lock
  // so that a packet meets the world at one instant. replies must be at least as long as slots.
  // `station` (1..kMaxBaseStations) is the base station that sent the packet: a robot it does not
  // reach neither hears the command nor answers, as if out of its radio's range.
  void radioExchange(std::span<const RadioSlot> slots, std::span<ReplyBlock> replies, int station = 1);

  std::vector<std::uint16_t> addresses() const;
  // The robot as it is now (its sensors as measured at its latest exchange).
  std::optional<RobotSnapshot> robot(std::uint16_t address) const;
  std::vector<RobotSnapshot> robots() const;
  // What the robot's sensors physically see now (no calibration offsets, no noise).
  std::optional<SensorReadings> sensors(std::uint16_t address) const;
  // The addresses that exchanges were sent to and that no robot has, in increasing order.
  std::vector<std::uint16_t> unknownAddresses() const;

  // The subscriber hears of every exchange and event from now on, until it unsubscribes; it must
  // stay alive until then. stepPeriod > 0 asks also for a snapshot of every robot each stepPeriod
  // simulated seconds, at the end of a physics step. Runs of lost answers still open are told to a
  // subscriber that goes, so that it hears of every lost exchange.
  void subscribe(WorldSubscriber &subscriber, double stepPeriod = 0);
  void unsubscribe(WorldSubscriber &subscriber);
  // Publishes every robot as it is now (cause Step) to every subscriber: the state at the end of a run.
  void publishNow();
  // The radio exchanges (command packets) so far.
  std::uint64_t exchanges() const;

  // Settings of the simulated hardware. Each returns false for an address that no robot has.
  bool setAnswerLoss(std::uint16_t address, double probability);  // clamped to 0..1
  bool setSelector(std::uint16_t address, std::uint8_t position); // 0..15, higher bits dropped
  bool setButtonPressed(std::uint16_t address, bool pressed);
  bool setCharging(std::uint16_t address, bool charging); // on a charger: the battery fills
  bool setBatteryAdc(std::uint16_t address, double adc);
  // Picks the robot up and puts it down elsewhere (no collision is counted; the track jumps).
  bool setPose(std::uint16_t address, Vec2 position, double headingDeg);
  // A button press on a TV remote control: every robot whose receiver is enabled takes the code.
  void pressTvRemote(std::uint8_t code);

 private:
  struct Body;
  struct PreparedObstacle;
  struct Subscription {
    WorldSubscriber *subscriber = nullptr;
    double stepPeriod = 0; // 0: exchanges only
    double nextStep = 0;   // when the next step snapshot is due
  };
  // A contact that began in a substep, found by the physics and told under the state lock.
  struct NewContact {
    std::size_t body = 0;
    int id = 0;
    Vec2 normal; // from the body towards what it touched
  };
  void substep(double dt);
  // What the reflexes of robot index read, proximity and ground only, from the bodies as the
  // physics moves them. Called under motion_ alone.
  SensorReadings senseForReflexes(std::size_t index) const;
  // Everything the robot's sensors see, light included, from the bodies as the last substep left
  // them. Called under the state lock.
  SensorReadings senseForExchange(std::size_t index) const;
  template <class PoseOf> SensorReadings sense(std::size_t index, PoseOf poseOf, bool withLight) const;
  // Pushes bodies apart until nothing overlaps. before: where the bodies were at the start of this
  // substep, free of overlaps; whatever the pushes leave overlapping goes back there. Empty: pushes only.
  void resolveCollisions(std::span<const Vec2> before);
  bool overlapsAnything(std::size_t index, double slack) const;
  void sortByX();
  void updateContacts(); // finds the contacts of every body; those that began go to newContacts_
  void settle(std::span<const Vec2> before); // under both locks: the substep's result becomes visible
  void tellContacts(std::span<const Vec2> intended);
  RobotSnapshot snapshotLocked(std::size_t index, SnapshotCause cause, bool answered = false) const;
  void publishLocked(const RobotSnapshot &snapshot) const;
  void publishStepsLocked();
  void endLossRun(Body &body);
  void tell(const WorldEvent &event) const;
  Body *find(std::uint16_t address);
  const Body *find(std::uint16_t address) const;
  // Runs change(body) under the lock for the robot with this address; false when there is none.
  template <class Change> bool changeRobot(std::uint16_t address, Change &&change);

  const ArenaSpec spec_;
  const WorldOptions options_;
  std::vector<PreparedObstacle> obstacles_; // the description's obstacles with edges and bounds, fixed
  OutlineGrid outlines_;                    // where the obstacles' outlines run, fixed
  PatchGrid patches_;                       // where the floor patches lie, fixed
  // The parts of the obstacles' outlines within reach of p, by obstacle (a thread's own list).
  const std::vector<OutlineGrid::Part> &outlinesNear(Vec2 p, double reach) const;
  // Calls visit(k, parts) for each obstacle k with parts of its outline within reach of p.
  template <class Visit> void forEachObstacleNear(Vec2 p, double reach, Visit &&visit) const;
  std::mutex motion_; // Held by whoever moves bodies (step, setPose); taken before mutex_. Protects
                      // the bodies' moving pose, their contacts and the three below
  std::vector<std::size_t> order_, rank_; // bodies sorted by x, and each body's place in that order
  std::vector<NewContact> newContacts_;
  mutable std::mutex mutex_; // Protects everything below and the rest of each body
  double time_ = 0;
  std::vector<Body> bodies_;
  std::unordered_map<std::uint16_t, std::size_t> byAddress_;
  std::vector<Subscription> subscribers_;
  std::uint64_t exchanges_ = 0;
  std::bitset<65536> unknown_; // addresses exchanged with that no robot has
};

// Drives World::step from a thread of its own in (scaled) real time until stopped or destroyed.
// Simulated time follows the steady clock, so a run with a runner is not repeatable to the byte;
// drive step() yourself for that.
//
// After a stall (a debugger, a stopped process, a machine too busy for the physics) the runner
// catches up in steps of at most kCatchUpStep; what lies more than kMaxLagSeconds behind the clock
// is given up and counted (lostSeconds), so that the simulation neither races on for long nor stays
// behind for good. stop() ends it within one substep, whatever the arena.
//
// A run whose program's clock runs faster than the wall clock must not give time up, or the world's
// clock would fall behind the program's for good: it passes an infinite maxLagSeconds, and the runner
// steps on as fast as it can; behindSeconds() tells how far it still is behind the clock.
class WorldRunner {
 public:
  static constexpr double kCatchUpStep = 0.1;
  static constexpr double kMaxLagSeconds = 2;

  WorldRunner(World &world, std::chrono::microseconds period = std::chrono::milliseconds(2),
              double timeScale = 1.0, double maxLagSeconds = kMaxLagSeconds);
  ~WorldRunner();
  WorldRunner(const WorldRunner &) = delete;
  WorldRunner &operator=(const WorldRunner &) = delete;
  void stop(); // returns once the thread has ended; idempotent
  // Simulated seconds given up after stalls: how far the simulation fell behind the clock for good.
  double lostSeconds() const { return lost_.load(std::memory_order_relaxed); }
  // Simulated seconds the world was behind the (scaled) clock at the runner's latest step.
  double behindSeconds() const { return behind_.load(std::memory_order_relaxed); }

 private:
  void run(std::stop_token stop);
  World &world_;
  const std::chrono::microseconds period_;
  const double timeScale_;
  const double maxLagSeconds_;
  std::atomic<double> lost_{0};   // written by the thread, read by anyone
  std::atomic<double> behind_{0}; // likewise
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

} // namespace swarmlink::sim

#endif
