// Pictures of a run: the arena (walls, obstacles, floor patches, lamps), each robot's track coloured
// by what its RGB LED showed along the way (a dashed grey where the LED was dark), a start mark and
// an end mark with the robot's body and heading, and a legend with the addresses.
#ifndef SWARMLINK_SIM_RENDER_H
#define SWARMLINK_SIM_RENDER_H

#include "world.h"

#include <filesystem>
#include <optional>
#include <string>

namespace swarmlink::sim {

enum class ImageFormat { Png, Svg };

struct RenderOptions {
  double pixelsPerMm = 0.5; // PNG pixels (SVG points) per millimetre of floor
  bool legend = true;
  std::string title; // drawn above the arena when not empty
};

// The format that the file name's extension asks for (".png", ".svg", any case), or nullopt.
std::optional<ImageFormat> imageFormatForPath(const std::filesystem::path &path);

// Draws the run into a new file at path. Returns false, with the reason in *error, when the
// drawing or the writing fails; a file that could not be completed is removed.
bool renderRun(const ArenaSpec &spec, const RunRecord &run, const std::filesystem::path &path,
               ImageFormat format, const RenderOptions &options = {}, std::string *error = nullptr);

} // namespace swarmlink::sim

#endif
