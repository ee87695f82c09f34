// Where the app keeps its files on Linux and what a relaunch executes.

#include "main/places.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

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

TEST(Places, AnUnusableRuntimeFolderFallsBackToTheCache) {
  const testing::TempDir temp;
  const auto home = temp.path() / "home";
  const auto cache = home / ".cache" / "ai.ostrevalde.velmora.device";
  const auto file = temp.path() / "a-file";
  testing::write_file(file, "not a folder");
  const auto other = temp.path() / "someone-else";
  std::filesystem::create_directories(other / "ai.ostrevalde.velmora.device");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    (void)::chown((other / "ai.ostrevalde.velmora.device").c_str(), 65534, 65534);
  } else {
    std::filesystem::permissions(other, std::filesystem::perms::owner_read);
  }
  const auto usable = temp.path() / "run";
  struct Case {
    std::string runtime;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {.runtime = usable.string(), .expected = usable / "ai.ostrevalde.velmora.device"},
      {.runtime = file.string(), .expected = cache},
      {.runtime = other.string(), .expected = cache},
      {.runtime = "", .expected = cache},
  };
  for (const auto& c : cases) {
    const auto dir = runtime_dir(env_of({{"HOME", home.string()}, {"XDG_RUNTIME_DIR", c.runtime}}));
    ASSERT_TRUE(dir) << c.runtime;
    EXPECT_EQ(*dir, c.expected) << c.runtime;
    struct stat info {};
    ASSERT_EQ(::stat(dir->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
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
