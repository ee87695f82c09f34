#pragma once
// Desktop entries as the freedesktop specifications define them: the application folders of the
// XDG data directories, an entry's id (its path below such a folder, "/" read as "-", without
// ".desktop": "applications/foo/bar.desktop" is "foo-bar"), the few keys of its "Desktop Entry"
// group that the app reads, and an index of the live application entries by id and by
// StartupWMClass.
//
// One rule finds the ids, for a lookup and for the index alike (list_entries): what another
// program lays out there (a link that loops, a folder of a hundred thousand names, a FIFO named
// like an entry) costs bounded work and never makes the reader wait.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/env.hpp"
#include "kit/files.hpp"

namespace velmora::platform {

// $XDG_DATA_HOME/applications (default ~/.local/share), then each folder of $XDG_DATA_DIRS
// (default /usr/local/share:/usr/share) with /applications; relative entries are skipped. The
// first folder holding an id decides for it.
std::vector<std::filesystem::path> application_dirs(const kit::EnvReader& var);

// The keys of a key file's first group when that group is `group` (comments and blank lines may
// come before it); none otherwise, or when the file cannot be read or is no regular file. Only
// the first 64 KiB are read, without waiting (kit::read_regular_file, the one way the app reads
// a file another program may control); spaces around "=" do not count. `links`: whether a link
// at the path's end is followed; `cut`, when given, is set when the file goes on past the limit.
std::optional<std::map<std::string, std::string, std::less<>>> first_group(
    const std::filesystem::path& file, std::string_view group,
    kit::Links links = kit::Links::Follow, bool* cut = nullptr);
// The same of a key file's text.
std::optional<std::map<std::string, std::string, std::less<>>> first_group_in(
    std::string_view text, std::string_view group);

// Whether the entry describes an application that has not been deleted: Type=Application and not
// Hidden=true.
bool live_application(const std::map<std::string, std::string, std::less<>>& keys);

// Bounds of one application folder's listing, against a tree that is huge or deep.
inline constexpr int entries_depth_limit = 8;
inline constexpr std::size_t entries_names_limit = 20000;

struct EntryFile {
  std::string id;
  std::filesystem::path path;
  bool operator==(const EntryFile&) const = default;
};

// The entries of one application folder, in the order in which they decide an id: the folder's
// own layout first (its real subfolders; shallower entries before deeper ones, then by path),
// then what its links to folders add, in the same order. Every folder is read once, however
// often it is reached (a link to itself or to a parent adds nothing), at most
// entries_depth_limit below the application folder and at most entries_names_limit names in
// all; `cut` says when that limit stopped the listing.
struct EntryListing {
  std::vector<EntryFile> entries;
  bool cut = false;
  // Every folder read, with its modification time (none: it did not exist).
  std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::file_time_type>>>
      seen;
};
EntryListing list_entries(const std::filesystem::path& dir);

// The entry whose id is `id`: the first folder holding one decides (list_entries gives the order
// within a folder); none when that entry is no live application. An id never names a path.
std::optional<std::filesystem::path> entry_for(std::string_view id,
                                               const std::vector<std::filesystem::path>& dirs);

// The live application entries of the folders, read once; `stale` tells whether a folder has
// changed since (an entry added, removed or renamed; an entry rewritten in place is not seen).
class DesktopIndex {
 public:
  DesktopIndex() = default;
  // With `before`, an entry that is still the same file, unchanged since (its inode, size and
  // times), is taken from it rather than read again: a rescan of a large folder costs a stat of
  // each entry.
  static DesktopIndex scan(std::vector<std::filesystem::path> dirs,
                           const DesktopIndex* before = nullptr);

  bool stale() const;
  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }
  // The application folders whose listing stopped at its limit.
  const std::vector<std::filesystem::path>& cut() const { return cut_; }
  // The entries read only up to the limit of first_group.
  const std::vector<std::filesystem::path>& cut_entries() const { return cut_entries_; }
  // The id when an entry of that id is a live application.
  std::optional<std::string> find(std::string_view id) const;
  // The id of the live application entry at that path.
  std::optional<std::string> at_path(const std::filesystem::path& entry) const;
  // The id of the first live application entry (in the folders' order, then by id) whose
  // StartupWMClass is exactly `name`.
  std::optional<std::string> by_startup_wm_class(std::string_view name) const;

 private:
  std::vector<std::filesystem::path> dirs_;
  std::vector<std::filesystem::path> cut_;
  std::vector<std::filesystem::path> cut_entries_;
  // What reading each entry gave, with the file as it was then.
  struct Reading {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified_ns = 0, changed_ns = 0;
    bool live = false;
    bool cut = false;
    std::string wm_class;
    bool same_file(const Reading& other) const {
      return device == other.device && inode == other.inode && size == other.size &&
             modified_ns == other.modified_ns && changed_ns == other.changed_ns;
    }
  };
  std::map<std::filesystem::path, Reading> readings_;
  std::map<std::string, std::filesystem::path, std::less<>> live_;
  std::map<std::string, std::string, std::less<>> wm_classes_;
  std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::file_time_type>>>
      seen_;
};

}  // namespace velmora::platform
