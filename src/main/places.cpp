#include "main/places.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "kit/files.hpp"
#include "update/update.hpp"
#include "velmora/config.hpp"

namespace velmora::main {
namespace {

// The variable's value when it is an absolute path; XDG says relative values are ignored.
std::optional<std::filesystem::path> absolute(const Env& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> under(const Env& env, std::string_view variable,
                                           const char* fallback) {
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  auto root = absolute(env, variable).value_or(*home / fallback);
  return root / config::bundle_id;
}

}  // namespace

std::optional<std::filesystem::path> home_dir(const Env& env) {
  if (auto home = absolute(env, "HOME")) return home;
  return account_home();
}

std::optional<std::filesystem::path> log_dir(const Env& env) {
  auto dir = under(env, "XDG_STATE_HOME", ".local/state");
  if (!dir) return std::nullopt;
  return *dir / "logs";
}

std::optional<std::filesystem::path> data_dir(const Env& env) {
  return under(env, "XDG_DATA_HOME", ".local/share");
}

std::vector<std::filesystem::path> runtime_dirs(const Env& env) {
  std::vector<std::filesystem::path> dirs;
  if (auto runtime = absolute(env, "XDG_RUNTIME_DIR")) dirs.push_back(*runtime / config::bundle_id);
  if (auto cache = under(env, "XDG_CACHE_HOME", ".cache")) dirs.push_back(*cache);
  return dirs;
}

std::optional<std::filesystem::path> runtime_dir(const Env& env) {
  // $XDG_RUNTIME_DIR may be set and still useless (a file, a folder of another user, no
  // permission): the app then does as if it were unset.
  for (const auto& dir : runtime_dirs(env)) {
    struct stat info {};
    if (kit::make_dirs(dir, 0700) == 0 && ::stat(dir.c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        ::access(dir.c_str(), W_OK | X_OK) == 0) {
      return dir;
    }
  }
  return std::nullopt;
}

std::filesystem::path relaunch_program(const std::filesystem::path& exe) {
  if (auto bundle = update::bundle_of(exe)) return *bundle / "Contents" / "MacOS" / exe.filename();
  return exe;
}

}  // namespace velmora::main
