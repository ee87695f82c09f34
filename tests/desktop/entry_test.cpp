// Whether the desktop app is installed: its desktop entry in the XDG application folders.

#include <gtest/gtest.h>

#include "support.hpp"
#include "workflows/desktop.hpp"

namespace velmora::workflows::desktop {
namespace {

namespace fs = std::filesystem;
using testing::fake_env;
using testing::set_fake_env;
using testing::TempDir;
using testing::write_file;

constexpr const char* application =
    "[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\n";

TEST(DesktopEntry, ApplicationFolders) {
  set_fake_env({{"HOME", "/home/ann"}});
  EXPECT_EQ(application_dirs(fake_env),
            (std::vector<fs::path>{"/home/ann/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
  set_fake_env({{"HOME", "/home/ann"},
                {"XDG_DATA_HOME", "/data"},
                {"XDG_DATA_DIRS", "/a:relative:/b/::/c/"}});
  EXPECT_EQ(application_dirs(fake_env),
            (std::vector<fs::path>{"/data/applications", "/a/applications", "/b/applications",
                                   "/c/applications"}));
  set_fake_env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel"}, {"XDG_DATA_DIRS", ""}});
  EXPECT_EQ(application_dirs(fake_env),
            (std::vector<fs::path>{"/home/ann/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
  set_fake_env({});
  EXPECT_EQ(application_dirs(fake_env),
            (std::vector<fs::path>{"/usr/local/share/applications", "/usr/share/applications"}));
}

struct Entries : ::testing::Test {
  TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
  fs::path data_home() const { return home() / ".local" / "share" / "applications"; }
  fs::path system() const { return dir.path() / "system" / "applications"; }

  Entries() {
    set_fake_env({{"HOME", home().string()}, {"XDG_DATA_DIRS", (dir.path() / "system").string()}});
  }
};

TEST_F(Entries, FoundInAnyFolderWithItsExactName) {
  EXPECT_EQ(entry_for(app_id, fake_env), std::nullopt);
  write_file(system() / "ai.ostrevalde.velmora.desktop", application);
  EXPECT_EQ(entry_for(app_id, fake_env), system() / "ai.ostrevalde.velmora.desktop");
  write_file(data_home() / "ai.ostrevalde.velmora.desktop", application);
  EXPECT_EQ(entry_for(app_id, fake_env), data_home() / "ai.ostrevalde.velmora.desktop");
  EXPECT_EQ(entry_for("AI.ostrevalde.velmora", fake_env), std::nullopt);
  EXPECT_EQ(entry_for("ai.ostrevalde", fake_env), std::nullopt);
  EXPECT_EQ(entry_for("ai.ostrevalde.velmora.desktop", fake_env), std::nullopt);
}

TEST_F(Entries, TheFirstEntryDecides) {
  write_file(system() / "ai.ostrevalde.velmora.desktop", application);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nType = Application\nHidden = false\n", true},
      {"[Desktop Entry]\nType=Link\nURL=https://x\n", false},
      {"[Desktop Entry]\nName=No type\n", false},
      {"# comment\n\n[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n", true},
      {"[Other]\nType=Application\n[Desktop Entry]\nName=x\n", false},
      {"", false},
  };
  for (const auto& [text, live] : cases) {
    SCOPED_TRACE(text);
    write_file(data_home() / "ai.ostrevalde.velmora.desktop", text);
    const auto found = entry_for(app_id, fake_env);
    EXPECT_EQ(found.has_value(), live);
    if (found) {
      EXPECT_EQ(*found, data_home() / "ai.ostrevalde.velmora.desktop");
    }
  }
  // A folder of that name is no entry.
  fs::remove(data_home() / "ai.ostrevalde.velmora.desktop");
  fs::create_directories(data_home() / "ai.ostrevalde.velmora.desktop");
  EXPECT_EQ(entry_for(app_id, fake_env), system() / "ai.ostrevalde.velmora.desktop");
}

TEST_F(Entries, AnIdentifierIsNeverAPath) {
  write_file(dir.path() / "system" / "x.desktop", application);
  for (const char* id : {"../x", "/x", "", ".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(entry_for(id, fake_env), std::nullopt);
  }
}

TEST(DesktopApp, NeverRunning) {
  const SystemDesktopApp app;
  EXPECT_FALSE(app.running());
}

}  // namespace
}  // namespace velmora::workflows::desktop
