/*
 * Draws a run with cairo as a PNG or SVG picture: the arena, each robot's track in its LED
 * colours, marks at start and end, and a legend if asked for. renderRun works out the size, makes
 * the surface and hands a context to draw, which paints from the bottom layer up; Painter turns
 * arena millimetres into picture positions. A PNG is written from memory after drawing, while an
 * SVG surface writes to the path itself. Each failure leaves through one lambda that reports it
 * and removes the file.
 */
#include "render.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

namespace swarmlink::sim {

namespace {

struct SurfaceDeleter {
  void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t *c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

struct Rgb {
  double r, g, b;
};

// Layout lengths are in picture units, not millimetres: they stay the same whatever the scale.
constexpr double kMargin = 20;
constexpr double kTitleHeight = 28;
constexpr double kLegendWidth = 230;
constexpr double kLegendRow = 18;
constexpr double kMaxSide = 20000; // cairo refuses image surfaces above 32767 pixels a side
constexpr Rgb kDarkLed{0.55, 0.55, 0.55};
constexpr Rgb kWall{0.85, 0.85, 0.85};
constexpr Rgb kObstacle{0.62, 0.57, 0.50};

// The floor is drawn dark, so that the tracks read like the LEDs that drew them.
Rgb floorShade(double reflectance) {
  // 0 gives 0.05, 500 gives 0.175 and 1000 gives 0.3; values outside that range are clamped.
  const double v = 0.05 + 0.25 * std::clamp(reflectance, 0.0, 1000.0) / 1000;
  return {v, v, v * 1.05};
}

// Full brightness in the LED's hue: a dim LED still draws a visible track.
Rgb ledColour(const std::array<std::uint8_t, 3> &c) {
  // {50, 25, 0} has top 50 and becomes {1, 0.5, 0}. All zero would divide by zero, so it takes the
  // grey of a dark LED.
  const double top = std::max({c[0], c[1], c[2]});
  if (top <= 0) return kDarkLed;
  return {c[0] / top, c[1] / top, c[2] / top};
}

// Borrows the context and the arena, so both must outlive it. Colour, line width and dash stay set
// in the context between calls, which is why a step that changes the dash puts it back.
class Painter {
 public:
  Painter(cairo_t *cr, const ArenaSpec &spec, double scale, double left, double top)
      : cr_(cr), spec_(spec), scale_(scale), left_(left), top_(top) {}

  double px(double x) const { return left_ + x * scale_; }
  // Arena y grows upwards, cairo's downwards. With height 1000, scale 0.5 and top 48, y = 0 lands
  // at 548 and y = 1000 at 48.
  double py(double y) const { return top_ + (spec_.height - y) * scale_; }

  void colour(Rgb c, double alpha = 1) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha); }

  // Leaves the shape as the current path for the caller to fill or stroke. Starting a new path
  // matters: with a point left over, the outline would be joined to it by a line.
  void shapePath(const Shape &shape) {
    cairo_new_path(cr_);
    if (const auto *c = std::get_if<Circle>(&shape)) {
      cairo_arc(cr_, px(c->centre.x), py(c->centre.y), c->radius * scale_, 0, 2 * std::numbers::pi);
      return;
    }
    for (const auto &p : std::get<Polygon>(shape).points) cairo_line_to(cr_, px(p.x), py(p.y));
    cairo_close_path(cr_);
  }

