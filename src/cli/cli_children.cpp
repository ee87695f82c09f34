#include "cli/cli_children.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "cli/cli_child.hpp"
#include "cli/cli_process.hpp"
#include "kit/process.hpp"

namespace velmora::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the orphans of an ending app are hunted after the tracked children's groups.
constexpr auto orphan_hunt = std::chrono::milliseconds(1500);
constexpr auto orphan_pass_gap = std::chrono::milliseconds(10);

struct Registry {
  std::atomic<bool> ended = false;
  std::mutex mutex;
  std::condition_variable reaped;
  std::map<pid_t, std::weak_ptr<StdinSlot>> live;
};

// Reapers on detached threads may use it until the process ends: never destroyed.
Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

void wait_for_end(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Whether our child has terminated; it is not reaped.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Calls on_orphan(pid, ended, group) for each child of the app that no reaper waits for and that
// is outside the app's process group. Under the spawn lock, so every child already started is
// tracked, and under the registry's, so none is reaped meanwhile. The group is read after the
// end is looked at: one that has ended can no longer change its group, and holds its id until
// it is reaped.
template <class OnOrphan>
void each_orphan(Registry& r, OnOrphan on_orphan) {
  std::lock_guard spawning(spawn_lock());
  std::lock_guard lock(r.mutex);
  const pid_t own_group = ::getpgrp();
  for (const pid_t pid : kit::own_children()) {
    if (r.live.contains(pid)) continue;
    const bool ended = has_ended(pid);
    const pid_t group = ::getpgid(pid);
    if (group <= 0 || group == own_group) continue;
    on_orphan(pid, ended, group);
  }
}

// One pass: a live orphan is killed; one that has ended has its group killed and is reaped.
// Whether any was found.
bool end_orphans_once(Registry& r) {
  bool found = false;
  each_orphan(r, [&](pid_t pid, bool ended, pid_t group) {
    found = true;
    if (!ended) {
      ::kill(pid, SIGKILL);
      return;
    }
    ::kill(-group, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
  });
  return found;
}

}  // namespace

bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void track(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live[pid];
}

void track_input(pid_t pid, std::weak_ptr<StdinSlot> input) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.live.find(pid); found != r.live.end()) found->second = std::move(input);
}

bool reap_tracked(pid_t pid, int& status) {
  // The wait without reaping happens outside the lock: only the reap itself is guarded.
  wait_for_end(pid);
  auto& r = registry();
  bool reaped = false;
  {
    std::lock_guard lock(r.mutex);
    for (;;) {
      if (::waitpid(pid, &status, 0) == pid) {
        reaped = true;
        break;
      }
      if (errno != EINTR) break;
    }
    if (reaped || errno == ECHILD) r.live.erase(pid);
  }
  r.reaped.notify_all();
  return reaped;
}

std::size_t reap_orphans() {
  std::size_t reaped = 0;
  each_orphan(registry(), [&](pid_t pid, bool ended, pid_t) {
    if (ended && ::waitpid(pid, nullptr, WNOHANG) == pid) ++reaped;
  });
  return reaped;
}

std::size_t end_children(std::chrono::milliseconds grace) {
  auto& r = registry();
  {
    // Under the spawn lock: a start already past its check has tracked its child when this ends.
    std::lock_guard spawning(spawn_lock());
    r.ended = true;
  }
  std::vector<std::weak_ptr<StdinSlot>> inputs;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& [pid, input] : r.live) inputs.push_back(input);
  }
  // The slot's own lock is never taken under the registry's.
  for (const auto& input : inputs) {
    if (auto slot = input.lock()) {
      std::lock_guard lock(slot->mutex);
      slot->fd.reset();
    }
  }
  std::size_t killed = 0;
  {
    std::unique_lock lock(r.mutex);
    r.reaped.wait_for(lock, grace, [&] { return r.live.empty(); });
    for (const auto& [pid, input] : r.live) {
      if (::kill(-pid, SIGKILL) == 0) ++killed;
    }
  }
  // What the children left behind comes to the app as they die, and killing one hands its own
  // children over in turn; a killed tracked child's reaper needs a moment to see it.
  const auto hunt_end = SteadyClock::now() + orphan_hunt;
  for (;;) {
    const bool orphans = end_orphans_once(r);
    std::unique_lock lock(r.mutex);
    if (!orphans && r.live.empty()) break;
    if (SteadyClock::now() >= hunt_end) break;
    r.reaped.wait_for(lock, orphan_pass_gap);
  }
  return killed;
}

bool children_ended() { return registry().ended; }

void allow_children() { registry().ended = false; }

std::size_t live_children() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live.size();
}

}  // namespace velmora::cli
