#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

namespace swarmlink::sim {

namespace {

struct Rgb {
  double r, g, b;
};

// Eight colours that read apart on white, for the eight proximity sensors at most.
constexpr Rgb kSeriesColours[] = {{0.12, 0.47, 0.71}, {1.00, 0.50, 0.05}, {0.17, 0.63, 0.17},
                                  {0.84, 0.15, 0.16}, {0.58, 0.40, 0.74}, {0.55, 0.34, 0.29},
                                  {0.89, 0.47, 0.76}, {0.50, 0.50, 0.50}};
constexpr Rgb kAxis{0.15, 0.15, 0.15};
constexpr Rgb kGrid{0.88, 0.88, 0.88};
constexpr Rgb kCollision{0.85, 0.1, 0.1};

constexpr double kLeft = 80; // room for the vertical axis' numbers and its label
// The legend beside the panels: a key, its name, margins; as wide as its longest name needs.
constexpr double kLegendKey = 50;
constexpr double kLegendMargin = 24;
constexpr double kLegendFont = 11;
constexpr double kTop = 44;      // the title
constexpr double kPanelGap = 56; // the time axis' numbers under each panel
constexpr double kBottom = 30;

struct Series {
  std::string name;
  Rgb colour;
  bool dashed = false;
  std::function<double(const RecordedSample &)> value;
  double width = 1.6;
  double opacity = 1;
  // A value that wraps (a heading, every 360 degrees): the line breaks where it jumps by more
  // than half of this, rather than crossing the panel as though the robot had spun.
  double wrapsEvery = 0;
};

// What the commanded speed is drawn as: a wide pale band that the actual speed runs inside, so that
// both show where they agree.
constexpr double kCommandedWidth = 7;
constexpr double kCommandedOpacity = 0.35;
// The ground sensors often read the same: each line is narrower than the one before it, so that
// lines that lie on one another show as stripes of every colour.
constexpr double kGroundWidths[] = {11, 7.5, 4.3, 1.6};

struct Panel {
  std::string unit; // the vertical axis' label
  std::vector<Series> series;
};

std::vector<Panel> panelsFor(PlotSignal what) {
  switch (what) {
  case PlotSignal::Proximity: {
    Panel p{"proximity (counts: 0 nothing, ~1000 touching)", {}};
    static constexpr const char *kWhere[] = {"ahead", "front right", "right", "back right",
                                             "back",  "back left",   "left",  "front left"};
    for (std::size_t k = 0; k < kProximityCount; ++k)
      p.series.push_back({"prox" + std::to_string(k) + " " + kWhere[k], kSeriesColours[k], false,
                          [k](const RecordedSample &s) { return static_cast<double>(s.proximity[k]); }});
    return {p};
  }
  case PlotSignal::Speeds:
    return {
        {"wheel speed (mm/s)",
         {{"left, commanded (band)", kSeriesColours[0], false,
           [](const RecordedSample &s) { return s.leftSpeed * kWheelSpeedUnitMmPerS; }, kCommandedWidth,
           kCommandedOpacity},
          {"right, commanded (band)", kSeriesColours[1], false,
           [](const RecordedSample &s) { return s.rightSpeed * kWheelSpeedUnitMmPerS; }, kCommandedWidth,
           kCommandedOpacity},
          {"left, actual", kSeriesColours[0], false, [](const RecordedSample &s) { return s.leftMmPerS; }},
          {"right, actual", kSeriesColours[1], false,
           [](const RecordedSample &s) { return s.rightMmPerS; }}}}};
  case PlotSignal::Pose:
    return {{"position (mm)",
             {{"x", kSeriesColours[0], false, [](const RecordedSample &s) { return s.position.x; }},
              {"y", kSeriesColours[1], false, [](const RecordedSample &s) { return s.position.y; }}}},
            {"heading (degrees, counter-clockwise from +x)",
             {{"heading", kSeriesColours[2], false, [](const RecordedSample &s) { return s.headingDeg; }, 1.6,
               1, 360}}}};
  case PlotSignal::Ground: {
    Panel p{"ground reflection (counts: 0 the table's edge)", {}};
    static constexpr const char *kWhere[] = {"left", "centre left", "centre right", "right"};
    for (std::size_t k = 0; k < kGroundCount; ++k)
      p.series.push_back({"ground" + std::to_string(k) + " " + kWhere[k], kSeriesColours[k], false,
                          [k](const RecordedSample &s) { return static_cast<double>(s.ground[k]); },
                          kGroundWidths[k]});
    return {p};
  }
  case PlotSignal::Battery:
    return {{"battery (raw counts: 780 empty, 934 full)",
             {{"battery", kSeriesColours[0], false, [](const RecordedSample &s) { return s.batteryAdc; }}}}};
  }
  return {};
}

// Round steps (1, 2 or 5 times a power of ten) for about `count` ticks over lo..hi.
double tickStep(double lo, double hi, int count) {
  const double raw = std::max((hi - lo) / count, 1e-9);
  const double decade = std::pow(10, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0})
    if (m * decade >= raw) return m * decade;
  return 10 * decade;
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::abs(v) < 1e-9 ? 0.0 : v);
  return text;
}

