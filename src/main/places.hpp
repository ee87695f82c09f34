#pragma once
// Where the app keeps its files on Linux: the log folder under $XDG_STATE_HOME, the data folder
// (saved state) under $XDG_DATA_HOME, the instance lock and the tray icon under $XDG_RUNTIME_DIR
// when that folder is the user's own, each in a folder named by the bundle identifier; and the
// program path a relaunch executes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/env.hpp"
#include "kit/fd.hpp"

namespace velmora::main {

using Env = kit::EnvReader;

// $HOME when set and absolute, else the account's home from the password database.
std::optional<std::filesystem::path> home_dir(const Env& env);
// <$XDG_STATE_HOME or home/.local/state>/<bundle id>/logs; none without a home.
std::optional<std::filesystem::path> log_dir(const Env& env);
// <$XDG_DATA_HOME or home/.local/share>/<bundle id>; none without a home.
std::optional<std::filesystem::path> data_dir(const Env& env);
// Where the app's private runtime folder may be, best first: <$XDG_RUNTIME_DIR>/<bundle id>, then
// <$XDG_CACHE_HOME or home/.cache>/<bundle id>.
std::vector<std::filesystem::path> runtime_dirs(const Env& env);

// The app's private runtime folder as it was checked: its path, which others are told (the tray
// host reads the icons by it), and its descriptor, which the app opens its files through.
struct RuntimeFolder {
  std::filesystem::path path;
  kit::Fd fd;
};

// The runtime folder, and why $XDG_RUNTIME_DIR's was passed over when it was.
struct RuntimeChoice {
  std::optional<RuntimeFolder> folder;
  std::string passed_over;
};

// The first of runtime_dirs that is the user's own (kit::own_folder): $XDG_RUNTIME_DIR itself and
// the app's folder in it, or the app's folder in the cache, each made with mode 0700 when it is
// missing ($XDG_RUNTIME_DIR is never made). Another user's folder, a link or an open mode there
// is passed over, never written into.
RuntimeChoice runtime_folder(const Env& env);

// What a relaunch executes: "<bundle>/Contents/MacOS/<name>" when exe lies in a bundle, else exe
// itself. Recorded at start-up, because after an update swap /proc/self/exe names a deleted file.
std::filesystem::path relaunch_program(const std::filesystem::path& exe);

}  // namespace velmora::main
