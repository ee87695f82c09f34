#pragma once
// The rules that keep the window's own program (velmora-window), apart from the loop that
// carries them out (gtk_window_program.hpp): what happened to its runs and what the app asks go
// in, what to do comes out, in order. It starts, reads, writes and signals nothing itself and
// reads no clock: time arrives with what happened.
//
// A run starts at the first show, in a process group of its own, and is sent its hello at once;
// everything else waits, only the newest of each kind, until it says it is ready with the
// protocol's version (one of another build is refused, and so is every later start while the
// file that was refused lies in its place). One that ends while the window should show is
// started again with the same screen and no focus (restarts_a_minute times a minute at most, then
// at the next show); so is one that takes nothing of what it is sent for stuck_limit (stuck),
// lets most_unread of it wait (reads nothing) or closes its output. One that has not said it is
// ready within ready_limit is ended. A run the app ends is read no more and told nothing more,
// its group is killed once, and its end is logged once, with the app's reason (the first one: the
// app's own end coming later changes none), or its own when it ended badly on its own. The window
// hidden for keep_hidden ends its run.
//
// What a run writes on its standard error (where the program also sends its standard output: the
// page's console, GLib's lines, why it ends) is the app's to read, never inherited: split into
// lines, each cut to output_line_limit, the first output_lines_a_run of a run logged in its words,
// the rest counted and told in one line at the end of that output. A run the app ends is read
// until that end too, its crash dump and why it ended included, within the same bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/json.hpp"
#include "link/protocol.hpp"
#include "shell/desktop.hpp"

namespace velmora::shell {

class WindowSupervisor {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // One start of the program, from its spawn until its reap; never 0.
  using RunId = std::uint64_t;
  // The run of the timers that belong to none.
  static constexpr RunId no_run = 0;

  // How long a run may take to say it is ready before it is ended.
  static constexpr auto ready_limit = std::chrono::seconds(10);
  // How often in a minute it is started again after ending on its own (or being ended as broken)
  // while the window shows.
  static constexpr std::size_t restarts_a_minute = 3;
  // How long it may take nothing of what it is sent, while there is something, before it counts
  // as stuck and is ended.
  static constexpr auto stuck_limit = std::chrono::seconds(10);
  // What the app keeps for a run that does not read it before the run counts as reading nothing
  // (answers to a flood of commands): views and answers are a few kilobytes each.
  static constexpr std::size_t most_unread = 4 << 20;
  // How long a hidden window keeps its run: reopening within it is instant.
  static constexpr auto keep_hidden = std::chrono::seconds(60);
  // After its input was closed, the time a run gets to end by itself before it is killed.
  static constexpr auto end_limit = std::chrono::seconds(10);
  // How often a run that has something unread is looked at for taking it.
  static constexpr auto taking_check = std::chrono::milliseconds(500);
  // At the app's end: how long a run gets to take the hide it is sent.
  static constexpr auto hide_probe = std::chrono::milliseconds(100);
  // A run's output ends a moment before its end can be seen: what it gets to show it ended.
  static constexpr auto output_end = std::chrono::milliseconds(200);
  // What one run may tell the log in its own words: its page's ends and refused events are a few.
  static constexpr std::size_t notices_a_run = 20;
  // What one run may put in the log of what it writes on its standard error: lines, and the bytes
  // of one line (cut as the log cuts, with the words saying how much was left out).
  static constexpr std::size_t output_lines_a_run = 40;
  static constexpr std::size_t output_line_limit = 2048;

  enum class Timer : std::uint8_t {
    Ready,       // its time to say it is ready
    Taking,      // the next look at whether it takes what it is sent
    OutputEnd,   // after its output ended: whether it ended too
    Kill,        // the end of its time to end by itself
    HideProbe,   // at the app's end: whether it took the hide
    KeepHidden,  // the window hidden that long ends its run (a timer of no_run)
  };

