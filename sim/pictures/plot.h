// Time plots of one robot's signals from the record of a run (sim/record/): proximity, wheel
// speeds, pose, ground sensors or battery over time, with axes in seconds and in the signal's units,
// a legend, and the robot's collisions marked. Drawn with cairo as the pictures of a run are.
#ifndef SWARMLINK_SIM_PLOT_H
#define SWARMLINK_SIM_PLOT_H

#include "cairo-file.h"
#include "record-reader.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace swarmlink::sim {

enum class PlotSignal { Proximity, Speeds, Pose, Ground, Battery };

// "proximity", "speeds", "pose", "ground" or "battery", as --what takes them.
std::optional<PlotSignal> plotSignalNamed(std::string_view name);

struct PlotOptions {
  double width = 1100;      // pixels (SVG points)
  double panelHeight = 280; // each panel: one unit on its vertical axis
  std::string title;        // above the first panel when not empty
};

// Draws the signal of the robot with this address over the window into a new file at path.
// False, with the reason in *error, when the record holds no samples of the robot in the window or
// the file cannot be written; a file that could not be completed is removed.
bool plotRobot(const RecordReader &record, std::uint16_t address, PlotSignal what, TimeWindow window,
               const std::filesystem::path &path, ImageFormat format, const PlotOptions &options = {},
               std::string *error = nullptr);

} // namespace swarmlink::sim

#endif
