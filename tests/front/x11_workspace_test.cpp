// The X11 workspace against an X server of its own (Xvfb), this test in the window manager's
// place: it sets the root's EWMH properties and the windows' own, good and bad, and ends the
// server.

#include "platform/x11_workspace.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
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
  ~Desktop() { xcb_disconnect(connection_); }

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
  void set(xcb_window_t window, const std::string& name, xcb_atom_t type, std::uint8_t format,
           const void* data, std::uint32_t count) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(name), type, format, count,
                        data);
    xcb_flush(connection_);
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

// The voluntary context switches of this process's thread named "workspace".
long workspace_switches() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "workspace") continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
  }
  return -1;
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
    auto made = x11_workspace({server.display(), {dir.path() / "applications"}}, log);
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }
};

TEST_F(X11WorkspaceTest, FollowsTheActiveWindowAndTheClientList) {
  Desktop desktop(server.display());
  const auto alpha = desktop.window();
  desktop.text(alpha, "_GTK_APPLICATION_ID", "org.example.Alpha");
  const auto beta = desktop.window();
  desktop.set(beta, "WM_CLASS", XCB_ATOM_STRING, 8, "beta\0BetaClass\0", 15);

  // No window manager yet: nothing in front, nothing runs.
  auto workspace = connect();
  ASSERT_TRUE(workspace);
  Heard heard;
  workspace->on_activation([&](const Activation& notice) { heard.add(notice); });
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
  auto workspace = connect();
  ASSERT_TRUE(workspace);
  Heard heard;
  workspace->on_activation([&](const Activation& notice) { heard.add(notice); });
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
  auto workspace = connect();
  ASSERT_TRUE(workspace);
  Heard heard;
  workspace->on_activation([&](const Activation& notice) { heard.add(notice); });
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
