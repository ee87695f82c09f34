// Directories with a mode, the atomic write, the reader of files another program controls and
// the temporary files and folders, on a real temporary folder.

#include "kit/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  kit::TempFolder root =
      *kit::TempFolder::make((fs::temp_directory_path() / "kit-XXXXXX").string());
  const fs::path& dir() const { return root.path(); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
};

TEST_F(Files, MakeDirsCreatesEachMissingFolderWithTheMode) {
  const fs::path deep = dir() / "a" / "b" / "c";
  ASSERT_EQ(kit::make_dirs(deep, 0700), 0);
  for (const auto& folder : {dir() / "a", dir() / "a" / "b", deep}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(kit::make_dirs(deep, 0700), 0) << "an existing folder is fine";
}

TEST_F(Files, MakeDirsRefusesWhatIsNoFolder) {
  write(dir() / "file", "x");
  struct Case {
    fs::path path;
    int error;
  };
  for (const auto& [path, error] : {Case{.path = dir() / "file", .error = ENOTDIR},
                                    Case{.path = dir() / "file" / "below", .error = ENOTDIR},
                                    Case{.path = "", .error = ENOENT}}) {
    EXPECT_EQ(kit::make_dirs(path, 0700), error) << path;
  }
}

TEST_F(Files, WriteAtomicallyReplacesTheFileAndClearsALeftOver) {
  const fs::path target = dir() / "saved.json";
  write(target, "old");
  write(dir() / "saved.json.tmp", "left from a crash");
  ASSERT_EQ(kit::write_atomically(target, "new", 0600), 0);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "saved.json.tmp"));
}

TEST_F(Files, WriteAtomicallyLeavesTheFileAndNoTemporaryOnFailure) {
  const fs::path target = dir() / "saved.json";
  write(target, "old");
  // The rename cannot replace a folder with a file.
  fs::create_directory(dir() / "taken");
  EXPECT_NE(kit::write_atomically(dir() / "taken", "new", 0600), 0);
  EXPECT_FALSE(fs::exists(dir() / "taken.tmp"));
  EXPECT_TRUE(fs::is_directory(dir() / "taken"));
  EXPECT_EQ(kit::write_atomically(dir() / "missing" / "x", "new", 0600), ENOENT);
  EXPECT_EQ(read(target), "old");
}

TEST_F(Files, ReadRegularFileTakesOnlyARegularFileUpToItsLimit) {
  write(dir() / "entry", "[Desktop Entry]\nType=Application\n");
  write(dir() / "big", std::string(100 * 1024, 'x'));
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
  ::symlink((dir() / "fifo").c_str(), (dir() / "to-fifo").c_str());
  ::symlink((dir() / "entry").c_str(), (dir() / "to-entry").c_str());
  struct Case {
    const char* name;
    std::size_t limit;
    std::expected<std::string, int> read;
  };
  const std::vector<Case> cases = {
      {"entry", 4096, "[Desktop Entry]\nType=Application\n"},
      {"entry", 6, "[Deskt"},
      {"to-entry", 4096, "[Desktop Entry]\nType=Application\n"},
      {"big", 64 * 1024, std::string(64 * 1024, 'x')},
      {"missing", 10, std::unexpected(ENOENT)},
      // Nothing writes to the FIFO: a blocking open would wait for ever.
      {"fifo", 10, std::unexpected(EINVAL)},
      {"to-fifo", 10, std::unexpected(EINVAL)},
      {".", 10, std::unexpected(EINVAL)},
      {"/dev/null", 10, std::unexpected(EINVAL)},
  };
  for (const auto& [name, limit, read] : cases) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(kit::read_regular_file(dir() / name, limit), read) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << name;
  }
}

TEST_F(Files, TemporaryFilesGoUnlessReleased) {
  fs::path gone;
  fs::path kept;
  {
    auto first = kit::TempFile::unique((dir() / "t-XXXXXX").string());
    auto second = kit::TempFile::unique((dir() / "t-XXXXXX").string());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    EXPECT_GE(first->fd(), 0);
    gone = first->path();
    kept = second->path();
    second->release();
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(kit::TempFile::unique((dir() / "none" / "t-XXXXXX").string()).error(), ENOENT);
}

TEST_F(Files, TemporaryFoldersGoWithReadOnlyContent) {
  fs::path path;
  {
    auto folder = kit::TempFolder::make((dir() / "f-XXXXXX").string());
    ASSERT_TRUE(folder);
    path = folder->path();
    EXPECT_EQ(mode_of(path), 0700u);
    fs::create_directories(path / "locked" / "inner");
    write(path / "locked" / "inner" / "file", "x");
    fs::permissions(path / "locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto moved = std::move(*folder);  // the new owner removes it
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace velmora
