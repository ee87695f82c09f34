/*
 * Replaces a bundle folder with one unpacked from an archive. replace_with resolves the bundle's
 * parent, holds an exclusive non-blocking flock on it, clears staging folders left by cut-short
 * installs, and unpacks into a mkdtemp folder beside the bundle. The result must be a single .app
 * with a runnable Contents/MacOS program, and every symbolic link in it must resolve beneath it,
 * checked by openat2 or by a step-by-step walk. swap then puts it in place, by an atomic exchange
 * when possible, else two renames that move the old bundle back when the second fails.
 */
#include "update/bundle_swap.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "kit/fd.hpp"
#include "kit/files.hpp"

namespace velmora::update::bundle_swap {
namespace fs = std::filesystem;
namespace {

using kit::Fd;

// The kernel's answer to whether `path` leads to something beneath the folder `root`; none when
// the kernel cannot say (no openat2, or a filter refusing it).
std::optional<bool> kernel_inside(int root, const std::string& path) {
  // O_PATH resolves without opening for reading; RESOLVE_BENEATH fails any lookup that leaves
  // root, and RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // Retries up to 100 times only on EAGAIN or EINTR; any other error ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    // EAGAIN: a rename elsewhere raced the lookup.
    if (errno != EAGAIN && errno != EINTR) break;
  }
  // ENOSYS or EPERM leave the question open so the caller may walk the path instead; any other
  // error, such as a dangling target or an escape, counts as outside.
  if (errno == ENOSYS || errno == EPERM) return std::nullopt;
  return false;
}

// The same question answered here: `path` is followed from `root` one piece at a time as the
// kernel follows it, and a step above `root`, an absolute link, a missing piece, a file in the
// middle of the path or more than 40 links refuse it.
bool steps_inside(int root, std::string_view path) {
  std::vector<std::string> at;    // the real folders below `root` that lead to where we are
  std::vector<std::string> todo;  // the pieces still to follow, the next one last
  // Pieces go in reversed so the first one is popped first; a link's target is pushed above the
  // remaining pieces, so it is followed before them.
  const auto push = [&todo](std::string_view text) {
    const auto pieces = path_pieces(text);
    todo.insert(todo.end(), pieces.rbegin(), pieces.rend());
  };
  push(path);
  int links = 0;
  while (!todo.empty()) {
    const std::string piece = std::move(todo.back());
    todo.pop_back();
    // Empty pieces, from "a//b" or a trailing slash, and "." change nothing.
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // ".." with no folder left would step above root.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    // here is rebuilt from the real folder names each step, so fstatat never passes through an
    // unresolved link.
    std::string here;
    for (const auto& folder : at) here += folder + "/";
    here += piece;
    struct stat st {};
    if (::fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      // The 41st link refuses, matching the kernel's limit of 40.
      if (++links > 40) return false;
      std::string target(PATH_MAX, '\0');
      const auto n = ::readlinkat(root, here.c_str(), target.data(), target.size());
      // readlinkat adds no terminator; a result that fills the buffer may be cut, so it refuses,
      // as do empty and absolute targets.
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target.front() == '/') {
        return false;
      }
      target.resize(static_cast<std::size_t>(n));
      push(target);
      continue;
    }
    // Anything but a folder may only be the last piece.
    if (!S_ISDIR(st.st_mode) && !todo.empty()) return false;
    at.push_back(piece);
  }
  return true;
}

// symlink_status does not follow links, so a link to a folder is not a folder here; any error
// gives false.
bool is_kind(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == type && !ec;
}

// The one folder "Y.app" in `folder`, with a real Contents/MacOS/<executable> that may run.
std::expected<fs::path, std::string> single_bundle(const fs::path& folder,
                                                   std::string_view executable) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path());
  }
  if (ec) return std::unexpected("cannot list the unpacked archive");
  // Every entry counts, hidden ones included.
  if (found.size() != 1) return std::unexpected("the archive must hold exactly one folder");
  const fs::path& top = found.front();
  if (top.extension() != ".app" || !is_kind(top, fs::file_type::directory)) {
    return std::unexpected("the archive's folder is not a bundle");
  }
  const auto program = top / "Contents" / "MacOS" / fs::path(executable);
  if (!is_kind(top / "Contents", fs::file_type::directory) ||
      !is_kind(top / "Contents" / "MacOS", fs::file_type::directory) ||
      !is_kind(program, fs::file_type::regular)) {
    return std::unexpected("the bundle lacks Contents/MacOS/" + std::string(executable));
  }
  const auto perms = fs::symlink_status(program, ec).permissions();
  // Only the owner's execute bit is checked.
  if (ec || (perms & fs::perms::owner_exec) == fs::perms::none) {
    return std::unexpected("the bundle's program may not run");
  }
  return top;
}

// True only for a name that is one path component, so joining it cannot leave the folder it is
// joined to.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The names mkdtemp gives the temporary folders of installs beside `bundle`.
bool staging_name(const std::string& name, const fs::path& bundle) {
  const std::string prefix = "." + bundle.filename().string() + ".update-";
  // mkdtemp turns XXXXXX into six characters: for "A.app" the name is ".A.app.update-" and six
  // more.
  return name.size() == prefix.size() + 6 && name.starts_with(prefix);
}

