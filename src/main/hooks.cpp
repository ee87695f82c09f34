/*
 * Connects the shell's commands and hooks to the core. The command "view" answers from the view
 * kept in Shared. The command "act" and the window, menu and tray hooks each turn what they get
 * into a core::Event sent on shared.tx, so the core hears of them only through the channel.
 */
#include "main/hooks.hpp"

namespace velmora::main {

// If the writer's text does not parse as JSON, the page gets null instead.
kit::JsonText view_text(const std::optional<core::View>& view) {
  // The writer always writes one JSON value on one line.
  return kit::JsonText::of(core::write_view(view)).value_or(kit::JsonText::null());
}

std::optional<shell::CommandAnswer> command_router(Shared& shared, std::string_view name,
                                                   const kit::JsonText& args) {
  if (name == "view") return shell::CommandAnswer(view_text(view(shared)));
  if (name == "act") {
    const auto object = kit::json::parse(args.text());
    // Anything but an object with the key "action" leaves given null. For example, "{}" or "[1]"
    // gets the error answer.
    const auto* given = object && object->is_object() && object->contains("action")
                            ? &object->at("action")
                            : nullptr;
    auto action = given ? core::read_action(*given) : std::nullopt;
    if (!action)
      return shell::CommandAnswer(std::unexpected("invalid args `action` for command `act`"));
    act(shared, *action);
    return shell::CommandAnswer(kit::JsonText::null());
  }
  return std::nullopt;
}

std::optional<core::View> view(Shared& shared) { return shared.view; }

void act(Shared& shared, core::Action action) {
  shared.tx.send(core::Event{core::Event::Act{action}});
}

void hide_on_close(shell::Desktop& desktop, Shared& shared, std::string_view label,
                   shell::WindowEvent event) {
  // The result of hide is discarded, so the core hears of the close even when hiding fails.
  if (event != shell::WindowEvent::CloseRequested) return;
  (void)desktop.hide(label);
  shared.tx.send(core::Event{core::Event::WindowClosed{}});
}

void on_menu_command(const EventTx& tx, std::string_view id) {
  if (auto command = core::menu_command_of(id)) tx.send(core::Event{core::Event::Menu{*command}});
}

void on_tray_pressed(const Shared& shared, shell::TrayEvent event) {
  if (event != shell::TrayEvent::Pressed) return;
  // The install state and the time are read at the press and travel inside the event.
  const bool installed = shared.desktop_app->installed();
  const auto now = shared.clock->now();
  shared.tx.send(core::Event{core::Event::TrayOpened{now, installed}});
}

}  // namespace velmora::main
