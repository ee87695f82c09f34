#include "cli/cli_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "cli/cli_children.hpp"

extern char** environ;

namespace velmora::cli {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::mutex& spawn_lock() {
  // Never destroyed: detached threads may still start children while the process exits.
  static std::mutex* const SPAWNING = new std::mutex;
  return *SPAWNING;
}

void ignore_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// The inherited environment with the command's pairs set on top (a later pair wins).
std::vector<std::string> environment_for(const Command& command) {
  std::vector<std::string> entries;
  const auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : command.envs) {
      if (key == name) return true;
    }
    return false;
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!overridden(*entry)) entries.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < command.envs.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < command.envs.size(); ++j) {
      later = later || command.envs[j].first == command.envs[i].first;
    }
    if (!later) entries.push_back(command.envs[i].first + "=" + command.envs[i].second);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok_;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::expected<Process, std::error_code> start_process(const Command& command, Input input) {
  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program.string());
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = environment_for(command);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  std::optional<std::pair<Fd, Fd>> in;
  if (input == Input::Pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    in = std::move(*made);
  }
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  if (!setup.ok_) return std::unexpected(errno_code(ENOMEM));
  int rc = 0;
  if (in) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions_, in->first.get(), STDIN_FILENO);
  } else {
    rc = posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions_, out->second.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions_, err->second.get(), STDERR_FILENO);
  // Libraries open descriptors without close-on-exec (libcurl's sockets): the child gets none.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETSIGMASK);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr_, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr_, &mask);
  if (rc != 0) return std::unexpected(errno_code(rc));

  const std::string program = command.program.string();
  pid_t pid = -1;
  {
    std::lock_guard lock(spawn_lock());
    if (children_ended()) return std::unexpected(errno_code(ECANCELED));
    rc = posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(),
                     envp.data());
    if (rc == 0) track(pid);
  }
  if (rc != 0) return std::unexpected(errno_code(rc));

  Process process;
  process.pid = pid;
  if (in) process.in = std::move(in->second);
  process.out = std::move(out->first);
  process.err = std::move(err->first);
  return process;
}

}  // namespace velmora::cli
