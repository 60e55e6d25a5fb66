#include "arena-file.h"

#include <nlohmann/json.hpp>

#include "arena-limits.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <vector>

namespace swarmlink::sim {

namespace {

using json = nlohmann::ordered_json;

// A problem in the document, with where it is.
struct FileError {
  std::string message;
};

[[noreturn]] void fail(const std::string &where, const std::string &what) {
  throw FileError{(where.empty() ? std::string("arena") : where) + ": " + what};
}

// A key as the message shows it: whole, with the control characters that a terminal would drop or
// act on written as JSON escapes ("width\u0000" stays visible).
std::string shownKey(const std::string &key) {
  std::string shown;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string member(const std::string &where, const std::string &key) {
  return where.empty() ? shownKey(key) : where + "." + shownKey(key);
}

std::string element(const std::string &where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

// The keys each object of the format may hold, by where the object stands.
constexpr std::initializer_list<const char *> kArenaKeys{
    "width",        "height", "walls", "floorReflectance", "ambientLight", "obstacles",
    "floorPatches", "lights", "robots"};
constexpr std::initializer_list<const char *> kObstacleKeys{"name", "circle", "rectangle", "polygon"};
constexpr std::initializer_list<const char *> kPatchKeys{"reflectance", "circle", "rectangle", "polygon"};
constexpr std::initializer_list<const char *> kCircleKeys{"x", "y", "radius"};
constexpr std::initializer_list<const char *> kRectangleKeys{"x", "y", "width", "height", "angle"};
constexpr std::initializer_list<const char *> kLightKeys{"x", "y", "intensity"};
constexpr std::initializer_list<const char *> kRobotKeys{"address",  "x",       "y",          "heading",
                                                         "selector", "battery", "answerLoss", "stations"};

bool allowed(std::initializer_list<const char *> keys, const std::string &key) {
  return std::any_of(keys.begin(), keys.end(), [&](const char *k) { return key == k; });
}

// Watches the parser's events and refuses, as they are read, a key that the format has no place
// for and a key that its object already has (the JSON library keeps the last of them, and a value
// that silently replaces another is as much a typing error as an unknown key). Refusing them at
// once also bounds every object to the few keys of the format: the library's object finds each key
// by a linear search, so an object of a million keys would take minutes before the first was read.
// Knows where in the document it is, to say so.
class KeyCheck {
 public:
  bool operator()(int, json::parse_event_t event, const json &parsed) {
    switch (event) {
    case json::parse_event_t::object_start:
    case json::parse_event_t::array_start:
      // The format nests five deep (arena, obstacles, obstacle, polygon, point).
      if (frames_.size() >= kMaxDepth) fail(path(), "nested too deep for an arena file");
      frames_.push_back({event == json::parse_event_t::object_start,
                         event == json::parse_event_t::object_start ? keysHere() : Keys{},
                         {},
                         {},
                         0});
      break;
    case json::parse_event_t::key: {
      Frame &frame = frames_.back();
      frame.key = parsed.get<std::string>();
      if (!allowed(frame.allowed, frame.key)) fail(path(), "unknown key");
      if (std::find(frame.keys.begin(), frame.keys.end(), frame.key) != frame.keys.end())
        fail(path(), "given twice");
      frame.keys.push_back(frame.key);
      break;
    }
    case json::parse_event_t::object_end:
    case json::parse_event_t::array_end:
      frames_.pop_back();
      elementDone();
      break;
    case json::parse_event_t::value:
      elementDone();
      break;
    }
    return true;
  }

 private:
  using Keys = std::initializer_list<const char *>;
  struct Frame {
    bool object;
    Keys allowed;                  // for an object: the keys it may hold
    std::vector<std::string> keys; // those it holds so far, never more than allowed
    std::string key;
    std::size_t index;
  };
  // The keys of an object that begins here, from the keys and lists that hold it. An object where
  // the format has none (a number's place, say) may hold no key at all.
  Keys keysHere() const {
    const std::size_t depth = frames_.size();
    if (depth == 0) return kArenaKeys;
    const Frame &parent = frames_.back();
    if (depth == 2 && !parent.object) {
      const std::string &list = frames_[0].key;
      if (list == "obstacles") return kObstacleKeys;
      if (list == "floorPatches") return kPatchKeys;
      if (list == "lights") return kLightKeys;
      if (list == "robots") return kRobotKeys;
    }
    if (depth == 3 && parent.object && (frames_[0].key == "obstacles" || frames_[0].key == "floorPatches")) {
      if (parent.key == "circle") return kCircleKeys;
      if (parent.key == "rectangle") return kRectangleKeys;
    }
    return {};
  }
  // No list of the format holds more entries than this: a longer one is refused as it is read,
  // before a huge document is built.
  static constexpr std::size_t kMaxEntries = std::max(kMaxArenaShapes, kMaxPolygonPoints);
  static constexpr std::size_t kMaxDepth = 8;
  void elementDone() {
    if (frames_.empty() || frames_.back().object) return;
    if (++frames_.back().index > kMaxEntries) {
      --frames_.back().index;
      std::string where;
      for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
        where = frames_[i].object ? member(where, frames_[i].key) : element(where, frames_[i].index);
      fail(where, "more than " + std::to_string(kMaxEntries) + " entries");
    }
  }
  std::string path() const {
    std::string where;
    for (const Frame &f : frames_) where = f.object ? member(where, f.key) : element(where, f.index);
    return where;
  }
  std::vector<Frame> frames_;
};

void onlyKeys(const json &object, const std::string &where, std::initializer_list<const char *> keys) {
  if (!object.is_object()) fail(where, "must be an object");
  for (const auto &[key, value] : object.items())
    if (!allowed(keys, key)) fail(member(where, key), "unknown key");
}

double number(const json &object, const std::string &where, const char *key, std::optional<double> fallback) {
  const auto it = object.find(key);
  if (it == object.end()) {
    if (!fallback) fail(member(where, key), "missing");
    return *fallback;
  }
  if (!it->is_number()) fail(member(where, key), "must be a number");
  const double v = it->get<double>();
  if (!std::isfinite(v)) fail(member(where, key), "must be a finite number");
  return v;
}

long integer(const json &object, const std::string &where, const char *key, std::optional<long> fallback,
             long lo, long hi) {
  const auto it = object.find(key);
  if (it == object.end()) {
    if (!fallback) fail(member(where, key), "missing");
    return *fallback;
  }
  if (!it->is_number_integer() || it->get<long long>() < lo || it->get<long long>() > hi)
    fail(member(where, key), "must be an integer " + std::to_string(lo) + ".." + std::to_string(hi));
  return static_cast<long>(it->get<long long>());
}

bool boolean(const json &object, const std::string &where, const char *key, bool fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) fail(member(where, key), "must be true or false");
  return it->get<bool>();
}

const json &array(const json &object, const std::string &where, const char *key, std::size_t most) {
  static const json empty = json::array();
  const auto it = object.find(key);
  if (it == object.end()) return empty;
  if (!it->is_array()) fail(member(where, key), "must be an array");
  if (it->size() > most) fail(member(where, key), "more than " + std::to_string(most) + " entries");
  return *it;
}

// "stations": the numbers of the base stations that reach a robot, 1..8, each at most once and at
// least one (a robot that no station reaches is a typing error, not a robot); absent: every station.
std::uint8_t stationSet(const json &robot, const std::string &where) {
  if (robot.find("stations") == robot.end()) return 0;
  const json &list = array(robot, where, "stations", kMaxBaseStations);
  const std::string at = member(where, "stations");
  if (list.empty()) fail(at, "must name at least one base station");
  unsigned set = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_number_integer() || list[i].get<long long>() < 1 ||
        list[i].get<long long>() > kMaxBaseStations)
      fail(element(at, i), "must be a base station number, 1.." + std::to_string(kMaxBaseStations));
    const unsigned bit = 1U << (list[i].get<long long>() - 1);
    if ((set & bit) != 0) fail(element(at, i), "names a base station twice");
    set |= bit;
  }
  return static_cast<std::uint8_t>(set);
}

Vec2 point(const json &value, const std::string &where) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    fail(where, "must be a point [x, y]");
  return {value[0].get<double>(), value[1].get<double>()};
}

