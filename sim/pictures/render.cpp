/*
 * Draws a run as one picture: the arena from above, the robots' tracks with time ticks, their
 * start and end marks, a scale bar and, if asked for, a legend. renderRun() chooses the scale and
 * the picture's size before it opens the CairoFile, so the legend's height is predicted from a
 * count of its rows rather than measured. draw() then lays the parts over one another through a
 * shared Canvas, which turns arena millimetres into pixels and flips the vertical axis. The legend
 * calls the same painters, so its samples match the drawing. Dashes, line width, colour and path
 * live in the one cairo context and carry over between calls; code that sets dashes clears them
 * after its stroke.
 */
#include "render.h"

#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <set>

namespace swarmlink::sim {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr double kMargin = 20;
constexpr double kTitleHeight = 28;
constexpr double kScaleRow = 30; // below the arena: the scale bar
constexpr double kLegendWidth = 300;
constexpr double kLegendRow = 18;
// The arena's side in the picture at most: a larger arena, or a larger scale, is drawn smaller. A
// PNG of 4096 x 4096 pixels takes 64 MB to draw; cairo refuses image surfaces above 32767 a side.
constexpr double kMaxArenaSide = 4096;
// The limit for a whole side, legend included; renderRun() refuses a larger picture before the
// file is opened.
constexpr double kMaxSide = 20000;
// Lighter than the lightest floor shade (about 0.3), so the track of a robot with its LED off
// still shows.
constexpr Rgb kDarkLed{0.55, 0.55, 0.55};
constexpr Rgb kWall{0.85, 0.85, 0.85};
constexpr Rgb kObstacle{0.62, 0.57, 0.50};
constexpr Rgb kLamp{1.0, 0.85, 0.2};
constexpr Rgb kText{0.1, 0.1, 0.1};
// Stands for an LED that is off, both as a raw colour and as a step from ledStep().
constexpr std::array<std::uint8_t, 3> kDark{0, 0, 0};

// The floor is drawn dark, so that the tracks stand out in their colours.
Rgb floorShade(double reflectance) {
  // Reflectance 0 gives 0.05, 500 gives 0.175 and 1000 gives 0.30; values outside 0 to 1000 are
  // clamped. Blue is 5% stronger for a slightly cold grey.
  const double v = 0.05 + 0.25 * std::clamp(reflectance, 0.0, 1000.0) / 1000;
  return {v, v, v * 1.05};
}

// Full brightness in the LED's hue: a dim LED still draws a visible track.
Rgb ledColour(const std::array<std::uint8_t, 3> &c) {
  // Dividing by the strongest channel brings it to 1 and keeps the ratios: {10, 5, 0} becomes {1,
  // 0.5, 0}. Black has no hue and would divide by zero, so it leaves early with the grey.
  const double top = std::max({c[0], c[1], c[2]});
  if (top <= 0) return kDarkLed;
  return {c[0] / top, c[1] / top, c[2] / top};
}

// The LED's hue in a few steps per channel: a program that changes its colour at every exchange
// draws a handful of paths per robot instead of one per segment, and the picture stays small.
std::array<std::uint8_t, 3> ledStep(const std::array<std::uint8_t, 3> &c) {
  if (c == kDark) return kDark;
  // Channels become 0 to 3: {200, 100, 0} scales to {1, 0.5, 0} and rounds to {3, 2, 0}. The
  // strongest channel of a lit LED lands on 3, so no lit colour can be taken for kDark.
  const Rgb full = ledColour(c);
  const auto step = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 3)); };
  return {step(full.r), step(full.g), step(full.b)};
}

// Undoes ledStep() for drawing: {3, 2, 0} becomes {1, 0.67, 0}. The divisor must match the factor
// 3 there.
Rgb stepColour(const std::array<std::uint8_t, 3> &s) {
  if (s == kDark) return kDarkLed;
  return {s[0] / 3.0, s[1] / 3.0, s[2] / 3.0};
}

Rgb robotRgb(std::size_t index) {
  const auto c = robotColour(index);
  return {c[0], c[1], c[2]};
}

