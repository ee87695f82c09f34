#pragma once
// The GTK desktop's internals, shared by its gtk_*.cpp files only.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/fd.hpp"
#include "shell/desktop.hpp"
#include "shell/gtk_webview.hpp"

namespace velmora::shell::gtk {

class GtkDesktop;

// Owns one GObject reference.
template <typename T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// A copy of the pixels as a pixbuf; nullptr when the size does not match the bytes.
GdkPixbuf* pixbuf_from_rgba(const std::vector<std::uint8_t>& rgba, int width, int height);

struct Window {
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    if (release_timer != 0) g_source_remove(release_timer);
  }

  GtkDesktop* owner = nullptr;
  std::string label;
  std::string start_uri;
  GtkWidget* window = nullptr;
  // Made when the window is shown, released once it has stayed hidden a while.
  VelmoraWebView* view = nullptr;
  guint release_timer = 0;
};

// The web view module: its file is opened at start-up, so that what is loaded at the first show
// is the build this executable came with, even after an update has replaced the files on disk.
// Once loaded it stays: WebKit registers types that must outlive the process.
class WebViewModule {
 public:
  // The module beside the running executable.
  void open_beside_executable();
  void open(const std::filesystem::path& file);
  // The module's table, loaded on the first call that finds it loadable; else why not.
  std::expected<const VelmoraWebViewApi*, std::string> load();
  const VelmoraWebViewApi* loaded() const { return api_; }

 private:
  std::filesystem::path path_;
  kit::Fd file_;
  std::string open_error_;
  const VelmoraWebViewApi* api_ = nullptr;
};

// Ends WebKit's processes that are still the app's children once their views are gone: grace to
// end by themselves, then SIGKILL; each is reaped (by GLib, which watches them, or else here).
// Other children are left alone.
void end_webkit_children(std::chrono::milliseconds grace);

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
  void release_view(Window& window);
  // Before the relaunch, the loop over: every view released and no WebKit process left behind
  // (about 0.1 s; at most 2 s). Turns the main context meanwhile, as WebKit needs.
  void end_web_views();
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

  // The window's web view, from the module loaded at the first show (gtk_window.cpp).
  Result make_view(Window& window);
  WebViewModule web_module_;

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
