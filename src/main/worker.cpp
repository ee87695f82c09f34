#include "main/worker.hpp"

#include <thread>
#include <utility>

#include "cli/cli_children.hpp"
#include "workflows/desktop.hpp"

namespace velmora::exe {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

void draw_on_main(shell::Desktop& desktop, Shared& shared, Log& log, const Effect& effect,
                  bool from_menu) {
  if (auto drawn = draw(desktop, shared, effect, from_menu); !drawn) {
    log.line("menu or window: " + drawn.error());
  }
}

shell::Result draw_menu(shell::Desktop& desktop, const std::vector<MenuItem>& items) {
  if (!desktop.has_tray("main")) return {};
  std::vector<shell::MenuEntry> entries;
  entries.reserve(items.size());
  for (const auto& item : items) entries.push_back(native_item(item));
  return desktop.set_tray_menu("main", entries);
}

shell::Result draw_view(shell::Desktop& desktop, Shared& shared, const std::optional<View>& view,
                        bool from_menu) {
  std::optional<View> previous;
  {
    std::lock_guard lock(shared.view_mutex);
    previous = std::exchange(shared.view, view);
  }
  if (!desktop.has_window("main")) return {};
  if (auto emitted = desktop.emit("main", "view", write_view(view)); !emitted) return emitted;
  if (!view) return desktop.hide("main");
  // Same screen, new phase: the page follows, but the focus stays where it is (the browser).
  if (!from_menu && previous && previous->screen == view->screen) return {};
  if (auto shown = desktop.show("main"); !shown) return shown;
  return desktop.focus("main");
}

}  // namespace

void worker_thread(Worker worker) {
  apply_effects(worker, std::exchange(worker.first, {}), false);
  while (auto event = worker.events.recv()) {
    const bool from_menu = std::holds_alternative<Event::Menu>(event->value);
    apply_effects(worker, worker.app.handle(std::move(*event)), from_menu);
  }
}

void apply_effects(Worker& worker, Effects effects, bool from_menu) {
  for (auto& effect : effects) {
    auto ui = worker.runner.run(std::move(effect));
    if (!ui) continue;
    (void)worker.desktop->post([desktop = worker.desktop, shared = worker.shared, log = worker.log,
                                effect = std::move(*ui), from_menu] {
      draw_on_main(*desktop, *shared, *log, effect, from_menu);
    });
  }
}

shell::Result draw(shell::Desktop& desktop, Shared& shared, const Effect& effect, bool from_menu) {
  return std::visit(
      Overload{
          [&](const Effect::Menu& menu) { return draw_menu(desktop, menu.items); },
          [&](const Effect::Show& show) { return draw_view(desktop, shared, show.view, from_menu); },
          [&](const Effect::About& about) {
            desktop.about(about.credits);
            return shell::Result{};
          },
          [&](const Effect::Quit&) {
            cli::end_children(children_grace);
            desktop.exit(0);
            return shell::Result{};
          },
          [&](const Effect::Relaunch&) {
            cli::end_children(children_grace);
            desktop.restart();
            return shell::Result{};
          },
          [](const auto&) { return shell::Result{}; },
      },
      effect.value);
}

shell::MenuEntry native_item(const MenuItem& item) {
  using Kind = shell::MenuEntry::Kind;
  return std::visit(
      Overload{
          [](const MenuItem::Label& label) {
            return shell::MenuEntry{Kind::Plain, label.text, std::nullopt, false, false, {}};
          },
          [](const MenuItem::Item& entry) {
            return shell::MenuEntry{Kind::Plain, entry.label, std::string(menu_id(entry.command)),
                                    true, false, {}};
          },
          [](const MenuItem::Check& check) {
            return shell::MenuEntry{Kind::Check, check.label, std::string(menu_id(check.command)),
                                    true, check.checked, {}};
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

void ticker_thread(std::shared_ptr<shell::Desktop> desktop, EventTx tx,
                   std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    if (!desktop->post([tx] { tick_on_main(tx); })) return;
  }
}

void tick_on_main(const EventTx& tx) {
  const bool running = SystemDesktopApp().running();
  const auto now = SystemClock().now();
  tx.send(Event{Event::Tick{now, running}});
}

}  // namespace velmora::exe
