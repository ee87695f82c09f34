#pragma once
// The small handlers through which the user reaches the core: the page's commands "view" and
// "act", the window's close hook, the tray menu hook and the tray hook. Each runs on the main
// thread, does one thing and never waits for the core.

#include <optional>
#include <string_view>

#include "main/shared.hpp"
#include "shell/desktop.hpp"

namespace velmora::main {

// The view as the core writes it, for the page: the event "view" and the command's answer.
kit::JsonText view_text(const std::optional<core::View>& view);

// "view" and "act"; none for any other name (the shell refuses it).
std::optional<shell::CommandAnswer> command_router(Shared& shared, std::string_view name,
                                                   const kit::JsonText& args);
std::optional<core::View> view(Shared& shared);
void act(Shared& shared, core::Action action);

// A close request hides the window and tells the core; the window itself stays.
void hide_on_close(shell::Desktop& desktop, Shared& shared, std::string_view label,
                   shell::WindowEvent event);

// Exactly one of the 13 menu ids sends Event::Menu; anything else is ignored.
void on_menu_command(const EventTx& tx, std::string_view id);
// A press on the tray item sends Event::TrayOpened; releases and the rest are ignored.
void on_tray_pressed(const Shared& shared, shell::TrayEvent event);

}  // namespace velmora::main