// Reads the one shape key of an obstacle or floor patch.
Shape shape(const json &object, const std::string &where) {
  const bool hasCircle = object.contains("circle");
  const bool hasRectangle = object.contains("rectangle");
  const bool hasPolygon = object.contains("polygon");
  if (int(hasCircle) + int(hasRectangle) + int(hasPolygon) != 1)
    fail(where, "needs exactly one of \"circle\", \"rectangle\" or \"polygon\"");
  if (hasCircle) {
    const std::string at = member(where, "circle");
    const json &c = object["circle"];
    onlyKeys(c, at, kCircleKeys);
    return Circle{{number(c, at, "x", {}), number(c, at, "y", {})}, number(c, at, "radius", {})};
  }
  if (hasRectangle) {
    const std::string at = member(where, "rectangle");
    const json &r = object["rectangle"];
    onlyKeys(r, at, kRectangleKeys);
    const double width = number(r, at, "width", {});
    const double height = number(r, at, "height", {});
    if (!(width > 0) || !(height > 0)) fail(at, "width and height must be positive");
    return rectangle({number(r, at, "x", {}), number(r, at, "y", {})}, width, height,
                     normaliseDeg(number(r, at, "angle", 0.0)));
  }
  const std::string at = member(where, "polygon");
  const json &points = object["polygon"];
  if (!points.is_array()) fail(at, "must be an array of points [x, y]");
  if (points.size() > kMaxPolygonPoints)
    fail(at, "more than " + std::to_string(kMaxPolygonPoints) + " points");
  Polygon polygon;
  for (std::size_t i = 0; i < points.size(); ++i) polygon.points.push_back(point(points[i], element(at, i)));
  return polygon;
}

