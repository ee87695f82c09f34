#include "shell/gtk_window_program.hpp"

#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "kit/child_handle.hpp"
#include "kit/overloaded.hpp"
#include "kit/process.hpp"
#include "link/gtk_line_channel.hpp"

namespace velmora::shell::gtk {

namespace protocol = link::protocol;

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a hidden window keeps its program: reopening within it is instant.
constexpr guint keep_hidden_seconds = 60;
// After its input was closed, the time a program gets to end by itself before it is killed.
constexpr guint end_seconds = 10;
// What the app keeps for a program that does not read it before the program counts as reading
// nothing (answers to a flood of commands): views and answers are a few kilobytes each.
constexpr std::size_t most_unread = 4 << 20;
constexpr gint64 restart_window_us = 60 * G_USEC_PER_SEC;
// How often a program that has something unread is looked at for taking it.
constexpr guint taking_check_ms = 500;
// At the app's end: how long a program gets to take the hide it is sent.
constexpr guint hide_probe_ms = 100;
// A program's output ends a moment before its end can be seen: what it gets to show it ended.
constexpr guint output_end_ms = 200;
// Where the kernel has no pidfds: how often a run's end is looked for.
constexpr guint end_poll_ms = 50;
// What one run may tell the log in its own words: its page's ends and refused events are a few.
constexpr std::size_t notices_a_run = 20;

// Snapshots that a newer message of the same kind replaces while the program is not ready yet.
bool same_kind(const protocol::ToWindow& waiting, const protocol::ToWindow& message) {
  const auto visibility = [](const protocol::ToWindow& m) {
    return std::holds_alternative<protocol::Show>(m) || std::holds_alternative<protocol::Hide>(m);
  };
  if (visibility(waiting) && visibility(message)) return true;
  if (waiting.index() != message.index()) return false;
  if (std::holds_alternative<protocol::Focus>(message)) return true;
  const auto* a = std::get_if<protocol::Event>(&waiting);
  const auto* b = std::get_if<protocol::Event>(&message);
  return a != nullptr && b != nullptr && a->name == b->name;
}

// Which file lies at the path: a replaced one differs.
std::string file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
         std::to_string(info.st_size);
}

std::string status_text(std::optional<int> status) {
  if (!status) return "its end could not be read";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) {
    return "signal " + std::to_string(WTERMSIG(*status)) + " (" + strsignal(WTERMSIG(*status)) +
           ")";
  }
  return "wait status " + std::to_string(*status);
}

bool clean_exit(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Turns the main context until done() or the time is up.
template <class Done>
void turn_until(Done done, std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (!done() && SteadyClock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
    }
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void remove_source(guint& source) {
  if (source != 0) g_source_remove(source);
  source = 0;
}

// Drops what lies before the last minute.
void keep_last_minute(std::deque<gint64>& times, gint64 now) {
  while (!times.empty() && now - times.front() >= restart_window_us) times.pop_front();
}

bool killed_by(std::optional<int> status, int number) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == number;
}

}  // namespace

// One run of the program, the app's child from its start until it is reaped.
struct WindowProgram::Run {
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    remove_source(end_source);
    remove_source(kill_timer);
    remove_source(ready_timer);
    remove_source(taking_timer);
    remove_source(output_timer);
  }

  WindowProgram* owner = nullptr;
  std::unique_ptr<kit::ChildHandle> process;
  guint end_source = 0;  // sees it end, before anything reaps it
  guint kill_timer = 0;
  guint ready_timer = 0;
  guint taking_timer = 0;  // while it has something unread
  guint output_timer = 0;  // after its output ended, until it is known whether it ended too
  std::string output_end;  // why its output ended
  // Gone once the app ends the run: nothing more is read from it or written to it.
  std::unique_ptr<link::LineChannel> channel;
  bool ready = false;
  // Until ready, what the app said; only the newest of each kind (snapshots).
  std::vector<protocol::ToWindow> waiting;
  // The app ends it, for why; reason follows "the window program " in its end's line.
  bool stopping = false;
  Why why = Why::Asked;
  std::string reason;
  bool killed = false;       // its group, by the app
  bool was_current = false;  // it showed the window when it ended or was ended
  bool said_unreadable = false;
  std::size_t notices = 0;
  // Whether it takes what it is sent: the bytes written to it, those of them it had taken at the
  // last look, and since when it has taken nothing more.
  std::uint64_t given = 0;
  std::uint64_t taken = 0;
  gint64 taking_since = 0;
};

WindowProgram::WindowProgram(std::filesystem::path program, protocol::Hello hello, Hooks hooks)
    : program_(std::move(program)), hello_(hello), hooks_(std::move(hooks)) {}

WindowProgram::~WindowProgram() {
  remove_source(stop_timer_);
  for (const auto& run : runs_) {
    run->process->signal_group(SIGKILL);
    run->process->reap();
  }
}

