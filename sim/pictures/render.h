// Pictures of a run: the arena (walls, obstacles, floor patches, lamps), each robot's track in a
// colour of its own (or in the colours its RGB LED showed, on request), ticks along the tracks at
// even times, a start mark, an end mark with the robot's body and heading, a scale bar, and a
// legend that names every kind of thing drawn and each robot with its figures.
//
// The size of a picture does not grow with the run's length: the tracks are bounded
// (track-history.h) and the ticks are at most about a dozen a track.
#ifndef SWARMLINK_SIM_RENDER_H
#define SWARMLINK_SIM_RENDER_H

#include "cairo-file.h"
#include "run-summary.h"

#include <filesystem>
#include <optional>
#include <string>

namespace swarmlink::sim {

// Robot: each robot's track in a colour of its own, so that the tracks can be told apart.
// Led: each stretch of a track in the colour the robot's LED showed there (dashed grey where it was
// dark), for programs whose colours carry information.
enum class TrackColour { Robot, Led };

struct RenderOptions {
  // PNG pixels (SVG points) per millimetre of floor; lowered for an arena too large to draw at it.
  double pixelsPerMm = 0.5;
  bool legend = true;
  std::string title; // drawn above the arena when not empty
  TrackColour trackColour = TrackColour::Robot;
  double timeTickSeconds = 0; // ticks along the tracks at multiples of this; 0: about ten over the run
};

// "robot" or "led", as --track-colour takes them.
std::optional<TrackColour> trackColourNamed(std::string_view name);

// The colour that the pictures give the robot in place `index` of the arena, red, green and blue
// 0..1: well apart for neighbouring indexes, and light enough for the dark floor.
std::array<double, 3> robotColour(std::size_t index);

// A robot's line in the picture's legend: "1001     0.77 m    1 hit   0.0% lost".
std::string robotLegendLine(const RobotSummary &robot);

// Draws the run into a new file at path. Returns false, with the reason in *error, when the
// drawing or the writing fails; a file that could not be completed is removed.
bool renderRun(const ArenaSpec &spec, const RunSummary &run, const std::filesystem::path &path,
               ImageFormat format, const RenderOptions &options = {}, std::string *error = nullptr);

} // namespace swarmlink::sim

#endif
