#include "workflows/desktop.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "kit/channel.hpp"
#include "kit/env.hpp"
#include "kit/process.hpp"
#include "kit/thread.hpp"
#include "platform/desktop_entries.hpp"

namespace velmora::workflows {

SystemDesktopApp::SystemDesktopApp(std::shared_ptr<kit::Log> log, const kit::EnvReader& var)
    : SystemDesktopApp(platform::shared_workspace(std::move(log), var), var) {}

SystemDesktopApp::SystemDesktopApp(std::shared_ptr<platform::Workspace> workspace,
                                   kit::EnvReader var)
    : workspace_(std::move(workspace)), var_(std::move(var)) {}

bool SystemDesktopApp::running() const {
  return !workspace_->running_applications(desktop::app_id).empty();
}

bool SystemDesktopApp::installed() const {
  return platform::entry_for(desktop::app_id, platform::application_dirs(var_)).has_value();
}

namespace desktop {

namespace {

namespace fs = std::filesystem;

std::error_code error_of(std::errc value) { return std::make_error_code(value); }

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

std::optional<fs::path> entry_for(std::string_view id, const kit::EnvReader& var) {
  return platform::entry_for(id, platform::application_dirs(var));
}

std::expected<std::vector<std::string>, std::error_code> command_for(
    const Programs& programs, const std::vector<std::string>& args) {
  const kit::EnvReader var = programs.var != nullptr ? programs.var : kit::process_env;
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