  void arena() {
    cairo_rectangle(cr_, px(0), py(spec_.height), spec_.width * scale_, spec_.height * scale_);
    colour(floorShade(spec_.floorReflectance));
    cairo_fill(cr_);
    for (const auto &patch : spec_.floorPatches) {
      shapePath(patch.shape);
      colour(floorShade(patch.reflectance));
      cairo_fill(cr_);
    }
    for (const auto &light : spec_.lights) {
      // 25 mm, but at least 3 units, so that a small scale keeps the light visible.
      const double x = px(light.position.x), y = py(light.position.y), r = std::max(3.0, 25 * scale_);
      cairo_new_path(cr_);
      cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
      colour({1.0, 0.85, 0.2}, 0.8);
      cairo_fill(cr_);
    }
    for (const auto &o : spec_.obstacles) {
      shapePath(o.shape);
      colour(kObstacle);
      cairo_fill_preserve(cr_);
      colour({0.2, 0.18, 0.15});
      cairo_set_line_width(cr_, 1.5);
      cairo_stroke(cr_);
    }
    cairo_rectangle(cr_, px(0), py(spec_.height), spec_.width * scale_, spec_.height * scale_);
    colour(kWall);
    if (spec_.walls) {
      cairo_set_line_width(cr_, 4);
    } else {
      // A table without walls: its edge is a cliff, drawn thin and dashed.
      const double dash[] = {6, 4};
      cairo_set_dash(cr_, dash, 2, 0);
      cairo_set_line_width(cr_, 1.5);
    }
    cairo_stroke(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
  }

  // The track in runs of one colour: segment i -> i+1 wears the colour the LED had at point i.
  void track(const RobotRecord &robot) {
    const auto &t = robot.track;
    cairo_set_line_width(cr_, 2);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
    std::size_t start = 0;
    while (start + 1 < t.size()) {
      // Colours A A B B: the first run goes from point 0 to 2 in A, the next from 2 to 3 in B.
      // Runs share their end point, so the line has no gap, and the last point's colour draws no
      // segment. A track of one point draws nothing.
      std::size_t end = start + 1;
      while (end + 1 < t.size() && t[end].colour == t[start].colour) ++end;
      cairo_new_path(cr_);
      cairo_move_to(cr_, px(t[start].position.x), py(t[start].position.y));
      for (std::size_t i = start + 1; i <= end; ++i)
        cairo_line_to(cr_, px(t[i].position.x), py(t[i].position.y));
      const bool dark = t[start].colour == std::array<std::uint8_t, 3>{0, 0, 0};
      const double dash[] = {4, 3};
      cairo_set_dash(cr_, dash, dark ? 2 : 0, 0);
      colour(ledColour(t[start].colour), 0.9);
      cairo_stroke(cr_);
      start = end;
    }
    cairo_set_dash(cr_, nullptr, 0, 0);
  }

  void marks(const RobotRecord &robot) {
    if (robot.track.empty()) return;
    const double r = std::max(3.0, kRobotRadiusMm * scale_);
    const TrackPoint &first = robot.track.front();
    cairo_new_path(cr_);
    cairo_arc(cr_, px(first.position.x), py(first.position.y), r, 0, 2 * std::numbers::pi);
    colour({1, 1, 1}, 0.8);
    cairo_set_line_width(cr_, 1.5);
    cairo_stroke(cr_);

    const TrackPoint &last = robot.track.back();
    const double x = px(last.position.x), y = py(last.position.y);
    cairo_new_path(cr_);
    cairo_arc(cr_, x, y, r, 0, 2 * std::numbers::pi);
    colour(ledColour(last.colour));
    cairo_fill_preserve(cr_);
    colour({0, 0, 0});
    cairo_set_line_width(cr_, 1);
    cairo_stroke(cr_);
    const double h = last.headingDeg * std::numbers::pi / 180;
    cairo_move_to(cr_, x, y);
    // Minus, because y grows downwards in the picture: heading 90 gives (x, y - r), which points
    // up.
    cairo_line_to(cr_, x + r * std::cos(h), y - r * std::sin(h));
    cairo_set_line_width(cr_, 2);
    cairo_stroke(cr_);

    cairo_set_font_size(cr_, 11);
    cairo_move_to(cr_, x + r + 2, y - r - 2);
    colour({1, 1, 1});
    cairo_show_text(cr_, std::to_string(robot.address).c_str());
  }

 private:
  cairo_t *cr_;
  const ArenaSpec &spec_;
  double scale_, left_, top_;
};

// x and y give the left edge and the baseline of the first line. The heading takes 1 + 1.5 rows
// and each robot one more; renderRun reserves that height, so a change to the rows here must be
// made there too.
void legend(cairo_t *cr, const RunRecord &run, double x, double y) {
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_set_font_size(cr, 12);
  char line[160];
  std::snprintf(line, sizeof line, "%.1f s simulated", run.duration);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, line);
  y += kLegendRow;
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, "o start   \xE2\x97\x8F end   - - LED dark");
  y += kLegendRow * 1.5;
  cairo_set_font_size(cr, 11);
  for (const auto &r : run.robots) {
    const Rgb c = r.track.empty() ? kDarkLed : ledColour(r.track.back().colour);
    cairo_new_path(cr);
    cairo_arc(cr, x + 5, y - 4, 5, 0, 2 * std::numbers::pi);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // 3 lost beside 57 given is 100 * 3 / 60 = 5.0%; with no exchanges it prints 0.0 instead of
    // dividing by zero. snprintf cuts a line that would exceed the buffer.
    std::snprintf(line, sizeof line, "%5u  %6.2f m  %3u hits  %5.1f%% lost%s",
                  static_cast<unsigned>(r.address), r.distanceMm / 1000, r.collisions,
                  r.answersGiven + r.answersLost > 0 ? 100.0 * static_cast<double>(r.answersLost) /
                                                           static_cast<double>(r.answersGiven + r.answersLost)
                                                     : 0.0,
                  r.fallen ? "  fell" : "");
    cairo_move_to(cr, x + 14, y);
    cairo_show_text(cr, line);
    y += kLegendRow;
  }
}

