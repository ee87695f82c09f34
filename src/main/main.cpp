// velmora-device: the tray companion of the Velmora device. No arguments, no settings file.

#include <filesystem>
#include <system_error>

#include "cli/cli_process.hpp"
#include "kit/process.hpp"
#include "main/places.hpp"
#include "main/start.hpp"
#include "shell/gtk_desktop.hpp"

int main() {
  // Before any thread starts: a write to a child that has gone must fail, not end the app.
  velmora::cli::ignore_broken_pipe();
  // A relaunch executes this program in the same process: what the earlier image started and had
  // not reaped (an opener whose browser still runs) is still this process's child.
  velmora::kit::reap_in_background(velmora::kit::own_children());

  velmora::main::Options options;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) options.program = velmora::main::relaunch_program(exe);

  // run_main has joined every thread the app owns. The detached ones that may still run touch
  // nothing that the exit destroys (kit/thread.hpp).
  return velmora::main::run_main(velmora::shell::make_gtk_desktop(), std::move(options));
}
