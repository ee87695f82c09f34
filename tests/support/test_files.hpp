#pragma once
// Temporary folders and file writing for every test area.

#include <filesystem>
#include <string_view>

namespace velmora::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder (its canonical path), removed with all it
// holds, read-only parts included, when this object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes the file whole, making its folders; throws when it cannot.
void write_file(const fs::path& path, std::string_view contents);

}  // namespace velmora::testing