  // What the adapter does. Those that say "then" are answered with the call named.
  // Starts the program unless refused_file is given and still the program's file; then
  // started() or not_started().
  struct Spawn {
    RunId run = no_run;
    std::optional<std::string> refused_file;
    bool operator==(const Spawn&) const = default;
  };
  // One line to the run; then written().
  struct Write {
    RunId run = no_run;
    std::string line;
    bool operator==(const Write&) const = default;
  };
  // Nothing more is read from the run or written to it; the end of its input asks it to end.
  struct CloseChannel {
    RunId run = no_run;
    bool operator==(const CloseChannel&) const = default;
  };
  struct KillGroup {
    RunId run = no_run;
    bool operator==(const KillGroup&) const = default;
  };
  // Its end was seen: what is left of its group is killed first when asked (while its unreaped
  // id still holds the group), then it is reaped; then reaped().
  struct Reap {
    RunId run = no_run;
    bool kill_group_first = false;
    bool operator==(const Reap&) const = default;
  };
  // Everything the adapter holds for the run goes (its timers, its channel's buffers), but the
  // reading of its standard error, which goes at the end of that output.
  struct Forget {
    RunId run = no_run;
    bool operator==(const Forget&) const = default;
  };
  // Then timer_ended() after `after`, unless dropped or armed again first.
  struct Arm {
    RunId run = no_run;
    Timer timer = Timer::Ready;
    std::chrono::milliseconds after{0};
    bool operator==(const Arm&) const = default;
  };
  struct Drop {
    RunId run = no_run;
    Timer timer = Timer::Ready;
    bool operator==(const Drop&) const = default;
  };
  // A line for the log.
  struct Log {
    std::string text;
    bool operator==(const Log&) const = default;
  };
  // The show asked for fails with this text.
  struct Fail {
    std::string text;
    bool operator==(const Fail&) const = default;
  };
  // The page's command, to be answered; then answered().
  struct Command {
    RunId run = no_run;
    std::uint64_t id = 0;
    std::string name;
    kit::JsonText args = kit::JsonText::empty_object();
    bool operator==(const Command&) const = default;
  };
  // The user asked to close the window.
  struct Close {
    bool operator==(const Close&) const = default;
  };
  using Action = std::variant<Spawn, Write, CloseChannel, KillGroup, Reap, Forget, Arm, Drop, Log,
                              Fail, Command, Close>;
  using Actions = std::vector<Action>;

  // What the adapter sees of a run when it tells what happened: the time, the bytes written to
  // it that its channel still holds (waiting) and those with what lies unread in the pipe
  // (unread), and whether its end can be seen.
  struct Seen {
    Time now{};
    std::size_t waiting = 0;
    std::size_t unread = 0;
    bool ended = false;
  };

  // program: the program's path, for the log; empty when its folder is unknown. hello: the first
  // message every run is sent.
  WindowSupervisor(std::string program, link::protocol::Hello hello);

  // What the app asks. user_time: the X server time of the user's request, when the user asked.
  Actions show(std::optional<std::uint32_t> user_time);
  Actions hide();
  Actions focus(std::optional<std::uint32_t> user_time);
  Actions emit(std::string_view event, const kit::JsonText& payload);
  // The app is ending: nothing shows or starts from now on; every run is asked to end (a
  // healthy one takes its window off the screen at once) and killed with its group after grace.
  Actions withdraw(std::chrono::milliseconds grace);

  // The answers to the actions. file: which file the run was started from (a replaced one
  // differs). error: why it could not start; none when the refused file is still in place.
  Actions started(RunId run, std::string file);
  Actions not_started(RunId run, std::optional<std::string> error);
  Actions written(RunId run, const Seen& seen);
  Actions answered(RunId run, std::uint64_t id, CommandAnswer answer);
  // status: its wait status; none when its end could not be read.
  Actions reaped(RunId run, std::optional<int> status, Time now);

  // What a run did: one line of its output (without its line feed); the end of its output
  // (why: "end of input", or what could not be read); its end, seen before anything reaps it.
  Actions line(RunId run, std::string_view text);
  Actions output_ended(RunId run, std::string_view why);
  Actions ended(RunId run);
  Actions timer_ended(RunId run, Timer timer, const Seen& seen);

  // What a run wrote on its standard error: bytes as they were read, in order, from its start on
  // (also after its reap: what is left of its group may still hold that output); then the end of
  // that output (every writer gone, or it could not be read any more). Logs only.
  Actions errors(RunId run, std::string_view bytes);
  Actions errors_ended(RunId run);

