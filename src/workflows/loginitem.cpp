#include "workflows/loginitem.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <velmora/config.hpp>

namespace velmora {

namespace loginitem {

namespace {

// The escapes of a desktop entry's string values.
std::string string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return {};
  return value;
}

std::filesystem::path account_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || *found->pw_dir != '/') {
    return {};
  }
  return found->pw_dir;
}

// Creates the missing folders of path, each readable by the user only.
int make_folders(const std::filesystem::path& path) {
  std::filesystem::path at;
  struct stat info{};
  for (const auto& part : path) {
    at /= part;
    if (stat(at.c_str(), &info) == 0) continue;
    if (errno != ENOENT) return errno;
    if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  if (stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// The temporary entry, removed unless it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int open() {
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      path_.clear();
      return error;
    }
    return 0;
  }
  int write_all(std::string_view text) {
    while (!text.empty()) {
      const auto written = ::write(fd_, text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (fchmod(fd_, 0644) != 0 || fsync(fd_) != 0) return errno;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }
  // Moves the file to target unless target exists; EEXIST when it does.
  int place_at(const std::filesystem::path& target) {
    if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      path_.clear();
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the no-replace rename still refuse to link over an existing name.
    if (link(path_.c_str(), target.c_str()) != 0) return errno;
    return 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::string failure_text(int error_number) {
  return "Login item not added (error " + std::to_string(error_number) + ").";
}

std::filesystem::path config_home() {
  if (auto config = absolute_env("XDG_CONFIG_HOME"); !config.empty()) return config;
  auto home = absolute_env("HOME");
  if (home.empty()) home = account_home();
  if (home.empty()) return {};
  return home / ".config";
}

std::expected<std::string, int> exec_value(std::string_view exe) {
  if (exe.empty() || exe.size() > std::size_t(INT32_MAX)) return std::unexpected(EINVAL);
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(exe.size());
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(exe.data(), at, length, c);
    if (c < 0) return std::unexpected(EILSEQ);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::unexpected(EINVAL);
  }
  // Quoted as one argument: inside the quotes ", `, $ and \ take a backslash; % is doubled
  // as field codes require; then the whole value gets the string escapes, which a reader
  // undoes first.
  std::string quoted = "\"";
  for (const char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return string_value(quoted);
}

std::expected<void, int> register_entry(const std::filesystem::path& config,
                                        std::string_view bundle_id, std::string_view exe) {
  if (config.empty()) return std::unexpected(ENOENT);
  const auto exec = exec_value(exe);
  if (!exec) return std::unexpected(exec.error());
  const auto folder = config / "autostart";
  const auto entry = folder / (std::string(bundle_id) + ".desktop");

  struct stat info{};
  if (lstat(entry.c_str(), &info) == 0) return {};
  if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(errno);
  if (const int error = make_folders(folder); error != 0) return std::unexpected(error);

  const std::string text = "[Desktop Entry]\nType=Application\nName=" +
                           string_value(config::product_name) + "\nExec=" + *exec +
                           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  TempFile temp((folder / ("." + std::string(bundle_id) + ".desktop.XXXXXX")).string());
  if (const int error = temp.open(); error != 0) return std::unexpected(error);
  if (const int error = temp.write_all(text); error != 0) return std::unexpected(error);
  const int error = temp.place_at(entry);
  // An entry that appeared meanwhile is registered all the same, and is not ours to replace.
  if (error != 0 && error != EEXIST) return std::unexpected(error);
  sync_folder(folder);
  return {};
}

}  // namespace loginitem

std::expected<void, std::string> SystemLoginItem::register_() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(loginitem::failure_text(error.value()));
  // A replaced or removed executable reads as "<path> (deleted)": nothing could start it.
  if (access(exe.c_str(), X_OK) != 0) return std::unexpected(loginitem::failure_text(errno));
  const auto done =
      loginitem::register_entry(loginitem::config_home(), config::bundle_id, exe.native());
  if (!done) return std::unexpected(loginitem::failure_text(done.error()));
  return {};
}

}  // namespace velmora
