/*
 * Creates directories, removes trees, replaces files whole through a temporary name and a rename,
 * reads regular files through a descriptor checked before reading, opens and checks folders of the
 * user's own, and cleans up temporary files and folders in their destructors. write_atomically
 * drives each system call through a FileSteps object, so every step's errno value reaches the
 * caller. A TempFile deletes the temporary until the rename succeeds and release is called.
 * read_regular_file opens with O_PATH, checks the type, then reopens through /proc/self/fd and
 * compares device and inode. own_folder yields the descriptor that refresh_file_at takes as its
 * dir.
 */
#include "kit/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "kit/fd.hpp"

namespace velmora::kit {

namespace fs = std::filesystem;

namespace {
// Follows links, so a link to a directory counts as one; used only after mkdir reported EEXIST.
bool is_dir(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
}  // namespace

// Tries the directory itself first, and only on ENOENT recurses into the parent and retries once.
// For /a/b/c with only /a present: mkdir of c fails with ENOENT, the recursion makes b, and the
// second mkdir of c succeeds.
int make_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return ENOENT;
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const auto parent = dir.parent_path();
    // A root or a single relative name has no further parent to make, so the ENOENT stands.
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
  // Only a real directory, not a link to one, has its permissions widened, so nothing outside the
  // tree is touched.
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
  // Errors of the permission pass are dropped; remove_all alone decides the result.
  ec.clear();
  fs::remove_all(path, ec);
  return !ec;
}

// An empty path asks for nothing and succeeds, where make_dirs would answer ENOENT.
int FileSteps::create_dirs(const fs::path& dir, mode_t mode) {
  return dir.empty() ? 0 : make_dirs(dir, mode);
}

int FileSteps::remove(const fs::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int FileSteps::create_new(const fs::path& path, mode_t mode, int& fd) {
  // O_EXCL fails with EEXIST whenever the name is taken, a link included, so an existing file is
  // never written through.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  return fd >= 0 ? 0 : errno;
}

// One write call, retried only when interrupted; a short count is a success, and the caller loops
// for the rest.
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

// The text is cleared only after the open succeeds, so a failed open leaves it as it was; a read
// failing midway leaves part of the file in it.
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

namespace {

// Reads at most `limit` bytes; `cut` when the file goes on after them.
std::expected<FileText, int> read_up_to(int fd, std::size_t limit) {
  // Read in pieces rather than sized by fstat: a file of /proc says it is empty.
  FileText read;
  char buffer[8192];
  for (;;) {
    const std::size_t room = limit - read.text.size();
    // One byte past the limit tells whether the file goes on.
    const ssize_t n = ::read(fd, buffer, room == 0 ? 1 : std::min(sizeof buffer, room));
    // With a limit of 10 and a file of 10 bytes, room reaches 0, the one-byte read returns 0 and
    // the text is whole; with 11 bytes it returns 1, cut is set and that byte is dropped.
    if (n > 0 && room == 0) {
      read.cut = true;
      return read;
    }
    if (n > 0) {
      read.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return read;
    } else if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::expected<FileText, int> read_regular_file(const fs::path& path, std::size_t limit,
                                               Links links) {
  // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, which is why the S_ISLNK check
  // below answers ELOOP.
  const int follow = links == Links::Refuse ? O_NOFOLLOW : 0;
  const Fd where(::open(path.c_str(), O_PATH | O_CLOEXEC | follow));
  if (!where) return std::unexpected(errno);
  struct stat seen {};
  if (::fstat(where.get(), &seen) != 0) return std::unexpected(errno);
  if (S_ISLNK(seen.st_mode)) return std::unexpected(ELOOP);
  if (!S_ISREG(seen.st_mode)) return std::unexpected(EINVAL);
  // The file that was looked at, whatever the path names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(where.get());
  const Fd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode) || info.st_dev != seen.st_dev || info.st_ino != seen.st_ino) {
    return std::unexpected(EINVAL);
  }
  // The size fstat gave is not used; reading stops at the end of the file or one byte past the
  // limit.
  return read_up_to(fd.get(), limit);
}

std::expected<Fd, std::string> own_folder(int at, const fs::path& name, bool make) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(at, name.c_str(), flags));
  // Only a missing name is made; EEXIST means another maker got there first, and the open is
  // simply tried again.
  if (!fd && errno == ENOENT && make) {
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot be made: " + error_text(errno));
    }
    fd.reset(::openat(at, name.c_str(), flags));
  }
  if (!fd) {
    // The open's errno value is kept before fstatat, which may overwrite it; the lookup without
    // following links only words the reason.
    const int error = errno;
    struct stat info {};
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("a link"));
      if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string("not a folder"));
    }
    return std::unexpected("cannot be opened: " + error_text(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected("cannot be read: " + error_text(errno));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected("owned by uid " + std::to_string(info.st_uid));
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  // Owner write and search are required and no bit for group or others is allowed: 0700 and 0300
  // pass, while 0755 and 0500 fail and are reported in octal.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
      (info.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) {
    return std::unexpected("mode " + std::string(mode));
  }
  return fd;
}

namespace {

// Whether the file `name` of `dir` is a regular file with exactly that mode and content.
bool holds(int dir, const std::string& name, std::string_view content, mode_t mode) {
  const Fd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  // A missing file, a link (refused by O_NOFOLLOW) or any non-regular file counts as not holding,
  // so it gets written again.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Mode and size are compared before any read, so a file of another size is never read at all.
  if ((info.st_mode & 07777) != mode || static_cast<std::size_t>(info.st_size) != content.size()) {
    return false;
  }
  // A limit of exactly the expected size lets one more byte show a file that grew after fstat.
  const auto read = read_up_to(fd.get(), content.size());
  return read && !read->cut && read->text == content;
}

}  // namespace

int refresh_file_at(int dir, const std::string& name, std::string_view content, mode_t mode) {
  // A file already up to date is left alone, not written again.
  if (holds(dir, name, content, mode)) return 0;
  const std::string part = name + ".part";
  // Left over from an interrupted write.
  if (::unlinkat(dir, part.c_str(), 0) != 0 && errno != ENOENT) return errno;
  // O_EXCL right after the unlink makes a .part created by another in between fail the call rather
  // than be written into.
  Fd fd(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errno;
  // fchmod sets the exact mode, since the mode given to openat is reduced by the umask.
  int error = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // A write that makes no progress counts as an I/O error, so the loop cannot spin.
      error = EIO;
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  // release hands the descriptor to close here so Fd does not close it again; after an earlier
  // error Fd closes it when it goes.
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error == 0 && ::renameat(dir, part.c_str(), dir, name.c_str()) != 0) error = errno;
  // On any failure the .part is removed and the target keeps what it held.
  if (error != 0) ::unlinkat(dir, part.c_str(), 0);
  return error;
}

int write_atomically(const fs::path& target, std::string_view text, mode_t mode, FileSteps& steps) {
  fs::path temporary = target;
  temporary += ".tmp";
  // Left over from an interrupted write.
  if (const int error = steps.remove(temporary); error && error != ENOENT) return error;

  // From here on, every early return closes and removes the .tmp through TempFile's destructor.
  TempFile file(temporary, steps);
  if (const int error = steps.create_new(temporary, mode, file.fd())) {
    // Cleared so that the destructor closes nothing the failed step may have left in it.
    file.fd() = -1;
    return error;
  }
  for (std::size_t done = 0; done < text.size();) {
    std::size_t written = 0;
    if (const int error = steps.write(file.fd(), text.data() + done, text.size() - done, written)) {
      return error;
    }
    // A write of zero bytes would loop forever, so it counts as EIO.
    if (written == 0) return EIO;
    done += written;
  }
  // The rename below publishes only data already synced to the disk.
  if (const int error = steps.data_sync(file.fd())) return error;
  // Closed through TempFile, so its destructor does not close the descriptor a second time.
  if (const int error = file.close()) return error;
  if (const int error = steps.rename(temporary, target)) return error;
  // After the rename the temporary name is gone, and release keeps the destructor from removing
  // whatever might take it next.
  file.release();
  return 0;
}

std::expected<TempFile, int> TempFile::unique(std::string pattern) {
  // mkostemp rewrites the XXXXXX of pattern in place, so the moved pattern is the made file's
  // path; the file gets mode 0600.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  TempFile made{fs::path(std::move(pattern))};
  made.fd_ = fd;
  return made;
}

TempFile::TempFile(TempFile&& other) noexcept
    : steps_(other.steps_), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  // The moved-from file keeps no path and no descriptor, so its destructor does nothing.
  other.path_.clear();
}

TempFile::~TempFile() {
  // Errors of close and remove are ignored; a released file is only closed.
  if (fd_ >= 0) steps_.close(fd_);
  if (!path_.empty()) steps_.remove(path_);
}

int TempFile::close() {
  const int error = steps_.close(fd_);
  // fd_ becomes -1 whatever close returns, so the destructor never closes it again.
  fd_ = -1;
  return error;
}

std::expected<TempFolder, std::error_code> TempFolder::make(std::string pattern) {
  // mkdtemp fills in the XXXXXX of pattern, which then names the folder made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return TempFolder(fs::path(std::move(pattern)));
}

TempFolder::~TempFolder() {
  // remove_tree is used so that read-only subfolders left inside do not stop the removal; a
  // failure is ignored.
  if (!path_.empty()) remove_tree(path_);
}

}  // namespace velmora::kit
