#pragma once
// A desktop shell without a desktop: the loop is a task queue on the thread that calls run(), the
// tray, its menu and the window are records, and tests drive it as a user would (click a menu
// entry, open the tray, call the page's commands, close the window) and read what was drawn.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop.hpp"
#include "shell/drawing_notes.hpp"

namespace velmora::shell {

class HeadlessDesktop final : public Desktop {
 public:
  // What the shell shows and was asked to do, as a test reads it.
  struct Drawn {
    bool has_tray = false;
    std::string tray_id;
    std::string tooltip;
    int icon_width = 0;
    int icon_height = 0;
    std::vector<std::uint8_t> icon_rgba;
    std::optional<std::vector<MenuEntry>> menu;  // none until the first menu is set
    int menus_set = 0;
    bool window_exists = false;
    bool window_visible = false;
    int shows = 0;
    std::vector<Origin> show_origins;  // who asked for each show
    int focuses = 0;
    int hides = 0;
    std::vector<std::pair<std::string, std::string>> emitted;  // event, payload
    std::vector<std::optional<std::string>> about;             // credits of each About
    // Taken off the screen for the app's end.
    bool withdrawn = false;
    std::optional<int> exit_code;
    bool restarted = false;
    // The longest the loop's queue of posted tasks has been.
    std::size_t most_queued = 0;
  };

  // A click on the menu entry id at the moment the tray is created, before the app has handled
  // anything: how a user's early click meets the start-up.
  void click_during_tray_creation(const std::string& id);
  // The tray item gets its place only at place_tray(), as on a desktop whose tray host has not
  // answered yet; otherwise as it is made.
  void hold_tray_place();
  // Places a held tray item; false when there is none to place.
  bool place_tray();
  // Makes the named operation ("build", "create_tray", "set_tray_menu", "emit", "show", "hide",
  // "focus") fail with text from now on; an empty text makes it succeed again.
  void fail(const std::string& operation, const std::string& text);

  void set_command_router(CommandRouter router) override;
  void set_window_hook(WindowHook hook) override;
  void set_setup_hook(SetupHook hook) override;
  void set_notice_hook(NoticeHook hook) override;
  void set_end_hook(EndHook hook) override;
  void set_loop_end_hook(LoopEndHook hook) override;
  void set_display_lost_hook(DisplayLostHook hook) override;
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

  // From a test's thread: a copy of what is drawn now.
  Drawn drawn() const;
  const Config& config() const { return config_; }
  // Runs fn on the loop's thread and waits for it; false when the loop is gone.
  bool call(const std::function<void()>& fn);
  // A user's actions, each carried out on the loop's thread (false when the loop is gone).
  bool click(const std::string& id);  // a menu entry by its id
  bool press_tray(TrayEvent event = TrayEvent::Pressed);
  bool close_window();  // the window's close button
  // The shell tells of a condition, or hands on what the window's program said.
  bool notice(const std::string& text, Source source = Source::Tray);
  bool request_end();  // the session asks the app to end
  // A page command, answered as the page's promise would be; none when the loop is gone.
  std::optional<CommandAnswer> command(const std::string& name, const nlohmann::json& args);

 private:
  Result failure(const std::string& operation) const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool ended_ = false;
  std::optional<int> exit_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::string early_click_;
  bool hold_place_ = false;

  Config config_;
  CommandRouter router_;
  WindowHook window_hook_;
  SetupHook setup_hook_;
  NoticeHook notice_hook_;
  EndHook end_hook_;
  LoopEndHook loop_end_hook_;
  DisplayLostHook lost_hook_;
  TrayOptions tray_;
  DrawingNotes notes_;  // the loop's thread only
  Drawn drawn_;
};

}  // namespace velmora::shell
