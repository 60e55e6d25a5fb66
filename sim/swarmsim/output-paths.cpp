#include "output-paths.h"

#include <filesystem>
#include <system_error>

namespace swarmlink::sim {

namespace {

bool sameFile(const std::filesystem::path &a, const std::filesystem::path &b) {
  std::error_code error;
  // Files that exist already: the file system knows (hard links included).
  if (std::filesystem::equivalent(a, b, error)) return true;
  // Others by their names, made absolute first: weakly_canonical leaves a relative name of a file
  // that does not exist as it is.
  auto normal = [](const std::filesystem::path &p) {
    std::error_code ignored;
    auto name = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ignored), ignored);
    return name.empty() ? p.lexically_normal() : name;
  };
  return normal(a) == normal(b);
}

} // namespace

std::optional<std::string> clashingPaths(std::span<const NamedOutput> outputs,
                                         const std::filesystem::path &arena) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto &[option, path] = outputs[i];
    if (!arena.empty() && sameFile(path, arena))
      return option + " " + path.string() + " would overwrite the arena file";
    for (std::size_t j = 0; j < i; ++j)
      if (sameFile(outputs[j].path, path))
        return outputs[j].option + " " + outputs[j].path.string() + " and " + option + " " + path.string() +
               " are one file";
  }
  return std::nullopt;
}

} // namespace swarmlink::sim
