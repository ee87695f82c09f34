#pragma once
// Files: directories made with a mode, a file replaced in one rename so that a crash never
// leaves half of it behind, the start of a file another program may control read without
// waiting on it, folders of the user's own checked through their descriptors and files written
// relative to them, and temporary files and folders that go with their owner.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/fd.hpp"

namespace velmora::kit {

// Creates the directory and its missing parents, each with `mode`; 0 or the errno value. One
// that exists already is fine when it is a directory (ENOTDIR when it is not).
int make_dirs(const std::filesystem::path& dir, mode_t mode);

// Removes the tree, first giving its owner access to every folder in it (an unpacked archive
// may hold read-only ones); whether it is gone.
bool remove_tree(const std::filesystem::path& path);

// The system calls of an atomic write, one method per step, so that a test can make any step
// fail. Each returns 0 or the errno value of the failure.
class FileSteps {
 public:
  virtual ~FileSteps() = default;
  virtual int create_dirs(const std::filesystem::path& dir, mode_t mode);
  virtual int remove(const std::filesystem::path& path);
  // Exclusive create for writing; sets `fd`.
  virtual int create_new(const std::filesystem::path& path, mode_t mode, int& fd);
  // Writes some of the bytes; sets how many.
  virtual int write(int fd, const char* data, std::size_t size, std::size_t& written);
  virtual int data_sync(int fd);
  virtual int close(int fd);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int read(const std::filesystem::path& path, std::string& text);
};

// The steps as the system takes them.
FileSteps& system_steps();

// What read_regular_file read: the text, and whether the limit cut it (the file goes on).
struct FileText {
  std::string text;
  bool cut = false;
  bool operator==(const FileText&) const = default;
};

// Whether a read follows a link at the path's end.
enum class Links : std::uint8_t { Follow, Refuse };

// At most the first `limit` bytes of a regular file, read without waiting on anything another
// program controls (a path through another process's root, a desktop entry). The path is first
// opened with O_PATH, which opens nothing for reading, and only when fstat says it is a regular
// file is it opened for reading, through that descriptor (/proc/self/fd) and never by its path
// again, with O_NONBLOCK | O_NOCTTY | O_CLOEXEC: a FIFO or a device is never opened, and one
// swapped in meanwhile is told by its inode. The errno value otherwise (EINVAL for a file of
// another kind, ELOOP for a link that is refused).
std::expected<FileText, int> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                               Links links = Links::Follow);

// A folder of this user's own, opened relative to `at` (AT_FDCWD, or a folder's descriptor)
// without following a link at its end (O_DIRECTORY | O_NOFOLLOW), then checked through its
// descriptor: owned by the effective user, which may write to it and enter it, with no permission
// for its group or others. With `make`, a missing one is made first with mode 0700 (mkdirat, so
// relative to the folder already checked). Its descriptor, or the short text of why not.
std::expected<Fd, std::string> own_folder(int at, const std::filesystem::path& name, bool make);

// Writes `content` to the file `name` of the folder `dir` only when the file is missing or holds
// something else, through "<name>.part" and renameat, so that a reader sees one whole file or the
// other. No data sync: for files made again at each start. 0 or the errno value.
int refresh_file_at(int dir, const std::string& name, std::string_view content, mode_t mode);

// Replaces target with text through "<target>.tmp" (one left from an interrupted write is
// removed first): exclusive create with mode, write, data sync, close, rename. The temporary file
// never outlives a failure. 0 or the errno value of the failed step.
int write_atomically(const std::filesystem::path& target, std::string_view text, mode_t mode,
                     FileSteps& steps = system_steps());

// A file removed (and closed, when open) unless released.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path, FileSteps& steps = system_steps())
      : steps_(steps), path_(std::move(path)) {}
  // A new file named after pattern, whose last six characters "XXXXXX" are replaced; the
  // errno value when none can be made.
  static std::expected<TempFile, int> unique(std::string pattern);
  TempFile(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int& fd() { return fd_; }
  // Closes the descriptor; 0 or the errno value.
  int close();
  // The file stays where it is (or has been moved away by its owner).
  void release() { path_.clear(); }

 private:
  FileSteps& steps_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// A folder removed with everything in it unless released.
class TempFolder {
 public:
  // A new folder (mode 0700) named after pattern, whose last six characters "XXXXXX" are
  // replaced.
  static std::expected<TempFolder, std::error_code> make(std::string pattern);
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace velmora::kit