void draw(cairo_t *cr, const ArenaSpec &spec, const RunRecord &run, const RenderOptions &options, double top,
          double scale) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // marks and legend set only the font size, so the face must be chosen before them.
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  if (!options.title.empty()) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 16);
    cairo_move_to(cr, kMargin, kMargin + 14);
    cairo_show_text(cr, options.title.c_str());
  }
  Painter painter(cr, spec, scale, kMargin, top);
  painter.arena();
  for (const auto &robot : run.robots) painter.track(robot);
  // A second loop, so that no robot's track crosses another's marks.
  for (const auto &robot : run.robots) painter.marks(robot);
  if (options.legend) legend(cr, run, kMargin + spec.width * scale + kMargin, top + 12);
}

} // namespace

// Only the last extension counts, in upper or lower case: run.PNG is a PNG, while run.svg.gz gives
// nullopt, as does a name without an extension.
std::optional<ImageFormat> imageFormatForPath(const std::filesystem::path &path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".svg") return ImageFormat::Svg;
  return std::nullopt;
}

bool renderRun(const ArenaSpec &spec, const RunRecord &run, const std::filesystem::path &path,
               ImageFormat format, const RenderOptions &options, std::string *error) {
  auto failed = [&](const std::string &why) {
    if (error) *error = path.string() + ": " + why;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return false;
  };
  const double scale = options.pixelsPerMm;
  if (!std::isfinite(scale) || scale <= 0) return failed("pixelsPerMm must be a positive number");
  const double top = kMargin + (options.title.empty() ? 0 : kTitleHeight);
  // Three robots need 12 + 18 * (2.5 + 3) = 111 units, which sets the picture's height when the
  // arena is lower than that.
  const double legendHeight =
      options.legend ? 12 + kLegendRow * (2.5 + static_cast<double>(run.robots.size())) : 0;
  const double width =
      std::ceil(kMargin + spec.width * scale + kMargin + (options.legend ? kLegendWidth : 0));
  const double height = std::ceil(top + std::max(spec.height * scale, legendHeight) + kMargin);
  // Checked before the sizes are cast to int and before a surface is made.
  if (width > kMaxSide || height > kMaxSide) return failed("picture too large; lower pixelsPerMm");

  Surface surface;
  if (format == ImageFormat::Png) {
    surface.reset(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
  } else {
    surface.reset(cairo_svg_surface_create(path.c_str(), width, height));
  }
  // Cairo returns a surface in an error state rather than null, so the status tells.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return failed(cairo_status_to_string(cairo_surface_status(surface.get())));
  {
    // The inner scope releases the context before the surface is written or finished.
    Context cr(cairo_create(surface.get()));
    draw(cr.get(), spec, run, options, top, scale);
    // An error sticks to the context, so one check after drawing covers the calls made on it.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
      return failed(cairo_status_to_string(cairo_status(cr.get())));
  }
  if (format == ImageFormat::Png) {
    const cairo_status_t status = cairo_surface_write_to_png(surface.get(), path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) return failed(cairo_status_to_string(status));
  } else {
    // The SVG is written as it is drawn; finishing flushes it and reports a write error.
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
      return failed(cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  return true;
}

} // namespace swarmlink::sim
