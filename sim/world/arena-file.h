// Arena files: an ArenaSpec as JSON. Lengths in millimetres, angles in degrees.
//
//   {
//     "width": 2000, "height": 1500, "walls": true,
//     "floorReflectance": 850, "ambientLight": 200,
//     "obstacles": [
//       {"name": "pillar", "circle": {"x": 500, "y": 1000, "radius": 90}},
//       {"name": "crate", "rectangle": {"x": 1400, "y": 400, "width": 300, "height": 160, "angle": 30}},
//       {"name": "wedge", "polygon": [[1500, 1100], [1750, 1250], [1500, 1300]]}
//     ],
//     "floorPatches": [{"reflectance": 120, "circle": {"x": 1000, "y": 750, "radius": 150}}],
//     "lights": [{"x": 1000, "y": 1400, "intensity": 2500}],
//     "robots": [{"address": 1001, "x": 300, "y": 300, "heading": 0,
//                 "selector": 3, "battery": 930, "answerLoss": 0.05}]
//   }
//
// An obstacle or floor patch has exactly one of "circle", "rectangle" (angle optional) or "polygon";
// a robot needs "address", "x" and "y". Every other key is optional and defaults to the value of a
// default-constructed ArenaSpec / RobotPlacement (an obstacle's name to "obstacle <index>").
// Unknown keys are refused, so that a typing error does not go unseen.
#ifndef SWARMLINK_SIM_ARENA_FILE_H
#define SWARMLINK_SIM_ARENA_FILE_H

#include "arena.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace swarmlink::sim {

// The arena, or nullopt with the reason in *error (where in the document, and what is wrong).
// A parsed arena has also passed validateArena().
std::optional<ArenaSpec> parseArena(std::string_view json, std::string *error = nullptr);
std::optional<ArenaSpec> loadArenaFile(const std::filesystem::path &path, std::string *error = nullptr);

// The arena in the same format, so that parseArena(arenaToJson(s)) == s.
std::string arenaToJson(const ArenaSpec &spec);

} // namespace swarmlink::sim

#endif
