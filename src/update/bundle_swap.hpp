#pragma once
// Replacing the application bundle (a folder "X.app" holding Contents/MacOS/<executable>) with
// the one that an update archive (a gzip-compressed tar of the bundle folder) holds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update::bundle_swap {

// How paths are moved; tests replace these to see a failure half-way.
struct Moves {
  // Swaps two paths in one step; false when it cannot (then two moves are used).
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> move;
};
Moves system_moves();

// What one archive may unpack to: the sizes of its files together, and its entries (files,
// folders and links). Four times the download cap, as programs compress about threefold.
struct Limits {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_entries = 100'000;
  bool operator==(const Limits&) const = default;
};

// Unpacks the archive into a temporary folder beside the bundle, checks that it holds exactly
// one bundle folder with Contents/MacOS/<executable> whose every link leads to something inside
// it, and puts that folder in the bundle's place. On any failure the bundle is left as it was;
// the temporary folder is removed in every case, read-only folders in it included, and those
// that installs cut short (a killed process) left beside the bundle are removed first. Only one
// install at a time may run beside a bundle; another fails at once.
std::expected<void, std::string> replace(std::span<const std::uint8_t> archive,
                                         const std::filesystem::path& bundle,
                                         std::string_view executable, const Limits& limits = {},
                                         const Moves& moves = system_moves());

// The same with the unpacking given: it fills the folder `into` with the archive's entries
// (bundle_unpack.cpp, the update helper's, which alone links the archive library).
using Unpack = std::function<std::expected<void, std::string>(const std::filesystem::path& into)>;
std::expected<void, std::string> replace_with(const Unpack& unpack,
                                              const std::filesystem::path& bundle,
                                              std::string_view executable,
                                              const Moves& moves = system_moves());

// Removes the temporary folders that installs cut short (a killed helper) left beside `bundle`,
// unless an install is under way there.
void clear_staging(const std::filesystem::path& bundle);

// The pieces of a path text between its "/" (empty ones included).
std::vector<std::string_view> path_pieces(std::string_view text);

// Removes a folder and all it holds, making every folder in it writable first (a read-only
// folder would keep what it holds); false when something stays.
bool remove_folder(const std::filesystem::path& path);

// How links are followed to see where they lead: by the kernel, told to stay beneath the folder
// (openat2), or here one step at a time. `Best`: the kernel's way where it has one.
enum class Resolver { Best, Kernel, Steps };

// Whether every symbolic link below `root` leads, as the system follows it, to something that
// exists inside `root`. With `Resolver::Kernel` on a kernel without openat2, an error.
std::expected<void, std::string> links_stay_inside(const std::filesystem::path& root,
                                                   Resolver how = Resolver::Best);

// Puts `fresh` in the place of `bundle`, in one exchange or else by moving the bundle to
// `backup` and `fresh` into its place, moving it back when the second move fails. Returns where
// the old bundle now lies.
std::expected<std::filesystem::path, std::string> swap(const std::filesystem::path& fresh,
                                                       const std::filesystem::path& bundle,
                                                       const std::filesystem::path& backup,
                                                       const Moves& moves);

}  // namespace velmora::update::bundle_swap