void colour(cairo_t *cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void textAt(cairo_t *cr, const std::string &text, double x, double y, double alignX) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  cairo_move_to(cr, x - alignX * e.x_advance, y);
  cairo_show_text(cr, text.c_str());
}

// A series thinned to what the plot can show: for each column of pixels the first, the lowest, the
// highest and the last value, in time order, so that no spike is lost and a long run stays small.
std::vector<std::pair<double, double>> envelope(const std::vector<RecordedSample> &samples,
                                                const Series &series, double t0, double t1, double columns) {
  std::vector<std::pair<double, double>> points;
  const double perColumn = (t1 - t0) / std::max(columns, 1.0);
  std::size_t i = 0;
  while (i < samples.size()) {
    const auto column = std::floor((samples[i].time - t0) / perColumn);
    std::size_t end = i;
    std::size_t lo = i, hi = i;
    while (end < samples.size() && std::floor((samples[end].time - t0) / perColumn) == column) {
      if (series.value(samples[end]) < series.value(samples[lo])) lo = end;
      if (series.value(samples[end]) > series.value(samples[hi])) hi = end;
      ++end;
    }
    std::vector<std::size_t> picks{i, lo, hi, end - 1};
    std::sort(picks.begin(), picks.end());
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    for (const std::size_t k : picks) points.emplace_back(samples[k].time, series.value(samples[k]));
    i = end;
  }
  return points;
}

void drawPanel(cairo_t *cr, const Panel &panel, const std::vector<RecordedSample> &samples,
               const std::vector<double> &collisions, double t0, double t1, double x0, double y0, double w,
               double h) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const Series &s : panel.series)
    for (const RecordedSample &sample : samples) {
      lo = std::min(lo, s.value(sample));
      hi = std::max(hi, s.value(sample));
    }
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
  }
  const double yStep = tickStep(lo, hi, 5);
  lo = yStep * std::floor(lo / yStep);
  hi = yStep * std::ceil(hi / yStep);
  const auto sx = [&](double t) { return x0 + (t - t0) / (t1 - t0) * w; };
  const auto sy = [&](double v) { return y0 + h - (v - lo) / (hi - lo) * h; };

  cairo_set_font_size(cr, 11);
  // The grid and the numbers of both axes.
  cairo_set_line_width(cr, 1);
  const int yTicks = static_cast<int>(std::lround((hi - lo) / yStep));
  for (int k = 0; k <= yTicks; ++k) {
    const double v = lo + k * yStep;
    colour(cr, kGrid);
    cairo_move_to(cr, x0, sy(v));
    cairo_line_to(cr, x0 + w, sy(v));
    cairo_stroke(cr);
    colour(cr, kAxis);
    textAt(cr, number(v), x0 - 6, sy(v) + 4, 1);
  }
  const double tStep = tickStep(t0, t1, 10);
  const double firstTick = tStep * std::ceil(t0 / tStep);
  for (int k = 0; firstTick + k * tStep <= t1 + 1e-9; ++k) {
    const double t = firstTick + k * tStep;
    colour(cr, kGrid);
    cairo_move_to(cr, sx(t), y0);
    cairo_line_to(cr, sx(t), y0 + h);
    cairo_stroke(cr);
    colour(cr, kAxis);
    cairo_move_to(cr, sx(t), y0 + h);
    cairo_line_to(cr, sx(t), y0 + h + 5);
    cairo_stroke(cr);
    textAt(cr, number(t), sx(t), y0 + h + 18, 0.5);
  }
  textAt(cr, "time (s)", x0 + w, y0 + h + 34, 1);
  // The vertical axis' label, turned to run up the side.
  cairo_save(cr);
  cairo_move_to(cr, x0 - 58, y0 + h / 2);
  cairo_rotate(cr, -std::numbers::pi / 2);
  cairo_text_extents_t e;
  cairo_text_extents(cr, panel.unit.c_str(), &e);
  cairo_rel_move_to(cr, -e.x_advance / 2, 0);
  cairo_show_text(cr, panel.unit.c_str());
  cairo_restore(cr);

  for (const double t : collisions) {
    const double dash[] = {3, 3};
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_source_rgba(cr, kCollision.r, kCollision.g, kCollision.b, 0.7);
    cairo_move_to(cr, sx(t), y0);
    cairo_line_to(cr, sx(t), y0 + h);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }

  cairo_save(cr);
  cairo_rectangle(cr, x0, y0, w, h);
  cairo_clip(cr);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (const Series &s : panel.series) {
    const auto points = envelope(samples, s, t0, t1, w);
    cairo_new_path(cr);
    std::optional<double> previous;
    for (const auto &[t, v] : points) {
      const bool wrapped = s.wrapsEvery > 0 && previous && std::abs(v - *previous) > s.wrapsEvery / 2;
      if (wrapped) {
        cairo_move_to(cr, sx(t), sy(v));
      } else {
        cairo_line_to(cr, sx(t), sy(v));
      }
      previous = v;
    }
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, s.dashed ? 2 : 0, 0);
    cairo_set_line_width(cr, s.width);
    cairo_set_source_rgba(cr, s.colour.r, s.colour.g, s.colour.b, s.opacity);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
  cairo_set_dash(cr, nullptr, 0, 0);

  // The axes over everything, two pixels wide on whole coordinates so that they are crisp.
  colour(cr, kAxis);
  cairo_set_line_width(cr, 2);
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x0, y0 + h);
  cairo_line_to(cr, x0 + w, y0 + h);
  cairo_stroke(cr);

  // The legend beside the panel.
  double ly = y0 + 12;
  cairo_set_font_size(cr, kLegendFont);
  std::vector<Series> keys = panel.series;
  if (!collisions.empty()) keys.push_back({"collision", kCollision, true, {}});
  for (const Series &s : keys) {
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, s.dashed ? 2 : 0, 0);
    cairo_set_line_width(cr, std::max(2.0, s.width));
    cairo_set_source_rgba(cr, s.colour.r, s.colour.g, s.colour.b, s.opacity);
    cairo_move_to(cr, x0 + w + 16, ly - 4);
    cairo_line_to(cr, x0 + w + 44, ly - 4);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    colour(cr, kAxis);
    cairo_move_to(cr, x0 + w + 50, ly);
    cairo_show_text(cr, s.name.c_str());
    ly += std::max(17.0, s.width + 9);
  }
}

