// The X11 workspace against an X server of its own (Xvfb), this test in the window manager's
// place: it sets the root's EWMH properties and the windows' own, good and bad, and ends the
// server.

#include "platform/x11_workspace.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "kit/process.hpp"
#include "support.hpp"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using testing::MemoryLog;
using testing::TempDir;
using testing::write_file;

// An Xvfb on a free display, ended with the test.
class Xvfb {
 public:
  Xvfb() {
    kit::Spawn spawn;
    spawn.program = "/usr/bin/Xvfb";
    spawn.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    spawn.out = kit::Stream::Pipe;
    auto started = kit::start_process(spawn);
    if (!started) return;
    pid_ = started->pid;
    std::string number;
    char c = 0;
    while (::read(started->out.get(), &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() { end(); }
  const std::string& display() const { return display_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// This test as the window manager and as the windows' owner, over a connection of its own.
class Desktop {
 public:
  explicit Desktop(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  // A round trip first: an X server that sees a client hang up drops the requests of it that it
  // has not yet read, so the last change would be lost.
  ~Desktop() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    xcb_disconnect(connection_);
  }

  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, name.size(), name.c_str()), nullptr);
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }
  xcb_window_t window() {
    const xcb_window_t id = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, root_, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    return id;
  }
  void destroy(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    xcb_flush(connection_);
  }
  void set(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format,
           const void* data, std::uint32_t count) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, type, format, count,
                        data);
    xcb_flush(connection_);
  }
  void set(xcb_window_t window, const std::string& name, xcb_atom_t type, std::uint8_t format,
           const void* data, std::uint32_t count) {
    set(window, atom(name), type, format, data, count);
  }
  void text(xcb_window_t window, const std::string& name, const std::string& value) {
    set(window, name, atom("UTF8_STRING"), 8, value.data(), value.size());
  }
  void windows(xcb_window_t window, const std::string& name, std::vector<xcb_window_t> values) {
    set(window, name, XCB_ATOM_WINDOW, 32, values.data(), values.size());
  }
  // A window manager's check window, named on the root and on itself.
  xcb_window_t manage() {
    const auto check = window();
    windows(check, "_NET_SUPPORTING_WM_CHECK", {check});
    windows(root_, "_NET_SUPPORTING_WM_CHECK", {check});
    return check;
  }
  xcb_window_t root() const { return root_; }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

// The ids of the notices, as they come, and when the last came.
class Heard {
 public:
  void add(const Activation& notice) {
    std::lock_guard lock(mutex_);
    std::string id = "(none)";
    if (notice.user_info) {
      const auto found = notice.user_info->find(application_key);
      if (found != notice.user_info->end()) {
        id = std::get<RunningApplication>(found->second).bundle_identifier.value_or("");
      }
    }
    ids_.push_back(id);
    changed_.notify_all();
  }
  // Waits for the n-th notice (from 1); its id, or "(nothing)".
  std::string wait(std::size_t n, std::chrono::milliseconds limit = 2000ms) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return ids_.size() >= n; })) return "(nothing)";
    return ids_[n - 1];
  }
  // Waits for a notice of that id, however many came before it.
  bool wait_for(const std::string& id, std::chrono::milliseconds limit = 2000ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return ids_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
};

// How much slower than the plain build this one runs the workspace's thread: the bounds of
// processor time and of waits that include a scan of 20,000 entries are the plain build's
// figures.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int slowdown = 10;
#else
constexpr int slowdown = 1;
#endif

// The /proc folder of this process's thread named "workspace"; none when there is none.
std::optional<std::filesystem::path> workspace_task() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "workspace") return task.path();
  }
  return std::nullopt;
}

