// Directories with a mode, the atomic write, the reader of files another program controls, the
// user's own folders and the files written through them, and the temporary files and folders, on
// a real temporary folder.

#include "kit/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/fd.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Fixture: each test gets its own folder made from the XXXXXX pattern under the system's temporary
// directory. The last test shows that a TempFolder's owner removes the folder when it ends, so
// nothing a test writes here outlives it.
class Files : public ::testing::Test {
 protected:
  // make returns the folder or an error, and the fixture takes the folder out of it.
  kit::TempFolder root =
      *kit::TempFolder::make((fs::temp_directory_path() / "kit-XXXXXX").string());
  const fs::path& dir() const { return root.path(); }

  // Reads the whole file through its stream buffer, so content of any length comes back in one
  // string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The stream is a temporary that is destroyed at the end of the statement. The file is therefore
  // closed and flushed before the next line looks at it.
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }
  // Keeps the setuid, setgid and sticky bits as well as the permissions. A path stat cannot reach
  // gives 0, which never equals an expected mode such as 0700; stat follows links.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
};

// make_dirs returns 0 or an errno value. Each missing level gets the mode, not only the last one,
// and calling it on a folder that already exists is still 0.
TEST_F(Files, MakeDirsCreatesEachMissingFolderWithTheMode) {
  const fs::path deep = dir() / "a" / "b" / "c";
  ASSERT_EQ(kit::make_dirs(deep, 0700), 0);
  for (const auto& folder : {dir() / "a", dir() / "a" / "b", deep}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(kit::make_dirs(deep, 0700), 0) << "an existing folder is fine";
}

// A file where a folder should be fails with ENOTDIR, both as the path itself and as a parent. The
// empty path fails with ENOENT.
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

// A leftover "saved.json.tmp" does not block the write. It is gone afterwards, and the target
// takes the new content and the mode given, 0600.
TEST_F(Files, WriteAtomicallyReplacesTheFileAndClearsALeftOver) {
  const fs::path target = dir() / "saved.json";
  write(target, "old");
  write(dir() / "saved.json.tmp", "left from a crash");
  ASSERT_EQ(kit::write_atomically(target, "new", 0600), 0);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "saved.json.tmp"));
}

// A failed write leaves no temporary file behind and does not touch the folder it tried to
// replace. A missing parent gives ENOENT, and the unrelated file keeps its content.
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

// The result is the text up to the limit, with a flag set when the limit was reached, or an errno
// value. For example, limit 6 gives "[Deskt" and true, the exact size gives false, and 0 gives ""
// and true.
TEST_F(Files, ReadRegularFileTakesOnlyARegularFileUpToItsLimit) {
  write(dir() / "entry", "[Desktop Entry]\nType=Application\n");
  write(dir() / "big", std::string(100 * 1024, 'x'));
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
  ::symlink((dir() / "fifo").c_str(), (dir() / "to-fifo").c_str());
  ::symlink((dir() / "entry").c_str(), (dir() / "to-entry").c_str());
  ::symlink("/dev/zero", (dir() / "to-zero").c_str());
  using kit::FileText;
  using kit::Links;
  struct Case {
    std::string name;
    std::size_t limit;
    Links links;
    // Either the FileText expected or the errno expected.
    std::expected<FileText, int> read;
  };
  const std::string entry = "[Desktop Entry]\nType=Application\n";
  const std::vector<Case> cases = {
      {"entry", 4096, Links::Follow, FileText{entry, false}},
      {"entry", entry.size(), Links::Follow, FileText{entry, false}},
      {"entry", 6, Links::Follow, FileText{"[Deskt", true}},
      {"entry", 0, Links::Follow, FileText{"", true}},
      {"to-entry", 4096, Links::Follow, FileText{entry, false}},
      {"to-entry", 4096, Links::Refuse, std::unexpected(ELOOP)},
      {"big", 64 * 1024, Links::Follow, FileText{std::string(64 * 1024, 'x'), true}},
      {"big", 200 * 1024, Links::Follow, FileText{std::string(100 * 1024, 'x'), false}},
      {"missing", 10, Links::Follow, std::unexpected(ENOENT)},
      // Nothing writes to the FIFO: a blocking open would wait for ever. Neither it nor a device
      // is opened for reading at all.
      {"fifo", 10, Links::Follow, std::unexpected(EINVAL)},
      {"to-fifo", 10, Links::Follow, std::unexpected(EINVAL)},
      {"to-zero", 10, Links::Follow, std::unexpected(EINVAL)},
      {".", 10, Links::Follow, std::unexpected(EINVAL)},
      {"/dev/null", 10, Links::Follow, std::unexpected(EINVAL)},
      {"/dev/zero", 10, Links::Refuse, std::unexpected(EINVAL)},
  };
  // The clock check puts a bound on every call. A FIFO that got opened for reading would block
  // here, since nothing writes to it.
  for (const auto& [name, limit, links, read] : cases) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(kit::read_regular_file(dir() / name, limit, links), read) << name << " " << limit;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << name;
  }
}

