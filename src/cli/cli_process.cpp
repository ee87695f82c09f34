/*
 * Starts CLI children through the kit's spawn with output and error piped, input piped or on the
 * null device, and a process group of their own. It also makes the app ignore SIGPIPE.
 */
#include "cli/cli_process.hpp"

#include <signal.h>

#include <cerrno>

#include "cli/cli_children.hpp"

namespace velmora::cli {

void ignore_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

std::expected<Process, std::error_code> start_process(const Command& command, Input input) {
  kit::Spawn spawn{.program = command.program,
                   .args = command.args,
                   .envs = command.envs,
                   .in = input == Input::Pipe ? kit::Stream::Pipe : kit::Stream::Null,
                   .out = kit::Stream::Pipe,
                   .err = kit::Stream::Pipe,
                   .own_group = true,
                   .refuse =
                       [] {
                         // Checked at each start: once children_ended is true the start fails with
                         // ECANCELED; otherwise the empty error lets it go on, and the started pid
                         // is handed to track.
                         return children_ended()
                                    ? std::error_code(ECANCELED, std::generic_category())
                                    : std::error_code();
                       },
                   .started = [](pid_t pid) { track(pid); }};
  return kit::start_process(spawn);
}

}  // namespace velmora::cli
