#include "shell/gtk_window_program.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "kit/child_handle.hpp"
#include "kit/process.hpp"
#include "shell/gtk_channel.hpp"
#include "shell/window_protocol.hpp"

namespace velmora::shell::gtk {

namespace protocol = window_protocol;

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

nlohmann::json message_of(std::string_view type) { return nlohmann::json{{"type", type}}; }

std::string type_of(const nlohmann::json& message) {
  const auto found = message.find("type");
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

nlohmann::json with_time(std::string_view type, std::optional<std::uint32_t> user_time) {
  nlohmann::json message = message_of(type);
  if (user_time) message["time"] = *user_time;
  return message;
}

// Snapshots that a newer message of the same kind replaces while the program is not ready yet.
bool same_kind(const nlohmann::json& waiting, const nlohmann::json& message) {
  const std::string a = type_of(waiting);
  const std::string b = type_of(message);
  const auto visibility = [](std::string_view type) {
    return type == protocol::show || type == protocol::hide;
  };
  if (visibility(a) && visibility(b)) return true;
  if (a != b) return false;
  if (a == protocol::focus) return true;
  return a == protocol::event && waiting.value("name", "") == message.value("name", "");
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
  std::unique_ptr<LineChannel> channel;
  bool ready = false;
  // Until ready, what the app said; only the newest of each kind (snapshots).
  std::vector<nlohmann::json> waiting;
  // Asked to end, for why: its end is no crash.
  bool stopping = false;
  Why why = Why::Asked;
};

WindowProgram::WindowProgram(std::filesystem::path program, nlohmann::json config, Hooks hooks)
    : program_(std::move(program)), config_(std::move(config)), hooks_(std::move(hooks)) {}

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
  run->channel = std::make_unique<LineChannel>(
      std::move(started->out), std::move(started->in),
      [this, raw](const nlohmann::json& message) { received(*raw, message); },
      [this, raw](std::string_view) { input_ended(*raw); });
  // Sent at once; everything else waits until the program says it is ready.
  nlohmann::json config = config_;
  config["type"] = protocol::config;
  run->channel->send(config);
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
  send(*current_, with_time(protocol::show, user_time));
  return {};
}

void WindowProgram::hide() {
  shown_ = false;
  remove_source(stop_timer_);
  if (current_ == nullptr) return;
  send(*current_, message_of(protocol::hide));
  stop_timer_ = g_timeout_add_seconds(keep_hidden_seconds, stop_hidden_cb, this);
}

void WindowProgram::focus(std::optional<std::uint32_t> user_time) {
  if (current_ != nullptr) send(*current_, with_time(protocol::focus, user_time));
}

void WindowProgram::emit(std::string_view event, nlohmann::json payload) {
  if (current_ == nullptr) return;
  nlohmann::json message = message_of(protocol::event);
  message["name"] = event;
  message["payload"] = std::move(payload);
  send(*current_, std::move(message));
}

void WindowProgram::send(Run& run, nlohmann::json message) {
  if (run.stopping) return;
  if (!run.ready) {
    std::erase_if(run.waiting,
                  [&](const nlohmann::json& waiting) { return same_kind(waiting, message); });
    run.waiting.push_back(std::move(message));
    return;
  }
  run.channel->send(message);
  if (run.channel->waiting() > most_unread) {
    // Broken, not asked to end: it is ended, and started again if the window should show.
    hooks_.notice("the window program reads nothing: it is ended");
    run.process->signal_group(SIGKILL);
  }
}

void WindowProgram::received(Run& run, const nlohmann::json& message) {
  // A program asked to end has nothing more to say.
  if (run.stopping) return;
  const std::string type = type_of(message);
  if (!run.ready) {
    if (type == protocol::ready) said_ready(run, message);
    return;
  }
  if (type == protocol::command) {
    const auto id = message.find("id");
    const auto text = message.find("message");
    if (id == message.end() || !id->is_number_unsigned() || text == message.end() ||
        !text->is_string()) {
      return;
    }
    const CommandAnswer result = hooks_.command(text->get<std::string>());
    nlohmann::json answer = message_of(protocol::answer);
    answer["id"] = *id;
    if (result) {
      answer["value"] = *result;
    } else {
      answer["error"] = result.error();
    }
    send(run, std::move(answer));
  } else if (type == protocol::close) {
    hooks_.close();
  }
}

void WindowProgram::said_ready(Run& run, const nlohmann::json& message) {
  const auto version = message.find("version");
  if (version == message.end() || *version != protocol::version) {
    // An update replaced the program on disk while this app still runs its older build.
    refusal_ = "the window program " + program_.string() + " is of another build (protocol " +
               (version == message.end() ? std::string("unknown") : version->dump()) + ", not " +
               std::to_string(protocol::version) +
               "): the window cannot be shown until the app restarts";
    refused_file_ = file_identity(program_);
    hooks_.notice(refusal_);
    stop(run, Why::Refused);
    return;
  }
  run.ready = true;
  remove_source(run.ready_timer);
  std::vector<nlohmann::json> waiting = std::move(run.waiting);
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
  send(*current_, message_of(protocol::show));
  send(*current_, message_of(protocol::focus));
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
