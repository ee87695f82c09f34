#include "workflows/desktop.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include "kit/channel.hpp"
#include "kit/env.hpp"
#include "kit/process.hpp"
#include "kit/thread.hpp"
#include "workflows/desktop_entry.hpp"

namespace velmora::workflows {

bool SystemDesktopApp::running() const { return false; }

bool SystemDesktopApp::installed() const {
  return desktop::entry_for(desktop::app_id, kit::process_env).has_value();
}

namespace desktop {

namespace {

namespace fs = std::filesystem;

std::error_code error_of(std::errc value) { return std::make_error_code(value); }

// An absolute, non-empty value of the variable.
std::optional<fs::path> absolute_var(cli::EnvReader var, std::string_view name) {
  auto value = var(name);
  if (!value || value->empty() || !value->starts_with('/')) return std::nullopt;
  return fs::path(*value);
}

bool live_application(const fs::path& entry) {
  std::ifstream in(entry);
  return in && desktop::live_application(in);
}

// What the opener's reaper is handed once the command has started.
struct Started {
  pid_t pid = -1;
  std::shared_ptr<kit::Log> log;
};

// Waits for the command's start, then for its end. Nothing started: it ends at once.
void open_reaper(kit::Receiver<Started> started) {
  auto opened = started.recv();
  if (!opened) return;
  const auto& [pid, log] = *opened;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return;  // nothing to say about a wait that failed
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) log->line("open: exit " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    log->line("open: killed by a signal");
  }
}

// Standard streams on the null device and no other descriptor, the app's environment,
// directory and process group.
std::expected<pid_t, std::error_code> start(std::vector<std::string> argv) {
  kit::Spawn spawn;
  spawn.program = argv.front();
  spawn.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  auto started = kit::start_process(spawn);
  if (!started) return std::unexpected(started.error());
  return started->pid;
}

}  // namespace

std::vector<fs::path> application_dirs(cli::EnvReader var) {
  std::vector<fs::path> dirs;
  if (auto data_home = absolute_var(var, "XDG_DATA_HOME")) {
    dirs.push_back(*data_home / "applications");
  } else if (auto home = absolute_var(var, "HOME")) {
    dirs.push_back(*home / ".local" / "share" / "applications");
  }
  auto data_dirs = var("XDG_DATA_DIRS");
  if (!data_dirs || data_dirs->empty()) data_dirs = "/usr/local/share/:/usr/share/";
  std::string_view rest = *data_dirs;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) dirs.push_back(fs::path(dir) / "applications");
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::optional<fs::path> entry_for(std::string_view id, cli::EnvReader var) {
  // An identifier names one file, never a path.
  if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..") {
    return std::nullopt;
  }
  const std::string name = std::string(id) + ".desktop";
  for (const auto& dir : application_dirs(var)) {
    const fs::path entry = dir / name;
    std::error_code error;
    if (!fs::is_regular_file(entry, error)) continue;
    // The first entry of that name decides, also when it marks the application as deleted.
    if (live_application(entry)) return entry;
    return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, std::error_code> command_for(
    const Programs& programs, const std::vector<std::string>& args) {
  const cli::EnvReader var = programs.var != nullptr ? programs.var : kit::process_env;
  // A lone option ("-b", "-R") is no URL; xdg-open would read it as one of its own options.
  if (args.size() == 1 && !args[0].starts_with('-')) {
    if (args[0].starts_with("x-apple.systempreferences:")) {
      return std::unexpected(error_of(std::errc::function_not_supported));
    }
    return std::vector<std::string>{programs.open.string(), args[0]};
  }
  if (args.size() == 2 && args[0] == "-b") {
    const auto entry = entry_for(args[1], var);
    if (!entry) return std::unexpected(error_of(std::errc::no_such_file_or_directory));
    return std::vector<std::string>{programs.launch.string(), "launch", entry->string()};
  }
  if (args.size() == 2 && args[0] == "-R") {
    return std::vector<std::string>{programs.open.string(), reveal_args("linux", args[1])[0]};
  }
  return std::unexpected(error_of(std::errc::invalid_argument));
}

std::vector<std::string> reveal_args(std::string_view system, std::string_view path) {
  if (system == "macos") return {"-R", std::string(path)};
  std::string_view folder = path;
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  const std::size_t slash = folder.rfind('/');
  if (slash == std::string_view::npos) return {std::string(path)};
  return {std::string(slash == 0 ? folder.substr(0, 1) : folder.substr(0, slash))};
}

std::expected<void, std::error_code> run_open(const std::vector<std::string>& args,
                                              std::shared_ptr<kit::Log> log) {
  return run_open_with(Programs{}, args, std::move(log));
}

std::expected<void, std::error_code> run_open_with(const Programs& programs,
                                                   const std::vector<std::string>& args,
                                                   std::shared_ptr<kit::Log> log) {
  auto command = command_for(programs, args);
  if (!command) return std::unexpected(command.error());
  // The reaper comes first: a command that no thread would reap is never started. The worker
  // cannot reap it itself, since a browser may run in it for hours.
  auto [hand_over, started] = kit::channel<Started>(1);
  if (const auto error = kit::start_detached(open_reaper, std::move(started))) {
    return std::unexpected(error);
  }
  // On failure the reaper sees the channel close and ends.
  const auto pid = start(std::move(*command));
  if (!pid) return std::unexpected(pid.error());
  hand_over.send(Started{*pid, std::move(log)});
  return {};
}

}  // namespace desktop
}  // namespace velmora::workflows