// The voluntary context switches of the workspace's thread.
long workspace_switches() {
  const auto task = workspace_task();
  if (!task) return -1;
  std::ifstream status(*task / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

// The processor time the workspace's thread has used (user and system), in seconds.
double workspace_cpu() {
  const auto task = workspace_task();
  if (!task) return -1;
  std::ifstream stat(*task / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the name in parentheses: the state is field 3, utime field 14, stime field 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() < 13) return -1;
  return static_cast<double>(std::stol(values[11]) + std::stol(values[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct X11WorkspaceTest : ::testing::Test {
  Xvfb server;
  TempDir dir;
  std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();

  void SetUp() override {
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    write_file(dir.path() / "applications" / "example" / "beta.desktop",
               "[Desktop Entry]\nType=Application\nStartupWMClass=BetaClass\n");
  }
  std::shared_ptr<Workspace> connect() {
    return x11_workspace({server.display(), {dir.path() / "applications"}}, log);
  }
  // The same, every notice heard from then on (heard outlives the workspace and its thread).
  std::shared_ptr<Workspace> connect(Heard& heard) {
    auto workspace = connect();
    if (workspace)
      workspace->on_activation([&heard](const Activation& notice) { heard.add(notice); });
    return workspace;
  }
};

TEST_F(X11WorkspaceTest, FollowsTheActiveWindowAndTheClientList) {
  Desktop desktop(server.display());
  const auto alpha = desktop.window();
  desktop.text(alpha, "_GTK_APPLICATION_ID", "org.example.Alpha");
  const auto beta = desktop.window();
  desktop.set(beta, "WM_CLASS", XCB_ATOM_STRING, 8, "beta\0BetaClass\0", 15);

  // No window manager yet: nothing in front, nothing runs.
  Heard heard;
  auto workspace = connect(heard);
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->frontmost_application(), std::nullopt);
  EXPECT_TRUE(log->wait_line(
      "workspace: no window manager tells the active window (EWMH): no front application until "
      "one does"));

  desktop.windows(desktop.root(), "_NET_CLIENT_LIST", {alpha, beta});
  desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {alpha});
  const auto check = desktop.manage();
  EXPECT_EQ(heard.wait(1), "org.example.Alpha");
  EXPECT_TRUE(log->wait_line("workspace: a window manager now tells the active window"));
  const auto alphas = workspace->running_applications("org.example.Alpha");
  ASSERT_EQ(alphas.size(), 1u);
  // The server tells which process owns the window: this one.
  EXPECT_EQ(alphas[0].process_identifier, ::getpid());
  EXPECT_EQ(workspace->running_applications("example-beta").size(), 1u);
  EXPECT_TRUE(workspace->running_applications("org.example.Other").empty());

  // Each activation is reported soon; the same application again is no news.
  for (const auto& [window, id] : std::vector<std::pair<xcb_window_t, std::string>>{
           {beta, "example-beta"}, {alpha, "org.example.Alpha"}, {beta, "example-beta"}}) {
    const auto n = heard.count() + 1;
    const auto before = std::chrono::steady_clock::now();
    desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {window});
    EXPECT_EQ(heard.wait(n), id);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 100ms);
    std::cout << "activation to notice: "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  }
  desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {beta});
  desktop.windows(desktop.root(), "_NET_CLIENT_LIST", {beta});
  EXPECT_TRUE(testing::wait_until(
      [&] { return workspace->running_applications("org.example.Alpha").empty(); }));
  EXPECT_EQ(heard.count(), 4u);

  // Nothing changes: the thread sleeps (once it has gone back to its wait).
  std::this_thread::sleep_for(100ms);
  const long before = workspace_switches();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(workspace_switches(), before);
  std::cout << "workspace thread, context switches in 500 ms idle: "
            << workspace_switches() - before << "\n";

  // The window manager ends: nothing in front until another starts.
  desktop.destroy(check);
  EXPECT_EQ(heard.wait(5), "(none)");
  EXPECT_TRUE(log->wait_line(
      "workspace: the window manager has gone: no front application until another starts"));
  EXPECT_TRUE(workspace->running_applications("example-beta").empty());
  desktop.manage();
  EXPECT_EQ(heard.wait(6), "example-beta");
}

TEST_F(X11WorkspaceTest, BadWindowsReadAsNoApplication) {
  Desktop desktop(server.display());
  desktop.manage();
  Heard heard;
  auto workspace = connect(heard);
  ASSERT_TRUE(workspace);
  std::size_t n = 0;
  const auto activate = [&](xcb_window_t window) {
    desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {window});
    return heard.wait(++n);
  };

  // A GTK id that is a number, then one of 100 KiB: not read, the class serves.
  const auto numbered = desktop.window();
  const std::uint32_t number = 7;
  desktop.set(numbered, "_GTK_APPLICATION_ID", XCB_ATOM_CARDINAL, 32, &number, 1);
  desktop.set(numbered, "WM_CLASS", XCB_ATOM_STRING, 8, "beta\0BetaClass\0", 15);
  EXPECT_EQ(activate(numbered), "example-beta");
  EXPECT_TRUE(log->wait_line("workspace: a window's _GTK_APPLICATION_ID is no text; not read"));
  const auto huge = desktop.window();
  desktop.text(huge, "_GTK_APPLICATION_ID", std::string(100 * 1024, 'a'));
  EXPECT_EQ(activate(huge), "");
  EXPECT_TRUE(
      log->wait_line("workspace: a window's _GTK_APPLICATION_ID is over 1 KiB long; not read"));

  // A window that is gone by the time it is read, a GTK id the front line would refuse, and an
  // active window of the wrong type.
  const auto named = desktop.window();
  desktop.text(named, "_GTK_APPLICATION_ID", "org.example.Named");
  EXPECT_EQ(activate(named), "org.example.Named");
  const auto gone = desktop.window();
  desktop.destroy(gone);
  EXPECT_EQ(activate(gone), "");
  const auto odd = desktop.window();
  desktop.text(odd, "_GTK_APPLICATION_ID", "org.example/odd+\xc3\xa9");
  EXPECT_EQ(activate(odd), "org.example/odd+\xc3\xa9");
  desktop.text(desktop.root(), "_NET_ACTIVE_WINDOW", "not a window");
  EXPECT_EQ(heard.wait(++n), "(none)");
  // A client list of the wrong type is no list.
  desktop.text(desktop.root(), "_NET_CLIENT_LIST", "no list");
  EXPECT_TRUE(log->wait_line(
      "workspace: the window manager's client list is no list of windows; not read"));
}