// Spacing of the time ticks: a round number of seconds that gives about ten ticks over the run.
double tickSpacing(double duration) {
  // The first step that gives at most 12 ticks wins, so the list must stay ascending. A run of 130
  // s passes over 10 (13 ticks) and takes 15.
  static constexpr double kSteps[] = {0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};
  for (const double s : kSteps)
    if (duration / s <= 12) return s;
  // Past twelve hours the spacing is a whole number of hours: 50000 s needs 1.16 h per tick, which
  // rounds up to 2 h.
  return 3600 * std::ceil(duration / 12 / 3600);
}

// A round length of floor, about a fifth of the arena's width, for the scale bar.
double scaleLength(double width) {
  // An arena 1000 mm wide has a target of 200 and a decade of 100: 500 is too long, 200 fits.
  // Trying 5 before 2 and 1 finds the longest round length. The floor of 1e-3 keeps the logarithm
  // finite for a tiny width.
  const double target = width / 5;
  const double decade = std::pow(10, std::floor(std::log10(std::max(target, 1e-3))));
  for (const double m : {5.0, 2.0, 1.0})
    if (m * decade <= target) return m * decade;
  return decade;
}

std::string describeLength(double mm) {
  char text[32];
  if (mm >= 1000) {
    std::snprintf(text, sizeof text, "%g m", mm / 1000);
  } else {
    std::snprintf(text, sizeof text, "%g mm", mm);
  }
  return text;
}

// The larger unit is used only when it divides the time exactly, so nothing is rounded to a neater
// unit: 120 gives "2 min", 90 stays "90 s" and 5400 gives "90 min", not "1.5 h".
std::string describeSeconds(double s) {
  char text[32];
  if (s >= 3600 && std::fmod(s, 3600) == 0) {
    std::snprintf(text, sizeof text, "%g h", s / 3600);
  } else if (s >= 60 && std::fmod(s, 60) == 0) {
    std::snprintf(text, sizeof text, "%g min", s / 60);
  } else {
    std::snprintf(text, sizeof text, "%g s", s);
  }
  return text;
}

// Where a point of the arena lands on the picture, and the pen: what the arena, the tracks, the
// robots' marks and the legend all draw with.
class Canvas {
 public:
  // Keeps a reference to the arena, which must outlive the canvas. left and top are the pixel
  // position of the arena's upper left corner.
  Canvas(cairo_t *cr, const ArenaSpec &spec, double scale, double left, double top)
      : cr_(cr), spec_(spec), scale_(scale), left_(left), top_(top) {}

  cairo_t *cr() const { return cr_; }
  const ArenaSpec &spec() const { return spec_; }
  double scale() const { return scale_; }
  double px(double x) const { return left_ + x * scale_; }
  // Arena y grows upwards and cairo's y downwards, so y = height lands on top_ and y = 0 at the
  // lower edge.
  double py(double y) const { return top_ + (spec_.height - y) * scale_; }

  void colour(Rgb c, double alpha = 1) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha); }

  // Only builds the path; the caller fills or strokes it. The old path is dropped first, since
  // cairo_arc() would otherwise join a line to it from the current point. For a polygon the first
  // cairo_line_to() finds no current point and so acts as a move.
  void shapePath(const Shape &shape) {
    cairo_new_path(cr_);
    if (const auto *c = std::get_if<Circle>(&shape)) {
      cairo_arc(cr_, px(c->centre.x), py(c->centre.y), c->radius * scale_, 0, 2 * std::numbers::pi);
      return;
    }
    for (const auto &p : std::get<Polygon>(shape).points) cairo_line_to(cr_, px(p.x), py(p.y));
    cairo_close_path(cr_);
  }

  // Without walls this leaves dashes switched on in the context, so the caller has to clear them
  // after its stroke or later lines come out dashed.
  void wallStyle() {
    colour(kWall);
    if (spec_.walls) {
      cairo_set_line_width(cr_, 4);
    } else {
      // A table without walls: its edge is a cliff, drawn thin and dashed.
      const double dash[] = {6, 4};
      cairo_set_dash(cr_, dash, 2, 0);
      cairo_set_line_width(cr_, 1.5);
    }
  }

  void trackStyle() {
    cairo_set_line_width(cr_, 2);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
  }

 private:
  cairo_t *cr_;
  const ArenaSpec &spec_;
  double scale_, left_, top_;
};

