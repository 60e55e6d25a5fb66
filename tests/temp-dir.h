// A directory of its own under the system's temporary folder for one test, removed with all it
// holds when the test ends (also when an assertion ended it early).
#ifndef SWARMLINK_TESTS_TEMP_DIR_H
#define SWARMLINK_TESTS_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace swarmlink::test {

class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "swarmlink-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  // The path of an entry of the directory, as a command line takes it.
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

} // namespace swarmlink::test

#endif