Result WindowProgram::start() {
  if (ending_) return std::unexpected(std::string("the app is ending"));
  if (program_.empty())
    return std::unexpected(std::string("the window program's folder is unknown"));
  if (!refusal_.empty()) {
    if (file_identity(program_) == refused_file_) return std::unexpected(refusal_);
    refusal_.clear();
  }
  kit::Spawn spawn;
  spawn.program = program_;
  spawn.in = kit::Stream::Pipe;
  spawn.out = kit::Stream::Pipe;
  // Its complaints, and WebKit's console, go where the app's own go.
  spawn.err = kit::Stream::Inherit;
  // WebKit's processes stay in its group: they end with it, and nothing else does.
  spawn.own_group = true;
  auto started = kit::start_process(spawn);
  if (!started) {
    return std::unexpected("cannot start " + program_.string() + ": " + started.error().message());
  }
  auto run = std::make_unique<Run>();
  Run* const raw = run.get();
  run->owner = this;
  run->process = std::make_unique<kit::ChildHandle>(started->pid);
  if (run->process->fd() >= 0) {
    run->end_source = g_unix_fd_add(run->process->fd(), G_IO_IN, ended_cb, raw);
  } else {
    run->end_source = g_timeout_add(
        end_poll_ms,
        [](gpointer data) -> gboolean {
          auto* polled = static_cast<Run*>(data);
          if (!polled->process->has_ended()) return G_SOURCE_CONTINUE;
          return ended_cb(-1, G_IO_IN, data);
        },
        raw);
  }
  run->ready_timer = g_timeout_add(
      static_cast<guint>(std::chrono::milliseconds(ready_limit).count()), ready_cb, raw);
  run->channel = std::make_unique<link::LineChannel>(
      std::move(started->out), std::move(started->in),
      [this, raw](std::string_view line) { received(*raw, line); },
      [this, raw](std::string_view why) { output_ended(*raw, why); });
  // Sent at once; everything else waits until the program says it is ready.
  write(*raw, protocol::encode(hello_));
  current_ = raw;
  runs_.push_back(std::move(run));
  return {};
}

Result WindowProgram::show(std::optional<std::uint32_t> user_time) {
  if (ending_) return {};
  remove_source(stop_timer_);
  if (current_ == nullptr) {
    if (auto started = start(); !started) return started;
  }
  shown_ = true;
  send(*current_, protocol::Show{user_time});
  return {};
}

void WindowProgram::hide() {
  shown_ = false;
  remove_source(stop_timer_);
  if (current_ == nullptr) return;
  send(*current_, protocol::Hide{});
  stop_timer_ = g_timeout_add_seconds(keep_hidden_seconds, stop_hidden_cb, this);
}

void WindowProgram::focus(std::optional<std::uint32_t> user_time) {
  if (current_ != nullptr) send(*current_, protocol::Focus{user_time});
}

void WindowProgram::emit(std::string_view event, const kit::JsonText& payload) {
  if (current_ != nullptr) send(*current_, protocol::Event{std::string(event), payload});
}

void WindowProgram::write(Run& run, const std::string& line) {
  run.channel->send(line);
  run.given += line.size() + 1;
}

void WindowProgram::send(Run& run, protocol::ToWindow message) {
  if (run.stopping) return;
  if (!run.ready) {
    std::erase_if(run.waiting,
                  [&](const protocol::ToWindow& waiting) { return same_kind(waiting, message); });
    run.waiting.push_back(std::move(message));
    return;
  }
  write(run, protocol::encode(message));
  if (run.channel->waiting() > most_unread) {
    end_run(run, Why::Broken, "reads nothing: it is ended");
    return;
  }
  watch_taking(run);
}

void WindowProgram::received(Run& run, std::string_view line) {
  // Ending with the app, it has nothing more to say.
  if (run.stopping) return;
  auto message = protocol::decode_to_app(line);
  if (!message) {
    unreadable(run, "said what the app cannot read: " + message.error());
    return;
  }
  if (!run.ready) {
    if (const auto* ready = std::get_if<protocol::Ready>(&*message)) {
      said_ready(run, *ready);
    } else {
      unreadable(run, "spoke before it said it was ready");
    }
    return;
  }
  std::visit(kit::Overloaded{
                 [](const protocol::Ready&) {},
                 [&](const protocol::Command& command) {
                   CommandAnswer answer = hooks_.command(command.name, command.args);
                   send(run, protocol::Answer{command.id, std::move(answer)});
                 },
                 [&](const protocol::Close&) { hooks_.close(); },
                 [&](const protocol::Notice& notice) {
                   if (++run.notices <= notices_a_run) {
                     hooks_.notice("the window program says: " + notice.text);
                   } else if (run.notices == notices_a_run + 1) {
                     hooks_.notice("the window program says more than " +
                                   std::to_string(notices_a_run) +
                                   " things: the rest is not logged for this run");
                   }
                 },
             },
             *message);
}

