#include "cli/cli_children.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "cli/cli_child.hpp"
#include "cli/cli_process.hpp"
#include "kit/child_handle.hpp"

namespace velmora::cli {
namespace {

// How long the ending waits for the reaps of the children it killed. A reaper takes its child at
// once, unless a process in another session holds the child's standard error: then a second
// later, after the app has gone on.
constexpr auto reap_wait = std::chrono::milliseconds(500);

struct Tracked {
  std::shared_ptr<kit::ChildHandle> process;
  std::weak_ptr<StdinSlot> input;
};

struct Registry {
  std::atomic<bool> ended = false;  // written under mutex
  std::mutex mutex;
  std::condition_variable reaped;
  std::map<pid_t, Tracked> live;
};

// Reapers on detached threads may use it until the process ends: never destroyed.
Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

}  // namespace

void track(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live[pid].process = std::make_shared<kit::ChildHandle>(pid);
}

std::shared_ptr<kit::ChildHandle> tracked(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.live.find(pid);
  return found == r.live.end() ? nullptr : found->second.process;
}

void track_input(pid_t pid, std::weak_ptr<StdinSlot> input) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.live.find(pid); found != r.live.end()) found->second.input = std::move(input);
}

bool reap_tracked(pid_t pid, int& status) {
  const auto process = tracked(pid);
  if (!process) {
    errno = ECHILD;
    return false;
  }
  // The wait happens outside the lock; the reap of the ended child, at once, inside it.
  process->wait_for_end();
  auto& r = registry();
  std::optional<int> reaped;
  int error = 0;
  {
    std::lock_guard lock(r.mutex);
    // The app is ending: what stayed in the group goes too. The ended child still holds the
    // group's id, so no one else's group can be reached.
    if (r.ended) process->signal_group(SIGKILL);
    reaped = process->reap();
    error = errno;
    if (reaped || process->reaped()) r.live.erase(pid);
  }
  r.reaped.notify_all();
  if (!reaped) {
    errno = error;
    return false;
  }
  status = *reaped;
  return true;
}

std::size_t end_children(std::chrono::milliseconds grace) {
  auto& r = registry();
  {
    // Under the spawn lock: a start already past its check has tracked its child when this ends.
    // Under the registry's: every reap from here on ends its child's group.
    std::lock_guard spawning(spawn_lock());
    std::lock_guard lock(r.mutex);
    r.ended = true;
  }
  std::vector<std::weak_ptr<StdinSlot>> inputs;
  {
    std::lock_guard lock(r.mutex);
    for (const auto& [pid, child] : r.live) inputs.push_back(child.input);
  }
  // The slot's own lock is never taken under the registry's.
  for (const auto& input : inputs) {
    if (auto slot = input.lock()) {
      std::lock_guard lock(slot->mutex);
      slot->fd.reset();
    }
  }
  std::size_t killed = 0;
  std::unique_lock lock(r.mutex);
  r.reaped.wait_for(lock, grace, [&] { return r.live.empty(); });
  // Each one left is unreaped, so its id still holds its group.
  for (const auto& [pid, child] : r.live) {
    if (child.process->signal_group(SIGKILL)) ++killed;
  }
  r.reaped.wait_for(lock, reap_wait, [&] { return r.live.empty(); });
  return killed;
}

bool children_ended() { return registry().ended; }

void allow_children() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.ended = false;
}

std::size_t live_children() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.live.size();
}

}  // namespace velmora::cli