ArenaSpec readArena(const json &doc) {
  onlyKeys(doc, "", kArenaKeys);
  const ArenaSpec defaults;
  ArenaSpec spec;
  spec.width = number(doc, "", "width", defaults.width);
  spec.height = number(doc, "", "height", defaults.height);
  spec.walls = boolean(doc, "", "walls", defaults.walls);
  spec.floorReflectance = number(doc, "", "floorReflectance", defaults.floorReflectance);
  spec.ambientLight = number(doc, "", "ambientLight", defaults.ambientLight);

  const json &obstacles = array(doc, "", "obstacles", kMaxArenaShapes);
  for (std::size_t i = 0; i < obstacles.size(); ++i) {
    const std::string at = element("obstacles", i);
    onlyKeys(obstacles[i], at, kObstacleKeys);
    Obstacle o;
    o.name = "obstacle " + std::to_string(i);
    if (const auto it = obstacles[i].find("name"); it != obstacles[i].end()) {
      if (!it->is_string()) fail(member(at, "name"), "must be a string");
      o.name = it->get<std::string>();
    }
    o.shape = shape(obstacles[i], at);
    spec.obstacles.push_back(std::move(o));
  }
  const json &patches = array(doc, "", "floorPatches", kMaxArenaShapes);
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const std::string at = element("floorPatches", i);
    onlyKeys(patches[i], at, kPatchKeys);
    spec.floorPatches.push_back(
        {shape(patches[i], at), number(patches[i], at, "reflectance", FloorPatch{}.reflectance)});
  }
  const json &lights = array(doc, "", "lights", kMaxArenaLights);
  for (std::size_t i = 0; i < lights.size(); ++i) {
    const std::string at = element("lights", i);
    onlyKeys(lights[i], at, kLightKeys);
    spec.lights.push_back({{number(lights[i], at, "x", {}), number(lights[i], at, "y", {})},
                           number(lights[i], at, "intensity", {})});
  }
  const json &robots = array(doc, "", "robots", kMaxArenaRobots);
  const RobotPlacement robotDefaults;
  for (std::size_t i = 0; i < robots.size(); ++i) {
    const std::string at = element("robots", i);
    const json &r = robots[i];
    onlyKeys(r, at, kRobotKeys);
    RobotPlacement p;
    p.address = static_cast<std::uint16_t>(integer(r, at, "address", {}, 0, 65535));
    p.position = {number(r, at, "x", {}), number(r, at, "y", {})};
    // Kept in (-180, 180]: any finite number of degrees is a direction, and a huge one would
    // overflow on its way to radians.
    p.headingDeg = normaliseDeg(number(r, at, "heading", robotDefaults.headingDeg));
    p.selector = static_cast<std::uint8_t>(integer(r, at, "selector", robotDefaults.selector, 0, 15));
    p.batteryAdc = number(r, at, "battery", robotDefaults.batteryAdc);
    p.answerLoss = number(r, at, "answerLoss", robotDefaults.answerLoss);
    p.stations = stationSet(r, at);
    spec.robots.push_back(p);
  }
  return spec;
}

