// The GTK desktop: start, the main loop, posting to it, exit and restart, the end at the loss of
// the display, the About panel.
#include "shell/gtk_desktop.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "kit/env.hpp"
#include "kit/process.hpp"
#include "link/gtk_glib_log.hpp"
#include "link/gtk_icons.hpp"
#include "link/gtk_identity.hpp"
#include "log/error_output.hpp"
#include "shell/gtk_shell.hpp"

namespace velmora::shell {

std::unique_ptr<Desktop> make_gtk_desktop() { return std::make_unique<gtk::GtkDesktop>(); }

namespace gtk {

namespace {

// Why GTK could not open a display, from the variables that name one.
std::string display_problem(const kit::EnvReader& var) {
  const std::string x11 = var("DISPLAY").value_or("");
  const std::string wayland = var("WAYLAND_DISPLAY").value_or("");
  if (x11.empty() && wayland.empty()) {
    return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  }
  std::string text = "cannot open the display";
  if (!x11.empty()) text += " " + x11;
  if (!wayland.empty()) text += " " + wayland;
  return text;
}

gboolean run_posted_cb(gpointer data) {
  return static_cast<GtkDesktop*>(data)->run_posted() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean start_cb(gpointer data) {
  static_cast<GtkDesktop*>(data)->start_in_loop();
  return G_SOURCE_REMOVE;
}

gboolean end_signal_cb(gpointer data) {
  static_cast<GtkDesktop*>(data)->end_requested();
  return G_SOURCE_CONTINUE;
}

// The desktop whose display Xlib watches: its handler takes no argument of ours.
GtkDesktop* display_owner = nullptr;

// In place of GDK's handler, which exits at once and leaves the CLI children and the window's
// processes running. Nothing can return to the loop from here: the connection is unusable.
int display_lost_cb(Display*) {
  if (display_owner != nullptr) display_owner->display_lost();
  ::_exit(1);
}

}  // namespace

GtkDesktop::~GtkDesktop() {
  if (display_owner == this) display_owner = nullptr;
  if (openings_) openings_->owner = nullptr;
  // Done already when the app withdrew: before the bus goes.
  release_trays();
  if (bus_ != nullptr) {
    if (bus_filter_ != 0) g_dbus_connection_remove_filter(bus_, bus_filter_);
    g_signal_handlers_disconnect_by_data(bus_, this);
    g_object_unref(bus_);
  }
  if (about_ != nullptr) gtk_widget_destroy(about_);
  if (time_window_ != nullptr) gtk_widget_destroy(time_window_);
  for (auto& [id, tray] : trays_) {
    if (tray->menu != nullptr) {
      gtk_widget_destroy(tray->menu);
      g_object_unref(tray->menu);
    }
  }
}

Result GtkDesktop::build(const Config& config) {
  if (built_) return std::unexpected(std::string("the desktop is already built"));
  // Before GTK's first word: GLib's lines and its libraries' take the way of the app's own.
  link::route_glib_log();
  // Every window of the app is the app's, as the window program's are.
  link::name_program();
  // The window lives in a program of its own beside this one (the only one that links WebKit).
  std::error_code exe_error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  if (!exe_error) window_program_ = exe.parent_path() / VELMORA_WINDOW_PROGRAM;
  // The tray process draws nothing with OpenGL, yet GDK loads the GL driver (Mesa, with LLVM) as
  // it opens an X11 display, to pick visuals for GL: a good part of the start. Only for this
  // process: what it starts (the window program, WebKit's processes) gets the environment as it
  // was, and a GDK_GL the user set stands.
  const bool own_gl_choice = !kit::process_env("GDK_GL").has_value();
  if (own_gl_choice) g_setenv("GDK_GL", "disable", TRUE);
  const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  if (own_gl_choice) g_unsetenv("GDK_GL");
  if (!opened) return std::unexpected(display_problem(kit::process_env));
  // The session bus is connected on GLib's own thread while the icon theme loads here; the tray
  // takes the same connection when it is made. Not before: the environment is not written to
  // any more from here on.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, nullptr, nullptr);
  link::take_app_class();
  // After gtk_init, which installs GDK's own.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    display_owner = this;
    XSetIOErrorHandler(display_lost_cb);
  }
  g_set_application_name(config.product_name.c_str());
  config_ = config;

