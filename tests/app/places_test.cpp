// Where the app keeps its files on Linux and what a relaunch executes; the runtime folder only
// when it is the user's own.

#include "main/places.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>

#include "main/instance.hpp"
#include "support.hpp"

namespace velmora::main {
namespace {

Env env_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(Places, FoldersFollowXdgAndFallBackToTheHome) {
  const std::string id = "ai.ostrevalde.velmora.device";
  struct Case {
    std::map<std::string, std::string> env;
    std::string logs, data, runtime;
  };
  const Case cases[] = {
      {.env = {{"HOME", "/h"}},
       .logs = "/h/.local/state/" + id + "/logs",
       .data = "/h/.local/share/" + id,
       .runtime = "/h/.cache/" + id},
      {.env = {{"HOME", "/h"},
               {"XDG_STATE_HOME", "/s"},
               {"XDG_DATA_HOME", "/d"},
               {"XDG_RUNTIME_DIR", "/run/u"},
               {"XDG_CACHE_HOME", "/c"}},
       .logs = "/s/" + id + "/logs",
       .data = "/d/" + id,
       .runtime = "/run/u/" + id},
      // Relative values are ignored, as XDG says.
      {.env = {{"HOME", "/h"},
               {"XDG_STATE_HOME", "s"},
               {"XDG_DATA_HOME", ""},
               {"XDG_RUNTIME_DIR", "r"},
               {"XDG_CACHE_HOME", "/c"}},
       .logs = "/h/.local/state/" + id + "/logs",
       .data = "/h/.local/share/" + id,
       .runtime = "/c/" + id},
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.env);
    EXPECT_EQ(log_dir(env), std::filesystem::path(c.logs));
    EXPECT_EQ(data_dir(env), std::filesystem::path(c.data));
    EXPECT_EQ(runtime_dirs(env).front(), std::filesystem::path(c.runtime));
  }
}

namespace fs = std::filesystem;
constexpr const char* bundle = "ai.ostrevalde.velmora.device";

// Everything below the folder, for a check that the app wrote nothing there.
std::vector<fs::path> contents(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path());
  }
  return found;
}

// A run of the runtime folder's choice in a fresh temporary place: "run" is $XDG_RUNTIME_DIR,
// made with 0700 unless the row plants something else; "elsewhere" is a folder of the user's own
// that a planted link points to, and must stay empty.
struct Place {
  testing::TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path run = temp.path() / "run";
  fs::path elsewhere = temp.path() / "elsewhere";
  fs::path cache = home / ".cache" / bundle;
  Env env() const { return env_of({{"HOME", home.string()}, {"XDG_RUNTIME_DIR", run.string()}}); }
};

enum class Chosen : std::uint8_t { Runtime, Cache, None };

struct Row {
  const char* name;
  // Lays out the place; false when it cannot (chown refused).
  std::function<bool(Place&)> plant;
  Chosen chosen;
};

bool make(const fs::path& folder, mode_t mode) {
  fs::create_directories(folder);
  return ::chmod(folder.c_str(), mode) == 0;
}
bool give_away(const fs::path& path) { return ::lchown(path.c_str(), 65534, 65534) == 0; }

// The row's choice in its laid-out place.
void check(const Row& row, const Place& place) {
  const auto choice = runtime_folder(place.env());
  const fs::path expected = row.chosen == Chosen::Runtime ? place.run / bundle : place.cache;
  // Said once, with the folder passed over.
  EXPECT_EQ(choice.passed_over.empty(), row.chosen == Chosen::Runtime)
      << row.name << ": " << choice.passed_over;
  if (row.chosen == Chosen::None) {
    EXPECT_FALSE(choice.folder) << row.name;
    return;
  }
  ASSERT_TRUE(choice.folder) << row.name << ": " << choice.passed_over;
  EXPECT_EQ(choice.folder->path, expected) << row.name;
  // The descriptor is the folder the path names, of the user's own, with 0700.
  struct stat by_fd {};
  struct stat by_path {};
  ASSERT_EQ(::fstat(choice.folder->fd.get(), &by_fd), 0) << row.name;
  ASSERT_EQ(::lstat(expected.c_str(), &by_path), 0) << row.name;
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << row.name;
  EXPECT_EQ(by_fd.st_uid, ::geteuid()) << row.name;
  EXPECT_EQ(by_fd.st_mode & 07777, 0700u) << row.name;
  // The lock goes into that folder, and nowhere else.
  auto claimed = claim_instance(*choice.folder);
  ASSERT_TRUE(claimed && *claimed) << row.name;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(expected / "instance.lock"))) << row.name;
}

// Runs the rows; the names of those that could not be laid out (no second uid).
std::vector<std::string> run_rows(const std::vector<Row>& rows) {
  std::vector<std::string> skipped;
  for (const auto& row : rows) {
    Place place;
    fs::create_directories(place.elsewhere);
    ::chmod(place.elsewhere.c_str(), 0700);
    if (!row.plant(place)) {
      skipped.emplace_back(row.name);
      continue;
    }
    check(row, place);
    EXPECT_EQ(contents(place.elsewhere), std::vector<fs::path>{}) << row.name;
  }
  return skipped;
}