// The legend's width: its longest name and the key before it.
double legendWidth(cairo_t *cr, const std::vector<Panel> &panels) {
  cairo_set_font_size(cr, kLegendFont);
  double widest = 0;
  for (const Panel &panel : panels) {
    for (const Series &s : panel.series) {
      cairo_text_extents_t e;
      cairo_text_extents(cr, s.name.c_str(), &e);
      widest = std::max(widest, e.x_advance);
    }
  }
  cairo_text_extents_t e;
  cairo_text_extents(cr, "collision", &e);
  return kLegendKey + std::max(widest, e.x_advance) + kLegendMargin;
}

} // namespace

std::optional<PlotSignal> plotSignalNamed(std::string_view name) {
  if (name == "proximity") return PlotSignal::Proximity;
  if (name == "speeds") return PlotSignal::Speeds;
  if (name == "pose") return PlotSignal::Pose;
  if (name == "ground") return PlotSignal::Ground;
  if (name == "battery") return PlotSignal::Battery;
  return std::nullopt;
}

bool plotRobot(const RecordReader &record, std::uint16_t address, PlotSignal what, TimeWindow window,
               const std::filesystem::path &path, ImageFormat format, const PlotOptions &options,
               std::string *error) {
  const std::vector<RecordedSample> samples = record.samples(address, window);
  if (samples.size() < 2) {
    if (error)
      *error = "the record holds " + std::string(samples.empty() ? "no samples" : "a single sample") +
               " of robot " + std::to_string(address) +
               (window.from > -1e300 || window.to < 1e300 ? " in that time" : "");
    return false;
  }
  std::vector<double> collisions;
  for (const RecordedEvent &e : record.events(address, window))
    if (e.kind == eventKindName(WorldEventKind::Collision)) collisions.push_back(e.time);
  const double t0 = samples.front().time;
  const double t1 = std::max(samples.back().time, t0 + 1e-3);
  const std::vector<Panel> panels = panelsFor(what);
  const double height =
      kTop + static_cast<double>(panels.size()) * (options.panelHeight + kPanelGap) + kBottom;

  CairoFile file(path, format, options.width, height);
  if (cairo_t *cr = file.context()) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    if (!options.title.empty()) {
      colour(cr, {0, 0, 0});
      cairo_set_font_size(cr, 15);
      cairo_move_to(cr, 20, 26);
      cairo_show_text(cr, options.title.c_str());
    }
    // The panels take all the width that the legend leaves.
    const double plotWidth = std::max(200.0, options.width - kLeft - legendWidth(cr, panels));
    double y = kTop;
    for (const Panel &panel : panels) {
      drawPanel(cr, panel, samples, collisions, t0, t1, kLeft, y, plotWidth, options.panelHeight);
      y += options.panelHeight + kPanelGap;
    }
  }
  return file.finish(error);
}

} // namespace swarmlink::sim
