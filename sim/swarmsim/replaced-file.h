// A file written beside its name and put in its place only once complete, so that a run that is
// killed or fails leaves the file that was there before (or none) instead of a truncated one.
#ifndef SWARMLINK_SIM_SWARMSIM_REPLACED_FILE_H
#define SWARMLINK_SIM_SWARMSIM_REPLACED_FILE_H

#include "swarmsim-child.h"

#include <filesystem>
#include <string>

namespace swarmlink::sim {

class ReplacedFile {
 public:
  // Makes the new file in the directory of path: unnamed where the file system allows it (then
  // nothing is left behind even by SIGKILL), otherwise under a name of its own beside path. A path
  // that is there and no regular file (a pipe, /dev/stdout) is written into directly instead.
  // Throws std::system_error when the directory takes no file.
  explicit ReplacedFile(std::filesystem::path path);
  // Without commit(): the new file goes, and path stays as it was.
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile &) = delete;
  ReplacedFile &operator=(const ReplacedFile &) = delete;

  int fd() const { return fd_.get(); }
  // The name the new file has until commit(), to remove when swarmsim must end at once; empty when
  // it has none.
  const std::filesystem::path &partialPath() const { return partial_; }
  // Puts the new file in the place of path (closing it). False, with the reason in *error, when that
  // fails; path then stays as it was.
  bool commit(std::string *error);

 private:
  std::filesystem::path path_;
  std::filesystem::path partial_;
  Fd fd_;
  bool done_ = false;
  bool direct_ = false; // writing into path itself
};

} // namespace swarmlink::sim

#endif
