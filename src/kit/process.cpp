/*
 * Starts child processes with posix_spawn and deals with children this process leaves behind.
 * start_process builds argv and an environment with overrides, makes close-on-exec pipes for piped
 * streams, fills the spawn file actions and attributes, then spawns under the process-wide lock,
 * where the caller's refuse and started hooks also run; the app's pipe ends come back in a
 * Process. own_children lists children from /proc, reap_in_background waits for them on detached
 * threads, and exec_clean marks inherited descriptors close-on-exec before replacing the image.
 */
#include "kit/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kit/files.hpp"
#include "kit/thread.hpp"

extern char** environ;

namespace velmora::kit {

// A function-local static is initialised once even under concurrent first calls, so every thread
// gets the same mutex.
std::mutex& spawn_lock() {
  // Never destroyed: detached threads may still start children while the process exits.
  static std::mutex* const SPAWNING = new std::mutex;
  return *SPAWNING;
}

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

using Pipe = std::pair<Fd, Fd>;  // read end, write end

// Nothing for a stream other than Pipe. Both ends are close-on-exec, so no child inherits them;
// the dup2 that puts an end on a child's standard stream clears the flag on that copy only.
std::expected<std::optional<Pipe>, std::error_code> pipe_for(Stream stream) {
  if (stream != Stream::Pipe) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The inherited environment with the pairs set on top (a later pair wins).
std::vector<std::string> environment_for(const Spawn& spawn) {
  std::vector<std::string> entries;
  // An inherited entry is dropped when any pair names its variable; the name is the text before
  // the first '=', or the whole entry when it has none.
  const auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : spawn.envs) {
      if (key == name) return true;
    }
    return false;
  };
  // Guards against a null environ as well as stopping at the terminating null entry.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!overridden(*entry)) entries.emplace_back(*entry);
  }
  // A pair is written only when no later pair has the same key, so the last one wins: for envs
  // {A=1, B=2, A=3}, B=2 and then A=3 are appended.
  for (std::size_t i = 0; i < spawn.envs.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < spawn.envs.size(); ++j) {
      later = later || spawn.envs[j].first == spawn.envs[i].first;
    }
    if (!later) entries.push_back(spawn.envs[i].first + "=" + spawn.envs[i].second);
  }
  return entries;
}

// The pointers point into strings, which must outlive the result and not be resized; the trailing
// null ends the list as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Holds the spawn file actions and attributes for one start; ok_ is true only when both inits
// succeeded, and the constructor runs the second init even if the first failed.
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

// The child's end of the stream: the pipe's (read end for input), the null device, or the app's
// own descriptor, left as it is.
int stream_action(posix_spawn_file_actions_t& actions, Stream stream,
                  const std::optional<Pipe>& pipe, int target) {
  // Inherit adds no action, so the child keeps the app's descriptor at that number.
  if (stream == Stream::Inherit) return 0;
  if (pipe) {
    // Standard input gets the pipe's read end, output and error its write end.
    const Fd& end = target == STDIN_FILENO ? pipe->first : pipe->second;
    return posix_spawn_file_actions_adddup2(&actions, end.get(), target);
  }
  // No pipe and not Inherit means Null: the child opens the null device itself, read-only for
  // input and write-only for output.
  const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
  return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
}

}  // namespace

