#include "shell/gtk_window_program.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "kit/child_handle.hpp"
#include "kit/overloaded.hpp"
#include "kit/process.hpp"
#include "link/gtk_line_channel.hpp"

namespace velmora::shell::gtk {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Where the kernel has no pidfds: how often a run's end is looked for.
constexpr guint end_poll_ms = 50;

// Which file lies at the path: a replaced one differs.
std::string file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
         std::to_string(info.st_size);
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
    for (TimerSlot& timer : timers) remove_source(timer.source);
  }

  WindowProgram* owner = nullptr;
  RunId id = Supervisor::no_run;
  std::unique_ptr<kit::ChildHandle> process;
  guint end_source = 0;  // sees it end, before anything reaps it
  // Gone once the app ends the run: nothing more is read from it or written to it.
  std::unique_ptr<link::LineChannel> channel;
  // Its own timers, by Timer (all but KeepHidden, the last).
  std::array<TimerSlot, static_cast<std::size_t>(Timer::KeepHidden)> timers;
};

struct WindowProgram::Errors {
  Errors() = default;
  Errors(const Errors&) = delete;
  Errors& operator=(const Errors&) = delete;
  ~Errors() { remove_source(source); }

  WindowProgram* owner = nullptr;
  RunId id = Supervisor::no_run;
  kit::Fd fd;  // the read end of its pipe, non-blocking: the app's own
  guint source = 0;
};

WindowProgram::WindowProgram(std::filesystem::path program, link::protocol::Hello hello,
                             Hooks hooks)
    : program_(std::move(program)),
      hooks_(std::move(hooks)),
      supervisor_(program_.string(), hello) {}

WindowProgram::~WindowProgram() {
  remove_source(keep_hidden_.source);
  for (const auto& [id, run] : runs_) {
    run->process->signal_group(SIGKILL);
    run->process->reap();
  }
}

Result WindowProgram::show(std::optional<std::uint32_t> user_time) {
  failure_.reset();
  carry_out(supervisor_.show(user_time));
  if (auto failed = std::exchange(failure_, std::nullopt)) return std::unexpected(*failed);
  return {};
}

void WindowProgram::hide() { carry_out(supervisor_.hide()); }

void WindowProgram::focus(std::optional<std::uint32_t> user_time) {
  carry_out(supervisor_.focus(user_time));
}

void WindowProgram::emit(std::string_view event, const kit::JsonText& payload) {
  carry_out(supervisor_.emit(event, payload));
}

void WindowProgram::withdraw(std::chrono::milliseconds grace) {
  carry_out(supervisor_.withdraw(grace));
}

void WindowProgram::end(std::chrono::milliseconds grace) {
  withdraw(grace);
  // Their standard errors too: why each ended is its last line, and its group, killed at the
  // reap, lets go of that output at once.
  const auto all_gone = [this] { return runs_.empty() && errors_.empty(); };
  // Each is killed at the grace at the latest; a killed process ends at once, stopped or not,
  // and its end arrives on the loop.
  turn_until(all_gone, grace + std::chrono::seconds(1));
  for (const auto& [id, run] : runs_) {
    run->process->signal_group(SIGKILL);
    run->process->reap();
  }
  runs_.clear();
  // Held by a process that left the group: what is there now, and the count of what was left
  // out.
  while (!errors_.empty()) {
    const RunId id = errors_.begin()->first;
    if (read_errors(id)) errors_ended(id);
  }
}

// In order; what an action's answer asks for is done before the next action.
void WindowProgram::carry_out(const Supervisor::Actions& actions) {
  for (const Supervisor::Action& action : actions) {
    std::visit(kit::Overloaded{
                   [&](const Supervisor::Spawn& spawn) { this->spawn(spawn); },
                   [&](const Supervisor::Write& write) {
                     const auto found = runs_.find(write.run);
                     if (found == runs_.end() || !found->second->channel) return;
                     found->second->channel->send(write.line);
                     carry_out(supervisor_.written(write.run, seen(write.run)));
                   },
                   [&](const Supervisor::CloseChannel& close) {
                     if (const auto found = runs_.find(close.run); found != runs_.end()) {
                       found->second->channel.reset();
                     }
                   },
                   [&](const Supervisor::KillGroup& kill) {
                     if (const auto found = runs_.find(kill.run); found != runs_.end()) {
                       found->second->process->signal_group(SIGKILL);
                     }
                   },
                   [&](const Supervisor::Reap& reap) {
                     // What it wrote before it ended (a crash's dump) comes before its end.
                     read_errors(reap.run);
                     const auto found = runs_.find(reap.run);
                     if (found == runs_.end()) return;
                     kit::ChildHandle& process = *found->second->process;
                     if (reap.kill_group_first) process.signal_group(SIGKILL);
                     const std::optional<int> status = process.reap();
                     carry_out(supervisor_.reaped(reap.run, status, SteadyClock::now()));
                   },
                   [&](const Supervisor::Forget& forget) {
                     runs_.erase(forget.run);
                     // Its channel's buffers (a flood's) are the heap's again, and the heap gives
                     // them back.
                     ::malloc_trim(0);
                   },
                   [&](const Supervisor::Arm& arm) {
                     TimerSlot* timer = slot(arm.run, arm.timer);
                     if (timer == nullptr) return;
                     remove_source(timer->source);
                     timer->source =
                         g_timeout_add(static_cast<guint>(arm.after.count()), timer_cb, timer);
                   },
                   [&](const Supervisor::Drop& drop) {
                     if (TimerSlot* timer = slot(drop.run, drop.timer))
                       remove_source(timer->source);
                   },
                   [&](const Supervisor::Log& log) { hooks_.notice(log.text); },
                   [&](const Supervisor::Fail& fail) { failure_ = fail.text; },
                   [&](const Supervisor::Command& command) {
                     CommandAnswer answer = hooks_.command(command.name, command.args);
                     carry_out(supervisor_.answered(command.run, command.id, std::move(answer)));
                   },
                   [&](const Supervisor::Close&) { hooks_.close(); },
               },
               action);
  }
}