// The floor, its patches, the lamps, the obstacles and the walls, and the scale under them.
class ArenaPainter {
 public:
  explicit ArenaPainter(Canvas &canvas) : c_(canvas), cr_(canvas.cr()), spec_(canvas.spec()) {}

  // Takes pixels rather than millimetres, so that the legend can draw the same mark at a size of
  // its own.
  void lampMark(double x, double y, double r) {
    cairo_new_path(cr_);
    cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    c_.colour(kLamp, 0.8);
    cairo_fill(cr_);
  }

  void arena() {
    const double scale = c_.scale();
    cairo_rectangle(cr_, c_.px(0), c_.py(spec_.height), spec_.width * scale, spec_.height * scale);
    c_.colour(floorShade(spec_.floorReflectance));
    cairo_fill(cr_);
    // Patches are painted in list order, so where two overlap the later one shows.
    for (const auto &patch : spec_.floorPatches) {
      c_.shapePath(patch.shape);
      c_.colour(floorShade(patch.reflectance));
      cairo_fill(cr_);
    }
    // A lamp is drawn with a radius of 25 mm at the picture's scale, 12.5 pixels at half a pixel
    // per millimetre, but with no less than 3 pixels so that it stays visible in a large arena.
    for (const auto &light : spec_.lights)
      lampMark(c_.px(light.position.x), c_.py(light.position.y), std::max(3.0, 25 * scale));
    for (const auto &o : spec_.obstacles) {
      c_.shapePath(o.shape);
      c_.colour(kObstacle);
      // The path is kept for the outline that follows; a plain fill would clear it and leave
      // nothing to stroke.
      cairo_fill_preserve(cr_);
      c_.colour({0.2, 0.18, 0.15});
      cairo_set_line_width(cr_, 1.5);
      cairo_stroke(cr_);
    }
    // The edge comes last, over floor, patches and obstacles that reach it.
    cairo_rectangle(cr_, c_.px(0), c_.py(spec_.height), spec_.width * scale, spec_.height * scale);
    c_.wallStyle();
    cairo_stroke(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
  }

  void scaleBar() {
    const double length = scaleLength(spec_.width);
    // The bar sits 16 pixels below the arena's lower edge, inside the row of kScaleRow pixels that
    // renderRun() reserves.
    const double x0 = c_.px(0), y = c_.py(0) + 16, across = length * c_.scale();
    cairo_new_path(cr_);
    cairo_move_to(cr_, x0, y);
    cairo_line_to(cr_, x0 + across, y);
    cairo_move_to(cr_, x0, y - 5);
    cairo_line_to(cr_, x0, y + 5);
    cairo_move_to(cr_, x0 + across, y - 5);
    cairo_line_to(cr_, x0 + across, y + 5);
    c_.colour(kText);
    cairo_set_line_width(cr_, 2);
    cairo_stroke(cr_);
    cairo_set_font_size(cr_, 12);
    cairo_move_to(cr_, x0 + across + 8, y + 4);
    char text[96];
    std::snprintf(text, sizeof text, "%s   (arena %s x %s)", describeLength(length).c_str(),
                  describeLength(spec_.width).c_str(), describeLength(spec_.height).c_str());
    cairo_show_text(cr_, text);
  }

 private:
  Canvas &c_;
  cairo_t *cr_;
  const ArenaSpec &spec_;
};

// Each robot's path, in its own colour or its LED's, with strokes across it at regular run times.
class TrackPainter {
 public:
  TrackPainter(Canvas &canvas, const RenderOptions &options)
      : c_(canvas), cr_(canvas.cr()), options_(options) {}