TEST_F(X11WorkspaceTest, TheServerGoingAwayEndsTheThreadWithOneLine) {
  Desktop desktop(server.display());
  desktop.manage();
  const auto alpha = desktop.window();
  desktop.text(alpha, "_GTK_APPLICATION_ID", "org.example.Alpha");
  desktop.windows(desktop.root(), "_NET_CLIENT_LIST", {alpha});
  desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {alpha});
  Heard heard;
  auto workspace = connect(heard);
  ASSERT_TRUE(workspace);
  // The first reading is the thread's.
  EXPECT_TRUE(testing::wait_until([&] {
    const auto front = workspace->frontmost_application();
    return front && front->bundle_identifier == "org.example.Alpha";
  }));

  server.end();
  EXPECT_TRUE(heard.wait_for("(none)"));
  EXPECT_TRUE(log->wait_for([](const std::string& line) {
    return line.starts_with("workspace: the connection to the X server has ended (error ") &&
           line.ends_with("): no front application and no running one from now on");
  }));
  EXPECT_TRUE(testing::wait_until([] { return workspace_switches() < 0; }));
  EXPECT_EQ(workspace->frontmost_application(), std::nullopt);
  EXPECT_TRUE(workspace->running_applications("org.example.Alpha").empty());
}

TEST_F(X11WorkspaceTest, AWindowThatChangesIsFollowedAtABoundedPace) {
  Desktop desktop(server.display());
  desktop.manage();
  Heard heard;
  auto workspace = connect(heard);
  ASSERT_TRUE(workspace);
  // A start centre that becomes a writer: its class, then GTK's id, set after it was listed.
  const auto suite = desktop.window();
  desktop.set(suite, "WM_CLASS", XCB_ATOM_STRING, 8, "beta\0BetaClass\0", 15);
  const auto other = desktop.window();
  desktop.windows(desktop.root(), "_NET_CLIENT_LIST", {suite, other});
  desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {suite});
  EXPECT_EQ(heard.wait(1), "example-beta");
  const auto told_within = [&](const std::function<void()>& change, const std::string& id) {
    const auto before = std::chrono::steady_clock::now();
    change();
    EXPECT_TRUE(heard.wait_for(id, 1000ms)) << id;
    std::cout << id << ": told "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - before)
                     .count()
              << " ms after the change\n";
  };
  told_within([&] { desktop.set(suite, "WM_CLASS", XCB_ATOM_STRING, 8, "soffice\0Soffice\0", 16); },
              "");
  told_within([&] { desktop.text(suite, "_GTK_APPLICATION_ID", "org.example.Writer"); },
              "org.example.Writer");
  EXPECT_EQ(workspace->running_applications("org.example.Writer").size(), 1u);
  // A window in the back changes too: what runs follows, nothing is told.
  const auto told = heard.count();
  desktop.text(other, "_GTK_APPLICATION_ID", "org.example.Back");
  EXPECT_TRUE(testing::wait_until(
      [&] { return workspace->running_applications("org.example.Back").size() == 1; }));
  EXPECT_EQ(heard.count(), told);

  // The writer rewrites its id a thousand times a second for two seconds.
  const double cpu_before = workspace_cpu();
  const auto start = std::chrono::steady_clock::now();
  std::string last;
  {
    Desktop rewriter(server.display());
    const xcb_atom_t gtk_id = rewriter.atom("_GTK_APPLICATION_ID");
    const xcb_atom_t utf8 = rewriter.atom("UTF8_STRING");
    for (int i = 0; i < 2000; ++i) {
      last = "org.example.Rewrite" + std::to_string(i);
      rewriter.set(suite, gtk_id, utf8, 8, last.data(), last.size());
      std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
    }
  }
  const double seconds = testing::seconds_since(start);
  EXPECT_TRUE(heard.wait_for(last, 10s));
  const double cpu = workspace_cpu() - cpu_before;
  const auto notices = heard.count() - told;
  std::cout << "2000 rewrites in " << seconds << " s: the workspace thread used " << cpu
            << " s of processor (" << 100 * cpu / seconds << " % of a core), " << notices
            << " notices\n";
  EXPECT_LT(cpu, seconds / 4 * slowdown);
  // Read at most every 100 ms: a bounded number of notices, the last one the last id.
  EXPECT_LE(notices, static_cast<std::size_t>(seconds * 10) + 5);
  EXPECT_EQ(workspace->frontmost_application()->bundle_identifier, last);
}

