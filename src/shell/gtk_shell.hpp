#pragma once
// The GTK desktop's internals, shared by its gtk_*.cpp files only.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/desktop.hpp"

namespace velmora::shell::gtk {

// The scheme and host the page is served under: velmora://app/index.html.
inline constexpr const char* page_scheme = "velmora";
inline constexpr const char* page_origin = "velmora://app";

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
  GtkDesktop* owner = nullptr;
  std::string label;
  std::string start_uri;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;  // attached after the app's first drawing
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
  void page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void load_page(Window& window);
  void load_pages();
  // Printed, and handed to the notice hook when there is one.
  void notice(const std::string& text);
  void menu_opened();
  void menu_closed();
  bool run_posted();
  void start_in_loop();

 private:
  Window* find_window(std::string_view label) const;
  Result create_window(const WindowOptions& options);
  void watch_tray_host(GDBusConnection* bus);
  void schedule_pages();
  void end_loop(int code, bool restart);

  Config config_;
  bool built_ = false;
  bool accessory_ = false;
  CommandRouter router_;
  WindowHook window_hook_;
  SetupHook setup_hook_;
  NoticeHook notice_hook_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
  GtkWidget* about_ = nullptr;
  GtkWidget* about_credits_ = nullptr;
  bool pages_scheduled_ = false;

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
