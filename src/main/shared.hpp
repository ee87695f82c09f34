#pragma once
// The executable's shell-wide state: the event channel's sender for the commands and hooks, and
// the view the window was last told to show.

#include <mutex>
#include <optional>

#include "cli/cli_channel.hpp"
#include "core/types.hpp"

namespace velmora::exe {

using EventTx = cli::Sender<Event>;
using EventRx = cli::Receiver<Event>;

struct Shared {
  EventTx tx;
  // Written only by the drawing of Effect::Show; read by the command "view".
  std::mutex view_mutex;
  std::optional<View> view;
};

}  // namespace velmora::exe
