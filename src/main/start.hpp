#pragma once
// Process start-up: main's steps up to the event loop, and the setup hook's `start`, which builds
// every platform object, the runner, the tray item, the core and the two threads.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "kit/env.hpp"
#include "kit/log_clock.hpp"
#include "log/log.hpp"
#include "main/places.hpp"
#include "main/shared.hpp"
#include "main/worker.hpp"
#include "shell/desktop.hpp"
#include "update/update.hpp"

namespace velmora::main {

struct Options {
  Env env = kit::process_env;
  // What a relaunch executes (relaunch_program of the running executable).
  std::filesystem::path program;
  std::chrono::milliseconds tick = std::chrono::seconds(5);
  // The time the core and the log go by; none: the system's.
  std::shared_ptr<const kit::Clock> clock;
  // The update component's settings; none: the app has no update component.
  std::optional<update::Settings> update = update::Settings{};
  // How long the core's first effects wait for the tray item's place at most.
  std::chrono::milliseconds tray_place_wait = default_tray_place_wait;
};

// What start() leaves running, and run_main ends once the loop has ended: the threads, then the
// log (its end tells what it left out).
struct Running {
  Engine engine;
  std::shared_ptr<log::ClosableLog> log;
  bool ended = false;
};

// The build-time configuration as the shell takes it, with the runtime folder when there is one
// (the caller keeps it open while the shell runs).
shell::Config shell_config(const Options& options, const RuntimeFolder* folder);

// main's steps: the channel, Shared, the commands, the hooks, the shell; then the loop, and once
// it has ended (also before a relaunch executes the program anew) the end of the app's threads
// and of its log. Returns the exit code: 1 when the shell cannot be built or the setup fails.
int run_main(std::shared_ptr<shell::Desktop> desktop, Options options);

// The setup hook's body; runs on the main thread once the loop is ready. The threads it starts
// and the log it makes go to running.
shell::Result start(const std::shared_ptr<shell::Desktop>& desktop, const Options& options,
                    EventTx tx, EventRx events, std::shared_ptr<Shared> shared, Running& running);

}  // namespace velmora::main
