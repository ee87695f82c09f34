#pragma once
// The GTK desktop's internals, shared by its gtk_*.cpp files only.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/fd.hpp"
#include "link/gtk_pixbuf.hpp"
#include "shell/desktop.hpp"
#include "shell/drawing_notes.hpp"
#include "shell/gtk_appearance.hpp"
#include "shell/gtk_window_program.hpp"

namespace velmora::shell::gtk {

class GtkDesktop;

// Owns one GObject reference.
template <typename T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// The window as the app knows it: a record from start-up on, shown by its own program.
struct Window {
  std::string label;
  std::unique_ptr<WindowProgram> program;
};

// What the D-Bus filter (a GDBus thread) reads off the tray host's calls, for the main thread.
// Shared so that a late hand-off never reaches a destroyed desktop.
struct MenuOpenings {
  GtkDesktop* owner = nullptr;  // main thread only
  bool open = false;            // an opening was reported and no "closed" came since
  gint64 opened_at = 0;         // monotonic µs of the reported opening
  // The X server time the host gave with its last click on an item (0: none, or none given),
  // taken by the activation that the click causes.
  std::atomic<guint32> click_time = 0;
};

struct Tray {
  GtkDesktop* owner = nullptr;
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The name of the icon the host is given; a template's changes with the desktop's scheme, and
  // with the way it is shown (IconStyle).
  std::string icon_name;
  bool follows_scheme = false;
  DrawingNotes notes;
  // Whether the tray library fell back to an XEmbed status icon (X11 only) while no
  // StatusNotifierWatcher takes the item, and that status icon once it is made (none otherwise).
  bool xembed = false;
  GtkStatusIcon* status_icon = nullptr;
  // What the log last said of where the icon is shown: said again only when it changes.
  std::string told;
};

// The icon a new tray item is given: its name, the folder the host finds it in (empty: the
// installed icon's theme), and whether it follows the desktop's scheme.
struct TrayIcon {
  std::string name;
  std::string theme_path;
  bool follows_scheme = false;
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
  void set_loop_end_hook(LoopEndHook hook) override { loop_end_hook_ = std::move(hook); }
  void set_display_lost_hook(DisplayLostHook hook) override { lost_hook_ = std::move(hook); }
  Result build(const Config& config) override;
  void set_accessory() override;
  int run() override;
  bool post(std::function<void()> task) override;

  Result create_tray(TrayOptions options) override;
  bool has_tray(std::string_view id) const override;
  Result set_tray_menu(std::string_view id, const std::vector<MenuEntry>& entries) override;
  bool has_window(std::string_view label) const override;
  Result emit(std::string_view label, std::string_view event,
              const kit::JsonText& payload) override;
  Result hide(std::string_view label) override;
  Result show(std::string_view label, Origin origin) override;
  Result focus(std::string_view label, Origin origin) override;
  void about(const std::optional<std::string>& credits) override;
  void withdraw() override;
  void exit(int code) override;
  void restart() override;

  // For the GTK callbacks of the gtk_*.cpp files.
  const Config& config() const { return config_; }
  void request_close(Window& window);
  // One command of the page: the answer, or why it is refused.
  CommandAnswer page_command(std::string_view name, const kit::JsonText& args);
  // At withdraw(): the tray items go passive and the session bus connection, with every item's
  // name, goes; the window's program is asked to end, its group killed shortly after.
  void withdraw_trays();
  void withdraw_window();
  // The loop over, before run() returns or executes the relaunch: the window's program gone with
  // its group. Turns the main context meanwhile.
  void end_window();
  // The tray's: handed to the notice hook when there is one, and printed (log::standard_error)
  // unless told not to.
  void notice(const std::string& text, bool also_standard_error = true);
  // The icon files of a new tray item, written where the host reads them; after the session bus
  // was asked for (bus_, which a template icon's scheme is followed through).
  TrayIcon tray_icon(const TrayOptions& options);
  // The desktop's scheme changed: each template icon is given in the shade that reads on it.
  void appearance_changed();
  // Gives the tray's template icon the name of the shade for the desktop's scheme and of the
  // style for the way it is shown.
  void show_icon(Tray& tray);
  // The tray library is about to fall back to an XEmbed status icon, fell back with the one made
  // (none off X11, where there is no XEmbed tray), or came back from it to a StatusNotifierItem
  // host.
  void falling_back(Tray& tray);
  void fell_back(Tray& tray, GtkStatusIcon* status_icon);
  void came_back(Tray& tray);
  // The item was taken by a StatusNotifierWatcher, or the status icon was embedded in an XEmbed
  // tray or left it: the log says where the icon is shown.
  void tray_hosted(Tray& tray);
  void embedding_changed(Tray& tray);
  void menu_opened();
  void menu_closed();
  // A tray item was activated: remembers the time of the click for the show it may cause.
  void menu_clicked();
  // The X server's time now (0 off X11).
  guint32 server_time();
  // SIGTERM, SIGINT, SIGHUP or the session bus closing: the app ends as its Quit does.
  void end_requested();
  // Inside Xlib's handler of a lost connection: the window's program killed with its group, the
  // hook run; the caller then exits.
  void display_lost();
  bool run_posted();
  void start_in_loop();

 private:
  Window* find_window(std::string_view label) const;
  Result create_window(const WindowOptions& options);
  void watch_tray_host(GDBusConnection* bus);
  // Lets go of every tray item: passive, off the bus, its XEmbed icon gone.
  void release_trays();
  void end_loop(int code, bool restart);

  Config config_;
  bool built_ = false;
  bool accessory_ = false;
  CommandRouter router_;
  WindowHook window_hook_;
  SetupHook setup_hook_;
  NoticeHook notice_hook_;
  EndHook end_hook_;
  LoopEndHook loop_end_hook_;
  DisplayLostHook lost_hook_;
  std::vector<guint> signal_sources_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
  // From the first template tray icon on, until the app withdraws.
  std::unique_ptr<AppearanceWatch> appearance_;
  GtkWidget* about_ = nullptr;
  GtkWidget* about_credits_ = nullptr;

  // The window's program, beside the app's.
  std::filesystem::path window_program_;
  // The X server time of the user's last click on a tray item: a show it asks for comes to the
  // front with it.
  guint32 user_time_ = 0;
  std::optional<std::uint32_t> time_of(Origin origin) const;
  GtkWidget* time_window_ = nullptr;  // for asking the X server its time

  std::shared_ptr<MenuOpenings> openings_;
  GDBusConnection* bus_ = nullptr;
  guint bus_filter_ = 0;

  // Posted tasks, in posting order; refused once the loop is ending.
  std::mutex post_mutex_;
  std::deque<std::function<void()>> posted_;
  bool post_scheduled_ = false;
  bool loop_gone_ = false;

  bool withdrawn_ = false;  // main thread: off the screen for good
  bool ending_ = false;     // main thread: exit() or restart() was asked for
  bool restart_ = false;
  int exit_code_ = 0;
};

}  // namespace velmora::shell::gtk
