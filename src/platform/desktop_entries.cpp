#include "platform/desktop_entries.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <tuple>

namespace velmora::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t read_limit = 64 * 1024;
// Bounds of a scan, against a folder tree that loops through links or is simply huge.
constexpr int depth_limit = 8;
constexpr std::size_t names_limit = 20000;

// An absolute, non-empty value of the variable.
std::optional<fs::path> absolute_var(const EnvReader& var, std::string_view name) {
  auto value = var(name);
  if (!value || value->empty() || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The file for the rest of an id in dir: "<rest>.desktop", else a subfolder named by what stands
// before one of its "-" holding the rest after it.
std::optional<fs::path> find_below(const fs::path& dir, std::string_view rest, int depth) {
  const fs::path direct = dir / (std::string(rest) + ".desktop");
  if (regular_file(direct)) return direct;
  if (depth >= depth_limit) return std::nullopt;
  for (auto dash = rest.find('-'); dash != std::string_view::npos;
       dash = rest.find('-', dash + 1)) {
    const std::string_view folder = rest.substr(0, dash);
    const std::string_view after = rest.substr(dash + 1);
    if (folder.empty() || after.empty() || folder == "." || folder == "..") continue;
    if (!directory(dir / folder)) continue;
    if (auto found = find_below(dir / folder, after, depth + 1)) return found;
  }
  return std::nullopt;
}

struct Found {
  std::string id;
  fs::path path;
  int depth = 0;
};

struct Walk {
  std::vector<Found> found;
  std::vector<std::pair<fs::path, std::optional<fs::file_time_type>>> seen;
  std::size_t names = 0;
};

std::optional<fs::file_time_type> modified(const fs::path& dir) {
  std::error_code error;
  const auto time = fs::last_write_time(dir, error);
  if (error) return std::nullopt;
  return time;
}

void walk(const fs::path& dir, const std::string& prefix, int depth, Walk& out) {
  out.seen.emplace_back(dir, modified(dir));
  std::error_code error;
  fs::directory_iterator it(dir, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (++out.names > names_limit) return;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    std::error_code kind;
    if (it->is_directory(kind)) {
      if (depth < depth_limit) walk(path, prefix + name + "-", depth + 1, out);
      continue;
    }
    constexpr std::string_view suffix = ".desktop";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    if (!it->is_regular_file(kind)) continue;
    out.found.push_back({prefix + name.substr(0, name.size() - suffix.size()), path, depth});
  }
}

}  // namespace

std::vector<fs::path> application_dirs(const EnvReader& var) {
  std::vector<fs::path> dirs;
  if (auto data_home = absolute_var(var, "XDG_DATA_HOME")) {
    dirs.push_back(*data_home / "applications");
  } else if (auto home = absolute_var(var, "HOME")) {
    dirs.push_back(*home / ".local" / "share" / "applications");
  }
  auto data_dirs = var("XDG_DATA_DIRS");
  if (!data_dirs || data_dirs->empty()) data_dirs = "/usr/local/share/:/usr/share/";
  std::string_view rest = *data_dirs;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) dirs.push_back(fs::path(dir) / "applications");
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::optional<std::map<std::string, std::string, std::less<>>> first_group(const fs::path& file,
                                                                           std::string_view group) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(read_limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return first_group_in(text, group);
}

std::optional<std::map<std::string, std::string, std::less<>>> first_group_in(
    std::string_view text, std::string_view group) {
  std::map<std::string, std::string, std::less<>> keys;
  bool in_group = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      if (in_group) break;
      if (line.size() != group.size() + 2 || line.substr(1, group.size()) != group ||
          !line.ends_with(']')) {
        return std::nullopt;
      }
      in_group = true;
      continue;
    }
    if (!in_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    keys[std::string(trimmed(line.substr(0, equals)))] =
        std::string(trimmed(line.substr(equals + 1)));
  }
  if (!in_group) return std::nullopt;
  return keys;
}

bool live_application(const std::map<std::string, std::string, std::less<>>& keys) {
  const auto type = keys.find("Type");
  const auto hidden = keys.find("Hidden");
  return type != keys.end() && type->second == "Application" &&
         (hidden == keys.end() || hidden->second != "true");
}

std::optional<fs::path> entry_for(std::string_view id, const std::vector<fs::path>& dirs) {
  if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..") {
    return std::nullopt;
  }
  for (const auto& dir : dirs) {
    const auto entry = find_below(dir, id, 0);
    if (!entry) continue;
    // The first entry of that id decides, also when it marks the application as deleted.
    const auto keys = first_group(*entry, "Desktop Entry");
    if (keys && live_application(*keys)) return entry;
    return std::nullopt;
  }
  return std::nullopt;
}

DesktopIndex DesktopIndex::scan(std::vector<fs::path> dirs) {
  DesktopIndex index;
  std::set<std::string, std::less<>> claimed;
  // StartupWMClass candidates in the order that decides: folder, then id.
  std::vector<std::tuple<std::size_t, std::string, std::string>> classes;
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    Walk walked;
    walk(dirs[d], "", 0, walked);
    index.seen_.insert(index.seen_.end(), walked.seen.begin(), walked.seen.end());
    // In a folder, "foo-bar.desktop" comes before "foo/bar.desktop", as entry_for finds them.
    std::stable_sort(walked.found.begin(), walked.found.end(),
                     [](const Found& a, const Found& b) { return a.depth < b.depth; });
    for (auto& found : walked.found) {
      if (!claimed.insert(found.id).second) continue;
      const auto keys = first_group(found.path, "Desktop Entry");
      if (!keys || !live_application(*keys)) continue;
      if (const auto wm = keys->find("StartupWMClass"); wm != keys->end() && !wm->second.empty()) {
        classes.emplace_back(d, found.id, wm->second);
      }
      index.live_.emplace(std::move(found.id), std::move(found.path));
    }
  }
  std::sort(classes.begin(), classes.end());
  for (auto& [dir, id, wm_class] : classes) index.wm_classes_.try_emplace(wm_class, id);
  index.dirs_ = std::move(dirs);
  return index;
}

bool DesktopIndex::stale() const {
  return std::any_of(seen_.begin(), seen_.end(),
                     [](const auto& folder) { return modified(folder.first) != folder.second; });
}

std::optional<std::string> DesktopIndex::find(std::string_view id) const {
  const auto found = live_.find(id);
  if (found == live_.end()) return std::nullopt;
  return found->first;
}

std::optional<std::string> DesktopIndex::at_path(const fs::path& entry) const {
  const auto found = std::find_if(live_.begin(), live_.end(),
                                  [&](const auto& live) { return live.second == entry; });
  if (found == live_.end()) return std::nullopt;
  return found->first;
}

std::optional<std::string> DesktopIndex::by_startup_wm_class(std::string_view name) const {
  const auto found = wm_classes_.find(name);
  if (found == wm_classes_.end()) return std::nullopt;
  return found->second;
}

}  // namespace velmora::platform