std::expected<Process, std::error_code> start_process(const Spawn& spawn) {
  // argv[0] is the program path, and posix_spawn also takes it as the file to run, so no PATH
  // search happens.
  std::vector<std::string> argv_strings;
  argv_strings.reserve(spawn.args.size() + 1);
  argv_strings.push_back(spawn.program.string());
  argv_strings.insert(argv_strings.end(), spawn.args.begin(), spawn.args.end());
  std::vector<std::string> env_strings = environment_for(spawn);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  auto in = pipe_for(spawn.in);
  if (!in) return std::unexpected(in.error());
  auto out = pipe_for(spawn.out);
  if (!out) return std::unexpected(out.error());
  auto err = pipe_for(spawn.err);
  if (!err) return std::unexpected(err.error());

  SpawnSetup setup;
  if (!setup.ok_) return std::unexpected(errno_code(ENOMEM));
  // The posix_spawn_* calls return an error number rather than setting errno; rc keeps the first
  // failure and every later step is skipped once it is nonzero.
  int rc = stream_action(setup.actions_, spawn.in, *in, STDIN_FILENO);
  if (rc == 0) rc = stream_action(setup.actions_, spawn.out, *out, STDOUT_FILENO);
  if (rc == 0) rc = stream_action(setup.actions_, spawn.err, *err, STDERR_FILENO);
  // Libraries open descriptors without close-on-exec (libcurl's sockets), and a child may run
  // for hours: it gets none.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);

  // Ignored signal dispositions and the calling thread's mask both survive into the child, so
  // SIGPIPE is reset to default and the mask is emptied.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // With POSIX_SPAWN_SETPGROUP and group 0, the child's process group id becomes its own pid.
  if (spawn.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr_, flags);
  if (rc == 0 && spawn.own_group) rc = posix_spawnattr_setpgroup(&setup.attr_, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr_, &mask);
  if (rc != 0) return std::unexpected(errno_code(rc));

  pid_t pid = -1;
  {
    // refuse runs under the same lock as the spawn, so whatever it checks cannot change through
    // another start before this child exists; a refusal returns with no child created, and started
    // sees the pid before any other thread can spawn.
    std::lock_guard lock(spawn_lock());
    if (spawn.refuse) {
      if (const auto refused = spawn.refuse()) return std::unexpected(refused);
    }
    rc = posix_spawn(&pid, argv[0], &setup.actions_, &setup.attr_, argv.data(), envp.data());
    if (rc == 0 && spawn.started) spawn.started(pid);
  }
  if (rc != 0) return std::unexpected(errno_code(rc));

  Process process;
  process.pid = pid;
  // The app keeps the write end of the input pipe and the read ends of the output and error pipes;
  // the child's ends remain in the local pipes.
  if (*in) process.in = std::move((*in)->second);
  if (*out) process.out = std::move((*out)->first);
  if (*err) process.err = std::move((*err)->first);
  return process;
}

// The kernel lists each child under the thread that created it, so every thread's children file is
// read; an unreadable file is skipped, and an iteration error stops the scan with what was
// gathered.
std::vector<pid_t> own_children() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), done;
       !error && task != done; task.increment(error)) {
    std::string text;
    if (system_steps().read(task->path() / "children", text) != 0) continue;
    const char* at = text.data();
    const char* const end = at + text.size();
    // The file holds pids separated by spaces; from_chars takes each run of digits and any other
    // byte is stepped over, so "12 34 " yields 12 and 34.
    while (at < end) {
      pid_t pid = 0;
      const auto [next, parsed] = std::from_chars(at, end, pid);
      if (parsed == std::errc()) {
        pids.push_back(pid);
        at = next;
      } else {
        ++at;
      }
    }
  }
  // Sorting first lets unique remove every duplicate, not only neighbouring ones.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

std::size_t reap_in_background(const std::vector<pid_t>& pids) {
  std::size_t started = 0;
  for (const pid_t pid : pids) {
    const auto reap = [pid] {
      // waitpid is retried only on EINTR; any other error, such as a pid that is no child of this
      // process, ends the thread.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    };
    // start_detached gives a false value on success, so this counts the threads that did start.
    if (!start_detached(reap)) ++started;
  }
  return started;
}

std::error_code exec_clean(const std::filesystem::path& program) {
  // CLOSE_RANGE_CLOEXEC marks every descriptor above standard error close-on-exec instead of
  // closing it, so the process still has them if execv fails.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // A kernel without the flag: the descriptors one by one.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
      // The directory's own descriptor is skipped so readdir keeps working; "." and ".." give 0
      // from atoi and fall out at the fd > STDERR_FILENO test.
      const int own = ::dirfd(fds);
      while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > STDERR_FILENO && fd != own) {
          const int flags = ::fcntl(fd, F_GETFD);
          if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
      }
      ::closedir(fds);
    }
  }
  const std::string path = program.string();
  // argv holds only the program path, so the new image gets no arguments; execv passes on the
  // current environment.
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  ::execv(path.c_str(), argv);
  // execv returns only on failure, leaving the reason in errno.
  return errno_code(errno);
}

}  // namespace velmora::kit
