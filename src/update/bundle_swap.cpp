#include "update/bundle_swap.hpp"

#include <archive.h>
#include <archive_entry.h>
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

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto end = text.find('/');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// An entry's name must stay below the folder it is unpacked into. libarchive's own checks see
// the name only after that folder has been put in front of it, so the name is checked here too.
bool name_inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto piece : pieces_of(name)) {
    if (piece == "..") return false;
  }
  return true;
}

using kit::Fd;

// The kernel's answer to whether `path` leads to something beneath the folder `root`; none when
// the kernel cannot say (no openat2, or a filter refusing it).
std::optional<bool> kernel_inside(int root, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    // EAGAIN: a rename elsewhere raced the lookup.
    if (errno != EAGAIN && errno != EINTR) break;
  }
  if (errno == ENOSYS || errno == EPERM) return std::nullopt;
  return false;
}

// The same question answered here: `path` is followed from `root` one piece at a time as the
// kernel follows it, and a step above `root`, an absolute link, a missing piece, a file in the
// middle of the path or more than 40 links refuse it.
bool steps_inside(int root, std::string_view path) {
  std::vector<std::string> at;    // the real folders below `root` that lead to where we are
  std::vector<std::string> todo;  // the pieces still to follow, the next one last
  const auto push = [&todo](std::string_view text) {
    const auto pieces = pieces_of(text);
    todo.insert(todo.end(), pieces.rbegin(), pieces.rend());
  };
  push(path);
  int links = 0;
  while (!todo.empty()) {
    const std::string piece = std::move(todo.back());
    todo.pop_back();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    std::string here;
    for (const auto& folder : at) here += folder + "/";
    here += piece;
    struct stat st {};
    if (::fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return false;
      std::string target(PATH_MAX, '\0');
      const auto n = ::readlinkat(root, here.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target.front() == '/') {
        return false;
      }
      target.resize(static_cast<std::size_t>(n));
      push(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !todo.empty()) return false;
    at.push_back(piece);
  }
  return true;
}

std::string archive_text(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return std::string(what) + (text ? std::string(": ") + text : std::string());
}

std::expected<void, std::string> unpack(std::span<const std::uint8_t> bytes, const fs::path& into,
                                        const Limits& limits) {
  Reader in(archive_read_new(), archive_read_free);
  Writer out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return std::unexpected("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No owner or full permission restore: set-id bits are dropped and the umask applies.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_text(in.get(), "not a gzip-compressed tar"));
  }

  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;
  while ((status = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    if (++entries > limits.max_entries) {
      return std::unexpected("more than " + std::to_string(limits.max_entries) + " entries");
    }
    // The size a file will have once written, holes included; a small download may unpack to
    // far more.
    const auto declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared > 0 && static_cast<std::uint64_t>(declared) > limits.max_bytes - unpacked) {
      return std::unexpected("unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
    }
    if (declared > 0) unpacked += static_cast<std::uint64_t>(declared);
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    if (!name_inside(name)) return std::unexpected("entry outside the bundle: " + name);
    const auto type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      if (!name_inside(hardlink)) return std::unexpected("link outside the bundle: " + name);
      archive_entry_copy_hardlink(entry, (into / hardlink).c_str());
    } else if (type == AE_IFLNK) {
      // Where a link leads is judged once everything is unpacked (`links_stay_inside`).
      if (!archive_entry_symlink(entry)) return std::unexpected("link without a target: " + name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected("entry neither file, folder nor link: " + name);
    }
    archive_entry_copy_pathname(entry, (into / name).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(archive_text(out.get(), "cannot unpack " + name));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int data = ARCHIVE_OK;
    while ((data = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(archive_text(out.get(), "cannot write " + name));
      }
    }
    if (data != ARCHIVE_EOF) return std::unexpected(archive_text(in.get(), "cannot read " + name));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(archive_text(out.get(), "cannot finish " + name));
    }
  }
  if (status != ARCHIVE_EOF) return std::unexpected(archive_text(in.get(), "broken archive"));
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_text(out.get(), "cannot finish unpacking"));
  }
  return {};
}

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
  if (ec || (perms & fs::perms::owner_exec) == fs::perms::none) {
    return std::unexpected("the bundle's program may not run");
  }
  return top;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The names mkdtemp gives the temporary folders of installs beside `bundle`.
bool staging_name(const std::string& name, const fs::path& bundle) {
  const std::string prefix = "." + bundle.filename().string() + ".update-";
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

bool remove_folder(const fs::path& path) { return kit::remove_tree(path); }

std::expected<void, std::string> links_stay_inside(const fs::path& root, Resolver how) {
  const Fd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected("cannot open the bundle folder");
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    const std::string link = it->path().lexically_relative(root).string();
    std::optional<bool> inside;
    if (how != Resolver::Steps) inside = kernel_inside(folder.get(), link);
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
            return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
          },
      .move = [](const fs::path& a,
                 const fs::path& b) { return ::rename(a.c_str(), b.c_str()) == 0; },
  };
}

std::expected<fs::path, std::string> swap(const fs::path& fresh, const fs::path& bundle,
                                          const fs::path& backup, const Moves& moves) {
  if (moves.exchange && moves.exchange(fresh, bundle)) return fresh;
  if (!moves.move(bundle, backup)) return std::unexpected("cannot move the bundle aside");
  if (!moves.move(fresh, bundle)) {
    if (!moves.move(backup, bundle)) {
      return std::unexpected("cannot put the new bundle in place nor the old one back");
    }
    return std::unexpected("cannot put the new bundle in place");
  }
  return backup;
}

std::expected<void, std::string> replace(std::span<const std::uint8_t> archive,
                                         const fs::path& bundle, std::string_view executable,
                                         const Limits& limits, const Moves& moves) {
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
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected("another install is under way beside the bundle");
  }
  remove_stale_staging(parent, bundle);

  const auto temp = kit::TempFolder::make(
      (parent / ("." + bundle.filename().string() + ".update-XXXXXX")).string());
  if (!temp) return std::unexpected("cannot make a folder beside the bundle");
  const fs::path unpacked = temp->path() / "unpacked";
  if (!fs::create_directory(unpacked, ec) || ec) {
    return std::unexpected("cannot make a folder beside the bundle");
  }

  if (auto done = unpack(archive, unpacked, limits); !done) return std::unexpected(done.error());
  const auto fresh = single_bundle(unpacked, executable);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto inside = links_stay_inside(*fresh); !inside) return std::unexpected(inside.error());
  if (auto swapped = swap(*fresh, bundle, temp->path() / "previous", moves); !swapped) {
    return std::unexpected(swapped.error());
  }
  return {};
}

}  // namespace velmora::update::bundle_swap
