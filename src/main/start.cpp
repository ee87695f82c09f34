#include "main/start.hpp"

#include <iostream>
#include <system_error>
#include <thread>

#include "cli/cli_find.hpp"
#include "core/state.hpp"
#include "follow/follow.hpp"
#include "follow/front.hpp"
#include "follow/tabs.hpp"
#include "kit/thread.hpp"
#include "link/glyph.hpp"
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

// After the loop: the finisher joined, the event channel closed, the ticker stopped and both
// threads joined (the worker's runner joins its own threads as it ends).
void end_threads(Shared& shared, Engine& engine) {
  // The finisher has posted the loop's end by now, unless the loop ended otherwise.
  if (shared.finisher.joinable()) shared.finisher.join();
  // The worker takes no more events and ends; its runner ends with it. Reports still on their
  // way are lost: nothing would draw them any more.
  shared.tx.close();
  engine.ticker = {};
  engine.worker = {};
}

}  // namespace

shell::Config shell_config(const Options& options) {
  shell::Config config;
  config.product_name = config::product_name;
  config.version = config::version;
  config.bundle_id = config::bundle_id;
  config.comments = "Companion for the Velmora device";
  config.window.label = "main";
  const auto& glyph = link::tray_glyph();
  config.icon_rgba.assign(glyph.begin(), glyph.end());
  config.icon_size = link::glyph_size;
  config.program = options.program;
  config.runtime_dir = runtime_dir(options.env).value_or(std::filesystem::path());
  return config;
}

int run_main(std::shared_ptr<shell::Desktop> desktop, Options options) {
  // Before anything else: a second start must leave the first untouched.
  std::optional<kit::Fd> instance;
  const auto folder = runtime_dir(options.env);
  auto claimed = folder ? claim_instance(*folder)
                        : std::unexpected(std::string("no runtime folder can be used"));
  if (claimed && !*claimed) {
    std::cerr << config::product_name << " is already running.\n";
    return 0;
  }
  if (claimed) {
    instance = std::move(*claimed);
  } else {
    std::cerr << "velmora-device: cannot tell whether another instance runs: " << claimed.error()
              << "\n";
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
  auto engine = std::make_shared<Engine>();
  std::weak_ptr<shell::Desktop> weak = desktop;
  desktop->set_setup_hook([weak, options, tx, pending, shared, engine]() -> shell::Result {
    auto desktop = weak.lock();
    if (!desktop || !*pending) return std::unexpected("the setup ran twice");
    auto events = std::move(**pending);
    pending->reset();
    return start(desktop, options, tx, std::move(events), shared, *engine);
  });
  desktop->set_window_hook([weak, shared](std::string_view label, shell::WindowEvent event) {
    if (auto desktop = weak.lock()) hide_on_close(*desktop, *shared, label, event);
  });
  // The session ending the app (logout, a signal, the bus gone) ends it as Quit does.
  desktop->set_end_hook([weak, shared] {
    if (auto desktop = weak.lock()) end_app(desktop, shared, false);
  });

  if (auto built = desktop->build(shell_config(options)); !built) {
    std::cerr << "Velmora could not start: " << built.error() << "\n";
    return 1;
  }
  desktop->set_accessory();
  const int code = desktop->run();
  end_threads(*shared, *engine);
  return code;
}

shell::Result start(const std::shared_ptr<shell::Desktop>& desktop, const Options& options,
                    EventTx tx, EventRx events, std::shared_ptr<Shared> shared, Engine& engine) {
  const std::shared_ptr<const kit::Clock> clock = shared->clock;
  auto logs = log_dir(options.env);
  if (!logs) return unknown_path("log directory");
  std::shared_ptr<kit::Log> log = std::make_shared<log::FileLog>(*logs, clock);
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
  doors.login_item = std::make_shared<workflows::SystemLoginItem>();
  doors.state = state;
  doors.log = log;
  doors.open = [open_log = log](const std::vector<std::string>& args) {
    return workflows::desktop::run_open(args, open_log);
  };
  doors.front = follow::front::system(log, options.env);
  doors.tabs = follow::tabs::system();
  doors.updater = options.update ? update::system(*options.update) : nullptr;
  auto home_again = home_dir(options.env);
  if (!home_again) return unknown_path("home directory");
  doors.follow = follow::system(*home_again);

  auto sink = [sender = tx](core::Event event) { sender.send(std::move(event)); };
  auto pace = [sender = tx] { (void)sender.wait_below(waiting_events); };
  auto created = runner::Runner::create(std::move(doors), std::move(sink), std::move(pace));
  if (!created) return spawn_failed();
  runner::Runner runner = std::move(*created);

  desktop->set_notice_hook([notice_log = log](std::string_view text) {
    notice_log->line("menu or window: " + std::string(text));
  });
  desktop->set_display_lost_hook(
      [shared, lost_log = log] { end_at_display_loss(*shared, *lost_log); });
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
  if (auto made = desktop->create_tray(std::move(tray)); !made) return made;  // drops the runner

  const bool found = runner.find_cli();
  const bool installed = shared->desktop_app->installed();
  const auto now = clock->now();
  auto [app, first] = core::App::create(saved, found, installed, now);

  auto worker = kit::start_joined(worker_thread,
                                  Worker{desktop, shared, log, std::move(app), std::move(runner),
                                         std::move(first), std::move(events)});
  if (!worker) return spawn_failed();
  engine.worker = std::move(*worker);
  auto ticker = kit::start_joined(ticker_thread, desktop, std::move(shared), options.tick);
  if (!ticker) return spawn_failed();
  engine.ticker = std::move(*ticker);
  return {};
}

}  // namespace velmora::main