  // The app's icon, drawn by the icon theme at each size and scale it is shown at.
  link::add_icons_to_theme();
  gtk_window_set_default_icon_name(config_.bundle_id.c_str());
  built_ = true;
  return {};
}

void GtkDesktop::set_accessory() {
  // Read when the window's host starts.
  accessory_ = true;
}

int GtkDesktop::run() {
  if (!built_) {
    log::standard_error().line("velmora-device: the desktop was not built");
    return 1;
  }
  if (!ending_) {
    // Ahead of any task posted before the loop ran: those may need what setup creates.
    g_idle_add_full(G_PRIORITY_HIGH, start_cb, this, nullptr);
    // A logout's SIGTERM (and SIGINT, SIGHUP) must end the CLI children too: they run in process
    // groups of their own, which the session's signal does not reach.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      signal_sources_.push_back(g_unix_signal_add(number, end_signal_cb, this));
    }
    gtk_main();
    for (const guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
  }
  {
    std::lock_guard lock(post_mutex_);
    loop_gone_ = true;
    posted_.clear();
  }
  // Nothing the window's program started outlives the app, nor is inherited by the new image as
  // children it knows nothing of. However the loop ended, the screen is clear first.
  withdraw();
  end_window();
  if (loop_end_hook_) std::exchange(loop_end_hook_, nullptr)();
  if (!restart_) return exit_code_;

  std::fflush(stdout);
  const std::string program = config_.program.string();
  if (program.empty()) {
    log::standard_error().line("velmora-device: cannot restart: no program path");
    return 1;
  }
  const std::error_code error = kit::exec_clean(program);
  log::standard_error().line("velmora-device: cannot restart " + program + ": " + error.message());
  return 1;
}

void GtkDesktop::start_in_loop() {
  Result result = create_window(config_.window);
  if (result && setup_hook_) result = setup_hook_();
  if (!result) {
    log::standard_error().line("Velmora setup failed: " + result.error());
    end_loop(1, false);
  }
}

bool GtkDesktop::post(std::function<void()> task) {
  std::lock_guard lock(post_mutex_);
  if (loop_gone_) return false;
  posted_.push_back(std::move(task));
  if (!post_scheduled_) {
    post_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_cb, this, nullptr);
  }
  return true;
}

// Runs the tasks posted so far; true when more arrived meanwhile. Tasks posted while these run
// wait for the next turn of the loop, so the loop keeps drawing and answering.
bool GtkDesktop::run_posted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(post_mutex_);
    batch.swap(posted_);
  }
  for (auto& task : batch) {
    // After exit() or restart() nothing else is drawn.
    if (ending_) break;
    task();
  }
  std::lock_guard lock(post_mutex_);
  if (posted_.empty() || loop_gone_) {
    post_scheduled_ = false;
    return false;
  }
  return true;
}

void GtkDesktop::end_loop(int code, bool restart) {
  if (ending_) return;
  ending_ = true;
  exit_code_ = code;
  restart_ = restart;
  {
    std::lock_guard lock(post_mutex_);
    loop_gone_ = true;
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkDesktop::end_requested() {
  if (ending_) return;
  if (end_hook_) {
    end_hook_();
  } else {
    end_loop(0, false);
  }
}

void GtkDesktop::display_lost() {
  ending_ = true;
  {
    std::lock_guard lock(post_mutex_);
    loop_gone_ = true;
    posted_.clear();
  }
  // Its X connection went with the display; what it started (WebKit's processes) goes with its
  // group, killed and reaped here.
  windows_.clear();
  if (lost_hook_) lost_hook_();
}

void GtkDesktop::withdraw() {
  if (std::exchange(withdrawn_, true)) return;
  // Before the session bus connection goes with the trays.
  appearance_.reset();
  withdraw_trays();
  withdraw_window();
}

void GtkDesktop::exit(int code) { end_loop(code, false); }

void GtkDesktop::restart() { end_loop(0, true); }

guint32 GtkDesktop::server_time() {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return 0;
  if (time_window_ == nullptr) {
    // Never mapped: the server stamps a change of one of its properties with its time.
    time_window_ = gtk_invisible_new();
    gtk_widget_realize(time_window_);
    GdkWindow* window = gtk_widget_get_window(time_window_);
    gdk_window_set_events(window, static_cast<GdkEventMask>(gdk_window_get_events(window) |
                                                            GDK_PROPERTY_CHANGE_MASK));
  }
  return gdk_x11_get_server_time(gtk_widget_get_window(time_window_));
}

void GtkDesktop::about(const std::optional<std::string>& credits) {
  if (!built_) return;
  if (about_ == nullptr) {
    about_ = gtk_about_dialog_new();
    link::carry_app_id(about_);
    // As the window's: an accessory app lists no window of its own in the taskbar and pager.
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(about_), accessory_ ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(about_), accessory_ ? TRUE : FALSE);
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about_);
    gtk_about_dialog_set_program_name(dialog, config_.product_name.c_str());
    gtk_about_dialog_set_version(dialog, config_.version.c_str());
    if (!config_.comments.empty()) gtk_about_dialog_set_comments(dialog, config_.comments.c_str());
    gtk_about_dialog_set_logo_icon_name(dialog, config_.bundle_id.c_str());
    // The credits change from one opening to the next, so they are a label of ours rather than
    // a credits section, which could only ever be added to.
    about_credits_ = gtk_label_new(nullptr);
    gtk_label_set_selectable(GTK_LABEL(about_credits_), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(about_credits_), TRUE);
    gtk_label_set_justify(GTK_LABEL(about_credits_), GTK_JUSTIFY_CENTER);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(about_));
    gtk_box_pack_end(GTK_BOX(content), about_credits_, FALSE, FALSE, 6);
    gtk_window_set_position(GTK_WINDOW(about_), GTK_WIN_POS_CENTER);
    g_signal_connect(about_, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    g_signal_connect(about_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  }
  if (credits) {
    gtk_label_set_text(GTK_LABEL(about_credits_), credits->c_str());
    gtk_widget_show(about_credits_);
  } else {
    gtk_widget_hide(about_credits_);
  }
  gtk_window_present(GTK_WINDOW(about_));
}

}  // namespace gtk
}  // namespace velmora::shell
