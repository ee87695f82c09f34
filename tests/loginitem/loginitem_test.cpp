/*
 * Tests login-item registration: loginitem::register_entry and SystemLoginItem each write an
 * autostart desktop entry under a config folder. The tests read that entry back with GLib's
 * key-file reader and shell parser, run desktop-file-validate on it, and launch it through GIO to
 * see which executable actually starts. EnvVar swaps an environment variable for one scope, and
 * each case gets its own TempDir so entries never collide. exec_argv and key read a single entry,
 * and entry_in names the entry after the bundle id. started_by_gio waits for the launched program
 * and returns what it wrote into the marker file.
 */
#include "workflows/loginitem.hpp"

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <velmora/config.hpp>

#include "test_files.hpp"
#include "tool_run.hpp"

using namespace velmora::workflows;

namespace velmora {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Sets or clears an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  // The old value is read before the change, so the destructor can restore it, or its absence,
  // exactly.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // Nested EnvVars for one name unwind in reverse order, back to the outermost value;
  // LoginItemConfigHome relies on this.
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the caller's pointer is kept, so the name must outlive the EnvVar; the string literals
  // used here do.
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entry is named after config::bundle_id with ".desktop", inside the autostart subfolder.
fs::path entry_in(const fs::path& config) {
  return config / "autostart" / (std::string(config::bundle_id) + ".desktop");
}

// The program a desktop would start from the entry: the key file's Exec string, its "%%"
// field codes undone, split by the shell-quoting rules.
std::optional<std::vector<std::string>> exec_argv(const fs::path& entry) {
  GKeyFile* keys = g_key_file_new();
  std::optional<std::vector<std::string>> argv;
  if (g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr)) {
      std::string expanded;
      bool ok = true;
      // Only "%%" is undone. Any other field code, or a "%" at the very end where c[1] is the
      // terminator, clears ok, so the result is empty.
      for (const char* c = exec; *c; ++c) {
        if (*c != '%') {
          expanded += *c;
        } else if (c[1] == '%') {
          expanded += '%';
          ++c;
        } else {
          ok = false;
        }
      }
      gint count = 0;
      gchar** parsed = nullptr;
      // If parsing fails, argv stays empty, so an unparsable Exec compares unequal to every
      // expected vector.
      if (ok && g_shell_parse_argv(expanded.c_str(), &count, &parsed, nullptr)) {
        argv.emplace(parsed, parsed + count);
        g_strfreev(parsed);
      }
      g_free(exec);
    }
  }
  g_key_file_free(keys);
  return argv;
}

// Gives an empty string when the file or the key cannot be read, so a missing key fails the
// equality checks.
std::string key(const fs::path& entry, const char* name) {
  GKeyFile* keys = g_key_file_new();
  std::string value;
  if (g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(keys, "Desktop Entry", name, nullptr)) {
      value = v;
      g_free(v);
    }
  }
  g_key_file_free(keys);
  return value;
}

// Starts the entry through GIO, as a desktop session starts its autostart entries, with
// VELMORA_LAUNCHED naming the marker file; what the started program wrote there, or why
// nothing was started.
std::string started_by_gio(const fs::path& entry, const fs::path& marker) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "GIO refuses the entry";
  GAppLaunchContext* context = g_app_launch_context_new();
  // The launched script writes its $0 into the file named by VELMORA_LAUNCHED, so the marker holds
  // the path that was actually run.
  g_app_launch_context_setenv(context, "VELMORA_LAUNCHED", marker.c_str());
  GPid pid = 0;
  GError* error = nullptr;
  // A captureless lambda converts to the C callback type. GIO calls it with the child's pid, which
  // it stores through the user-data pointer.
  const GDesktopAppLaunchCallback keep_pid = [](GDesktopAppInfo*, GPid started, gpointer data) {
    *static_cast<GPid*>(data) = started;
  };
  // Not reaped by GIO: the test waits for the program itself, so no zombie outlives it.
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, keep_pid, &pid, &error);
  g_object_unref(context);
  g_object_unref(info);
  if (!launched) {
    std::string why = std::string("GIO cannot start it: ") + (error ? error->message : "?");
    g_clear_error(&error);
    return why;
  }
  int status = 0;
  // Without a pid, or if waitpid fails, there is no exit status to check.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return "no program to wait for";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the program failed";
  return read_file(marker);
}

TEST(LoginItemEntry, IsWrittenInAPrivateFolderAndStartsOurExecutable) {
  TempDir temp;
  const auto config = temp.path() / "new" / "config";
  // The parents of the config path do not exist yet, so register_entry has to create them.
  ASSERT_TRUE(loginitem::register_entry(config, config::bundle_id, "/opt/velmora/velmora"));
  const auto entry = entry_in(config);
  EXPECT_EQ(key(entry, "Type"), "Application");
  EXPECT_EQ(key(entry, "Name"), config::product_name);
  EXPECT_EQ(exec_argv(entry), std::vector<std::string>{"/opt/velmora/velmora"});
  struct stat info {};
  ASSERT_EQ(stat((config / "autostart").c_str(), &info), 0);
  // The autostart folder is owner-only, while the entry is readable by all, as the next mask
  // shows.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(entry.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Nothing but the entry is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), fs::directory_iterator()),
            1);
}

