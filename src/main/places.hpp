#pragma once
// Where the app keeps its files on Linux: the log folder under $XDG_STATE_HOME, the data folder
// (saved state) under $XDG_DATA_HOME, the tray icon under $XDG_RUNTIME_DIR, each in a folder named
// by the bundle identifier; and the program path a relaunch executes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/env.hpp"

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
// The first of runtime_dirs that is, or can be made, a folder of ours that we can write (made
// with mode 0700); none when none is.
std::optional<std::filesystem::path> runtime_dir(const Env& env);

// What a relaunch executes: "<bundle>/Contents/MacOS/<name>" when exe lies in a bundle, else exe
// itself. Recorded at start-up, because after an update swap /proc/self/exe names a deleted file.
std::filesystem::path relaunch_program(const std::filesystem::path& exe);

}  // namespace velmora::main
