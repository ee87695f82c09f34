#pragma once
// The desktop shell as the app sees it: an event loop on the main thread, one tray item with a
// menu, one window showing the embedded page, the page's commands, the About panel, exit and
// restart. Two implementations: GTK (the real desktop) and a headless one that tests drive.
//
// Threads: post() may be called from any thread; everything else only on the main thread (the
// thread that calls run()), except the setters, which are called before run().

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace velmora::shell {

// Success, or the shell's text of what went wrong.
using Result = std::expected<void, std::string>;

// One entry of a native menu. Clickable entries (plain and check items) carry the id that a
// click reports; labels, submenus and separators carry none.
struct MenuEntry {
  enum class Kind : std::uint8_t { Plain, Check, Submenu, Separator };
  Kind kind = Kind::Plain;
  std::string label;
  std::optional<std::string> id;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuEntry> children;
  bool operator==(const MenuEntry&) const = default;
};

// What happened to the tray item itself. A tray without a click callback reports the opening of
// its menu as a press.
enum class TrayEvent : std::uint8_t { Pressed, Released, Other };

struct TrayOptions {
  std::string id;
  // width × height pixels, 4 bytes each (RGBA), rows from the top.
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
  // The pixels are the app's mark in one colour, for the desktop to draw in the panel's own. The
  // GTK tray then gives the host the app's symbolic icon of that mark, a vector in the shade that
  // reads on the desktop's scheme (shell/appearance.hpp); otherwise the pixels as they are.
  bool template_image = true;
  std::string tooltip;
  std::function<void(std::string_view id)> on_menu;
  std::function<void(TrayEvent)> on_tray;
  // Runs once on the main thread when the item first has its place: taken by a tray host,
  // embedded in an XEmbed tray, or shown nowhere for now (no tray on the desktop).
  std::function<void()> on_placed;
};

// The window's title, size and page are its own program's (src/window); the app knows it by its
// label.
struct WindowOptions {
  std::string label = "main";
};

struct Config {
  std::string product_name;
  std::string version;
  // Also the name of the app's icon (the window's, the About panel's), built into the shell.
  std::string bundle_id;
  std::string comments;
  WindowOptions window;
  // What restart() executes: the program path recorded at start-up.
  std::filesystem::path program;
  // A private folder for files the shell must hand to others by path (the tray icon): the path
  // they are told, and the descriptor of the folder as it was checked to be the user's own, which
  // the shell writes through (never by the path). Its owner keeps it open while run() runs; -1:
  // none.
  std::filesystem::path runtime_dir;
  int runtime_fd = -1;
};

// A page command: its name and its named arguments (a JSON object). nullopt: not this router's
// command (the shell refuses it); otherwise the JSON answer or an error message (the page's
// promise rejects). JSON to and from the page travels as its writer's text, passed on as it is.
using CommandAnswer = std::expected<kit::JsonText, std::string>;
using CommandRouter =
    std::function<std::optional<CommandAnswer>(std::string_view name, const kit::JsonText& args)>;

// Who wants a window shown or focused: the user (a click in the tray; the window comes to the
// front even over the application the user was in) or the app on its own.
enum class Origin : std::uint8_t { App, User };

enum class WindowEvent : std::uint8_t { CloseRequested, Other };
// A close request is always prevented by the shell: the window is never destroyed.
using WindowHook = std::function<void(std::string_view label, WindowEvent event)>;

// Runs once when the loop is ready, after the hidden window exists. An error is fatal.
using SetupHook = std::function<Result()>;

// Who tells a notice: the tray (it cannot be shown, and why; also said on standard error), the
// drawing of a menu (what was changed to draw its texts), or the window's own program (what it
// says, its ends and its restarts). Each has its own words in the log.
enum class Source : std::uint8_t { Tray, Drawing, Window };

// What the user should know that no call asked for.
using NoticeHook = std::function<void(Source source, std::string_view text)>;

// The session asks the app to end: SIGTERM (logout), SIGINT, SIGHUP, or the session bus going
// away. Runs on the main thread; without a hook the loop exits with 0.
using EndHook = std::function<void()>;

// Runs on the main thread once the loop has ended, however it ended (exit(), restart(), a failed
// setup), after the window's program is gone and before run() returns or executes the program
// anew: what must end while the process still runs this program (the app's threads, its log).
using LoopEndHook = std::function<void()>;
// The display has gone (the X server ended, as at the end of an X11 session): nothing of the
// toolkit can run any more and the loop never turns again. Runs on the main thread, once the
// window's program has been killed with its group, and ends what else the app started before it
// returns (it may wait for that); the process then exits with 1. Without a hook it exits at once.
using DisplayLostHook = std::function<void()>;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Before run().
  virtual void set_command_router(CommandRouter router) = 0;
  virtual void set_window_hook(WindowHook hook) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  // Main thread, at any time; notices before it is set are only printed (the tray's).
  virtual void set_notice_hook(NoticeHook hook) = 0;
  virtual void set_end_hook(EndHook hook) = 0;
  virtual void set_loop_end_hook(LoopEndHook hook) = 0;
  // Main thread, at any time.
  virtual void set_display_lost_hook(DisplayLostHook hook) = 0;
  // Creates the application object (fails without a display, for GTK).
  virtual Result build(const Config& config) = 0;
  // No taskbar entry and no application menu.
  virtual void set_accessory() = 0;
  // Runs the loop until exit() or restart(), or until setup fails. Returns the exit code; after
  // restart() it executes the configured program instead and returns only if that fails.
  virtual int run() = 0;

  // Any thread. Runs the task on the main thread, in posting order; false once the loop is gone.
  virtual bool post(std::function<void()> task) = 0;

  // Main thread.
  virtual Result create_tray(TrayOptions options) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  // Replaces the whole menu; on an error the previous menu stays.
  virtual Result set_tray_menu(std::string_view id, const std::vector<MenuEntry>& entries) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Delivers an event with a JSON payload to the page.
  virtual Result emit(std::string_view label, std::string_view event,
                      const kit::JsonText& payload) = 0;
  virtual Result hide(std::string_view label) = 0;
  virtual Result show(std::string_view label, Origin origin) = 0;
  virtual Result focus(std::string_view label, Origin origin) = 0;
  // The standard About panel: name, version, icon, and the credits as given (none: no credits).
  virtual void about(const std::optional<std::string>& credits) = 0;
  // The app is ending: the tray item and the window leave the screen at once, and nothing shows
  // from now on; exit() or restart() follows once the app's other ends are done, which the loop
  // keeps turning for.
  virtual void withdraw() = 0;
  // End the loop; run() then returns code.
  virtual void exit(int code) = 0;
  // End the loop; run() then executes the configured program.
  virtual void restart() = 0;
};

}  // namespace velmora::shell
