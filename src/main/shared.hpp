#pragma once
// The executable's shell-wide state: the event channel's sender for the commands and hooks, the
// view the window was last told to show, the newest menu not drawn yet, and whether the app is
// ending.

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/types.hpp"
#include "kit/channel.hpp"

namespace velmora::exe {

using EventTx = kit::Sender<Event>;
using EventRx = kit::Receiver<Event>;

struct Shared {
  EventTx tx;
  // Written only by the drawing of Effect::Show; read by the command "view".
  std::mutex view_mutex;
  std::optional<View> view;
  // The newest menu the core made that the main thread has not drawn yet. A menu replaces the
  // whole previous one, so a menu overtaken by a newer one is never drawn: the main thread's
  // work follows the user's pace, not the CLI's.
  std::mutex menu_mutex;
  std::optional<std::vector<MenuItem>> menu;
  // Set once, by Quit, Relaunch or the session asking the app to end; from then on nothing is
  // drawn.
  std::atomic<bool> ending = false;
};

}  // namespace velmora::exe
