/*
 * Reduces the record of a run to tracks, colour changes and figures for each robot within a time
 * window. Samples and events name a robot by address, and a map leads from there to its place in
 * the result. The sleep and wake events must be gathered before the samples, because the LED
 * colour of a track point depends on them. One pass over the samples and one over the window's
 * events then add up the figures. The last loop closes each track and swaps in the robot table's
 * totals where they apply.
 */
#include "run-summary.h"

#include <algorithm>
#include <map>

namespace swarmlink::sim {

RunSummary summariseRecord(const RecordReader &record, TimeWindow window) {
  const RecordedRun run = record.run();
  const std::vector<RecordedRobot> robots = record.robots();
  const auto times = record.sampleTimes();
  const double runEnd = run.simulatedSeconds.value_or(times ? times->to : 0);
  // The robot table's figures hold for the whole run only; a window counts from its samples.
  const bool whole = run.ended && window.from <= 0 && window.to >= runEnd;

  RunSummary result;
  // With a run of 30 s, a window from 10 to 50 gives 30 - 10 = 20; one from 40 to 50 would give
  // -10 and counts as 0.
  result.duration = std::max(0.0, std::min(window.to, runEnd) - std::max(window.from, 0.0));
  result.baseStations = run.baseStations;
  std::map<std::uint16_t, std::size_t> index;
  std::vector<TrackHistory> tracks;
  std::vector<ColourHistory> colours;
  std::vector<std::optional<RecordedSample>> last(robots.size());
  for (const RecordedRobot &r : robots) {
    index[r.address] = result.robots.size();
    RobotSummary rr;
    rr.address = r.address;
    rr.batteryStartAdc = r.batteryStartAdc;
    rr.batteryFinalAdc = r.batteryStartAdc;
    result.robots.push_back(rr);
    tracks.emplace_back();
    colours.emplace_back();
    if (window.from <= 0) tracks.back().add({0, r.startPosition, r.startHeadingDeg, {}}, true);
  }
  // The LED is dark while the robot sleeps: the sleep and wake events of the whole run tell when.
  std::vector<std::vector<std::pair<double, bool>>> sleeps(robots.size());
  // No window here: a robot that fell asleep before the window opens is still dark inside it.
  for (const RecordedEvent &e : record.events(std::nullopt)) {
    const auto it = index.find(e.address);
    if (it == index.end()) continue;
    if (e.kind == eventKindName(WorldEventKind::Sleep) || e.kind == eventKindName(WorldEventKind::Wake))
      sleeps[it->second].push_back({e.time, e.kind == eventKindName(WorldEventKind::Sleep)});
  }
  const auto lit = [&](std::size_t i, double t, const std::array<std::uint8_t, 3> &colour) {
    const auto &changes = sleeps[i];
    // Finds the first change after t, so the one before it holds at t: asleep at 5 and awake at 8
    // means dark at 5 and 7, lit at 8. No earlier change means awake. The search needs the changes
    // in time order.
    const auto after = std::upper_bound(changes.begin(), changes.end(), t,
                                        [](double time, const auto &change) { return time < change.first; });
    const bool asleep = after != changes.begin() && std::prev(after)->second;
    // What the LED shows: dark asleep, each channel at most 100 whatever the byte said.
    std::array<std::uint8_t, 3> shown{};
    if (!asleep)
      for (std::size_t k = 0; k < 3; ++k) shown[k] = std::min<std::uint8_t>(colour[k], 100);
    return shown;
  };
  record.forEachSample(std::nullopt, window, [&](const RecordedSample &s) {
    const auto it = index.find(s.address);
    if (it == index.end()) return;
    const std::size_t i = it->second;
    RobotSummary &rr = result.robots[i];
    auto &previous = last[i];
    if (previous) rr.distanceMm += length(s.position - previous->position);
    // As the World counts them: changes from what was received before, dark at the start.
    const std::array<std::uint8_t, 3> before = previous ? previous->colour : std::array<std::uint8_t, 3>{};
    if (s.colour != before) colours[i].add({s.time, s.colour[0], s.colour[1], s.colour[2]});
    tracks[i].add({s.time, s.position, s.headingDeg, lit(i, s.time, s.colour)}, false);
    (s.answered ? rr.answersGiven : rr.answersLost) += 1;
    if (s.answered) rr.commandsReceived += 1;
    if (s.station >= 1 && s.station <= kMaxBaseStations) rr.exchangesByStation[s.station - 1] += 1;
    rr.batteryFinalAdc = s.batteryAdc;
    // Must stay last: the distance and the colour change above compare with the sample before this
    // one.
    previous = s;
  });
  for (const RecordedEvent &e : record.events(std::nullopt, window)) {
    const auto it = index.find(e.address);
    if (it == index.end()) continue;
    if (e.kind == eventKindName(WorldEventKind::Collision)) ++result.robots[it->second].collisions;
    if (e.kind == eventKindName(WorldEventKind::FellOff)) result.robots[it->second].fallen = true;
  }
  for (std::size_t i = 0; i < robots.size(); ++i) {
    RobotSummary &rr = result.robots[i];
    const RecordedRobot &r = robots[i];
    // The whole run ends where the robot was at its end (records of version 2 on); a window, or a
    // run still going on, at its last sample.
    if (whole && r.endPosition && !rr.fallen) {
      const std::array<std::uint8_t, 3> colour =
          lit(i, runEnd, last[i] ? last[i]->colour : std::array<std::uint8_t, 3>{});
      const auto &points = tracks[i].points();
      // A robot that already stands at its end with the same heading and colour gets no second
      // point, even if its last point is older than runEnd.
      const bool moved = points.empty() || points.back().position != *r.endPosition ||
                         points.back().headingDeg != r.endHeadingDeg.value_or(0) ||
                         points.back().colour != colour;
      if (moved) tracks[i].add({runEnd, *r.endPosition, r.endHeadingDeg.value_or(0), colour}, true);
    } else if (last[i] && (tracks[i].points().empty() || tracks[i].points().back().time != last[i]->time)) {
      // The spacing may have dropped the last sample, so it is added by force. A robot that the
      // events show as fallen ends here even in a whole run.
      tracks[i].add(
          {last[i]->time, last[i]->position, last[i]->headingDeg, lit(i, last[i]->time, last[i]->colour)},
          true);
    }
    rr.track = tracks[i].points();
    rr.coloursReceived = colours[i].changes();
    // A recorded distance brings in the table's other totals too: counts missing beside it become
    // 0, while the battery keeps the value found so far. This must follow the track's end above,
    // which relies on fallen as the events gave it.
    if (whole && r.distanceMm) {
      rr.distanceMm = *r.distanceMm;
      rr.collisions = r.collisions.value_or(0);
      rr.commandsReceived = r.commandsReceived.value_or(0);
      rr.answersGiven = r.answersGiven.value_or(0);
      rr.answersLost = r.answersLost.value_or(0);
      rr.batteryFinalAdc = r.batteryEndAdc.value_or(rr.batteryFinalAdc);
      rr.fallen = r.fellOff.value_or(false);
    }
  }
  return result;
}

} // namespace swarmlink::sim
