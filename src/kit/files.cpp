#include "kit/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kit/fd.hpp"

namespace velmora::kit {

namespace fs = std::filesystem;

namespace {
bool is_dir(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
}  // namespace

int make_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return ENOENT;
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return error;
    if (const int failed = make_dirs(parent, mode)) return failed;
    if (::mkdir(dir.c_str(), mode) == 0) return 0;
    error = errno;
  }
  // Someone else may have made it meanwhile; only a directory will do.
  if (error == EEXIST) return is_dir(dir) ? 0 : ENOTDIR;
  return error;
}

bool remove_tree(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each folder is opened after it was seen, so it is made writable (and readable) first.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ignored;
      if (it->symlink_status(ignored).type() == fs::file_type::directory) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
  }
  ec.clear();
  fs::remove_all(path, ec);
  return !ec;
}

int FileSteps::create_dirs(const fs::path& dir, mode_t mode) {
  return dir.empty() ? 0 : make_dirs(dir, mode);
}

int FileSteps::remove(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int FileSteps::create_new(const fs::path& path, mode_t mode, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  return fd >= 0 ? 0 : errno;
}

int FileSteps::write(int fd, const char* data, std::size_t size, std::size_t& written) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int FileSteps::data_sync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

// Not retried on EINTR: on Linux the descriptor is gone either way.
int FileSteps::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int FileSteps::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FileSteps::read(const fs::path& path, std::string& text) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

FileSteps& system_steps() {
  // Never destroyed: a detached thread may still write while the process exits.
  static FileSteps* const STEPS = new FileSteps;
  return *STEPS;
}

std::expected<std::string, int> read_regular_file(const fs::path& path, std::size_t limit) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  // Read in pieces rather than sized by fstat: a file of /proc says it is empty.
  std::string text;
  char buffer[8192];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
  return text;
}

int write_atomically(const fs::path& target, std::string_view text, mode_t mode, FileSteps& steps) {
  fs::path temporary = target;
  temporary += ".tmp";
  // Left over from an interrupted write.
  if (const int error = steps.remove(temporary); error && error != ENOENT) return error;

  TempFile file(temporary, steps);
  if (const int error = steps.create_new(temporary, mode, file.fd())) {
    file.fd() = -1;
    return error;
  }
  for (std::size_t done = 0; done < text.size();) {
    std::size_t written = 0;
    if (const int error = steps.write(file.fd(), text.data() + done, text.size() - done, written)) {
      return error;
    }
    if (written == 0) return EIO;
    done += written;
  }
  if (const int error = steps.data_sync(file.fd())) return error;
  if (const int error = file.close()) return error;
  if (const int error = steps.rename(temporary, target)) return error;
  file.release();
  return 0;
}

std::expected<TempFile, int> TempFile::unique(std::string pattern) {
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  TempFile made{fs::path(std::move(pattern))};
  made.fd_ = fd;
  return made;
}

TempFile::TempFile(TempFile&& other) noexcept
    : steps_(other.steps_), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) steps_.close(fd_);
  if (!path_.empty()) steps_.remove(path_);
}

int TempFile::close() {
  const int error = steps_.close(fd_);
  fd_ = -1;
  return error;
}

std::expected<TempFolder, std::error_code> TempFolder::make(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return TempFolder(fs::path(std::move(pattern)));
}

TempFolder::~TempFolder() {
  if (!path_.empty()) remove_tree(path_);
}

}  // namespace velmora::kit
