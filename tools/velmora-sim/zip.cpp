/*
 * Writes the members, in order, into a zip file on disk using libarchive: it opens the file,
 * writes each member as a regular file with its full contents, then closes the archive.
 */
#include <archive.h>
#include <archive_entry.h>

#include <ctime>

#include "sim.hpp"

namespace velmora_sim {

bool write_zip(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& files, std::string& error) {
  archive* zip = archive_write_new();
  if (zip == nullptr) {
    error = "out of memory";
    return false;
  }
  // If setting the format or opening the file fails, the loop writes nothing.
  bool ok = archive_write_set_format_zip(zip) == ARCHIVE_OK &&
            archive_write_open_filename(zip, path.c_str()) == ARCHIVE_OK;
  const std::time_t now = std::time(nullptr);
  for (const auto& [name, contents] : files) {
    // Stops at the first failed member, so later members are never written.
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(contents.size()));
    archive_entry_set_mtime(entry, now, 0);
    // A short data write counts as a failure.
    ok = archive_write_header(zip, entry) == ARCHIVE_OK &&
         archive_write_data(zip, contents.data(), contents.size()) ==
             static_cast<la_ssize_t>(contents.size());
    archive_entry_free(entry);
  }
  if (!ok) error = archive_error_string(zip) != nullptr ? archive_error_string(zip) : "zip failed";
  // A close failure only replaces the error when everything before it succeeded, so the first
  // error is the one reported.
  if (archive_write_close(zip) != ARCHIVE_OK && ok) {
    ok = false;
    error = archive_error_string(zip) != nullptr ? archive_error_string(zip) : "zip failed";
  }
  archive_write_free(zip);
  return ok;
}

}  // namespace velmora_sim
