#pragma once
// The window's own program (velmora-window, the only one of the app that links WebKit), kept by
// the app: started at the first show, in a process group of its own, told what to show in its
// protocol (link/protocol.hpp), and ended once the window has stayed hidden a while, so that
// WebKit's processes and memory are a cost only then. Its rules (when a run starts, is ended or
// started again, what is logged of it) are the supervisor's (window_supervisor.hpp); this is the
// GLib side that carries them out: it keeps each run's process, the watch on its end, its line
// channel, the reading of its standard error and the timers, and tells the supervisor what
// happened.
// Main thread only.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.hpp"
#include "link/protocol.hpp"
#include "shell/desktop.hpp"
#include "shell/window_supervisor.hpp"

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
  // reaped and its standard error has ended, killing and reaping what is left after grace and a
  // second, and reading what is left of those outputs then.
  void end(std::chrono::milliseconds grace);

 private:
  using Supervisor = WindowSupervisor;
  using RunId = Supervisor::RunId;
  using Timer = Supervisor::Timer;
  // One armed timer: what its end tells the supervisor.
  struct TimerSlot {
    WindowProgram* owner = nullptr;
    RunId run = Supervisor::no_run;
    Timer timer = Timer::Ready;
    guint source = 0;
  };
  struct Run;
  // The reading of a run's standard error, until its end: it may outlive the run's reap (what is
  // left of its group holds it a moment longer).
  struct Errors;

  void carry_out(const Supervisor::Actions& actions);
  void spawn(const Supervisor::Spawn& spawn);
  // What the supervisor is told of a run: end_too, whether its end can be seen (a syscall each
  // time, asked only at a timer's end).
  Supervisor::Seen seen(RunId id, bool end_too = false) const;
  TimerSlot* slot(RunId id, Timer timer);
  static gboolean timer_cb(gpointer data);
  static gboolean ended_cb(gint fd, GIOCondition condition, gpointer data);
  static gboolean errors_cb(gint fd, GIOCondition condition, gpointer data);
  // Reads what a run's standard error holds now, one turn's worth at most; at its end, tells the
  // supervisor and lets go of it. False once it ended.
  bool read_errors(RunId id);
  void errors_ended(RunId id);

  const std::filesystem::path program_;
  const Hooks hooks_;
  Supervisor supervisor_;
  std::map<RunId, std::unique_ptr<Run>> runs_;
  std::map<RunId, std::unique_ptr<Errors>> errors_;
  TimerSlot keep_hidden_{this, Supervisor::no_run, Timer::KeepHidden};
  // Why the show being carried out failed, if it did.
  std::optional<std::string> failure_;
};

}  // namespace velmora::shell::gtk
