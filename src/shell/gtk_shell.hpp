#pragma once
// The GTK desktop's internals, shared by its gtk_*.cpp files only.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/fd.hpp"
#include "shell/desktop.hpp"
#include "shell/gtk_channel.hpp"
#include "shell/gtk_pixbuf.hpp"

namespace velmora::shell::gtk {

class GtkDesktop;

// Owns one GObject reference.
template <typename T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

struct WindowHost;

// The window as the app knows it: a record from start-up on. What shows it is a window host, a
// process of its own started at the first show and ended once the window has stayed hidden a
// while, so that WebKit's processes and memory are a cost only then.
struct Window {
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (stop_timer != 0) g_source_remove(stop_timer);
  }

  GtkDesktop* owner = nullptr;
  std::string label;
  bool shown = false;  // asked to show and not hidden since
  guint stop_timer = 0;
  WindowHost* host = nullptr;  // the host showing it, when one runs; owned by the desktop
};

// One run of the window host (velmora-window, shell/window_protocol.hpp), the app's child.
struct WindowHost {
  WindowHost() = default;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;
  ~WindowHost() {
    if (watch != 0) g_source_remove(watch);
    if (kill_timer != 0) g_source_remove(kill_timer);
  }

  GtkDesktop* owner = nullptr;
  Window* window = nullptr;  // cleared once the host is asked to end
  pid_t pid = -1;
  kit::Fd process;  // a pidfd: signals never reach another process that took the id
  guint watch = 0;  // GLib's child watch, which reaps it
  guint kill_timer = 0;
  std::unique_ptr<LineChannel> channel;
  bool ready = false;
  // Until ready, what the app said; only the newest of each kind (snapshots).
  std::vector<nlohmann::json> waiting;
  bool stopping = false;  // its input was closed: it ends by itself
  bool refused = false;   // of another version
};

// Tray-menu openings seen by the D-Bus filter (a GDBus thread) and handled on the main thread.
// Shared so that a late hand-off never reaches a destroyed desktop.
struct MenuOpenings {
  GtkDesktop* owner = nullptr;  // main thread only
  bool open = false;            // an opening was reported and no "closed" came since
  gint64 opened_at = 0;         // monotonic µs of the reported opening
};

struct Tray {
  GtkDesktop* owner = nullptr;
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop() = default;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;
  ~GtkDesktop() override;

  void set_command_router(CommandRouter router) override { router_ = std::move(router); }
  void set_window_hook(WindowHook hook) override { window_hook_ = std::move(hook); }
  void set_setup_hook(SetupHook hook) override { setup_hook_ = std::move(hook); }
  void set_notice_hook(NoticeHook hook) override { notice_hook_ = std::move(hook); }
  void set_end_hook(EndHook hook) override { end_hook_ = std::move(hook); }
  Result build(const Config& config) override;
  void set_accessory() override;
  int run() override;
  bool post(std::function<void()> task) override;

  Result create_tray(TrayOptions options) override;
  bool has_tray(std::string_view id) const override;
  Result set_tray_menu(std::string_view id, const std::vector<MenuEntry>& entries) override;
  bool has_window(std::string_view label) const override;
  Result emit(std::string_view label, std::string_view event, const std::string& payload) override;
  Result hide(std::string_view label) override;
  Result show(std::string_view label) override;
  Result focus(std::string_view label) override;
  void about(const std::optional<std::string>& credits) override;
  void exit(int code) override;
  void restart() override;

  // For the GTK callbacks of the gtk_*.cpp files.
  const Config& config() const { return config_; }
  void request_close(Window& window);
  // One message of the page as JSON text ({cmd, args}): the answer, or why it is refused.
  CommandAnswer page_message(Window& window, std::string_view message);
  // The window's host (gtk_window_host.cpp).
  void stop_host(WindowHost& host);
  void kill_host(WindowHost& host);
  void host_ended(WindowHost& host, int status);
  bool sweep_host_leftovers();
  // The loop over, before run() returns or executes the relaunch: every host asked to end, and
  // gone with all it started (about 0.2 s; killed after 2 s). Turns the main context meanwhile.
  void end_window_host();
  // Printed, and handed to the notice hook when there is one.
  void notice(const std::string& text);
  void menu_opened();
  void menu_closed();
  // SIGTERM, SIGINT, SIGHUP or the session bus closing: the app ends as its Quit does.
  void end_requested();
  bool run_posted();
  void start_in_loop();

 private:
  Window* find_window(std::string_view label) const;
  Result create_window(const WindowOptions& options);
  void watch_tray_host(GDBusConnection* bus);
  void end_loop(int code, bool restart);

  Config config_;
  bool built_ = false;
  bool accessory_ = false;
  CommandRouter router_;
  WindowHook window_hook_;
  SetupHook setup_hook_;
  NoticeHook notice_hook_;
  EndHook end_hook_;
  std::vector<guint> signal_sources_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
  GtkWidget* about_ = nullptr;
  GtkWidget* about_credits_ = nullptr;

  // The window's host (gtk_window_host.cpp).
  Result start_host(Window& window);
  nlohmann::json host_config() const;
  void send_to_host(WindowHost& host, nlohmann::json message);
  void host_message(WindowHost& host, const nlohmann::json& message);
  void host_said_ready(WindowHost& host, const nlohmann::json& message);
  void host_input_ended(WindowHost& host, std::string_view why);
  std::filesystem::path host_program_;
  std::vector<std::unique_ptr<WindowHost>> hosts_;
  // A host of another version was refused: show() fails with this text while the program at
  // host_program_ is still that file.
  std::string host_refusal_;
  std::string host_refused_file_;
  guint sweep_timer_ = 0;
  gint64 sweep_since_ = 0;

  std::shared_ptr<MenuOpenings> openings_;
  GDBusConnection* bus_ = nullptr;
  guint bus_filter_ = 0;
  guint host_watch_ = 0;

  // Posted tasks, in posting order; refused once the loop is ending.
  std::mutex post_mutex_;
  std::deque<std::function<void()>> posted_;
  bool post_scheduled_ = false;
  bool loop_gone_ = false;

  bool ending_ = false;  // main thread: exit() or restart() was asked for
  bool restart_ = false;
  int exit_code_ = 0;
};

}  // namespace velmora::shell::gtk
