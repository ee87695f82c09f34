#pragma once
// The children that run in a process group of their own (CLI children and the install shell),
// from their start until they are reaped. The app ends them before it exits or executes itself
// anew, since nothing else would: they would outlive it, holding the device's stream.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace velmora {
struct StdinSlot;
}

namespace velmora::cli {

// Called by the starter right after the spawn.
void track(pid_t pid);
// The child's standard input, closed first when the children are ended.
void track_input(pid_t pid, std::weak_ptr<StdinSlot> input);
// Waits for the child to end, reaps it and forgets it. Reaping and forgetting happen under the
// registry's lock, so end_children never signals an id the system may have handed out again.
bool reap_tracked(pid_t pid, int& status);

// The app is ending: from now on no child starts (starting one fails with ECANCELED), every
// tracked input is closed, the children get up to grace to end and be reaped, and the process
// group of each one left is killed (and given a moment to be reaped). Returns how many groups
// were killed.
std::size_t end_children(std::chrono::milliseconds grace);
// Whether end_children has begun; checked under the spawn lock before every start.
bool children_ended();
// Tests only: lets children start again after end_children.
void allow_children();
// How many tracked children have not been reaped yet.
std::size_t live_children();

}  // namespace velmora::cli