  // Draws nothing for fewer than two points, as there is no segment; marks() still shows a robot
  // with a single point.
  void track(const RobotSummary &robot, std::size_t index) {
    const auto &t = robot.track;
    if (t.size() < 2) return;
    c_.trackStyle();
    if (options_.trackColour == TrackColour::Robot) {
      cairo_new_path(cr_);
      cairo_move_to(cr_, c_.px(t[0].position.x), c_.py(t[0].position.y));
      for (std::size_t i = 1; i < t.size(); ++i)
        cairo_line_to(cr_, c_.px(t[i].position.x), c_.py(t[i].position.y));
      c_.colour(robotRgb(index), 0.9);
      cairo_stroke(cr_);
      return;
    }
    // Segment i -> i+1 wears the colour the LED had at point i; one path per colour step.
    std::map<std::array<std::uint8_t, 3>, std::vector<std::size_t>> byColour;
    // Grouping by step gives one stroke per colour however often the LED changes. The map is
    // ordered and kDark is its lowest key, so dark stretches are drawn first and lit ones lie over
    // them where the track crosses itself.
    for (std::size_t i = 0; i + 1 < t.size(); ++i) byColour[ledStep(t[i].colour)].push_back(i);
    for (const auto &[step, segments] : byColour) {
      cairo_new_path(cr_);
      // t.size() is no segment's index and so means that no segment was drawn yet.
      std::size_t previous = t.size();
      for (const std::size_t i : segments) {
        // Consecutive segments continue one line, which keeps its joins round and its dashes
        // running; a gap starts a new one. Segments 0, 1 and 4 give a line through points 0, 1, 2
        // and another through 4, 5.
        if (i != previous + 1 || previous == t.size())
          cairo_move_to(cr_, c_.px(t[i].position.x), c_.py(t[i].position.y));
        cairo_line_to(cr_, c_.px(t[i + 1].position.x), c_.py(t[i + 1].position.y));
        previous = i;
      }
      const double dash[] = {4, 3};
      cairo_set_dash(cr_, dash, step == kDark ? 2 : 0, 0);
      c_.colour(stepColour(step), 0.9);
      cairo_stroke(cr_);
    }
    cairo_set_dash(cr_, nullptr, 0, 0);
  }

  // (dx, dy) is the track's direction in picture coordinates; its length does not matter, since
  // the stroke reaches 5 pixels to either side along the unit normal. With no direction, as for a
  // robot that stands still, the stroke is vertical.
  void tickMark(double x, double y, double dx, double dy) {
    const double len = std::hypot(dx, dy);
    const double nx = len > 0 ? -dy / len : 0, ny = len > 0 ? dx / len : 1;
    cairo_new_path(cr_);
    cairo_move_to(cr_, x - 5 * nx, y - 5 * ny);
    cairo_line_to(cr_, x + 5 * nx, y + 5 * ny);
    c_.colour({1, 1, 1}, 0.95);
    cairo_set_line_width(cr_, 1.5);
    cairo_stroke(cr_);
  }

  // Short strokes across the track at every multiple of `spacing` seconds of run time.
  void ticks(const RobotSummary &robot, double spacing) {
    const auto &t = robot.track;
    if (t.size() < 2 || !(spacing > 0)) return;
    // The first multiple strictly after the track's start: with a spacing of 10, a start at 0
    // gives 10 and a start at 25 gives 30.
    double next = spacing * std::floor(t.front().time / spacing + 1);
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      const TrackPoint &a = t[i], &b = t[i + 1];
      // One segment may hold several ticks: from 8 s to 32 s with a spacing of 10 they fall at 10,
      // 20 and 30, at 1/12, 1/2 and 11/12 of the way. A tick exactly at b.time is drawn here, and
      // next then moves on, so the following segment does not repeat it.
      while (next <= b.time && next >= a.time) {
        const double f = b.time > a.time ? (next - a.time) / (b.time - a.time) : 0;
        const Vec2 p = a.position + (b.position - a.position) * f;
        tickMark(c_.px(p.x), c_.py(p.y), c_.px(b.position.x) - c_.px(a.position.x),
                 c_.py(b.position.y) - c_.py(a.position.y));
        next += spacing;
      }
      // A multiple that lies before this segment cannot enter the loop above and would hold up the
      // ones after it, so it jumps to the first multiple past b.time.
      if (next < b.time) next = spacing * std::floor(b.time / spacing + 1);
    }
  }

 private:
  Canvas &c_;
  cairo_t *cr_;
  const RenderOptions &options_;
};

// Where each robot started and where it ended, heading and address, in the colour of its track.
class RobotMarks {
 public:
  RobotMarks(Canvas &canvas, const RenderOptions &options)
      : c_(canvas), cr_(canvas.cr()), options_(options) {}

