#include "kit/child_handle.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

// This C library's header lacks the C++ linkage guard.
extern "C" {
#include <sys/pidfd.h>
}

namespace velmora::kit {

bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

ChildHandle::ChildHandle(pid_t pid) : pid_(pid), pidfd_(::pidfd_open(pid, 0)) {}

bool ChildHandle::has_ended() const { return kit::has_ended(pid_); }

void ChildHandle::wait_for_end() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

bool ChildHandle::signal(int number) {
  std::lock_guard lock(mutex_);
  if (reaped_) return false;
  return ::kill(pid_, number) == 0;
}

bool ChildHandle::signal_group(int number) {
  std::lock_guard lock(mutex_);
  // An ended child that is not reaped still holds its id, and with it its group's.
  if (reaped_) return false;
  return ::kill(-pid_, number) == 0;
}

std::optional<int> ChildHandle::reap() {
  // The wait happens outside the lock: only the reap itself is guarded.
  wait_for_end();
  return reap_ended();
}

std::optional<int> ChildHandle::try_reap() {
  if (!has_ended()) return std::nullopt;
  return reap_ended();
}

std::optional<int> ChildHandle::reap_ended() {
  std::lock_guard lock(mutex_);
  if (reaped_) return std::nullopt;
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno != EINTR) {
      reaped_ = errno == ECHILD;  // reaped elsewhere after all: never signalled again
      return std::nullopt;
    }
  }
  reaped_ = true;
  return status;
}

}  // namespace velmora::kit
