/*
 * Test folders are made unique with mkdtemp and removed through the bundle-swap folder removal;
 * write_file replaces a file whole and throws on any failure.
 */
#include "test_files.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "update/bundle_swap.hpp"

namespace velmora::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  // The canonical path resolves a symlinked temporary folder, so paths the tests build match
  // resolved ones.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() { update::bundle_swap::remove_folder(path_); }

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out.good()) throw std::runtime_error("write " + path.string());
}

}  // namespace velmora::testing
