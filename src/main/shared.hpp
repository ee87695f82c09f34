#pragma once
// The executable's shell-wide state: the event channel's sender for the commands and hooks, what
// they ask of the system, the view the window was last told to show, the newest menu not drawn
// yet, and whether the app is ending.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/types.hpp"
#include "kit/channel.hpp"
#include "kit/log_clock.hpp"
#include "workflows/desktop.hpp"

namespace velmora::main {

using EventTx = kit::Sender<core::Event>;
using EventRx = kit::Receiver<core::Event>;

struct Shared {
  EventTx tx;
  // The time and the desktop app, as the tray hook and the ticks ask for them: the clock set
  // before the loop runs, the desktop app by the start-up, before the tray and the ticker exist.
  std::shared_ptr<const kit::Clock> clock;
  std::shared_ptr<const workflows::DesktopApp> desktop_app;
  // Main thread only, so without a lock: written by the drawing of Effect::Show and read by the
  // command "view", both run by the shell's loop.
  std::optional<core::View> view;
  // The newest menu the core made that the main thread has not drawn yet. A menu replaces the
  // whole previous one, so a menu overtaken by a newer one is never drawn: the main thread's
  // work follows the user's pace, not the CLI's.
  std::mutex menu_mutex;
  std::optional<std::vector<core::MenuItem>> menu;
  // Set once, by Quit, Relaunch or the session asking the app to end; from then on nothing is
  // drawn.
  std::atomic<bool> ending = false;
  // Whether the tray item has its place (shell::TrayOptions::on_placed), or the app ends: the
  // core's first effects wait for it (wait_for_tray_place), so that the CLI's first runs and
  // the watch's start never slow the item's way onto the desktop.
  std::mutex place_mutex;
  std::condition_variable place_known;
  bool placed = false;  // guarded by place_mutex
  // Main thread only: what ends the children at the app's end (end_app); run_main joins it once
  // the loop has returned.
  std::jthread finisher;
};

// The tray item has its place, or the app ends: the first effects go ahead.
inline void release_first_effects(Shared& shared) {
  {
    std::lock_guard lock(shared.place_mutex);
    shared.placed = true;
  }
  shared.place_known.notify_all();
}

// Waits until release_first_effects, at most limit: a tray host that never answers only holds
// the first effects up for that long.
inline void wait_for_tray_place(Shared& shared, std::chrono::milliseconds limit) {
  std::unique_lock lock(shared.place_mutex);
  shared.place_known.wait_for(lock, limit, [&] { return shared.placed; });
}

}  // namespace velmora::main
