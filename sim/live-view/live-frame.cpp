/*
 * Turns the view's data into the text of server-sent events: an event name, one line of JSON, and
 * the blank line that ends the event. The arena and end events are built through the JSON library,
 * which takes care of quoting and escaping. Frame events are written by hand into the caller's
 * string with two small number helpers, as they hold only numbers, booleans, nulls and fixed keys.
 * Nothing here keeps state between calls.
 */
#include "live-frame.h"

#include "arena-file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace swarmlink::sim {

namespace {

// Through a whole number of the last decimal: several times quicker than a floating-point
// conversion, and a frame holds a few thousand numbers.
void appendFixed(std::string &out, double value, int decimals) {
  // decimals must be 0 to 3: it indexes this table, and the digits buffer below holds three
  // characters.
  static constexpr std::array<double, 4> kScale{1, 10, 100, 1000};
  // JSON has no NaN or infinity, so either is written as zero.
  const double scaled =
      std::isfinite(value) ? std::round(value * kScale[static_cast<std::size_t>(decimals)]) : 0;
  // Far beyond any length, speed or reading the frames carry; clamped so the conversion is defined.
  const auto whole = static_cast<std::int64_t>(std::clamp(scaled, -1e15, 1e15));
  const std::uint64_t magnitude =
      whole < 0 ? static_cast<std::uint64_t>(-whole) : static_cast<std::uint64_t>(whole);
  const auto unit = static_cast<std::uint64_t>(kScale[static_cast<std::size_t>(decimals)]);
  // The sign is written apart because the whole part can be zero: -0.5 with one decimal gives
  // whole -5 and magnitude 5, so 5 / 10 alone would lose the minus. A value that rounds to zero,
  // such as -0.04, gets no sign.
  if (whole < 0) out += '-';
  char text[24];
  auto [end, failure] = std::to_chars(text, text + sizeof text, magnitude / unit);
  out.append(text, end);
  if (decimals == 0) return;
  out += '.';
  std::uint64_t fraction = magnitude % unit;
  char digits[3];
  // Filled from the last digit back so that leading zeros stay: 2.05 with three decimals is 2050,
  // whose remainder 50 becomes "050".
  for (int i = decimals - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(digits, static_cast<std::size_t>(decimals));
}

// A std::uint8_t comes out as a number here, not as a character, since to_chars converts it as an
// integer.
template <class Integer> void appendInteger(std::string &out, Integer value) {
  char text[24];
  const auto [end, failure] = std::to_chars(text, text + sizeof text, value);
  out.append(text, failure == std::errc() ? end : text);
}

} // namespace

std::string arenaEvent(const ArenaSpec &spec, std::string_view mode, std::optional<double> replaySeconds,
                       double speed) {
  nlohmann::json addresses = nlohmann::json::array();
  for (const RobotPlacement &r : spec.robots) addresses.push_back(r.address);
  nlohmann::json fields = nlohmann::json::array();
  for (std::string_view field : kFrameRobotFields) fields.push_back(field);
  nlohmann::json data = {{"mode", mode},
                         {"arena", nlohmann::json::parse(arenaToJson(spec))},
                         {"addresses", std::move(addresses)},
                         {"robotFields", std::move(fields)},
                         {"robotRadiusMm", kRobotRadiusMm},
                         {"proximityAngles", kProximityAngleDeg},
                         {"proximityRangeMm", kProximityRangeMm}};
  // Without a replay length the key is absent, not null.
  if (replaySeconds) data["replaySeconds"] = *replaySeconds;
  data["speed"] = speed;
  return "event: arena\ndata: " + data.dump() + "\n\n";
}

// Adds to the end of out without clearing it.
void appendFrameEvent(const Frame &frame, std::string &out) {
  out += "event: frame\ndata: {\"time\":";
  appendFixed(out, frame.time, 3);
  out += ",\"exchanges\":";
  appendInteger(out, frame.exchanges);
  out += ",\"exchangesPerSecond\":";
  appendFixed(out, frame.exchangesPerSecond, 1);
  out += ",\"robotsAnswering\":";
  appendInteger(out, frame.robotsAnswering);
  out += ",\"collisions\":";
  appendInteger(out, frame.collisions);
  out += ",\"robots\":[";
  bool first = true;
  // Values are positional: their order must match kFrameRobotFields, with the LED as three entries
  // and proximity and ground as one nested array each.
  for (const FrameRobot &r : frame.robots) {
    out += first ? "[" : ",[";
    first = false;
    appendInteger(out, r.address);
    out += ',';
    appendFixed(out, r.x, 1);
    out += ',';
    appendFixed(out, r.y, 1);
    out += ',';
    appendFixed(out, r.headingDeg, 1);
    for (std::uint8_t c : r.led) {
      out += ',';
      appendInteger(out, c);
    }
    out += ',';
    appendInteger(out, r.leftSpeed);
    out += ',';
    appendInteger(out, r.rightSpeed);
    out += ',';
    appendFixed(out, r.leftMmPerS, 1);
    out += ',';
    appendFixed(out, r.rightMmPerS, 1);
    out += ",[";
    for (std::size_t k = 0; k < r.proximity.size(); ++k) {
      if (k > 0) out += ',';
      appendFixed(out, r.proximity[k], 0);
    }
    out += "],[";
    for (std::size_t k = 0; k < r.ground.size(); ++k) {
      if (k > 0) out += ',';
      appendFixed(out, r.ground[k], 0);
    }
    out += "],";
    appendFixed(out, r.batteryAdc, 1);
    out += ',';
    appendInteger(out, r.answers);
    out += ',';
    appendInteger(out, r.lost);
    out += ',';
    if (r.linkQuality) {
      appendFixed(out, *r.linkQuality, 3);
    } else {
      // Null holds the place, so the later fields keep their positions.
      out += "null";
    }
    out += ',';
    appendInteger(out, r.collisions);
    out += r.asleep ? ",true" : ",false";
    out += r.fallen ? ",true," : ",false,";
    appendInteger(out, r.station);
    out += ']';
  }
  out += "]}\n\n";
}

std::string endEvent(std::string_view message) {
  return "event: end\ndata: " + nlohmann::json{{"message", message}}.dump() + "\n\n";
}

} // namespace swarmlink::sim
