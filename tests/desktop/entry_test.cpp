// Whether the desktop app is installed (its desktop entry in the XDG application folders) and
// runs (an application of its id in the session's workspace), and the desktop entries' index that
// tells a window's application.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/desktop_entries.hpp"
#include "support.hpp"
#include "workflows/desktop.hpp"

namespace velmora::workflows::desktop {
namespace {

namespace fs = std::filesystem;
using platform::application_dirs;
using platform::DesktopIndex;
using testing::fake_env;
using testing::set_fake_env;
using testing::TempDir;
using testing::write_file;

// The smallest live entry: a [Desktop Entry] group whose Type is Application and that is not
// Hidden. Tests append keys to it or use it as the content of any live entry.
constexpr const char* application =
    "[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\n";

// application_dirs gives the user's folder first, then the system ones, each with "applications"
// appended.
TEST(DesktopEntry, ApplicationFolders) {
  // With only HOME set, the user folder falls back to HOME/.local/share and the system ones to the
  // two defaults.
  set_fake_env({{"HOME", "/home/ann"}});
  EXPECT_EQ(application_dirs(fake_env),
            (std::vector<fs::path>{"/home/ann/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
  // XDG_DATA_DIRS "/a:relative:/b/::/c/" yields /a, /b and /c: the relative and empty parts are
  // dropped and trailing slashes do not show in the result.
  set_fake_env({{"HOME", "/home/ann"},
                {"XDG_DATA_HOME", "/data"},
                {"XDG_DATA_DIRS", "/a:relative:/b/::/c/"}});
  EXPECT_EQ(application_dirs(fake_env),
            (std::vector<fs::path>{"/data/applications", "/a/applications", "/b/applications",
                                   "/c/applications"}));
  // A relative XDG_DATA_HOME is ignored in favour of the HOME default, and an empty XDG_DATA_DIRS
  // means the defaults.
  set_fake_env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel"}, {"XDG_DATA_DIRS", ""}});
  EXPECT_EQ(application_dirs(fake_env),
            (std::vector<fs::path>{"/home/ann/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
  // Without HOME there is no user folder at all, only the system defaults.
  set_fake_env({});
  EXPECT_EQ(application_dirs(fake_env),
            (std::vector<fs::path>{"/usr/local/share/applications", "/usr/share/applications"}));
}

// Each test gets its own temporary tree. data_home() is the user folder derived from HOME and
// system() the only system folder, so every lookup searches exactly these two, user first.
struct Entries : ::testing::Test {
  TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
  fs::path data_home() const { return home() / ".local" / "share" / "applications"; }
  fs::path system() const { return dir.path() / "system" / "applications"; }

  Entries() {
    // XDG_DATA_HOME stays unset, so the user folder comes from HOME.
    set_fake_env({{"HOME", home().string()}, {"XDG_DATA_DIRS", (dir.path() / "system").string()}});
  }
};

TEST_F(Entries, FoundInAnyFolderWithItsExactName) {
  // Nothing is written yet, so no folder has the entry.
  EXPECT_EQ(entry_for(app_id, fake_env), std::nullopt);
  write_file(system() / "ai.ostrevalde.velmora.desktop", application);
  EXPECT_EQ(entry_for(app_id, fake_env), system() / "ai.ostrevalde.velmora.desktop");
  write_file(data_home() / "ai.ostrevalde.velmora.desktop", application);
  // Once both folders hold it, the user's copy wins because its folder comes first.
  EXPECT_EQ(entry_for(app_id, fake_env), data_home() / "ai.ostrevalde.velmora.desktop");
  // Ids match exactly: case counts, a prefix is not enough and the ".desktop" suffix is not part
  // of the id.
  EXPECT_EQ(entry_for("AI.ostrevalde.velmora", fake_env), std::nullopt);
  EXPECT_EQ(entry_for("ai.ostrevalde", fake_env), std::nullopt);
  EXPECT_EQ(entry_for("ai.ostrevalde.velmora.desktop", fake_env), std::nullopt);
}

TEST_F(Entries, TheFirstEntryDecides) {
  write_file(system() / "ai.ostrevalde.velmora.desktop", application);
  // Only the user folder's entry changes between cases while the system copy stays live. An entry
  // that is not live still takes the id, so the result is empty instead of falling back to
  // system().
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
      {"[Desktop Entry]\nType = Application\nHidden = false\n", true},
      {"[Desktop Entry]\nType=Link\nURL=https://x\n", false},
      {"[Desktop Entry]\nName=No type\n", false},
      {"# comment\n\n[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n", true},
      {"[Other]\nType=Application\n[Desktop Entry]\nName=x\n", false},
      {"", false},
  };
  // In order: Hidden=true hides; spaces around "=" are trimmed; Type=Link is no application; a
  // missing Type is none; comments, blank lines and later groups are ignored; a Type in a group
  // other than [Desktop Entry] does not count; an empty file is no entry.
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
  // The directory is passed over, so the system copy is found again.
  EXPECT_EQ(entry_for(app_id, fake_env), system() / "ai.ostrevalde.velmora.desktop");
}

TEST_F(Entries, AnIdentifierIsNeverAPath) {
  // x.desktop sits in dir/system, just above system(), where "../x" would reach; ids that are
  // empty, absolute or made of dots must find nothing.
  write_file(dir.path() / "system" / "x.desktop", application);
  for (const char* id : {"../x", "/x", "", ".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(entry_for(id, fake_env), std::nullopt);
  }
}

TEST_F(Entries, SubfoldersGiveIdsWithDashes) {
  // Each subfolder level becomes a dash, so vendor/tools/viewer.desktop is "vendor-tools-viewer";
  // a dash does not skip a level, so "vendor-viewer" finds nothing.
  write_file(system() / "vendor" / "tools" / "viewer.desktop", application);
  EXPECT_EQ(entry_for("vendor-tools-viewer", fake_env),
            system() / "vendor" / "tools" / "viewer.desktop");
  EXPECT_EQ(entry_for("vendor-viewer", fake_env), std::nullopt);
  // In one folder the plain name comes first; a folder before it in the order wins anyway.
  write_file(system() / "vendor-tools-viewer.desktop", application);
  EXPECT_EQ(entry_for("vendor-tools-viewer", fake_env), system() / "vendor-tools-viewer.desktop");
  // A split at another dash, vendor/tools-viewer.desktop, reads as the same id.
  write_file(data_home() / "vendor" / "tools-viewer.desktop", application);
  EXPECT_EQ(entry_for("vendor-tools-viewer", fake_env),
            data_home() / "vendor" / "tools-viewer.desktop");
  // Empty parts from leading, trailing or doubled dashes, and a ".." part, all find nothing.
  for (const char* id : {"vendor-", "-vendor", "..-x", "vendor--tools-viewer"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(entry_for(id, fake_env), std::nullopt);
  }
}

// DesktopIndex::scan reads every folder and keeps, for each id, the entry that decides, and only
// if it is live. find, at_path and by_startup_wm_class answer from that.
TEST_F(Entries, TheIndexHoldsTheLiveApplicationsThatDecide) {
  // Appends a StartupWMClass key to the live application entry.
  const auto with_class = [](const std::string& wm_class) {
    return std::string(application) + "StartupWMClass=" + wm_class + "\n";
  };
  write_file(system() / "beta.desktop", with_class("BetaClass"));
  write_file(system() / "suite" / "gamma.desktop", with_class("Shared"));
  write_file(system() / "delta.desktop", with_class("Shared"));
  write_file(system() / "gone.desktop", with_class("GoneClass"));
  write_file(system() / "link.desktop", "[Desktop Entry]\nType=Link\nStartupWMClass=LinkClass\n");
  // The user's own entry of that id deletes the system's.
  write_file(data_home() / "gone.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n");
  write_file(data_home() / "epsilon.desktop", with_class("Shared"));
  write_file(system() / "notes.txt", application);

  const auto index = DesktopIndex::scan(application_dirs(fake_env));
  EXPECT_FALSE(index.stale());
  EXPECT_EQ(index.find("beta"), "beta");
  EXPECT_EQ(index.find("suite-gamma"), "suite-gamma");
  // The subfolder entry is known only by its dashed id "suite-gamma".
  EXPECT_EQ(index.find("gamma"), std::nullopt);
  // The hidden user entry decides "gone", so the live system file under it is left out by id, by
  // path and by class.
  EXPECT_EQ(index.find("gone"), std::nullopt);
  EXPECT_EQ(index.find("link"), std::nullopt);
  EXPECT_EQ(index.find("notes"), std::nullopt);
  // at_path maps an entry file back to its id, but only for a file that decides.
  EXPECT_EQ(index.at_path(system() / "suite" / "gamma.desktop"), "suite-gamma");
  EXPECT_EQ(index.at_path(system() / "gone.desktop"), std::nullopt);

  EXPECT_EQ(index.by_startup_wm_class("BetaClass"), "beta");
  // Class lookup is case-sensitive.
  EXPECT_EQ(index.by_startup_wm_class("betaclass"), std::nullopt);
  EXPECT_EQ(index.by_startup_wm_class("GoneClass"), std::nullopt);
  EXPECT_EQ(index.by_startup_wm_class("LinkClass"), std::nullopt);
  // The first folder, then the first id.
  EXPECT_EQ(index.by_startup_wm_class("Shared"), "epsilon");
  fs::remove(data_home() / "epsilon.desktop");
  // The index does not rebuild itself: it keeps answering from its scan, and stale() only says a
  // scanned folder changed.
  EXPECT_TRUE(index.stale());
  // With epsilon gone, a fresh scan gives "delta" rather than "suite-gamma", both in system().
  EXPECT_EQ(DesktopIndex::scan(application_dirs(fake_env)).by_startup_wm_class("Shared"), "delta");
}

TEST_F(Entries, AFolderMadeOrChangedMakesTheIndexStale) {
  const auto index = DesktopIndex::scan(application_dirs(fake_env));
  EXPECT_FALSE(index.stale());
  write_file(data_home() / "new.desktop", application);
  EXPECT_TRUE(index.stale());
  const auto again = DesktopIndex::scan(application_dirs(fake_env));
  EXPECT_EQ(again.find("new"), "new");
  // A folder made deep inside a scanned folder counts as a change too, though the file lies two
  // levels down.
  write_file(system() / "deep" / "er" / "one.desktop", application);
  EXPECT_TRUE(again.stale());
}

// list_entries reads one folder tree. Links that loop, lead to a parent or rename a folder it
// already reads add nothing; a folder reached only through links is read once, under "linked" and
// not "linked2".
TEST_F(Entries, EachFolderIsReadOnceAndItsOwnLayoutDecides) {
  write_file(system() / "org.example.Target.desktop", application);
  write_file(system() / "suite" / "tool.desktop", application);
  // A loop, a link to a parent and a second name of a folder that is read anyway.
  fs::create_directory_symlink(".", system() / "loop0");
  fs::create_directory_symlink("..", system() / "suite" / "up");
  fs::create_directory_symlink("suite", system() / "again");
  // A folder reached only through a link is read, once.
  write_file(dir.path() / "elsewhere" / "extra.desktop", application);
  fs::create_directory_symlink(dir.path() / "elsewhere", system() / "linked");
  fs::create_directory_symlink(dir.path() / "elsewhere", system() / "linked2");

  const auto listing = platform::list_entries(system());
  // cut is false: the listing ran to its end within the name limit.
  EXPECT_FALSE(listing.cut);
  std::vector<std::string> ids;
  for (const auto& entry : listing.entries) ids.push_back(entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"org.example.Target", "suite-tool", "linked-extra"}));
  const auto index = DesktopIndex::scan(application_dirs(fake_env));
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(index.find(id), id);
    // The lookup and the index read the ids alike.
    EXPECT_TRUE(entry_for(id, fake_env));
  }
  // Second paths to entries already listed: find and entry_for both refuse them, so lookup by id
  // follows the listing's rules.
  for (const char* id :
       {"loop0-org.example.Target", "again-tool", "suite-up-suite-tool", "linked2-extra"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(index.find(id), std::nullopt);
    EXPECT_EQ(entry_for(id, fake_env), std::nullopt);
  }
}

// The folder first holds exactly entries_names_limit names, which is not cut. One more name cuts
// the listing, and the index then reports system() in cut().
TEST_F(Entries, AListingStopsAtItsLimitAndSaysSo) {
  fs::create_directories(system());
  // Names that are no entries count too: the limit bounds the work, not the result.
  for (std::size_t i = 0; i < platform::entries_names_limit; ++i) {
    write_file(system() / ("note" + std::to_string(i)), "");
  }
  EXPECT_FALSE(platform::list_entries(system()).cut);
  EXPECT_TRUE(DesktopIndex::scan(application_dirs(fake_env)).cut().empty());
  write_file(system() / "one-more", "");
  EXPECT_TRUE(platform::list_entries(system()).cut);
  EXPECT_EQ(DesktopIndex::scan(application_dirs(fake_env)).cut(), std::vector<fs::path>{system()});
}

// A FIFO under the id's name in the user folder is passed over for the system file, by both the
// lookup and the scan, within one second.
TEST_F(Entries, AnEntryThatIsNoFileIsNotWaitedFor) {
  fs::create_directories(data_home());
  // A FIFO that nobody writes: opening it for a blocking read would wait for ever.
  ASSERT_EQ(::mkfifo((data_home() / "ai.ostrevalde.velmora.desktop").c_str(), 0600), 0);
  write_file(system() / "ai.ostrevalde.velmora.desktop", application);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(entry_for(app_id, fake_env), system() / "ai.ostrevalde.velmora.desktop");
  EXPECT_EQ(DesktopIndex::scan(application_dirs(fake_env)).find(app_id), app_id);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

// first_group returns the keys of the file's first group only when that group has the given name,
// with spaces around "=" trimmed. A later group of that name is not read, and a missing file gives
// nullopt.
TEST(FirstGroup, ReadsOnlyTheFirstGroupAndOnlyThatOne) {
  const TempDir dir;
  const auto file = dir.path() / "info";
  write_file(file, "# c\n[Application]\nname = org.example.App\nruntime=x\n[Instance]\nname=no\n");
  EXPECT_EQ(platform::first_group(file, "Application"),
            (std::map<std::string, std::string, std::less<>>{{"name", "org.example.App"},
                                                             {"runtime", "x"}}));
  EXPECT_EQ(platform::first_group(file, "Instance"), std::nullopt);
  EXPECT_EQ(platform::first_group(dir.path() / "missing", "Application"), std::nullopt);
  // cut starts true, so the call must set it false when all of the file was read.
  bool cut = true;
  EXPECT_TRUE(platform::first_group(file, "Application", kit::Links::Follow, &cut));
  EXPECT_FALSE(cut);
  // Only the first 64 KiB are read: a key beyond them is not seen, and the cut is told.
  write_file(file, "[Application]\n" + std::string(70 * 1024, '#') + "\nname=late\n");
  // The group header lies within the limit, so an empty map comes back rather than nullopt.
  EXPECT_EQ(platform::first_group(file, "Application", kit::Links::Follow, &cut),
            (std::map<std::string, std::string, std::less<>>{}));
  EXPECT_TRUE(cut);
  // A link is followed unless refused.
  std::filesystem::create_symlink(file, dir.path() / "link");
  EXPECT_TRUE(platform::first_group(dir.path() / "link", "Application"));
  // Refuse turns a symlink into nullopt, while the default reads its target.
  EXPECT_EQ(platform::first_group(dir.path() / "link", "Application", kit::Links::Refuse),
            std::nullopt);
}

// An entry whose text runs past the read limit is still indexed when its group and Type lie within
// it, and cut_entries names it.
TEST(DesktopIndexCut, AnEntryReadOnlyInPartIsTold) {
  const TempDir dir;
  const auto apps = dir.path() / "applications";
  write_file(apps / "small.desktop", "[Desktop Entry]\nType=Application\n");
  write_file(apps / "big.desktop",
             "[Desktop Entry]\nType=Application\n" + std::string(70 * 1024, '#') + "\n");
  const auto index = platform::DesktopIndex::scan({apps});
  EXPECT_EQ(index.cut_entries(), std::vector<std::filesystem::path>{apps / "big.desktop"});
  EXPECT_EQ(index.find("big"), "big");
  EXPECT_EQ(index.find("small"), "small");
}

// A rescan takes what has not changed from the scan before, and reads again what has.
TEST(DesktopIndexRescan, ReadsAgainOnlyWhatChanged) {
  // Each scan gets the previous index: unchanged entries carry over, files replaced or rewritten
  // are read again, and removed ones vanish together with their classes.
  const TempDir dir;
  const auto apps = dir.path() / "applications";
  write_file(apps / "kept.desktop", "[Desktop Entry]\nType=Application\nStartupWMClass=Kept\n");
  write_file(apps / "changed.desktop",
             "[Desktop Entry]\nType=Application\nStartupWMClass=Before\n");
  write_file(apps / "hidden.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n");
  const auto first = platform::DesktopIndex::scan({apps});
  EXPECT_EQ(first.by_startup_wm_class("Before"), "changed");
  // Another file in its place (a new inode), as an editor saves one.
  write_file(apps / "changed.tmp", "[Desktop Entry]\nType=Application\nStartupWMClass=After\n");
  std::filesystem::rename(apps / "changed.tmp", apps / "changed.desktop");
  write_file(apps / "hidden.desktop", "[Desktop Entry]\nType=Application\n");
  const auto again = platform::DesktopIndex::scan({apps}, &first);
  EXPECT_EQ(again.by_startup_wm_class("Kept"), "kept");
  // The replaced file's old class is gone rather than carried over from the earlier scan.
  EXPECT_EQ(again.by_startup_wm_class("Before"), std::nullopt);
  EXPECT_EQ(again.by_startup_wm_class("After"), "changed");
  // Rewritten without Hidden, the entry is read again and now found.
  EXPECT_EQ(again.find("hidden"), "hidden");
  std::filesystem::remove(apps / "kept.desktop");
  const auto last = platform::DesktopIndex::scan({apps}, &again);
  EXPECT_EQ(last.find("kept"), std::nullopt);
  EXPECT_EQ(last.by_startup_wm_class("Kept"), std::nullopt);
}

// A workspace whose only answer is running_applications, which returns each listed app whose
// bundle_identifier equals the id exactly. Frontmost is always empty and activation callbacks are
// dropped.
struct ListedWorkspace final : platform::Workspace {
  std::optional<platform::RunningApplication> frontmost_application() override { return {}; }
  void on_activation(std::function<void(const platform::Activation&)>) override {}
  std::vector<platform::RunningApplication> running_applications(std::string_view id) override {
    std::vector<platform::RunningApplication> found;
    for (const auto& app : apps) {
      if (app.bundle_identifier == id) found.push_back(app);
    }
    return found;
  }
  std::vector<platform::RunningApplication> apps;
};

TEST_F(Entries, TheDesktopAppRunsWhenTheWorkspaceListsItsId) {
  auto workspace = std::make_shared<ListedWorkspace>();
  // running() asks the workspace for app_id itself; installed() looks only at desktop entries.
  const SystemDesktopApp app(workspace, fake_env);
  EXPECT_FALSE(app.running());
  // A longer id sharing the prefix and an app with no identifier do not count.
  workspace->apps = {{"ai.ostrevalde.velmora.beta", 4, {}}, {std::nullopt, 5, {}}};
  EXPECT_FALSE(app.running());
  workspace->apps.push_back({"ai.ostrevalde.velmora", 6, {}});
  EXPECT_TRUE(app.running());
  // Running and installed are separate questions.
  EXPECT_FALSE(app.installed());
  write_file(data_home() / "ai.ostrevalde.velmora.desktop", application);
  EXPECT_TRUE(app.installed());
  // Where nothing can be asked, nothing runs.
  EXPECT_FALSE(SystemDesktopApp(platform::system_workspace(), fake_env).running());
}

}  // namespace
}  // namespace velmora::workflows::desktop
