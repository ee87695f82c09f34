/*
 * Finds the desktop entries under the XDG application folders and indexes the live ones by id, by
 * path and by StartupWMClass. Lister walks one folder tree, reading real subfolders first and
 * linked ones afterwards, and gives each .desktop file an id built from its relative path, with
 * each folder adding a dash. DesktopIndex::scan lists each folder in order, and the first folder
 * to list an id claims it. When a file's stat identity is unchanged, scan reuses the earlier
 * index's reading of it. It also records each folder's modification time, so stale() can tell when
 * a rescan is due.
 */
#include "platform/desktop_entries.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "kit/files.hpp"

namespace velmora::platform {

namespace {

namespace fs = std::filesystem;

// The most bytes read of one entry file; the reader reports through cut when the file is longer.
constexpr std::size_t read_limit = 64 * 1024;
constexpr std::string_view suffix = ".desktop";

// An absolute, non-empty value of the variable.
std::optional<fs::path> absolute_var(const kit::EnvReader& var, std::string_view name) {
  auto value = var(name);
  if (!value || value->empty() || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

// Strips leading spaces and tabs, and trailing spaces, tabs and carriage returns, so a CRLF line
// reads like an LF one; an all-blank line gives empty.
std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// An unreadable folder gives none, so a folder that appears or vanishes after a scan differs from
// its recorded value and makes the index stale.
std::optional<fs::file_time_type> modified(const fs::path& dir) {
  std::error_code error;
  const auto time = fs::last_write_time(dir, error);
  if (error) return std::nullopt;
  return time;
}

// A folder still to be read: where it is, its path below the application folder as walked, the
// id prefix that path gives, how deep it lies.
struct Folder {
  fs::path path;
  std::string relative;
  // For relative "a/b/" the prefix is "a-b-".
  std::string prefix;
  int depth = 0;
};

// One entry as found, with what orders it.
struct Found {
  bool linked = false;  // reached through a link to a folder
  int depth = 0;
  std::string relative;
  EntryFile entry;
};

class Lister {
 public:
  // The result orders entries real before linked, then shallower first, then by relative path; the
  // Found wrappers exist only for this sort and are dropped.
  EntryListing list(const fs::path& dir) {
    // The folder's own layout first; each link to a folder waits until no real folder is left,
    // so that a folder is known by its own place before a link names it.
    read({dir, "", "", 0}, false);
    // Of two links to one folder, the shallower, then the first by path, names it.
    while (!linked_.empty() && !out_.cut) {
      const auto first =
          std::min_element(linked_.begin(), linked_.end(), [](const Folder& a, const Folder& b) {
            return std::tie(a.depth, a.relative) < std::tie(b.depth, b.relative);
          });
      const Folder next = *first;
      linked_.erase(first);
      read(next, true);
    }
    // A top-level a.desktop sorts before sub/b.desktop, and both sort before any entry reached
    // through a link, whatever order the folders were read in.
    std::stable_sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
      return std::tie(a.linked, a.depth, a.relative) < std::tie(b.linked, b.depth, b.relative);
    });
    for (auto& found : found_) out_.entries.push_back(std::move(found.entry));
    return std::move(out_);
  }

 private:
  void read(const Folder& folder, bool linked) {
    struct stat info {};
    // Only the top folder's failure is recorded, with no time, so its later appearance marks the
    // index stale; a vanished subfolder is simply skipped.
    if (::stat(folder.path.c_str(), &info) != 0) {
      if (folder.depth == 0) out_.seen.emplace_back(folder.path, std::nullopt);
      return;
    }
    // The device and inode pair lets each folder be read once, so a link back to a parent, or two
    // links to one folder, can neither loop nor list twice.
    if (!S_ISDIR(info.st_mode) || !read_.emplace(info.st_dev, info.st_ino).second) return;
    out_.seen.emplace_back(folder.path, modified(folder.path));
    std::error_code error;
    fs::directory_iterator it(folder.path, error);
    // An iteration error ends this folder with what was read so far.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      // The count spans every name in the whole listing; once past the limit, the listing is cut
      // and each enclosing folder also stops at its next name.
      if (++names_ > entries_names_limit) {
        out_.cut = true;
        return;
      }
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      std::error_code kind;
      // is_symlink looks at the entry itself while is_directory follows it, so a link to a folder
      // is both; errors read as false.
      const bool link = it->is_symlink(kind);
      if (it->is_directory(kind)) {
        // Subfolders of a folder already at the depth limit are not entered, so their entries go
        // unlisted.
        if (folder.depth >= entries_depth_limit) continue;
        const Folder sub{path, folder.relative + name + "/", folder.prefix + name + "-",
                         folder.depth + 1};
        // A linked subfolder waits in linked_; a real one is read at once and inherits whether its
        // parent was reached through a link.
        if (link) {
          linked_.push_back(sub);
        } else {
          read(sub, linked);
        }
        continue;
      }
      // A name must have a stem before ".desktop", so a file named just ".desktop" is skipped;
      // links to regular files still count.
      if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
      if (!it->is_regular_file(kind)) continue;
      // sub/foo.desktop gets the id "sub-foo".
      const std::string stem = name.substr(0, name.size() - suffix.size());
      found_.push_back(
          {linked, folder.depth, folder.relative + name, EntryFile{folder.prefix + stem, path}});
    }
  }

  EntryListing out_;
  std::vector<Found> found_;
  std::vector<Folder> linked_;
  std::set<std::pair<dev_t, ino_t>> read_;
  std::size_t names_ = 0;
};

}  // namespace