TEST_F(X11WorkspaceTest, AMomentWithoutAnActiveWindowIsNotTold) {
  Desktop desktop(server.display());
  desktop.manage();
  const auto alpha = desktop.window();
  desktop.text(alpha, "_GTK_APPLICATION_ID", "org.example.Alpha");
  const auto beta = desktop.window();
  desktop.set(beta, "WM_CLASS", XCB_ATOM_STRING, 8, "beta\0BetaClass\0", 15);
  desktop.windows(desktop.root(), "_NET_CLIENT_LIST", {alpha, beta});
  desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {alpha});
  Heard heard;
  auto workspace = connect(heard);
  ASSERT_TRUE(workspace);
  EXPECT_TRUE(testing::wait_until([&] { return workspace->frontmost_application().has_value(); }));
  const auto first = heard.count();

  // As openbox, xfwm4 and fluxbox switch: none for a moment, then the other window.
  std::vector<std::string> told;
  for (int i = 0; i < 10; ++i) {
    const bool to_beta = i % 2 == 0;
    desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {XCB_NONE});
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
    desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {to_beta ? beta : alpha});
    const auto id = heard.wait(first + i + 1);
    EXPECT_EQ(id, to_beta ? "example-beta" : "org.example.Alpha") << i;
  }
  // Minimising everything: none, told once it has lasted.
  const auto before = std::chrono::steady_clock::now();
  desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {XCB_NONE});
  EXPECT_EQ(heard.wait(first + 11), "(none)");
  const auto took = std::chrono::steady_clock::now() - before;
  std::cout << "no active window: told after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_GE(took, no_window_grace - 10ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(heard.count(), first + 11);
}

TEST_F(X11WorkspaceTest, AWindowWhoseSandboxFileIsAFifoHoldsNothingUp) {
  // The window's process, in a user namespace of its own, has a root folder whose
  // /.flatpak-info is a FIFO nobody writes: a blocking open of it would never return.
  const TempDir root;
  ASSERT_EQ(::mkfifo((root.path() / ".flatpak-info").c_str(), 0644), 0);
  kit::Spawn spawn;
  spawn.program = "/usr/bin/unshare";
  spawn.args = {"-Ur", "/usr/bin/python3",
                std::string(VELMORA_SOURCE_DIR) + "/tests/front/fifo_root_window.py",
                root.path().string()};
  spawn.envs = {{"DISPLAY", server.display()}};
  spawn.out = kit::Stream::Pipe;
  spawn.err = kit::Stream::Pipe;
  auto started = kit::start_process(spawn);
  ASSERT_TRUE(started.has_value());
  std::string line;
  char c = 0;
  while (::read(started->out.get(), &c, 1) == 1 && c != '\n') line += c;
  const auto ended = [pid = started->pid] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
    std::string err;
    while (::read(started->err.get(), &c, 1) == 1 && err.size() < 2000) err += c;
    ended();
    GTEST_SKIP() << "no window in a user namespace of its own here (unshare -Ur): " << err;
  }
  const auto hostile = static_cast<xcb_window_t>(std::stoul(line));

  Desktop desktop(server.display());
  desktop.manage();
  const auto alpha = desktop.window();
  desktop.text(alpha, "_GTK_APPLICATION_ID", "org.example.Alpha");
  Heard heard;
  auto workspace = connect(heard);
  ASSERT_TRUE(workspace);
  EXPECT_TRUE(testing::wait_until([] { return workspace_switches() >= 0; }));
  desktop.windows(desktop.root(), "_NET_CLIENT_LIST", {hostile, alpha});
  desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {hostile});
  // It names no application, and its sandbox file is not one to read.
  EXPECT_EQ(heard.wait(1, 1000ms), "");
  desktop.windows(desktop.root(), "_NET_ACTIVE_WINDOW", {alpha});
  EXPECT_EQ(heard.wait(2, 1000ms), "org.example.Alpha");
  EXPECT_EQ(workspace->running_applications("org.example.Alpha").size(), 1u);
  const auto before = std::chrono::steady_clock::now();
  workspace.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ended();
}

