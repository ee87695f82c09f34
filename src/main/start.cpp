#include "main/start.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/cli_find.hpp"
#include "core/state.hpp"
#include "follow/follow.hpp"
#include "follow/front.hpp"
#include "follow/tabs.hpp"
#include "kit/thread.hpp"
#include "link/glyph.hpp"
#include "log/error_output.hpp"
#include "log/log.hpp"
#include "main/hooks.hpp"
#include "main/instance.hpp"
#include "main/worker.hpp"
#include "runner/runner.hpp"
#include "velmora/config.hpp"
#include "workflows/desktop.hpp"
#include "workflows/install.hpp"
#include "workflows/loginitem.hpp"

namespace velmora::main {
namespace {

shell::Result spawn_failed() { return std::unexpected(std::string("failed to spawn thread")); }

shell::Result unknown_path(const char* what) {
  return std::unexpected(std::string("unknown path: ") + what);
}

// After the loop, once: the finisher joined, the event channel closed, the ticker stopped and both
// threads joined (the worker's runner joins its own threads as it ends); then standard error
// tells the log how many lines it could not write, and the log ends, and tells every count of
// lines it left out. A line after that (a detached thread's) is dropped.
void end_run(Shared& shared, Running& running) {
  if (std::exchange(running.ended, true)) return;
  // The finisher has posted the loop's end by now, unless the loop ended otherwise.
  if (shared.finisher.joinable()) shared.finisher.join();
  // The worker takes no more events and ends; its runner ends with it. Reports still on their
  // way are lost: nothing would draw them any more.
  shared.tx.close();
  release_first_effects(shared);
  running.engine.ticker = {};
  running.engine.worker = {};
  // What standard error could not write is told, and it no longer writes to the log; nobody
  // waits for it.
  log::standard_error().tell_unwritten();
  if (running.log) running.log->close();
}

// The words a notice's lines begin with in the log: the window's own program has its own, so
// that the tray's notes and failures never spend its budget.
std::string_view area_words(shell::Source source) {
  return source == shell::Source::Window ? "window: " : "menu or window: ";
}

}  // namespace

shell::Config shell_config(const Options& options, const RuntimeFolder* folder) {
  shell::Config config;
  config.product_name = config::product_name;
  config.version = config::version;
  config.bundle_id = config::bundle_id;
  config.comments = "Companion for the Velmora device";
  config.window.label = "main";
  config.program = options.program;
  if (folder != nullptr) {
    config.runtime_dir = folder->path;
    config.runtime_fd = folder->fd.get();
  }
  return config;
}

int run_main(std::shared_ptr<shell::Desktop> desktop, Options options) {
  // Before anything else: a second start must leave the first untouched.
  std::optional<kit::Fd> instance;
  // Held until the loop has ended: the tray's icon files are written through it.
  const RuntimeChoice runtime = runtime_folder(options.env);
  const RuntimeFolder* folder = runtime.folder ? &*runtime.folder : nullptr;
  auto& say = log::standard_error();
  // Before the log exists: standard error is where this can be said.
  if (!runtime.passed_over.empty()) {
    say.line("velmora-device: runtime folder not used (" + runtime.passed_over + "); " +
             (folder ? "using " + folder->path.string() : std::string("none can be used")));
  }
  auto claimed = folder ? claim_instance(*folder)
                        : std::unexpected(std::string("no runtime folder can be used"));
  if (claimed && !*claimed) {
    say.line(std::string(config::product_name) + " is already running.");
    return 0;
  }
  if (claimed) {
    instance = std::move(*claimed);
  } else {
    say.line("velmora-device: cannot tell whether another instance runs: " + claimed.error());
  }

  auto [tx, events] = kit::channel<core::Event>(0);
  auto shared = std::make_shared<Shared>();
  shared->tx = tx;
  shared->clock = options.clock ? options.clock : std::make_shared<kit::SystemClock>();

  desktop->set_command_router([shared](std::string_view name, const kit::JsonText& args) {
    return command_router(*shared, name, args);
  });
  // The setup hook runs once; the receiver moves into the worker thread from there.
  auto pending = std::make_shared<std::optional<EventRx>>(std::move(events));
  auto running = std::make_shared<Running>();
  std::weak_ptr<shell::Desktop> weak = desktop;
  desktop->set_setup_hook([weak, options, tx, pending, shared, running]() -> shell::Result {
    auto desktop = weak.lock();
    if (!desktop || !*pending) return std::unexpected("the setup ran twice");
    auto events = std::move(**pending);
    pending->reset();
    return start(desktop, options, tx, std::move(events), shared, *running);
  });
  // Also before a relaunch, which executes the program anew without returning here.
  desktop->set_loop_end_hook([shared, running] { end_run(*shared, *running); });
  desktop->set_window_hook([weak, shared](std::string_view label, shell::WindowEvent event) {
    if (auto desktop = weak.lock()) hide_on_close(*desktop, *shared, label, event);
  });
  // The session ending the app (logout, a signal, the bus gone) ends it as Quit does.
  desktop->set_end_hook([weak, shared] {
    if (auto desktop = weak.lock()) end_app(desktop, shared, false);
  });

  if (auto built = desktop->build(shell_config(options, folder)); !built) {
    say.line("Velmora could not start: " + built.error());
    return 1;
  }
  desktop->set_accessory();
  const int code = desktop->run();
  // The shell has run the hook by now; this is for one that did not.
  end_run(*shared, *running);
  return code;
}

shell::Result start(const std::shared_ptr<shell::Desktop>& desktop, const Options& options,
                    EventTx tx, EventRx events, std::shared_ptr<Shared> shared, Running& running) {
  const std::shared_ptr<const kit::Clock> clock = shared->clock;
  auto logs = log_dir(options.env);
  if (!logs) return unknown_path("log directory");
  // Owned here until the app's end, whoever else holds the log then.
  running.log = std::make_shared<log::ClosableLog>(std::make_unique<log::FileLog>(*logs, clock));
  std::shared_ptr<kit::Log> log = running.log;
  // Standard error tells it what it left out, and GLib's lines reach it (link/gtk_glib_log.hpp).
  log::standard_error().set_log(log);
  auto data = data_dir(options.env);
  if (!data) return unknown_path("data directory");
  // The desktop app is asked for from here on (the tray and the ticks come after).
  shared->desktop_app = std::make_shared<workflows::SystemDesktopApp>(log, options.env);
  auto state = std::make_shared<core::JsonStateFile>(*data, log);
  const core::Saved saved = state->load();

  auto home = home_dir(options.env);
  if (!home) return unknown_path("home directory");
  runner::Doors doors;
  doors.lookup.home = *home;
  doors.lookup.path = options.env("PATH");
  doors.lookup.cli_override = cli::cli_override(false, options.env("VELMORA_DEVICE_CLI"));
  doors.shell = std::make_shared<workflows::SystemShell>();
  doors.login_item = std::make_shared<workflows::SystemLoginItem>(options.env);
  doors.state = state;
  doors.log = log;
  doors.open = [open_log = log](const std::vector<std::string>& args) {
    return workflows::desktop::run_open(args, open_log);
  };
  doors.front = follow::front::system(log, options.env);
  doors.tabs = follow::tabs::system();
  doors.updater = options.update ? update::system(*options.update, log) : nullptr;
  auto home_again = home_dir(options.env);
  if (!home_again) return unknown_path("home directory");
  doors.follow = follow::system(*home_again);

  auto sink = [sender = tx](core::Event event) { sender.send(std::move(event)); };
  auto pace = [sender = tx] { (void)sender.wait_below(waiting_events); };
  auto created = runner::Runner::create(std::move(doors), std::move(sink), std::move(pace));
  if (!created) return spawn_failed();
  runner::Runner runner = std::move(*created);

  desktop->set_notice_hook([notice_log = log](shell::Source source, std::string_view text) {
    std::string line(area_words(source));
    line += text;
    notice_log->line(line);
  });
  // The process exits right after this hook: the log ends here, so that it tells every count of
  // lines it left out, as at the app's other ends.
  desktop->set_display_lost_hook([shared, lost_log = running.log] {
    end_at_display_loss(*shared, *lost_log);
    log::standard_error().tell_unwritten();
    lost_log->close();
  });
  const auto& glyph = link::tray_glyph();
  shell::TrayOptions tray;
  tray.id = "main";
  tray.rgba.assign(glyph.begin(), glyph.end());
  tray.width = link::glyph_size;
  tray.height = link::glyph_size;
  tray.template_image = true;
  tray.tooltip = "Velmora";
  tray.on_menu = [menu_tx = tx](std::string_view id) { on_menu_command(menu_tx, id); };
  tray.on_tray = [shared](shell::TrayEvent event) { on_tray_pressed(*shared, event); };
  tray.on_placed = [shared] { release_first_effects(*shared); };
  if (auto made = desktop->create_tray(std::move(tray)); !made) return made;  // drops the runner

  const bool found = runner.find_cli();
  const bool installed = shared->desktop_app->installed();
  const auto now = clock->now();
  auto [app, first] = core::App::create(saved, found, installed, now);

  auto worker = kit::start_joined(
      worker_thread, Worker{desktop, shared, log, std::move(app), std::move(runner),
                            std::move(first), std::move(events), options.tray_place_wait});
  if (!worker) return spawn_failed();
  running.engine.worker = std::move(*worker);
  auto ticker = kit::start_joined(ticker_thread, desktop, std::move(shared), options.tick);
  if (!ticker) return spawn_failed();
  running.engine.ticker = std::move(*ticker);
  return {};
}

}  // namespace velmora::main