  // The robot's true size at the picture's scale, but at least 3 pixels so that robots can be
  // found in a large arena.
  double bodyRadius() const { return std::max(3.0, kRobotRadiusMm * c_.scale()); }

  void startMark(double x, double y, Rgb c, double r) {
    cairo_new_path(cr_);
    cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    c_.colour(c, 0.9);
    cairo_set_line_width(cr_, 1.5);
    cairo_stroke(cr_);
  }

  void endMark(double x, double y, double headingDeg, Rgb c, double r) {
    cairo_new_path(cr_);
    cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    c_.colour(c);
    cairo_fill_preserve(cr_);
    c_.colour({0, 0, 0});
    cairo_set_line_width(cr_, 1);
    cairo_stroke(cr_);
    const double h = headingDeg * std::numbers::pi / 180;
    cairo_move_to(cr_, x, y);
    // Headings turn counter-clockwise from +x, and the picture's y grows downwards, hence the
    // minus: 90 degrees points up.
    cairo_line_to(cr_, x + r * std::cos(h), y - r * std::sin(h));
    cairo_set_line_width(cr_, 2);
    cairo_stroke(cr_);
  }

  // The legend's robot rows use this too, and they include robots without a track, so an empty
  // track must yield a colour. In LED mode it is the hue at the last point, not rounded to steps
  // as the track's is.
  Rgb markColour(const RobotSummary &robot, std::size_t index) const {
    if (options_.trackColour == TrackColour::Robot) return robotRgb(index);
    return robot.track.empty() ? kDarkLed : ledColour(robot.track.back().colour);
  }

  void marks(const RobotSummary &robot, std::size_t index) {
    if (robot.track.empty()) return;
    const Rgb c = markColour(robot, index);
    const TrackPoint &first = robot.track.front();
    const double r = bodyRadius();
    // The start goes down first, so the filled end mark covers it where a robot finished on its
    // starting place.
    startMark(c_.px(first.position.x), c_.py(first.position.y), c, r);
    const TrackPoint &last = robot.track.back();
    const double x = c_.px(last.position.x), y = c_.py(last.position.y);
    endMark(x, y, last.headingDeg, c, r);
    cairo_set_font_size(cr_, 11);
    cairo_move_to(cr_, x + r + 2, y - r - 2);
    c_.colour({1, 1, 1});
    cairo_show_text(cr_, std::to_string(robot.address).c_str());
  }

 private:
  Canvas &c_;
  cairo_t *cr_;
  const RenderOptions &options_;
};

// The picture's parts, for the legend that shows a sample of each.
struct Painters {
  Canvas &canvas;
  ArenaPainter &arena;
  TrackPainter &tracks;
  RobotMarks &marks;
};

// The symbols hold references to the painters, the canvas and the arena, so a key must be drawn
// while those are alive.
struct LegendKey {
  std::function<void(double x, double y)> symbol; // drawn centred on (x, y)
  std::string text;
};

