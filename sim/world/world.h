// The simulated world: an arena (arena.h) brought to life.
//
// World moves the robots by their wheel speeds, keeps their bodies apart, computes what their
// sensors see, relays radio commands to them and keeps the record of the run that the pictures
// draw.
//
// Threads. Every World call may be made from any thread: one mutex guards all robot state and the
// simulated clock. The usual arrangement is the virtual base station's worker thread calling
// radioExchange() (through BaseStationModel) while a physics thread calls step(), either the
// caller's own loop or a WorldRunner. The exchange answers the program's USB transfer and must
// never wait long for the physics: step() takes the state lock once per substep, and only for the
// short parts of it. The robots' on-board reflexes read their sensors without it, under a second
// lock that every writer of positions (step() and setPose()) holds, so that nothing moves a body
// while they look.
//
// Repeatability. All randomness (sensor noise, lost answers) comes from generators seeded from
// WorldOptions::seed, one per robot, so the same seed with the same sequence of calls gives the
// same run, reply bytes included.
#ifndef SWARMLINK_SIM_WORLD_H
#define SWARMLINK_SIM_WORLD_H

#include "arena.h"
#include "outline-grid.h"
#include "patch-grid.h"
#include "track-history.h"
#include "world-observer.h"

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace swarmlink::sim {

// --- The record of a run -----------------------------------------------------------------------

struct RobotRecord {
  std::uint16_t address = 0;
  // Start, then points spaced along the path (TrackHistory: at most kTrackPointLimit), current pose.
  std::vector<TrackPoint> track;
  // Changes of the received colour, first one included, the latest always last; at most
  // kColourChangeLimit, thinned in time as a long run fills them (the full series is in the record).
  std::vector<ColourChange> coloursReceived;
  double distanceMm = 0;   // path length of the body
  unsigned collisions = 0; // contacts begun with walls, obstacles or robots
  std::uint64_t commandsReceived = 0;
  std::uint64_t answersGiven = 0;
  std::uint64_t answersLost = 0; // exchanges that the radio lost (no answer, command not received)
  double batteryStartAdc = 0;
  double batteryFinalAdc = 0;
  bool fallen = false; // drove off a table without walls
};

struct RunRecord {
  double duration = 0;             // simulated seconds
  std::vector<RobotRecord> robots; // in the order of the description's robots
};

// --- A snapshot of one robot -------------------------------------------------------------------

struct RobotState {
  std::uint16_t address = 0;
  Vec2 position;
  double headingDeg = 0;             // -180..180
  int leftSpeed = 0, rightSpeed = 0; // as last commanded, speed units
  WheelDrive drive;                  // what the wheels do: after sleep, battery and reflexes
  std::uint8_t red = 0, green = 0, blue = 0, smallLeds = 0, flags0 = 0, flags1 = 0;
  bool asleep = false;
  bool fallen = false;
  double batteryAdc = 0;
  std::uint8_t selector = 0, statusFlags = 0, tvRemote = 0;
  std::int32_t leftSteps = 0, rightSteps = 0;
  double odometryXMm = 0, odometryYMm = 0, odometryThetaDeg = 0;
  unsigned sensorCalibrations = 0, odometryResets = 0;
  unsigned collisions = 0;
  double distanceMm = 0;
  std::uint64_t commandsReceived = 0, answersGiven = 0, answersLost = 0;
  double answerLoss = 0;
};

// --- The world ---------------------------------------------------------------------------------

struct WorldOptions {
  std::uint64_t seed = 1;
  double maxSubstep = 0.005; // step() splits longer intervals so that fast robots cannot tunnel
  double trackSpacingMm = 5; // distance between recorded track points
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
  void radioExchange(std::span<const RadioSlot> slots, std::span<ReplyBlock> replies);

  std::vector<std::uint16_t> addresses() const;
  std::optional<RobotState> robot(std::uint16_t address) const;
  std::vector<RobotState> robots() const;
  // What the robot's sensors physically see now (no calibration offsets, no noise).
  std::optional<SensorReadings> sensors(std::uint16_t address) const;
  // Only the proximity and ground values of sensors() (the ambient light left at 0): a fraction of
  // its cost, for a view that shows every robot's sensors many times a second.
  std::optional<SensorReadings> contactSensors(std::uint16_t address) const;
  RunRecord record() const;
  // The addresses that exchanges were sent to and that no robot has, in increasing order.
  std::vector<std::uint16_t> unknownAddresses() const;

  // The observer that hears of every exchange and event from now on (nullptr: none); it must stay
  // alive until replaced. Runs of lost answers still open are told to the observer that goes, so
  // that it hears of every lost exchange.
  void setObserver(WorldObserver *observer);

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
  void substep(double dt);
  // What the reflexes of robot index read: proximity and ground only. Called under motion_ alone.
  SensorReadings senseForReflexes(std::size_t index) const;
  // Pushes bodies apart until nothing overlaps. before: where the bodies were at the start of this
  // substep, free of overlaps; whatever the pushes leave overlapping goes back there. Empty: pushes only.
  void resolveCollisions(std::span<const Vec2> before);
  bool overlapsAnything(std::size_t index, double slack) const;
  void sortByX();
  void updateContacts(std::span<const Vec2> intended);
  // withLight false: only what the reflexes use (proximity, ground), for the physics step.
  SensorReadings senseLocked(std::size_t index, bool withLight) const;
  RobotState stateLocked(std::size_t index) const;
  void recordPoint(Body &body, bool force);
  void endLossRun(Body &body);
  void tell(const WorldEvent &event) const;
  ExchangeSample sampleLocked(std::size_t index, const SensorReadings &readings, bool answered) const;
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
  std::mutex motion_;        // Held by whoever moves bodies (step, setPose); taken before mutex_
  mutable std::mutex mutex_; // Protects everything below; bodies move under both locks
  double time_ = 0;
  std::vector<Body> bodies_;
  std::unordered_map<std::uint16_t, std::size_t> byAddress_;
  std::vector<std::size_t> order_, rank_; // bodies sorted by x, and each body's place in that order
  WorldObserver *observer_ = nullptr;
  std::bitset<65536> unknown_; // addresses exchanged with that no robot has
};

// Drives World::step from a thread of its own in (scaled) real time until stopped or destroyed.
// Simulated time follows the steady clock, so a run with a runner is not repeatable to the byte;
// drive step() yourself for that.
class WorldRunner {
 public:
  WorldRunner(World &world, std::chrono::microseconds period = std::chrono::milliseconds(2),
              double timeScale = 1.0);
  ~WorldRunner();
  WorldRunner(const WorldRunner &) = delete;
  WorldRunner &operator=(const WorldRunner &) = delete;
  void stop(); // returns once the thread has ended; idempotent

 private:
  void run(std::stop_token stop);
  World &world_;
  const std::chrono::microseconds period_;
  const double timeScale_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

} // namespace swarmlink::sim

#endif