TEST_F(X11WorkspaceTest, AChangingEntriesFolderIsScannedAtABoundedPace) {
  const auto apps = dir.path() / "many" / "applications";
  for (int i = 0; i < 19990; ++i) {
    write_file(apps / ("org.example.App" + std::to_string(i) + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=App\nStartupWMClass=App" +
                   std::to_string(i) + "\n");
  }
  Desktop desktop(server.display());
  desktop.manage();
  auto workspace = x11_workspace({server.display(), {apps}}, log);
  std::vector<xcb_window_t> listed;
  const auto add_window = [&](const std::string& wm_class) {
    const auto window = desktop.window();
    const std::string value = "x" + std::string(1, '\0') + wm_class + std::string(1, '\0');
    desktop.set(window, "WM_CLASS", XCB_ATOM_STRING, 8, value.data(), value.size());
    listed.push_back(window);
    desktop.windows(desktop.root(), "_NET_CLIENT_LIST", listed);
  };
  add_window("App1");
  EXPECT_TRUE(testing::wait_until(
      [&] { return workspace->running_applications("org.example.App1").size() == 1; },
      10s * slowdown));

  // The folder changes every half second while new windows come.
  const double cpu_before = workspace_cpu();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    write_file(apps / ("new" + std::to_string(i) + ".txt"), "");
    add_window("App" + std::to_string(100 + i));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500 * (i + 1)));
  }
  const double seconds = testing::seconds_since(start);
  const double cpu = workspace_cpu() - cpu_before;
  std::cout << "20,000 entries changing every 0.5 s for " << seconds
            << " s, a window each time: the workspace thread used " << cpu << " s ("
            << 100 * cpu / seconds << " % of a core)\n";
  // A rescan at the folder's pace would take the whole core; how far below that it stays is
  // measured on a quiet machine, not here beside other work.
  EXPECT_LT(cpu, seconds / 2 * slowdown);
  // An entry added just before its window: the window is read again after the next scan.
  write_file(apps / "late.desktop", "[Desktop Entry]\nType=Application\nStartupWMClass=Late\n");
  add_window("Late");
  EXPECT_TRUE(
      testing::wait_until([&] { return workspace->running_applications("late").size() == 1; },
                          rescan_pause + 3s * slowdown));
}

TEST_F(X11WorkspaceTest, AFolderCutAtItsLimitIsLoggedOnce) {
  const auto apps = dir.path() / "applications";
  for (std::size_t i = 0; i < entries_names_limit; ++i) write_file(apps / std::to_string(i), "");
  Desktop desktop(server.display());
  desktop.manage();
  auto workspace = connect();
  ASSERT_TRUE(workspace);
  const std::string line = "workspace: the application folder " + apps.string() +
                           " holds over 20000 names; the rest are not read";
  EXPECT_TRUE(log->wait_line(line));
  const auto lines = log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
}

TEST_F(X11WorkspaceTest, ItsLastOwnerStopsAndJoinsItsThread) {
  auto workspace = connect();
  ASSERT_TRUE(workspace);
  EXPECT_TRUE(testing::wait_until([] { return workspace_switches() >= 0; }));
  const auto before = std::chrono::steady_clock::now();
  workspace.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_LT(workspace_switches(), 0);
}

}  // namespace
}  // namespace velmora::platform
