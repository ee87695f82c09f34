#pragma once
// The engine room: the worker thread owns the App and hands every event to it and every effect to
// the runner; the five effects the runner hands back are drawn on the main thread. The ticker
// thread posts a tick every few seconds.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "main/shared.hpp"
#include "runner/runner.hpp"
#include "shell/desktop.hpp"

namespace velmora::main {

// How long the core's first effects wait for the tray item's place at most: a tray host answers
// within milliseconds, the tray library's fallback to an XEmbed tray within a tenth of a second.
inline constexpr auto default_tray_place_wait = std::chrono::milliseconds(250);

// What the worker thread holds.
struct Worker {
  std::shared_ptr<shell::Desktop> desktop;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<kit::Log> log;
  core::App app;
  runner::Runner runner;
  core::Effects first;
  EventRx events;
  // How long the first effects wait for the tray item's place at most.
  std::chrono::milliseconds place_wait = default_tray_place_wait;
};

// The two threads start() leaves running, owned by run_main: once the loop has returned it closes
// the event channel, stops the ticker and joins both.
struct Engine {
  std::jthread worker;
  std::jthread ticker;
};

// Thread body: runs the loop until the event channel closes, then the runner ends (its threads
// joined) with the worker.
void worker_thread(Worker worker);
void apply_effects(Worker& worker, core::Effects effects, bool from_menu);

// Main thread. Carries out one of the five UI effects; an error is the shell's text.
shell::Result draw(const std::shared_ptr<shell::Desktop>& desktop,
                   const std::shared_ptr<Shared>& shared, const core::Effect& effect,
                   bool from_menu);
// The native entry of one menu item: clickable entries carry their command's id.
shell::MenuEntry native_item(const core::MenuItem& item);

// Main thread, once per run (later calls do nothing): the tray item and the window leave the
// screen at once and nothing is drawn any more, every CLI child and what stayed in its process
// group is ended on a thread of its own (Shared::finisher), and then the loop exits with 0 or
// executes the app anew. What left its group (the CLI's service) is left running. The main
// thread never waits for the children.
void end_app(const std::shared_ptr<shell::Desktop>& desktop, const std::shared_ptr<Shared>& shared,
             bool restart);

// Main thread, inside the shell's handler of a lost display (the X server gone): the loop never
// turns again, so the end that Quit leaves to its finisher happens here, before the process exits
// with 1: a line in the log says why, nothing is drawn any more, and every CLI child and what
// stayed in its group is ended within the children's grace.
void end_at_display_loss(Shared& shared, kit::Log& log);

// Thread body: every period, posts a task that sends Event::Tick; ends when asked to stop or when
// posting fails.
void ticker_thread(const std::stop_token& stop, std::shared_ptr<shell::Desktop> desktop,
                   std::shared_ptr<Shared> shared, std::chrono::milliseconds period);
void tick_on_main(const Shared& shared);

// Before the process exits or executes itself anew: every CLI child that still runs would be
// orphaned, so their inputs are closed and what remains of their groups after the grace is
// killed.
inline constexpr auto children_grace = std::chrono::seconds(3);

// How many events may wait for the worker before the watch's reader stops reading: the child
// then blocks in its own write, and nothing in the app grows with its rate.
inline constexpr std::size_t waiting_events = 16;

}  // namespace velmora::main