// own_folder takes a folder named relative to an open parent only if it is the user's own, mode
// 0700 and no link. With make set it creates one that is missing; every other case yields a
// message.
TEST_F(Files, OwnFolderTakesOnlyAFolderOfTheUsersOwnAndNoLink) {
  const auto at = [this](const char* name) { return dir() / name; };
  fs::create_directory(at("ours"));
  ::chmod(at("ours").c_str(), 0700);
  fs::create_directory(at("open"));
  ::chmod(at("open").c_str(), 0755);
  fs::create_directory_symlink(at("ours"), at("link"));
  write(at("file"), "");
  struct Case {
    const char* name;
    bool make;
    // A mode of 0755 is refused even with make set: an existing folder is never given a new mode.
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"ours", false, ""},
      {"made", true, ""},
      {"absent", false, "cannot be opened: No such file or directory"},
      {"open", true, "mode 0755"},
      {"link", true, "a link"},
      {"file", true, "not a folder"},
  };
  // Opened as a directory so that own_folder can work by name relative to this descriptor.
  const kit::Fd parent(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(parent);
  for (const auto& [name, make, error] : cases) {
    const auto folder = kit::own_folder(parent.get(), name, make);
    // Success is mapped to the empty string, so the same comparison checks both outcomes.
    EXPECT_EQ(folder ? std::string() : folder.error(), error) << name;
    // Every folder taken, including the one just made, ends up with mode 0700.
    if (folder) EXPECT_EQ(mode_of(at(name)), 0700u) << name;
  }
}

// refresh_file_at writes through "<name>.part", which it clears when one is left over, and gives
// the file the mode passed in.
TEST_F(Files, RefreshFileAtWritesOnlyAMissingOrDifferentFile) {
  const kit::Fd folder(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const fs::path icon = dir() / "icon.svg";
  write(dir() / "icon.svg.part", "left from a crash");
  ASSERT_EQ(kit::refresh_file_at(folder.get(), "icon.svg", "<svg/>", 0644), 0);
  EXPECT_EQ(read(icon), "<svg/>");
  EXPECT_EQ(mode_of(icon), 0644u);
  EXPECT_FALSE(fs::exists(dir() / "icon.svg.part"));
  struct stat first {};
  ASSERT_EQ(::stat(icon.c_str(), &first), 0);
  // The same content again: the file is left as it is (the same inode).
  ASSERT_EQ(kit::refresh_file_at(folder.get(), "icon.svg", "<svg/>", 0644), 0);
  struct stat again {};
  ASSERT_EQ(::stat(icon.c_str(), &again), 0);
  // The same inode shows that the unchanged file was not written again.
  EXPECT_EQ(again.st_ino, first.st_ino);
  // A different one, or a half-written one, is replaced whole.
  for (const char* before : {"<svg", "<svg/><svg/>"}) {
    // One earlier content is a prefix of the new one and the other is longer. Both are replaced,
    // so only whole content that is equal counts as unchanged.
    write(icon, before);
    ASSERT_EQ(kit::refresh_file_at(folder.get(), "icon.svg", "<svg/>", 0644), 0) << before;
    EXPECT_EQ(read(icon), "<svg/>") << before;
  }
  // A link in its place is replaced, never written through.
  write(dir() / "target", "theirs");
  fs::remove(icon);
  fs::create_symlink(dir() / "target", icon);
  ASSERT_EQ(kit::refresh_file_at(folder.get(), "icon.svg", "<svg/>", 0644), 0);
  // The link's target keeps its own content.
  EXPECT_EQ(read(dir() / "target"), "theirs");
  EXPECT_FALSE(fs::is_symlink(icon));
  EXPECT_EQ(read(icon), "<svg/>");
}

// unique fills in the XXXXXX pattern with an open descriptor, and two calls never share a path. A
// parent that is missing gives ENOENT.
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
    // After release the file stays when its TempFile ends, while the other is removed.
    second->release();
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(kit::TempFile::unique((dir() / "none" / "t-XXXXXX").string()).error(), ENOENT);
}

// make creates the folder with mode 0700.
TEST_F(Files, TemporaryFoldersGoWithReadOnlyContent) {
  fs::path path;
  {
    auto folder = kit::TempFolder::make((dir() / "f-XXXXXX").string());
    ASSERT_TRUE(folder);
    path = folder->path();
    EXPECT_EQ(mode_of(path), 0700u);
    fs::create_directories(path / "locked" / "inner");
    write(path / "locked" / "inner" / "file", "x");
    // Without write permission on a folder its entries cannot be unlinked, so removing this tree
    // has to get past that.
    fs::permissions(path / "locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // After the move only `moved` owns the folder. The folder is gone once the scope ends.
    auto moved = std::move(*folder);  // the new owner removes it
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace velmora
