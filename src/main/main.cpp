// velmora-device: the tray companion of the Velmora device. No arguments, no settings file.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/cli_children.hpp"
#include "cli/cli_process.hpp"
#include "main/places.hpp"
#include "shell/gtk_desktop.hpp"
#include "main/start.hpp"

int main() {
  // Before any thread starts: a write to a child that has gone must fail, not end the app.
  velmora::cli::ignore_broken_pipe();
  // What a CLI child leaves behind becomes ours, to end with the app (and never a stranger's id).
  velmora::cli::adopt_orphans();

  velmora::exe::Options options;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) options.program = velmora::exe::relaunch_program(exe);

  const int code = velmora::exe::run_main(velmora::shell::make_gtk_desktop(), std::move(options));
  // Detached threads (worker, runner, readers) still run: end without running static destructors
  // under them. The log is written without buffers; only stdio needs flushing.
  std::fflush(nullptr);
  std::_Exit(code);
}
