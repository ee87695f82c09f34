#include "main/worker.hpp"

#include <thread>
#include <utility>

#include "cli/cli_children.hpp"
#include "kit/overloaded.hpp"
#include "kit/thread.hpp"
#include "main/hooks.hpp"

namespace velmora::main {

using core::Effect;
using core::Event;
using core::menu_id;
using core::MenuItem;

namespace {

void log_failure(kit::Log& log, const shell::Result& drawn) {
  if (!drawn) log.line("menu or window: " + drawn.error());
}

shell::Result draw_menu(shell::Desktop& desktop, const std::vector<MenuItem>& items) {
  if (!desktop.has_tray("main")) return {};
  std::vector<shell::MenuEntry> entries;
  entries.reserve(items.size());
  for (const auto& item : items) entries.push_back(native_item(item));
  return desktop.set_tray_menu("main", entries);
}

shell::Result draw_view(shell::Desktop& desktop, Shared& shared,
                        const std::optional<core::View>& view, bool from_menu) {
  const std::optional<core::View> previous = std::exchange(shared.view, view);
  if (!desktop.has_window("main")) return {};
  if (auto emitted = desktop.emit("main", "view", view_text(view)); !emitted) return emitted;
  if (!view) return desktop.hide("main");
  // Same screen, new phase: the page follows, but the focus stays where it is (the browser).
  if (!from_menu && previous && previous->screen == view->screen) return {};
  // A show the user asked for in the tray comes to the front over whatever has the focus.
  const auto origin = from_menu ? shell::Origin::User : shell::Origin::App;
  if (auto shown = desktop.show("main", origin); !shown) return shown;
  return desktop.focus("main", origin);
}

// Keeps the newest menu for the main thread; true when no draw of a staged menu is pending yet.
bool stage_menu(Shared& shared, std::vector<MenuItem> items) {
  std::lock_guard lock(shared.menu_mutex);
  const bool first = !shared.menu;
  shared.menu = std::move(items);
  return first;
}

void draw_staged_menu(shell::Desktop& desktop, Shared& shared, kit::Log& log) {
  std::optional<std::vector<MenuItem>> items;
  {
    std::lock_guard lock(shared.menu_mutex);
    items = std::exchange(shared.menu, std::nullopt);
  }
  if (!items || shared.ending) return;
  log_failure(log, draw_menu(desktop, *items));
}

// The effects the runner hands back to be drawn on the main thread.
bool drawn_effect(const Effect& effect) {
  return std::holds_alternative<Effect::Menu>(effect.value) ||
         std::holds_alternative<Effect::Show>(effect.value) ||
         std::holds_alternative<Effect::About>(effect.value) ||
         std::holds_alternative<Effect::Quit>(effect.value) ||
         std::holds_alternative<Effect::Relaunch>(effect.value);
}

void post_drawing(Worker& worker, Effect effect, bool from_menu) {
  if (auto* menu = std::get_if<Effect::Menu>(&effect.value)) {
    if (stage_menu(*worker.shared, std::move(menu->items))) {
      (void)worker.desktop->post([desktop = worker.desktop, shared = worker.shared,
                                  log = worker.log] { draw_staged_menu(*desktop, *shared, *log); });
    }
    return;
  }
  (void)worker.desktop->post([desktop = worker.desktop, shared = worker.shared, log = worker.log,
                              effect = std::move(effect), from_menu] {
    if (!shared->ending) log_failure(*log, draw(desktop, shared, effect, from_menu));
  });
}

}  // namespace

void worker_thread(Worker worker) {
  wait_for_tray_place(*worker.shared, worker.place_wait);
  apply_effects(worker, std::exchange(worker.first, {}), false);
  while (auto event = worker.events.recv()) {
    const bool from_menu = std::holds_alternative<Event::Menu>(event->value);
    apply_effects(worker, worker.app.handle(std::move(*event)), from_menu);
  }
}

void apply_effects(Worker& worker, core::Effects effects, bool from_menu) {
  // The screen first: what the batch draws goes to the main thread before its other effects are
  // carried out (a CLI child started, a file written), each kind in its own order; the jobs those
  // start begin last (Runner::hold_jobs).
  std::vector<Effect> carried_out;
  for (auto& effect : effects) {
    if (drawn_effect(effect)) {
      post_drawing(worker, std::move(effect), from_menu);
    } else {
      carried_out.push_back(std::move(effect));
    }
  }
  worker.runner.hold_jobs();
  for (auto& effect : carried_out) {
    // The runner hands back only what is drawn, sorted out above.
    if (auto ui = worker.runner.run(std::move(effect))) {
      post_drawing(worker, std::move(*ui), from_menu);
    }
  }
  worker.runner.start_held_jobs();
}

shell::Result draw(const std::shared_ptr<shell::Desktop>& desktop,
                   const std::shared_ptr<Shared>& shared, const Effect& effect, bool from_menu) {
  return std::visit(kit::Overloaded{
                        [&](const Effect::Menu& menu) { return draw_menu(*desktop, menu.items); },
                        [&](const Effect::Show& show) {
                          return draw_view(*desktop, *shared, show.view, from_menu);
                        },
                        [&](const Effect::About& about) {
                          desktop->about(about.credits);
                          return shell::Result{};
                        },
                        [&](const Effect::Quit&) {
                          end_app(desktop, shared, false);
                          return shell::Result{};
                        },
                        [&](const Effect::Relaunch&) {
                          end_app(desktop, shared, true);
                          return shell::Result{};
                        },
                        [](const auto&) { return shell::Result{}; },
                    },
                    effect.value);
}

void end_app(const std::shared_ptr<shell::Desktop>& desktop, const std::shared_ptr<Shared>& shared,
             bool restart) {
  if (shared->ending.exchange(true)) return;
  // Off the screen at once; the ends that follow (the children's grace, the window program's)
  // run side by side while the loop turns.
  desktop->withdraw();
  auto finish = [desktop, restart] {
    cli::end_children(children_grace);
    (void)desktop->post([desktop, restart] {
      if (restart) {
        desktop->restart();
      } else {
        desktop->exit(0);
      }
    });
  };
  // Short-lived: it ends with the children, at most the grace and a moment after it.
  if (auto started = kit::start_joined(finish)) {
    shared->finisher = std::move(*started);
  } else {
    finish();
  }
}

void end_at_display_loss(Shared& shared, kit::Log& log) {
  shared.ending = true;
  log.line("display: the connection to the display was lost: the app ends");
  // Also when Quit's finisher is at it already: this thread must not return before they end.
  cli::end_children(children_grace);
}

shell::MenuEntry native_item(const MenuItem& item) {
  using Kind = shell::MenuEntry::Kind;
  return std::visit(
      kit::Overloaded{
          [](const MenuItem::Label& label) {
            return shell::MenuEntry{Kind::Plain, label.text, std::nullopt, false, false, {}};
          },
          [](const MenuItem::Item& entry) {
            return shell::MenuEntry{Kind::Plain, entry.label, std::string(menu_id(entry.command)),
                                    true,        false,       {}};
          },
          [](const MenuItem::Check& check) {
            return shell::MenuEntry{Kind::Check, check.label,   std::string(menu_id(check.command)),
                                    true,        check.checked, {}};
          },
          [](const MenuItem::Submenu& submenu) {
            shell::MenuEntry entry{Kind::Submenu, submenu.label, std::nullopt, true, false, {}};
            for (const auto& child : submenu.items) entry.children.push_back(native_item(child));
            return entry;
          },
          [](const MenuItem::Separator&) {
            return shell::MenuEntry{Kind::Separator, {}, std::nullopt, true, false, {}};
          },
      },
      item.value);
}

void ticker_thread(const std::stop_token& stop, std::shared_ptr<shell::Desktop> desktop,
                   std::shared_ptr<Shared> shared, std::chrono::milliseconds period) {
  while (kit::sleep_unless_stopped(stop, period)) {
    if (!desktop->post([shared] { tick_on_main(*shared); })) return;
  }
}

void tick_on_main(const Shared& shared) {
  const bool running = shared.desktop_app->running();
  const auto now = shared.clock->now();
  shared.tx.send(Event{Event::Tick{now, running}});
}

}  // namespace velmora::main