TEST(Places, TheRuntimeFolderIsUsedOnlyWhenItIsTheUsersOwn) {
  const std::vector<Row> rows = {
      {"ours, 0700", [](Place& p) { return make(p.run, 0700); }, Chosen::Runtime},
      {"ours, the app's folder there already",
       [](Place& p) { return make(p.run, 0700) && make(p.run / bundle, 0700); }, Chosen::Runtime},
      // The system makes it, never the app.
      {"missing", [](Place&) { return true; }, Chosen::Cache},
      {"a file",
       [](Place& p) {
         testing::write_file(p.run, "not a folder");
         return true;
       },
       Chosen::Cache},
      {"a link to a folder of ours",
       [](Place& p) {
         fs::create_directory_symlink(p.elsewhere, p.run);
         return true;
       },
       Chosen::Cache},
      {"mode 0755", [](Place& p) { return make(p.run, 0755); }, Chosen::Cache},
      {"shared and sticky, 1777", [](Place& p) { return make(p.run, 01777); }, Chosen::Cache},
      {"the app's folder a planted link",
       [](Place& p) {
         if (!make(p.run, 0700)) return false;
         fs::create_directory_symlink(p.elsewhere, p.run / bundle);
         return true;
       },
       Chosen::Cache},
      {"the app's folder a planted file",
       [](Place& p) {
         testing::write_file(p.run / bundle, "");
         return make(p.run, 0700);
       },
       Chosen::Cache},
      {"the app's folder with mode 0755",
       [](Place& p) { return make(p.run, 0700) && make(p.run / bundle, 0755); }, Chosen::Cache},
      {"the cache's folder a link too",
       [](Place& p) {
         fs::create_directories(p.cache.parent_path());
         fs::create_directory_symlink(p.elsewhere, p.cache);
         return true;
       },
       Chosen::None},
  };
  EXPECT_EQ(run_rows(rows), std::vector<std::string>{});
  // Empty or relative, as if unset: the cache, and a word why.
  for (const char* runtime : {"", "relative"}) {
    const Place place;
    const auto choice =
        runtime_folder(env_of({{"HOME", place.home.string()}, {"XDG_RUNTIME_DIR", runtime}}));
    ASSERT_TRUE(choice.folder) << runtime;
    EXPECT_EQ(choice.folder->path, place.cache) << runtime;
    EXPECT_FALSE(choice.passed_over.empty()) << runtime;
  }
}

TEST(Places, AFolderOfAnotherUserIsNeverTheRuntimeFolder) {
  const std::vector<Row> rows = {
      {"owned by another user", [](Place& p) { return make(p.run, 0700) && give_away(p.run); },
       Chosen::Cache},
      {"the app's folder owned by another user",
       [](Place& p) {
         return make(p.run, 0700) && make(p.run / bundle, 0700) && give_away(p.run / bundle);
       },
       Chosen::Cache},
      {"the app's folder another user's link to a folder of ours",
       [](Place& p) {
         if (!make(p.run, 01777)) return false;
         fs::create_directory_symlink(p.elsewhere, p.run / bundle);
         return give_away(p.run) && give_away(p.run / bundle);
       },
       Chosen::Cache},
  };
  const auto skipped = run_rows(rows);
  if (!skipped.empty()) {
    GTEST_SKIP() << "chown to uid 65534 is not permitted here (not root): " << skipped.size()
                 << " rows not run";
  }
}

// Another user's folder with a lock held in it (by another process) never stops the start: the
// app's own folder in the cache holds its lock, and nothing is written in the other's.
TEST(Places, ALockHeldInAFolderNotOursNeverStopsTheStart) {
  Place place;
  ASSERT_TRUE(make(place.run, 0700));
  ASSERT_TRUE(make(place.elsewhere, 0700));
  fs::create_directory_symlink(place.elsewhere, place.run / bundle);
  testing::write_file(place.elsewhere / "instance.lock", "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open((place.elsewhere / "instance.lock").c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other process did not take its lock";
  ::close(ready[0]);
  const auto before = contents(place.elsewhere);

  const auto choice = runtime_folder(place.env());
  ASSERT_TRUE(choice.folder);
  EXPECT_EQ(choice.folder->path, place.cache);
  EXPECT_NE(choice.passed_over.find("a link"), std::string::npos) << choice.passed_over;
  auto claimed = claim_instance(*choice.folder);
  EXPECT_TRUE(claimed && *claimed);
  EXPECT_EQ(contents(place.elsewhere), before);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

TEST(Places, AHomeThatIsNotAbsoluteIsTakenFromTheAccount) {
  // The account's home stands in for an unusable $HOME, so the folders still resolve.
  for (const char* home : {"", "relative"}) {
    const auto env = env_of({{"HOME", home}});
    const auto found = home_dir(env);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_absolute());
    EXPECT_EQ(log_dir(env), *found / ".local/state/ai.ostrevalde.velmora.device/logs");
  }
}

TEST(Places, RelaunchExecutesTheBundlesProgramOrItself) {
  EXPECT_EQ(relaunch_program("/opt/V.app/Contents/MacOS/velmora-device"),
            std::filesystem::path("/opt/V.app/Contents/MacOS/velmora-device"));
  EXPECT_EQ(relaunch_program("/work/build/bin/velmora-device"),
            std::filesystem::path("/work/build/bin/velmora-device"));
}

}  // namespace
}  // namespace velmora::main