void WindowProgram::unreadable(Run& run, const std::string& text) {
  // Told once a run: a program that keeps saying such things fills no log.
  if (std::exchange(run.said_unreadable, true)) return;
  hooks_.notice("the window program " + text + " (the like is not logged again for this run)");
}

void WindowProgram::said_ready(Run& run, const protocol::Ready& ready) {
  if (ready.version != protocol::version) {
    // An update replaced the program on disk while this app still runs its older build.
    refusal_ = "the window program " + program_.string() + " is of another build (protocol " +
               std::to_string(ready.version) + ", not " + std::to_string(protocol::version) +
               "): the window cannot be shown until the app restarts";
    refused_file_ = file_identity(program_);
    hooks_.notice(refusal_);
    end_run(run, Why::Refused);
    return;
  }
  run.ready = true;
  remove_source(run.ready_timer);
  std::vector<protocol::ToWindow> waiting = std::move(run.waiting);
  run.waiting.clear();
  for (auto& waited : waiting) send(run, std::move(waited));
}

void WindowProgram::output_ended(Run& run, std::string_view why) {
  if (run.stopping) return;
  // A program that crashed closes its output a moment before its end can be seen: that end is
  // its own, logged with its status. One still running after the moment can no longer be heard.
  run.output_end = why;
  run.output_timer = g_timeout_add(output_end_ms, output_cb, &run);
}

void WindowProgram::output_gone(Run& run) {
  if (run.process->has_ended()) return;  // its end, on the loop, tells the rest
  end_run(run, Why::Broken,
          run.output_end == "end of input"
              ? std::string("closed its output: it is ended")
              : "said what the app cannot take (" + run.output_end + "): it is ended");
}

void WindowProgram::end_run(Run& run, Why why, std::string reason) {
  const bool asked = why == Why::Asked || why == Why::AppEnds;
  if (!run.stopping) {
    run.stopping = true;
    run.why = why;
    run.reason = std::move(reason);
    run.was_current = current_ == &run;
    if (run.was_current) current_ = nullptr;
    run.waiting.clear();
    remove_source(run.ready_timer);
    remove_source(run.taking_timer);
    remove_source(run.output_timer);
    // Killed before its output closes: its end is the app's kill, not a write into nothing.
    if (!asked) kill(run);
    if (why == Why::AppEnds && run.ready) {
      // Its window leaves the screen at once, if it takes what it is sent: looked at shortly.
      write(run, protocol::encode(protocol::Hide{}));
      run.kill_timer = g_timeout_add(hide_probe_ms, hide_probe_cb, &run);
      return;
    }
    // Read no more, told nothing more, its buffers freed; the end of its input asks it to end.
    run.channel.reset();
  } else if (why == Why::AppEnds && run.why == Why::Asked) {
    // Asked already, while the window was hidden: now within the app's grace.
    run.why = why;
    remove_source(run.kill_timer);
  } else {
    return;
  }
  if (asked) {
    const guint after_ms =
        why == Why::Asked ? end_seconds * 1000U : static_cast<guint>(end_grace_.count());
    run.kill_timer = g_timeout_add(after_ms, kill_cb, &run);
  }
}

void WindowProgram::hide_probed(Run& run) {
  if (run.channel->unread() != 0) {
    // It reads nothing (stopped, hung): only its killed X connection takes its window away.
    kill(run);
    run.channel.reset();
    return;
  }
  // Hidden; the end of its input asks it to end, and it gets the app's grace for that.
  run.channel.reset();
  run.kill_timer = g_timeout_add(static_cast<guint>(end_grace_.count()), kill_cb, &run);
}

void WindowProgram::kill(Run& run) {
  if (std::exchange(run.killed, true)) return;
  run.process->signal_group(SIGKILL);
}

void WindowProgram::watch_taking(Run& run) {
  if (run.taking_timer != 0) return;
  run.taken = run.given - run.channel->unread();
  run.taking_since = g_get_monotonic_time();
  run.taking_timer = g_timeout_add(taking_check_ms, taking_cb, &run);
}

bool WindowProgram::still_taking(Run& run) {
  const std::size_t unread = run.channel->unread();
  if (unread == 0) return false;  // it took everything: nothing to watch
  const std::uint64_t taken = run.given - unread;
  const gint64 now = g_get_monotonic_time();
  if (taken != run.taken) {
    run.taken = taken;
    run.taking_since = now;
    return true;
  }
  if (now - run.taking_since < std::chrono::microseconds(stuck_limit).count()) return true;
  end_run(run, Why::Broken,
          "is stuck: it took nothing of what it was sent for " +
              std::to_string(std::chrono::seconds(stuck_limit).count()) + " s: it is ended");
  return false;
}

