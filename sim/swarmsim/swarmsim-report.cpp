/*
 * Turns the finished figures of a run into text: a fixed-width table and a sentence about speed
 * for the console, and one line of JSON for the summary file. The functions only read their
 * arguments and return strings, so writing them out is left to the caller. What is said of the
 * robots comes from the summary read back from the record, while exchanges, speeds and the
 * program's ending come from the outcome around it. Both must therefore be filled in first. Table
 * and JSON share one rounding of the battery reading, so they agree.
 */
#include "swarmsim-report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace swarmlink::sim {
namespace {

using nlohmann::json;

// The robot's converter reports whole counts.
long rawReading(double adc) { return std::lround(std::clamp(adc, 0.0, 4095.0)); }

json pose(const TrackPoint &p) {
  // The JSON library makes an object of a braced list when every element is a pair that starts
  // with a string; an element of another shape would turn the whole into an array.
  return {{"x", p.position.x}, {"y", p.position.y}, {"heading", p.headingDeg}, {"time", p.time}};
}

json robotJson(const RobotSummary &r) {
  json colours = json::array();
  for (const ColourChange &c : r.coloursReceived) {
    colours.push_back({{"time", c.time}, {"red", c.red}, {"green", c.green}, {"blue", c.blue}});
  }
  json robot = {
      {"address", r.address},
      {"distanceMm", r.distanceMm},
      {"collisions", r.collisions},
      {"commandsReceived", r.commandsReceived},
      {"answersGiven", r.answersGiven},
      {"answersLost", r.answersLost},
      {"batteryStartAdc", r.batteryStartAdc},
      {"batteryFinalAdc", r.batteryFinalAdc},
      {"batteryFinalRaw", rawReading(r.batteryFinalAdc)},
      {"batteryFinalPercent", batteryPercent(r.batteryFinalAdc)},
      {"fallen", r.fallen},
      {"trackPoints", r.track.size()},
      {"coloursReceived", std::move(colours)},
  };
  // The recorded exchanges each base station served, by station number.
  json byStation = json::object();
  // Station s has its count at index s - 1, and the array is read up to kMaxBaseStations however
  // many stations the run had. Stations without exchanges are left out: counts 5, 0, 2 give {"1":
  // 5, "3": 2}, and a robot that no station served gets an empty object, not null.
  for (int s = 1; s <= kMaxBaseStations; ++s)
    if (r.exchangesByStation[static_cast<std::size_t>(s - 1)] > 0)
      byStation[std::to_string(s)] = r.exchangesByStation[static_cast<std::size_t>(s - 1)];
  robot["exchangesByStation"] = std::move(byStation);
  // front() and back() need at least one point, so a robot without a track gets null for both
  // ends. With a single point, start and end are the same.
  robot["start"] = r.track.empty() ? json(nullptr) : pose(r.track.front());
  robot["end"] = r.track.empty() ? json(nullptr) : pose(r.track.back());
  return robot;
}

} // namespace

std::string robotTable(const RunSummary &run) {
  // With several base stations, which of them served each robot: the column lists those that did.
  const bool stations = run.baseStations > 1;
  std::string table = std::string("  robot  distance mm  collisions  answers  battery raw  battery %") +
                      (stations ? "  stations" : "") + "\n";
  for (const RobotSummary &r : run.robots) {
    char line[128];
    // The widths 5, 11, 10, 7, 11 and 9 are those of the heading's words, two spaces apart; change
    // them together with the heading.
    std::snprintf(line, sizeof line, "  %5u  %11.0f  %10u  %7llu  %11ld  %9d",
                  static_cast<unsigned>(r.address), r.distanceMm, r.collisions,
                  static_cast<unsigned long long>(r.answersGiven), rawReading(r.batteryFinalAdc),
                  batteryPercent(r.batteryFinalAdc));
    table += line;
    if (stations) {
      std::string served;
      for (int s = 1; s <= kMaxBaseStations; ++s)
        if (r.exchangesByStation[static_cast<std::size_t>(s - 1)] > 0)
          served += (served.empty() ? "" : ",") + std::to_string(s);
      // The list of stations has no fixed width, so it follows the padded columns. A dash keeps
      // the column filled for a robot that none served.
      table += "  " + (served.empty() ? std::string("-") : served);
    }
    table += std::string(r.fallen ? "  fell off" : "") + "\n";
  }
  return table;
}

