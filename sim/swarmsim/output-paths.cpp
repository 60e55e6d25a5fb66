#include "output-paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  auto normal = [](std::filesystem::path p) {
    std::error_code ignored;
    // A symbolic link to a file that does not exist yet: weakly_canonical leaves it as it is, but
    // writing to it makes its target.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(std::filesystem::symlink_status(p, ignored));
         ++hops) {
      const auto target = std::filesystem::read_symlink(p, ignored);
      if (target.empty()) break;
      p = target.is_absolute() ? target : p.parent_path() / target;
    }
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

std::optional<std::string> unwritableOutput(std::span<const NamedOutput> outputs) {
  for (const auto &[option, path] : outputs) {
    const std::string label = option + " " + path.string() + ": ";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // A pipe or a device is written into as it is (swarmsim makes no file in its place).
      if (S_ISDIR(st.st_mode)) return label + "is a directory";
      if (::access(path.c_str(), W_OK) != 0) return label + "cannot be written: " + std::strerror(errno);
      continue;
    }
    if (errno != ENOENT && errno != ENOTDIR) return label + std::strerror(errno);
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    if (::stat(directory.c_str(), &st) != 0)
      return label + "the directory " + directory.string() + " does not exist";
    if (!S_ISDIR(st.st_mode)) return label + directory.string() + " is not a directory";
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
      return label + "cannot be written in " + directory.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> picturesNotThere(std::span<const std::filesystem::path> pictures) {
  std::vector<std::filesystem::path> fresh;
  for (const auto &picture : pictures) {
    std::error_code ignored;
    if (!std::filesystem::exists(std::filesystem::symlink_status(picture, ignored))) fresh.push_back(picture);
  }
  return fresh;
}

} // namespace swarmlink::sim
