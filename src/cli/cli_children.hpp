#pragma once
// The children that run in a process group of their own (CLI children and the install shell),
// from their start until they are reaped. The app ends them, and what stayed in their groups,
// before it exits or executes itself anew, since nothing else would: they would outlive it,
// holding the device's stream. A process that left its child's group (a service the CLI starts
// the way daemons start) is not the app's: it is never signalled. The app adopts no orphans, and
// every id it signals is one its unreaped child still holds, so none can have been handed out
// again.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "kit/child_handle.hpp"

namespace velmora::cli {

struct StdinSlot;

// Called by the starter right after the spawn.
void track(pid_t pid);
// The handle of a tracked child, the one through which it is signalled and reaped; none once it
// has been reaped.
std::shared_ptr<kit::ChildHandle> tracked(pid_t pid);
// The child's standard input, closed first when the children are ended.
void track_input(pid_t pid, std::weak_ptr<StdinSlot> input);
// Waits for the child to end, reaps it and forgets it; false when the wait failed (errno tells
// why). Every signal goes through the child's handle, which refuses once it has been reaped, so
// no id the system may have handed out again is ever signalled.
// Once the app is ending, what is left of the child's group is killed before the reap, while the
// ended child still holds the group's id.
bool reap_tracked(pid_t pid, int& status);

// The app is ending: from now on no child starts (starting one fails with ECANCELED), every
// tracked input is closed, the children get up to grace to end and be reaped (each one's group
// is killed at its reap), and the process group of each one left is killed; their reaps are
// awaited a moment more. Returns how many groups of children still running were killed.
std::size_t end_children(std::chrono::milliseconds grace);
// Whether end_children has begun; checked under the spawn lock before every start.
bool children_ended();
// Tests only: lets children start again after end_children.
void allow_children();
// How many tracked children have not been reaped yet.
std::size_t live_children();

}  // namespace velmora::cli