// What is added here, and under which condition, must agree with legendKeyCount(): the picture's
// height is fixed from that count before these keys exist.
std::vector<LegendKey> legendKeys(cairo_t *cr, const Painters &painters, const ArenaSpec &spec,
                                  const RenderOptions &options, double tick) {
  Canvas &canvas = painters.canvas;
  std::vector<LegendKey> keys;
  const Rgb sample = robotRgb(0);
  // With LED colours no single colour stands for the robots' marks, so the samples are a neutral
  // grey.
  const Rgb mark = options.trackColour == TrackColour::Robot ? sample : Rgb{0.45, 0.45, 0.45};
  keys.push_back(
      {[&painters, mark](double x, double y) { painters.marks.startMark(x, y, mark, 7); }, "start"});
  keys.push_back({[&painters, mark](double x, double y) { painters.marks.endMark(x, y, 0, mark, 7); },
                  "end: body and heading"});
  // The tick is white: shown across a stretch of track on a patch of floor, as on the arena.
  keys.push_back({[cr, &canvas, &painters, &spec, sample](double x, double y) {
                    cairo_new_path(cr);
                    cairo_rectangle(cr, x - 12, y - 7, 24, 14);
                    canvas.colour(floorShade(spec.floorReflectance));
                    cairo_fill(cr);
                    canvas.trackStyle();
                    cairo_move_to(cr, x - 10, y);
                    cairo_line_to(cr, x + 10, y);
                    canvas.colour(sample, 0.9);
                    cairo_stroke(cr);
                    painters.tracks.tickMark(x, y, 1, 0);
                  },
                  "tick every " + describeSeconds(tick) + " of run time"});
  // Makes a symbol that draws a short piece of track. The colour and the dash choice are captured
  // by value, because they are parameters that are gone by the time the symbol is drawn.
  const auto trackLine = [cr, &canvas](Rgb c, bool dashed) {
    return [cr, &canvas, c, dashed](double x, double y) {
      canvas.trackStyle();
      const double dash[] = {4, 3};
      cairo_set_dash(cr, dash, dashed ? 2 : 0, 0);
      cairo_new_path(cr);
      cairo_move_to(cr, x - 12, y);
      cairo_line_to(cr, x + 12, y);
      canvas.colour(c, 0.9);
      cairo_stroke(cr);
      cairo_set_dash(cr, nullptr, 0, 0);
    };
  };
  if (options.trackColour == TrackColour::Robot) {
    keys.push_back({trackLine(sample, false), "track, in the robot's colour"});
  } else {
    keys.push_back({trackLine({1, 0, 0}, false), "track, in its LED's colour"});
    keys.push_back({trackLine(kDarkLed, true), "track, LED dark"});
  }
  keys.push_back({[cr, &canvas](double x, double y) {
                    cairo_new_path(cr);
                    cairo_move_to(cr, x - 12, y);
                    cairo_line_to(cr, x + 12, y);
                    canvas.wallStyle();
                    cairo_stroke(cr);
                    cairo_set_dash(cr, nullptr, 0, 0);
                  },
                  spec.walls ? "wall" : "table edge (no walls)"});
  const auto swatch = [cr, &canvas](Rgb fill) {
    return [cr, &canvas, fill](double x, double y) {
      cairo_new_path(cr);
      cairo_rectangle(cr, x - 10, y - 6, 20, 12);
      canvas.colour(fill);
      cairo_fill_preserve(cr);
      canvas.colour({0.2, 0.18, 0.15});
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
    };
  };
  if (!spec.obstacles.empty()) keys.push_back({swatch(kObstacle), "obstacle"});
  char text[96];
  std::snprintf(text, sizeof text, "floor, reflectance %g", spec.floorReflectance);
  keys.push_back({swatch(floorShade(spec.floorReflectance)), text});
  // The set gives patches of equal reflectance one shared key and lists the shades from dark to
  // light.
  std::set<double> patches;
  for (const auto &p : spec.floorPatches) patches.insert(p.reflectance);
  for (const double r : patches) {
    std::snprintf(text, sizeof text, "floor patch, reflectance %g%s", r,
                  r < spec.floorReflectance ? " (darker)" : " (lighter)");
    keys.push_back({swatch(floorShade(r)), text});
  }
  if (!spec.lights.empty())
    keys.push_back({[&painters](double x, double y) { painters.arena.lampMark(x, y, 7); }, "lamp"});
  return keys;
}

std::string robotLegendLineOf(const RobotSummary &r) {
  char line[160];
  // The share lost is taken over answers given and lost together: 95 given and 5 lost read "5.0%
  // lost". With none given, words replace the percentage, which also avoids 0 / 0 for a robot that
  // was never addressed.
  const std::uint64_t exchanges = r.answersGiven + r.answersLost;
  char lost[32];
  if (r.answersGiven == 0) {
    std::snprintf(lost, sizeof lost, "%s", exchanges == 0 ? "never addressed" : "never answered");
  } else {
    std::snprintf(lost, sizeof lost, "%.1f%% lost",
                  100.0 * static_cast<double>(r.answersLost) / static_cast<double>(exchanges));
  }
  std::snprintf(line, sizeof line, "%5u  %7.2f m  %3u %-4s  %s%s", static_cast<unsigned>(r.address),
                r.distanceMm / 1000, r.collisions, r.collisions == 1 ? "hit" : "hits", lost,
                r.fallen ? "  fell" : "");
  return line;
}

