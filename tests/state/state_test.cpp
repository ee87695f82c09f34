// The saved-state file on a real directory: first launch, fallbacks, the atomic save, and
// every failing step leaving the previous file as it was.

#include "core/state.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace velmora::core;

namespace velmora {
namespace {

namespace fs = std::filesystem;

// What load gives when no state file exists: version 1 with every flag false.
constexpr Saved first_launch{1, false, false, false, false, false};
// What load gives when a file exists but cannot be used; it differs from first_launch only in its
// second field, cliSeen.
constexpr Saved fallback{1, true, false, false, false, false};
// The exact line logged on each fallback; a first launch and a readable record log nothing.
constexpr auto unreadable_line = "state: unreadable, starting from defaults";

// Keeps every logged line so a test can compare the whole log with an expected list.
class RecordingLog final : public kit::Log {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, because the
// stream iterator then starts at its end.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next read.
  std::ofstream(path, std::ios::binary) << text;
}

// Gives the permission and special bits only, for comparing against values such as 0600 and 0700.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // A failing stat records a test failure, and the zero-initialised info then makes the result 0.
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string error_text(int error) { return std::strerror(error); }

// Runs `body` without root's rights: as root (as in CI, where permission checks pass) in a
// child process that drops to the user nobody; otherwise in this process. Gives its result.
int unprivileged(const std::function<int()>& body) {
  // Without root, permission checks already apply here, so the body runs in this process and its
  // result is returned directly.
  if (::geteuid() != 0) return body();
  const pid_t child = ::fork();
  if (child == 0) {
    // 65534 is used as both the user and the group id of nobody.
    constexpr uid_t nobody = 65534;
    // Groups are dropped before the user, because after setuid the child may no longer change
    // them. Any failure exits with 100, which no test treats as success.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal gives 101. Otherwise the body's result comes back as an exit code,
  // so only 0 to 255 survive.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class StateFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and then
    // holds the real name.
    std::string pattern = testing::TempDir() + "state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Reachable by the unprivileged child of the permission tests.
    fs::permissions(root_, fs::perms(0755));
    // dir_ is not created here. First-launch tests rely on it being absent, and other tests create
    // it themselves.
    dir_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner rights are given back to dir_ first, so remove_all can descend into it after a test
    // made it read-only. Errors are ignored because dir_ may be missing or be a file.
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  // Each call builds a fresh JsonStateFile over the same directory and log. By default it uses the
  // real file operations, and tests can pass FaultyFiles instead.
  JsonStateFile state(std::shared_ptr<state::Files> files = std::make_shared<state::Files>()) {
    return JsonStateFile(dir_, log_, std::move(files));
  }
  fs::path file() const { return dir_ / "state.json"; }
  fs::path temporary() const { return dir_ / "state.json.tmp"; }

  fs::path root_;
  fs::path dir_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
};

TEST_F(StateFileTest, FirstLaunchLoadsDefaultsSilentlyAndFirstSaveCreatesTheFiles) {
  // Three levels of directories are missing, so the first save has to create all of them.
  dir_ = root_ / "a" / "b" / "data";
  auto file = state();
  EXPECT_EQ(file.load(), first_launch);
  EXPECT_TRUE(log_->lines.empty());

  const Saved saved{1, true, false, true, false, true};
  ASSERT_TRUE(file.save(saved));
  // Compact JSON with the keys in a fixed order.
  EXPECT_EQ(read_file(dir_ / "state.json"),
            R"({"version":1,"cliSeen":true,"askedSignIn":false,"loginItem":true,)"
            R"("askedFollow":false,"askedAx":true})");
  EXPECT_EQ(mode_of(dir_ / "state.json"), 0600u);
  // Every directory the save created gets 0700, not only the last one.
  for (const auto& made : {root_ / "a", root_ / "a" / "b", dir_}) EXPECT_EQ(mode_of(made), 0700u);
  // The temporary file has been renamed onto state.json, so nothing is left under its name.
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(file.load(), saved);
  EXPECT_TRUE(log_->lines.empty());
}

TEST_F(StateFileTest, SavingTheSameRecordTwiceGivesTheSameBytes) {
  auto file = state();
  const Saved saved{1, true, true, false, true, false};
  ASSERT_TRUE(file.save(saved));
  const auto first = read_file(this->file());
  // A different record saved in between shows that the bytes depend only on the record, not on
  // what the file held before.
  ASSERT_TRUE(file.save(Saved{1, false, false, false, false, false}));
  ASSERT_TRUE(file.save(saved));
  EXPECT_EQ(read_file(this->file()), first);
}

// One load scenario: what names it in failure messages, and logged says whether unreadable_line is
// expected.
struct LoadCase {
  const char* what;
  std::string text;
  Saved saved;
  bool logged;
};

TEST_F(StateFileTest, LoadFallsBackOnAnythingButAVersionOneRecord) {
  const LoadCase cases[] = {
      {.what = "complete",
       .text = R"({"version":1,"cliSeen":false,"askedSignIn":true,"loginItem":true,)"
               R"("askedFollow":true,"askedAx":false})",
       .saved = Saved{1, false, true, true, true, false},
       .logged = false},
      {.what = "optional flags absent",
       .text = R"({"version":1,"cliSeen":false,"askedSignIn":false,"loginItem":true})",
       .saved = Saved{1, false, false, true, false, false},
       .logged = false},
      {.what = "empty object", .text = "{}", .saved = fallback, .logged = true},
      {.what = "not JSON", .text = "cliSeen=true", .saved = fallback, .logged = true},
      {.what = "empty file", .text = "", .saved = fallback, .logged = true},
      {.what = "version 2",
       .text = R"({"version":2,"cliSeen":false,"askedSignIn":true,"loginItem":true})",
       .saved = fallback,
       .logged = true},
      {.what = "version 0",
       .text = R"({"version":0,"cliSeen":false,"askedSignIn":true,"loginItem":true})",
       .saved = fallback,
       .logged = true},
      {.what = "login item missing",
       .text = R"({"version":1,"cliSeen":false,"askedSignIn":true})",
       .saved = fallback,
       .logged = true},
      {.what = "not UTF-8",
       .text = "{\"version\":1,\"cliSeen\":false,\"askedSignIn\":true,\"loginItem\":true,"
               "\"x\":\"\xFF\"}",
       .saved = fallback,
       .logged = true},
      {.what = "trailing text",
       .text = R"({"version":1,"cliSeen":false,"askedSignIn":true,"loginItem":true}{})",
       .saved = fallback,
       .logged = true},
  };
  fs::create_directories(dir_);
  // Each case rewrites the same file and loads through a new JsonStateFile, so only the file on
  // disk carries over between cases.
  for (const auto& [what, text, saved, logged] : cases) {
    write_file(file(), text);
    // Cleared so each case checks only the lines its own load produced.
    log_->lines.clear();
    EXPECT_EQ(state().load(), saved) << what;
    EXPECT_EQ(log_->lines,
              logged ? std::vector<std::string>{unreadable_line} : std::vector<std::string>{})
        << what;
    // Load never deletes or rewrites a file it could not use.
    EXPECT_EQ(read_file(file()), text) << what << ": the file is left in place";
  }
}

TEST_F(StateFileTest, LoadFallsBackWhenTheFileCannotBeRead) {
  // A directory in its place.
  fs::create_directories(file());
  EXPECT_EQ(state().load(), fallback);
  EXPECT_EQ(log_->lines, std::vector<std::string>{unreadable_line});

  // The data directory is a file, so the path is no directory at all.
  fs::remove_all(dir_);
  // dir_ becomes a regular file, so opening dir_/state.json fails because its parent is not a
  // directory.
  write_file(dir_, "x");
  log_->lines.clear();
  EXPECT_EQ(state().load(), fallback);
  EXPECT_EQ(log_->lines, std::vector<std::string>{unreadable_line});
}

TEST_F(StateFileTest, LoadFallsBackWithoutReadPermission) {
  fs::create_directories(dir_);
  write_file(file(), R"({"version":1,"cliSeen":false,"askedSignIn":true,"loginItem":true})");
  // Write-only for the owner. Neither this non-root owner nor the nobody child forked under root
  // may read it.
  fs::permissions(file(), fs::perms::owner_write);
  // Traversable by everyone, so the child reaches the file and fails on the file itself, not on
  // the directory.
  fs::permissions(dir_, fs::perms(0755));
  const int result = unprivileged([&] {
    const auto saved = state().load();
    // Checked inside the body, because the forked child's log and test failures never reach the
    // parent; only the returned verdict does.
    return saved == fallback && log_->lines == std::vector<std::string>{unreadable_line} ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

TEST_F(StateFileTest, SaveRemovesAStaleTemporaryFile) {
  fs::create_directories(dir_);
  // A truncated leftover from an interrupted save. Its 0644 mode lets the test see that the save
  // does not reuse it, since the result is still 0600.
  write_file(temporary(), "{\"version\":1,\"cliS");
  fs::permissions(temporary(), fs::perms(0644));
  ASSERT_TRUE(state().save(first_launch));
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(state().load(), first_launch);
  EXPECT_EQ(mode_of(file()), 0600u);
}

// Fails one step with an error, or lets it through; records every call in order.
class FaultyFiles final : public state::Files {
 public:
  // The call name that fails, such as "write"; while it is left empty, no call fails.
  std::string fail;
  // Returned by the failing step in place of the real call's result.
  int error = EIO;
  // Caps the size of each real write, so writes come up short and the save must loop; SIZE_MAX
  // means no cap.
  std::size_t write_limit = SIZE_MAX;
  // One entry per call in call order, including the call that fails.
  std::vector<std::string> calls;

  int create_dirs(const fs::path& dir, mode_t mode) override {
    // Recorded as, for example, "create_dirs data 700": the last path component and the mode in
    // octal.
    return step("create_dirs " + dir.filename().string() + " " + octal(mode),
                [&] { return Files::create_dirs(dir, mode); });
  }
  int remove(const fs::path& path) override {
    return step("remove " + path.filename().string(), [&] { return Files::remove(path); });
  }
  int create_new(const fs::path& path, mode_t mode, int& fd) override {
    return step("create_new " + path.filename().string() + " " + octal(mode),
                [&] { return Files::create_new(path, mode, fd); });
  }
  int write(int fd, const char* data, std::size_t size, std::size_t& written) override {
    return step("write",
                [&] { return Files::write(fd, data, std::min(size, write_limit), written); });
  }
  int data_sync(int fd) override {
    return step("data_sync", [&] { return Files::data_sync(fd); });
  }
  int close(int fd) override {
    // The descriptor is closed even when the close reports an error, as on Linux.
    const int closed = Files::close(fd);
    // The real close has already run, so an injected close error still leaves no descriptor open
    // in the test.
    return step("close", [&] { return closed; });
  }
  int rename(const fs::path& from, const fs::path& to) override {
    return step("rename " + from.filename().string() + " " + to.filename().string(),
                [&] { return Files::rename(from, to); });
  }

 private:
  static std::string octal(mode_t mode) {
    // Eight chars hold up to seven octal digits and the terminator; snprintf truncates anything
    // longer.
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
    return text;
  }
  int step(const std::string& call, const std::function<int()>& real) {
    calls.push_back(call);
    // The name is the text before the first space; a call without a space, such as "write", is a
    // name by itself.
    const auto name = call.substr(0, call.find(' '));
    // A failing step skips the real call, so that step changes nothing on disk.
    return name == fail ? error : real();
  }
};

TEST_F(StateFileTest, SaveRunsTheStepsInOrder) {
  auto files = std::make_shared<FaultyFiles>();
  files->write_limit = 10;  // short writes are continued
  const Saved saved{1, true, true, true, true, true};
  ASSERT_TRUE(state(files).save(saved));
  // write_saved gives the bytes the save is expected to write.
  const auto text = write_saved(saved);
  std::vector<std::string> expected = {"create_dirs data 700", "remove state.json.tmp",
                                       "create_new state.json.tmp 600"};
  // One write per 10 bytes, rounded up. For example, 125 bytes give (125 + 9) / 10 = 13 writes.
  expected.insert(expected.end(), (text.size() + 9) / 10, "write");
  expected.insert(expected.end(), {"data_sync", "close", "rename state.json.tmp state.json"});
  EXPECT_EQ(files->calls, expected);
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(StateFileTest, AFailingStepLeavesTheOldFileAndNoTemporaryFile) {
  // Each step is paired with the errno it fails with; the save's error text must equal strerror of
  // that errno.
  const std::pair<const char*, int> faults[] = {
      {"create_dirs", EACCES}, {"remove", EPERM}, {"create_new", EACCES}, {"write", ENOSPC},
      {"data_sync", EIO},      {"close", EIO},    {"rename", EXDEV},
  };
  const Saved old{1, true, false, false, false, false};
  // The old file is written with the real operations before any fault is injected.
  ASSERT_TRUE(state().save(old));
  const auto old_text = read_file(file());

  for (const auto& [step, error] : faults) {
    auto files = std::make_shared<FaultyFiles>();
    files->fail = step;
    files->error = error;
    // A cap of 7 bytes makes several writes before data_sync, so an injected write failure hits
    // the first of them.
    files->write_limit = 7;
    const auto result = state(files).save(Saved{1, true, true, true, true, true});
    ASSERT_FALSE(result) << step;
    EXPECT_EQ(result.error().text, error_text(error)) << step;
    EXPECT_EQ(read_file(file()), old_text) << step;
    EXPECT_FALSE(fs::exists(temporary())) << step;
    // After any step but create_dirs, the last call is a removal of the temporary file: either the
    // initial removal that failed, or the cleanup after a later failure. A create_dirs failure
    // ends the save at once.
    EXPECT_EQ(files->calls.back().starts_with("remove state.json.tmp"),
              std::string(step) != "create_dirs")
        << step << ": the temporary file is deleted after a failure from its creation on";
  }
  EXPECT_EQ(state().load(), old);
}

TEST_F(StateFileTest, ATemporaryFileThatCannotBeDeletedEndsTheSave) {
  const Saved old{1, false, true, false, false, false};
  ASSERT_TRUE(state().save(old));
  // A non-empty directory under the temporary file's name cannot be removed, so the save stops
  // with EISDIR before writing.
  fs::create_directories(temporary() / "inside");
  const auto result = state().save(Saved{1, true, true, true, true, true});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, error_text(EISDIR));
  // The save leaves what it could not remove untouched.
  EXPECT_TRUE(fs::is_directory(temporary() / "inside"));
  EXPECT_EQ(state().load(), old);
}

TEST_F(StateFileTest, SaveInAReadOnlyDirectoryFailsAndKeepsTheOldFile) {
  const Saved old{1, true, true, false, false, false};
  ASSERT_TRUE(state().save(old));
  const auto old_text = read_file(file());
  // 0555 replaces the 0700 the save gave dir_. The nobody child can enter the directory but cannot
  // add, remove or rename entries there.
  fs::permissions(dir_, fs::perms(0555));
  const int result = unprivileged([&] {
    const auto saved = state().save(Saved{1, true, true, true, true, true});
    return !saved && saved.error().text == error_text(EACCES) ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  // Checked in the parent after the child has exited.
  EXPECT_EQ(read_file(file()), old_text);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(StateFileTest, SaveUnderAReadOnlyParentFailsCreatingTheDirectory) {
  // With root_ read-only, "missing" cannot be created under it.
  fs::permissions(root_, fs::perms(0555));
  dir_ = root_ / "missing" / "data";
  const int result = unprivileged([&] {
    const auto saved = state().save(first_launch);
    return !saved && saved.error().text == error_text(EACCES) ? 0 : 1;
  });
  // Restored here because TearDown only restores dir_, and remove_all needs write rights on root_.
  fs::permissions(root_, fs::perms(0755));
  EXPECT_EQ(result, 0);
  // A failed directory creation leaves no partial directory behind.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

}  // namespace
}  // namespace velmora
