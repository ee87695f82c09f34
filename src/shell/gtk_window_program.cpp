#include "shell/gtk_window_program.hpp"

#include <glib-unix.h>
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
// What a program may leave unread before it counts as stuck.
constexpr std::size_t most_unread = 16 << 20;
constexpr gint64 restart_window_us = 60 * G_USEC_PER_SEC;
// Where the kernel has no pidfds: how often a run's end is looked for.
constexpr guint end_poll_ms = 50;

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
  }

  WindowProgram* owner = nullptr;
  std::unique_ptr<kit::ChildHandle> process;
  guint end_source = 0;  // sees it end, before anything reaps it
  guint kill_timer = 0;
  guint ready_timer = 0;
  std::unique_ptr<link::LineChannel> channel;
  bool ready = false;
  // Until ready, what the app said; only the newest of each kind (snapshots).
  std::vector<protocol::ToWindow> waiting;
  // Asked to end, for why: its end is no crash.
  bool stopping = false;
  Why why = Why::Asked;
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
      [this, raw](std::string_view) { input_ended(*raw); });
  // Sent at once; everything else waits until the program says it is ready.
  run->channel->send(protocol::encode(hello_));
  current_ = raw;
  runs_.push_back(std::move(run));
  return {};
}

Result WindowProgram::show(std::optional<std::uint32_t> user_time) {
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

void WindowProgram::send(Run& run, protocol::ToWindow message) {
  if (run.stopping) return;
  if (!run.ready) {
    std::erase_if(run.waiting,
                  [&](const protocol::ToWindow& waiting) { return same_kind(waiting, message); });
    run.waiting.push_back(std::move(message));
    return;
  }
  run.channel->send(protocol::encode(message));
  if (run.channel->waiting() > most_unread) {
    // Broken, not asked to end: it is ended, and started again if the window should show.
    hooks_.notice("the window program reads nothing: it is ended");
    run.process->signal_group(SIGKILL);
  }
}

void WindowProgram::received(Run& run, std::string_view line) {
  // A program asked to end has nothing more to say.
  if (run.stopping) return;
  auto message = protocol::decode_to_app(line);
  if (!message) {
    hooks_.notice("the window program said what the app cannot read: " + message.error());
    return;
  }
  if (!run.ready) {
    if (const auto* ready = std::get_if<protocol::Ready>(&*message)) {
      said_ready(run, *ready);
    } else {
      hooks_.notice("the window program spoke before it said it was ready");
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
                   hooks_.notice("the window program says: " + notice.text);
                 },
             },
             *message);
}

void WindowProgram::said_ready(Run& run, const protocol::Ready& ready) {
  if (ready.version != protocol::version) {
    // An update replaced the program on disk while this app still runs its older build.
    refusal_ = "the window program " + program_.string() + " is of another build (protocol " +
               std::to_string(ready.version) + ", not " + std::to_string(protocol::version) +
               "): the window cannot be shown until the app restarts";
    refused_file_ = file_identity(program_);
    hooks_.notice(refusal_);
    stop(run, Why::Refused);
    return;
  }
  run.ready = true;
  remove_source(run.ready_timer);
  std::vector<protocol::ToWindow> waiting = std::move(run.waiting);
  run.waiting.clear();
  for (auto& waited : waiting) send(run, std::move(waited));
}

void WindowProgram::input_ended(Run& run) {
  // Expected of a program asked to end. Otherwise it can no longer be told anything: it is
  // ended, and its end (seen on its pidfd) tells the rest.
  if (!run.stopping) run.process->signal_group(SIGKILL);
}

void WindowProgram::stop(Run& run, Why why) {
  if (current_ == &run) current_ = nullptr;
  if (!run.stopping) {
    run.stopping = true;
    run.why = why;
    run.waiting.clear();
    remove_source(run.ready_timer);
    // The end of its input asks it to end.
    run.channel->close_output();
  }
  if (why == Why::Asked) {
    if (run.kill_timer == 0) run.kill_timer = g_timeout_add_seconds(end_seconds, kill_cb, &run);
  } else {
    run.process->signal_group(SIGKILL);
  }
}

void WindowProgram::ended(Run& run) {
  // What is left of its group (WebKit's processes) goes with it, while its unreaped id still
  // holds the group.
  run.process->signal_group(SIGKILL);
  const std::optional<int> status = run.process->reap();
  const auto found =
      std::ranges::find_if(runs_, [&](const auto& held) { return held.get() == &run; });
  if (found == runs_.end()) return;
  const std::unique_ptr<Run> gone = std::move(*found);
  runs_.erase(found);
  const bool was_current = current_ == gone.get();
  if (was_current) current_ = nullptr;
  if (gone->stopping) {
    if (gone->why == Why::Asked && !clean_exit(status)) {
      hooks_.notice("the window program ended: " + status_text(status));
    }
    return;
  }
  hooks_.notice("the window program ended: " + status_text(status));
  // Not the user's doing: the window should still show.
  if (was_current && shown_) restart_after_crash();
}

void WindowProgram::restart_after_crash() {
  const gint64 now = g_get_monotonic_time();
  while (!restarts_.empty() && now - restarts_.front() >= restart_window_us) restarts_.pop_front();
  if (restarts_.size() >= restarts_a_minute) {
    hooks_.notice("the window program ended " + std::to_string(restarts_a_minute + 1) +
                  " times within a minute: it is started again at the next show");
    return;
  }
  restarts_.push_back(now);
  if (auto started = start(); !started) {
    hooks_.notice("the window cannot be shown again: " + started.error());
    return;
  }
  send(*current_, protocol::Show{});
}

void WindowProgram::stop_hidden() {
  stop_timer_ = 0;
  if (current_ != nullptr) stop(*current_, Why::Asked);
}

void WindowProgram::end(std::chrono::milliseconds grace) {
  remove_source(stop_timer_);
  // Nothing is started again from here on.
  shown_ = false;
  for (const auto& run : runs_) stop(*run, Why::Asked);
  const auto all_gone = [this] { return runs_.empty(); };
  turn_until(all_gone, grace);
  for (const auto& run : runs_) run->process->signal_group(SIGKILL);
  // A killed process ends at once, stopped or not; its end arrives on the loop.
  turn_until(all_gone, std::chrono::seconds(1));
  for (const auto& run : runs_) run->process->reap();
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
  run->process->signal_group(SIGKILL);
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::ready_cb(gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->ready_timer = 0;
  run->owner->not_ready(*run);
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::stop_hidden_cb(gpointer data) {
  static_cast<WindowProgram*>(data)->stop_hidden();
  return G_SOURCE_REMOVE;
}

void WindowProgram::not_ready(Run& run) {
  hooks_.notice("the window program did not say it was ready within " +
                std::to_string(std::chrono::seconds(ready_limit).count()) +
                " s: it is ended, and the next show starts it again");
  stop(run, Why::NotReady);
}

}  // namespace velmora::shell::gtk
