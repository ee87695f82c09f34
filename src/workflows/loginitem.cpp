#include "workflows/loginitem.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>
#include <velmora/config.hpp>

#include "kit/files.hpp"
#include "kit/text.hpp"

namespace velmora::workflows {

namespace loginitem {

namespace {

// The escapes of a desktop entry's string values.
std::string string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::filesystem::path absolute_env(const kit::EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || !value->starts_with('/')) return {};
  return std::move(*value);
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

// Writes all of text to the open temporary entry, makes it readable by all, syncs and closes it.
int write_entry(kit::TempFile& temp, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(temp.fd(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (fchmod(temp.fd(), 0644) != 0 || fsync(temp.fd()) != 0) return errno;
  return temp.close();
}

// Moves the file to target unless target exists; EEXIST when it does.
int place_at(kit::TempFile& temp, const std::filesystem::path& target) {
  if (renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    temp.release();
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename still refuse to link over an existing name.
  if (link(temp.path().c_str(), target.c_str()) != 0) return errno;
  return 0;
}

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

std::filesystem::path config_home(const kit::EnvReader& env) {
  if (auto config = absolute_env(env, "XDG_CONFIG_HOME"); !config.empty()) return config;
  auto home = absolute_env(env, "HOME");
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
    if (kit::control_character(c)) return std::unexpected(EINVAL);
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

  struct stat info {};
  if (lstat(entry.c_str(), &info) == 0) return {};
  if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(errno);
  if (const int error = kit::make_dirs(folder, 0700); error != 0) return std::unexpected(error);

  const std::string text =
      "[Desktop Entry]\nType=Application\nName=" + string_value(config::product_name) +
      "\nExec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  auto temp =
      kit::TempFile::unique((folder / ("." + std::string(bundle_id) + ".desktop.XXXXXX")).string());
  if (!temp) return std::unexpected(temp.error());
  if (const int error = write_entry(*temp, text); error != 0) return std::unexpected(error);
  const int error = place_at(*temp, entry);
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
      loginitem::register_entry(loginitem::config_home(env_), config::bundle_id, exe.native());
  if (!done) return std::unexpected(loginitem::failure_text(done.error()));
  return {};
}

}  // namespace velmora::workflows
