#include "main/places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "update/update.hpp"
#include "velmora/config.hpp"

namespace velmora::exe {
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

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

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

std::optional<std::filesystem::path> runtime_dir(const Env& env) {
  if (auto runtime = absolute(env, "XDG_RUNTIME_DIR")) return *runtime / config::bundle_id;
  return under(env, "XDG_CACHE_HOME", ".cache");
}

std::filesystem::path relaunch_program(const std::filesystem::path& exe) {
  if (auto bundle = update::bundle_of(exe)) return *bundle / "Contents" / "MacOS" / exe.filename();
  return exe;
}

}  // namespace velmora::exe
