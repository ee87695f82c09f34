#include "core/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velmora {

namespace state {

namespace {
bool is_dir(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
}  // namespace

int Files::create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty() || ::mkdir(dir.c_str(), mode) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) return error;
    if (const int failed = create_dirs(parent, mode)) return failed;
    if (::mkdir(dir.c_str(), mode) == 0) return 0;
    error = errno;
  }
  // Someone else may have made it meanwhile; only a directory will do.
  return error == EEXIST && is_dir(dir) ? 0 : error;
}

int Files::remove(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int Files::create_new(const std::filesystem::path& path, mode_t mode, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  return fd >= 0 ? 0 : errno;
}

int Files::write(int fd, const char* data, std::size_t size, std::size_t& written) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int Files::data_sync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

// Not retried on EINTR: on Linux the descriptor is gone either way.
int Files::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int Files::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Files::read(const std::filesystem::path& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  text.clear();
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error;
}

}  // namespace state

namespace {

constexpr Saved first_launch{1, false, false, false, false, false};
// A file that is there but cannot be used: not a first launch, so no automatic install.
constexpr Saved unreadable{1, true, false, false, false, false};

std::unexpected<SaveError> failure(int error) {
  return std::unexpected(SaveError{std::system_category().message(error)});
}

// Until released, closes the temporary file if it is open and deletes it, whatever happens.
class TemporaryFile {
 public:
  TemporaryFile(state::Files& files, std::filesystem::path path)
      : files_(files), path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) files_.close(fd_);
    if (!released_) files_.remove(path_);
  }

  int& fd() { return fd_; }
  int close() {
    const int error = files_.close(fd_);
    fd_ = -1;
    return error;
  }
  void release() { released_ = true; }

 private:
  state::Files& files_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool released_ = false;
};

}  // namespace

JsonStateFile::JsonStateFile(std::filesystem::path dir, std::shared_ptr<Log> log,
                             std::shared_ptr<state::Files> files)
    : dir_(std::move(dir)), log_(std::move(log)), files_(std::move(files)) {}

Saved JsonStateFile::load() {
  std::string text;
  const int error = files_->read(dir_ / "state.json", text);
  if (error == ENOENT) return first_launch;
  if (error == 0) {
    // The reader refuses anything that is not UTF-8 JSON text.
    if (const auto saved = read_saved(text); saved && saved->version == 1) return *saved;
  }
  if (log_) log_->line("state: unreadable, starting from defaults");
  return unreadable;
}

std::expected<void, SaveError> JsonStateFile::save(const Saved& saved) {
  const auto temporary = dir_ / "state.json.tmp";
  if (const int error = files_->create_dirs(dir_, 0700)) return failure(error);
  // Left over from an interrupted save.
  if (const int error = files_->remove(temporary); error && error != ENOENT) {
    return failure(error);
  }

  TemporaryFile file(*files_, temporary);
  if (const int error = files_->create_new(temporary, 0600, file.fd())) {
    file.fd() = -1;
    return failure(error);
  }
  const std::string text = write_saved(saved);
  for (std::size_t done = 0; done < text.size();) {
    std::size_t written = 0;
    if (const int error = files_->write(file.fd(), text.data() + done, text.size() - done,
                                        written)) {
      return failure(error);
    }
    if (written == 0) return failure(EIO);
    done += written;
  }
  if (const int error = files_->data_sync(file.fd())) return failure(error);
  if (const int error = file.close()) return failure(error);
  if (const int error = files_->rename(temporary, dir_ / "state.json")) return failure(error);
  file.release();
  return {};
}

}  // namespace velmora
