#include "replaced-file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace swarmlink::sim {

namespace {

std::filesystem::path directoryOf(const std::filesystem::path &path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

} // namespace

ReplacedFile::ReplacedFile(std::filesystem::path path) : path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd_.get() < 0) throw std::system_error(errno, std::generic_category(), path_.string());
    direct_ = true;
    return;
  }
  fd_.reset(::open(directoryOf(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (fd_.get() >= 0) return;
  // A file system without unnamed files: a name of its own, removed again unless committed.
  std::string name = path_.string() + ".partial-XXXXXX";
  fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (fd_.get() < 0) throw std::system_error(errno, std::generic_category(), path_.string());
  partial_ = name;
  ::fchmod(fd_.get(), 0644);
}

ReplacedFile::~ReplacedFile() {
  if (!done_ && !partial_.empty()) ::unlink(partial_.c_str());
}

bool ReplacedFile::commit(std::string *error) {
  auto failed = [&](int code) {
    if (error) *error = std::strerror(code);
    return false;
  };
  if (direct_) {
    done_ = true;
    return ::close(fd_.release()) == 0 || failed(errno);
  }
  if (partial_.empty()) {
    // An unnamed file gets a name of its own beside path first; a name cannot replace another.
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
      name = path_.string() + ".partial-XXXXXX";
      const int placeholder = ::mkstemp(name.data());
      if (placeholder < 0) return failed(errno);
      ::close(placeholder);
      ::unlink(name.c_str()); // only the fresh name is wanted; the link below takes it
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      if (errno != EEXIST) return failed(errno);
      name.clear();
    }
    if (name.empty()) return failed(EEXIST);
    partial_ = name;
  }
  if (::close(fd_.release()) != 0) return failed(errno);
  if (::rename(partial_.c_str(), path_.c_str()) != 0) return failed(errno);
  done_ = true;
  return true;
}

} // namespace swarmlink::sim
