// A window's application id, from what the window says and the desktop entries of a temporary XDG
// tree, without a display.

#include "platform/app_id.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace velmora::platform {
namespace {

using testing::TempDir;
using testing::write_file;

// The smallest application entry; it names nothing through StartupWMClass.
constexpr const char* application = "[Desktop Entry]\nType=Application\nName=x\n";

// The minimal entry plus a StartupWMClass line.
std::string with_class(const std::string& wm_class) {
  return std::string(application) + "StartupWMClass=" + wm_class + "\n";
}

// A temporary tree with a user applications folder, a system applications folder, and a proc-like
// folder with one root per pid.
struct AppIds : ::testing::Test {
  TempDir dir;
  std::filesystem::path home_apps() const { return dir.path() / "home" / "applications"; }
  std::filesystem::path system_apps() const { return dir.path() / "system" / "applications"; }
  std::filesystem::path proc() const { return dir.path() / "proc"; }

  AppIds() {
    // The entry in a subfolder gets an id with its folder joined by a dash: example/gamma.desktop
    // becomes "example-gamma".
    write_file(system_apps() / "beta.desktop", with_class("BetaClass"));
    write_file(system_apps() / "example" / "gamma.desktop", with_class("gamma-instance"));
    write_file(system_apps() / "org.kde.dolphin.desktop", application);
    write_file(system_apps() / "firefox-esr.desktop", application);
    write_file(system_apps() / "xterm.desktop", application);
    write_file(system_apps() / "uxterm.desktop", application);
    // Deleted by the user's own entry of that id.
    write_file(system_apps() / "hidden.desktop", with_class("HiddenClass"));
    // Hidden=true in the user's entry of the same id removes the system entry, including its
    // StartupWMClass.
    write_file(home_apps() / "hidden.desktop", "[Desktop Entry]\nType=Application\nHidden=true\n");
    // pid 77 has a sandbox file with the expected group, while pid 78's file lacks the
    // [Application] group.
    write_file(proc() / "77" / "root" / ".flatpak-info",
               "[Application]\nname=org.example.Sandboxed\nruntime=runtime/x\n");
    write_file(proc() / "78" / "root" / ".flatpak-info", "[Instance]\nname=wrong.group\n");
  }

  // The user folder is listed before the system one, so its entries take precedence; the Flatpak
  // lookup reads the temporary proc tree.
  std::string id_of(const WindowFacts& window) const {
    const auto index = DesktopIndex::scan({home_apps(), system_apps()});
    return application_id(window, index, [this](int pid) { return flatpak_app_id(proc(), pid); });
  }
};

TEST_F(AppIds, TheFirstRuleThatGivesOneDecides) {
  struct Case {
    const char* what;
    WindowFacts window;
    std::string id;
  };
  // WindowFacts fields run in this order: GTK application id, KDE desktop file, class instance,
  // class, pid. The expected ids give the rule order: GTK id, KDE desktop file, StartupWMClass
  // matching the class or instance, the lower-cased class, the lower-cased instance, and last the
  // sandbox's id.
  const std::vector<Case> cases = {
      {"nothing said", {}, ""},
      {"GTK's id before everything else",
       {"org.example.Alpha", "org.kde.dolphin", "xterm", "BetaClass", 77},
       "org.example.Alpha"},
      {"GTK's id needs no entry", {"org.example.Unlisted", {}, {}, {}, {}}, "org.example.Unlisted"},
      {"an empty GTK id counts as none", {"", {}, "xterm", "XTerm", {}}, "xterm"},
      {"KDE's desktop file by id",
       {{}, "org.kde.dolphin", "beta", "BetaClass", {}},
       "org.kde.dolphin"},
      {"KDE's desktop file by file name",
       {{}, "org.kde.dolphin.desktop", {}, {}, {}},
       "org.kde.dolphin"},
      {"KDE's desktop file by path",
       {{}, (system_apps() / "example" / "gamma.desktop").string(), {}, {}, {}},
       "example-gamma"},
      {"KDE's desktop file without an entry goes on",
       {{}, "org.kde.missing", {}, "BetaClass", {}},
       "beta"},
      {"StartupWMClass equal to the class", {{}, {}, "beta", "BetaClass", {}}, "beta"},
      {"StartupWMClass equal to the instance, an entry in a subfolder",
       {{}, {}, "gamma-instance", "Gamma", {}},
       "example-gamma"},
      {"StartupWMClass before the lower-case name", {{}, {}, "xterm", "BetaClass", {}}, "beta"},
      {"StartupWMClass compares exactly", {{}, {}, {}, "betaclass", {}}, ""},
      {"the class in lower case names an entry", {{}, {}, "nothing", "XTerm", {}}, "xterm"},
      {"the class first, then the instance", {{}, {}, "uxterm", "XTerm", {}}, "xterm"},
      {"the instance in lower case", {{}, {}, "Firefox-esr", "Firefox", {}}, "firefox-esr"},
      {"a deleted entry names nothing", {{}, {}, "hidden", "HiddenClass", {}}, ""},
      {"Flatpak's id of the window's process", {{}, {}, "app", "App", 77}, "org.example.Sandboxed"},
      {"no Flatpak sandbox", {{}, {}, "app", "App", 12345}, ""},
      {"a sandbox file without its group", {{}, {}, "app", "App", 78}, ""},
      {"an entry before Flatpak", {{}, {}, "xterm", "XTerm", 77}, "xterm"},
      {"no process", {{}, {}, "app", "App", 0}, ""},
  };
  for (const auto& [what, window, id] : cases) {
    EXPECT_EQ(id_of(window), id) << what;
  }
}

TEST_F(AppIds, FlatpakInfoAsTheSandboxWritesIt) {
  EXPECT_EQ(flatpak_app_id(proc(), 77), "org.example.Sandboxed");
  EXPECT_EQ(flatpak_app_id(proc(), 78), std::nullopt);
  // pid 79 has no folder, and -1 is not a pid.
  EXPECT_EQ(flatpak_app_id(proc(), 79), std::nullopt);
  EXPECT_EQ(flatpak_app_id(proc(), -1), std::nullopt);
  // The sandbox decides what lies there: a link would be read from this process's root, a FIFO
  // would never end, a device is never opened.
  std::filesystem::create_directories(proc() / "80" / "root");
  std::filesystem::create_symlink(proc() / "77" / "root" / ".flatpak-info",
                                  proc() / "80" / "root" / ".flatpak-info");
  std::filesystem::create_directories(proc() / "81" / "root");
  std::filesystem::create_symlink("/dev/zero", proc() / "81" / "root" / ".flatpak-info");
  for (const int pid : {80, 81}) EXPECT_EQ(flatpak_app_id(proc(), pid), std::nullopt) << pid;
}

TEST(WindowProcess, TheServersIdElseTheWindowsEachInRange) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> server, said;
    std::optional<int> pid;
  };
  // A pid counts only from 1 to 0x7fffffff. The server's is preferred, the window's is used when
  // the server's is missing or out of range, and none is given when neither is in range.
  const std::vector<Case> cases = {
      {"the server's", 100, 200, 100},
      {"the window's where the server tells none (TCP, a failed query)", {}, 200, 200},
      {"the window's where the server's is out of range", 0xffffffffu, 200, 200},
      {"the server's at the top of the range", 0x7fffffffu, {}, 0x7fffffff},
      {"neither in range", 0x80000000u, 0u, {}},
      {"none told", {}, {}, {}},
  };
  for (const auto& [what, server, said, pid] : cases) {
    EXPECT_EQ(window_process(server, said), pid) << what;
  }
}

}  // namespace
}  // namespace velmora::platform
