#pragma once
// One child of this process, from its start until it is reaped, held so that no signal meant for
// it (or for its process group) can reach a process that took its id after the reap: the handle
// is the only one that reaps it, and signals go out only while it is unreaped, under the same
// lock as the reap.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "kit/fd.hpp"

namespace velmora::kit {

class ChildHandle {
 public:
  // The child must not have been reaped yet, and nothing else may reap it.
  explicit ChildHandle(pid_t pid);
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended (a pidfd); -1 where the kernel has none.
  int fd() const { return pidfd_.get(); }

  // Whether it has terminated; it is not reaped.
  bool has_ended() const;
  // Blocks until it has terminated, without reaping it.
  void wait_for_end() const;
  // The signal to the child itself, or to its process group (whose id is its own), only while it
  // is unreaped; false once it is.
  bool signal(int number);
  bool signal_group(int number);
  // Waits for its end and reaps it: its wait status, once; nullopt once reaped already, or when
  // the wait fails (errno tells why).
  std::optional<int> reap();
  bool reaped();
  // Waits up to limit for the reap (by whichever thread reaps it); whether it has been reaped.
  bool wait_reaped_within(std::chrono::milliseconds limit);

 private:
  std::optional<int> reap_ended();

  const pid_t pid_;
  Fd pidfd_;
  std::mutex mutex_;
  std::condition_variable reaped_cond_;
  bool reaped_ = false;  // under mutex_
};

}  // namespace velmora::kit