double legendHeight(std::size_t keys, std::size_t robots) {
  // The rows that legend() steps through: 1.5 for the summary, one per key, 0.5 of a gap, one for
  // the table's heading and one per robot, with half a row to spare. For 8 keys and 5 robots that
  // is 12 + 18 * 16.5 = 309 pixels.
  return 12 + kLegendRow * (2.5 + static_cast<double>(keys) + 1 + static_cast<double>(robots));
}

std::size_t legendKeyCount(const ArenaSpec &spec, const RenderOptions &options) {
  std::set<double> patches;
  for (const auto &p : spec.floorPatches) patches.insert(p.reflectance);
  // As legendKeys() makes them: marks, ticks, tracks, wall, obstacle, floor, patches, lamp.
  const std::size_t tracks = options.trackColour == TrackColour::Robot ? 1 : 2;
  // A walled arena with no obstacles, patches or lamps, drawn in robot colours, has 3 + 1 + 1 + 1
  // = 6 keys; LED colours make it 7. A key added to legendKeys() has to be added here as well.
  return std::size_t{3} + tracks + 1 + (spec.obstacles.empty() ? 0U : 1U) + 1 + patches.size() +
         (spec.lights.empty() ? 0U : 1U);
}

// (x, y) is the baseline of the first line of text, and y moves down row by row from there. Row
// steps changed here must be changed in legendHeight() too.
void legend(cairo_t *cr, const Painters &painters, const ArenaSpec &spec, const RunSummary &run,
            const RenderOptions &options, double tick, double x, double y) {
  cairo_set_source_rgb(cr, kText.r, kText.g, kText.b);
  cairo_set_font_size(cr, 12);
  char line[160];
  std::snprintf(line, sizeof line, "%.1f s simulated, %zu robots", run.duration, run.robots.size());
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, line);
  y += kLegendRow * 1.5;
  for (const LegendKey &key : legendKeys(cr, painters, spec, options, tick)) {
    // The symbol is centred 4 pixels above the text's baseline. It leaves its own colour in the
    // context, which is why the text colour is set again after it.
    key.symbol(x + 14, y - 4);
    cairo_set_source_rgb(cr, kText.r, kText.g, kText.b);
    cairo_set_font_size(cr, 11);
    cairo_move_to(cr, x + 34, y);
    cairo_show_text(cr, key.text.c_str());
    y += kLegendRow;
  }
  y += kLegendRow * 0.5;
  cairo_set_font_size(cr, 11);
  cairo_set_source_rgb(cr, kText.r, kText.g, kText.b);
  cairo_move_to(cr, x + 14, y);
  cairo_show_text(cr, "robot  distance   collisions  radio");
  y += kLegendRow;
  for (std::size_t i = 0; i < run.robots.size(); ++i) {
    const RobotSummary &r = run.robots[i];
    const Rgb c = painters.marks.markColour(r, i);
    cairo_new_path(cr);
    cairo_arc(cr, x + 5, y - 4, 5, 0, 2 * std::numbers::pi);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, kText.r, kText.g, kText.b);
    cairo_move_to(cr, x + 14, y);
    cairo_show_text(cr, robotLegendLineOf(r).c_str());
    y += kLegendRow;
  }
}

void draw(cairo_t *cr, const ArenaSpec &spec, const RunSummary &run, const RenderOptions &options, double top,
          double scale) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  if (!options.title.empty()) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 16);
    cairo_move_to(cr, kMargin, kMargin + 14);
    cairo_show_text(cr, options.title.c_str());
  }
  Canvas canvas(cr, spec, scale, kMargin, top);
  ArenaPainter arena(canvas);
  TrackPainter tracks(canvas, options);
  RobotMarks marks(canvas, options);
  // One value serves both the strokes on the tracks and the legend's text, so the two agree. Zero
  // or a negative option asks for automatic spacing.
  const double tick = options.timeTickSeconds > 0 ? options.timeTickSeconds : tickSpacing(run.duration);
  arena.arena();
  // Separate passes over the robots, so that no track hides another robot's ticks and no track or
  // tick hides a mark.
  for (std::size_t i = 0; i < run.robots.size(); ++i) tracks.track(run.robots[i], i);
  for (const auto &robot : run.robots) tracks.ticks(robot, tick);
  for (std::size_t i = 0; i < run.robots.size(); ++i) marks.marks(run.robots[i], i);
  arena.scaleBar();
  if (options.legend)
    legend(cr, Painters{canvas, arena, tracks, marks}, spec, run, options, tick,
           kMargin + spec.width * scale + kMargin, top + 12);
}

} // namespace

