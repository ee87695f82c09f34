#include "main/places.hpp"

#include <fcntl.h>
#include <pwd.h>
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

RuntimeChoice runtime_folder(const Env& env) {
  RuntimeChoice choice;
  const std::string id(config::bundle_id);
  if (auto runtime = absolute(env, "XDG_RUNTIME_DIR")) {
    // Some systems set it to a shared folder: only a folder of the user's own, checked by its
    // descriptor, is used, and everything in it is reached through that descriptor.
    auto parent = kit::own_folder(AT_FDCWD, *runtime, false);
    if (!parent) {
      choice.passed_over = runtime->string() + ": " + parent.error();
    } else if (auto ours = kit::own_folder(parent->get(), id, true)) {
      choice.folder = RuntimeFolder{*runtime / id, std::move(*ours)};
      return choice;
    } else {
      choice.passed_over = (*runtime / id).string() + ": " + ours.error();
    }
  } else {
    choice.passed_over = "$XDG_RUNTIME_DIR: not set to a path";
  }
  auto cache = under(env, "XDG_CACHE_HOME", ".cache");
  if (!cache) return choice;
  // The cache's root is the user's to place (a link to another disk is fine); the app's folder
  // in it is checked as above.
  const auto root = cache->parent_path();
  if (kit::make_dirs(root, 0700) != 0) return choice;
  const kit::Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return choice;
  auto ours = kit::own_folder(root_fd.get(), id, true);
  if (ours) {
    choice.folder = RuntimeFolder{*cache, std::move(*ours)};
  } else {
    choice.passed_over += "; " + cache->string() + ": " + ours.error();
  }
  return choice;
}

std::filesystem::path relaunch_program(const std::filesystem::path& exe) {
  if (auto bundle = update::bundle_of(exe)) return *bundle / "Contents" / "MacOS" / exe.filename();
  return exe;
}

}  // namespace velmora::main