json shapeJson(const Shape &shape) {
  if (const auto *c = std::get_if<Circle>(&shape))
    return {{"circle", {{"x", c->centre.x}, {"y", c->centre.y}, {"radius", c->radius}}}};
  json points = json::array();
  for (const auto &p : std::get<Polygon>(shape).points) points.push_back({p.x, p.y});
  return {{"polygon", points}};
}

} // namespace

std::optional<ArenaSpec> parseArena(std::string_view text, std::string *error) {
  try {
    const json doc = json::parse(text.begin(), text.end(), KeyCheck{});
    ArenaSpec spec = readArena(doc);
    if (auto why = validateArena(spec)) {
      if (error) *error = *why;
      return std::nullopt;
    }
    return spec;
  } catch (const FileError &e) {
    if (error) *error = e.message;
  } catch (const json::exception &e) {
    // The library's message starts with its own code ("[json.exception.parse_error.101] "), which
    // means nothing to whoever wrote the file.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (const std::size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (error) *error = std::string(what);
  }
  return std::nullopt;
}

std::optional<ArenaSpec> loadArenaFile(const std::filesystem::path &path, std::string *error) {
  auto failed = [&](const std::string &why) {
    if (error) *error = path.string() + ": " + why;
    return std::nullopt;
  };
  std::error_code code;
  if (std::filesystem::is_directory(path, code)) return failed("is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed(std::string("cannot be opened: ") + std::strerror(errno));
  // Read no more than the limit, whatever the file claims: a device or a pipe may never end.
  std::string text(kMaxArenaFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return failed("read error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxArenaFileBytes)
    return failed("larger than " + std::to_string(kMaxArenaFileBytes >> 20) +
                  " MiB, more than any arena needs");
  std::string why;
  auto spec = parseArena(text, &why);
  if (!spec) return failed(why);
  return spec;
}

std::string arenaToJson(const ArenaSpec &spec) {
  json doc = {{"width", spec.width},
              {"height", spec.height},
              {"walls", spec.walls},
              {"floorReflectance", spec.floorReflectance},
              {"ambientLight", spec.ambientLight}};
  doc["obstacles"] = json::array();
  for (const auto &o : spec.obstacles) {
    json entry = shapeJson(o.shape);
    entry["name"] = o.name;
    doc["obstacles"].push_back(entry);
  }
  doc["floorPatches"] = json::array();
  for (const auto &p : spec.floorPatches) {
    json entry = shapeJson(p.shape);
    entry["reflectance"] = p.reflectance;
    doc["floorPatches"].push_back(entry);
  }
  doc["lights"] = json::array();
  for (const auto &l : spec.lights)
    doc["lights"].push_back({{"x", l.position.x}, {"y", l.position.y}, {"intensity", l.intensity}});
  doc["robots"] = json::array();
  for (const auto &r : spec.robots) {
    doc["robots"].push_back({{"address", r.address},
                             {"x", r.position.x},
                             {"y", r.position.y},
                             {"heading", r.headingDeg},
                             {"selector", r.selector},
                             {"battery", r.batteryAdc},
                             {"answerLoss", r.answerLoss}});
    if (r.stations != 0) {
      json &stations = doc["robots"].back()["stations"] = json::array();
      for (int s = 1; s <= kMaxBaseStations; ++s)
        if ((r.stations & (1U << (s - 1))) != 0) stations.push_back(s);
    }
  }
  return doc.dump(2) + "\n";
}

} // namespace swarmlink::sim
