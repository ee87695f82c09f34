// The window's host: velmora-window, the app's child from the first show until the window has
// stayed hidden a while, spoken to in JSON lines (shell/window_protocol.hpp) from the main loop.
// The app never waits for it, except once at its own end; GLib reaps it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// This C library's header lacks the C++ linkage guard.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kit/process.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/gtk_webkit_children.hpp"
#include "shell/window_protocol.hpp"

namespace velmora::shell::gtk {

namespace protocol = window_protocol;

namespace {

using SteadyClock = std::chrono::steady_clock;

// After its input was closed, the time a host gets to end by itself before it is killed.
constexpr guint host_end_seconds = 10;
// What a host may leave unread before it counts as stuck.
constexpr std::size_t most_unread = 16 << 20;
// At the app's end: the time the hosts get to end, and again to be reaped once killed.
constexpr auto end_grace = std::chrono::seconds(2);
// WebKit's processes of a host that did not end by itself: looked for every 100 ms, killed after
// 3 s, no longer looked for after 10 s.
constexpr guint sweep_every_ms = 100;
constexpr gint64 sweep_kill_us = 3 * G_USEC_PER_SEC;
constexpr gint64 sweep_stop_us = 10 * G_USEC_PER_SEC;

nlohmann::json message_of(std::string_view type) { return nlohmann::json{{"type", type}}; }

std::string type_of(const nlohmann::json& message) {
  const auto found = message.find("type");
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Snapshots that a newer message of the same kind replaces while the host is not ready yet.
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

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

void host_exited_cb(GPid, gint status, gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->watch = 0;  // GLib removes it after this call
  host->owner->host_ended(*host, status);
}

gboolean kill_host_cb(gpointer data) {
  auto* host = static_cast<WindowHost*>(data);
  host->kill_timer = 0;
  host->owner->kill_host(*host);
  return G_SOURCE_REMOVE;
}

gboolean sweep_cb(gpointer data) {
  return static_cast<GtkDesktop*>(data)->sweep_host_leftovers() ? G_SOURCE_CONTINUE
                                                                : G_SOURCE_REMOVE;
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

}  // namespace

nlohmann::json GtkDesktop::host_config() const {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, file] : config_.page) {
    files[path] = {{"contentType", file.content_type}, {"text", file.bytes}};
  }
  nlohmann::json message = message_of(protocol::config);
  message["version"] = protocol::version;
  message["title"] = config_.window.title;
  message["width"] = config_.window.width;
  message["height"] = config_.window.height;
  message["skipTaskbar"] = accessory_;
  message["startPage"] = config_.window.start_page;
  message["csp"] = config_.content_security_policy;
  message["files"] = std::move(files);
  if (!config_.icon_rgba.empty()) {
    gchar* rgba = g_base64_encode(config_.icon_rgba.data(), config_.icon_rgba.size());
    message["icon"] = {{"size", config_.icon_size}, {"rgba", rgba}};
    g_free(rgba);
  }
  return message;
}

Result GtkDesktop::start_host(Window& window) {
  if (host_program_.empty()) {
    return std::unexpected(std::string("the window program's folder is unknown"));
  }
  if (!host_refusal_.empty()) {
    if (file_identity(host_program_) == host_refused_file_) return std::unexpected(host_refusal_);
    host_refusal_.clear();
  }
  kit::Spawn spawn;
  spawn.program = host_program_;
  spawn.in = kit::Stream::Pipe;
  spawn.out = kit::Stream::Pipe;
  // Its complaints, and WebKit's console, go where the app's own go.
  spawn.err = kit::Stream::Inherit;
  auto started = kit::start_process(spawn);
  if (!started) {
    return std::unexpected("cannot start " + host_program_.string() + ": " +
                           started.error().message());
  }
  auto host = std::make_unique<WindowHost>();
  WindowHost* const raw = host.get();
  host->owner = this;
  host->window = &window;
  host->pid = started->pid;
  // Not reaped before the child watch below does it: the id is still the host's.
  host->process.reset(::pidfd_open(started->pid, 0));
  host->watch = g_child_watch_add(started->pid, host_exited_cb, raw);
  host->channel = std::make_unique<LineChannel>(
      std::move(started->out), std::move(started->in),
      [this, raw](const nlohmann::json& message) { host_message(*raw, message); },
      [this, raw](std::string_view why) { host_input_ended(*raw, why); });
  // Sent at once; everything else waits until the host says it is ready.
  host->channel->send(host_config());
  window.host = raw;
  hosts_.push_back(std::move(host));
  return {};
}

void GtkDesktop::send_to_host(WindowHost& host, nlohmann::json message) {
  if (host.stopping) return;
  if (!host.ready) {
    std::erase_if(host.waiting,
                  [&](const nlohmann::json& waiting) { return same_kind(waiting, message); });
    host.waiting.push_back(std::move(message));
    return;
  }
  host.channel->send(message);
  if (host.channel->waiting() > most_unread) {
    notice("the window program reads nothing: it is ended");
    kill_host(host);
  }
}

void GtkDesktop::host_message(WindowHost& host, const nlohmann::json& message) {
  // A host asked to end has nothing more to say.
  if (host.stopping) return;
  const std::string type = type_of(message);
  if (!host.ready) {
    if (type == protocol::ready) host_said_ready(host, message);
    return;
  }
  if (type == protocol::command) {
    const auto id = message.find("id");
    const auto text = message.find("message");
    if (id == message.end() || !id->is_number_unsigned() || text == message.end() ||
        !text->is_string()) {
      return;
    }
    const CommandAnswer result = page_message(*host.window, text->get<std::string>());
    nlohmann::json answer = message_of(protocol::answer);
    answer["id"] = *id;
    if (result) {
      answer["value"] = *result;
    } else {
      answer["error"] = result.error();
    }
    send_to_host(host, std::move(answer));
  } else if (type == protocol::close) {
    request_close(*host.window);
  }
}

void GtkDesktop::host_said_ready(WindowHost& host, const nlohmann::json& message) {
  const auto version = message.find("version");
  if (version == message.end() || *version != protocol::version) {
    // An update replaced the program on disk while this app still runs its older build.
    host_refusal_ = "the window program " + host_program_.string() +
                    " is of another build (protocol " +
                    (version == message.end() ? std::string("unknown") : version->dump()) +
                    ", not " + std::to_string(protocol::version) +
                    "): the window cannot be shown until " + config_.product_name + " restarts";
    host_refused_file_ = file_identity(host_program_);
    host.refused = true;
    kill_host(host);
    notice(host_refusal_);
    if (host.window->shown && !ending_) request_close(*host.window);
    return;
  }
  host.ready = true;
  std::vector<nlohmann::json> waiting = std::move(host.waiting);
  host.waiting.clear();
  for (auto& waited : waiting) send_to_host(host, std::move(waited));
}

void GtkDesktop::host_input_ended(WindowHost& host, std::string_view) {
  // Expected of a host asked to end. Otherwise it can no longer be told anything: it ends, and
  // its end (the child watch) tells the rest.
  if (!host.stopping) kill_host(host);
}

void GtkDesktop::stop_host(WindowHost& host) {
  if (host.stopping) return;
  host.stopping = true;
  host.waiting.clear();
  // The end of its input asks it to end.
  host.channel->close_output();
  if (host.window->host == &host) host.window->host = nullptr;
  host.kill_timer = g_timeout_add_seconds(host_end_seconds, kill_host_cb, &host);
}

void GtkDesktop::kill_host(WindowHost& host) {
  stop_host(host);
  if (host.kill_timer != 0) g_source_remove(host.kill_timer);
  host.kill_timer = 0;
  if (host.process) {
    ::pidfd_send_signal(host.process.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(host.pid, SIGKILL);  // no pidfd here; not reaped before its watch runs
  }
}

void GtkDesktop::host_ended(WindowHost& host, int status) {
  const auto found =
      std::ranges::find_if(hosts_, [&](const auto& held) { return held.get() == &host; });
  if (found == hosts_.end()) return;
  const std::unique_ptr<WindowHost> ended = std::move(*found);
  hosts_.erase(found);
  Window& window = *ended->window;
  if (window.host == ended.get()) window.host = nullptr;
  if (ended->stopping && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;

  if (!ended->refused) notice("the window program ended: " + status_text(status));
  if (!ending_) {
    // WebKit's processes it left are the app's now.
    sweep_since_ = g_get_monotonic_time();
    if (sweep_timer_ == 0) sweep_timer_ = g_timeout_add(sweep_every_ms, sweep_cb, this);
    // The window should show and nothing shows it: for the core, the user closed it.
    if (window.shown && window.host == nullptr) request_close(window);
  }
}

bool GtkDesktop::sweep_host_leftovers() {
  const gint64 since = g_get_monotonic_time() - sweep_since_;
  if (reap_webkit_children(since > sweep_kill_us) == 0 || since > sweep_stop_us) {
    sweep_timer_ = 0;
    return false;
  }
  return true;
}

void GtkDesktop::end_window_host() {
  for (auto& [label, window] : windows_) {
    if (window->stop_timer != 0) g_source_remove(window->stop_timer);
    window->stop_timer = 0;
  }
  for (const auto& host : hosts_) stop_host(*host);
  const auto all_gone = [this] { return hosts_.empty(); };
  turn_until(all_gone, end_grace);
  for (const auto& host : hosts_) kill_host(*host);
  turn_until(all_gone, end_grace);
  // GLib never told: reaped here instead.
  for (const auto& host : hosts_) {
    if (host->watch != 0) g_source_remove(host->watch);
    host->watch = 0;
    while (::waitpid(host->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  hosts_.clear();
  if (sweep_timer_ != 0) g_source_remove(sweep_timer_);
  sweep_timer_ = 0;
  // What a killed or crashed host left (the app starts no WebKit process of its own).
  end_webkit_children(std::chrono::seconds(1));
}

}  // namespace velmora::shell::gtk
