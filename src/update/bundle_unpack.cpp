#include "update/bundle_swap.hpp"

// The archive's side of the bundle's replacement: its entries unpacked with libarchive.

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace velmora::update::bundle_swap {
namespace fs = std::filesystem;
namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// An entry's name must stay below the folder it is unpacked into. libarchive's own checks see
// the name only after that folder has been put in front of it, so the name is checked here too.
bool name_inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const auto piece : path_pieces(name)) {
    if (piece == "..") return false;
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

}  // namespace

std::expected<void, std::string> replace(std::span<const std::uint8_t> archive,
                                         const fs::path& bundle, std::string_view executable,
                                         const Limits& limits, const Moves& moves) {
  return replace_with([&](const fs::path& into) { return unpack(archive, into, limits); }, bundle,
                      executable, moves);
}

}  // namespace velmora::update::bundle_swap
