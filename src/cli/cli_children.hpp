#pragma once
// The children that run in a process group of their own (CLI children and the install shell),
// from their start until they are reaped, and what they leave behind. The app ends them before
// it exits or executes itself anew, since nothing else would: they would outlive it, holding the
// device's stream. As the reaper of its orphaned descendants the app also ends and reaps what a
// CLI child left behind, and no id it signals can have been handed out again.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace velmora::cli {

struct StdinSlot;

// Makes the app the reaper of its orphaned descendants: a process a CLI child leaves behind
// becomes the app's child, so its id stays reserved until the app reaps it. The executable calls
// it once at start; false when the system refuses.
bool adopt_orphans();

// Called by the starter right after the spawn.
void track(pid_t pid);
// The child's standard input, closed first when the children are ended.
void track_input(pid_t pid, std::weak_ptr<StdinSlot> input);
// Waits for the child to end, reaps it and forgets it. Reaping and forgetting happen under the
// registry's lock, so end_children never signals an id the system may have handed out again.
bool reap_tracked(pid_t pid, int& status);

// Reaps the orphans a CLI child left behind that have ended: the app's children that are not
// tracked and not in the app's own process group (the opener's and the toolkit's children are,
// and others wait for those). Never blocks; returns how many were reaped.
std::size_t reap_orphans();

// The app is ending: from now on no child starts (starting one fails with ECANCELED), every
// tracked input is closed, the children get up to grace to end and be reaped, and the process
// group of each one left is killed. Then every orphan a CLI child left behind is killed with its
// group and reaped, again and again as their own children come to the app, for about a second
// and a half at most. Returns how many groups of tracked children were killed.
std::size_t end_children(std::chrono::milliseconds grace);
// Whether end_children has begun; checked under the spawn lock before every start.
bool children_ended();
// Tests only: lets children start again after end_children.
void allow_children();
// How many tracked children have not been reaped yet.
std::size_t live_children();

}  // namespace velmora::cli