void WindowProgram::ended(Run& run) {
  // What is left of its group (WebKit's processes) goes with it, while its unreaped id still
  // holds the group.
  if (!run.killed) run.process->signal_group(SIGKILL);
  const std::optional<int> status = run.process->reap();
  const auto found =
      std::ranges::find_if(runs_, [&](const auto& held) { return held.get() == &run; });
  if (found == runs_.end()) return;
  std::unique_ptr<Run> gone = std::move(*found);
  runs_.erase(found);
  if (current_ == gone.get()) {
    current_ = nullptr;
    gone->was_current = true;
  }
  const bool trouble = report_end(*gone, status);
  const bool was_current = gone->was_current;
  // Its channel's buffers (a flood's) are the heap's again, and the heap gives them back.
  gone.reset();
  ::malloc_trim(0);
  if (!trouble) return;
  const gint64 now = g_get_monotonic_time();
  keep_last_minute(troubles_, now);
  troubles_.push_back(now);
  // Not the user's doing: the window should still show (unless another run shows it already).
  if (was_current && current_ == nullptr && shown_ && !ending_) restart_after_crash();
}

bool WindowProgram::report_end(const Run& run, std::optional<int> status) {
  const std::string own_end = "the window program ended: " + status_text(status);
  // The app's kill ended it, not something of its own that came first.
  const bool by_the_app = run.killed && killed_by(status, SIGKILL);
  if (!run.stopping) {
    hooks_.notice(own_end);
    return true;
  }
  switch (run.why) {
    case Why::Asked:
      if (by_the_app) {
        hooks_.notice("the window program did not end within " + std::to_string(end_seconds) +
                      " s of being asked to: it is ended");
      } else if (!clean_exit(status)) {
        hooks_.notice(own_end);
      }
      return false;
    case Why::NotReady:
    case Why::Broken:
      hooks_.notice(by_the_app ? "the window program " + run.reason : own_end);
      return run.why == Why::Broken;
    case Why::Refused:  // told when it was refused
    case Why::AppEnds:  // ended with the app, as it should
      return false;
  }
  return false;
}

void WindowProgram::restart_after_crash() {
  const gint64 now = g_get_monotonic_time();
  keep_last_minute(restarts_, now);
  keep_last_minute(troubles_, now);
  if (restarts_.size() >= restarts_a_minute) {
    hooks_.notice("the window program ended " + std::to_string(troubles_.size()) +
                  " times within a minute: it is started again at the next show");
    return;
  }
  restarts_.push_back(now);
  if (auto started = start(); !started) {
    hooks_.notice("the window cannot be shown again: " + started.error());
    return;
  }
  // Back where it was, with no user's time and no focus asked for: a mend takes the focus from
  // no one.
  send(*current_, protocol::Show{});
}

void WindowProgram::stop_hidden() {
  stop_timer_ = 0;
  if (current_ != nullptr) end_run(*current_, Why::Asked);
}

void WindowProgram::withdraw(std::chrono::milliseconds grace) {
  if (ending_) return;
  ending_ = true;
  end_grace_ = grace;
  remove_source(stop_timer_);
  shown_ = false;
  for (const auto& run : runs_) end_run(*run, Why::AppEnds);
}

void WindowProgram::end(std::chrono::milliseconds grace) {
  withdraw(grace);
  const auto all_gone = [this] { return runs_.empty(); };
  // Each is killed at the grace at the latest; a killed process ends at once, stopped or not,
  // and its end arrives on the loop.
  turn_until(all_gone, grace + std::chrono::seconds(1));
  for (const auto& run : runs_) {
    run->process->signal_group(SIGKILL);
    run->process->reap();
  }
  runs_.clear();
}

gboolean WindowProgram::ended_cb(gint, GIOCondition, gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->end_source = 0;  // GLib removes it after this call
  run->owner->ended(*run);
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::kill_cb(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->kill_timer = 0;
  run->owner->kill(*run);
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::ready_cb(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->ready_timer = 0;
  run->owner->end_run(*run, Why::NotReady,
                      "did not say it was ready within " +
                          std::to_string(std::chrono::seconds(ready_limit).count()) +
                          " s: it is ended, and the next show starts it again");
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::taking_cb(gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (run->owner->still_taking(*run)) return G_SOURCE_CONTINUE;
  run->taking_timer = 0;
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::hide_probe_cb(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->kill_timer = 0;
  run->owner->hide_probed(*run);
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::output_cb(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->output_timer = 0;
  run->owner->output_gone(*run);
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::stop_hidden_cb(gpointer data) {
  static_cast<WindowProgram*>(data)->stop_hidden();
  return G_SOURCE_REMOVE;
}

}  // namespace velmora::shell::gtk