std::optional<TrackColour> trackColourNamed(std::string_view name) {
  if (name == "robot") return TrackColour::Robot;
  if (name == "led") return TrackColour::Led;
  return std::nullopt;
}

std::array<double, 3> robotColour(std::size_t index) {
  // Hues a golden angle apart, so that any few neighbours differ clearly; three lightness steps for
  // the robots whose hues come close again.
  const double hue = std::fmod(0.07 + 0.618033988749895 * static_cast<double>(index), 1.0) * 6;
  // Index 0, 3, 6 and so on are strong and bright, 1, 4, 7 paler and 2, 5, 8 darker.
  const double saturation = index % 3 == 1 ? 0.55 : 0.8;
  const double value = index % 3 == 2 ? 0.8 : 1.0;
  // The usual conversion from hue, saturation and value: the whole part of hue picks one of six
  // sectors of the colour wheel and f is the place within it. Index 0 has hue 0.42, so p = 0.2, t
  // = 0.536, and sector 0 returns {1, 0.536, 0.2}, an orange.
  const double f = hue - std::floor(hue);
  const double p = value * (1 - saturation), q = value * (1 - saturation * f),
               t = value * (1 - saturation * (1 - f));
  switch (static_cast<int>(hue) % 6) {
  case 0:
    return {value, t, p};
  case 1:
    return {q, value, p};
  case 2:
    return {p, value, t};
  case 3:
    return {p, q, value};
  case 4:
    return {t, p, value};
  default:
    return {value, p, q};
  }
}

bool renderRun(const ArenaSpec &spec, const RunSummary &run, const std::filesystem::path &path,
               ImageFormat format, const RenderOptions &options, std::string *error) {
  // Nothing is written yet: a file already there stays.
  auto failed = [&](const std::string &why) {
    if (error) *error = path.string() + ": " + why;
    return false;
  };
  if (!std::isfinite(options.pixelsPerMm) || options.pixelsPerMm <= 0)
    return failed("pixelsPerMm must be a positive number");
  const double top = kMargin + (options.title.empty() ? 0 : kTitleHeight);
  const double legendWidth = options.legend ? kLegendWidth : 0;
  const double legend = options.legend ? legendHeight(legendKeyCount(spec, options), run.robots.size()) : 0;
  // An arena too large for the picture at the asked scale is drawn smaller, to fit.
  const double scale =
      std::min({options.pixelsPerMm, kMaxArenaSide / spec.width, kMaxArenaSide / spec.height});
  // An infinite side gives a scale of 0 and a negative side a negative one; both stop here, before
  // a size is computed from them.
  if (!(scale > 0) || !std::isfinite(scale)) return failed("the arena cannot be drawn at any scale");
  const double width = std::ceil(kMargin + spec.width * scale + kMargin + legendWidth);
  // Arena and legend stand side by side, so the taller decides; the arena's column includes the
  // row for the scale bar.
  const double height = std::ceil(top + std::max(spec.height * scale + kScaleRow, legend) + kMargin);
  // With the arena held to kMaxArenaSide the width stays near 4436 pixels at most, so it is the
  // legend's rows that can pass the limit, at 18 pixels each after about 1100 robots.
  if (width > kMaxSide || height > kMaxSide)
    return failed("picture too large: the legend holds too many robots");

  CairoFile file(path, format, width, height);
  // Without a context there is nothing to draw on, but finish() is still called, since it reports
  // why.
  if (file.context()) draw(file.context(), spec, run, options, top, scale);
  return file.finish(error);
}

// Hands out the very text that the legend prints, so that a listing elsewhere and the picture
// cannot differ.
std::string robotLegendLine(const RobotSummary &robot) { return robotLegendLineOf(robot); }

} // namespace swarmlink::sim
