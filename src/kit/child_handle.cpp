#include "kit/child_handle.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

// This C library's header lacks the C++ linkage guard.
extern "C" {
#include <sys/pidfd.h>
}

namespace velmora::kit {

ChildHandle::ChildHandle(pid_t pid) : pid_(pid), pidfd_(::pidfd_open(pid, 0)) {}

bool ChildHandle::has_ended() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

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

std::optional<int> ChildHandle::reap_ended() {
  std::optional<int> result;
  int error = 0;
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return std::nullopt;
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) {
        reaped_ = true;
        result = status;
        break;
      }
      if (errno != EINTR) {
        error = errno;
        reaped_ = error == ECHILD;  // reaped elsewhere after all: never signalled again
        break;
      }
    }
  }
  reaped_cond_.notify_all();
  if (!result) errno = error;
  return result;
}

bool ChildHandle::reaped() {
  std::lock_guard lock(mutex_);
  return reaped_;
}

bool ChildHandle::wait_reaped_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return reaped_cond_.wait_for(lock, limit, [this] { return reaped_; });
}

}  // namespace velmora::kit
