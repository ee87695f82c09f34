#pragma once
// The application's state machine: one event in, the ordered effects out. No I/O, no locks,
// no clock: time arrives inside events.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/keepalive.hpp"
#include "core/model.hpp"
#include "core/types.hpp"

namespace velmora::core {

using Effects = std::vector<Effect>;

struct App {
  struct Created;

  KeepAlive keepalive;
  std::optional<std::uint64_t> update_checked_at;
  std::vector<MenuItem> last_menu;
  Model model;
  // What the window shows; absent while hidden. Changed only by show().
  std::optional<View> shown;
  // Present exactly while a sign-in runs.
  std::optional<View> sign_in_flow;
  std::optional<std::string> update_found;
  std::optional<std::string> not_writable_logged;
  // Back-off of failed installs; failed_at and update_failures mean something only while
  // failed_version is present.
  std::optional<std::string> failed_version;
  std::uint64_t failed_at = 0;
  std::uint32_t update_failures = 0;
  std::string install_step = "Getting ready…";
  // The lines of the last failed install, so the install view can show them again later.
  std::vector<std::string> install_failure;
  // Time of the last tick or tray click.
  std::uint64_t now = 0;
  // Time of the last request of the sign-in state and CLI version.
  std::uint64_t last_refresh = 0;
  bool first_screen_pending = false;
  bool refresh_after_status = false;
  bool desktop_running = false;
  bool update_busy = false;
  bool relaunch_pending = false;

  // Start-up: the loaded flags, the first CLI search, the desktop app and the time.
  static Created create(Saved saved, bool cli_found, bool desktop_installed, std::uint64_t now);

  Effects handle(Event event);

  // The steps the two above are built from.
  std::optional<Screen> due() const;
  View view_of(Screen screen) const;
  void show(std::optional<View> view, Effects& out);
  void remember(bool Saved::*flag, Effects& out);
  void next(Effects& out);
  void first_screen(Effects& out);
  void install(Effects& out);
  void redraw(Effects& out);
  void found(Effects& out);
  void run_start(Effects& out);
  void stop_watch(Effects& out);
  void signed_in(Effects& out);
  void send_menu(Effects& out);
  void act(Action action, Effects& out);

 private:
  template <class T>
  static void push(Effects& out, T effect) {
    out.push_back(Effect{std::move(effect)});
  }
  bool shows(Screen screen) const { return shown && shown->screen == screen; }
  bool follow_due() const;
  void leave_sign_in_screen(Effects& out);
  void start_sign_in(Effects& out);
  void allow_follow(Effects& out);
  void menu_command(MenuCommand command, Effects& out);

  void on(Event::Tick tick, Effects& out);
  void on(Event::TrayOpened opened, Effects& out);
  void on(Event::CliFound found, Effects& out);
  void on(Event::Status status, Effects& out);
  void on(Event::WatchEnded ended, Effects& out);
  void on(Event::Started started, Effects& out);
  void on(Event::InstallStep step, Effects& out);
  void on(Event::Installed installed, Effects& out);
  void on(Event::SignedInStatus status, Effects& out);
  void on(Event::CliVersion version, Effects& out);
  void on(Event::Login login, Effects& out);
  void on(Event::LoginItemRegistered registered, Effects& out);
  void on(Event::Menu menu, Effects& out);
  void on(Event::Act act, Effects& out);
  void on(Event::WindowClosed closed, Effects& out);
  void on(Event::UpdateFound found, Effects& out);
  void on(Event::UpdateInstalled installed, Effects& out);
  void on(Event::UpdateFailed failed, Effects& out);
  void on(Event::LogsExported exported, Effects& out);
  void on(Event::ChatgptAccess access, Effects& out);
  void on(Event::AskFollow ask, Effects& out);

  // Updates and log export (app_update.cpp).
  bool relaunch_step(Effects& out);
  void update_check_step(Effects& out);
  void export_logs(Effects& out);
};

struct App::Created {
  App app;
  Effects effects;
};

// Distance between two times in either direction; never wraps.
constexpr std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Back-off before a version whose install failed n times is tried again.
std::uint64_t update_backoff(std::uint32_t failures);

}  // namespace velmora::core
