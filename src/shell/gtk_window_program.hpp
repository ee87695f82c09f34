#pragma once
// The window's own program (velmora-window, the only one of the app that links WebKit), kept by
// the app: started at the first show, in a process group of its own, told what to show in its
// protocol (link/protocol.hpp), and ended once the window has stayed hidden a while, so that
// WebKit's processes and memory are a cost only then. Its troubles are the app's to mend, never
// a choice of the user's: one that ends while the window should show is started again (without
// taking the focus from anyone), one that never says it is ready, reads nothing or takes nothing
// of what it is sent is ended, and none is reported as a close of the window. A run the app has
// decided to end is read no more and told nothing more, its group is killed once, and its end is
// logged once, with the app's reason.
// Main thread only.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "link/protocol.hpp"
#include "shell/desktop.hpp"

namespace velmora::shell::gtk {

class WindowProgram {
 public:
  struct Hooks {
    // The page's command: its answer.
    std::function<CommandAnswer(std::string_view name, const kit::JsonText& args)> command;
    // The user closed the window (its close button, or the page asked).
    std::function<void()> close;
    // What the user should know: a line for the log.
    std::function<void(const std::string& text)> notice;
  };

  // How long the program may take to say it is ready before it is ended.
  static constexpr auto ready_limit = std::chrono::seconds(10);
  // How often in a minute it is started again after ending on its own (or being ended as broken)
  // while the window shows.
  static constexpr std::size_t restarts_a_minute = 3;
  // How long it may take nothing of what it is sent, while there is something, before it counts
  // as stuck and is ended.
  static constexpr auto stuck_limit = std::chrono::seconds(10);

  // hello: the first message every run is sent.
  WindowProgram(std::filesystem::path program, link::protocol::Hello hello, Hooks hooks);
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;
  // Whatever still runs is killed with its group and reaped.
  ~WindowProgram();

  // user_time: the X server time of the user's request, when the user asked (a click in the
  // tray); the window then comes to the front even if another application has the focus.
  Result show(std::optional<std::uint32_t> user_time);
  void hide();
  void focus(std::optional<std::uint32_t> user_time);
  // An event for the page; without a running program the page asks for what it needs itself
  // once it loads.
  void emit(std::string_view event, const kit::JsonText& payload);
  // The app is ending: nothing shows or starts from now on; every run is asked to end (a
  // healthy one takes its window off the screen at once) and killed with its group after grace
  // (a stopped one cannot, but its killed X connection takes its windows away). Returns at once.
  void withdraw(std::chrono::milliseconds grace);
  // After withdraw (called here if it was not): turns the main context until every run has been
  // reaped, killing and reaping what is left after grace and a second.
  void end(std::chrono::milliseconds grace);

 private:
  struct Run;
  // Why a run is ending: asked by the app (the window stayed hidden), refused (another build),
  // not ready in time, broken (reads nothing, stuck, its output closed or unreadable), or the
  // app's own end.
  enum class Why : std::uint8_t { Asked, Refused, NotReady, Broken, AppEnds };

  Result start();
  void write(Run& run, const std::string& line);
  void send(Run& run, link::protocol::ToWindow message);
  void received(Run& run, std::string_view line);
  void unreadable(Run& run, const std::string& text);
  void said_ready(Run& run, const link::protocol::Ready& ready);
  void output_ended(Run& run, std::string_view why);
  void output_gone(Run& run);
  // The app's decision to end a run, once: reason (after "the window program ") is logged at its
  // reap, when the app's kill ended it.
  void end_run(Run& run, Why why, std::string reason = {});
  void kill(Run& run);
  void hide_probed(Run& run);
  void watch_taking(Run& run);
  bool still_taking(Run& run);
  void ended(Run& run);
  // Logs the end of a run once; true when it was a trouble to mend (a crash, a broken run).
  bool report_end(const Run& run, std::optional<int> status);
  void restart_after_crash();
  void stop_hidden();

  static gboolean ended_cb(gint fd, GIOCondition condition, gpointer data);
  static gboolean kill_cb(gpointer data);
  static gboolean ready_cb(gpointer data);
  static gboolean taking_cb(gpointer data);
  static gboolean output_cb(gpointer data);
  static gboolean hide_probe_cb(gpointer data);
  static gboolean stop_hidden_cb(gpointer data);

  const std::filesystem::path program_;
  const link::protocol::Hello hello_;
  const Hooks hooks_;
  std::vector<std::unique_ptr<Run>> runs_;
  Run* current_ = nullptr;  // the run that shows the window; others are ending
  bool shown_ = false;      // asked to show and not hidden since
  guint stop_timer_ = 0;
  bool ending_ = false;  // the app is ending: nothing starts any more
  std::chrono::milliseconds end_grace_{0};
  // Within the last minute: when the program was started again after a trouble, and when a run
  // ended in trouble (crashed or broken).
  std::deque<gint64> restarts_;
  std::deque<gint64> troubles_;
  // A program of another version was refused: shows fail with this text while the file at
  // program_ is still the one refused.
  std::string refusal_;
  std::string refused_file_;
};

}  // namespace velmora::shell::gtk