// Folders of installs that were cut short (a killed process) beside `bundle`.
void remove_stale_staging(const fs::path& parent, const fs::path& bundle) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (staging_name(it->path().filename().string(), bundle) &&
        is_kind(it->path(), fs::file_type::directory)) {
      stale.push_back(it->path());
    }
  }
  for (const auto& folder : stale) remove_folder(folder);
}

}  // namespace

// Splits on every '/', keeping empty pieces: "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> path_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto end = text.find('/');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

bool remove_folder(const fs::path& path) { return kit::remove_tree(path); }

// Does nothing when the parent cannot be resolved or its lock is held, so a running install's
// staging folder is never removed.
void clear_staging(const fs::path& bundle) {
  std::error_code ec;
  const fs::path parent =
      fs::canonical(bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path(), ec);
  if (ec) return;
  const Fd lock(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
  remove_stale_staging(parent, bundle);
}

std::expected<void, std::string> links_stay_inside(const fs::path& root, Resolver how) {
  // O_NOFOLLOW with O_DIRECTORY makes root itself a real folder, not a link.
  const Fd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected("cannot open the bundle folder");
  std::error_code ec;
  // recursive_directory_iterator does not descend through linked folders by default; each link is
  // checked where it lies.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    // The link's whole path from root is checked, so the folders leading to it are followed too.
    const std::string link = it->path().lexically_relative(root).string();
    std::optional<bool> inside;
    if (how != Resolver::Steps) inside = kernel_inside(folder.get(), link);
    // Resolver::Kernel refuses rather than falling back to the walk.
    if (!inside && how == Resolver::Kernel) {
      return std::unexpected("the kernel cannot keep a lookup beneath a folder");
    }
    if (!inside) inside = steps_inside(folder.get(), link);
    if (!*inside) return std::unexpected("link leading out of the bundle or nowhere: " + link);
  }
  if (ec) return std::unexpected("cannot list the bundle");
  return {};
}

Moves system_moves() {
  return Moves{
      .exchange =
          [](const fs::path& a, const fs::path& b) {
            // RENAME_EXCHANGE swaps both paths in one step, so the bundle path never stands empty.
            return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
          },
      .move = [](const fs::path& a,
                 const fs::path& b) { return ::rename(a.c_str(), b.c_str()) == 0; },
  };
}

std::expected<fs::path, std::string> swap(const fs::path& fresh, const fs::path& bundle,
                                          const fs::path& backup, const Moves& moves) {
  // After an exchange the old bundle lies at fresh's path, which is returned as where it went.
  if (moves.exchange && moves.exchange(fresh, bundle)) return fresh;
  // Without an exchange, the bundle path stands empty between the two renames.
  if (!moves.move(bundle, backup)) return std::unexpected("cannot move the bundle aside");
  if (!moves.move(fresh, bundle)) {
    // When the new bundle cannot go in place, the old one is moved back from backup.
    if (!moves.move(backup, bundle)) {
      return std::unexpected("cannot put the new bundle in place nor the old one back");
    }
    return std::unexpected("cannot put the new bundle in place");
  }
  return backup;
}

std::expected<void, std::string> replace_with(const Unpack& unpack, const fs::path& bundle,
                                              std::string_view executable, const Moves& moves) {
  // Keeps Contents/MacOS/<executable> inside the bundle.
  if (!plain_name(executable)) return std::unexpected("no program name");
  std::error_code ec;
  if (!is_kind(bundle, fs::file_type::directory)) return std::unexpected("no bundle folder");
  // Resolved, so that libarchive's refusal to write through symbolic links only looks at what
  // the archive itself made.
  const fs::path parent =
      fs::canonical(bundle.parent_path().empty() ? fs::path(".") : bundle.parent_path(), ec);
  if (ec) return std::unexpected("no folder around the bundle");

  // One install at a time beside a bundle, so that the folders of others can be taken for stale.
  const Fd lock(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) return std::unexpected("no folder around the bundle");
  // LOCK_NB makes a second install fail at once instead of waiting.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected("another install is under way beside the bundle");
  }
  // Under the lock, so no folder removed here belongs to a live install.
  remove_stale_staging(parent, bundle);

  // Staging beside the bundle keeps it on the same filesystem, which rename and renameat2 require.
  const auto temp = kit::TempFolder::make(
      (parent / ("." + bundle.filename().string() + ".update-XXXXXX")).string());
  if (!temp) return std::unexpected("cannot make a folder beside the bundle");
  const fs::path unpacked = temp->path() / "unpacked";
  if (!fs::create_directory(unpacked, ec) || ec) {
    return std::unexpected("cannot make a folder beside the bundle");
  }

  if (auto done = unpack(unpacked); !done) return std::unexpected(done.error());
  const auto fresh = single_bundle(unpacked, executable);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto inside = links_stay_inside(*fresh); !inside) return std::unexpected(inside.error());
  // The old bundle is moved to "previous" inside the staging folder.
  if (auto swapped = swap(*fresh, bundle, temp->path() / "previous", moves); !swapped) {
    return std::unexpected(swapped.error());
  }
  return {};
}

}  // namespace velmora::update::bundle_swap