std::string speedReport(const RunOutcome &outcome) {
  const KeptSpeed &k = outcome.kept;
  const std::string asked = speedText(outcome.speedFactor);
  if (!k.physicsBehind && !k.transportBehind)
    return "the run kept " + asked + " over the " + outcome.transport + " transport";
  // Rounded down, so that the speed named is not above the one kept: 7.8 of ×20 reads "×7 of ×20".
  // The floor of 1 keeps a run that held only 0.6 from being reported as ×0.
  std::string line =
      "the run kept only about " + speedText(std::max(1.0, std::floor(k.overall))) + " of " + asked + ":";
  if (k.physicsBehind)
    line += " the physics kept " + speedText(std::floor(k.physics)) +
            " (the robots' world fell behind the program's clock)";
  // Both causes can hold at once; the semicolon is added only when the physics clause stands
  // before this one.
  if (k.transportBehind)
    line += std::string(k.physicsBehind ? ";" : "") + " the " + outcome.transport +
            " transport carried the library's exchanges at " + speedText(std::floor(k.transport)) +
            " (fewer exchanges per simulated second than the library makes)";
  // The option takes a bare number, so the leading sign is cut off by its length in bytes, which
  // is more than one in UTF-8. This relies on speedText putting that sign first. The direct
  // transport is suggested only when USB was the one that fell behind.
  return line + "; --speed " + speedText(std::max(1.0, std::floor(k.overall))).substr(std::strlen("×")) +
         (k.transportBehind && outcome.transport == "usb" ? " or --transport direct" : "") + " keeps up";
}

// Called once the pictures have been tried, so their results and an exit status raised by a failed
// one are included. A failure to write this document itself comes too late to appear in it.
std::string summaryJson(const RunOutcome &outcome) {
  json robots = json::array();
  for (const RobotSummary &r : outcome.run.robots) {
    robots.push_back(robotJson(r));
  }
  json pictures = json::array();
  for (const PictureResult &p : outcome.pictures) {
    // An empty error is what marks a picture as written; the "error" key exists only for one that
    // failed.
    json picture = {{"path", p.path.string()}, {"written", p.error.empty()}};
    if (!p.error.empty()) {
      picture["error"] = p.error;
    }
    pictures.push_back(std::move(picture));
  }
  // Stays null when no ending of the program is known. Otherwise both keys are present, with null
  // for whichever of exit code and signal does not apply.
  json child = nullptr;
  if (outcome.child) {
    child = {{"exitCode", outcome.child->exitCode ? json(*outcome.child->exitCode) : json(nullptr)},
             {"signal", outcome.child->signal ? json(*outcome.child->signal) : json(nullptr)}};
  }
  const ExchangeSummary &x = outcome.exchanges;
  const auto slowest = x.slowestSecond();
  // Optional values become an explicit null, so a script finds the same top-level keys after every
  // run. The simulated seconds are the record's duration, not the outcome's own field of that
  // name. The speed asked for is a number, as 2.5 from "2.5", except for the word "max", which
  // stays a string.
  const json document = {
      {"command", outcome.command},
      {"arena", outcome.arena},
      {"seed", outcome.seed},
      {"durationRequested", outcome.durationRequested ? json(*outcome.durationRequested) : json(nullptr)},
      {"wallSeconds", outcome.wallSeconds},
      {"simulatedSeconds", outcome.run.duration},
      {"secondsLost", outcome.secondsLost},
      {"baseStations", outcome.run.baseStations},
      {"program", child},
      {"endedBySimulator", outcome.endedBySimulator},
      {"interruptedBy", outcome.interruptedBy ? json(*outcome.interruptedBy) : json(nullptr)},
      {"exitStatus", outcome.exitStatus},
      {"cpuSeconds", {{"simulator", outcome.simulatorCpuSeconds}, {"program", outcome.programCpuSeconds}}},
      {"exchanges",
       {{"total", x.total},
        {"first", x.first},
        {"last", x.last},
        {"meanPerSecond", x.meanRate()},
        {"slowestSecond", slowest ? json(*slowest) : json(nullptr)},
        {"perSecond", x.perSecond},
        {"perSecondStep", x.perSecondStep}}},
      {"robots", std::move(robots)},
      {"unknownAddresses", outcome.unknownAddresses},
      {"pictures", std::move(pictures)},
      {"transport", outcome.transport},
      {"speed",
       {{"asked",
         outcome.speedAsked == "max" ? json("max") : json(std::strtod(outcome.speedAsked.c_str(), nullptr))},
        {"factor", outcome.speedFactor},
        {"kept", outcome.kept.overall},
        {"physicsKept", outcome.kept.physics},
        {"transportKept", outcome.kept.transport},
        {"measured", outcome.topSpeed ? json{{"physics", outcome.topSpeed->physics},
                                             {"transport", outcome.topSpeed->transport},
                                             {"wakeLatenessSeconds", outcome.topSpeed->wakeLateness}}
                                      : json(nullptr)}}},
  };
  // Compact: a lively program changes colours at every exchange, and each change is in the record.
  return document.dump() + "\n";
}

} // namespace swarmlink::sim