 private:
  // Why a run is ending: asked by the app (the window stayed hidden), refused (another build),
  // not ready in time, broken (reads nothing, stuck, its output closed or unreadable), or the
  // app's own end.
  enum class Why : std::uint8_t { Asked, Refused, NotReady, Broken, AppEnds };
  struct Run {
    RunId id = no_run;
    std::string file;  // the file it was started from
    bool ready = false;
    // Until ready, what the app said; only the newest of each kind (snapshots). Then what is
    // written next, one line at a time as each is taken in.
    std::deque<link::protocol::ToWindow> queued;
    // The app ends it, for why; reason follows "the window program " in its end's line.
    bool stopping = false;
    Why why = Why::Asked;
    std::string reason;
    // The app's end came while it was ending for another reason: a kill at the app's grace is
    // the app's end, one before it is the first reason's.
    bool app_ends = false;
    bool killed = false;       // its group, by the app
    bool was_current = false;  // it showed the window when it ended or was ended
    bool said_unreadable = false;
    std::size_t notices = 0;
    // Whether it takes what it is sent: the bytes written to it, those of them it had taken at
    // the last look, and since when it has taken nothing more.
    std::uint64_t given = 0;
    std::uint64_t taken = 0;
    Time taking_since{};
    std::uint8_t armed = 0;  // its timers, a bit each
    std::string output_end;  // why its output ended
  };
  // What is read of a run's standard error, from its start until the end of that output.
  struct Errors {
    std::string part;         // the line not ended yet, up to one byte past the limit
    std::size_t dropped = 0;  // the bytes of that line past what part keeps
    std::size_t lines = 0;    // lines seen, logged or not
  };
  // A start asked for, until the adapter answers: for the user's show (with its time), or a
  // mend.
  struct Start {
    RunId run = no_run;
    bool mend = false;
    std::optional<std::uint32_t> user_time;
  };

  Run* find(RunId id);
  void start(Start start, Actions& out);
  void start_failed(const Start& start, const std::string& text, Actions& out);
  void send(Run& run, link::protocol::ToWindow message, Actions& out);
  void write(Run& run, const link::protocol::ToWindow& message, Actions& out);
  void arm(Run& run, Timer timer, std::chrono::milliseconds after, Actions& out);
  void drop(Run& run, Timer timer, Actions& out);
  void drop_keep_hidden(Actions& out);
  void unreadable(Run& run, const std::string& text, Actions& out);
  void said_ready(Run& run, const link::protocol::Ready& ready, Actions& out);
  void heard(Run& run, const link::protocol::ToApp& message, Actions& out);
  void watch_taking(Run& run, const Seen& seen, Actions& out);
  void look_at_taking(Run& run, const Seen& seen, Actions& out);
  // The app's decision to end a run, once: reason (after "the window program ") is logged at its
  // reap, when the app's kill ended it.
  void end_run(Run& run, Why why, std::string reason, Actions& out);
  void kill(Run& run, Actions& out);
  // Logs the end of a run once; true when it was a trouble to mend (a crash, a broken run).
  bool report_end(const Run& run, std::optional<int> status, Actions& out);
  void mend(Time now, Actions& out);
  // One line of a run's standard error, ended: logged within the bound, counted past it.
  static void error_line(Errors& errors, Actions& out);

  const std::string program_;
  const link::protocol::Hello hello_;
  std::map<RunId, Run> runs_;
  std::map<RunId, Errors> errors_;
  RunId last_run_ = no_run;
  std::optional<Start> starting_;
  std::optional<RunId> current_;  // the run that shows the window; others are ending
  bool shown_ = false;            // asked to show and not hidden since
  bool keep_hidden_armed_ = false;
  bool ending_ = false;  // the app is ending: nothing starts any more
  std::chrono::milliseconds end_grace_{0};
  // Within the last minute: when the program was started again after a trouble, and when a run
  // ended in trouble (crashed or broken).
  std::deque<Time> restarts_;
  std::deque<Time> troubles_;
  // A program of another build was refused: shows fail with this text while the file that was
  // refused is still the program's.
  std::string refusal_;
  std::string refused_file_;
};

}  // namespace velmora::shell