// Search order: the user's folder first (XDG_DATA_HOME, else HOME/.local/share), then each
// XDG_DATA_DIRS part, each with applications appended.
std::vector<fs::path> application_dirs(const kit::EnvReader& var) {
  std::vector<fs::path> dirs;
  if (auto data_home = absolute_var(var, "XDG_DATA_HOME")) {
    dirs.push_back(*data_home / "applications");
  } else if (auto home = absolute_var(var, "HOME")) {
    dirs.push_back(*home / ".local" / "share" / "applications");
  }
  auto data_dirs = var("XDG_DATA_DIRS");
  // Only absolute parts are kept: "/a::b:/c" gives /a/applications and /c/applications.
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
                                                                           std::string_view group,
                                                                           kit::Links links,
                                                                           bool* cut) {
  // A file that cannot be read as a regular file gives none, and cut is written only after a
  // successful read.
  const auto read = kit::read_regular_file(file, read_limit, links);
  if (!read) return std::nullopt;
  if (cut != nullptr) *cut = read->cut;
  return first_group_in(read->text, group);
}

// Only the text's first group is read, and it must be the named one, else none; keys end at the
// next header. Comments, lines without '=' and key lines before any header are skipped, and a
// repeated key keeps its last value.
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
  // Text with no header gives none, while a matching header with no keys gives an empty map.
  if (!in_group) return std::nullopt;
  return keys;
}

// Live means Type is exactly Application and Hidden is anything but exactly "true"; a missing Type
// is not live.
bool live_application(const std::map<std::string, std::string, std::less<>>& keys) {
  const auto type = keys.find("Type");
  const auto hidden = keys.find("Hidden");
  return type != keys.end() && type->second == "Application" &&
         (hidden == keys.end() || hidden->second != "true");
}

EntryListing list_entries(const fs::path& dir) { return Lister().list(dir); }

std::optional<fs::path> entry_for(std::string_view id, const std::vector<fs::path>& dirs) {
  // An id built by the lister never holds a slash, so such an id, or an empty one, cannot match.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& dir : dirs) {
    // Each call lists the folders afresh; no index is kept.
    const auto listing = list_entries(dir);
    const auto found = std::find_if(listing.entries.begin(), listing.entries.end(),
                                    [&](const EntryFile& entry) { return entry.id == id; });
    if (found == listing.entries.end()) continue;
    // The first entry of that id decides, also when it marks the application as deleted.
    const auto keys = first_group(found->path, "Desktop Entry");
    if (keys && live_application(*keys)) return found->path;
    return std::nullopt;
  }
  return std::nullopt;
}

// Each id is claimed before its file is checked, so once a folder lists it, no later folder's
// entry of that id is used, whether the first turns out live, hidden or unstatable.
DesktopIndex DesktopIndex::scan(std::vector<fs::path> dirs, const DesktopIndex* before) {
  DesktopIndex index;
  std::set<std::string, std::less<>> claimed;
  // StartupWMClass candidates in the order that decides: folder, then id.
  std::vector<std::tuple<std::size_t, std::string, std::string>> classes;
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    auto listing = list_entries(dirs[d]);
    if (listing.cut) index.cut_.push_back(dirs[d]);
    index.seen_.insert(index.seen_.end(), listing.seen.begin(), listing.seen.end());
    for (auto& found : listing.entries) {
      if (!claimed.insert(found.id).second) continue;
      struct stat info {};
      if (::stat(found.path.c_str(), &info) != 0) continue;
      Reading reading;
      reading.device = info.st_dev;
      reading.inode = info.st_ino;
      reading.size = info.st_size;
      // Nanosecond times, with device, inode and size, form the identity that same_file compares
      // against the earlier reading.
      reading.modified_ns = info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
      reading.changed_ns = info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec;
      const Reading* known = nullptr;
      if (before != nullptr) {
        if (const auto it = before->readings_.find(found.path); it != before->readings_.end()) {
          known = &it->second;
        }
      }
      // An unchanged file keeps its earlier reading whole, with its live flag, class and cut, so
      // it is not read again.
      if (known != nullptr && known->same_file(reading)) {
        reading = *known;
      } else {
        // Its identity is taken before the read: a change during it is read at the next scan.
        const auto keys =
            first_group(found.path, "Desktop Entry", kit::Links::Follow, &reading.cut);
        reading.live = keys && live_application(*keys);
        if (reading.live) {
          if (const auto wm = keys->find("StartupWMClass"); wm != keys->end()) {
            reading.wm_class = wm->second;
          }
        }
      }
      if (reading.cut) index.cut_entries_.push_back(found.path);
      const auto& kept =
          index.readings_.insert_or_assign(found.path, std::move(reading)).first->second;
      if (!kept.live) continue;
      // Only live entries with a non-empty StartupWMClass become class candidates.
      if (!kept.wm_class.empty()) classes.emplace_back(d, found.id, kept.wm_class);
      index.live_.emplace(std::move(found.id), std::move(found.path));
    }
  }
  // Sorting by folder, then id, and inserting with try_emplace lets the first candidate keep a
  // class: ids b and a in folder 0 sharing class X map X to a.
  std::sort(classes.begin(), classes.end());
  for (auto& [dir, id, wm_class] : classes) index.wm_classes_.try_emplace(wm_class, id);
  index.dirs_ = std::move(dirs);
  return index;
}

// A folder's time changes when names in it are added or removed, not when an entry file is edited
// in place.
bool DesktopIndex::stale() const {
  return std::any_of(seen_.begin(), seen_.end(),
                     [](const auto& folder) { return modified(folder.first) != folder.second; });
}

// Returns the stored key, and only for live ids.
std::optional<std::string> DesktopIndex::find(std::string_view id) const {
  const auto found = live_.find(id);
  if (found == live_.end()) return std::nullopt;
  return found->first;
}

// A linear search over the live entries, comparing paths exactly as stored.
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
