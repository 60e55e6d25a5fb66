// What the live view's page receives: Server-Sent Events whose data is one line of JSON.
//
//   event: arena   the arena as its file describes it (arena-file.h), the robots' addresses, and
//                  whether this is a live run or a replay (with the replay's length)
//   event: frame   the run's clock and figures, and one array per robot (kFrameRobotFields)
//   event: end     the run is over: why, in a sentence
//
// A frame's robots are arrays rather than objects: a hundred robots thirty times a second is the
// bulk of what the page reads, and the names would be most of it.
#ifndef SWARMLINK_SIM_LIVE_FRAME_H
#define SWARMLINK_SIM_LIVE_FRAME_H

#include "arena.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace swarmlink::sim {

// Frames are sent at this period to every page, live or replayed: 30 a second.
inline constexpr std::chrono::milliseconds kLiveFramePeriod{33};

struct FrameRobot {
  std::uint16_t address = 0;
  double x = 0, y = 0, headingDeg = 0;
  std::array<std::uint8_t, 3> led{};      // what the LED shows, 0..100 each; dark while asleep
  int leftSpeed = 0, rightSpeed = 0;      // as commanded, speed units
  double leftMmPerS = 0, rightMmPerS = 0; // what the wheels do
  std::array<double, kProximityCount> proximity{};
  std::array<double, kGroundCount> ground{};
  double batteryAdc = 0;
  std::uint64_t answers = 0, lost = 0;
  std::optional<double> linkQuality; // share of answered exchanges lately, 0..1; none without exchanges
  unsigned collisions = 0;
  bool asleep = false, fallen = false;
  std::uint8_t station = 0; // the base station of its latest exchange, 1..8; 0 before the first
};

struct Frame {
  double time = 0;               // simulated seconds since the start of the run
  std::uint64_t exchanges = 0;   // exchanges since the start
  double exchangesPerSecond = 0; // lately
  unsigned robotsAnswering = 0;  // robots that answered lately
  unsigned collisions = 0;       // contacts since the start, all robots
  std::vector<FrameRobot> robots;
};

// The order of a robot's array in a frame event, for the page (and its tests) to read.
inline constexpr std::array<std::string_view, 21> kFrameRobotFields{
    "address",   "x",          "y",           "heading",     "red",       "green",  "blue",
    "leftSpeed", "rightSpeed", "leftMmPerS",  "rightMmPerS", "proximity", "ground", "battery",
    "answers",   "lost",       "linkQuality", "collisions",  "asleep",    "fallen", "station"};

// A whole event, "event: NAME\ndata: JSON\n\n", ready to write to a stream.
// speed: how much faster than the wall clock the run goes, or went for a replay of its record.
std::string arenaEvent(const ArenaSpec &spec, std::string_view mode, std::optional<double> replaySeconds,
                       double speed = 1);
void appendFrameEvent(const Frame &frame, std::string &out);
std::string endEvent(std::string_view message);

} // namespace swarmlink::sim

#endif