void WindowProgram::spawn(const Supervisor::Spawn& spawn) {
  std::string file = file_identity(program_);
  if (spawn.refused_file && file == *spawn.refused_file) {
    carry_out(supervisor_.not_started(spawn.run, std::nullopt));
    return;
  }
  kit::Spawn how;
  how.program = program_;
  how.in = kit::Stream::Pipe;
  how.out = kit::Stream::Pipe;
  // Its complaints, GLib's lines and WebKit's console (its standard output goes there) are read
  // into the log: nothing of it reaches the app's standard error as it was written.
  how.err = kit::Stream::Pipe;
  // WebKit's processes stay in its group: they end with it, and nothing else does.
  how.own_group = true;
  auto started = kit::start_process(how);
  if (!started) {
    carry_out(supervisor_.not_started(
        spawn.run, "cannot start " + program_.string() + ": " + started.error().message()));
    return;
  }
  auto run = std::make_unique<Run>();
  Run* const raw = run.get();
  const RunId id = spawn.run;
  run->owner = this;
  run->id = id;
  for (std::size_t i = 0; i < run->timers.size(); ++i) {
    run->timers[i] = TimerSlot{this, id, static_cast<Timer>(i)};
  }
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
  run->channel = std::make_unique<link::LineChannel>(
      std::move(started->out), std::move(started->in),
      [this, id](std::string_view line) { carry_out(supervisor_.line(id, line)); },
      [this, id](std::string_view why) { carry_out(supervisor_.output_ended(id, why)); });
  runs_.emplace(id, std::move(run));
  auto errors = std::make_unique<Errors>();
  errors->owner = this;
  errors->id = id;
  errors->fd = std::move(started->err);
  if (const int flags = ::fcntl(errors->fd.get(), F_GETFL); flags >= 0) {
    ::fcntl(errors->fd.get(), F_SETFL, flags | O_NONBLOCK);
  }
  errors->source =
      g_unix_fd_add(errors->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    errors_cb, errors.get());
  errors_.emplace(id, std::move(errors));
  carry_out(supervisor_.started(id, std::move(file)));
}

gboolean WindowProgram::errors_cb(gint, GIOCondition, gpointer data) {
  auto* errors = static_cast<Errors*>(data);
  // GLib removes the source when this returns that it ended, and errors is gone by then.
  const guint source = std::exchange(errors->source, 0);
  if (!errors->owner->read_errors(errors->id)) return G_SOURCE_REMOVE;
  errors->source = source;
  return G_SOURCE_CONTINUE;
}

bool WindowProgram::read_errors(RunId id) {
  const auto found = errors_.find(id);
  if (found == errors_.end()) return false;
  const int fd = found->second->fd.get();
  // As the protocol's channel reads: a flood holds no turn of the loop for long, and is still
  // drained, so that the program never blocks in its write.
  char buffer[link::LineChannel::read_per_turn];
  std::size_t taken = 0;
  while (taken < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer - taken);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      errors_ended(id);
      return false;
    }
    taken += static_cast<std::size_t>(n);
    // Lines for the log only: nothing of the reading goes with them.
    carry_out(supervisor_.errors(id, {buffer, static_cast<std::size_t>(n)}));
  }
  return true;
}

void WindowProgram::errors_ended(RunId id) {
  errors_.erase(id);
  carry_out(supervisor_.errors_ended(id));
}

WindowSupervisor::Seen WindowProgram::seen(RunId id, bool end_too) const {
  Supervisor::Seen seen{.now = SteadyClock::now()};
  const auto found = runs_.find(id);
  if (found == runs_.end()) return seen;
  const Run& run = *found->second;
  if (run.channel) {
    seen.waiting = run.channel->waiting();
    seen.unread = run.channel->unread();
  }
  if (end_too) seen.ended = run.process->has_ended();
  return seen;
}

WindowProgram::TimerSlot* WindowProgram::slot(RunId id, Timer timer) {
  if (timer == Timer::KeepHidden) return &keep_hidden_;
  const auto found = runs_.find(id);
  if (found == runs_.end()) return nullptr;
  return &found->second->timers[static_cast<std::size_t>(timer)];
}

gboolean WindowProgram::timer_cb(gpointer data) {
  auto* timer = static_cast<TimerSlot*>(data);
  timer->source = 0;  // GLib removes it after this call
  WindowProgram* owner = timer->owner;
  owner->carry_out(
      owner->supervisor_.timer_ended(timer->run, timer->timer, owner->seen(timer->run, true)));
  return G_SOURCE_REMOVE;
}

gboolean WindowProgram::ended_cb(gint, GIOCondition, gpointer data) {
  auto* run = static_cast<Run*>(data);
  run->end_source = 0;  // GLib removes it after this call
  run->owner->carry_out(run->owner->supervisor_.ended(run->id));
  return G_SOURCE_REMOVE;
}

}  // namespace velmora::shell::gtk