// Each path must come back from exec_argv as a single argument equal to the input. In Exec, the
// last two checks show a backslash becoming four, "$" getting two backslashes before it, "%"
// doubling, and the whole value double-quoted.
TEST(LoginItemEntry, ExecKeepsAnyPathWhole) {
  const char* paths[] = {
      "/opt/My App/velmora",
      "/opt/\"quoted\"/velmora",
      "/opt/it's/velmora",
      "/opt/$HOME/`id`/velmora",
      "/opt/back\\slash\\\\/velmora",
      "/opt/100%/%f %U %%/velmora",
      "/opt/a;b|c&d>e<f*g?h#i(j)k~l/velmora",
      "/opt/caf\xc3\xa9 \xe4\xb8\xad/velmora",
      "/opt/trailing\\",
  };
  for (const char* path : paths) {
    TempDir temp;
    ASSERT_TRUE(loginitem::register_entry(temp.path(), "x.y", path)) << path;
    EXPECT_EQ(exec_argv(temp.path() / "autostart" / "x.y.desktop"), std::vector<std::string>{path})
        << read_file(temp.path() / "autostart" / "x.y.desktop");
  }
  EXPECT_EQ(loginitem::exec_value("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(loginitem::exec_value("/a\\b$c%d"), "\"/a\\\\\\\\b\\\\$c%%d\"");
}

// The entry as the desktop's own tools take it: desktop-file-validate finds nothing to say, and
// GIO loads it and starts exactly our executable. GIO looks for the program before undoing
// "%%", so it refuses a path with "%" in it although the entry is right: that path is only
// validated.
TEST(LoginItemEntry, DesktopToolsAcceptItAndGioStartsExactlyThatExecutable) {
  gchar* validator = g_find_program_in_path("desktop-file-validate");
  // The test is skipped where the validator is missing, so its coverage depends on the host.
  if (validator == nullptr) GTEST_SKIP() << "no desktop-file-validate (scripts/setup installs it)";
  g_free(validator);
  const std::pair<const char*, bool> cases[] = {
      {"My App", true},
      {"\"quoted\" it's", true},
      {"$HOME `id` ${x} $(id)", true},
      {"back\\slash\\\\", true},
      {"a;b|c&d>e<f*g?h#i(j)k~l=m", true},
      {"caf\xc3\xa9 \xe4\xb8\xad", true},
      {"100% %f %U %%", false},
  };
  for (const auto& [folder, gio_loads] : cases) {
    SCOPED_TRACE(folder);
    TempDir temp;
    // Both the folder's characters and the space in the file name must survive quoting.
    const auto exe = temp.path() / folder / "velmora device";
    testing::write_file(exe, "#!/bin/sh\nprintf '%s' \"$0\" > \"$VELMORA_LAUNCHED\"\n");
    fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_TRUE(loginitem::register_entry(temp.path() / "config", "x.y", exe.native()));
    const auto entry = temp.path() / "config" / "autostart" / "x.y.desktop";

    const auto validated = tool_run::run({"desktop-file-validate", entry});
    EXPECT_EQ(validated.code, 0);
    // Any warning or error text from the validator fails the case, not only a nonzero exit.
    EXPECT_EQ(validated.out + validated.err, "") << read_file(entry);
    EXPECT_EQ(exec_argv(entry), std::vector<std::string>{exe});
    // The "%" path stops after validation, since GIO refuses it.
    if (!gio_loads) continue;
    EXPECT_EQ(started_by_gio(entry, temp.path() / "started"), exe.native()) << read_file(entry);
  }
}

// Control characters (newline, tab, CR, DEL, a C1 control, NUL) give EINVAL, and a lone Latin-1
// byte gives EILSEQ. In each case no entry file is left.
TEST(LoginItemEntry, RefusesPathsItCannotWriteFaithfully) {
  const std::pair<std::string, int> cases[] = {
      {"", EINVAL},
      {"/opt/new\nline", EINVAL},
      {"/opt/tab\there", EINVAL},
      {"/opt/cr\r", EINVAL},
      {"/opt/del\x7f", EINVAL},
      {"/opt/c1\xc2\x85", EINVAL},
      {std::string("/opt/nul\0x", 10), EINVAL},
      {"/opt/latin1-\xe9", EILSEQ},
  };
  for (const auto& [path, error] : cases) {
    TempDir temp;
    EXPECT_EQ(loginitem::register_entry(temp.path(), "x.y", path), std::unexpected(error));
    EXPECT_FALSE(fs::exists(temp.path() / "autostart" / "x.y.desktop"));
  }
}

// An existing entry, even one the user set Hidden, counts as registered and is not rewritten. A
// dangling symlink is not followed either: the link stays and its target is never created.
TEST(LoginItemEntry, AnExistingEntryCountsAsRegisteredAndIsLeftAlone) {
  TempDir temp;
  fs::create_directories(temp.path() / "autostart");
  const auto entry = temp.path() / "autostart" / "x.y.desktop";
  const std::string users = "[Desktop Entry]\nType=Application\nExec=/old\nHidden=true\n";
  std::ofstream(entry) << users;
  EXPECT_TRUE(loginitem::register_entry(temp.path(), "x.y", "/new/velmora"));
  EXPECT_EQ(read_file(entry), users);

  const auto link = temp.path() / "autostart" / "l.desktop";
  fs::create_symlink(temp.path() / "nowhere", link);
  EXPECT_TRUE(loginitem::register_entry(temp.path(), "l", "/new/velmora"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(temp.path() / "nowhere"));
}

TEST(LoginItemEntry, FailuresGiveTheErrorNumber) {
  TempDir temp;
  const auto file = temp.path() / "plain-file";
  std::ofstream(file) << "x";
  EXPECT_EQ(loginitem::register_entry(file, "x.y", "/v"), std::unexpected(ENOTDIR));
  EXPECT_EQ(loginitem::register_entry(file / "deeper", "x.y", "/v"), std::unexpected(ENOTDIR));
  // An empty config path fails with ENOENT.
  EXPECT_EQ(loginitem::register_entry({}, "x.y", "/v"), std::unexpected(ENOENT));
  // failure_text puts the number into the message as given, negative included.
  EXPECT_EQ(loginitem::failure_text(-1), "Login item not added (error -1).");
  EXPECT_EQ(loginitem::failure_text(20), "Login item not added (error 20).");
}

// XDG_CONFIG_HOME is used only when it is absolute; empty or relative values fall back to
// $HOME/.config. Without HOME, the test accepts either an empty path or an absolute folder named
// .config.
TEST(LoginItemConfigHome, FollowsTheXdgRules) {
  EnvVar home("HOME", "/home/someone");
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/elsewhere/config");
    EXPECT_EQ(loginitem::config_home(), "/elsewhere/config");
  }
  for (const char* ignored : {"", "relative/config"}) {
    EnvVar xdg("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(loginitem::config_home(), "/home/someone/.config");
  }
  EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(loginitem::config_home(), "/home/someone/.config");
  EnvVar no_home("HOME", nullptr);
  const auto fallback = loginitem::config_home();
  EXPECT_TRUE(fallback.empty() || (fallback.is_absolute() && fallback.filename() == ".config"));
}

// The variables come from the reader the item is given, not from the process's environment.
TEST(SystemLoginItem, ReadsTheEnvironmentThroughItsReader) {
  TempDir temp;
  EnvVar xdg("XDG_CONFIG_HOME", "/nowhere/at/all");
  // The reader answers only XDG_CONFIG_HOME, and the process variable points elsewhere, so an
  // entry under temp shows the reader was used.
  const kit::EnvReader env = [&temp](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_CONFIG_HOME") return temp.path().string();
    return std::nullopt;
  };
  EXPECT_EQ(loginitem::config_home(env), temp.path());
  // Success is an empty expected<void, string>. The extra parentheses keep its comma out of the
  // macro's argument list.
  ASSERT_EQ(SystemLoginItem(env).register_(), (std::expected<void, std::string>()));
  EXPECT_TRUE(fs::is_regular_file(entry_in(temp.path())));
}

TEST(SystemLoginItem, RegistersThisExecutableOnce) {
  TempDir temp;
  EnvVar xdg("XDG_CONFIG_HOME", temp.path().c_str());
  SystemLoginItem item;
  ASSERT_EQ(item.register_(), (std::expected<void, std::string>()));
  const auto entry = entry_in(temp.path());
  // The default item registers the running test binary, as read from /proc/self/exe.
  EXPECT_EQ(exec_argv(entry), std::vector<std::string>{fs::read_symlink("/proc/self/exe")});
  const auto first = read_file(entry);
  // The appended line stands in for a user's edit, which the second register_ must leave in place.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(item.register_(), (std::expected<void, std::string>()));
  EXPECT_EQ(read_file(entry), first + "Hidden=true\n");
}

TEST(SystemLoginItem, ReportsFailureWithTheErrorNumber) {
  TempDir temp;
  const auto file = temp.path() / "plain-file";
  std::ofstream(file) << "x";
  // A plain file as the config home makes registration fail, and the item reports it through the
  // failure_text wording.
  EnvVar xdg("XDG_CONFIG_HOME", file.c_str());
  EXPECT_EQ(SystemLoginItem().register_(),
            std::unexpected(std::string("Login item not added (error 20).")));
}

}  // namespace
}  // namespace velmora
