/*
 * Turns a Model snapshot into the tray menu as data, a one-line log form of that menu, and the
 * About credits, with no side effects. dial_line picks the headline text, and menu puts it first.
 * menu then adds entries that depend on the CLI, sign-in, device status, update and log-export
 * states. The last two entries are always About and Quit.
 */
#include "core/model.hpp"

namespace velmora::core::model {

namespace {

// True only when the CLI is ready, the keep-alive judgement is Running, a status exists, the
// device is attached and no updating text is present. Sound and Notifications appear only under
// this gate.
bool sound_gate(const Model& m) {
  return m.cli_state == CliState::Ready && m.outcome == ServiceState::Running && m.status &&
         m.status->attached && !m.status->updating;
}

MenuItem label(std::string text) { return {MenuItem::Label{std::move(text)}}; }
MenuItem item(std::string text, MenuCommand command) {
  return {MenuItem::Item{std::move(text), command}};
}
MenuItem check(std::string text, MenuCommand command, bool checked) {
  return {MenuItem::Check{std::move(text), command, checked}};
}

}  // namespace

// Precedence runs CLI state first, then service outcome, then device status. For example, Ready,
// Running and a status with attached=false and no problem gives "Plug in your device".
std::string dial_line(const Model& m) {
  switch (m.cli_state) {
    case CliState::Installing:
    case CliState::InstallFailed:
      return "Setting up Velmora";
    case CliState::Missing:
      return "Velmora removed";
    case CliState::Ready:
      break;
  }
  switch (m.outcome) {
    case ServiceState::Starting:
      return "Starting Velmora";
    case ServiceState::Stopped:
      return "Velmora stopped";
    case ServiceState::Updating:
      return "Updating Velmora";
    case ServiceState::Running:
      break;
  }
  // Running but no status received yet still reads as starting.
  if (!m.status) return "Starting Velmora";
  if (m.status->updating) return "Updating device…";
  // A problem text is shown verbatim and wins over the attached flag.
  if (m.status->problem) return *m.status->problem;
  return m.status->attached ? "Device ready" : "Plug in your device";
}

std::vector<MenuItem> menu(const Model& m) {
  std::vector<MenuItem> items;
  // Only a capacity hint; a longer menu still grows the vector.
  items.reserve(12);
  items.push_back(label(dial_line(m)));
  if (m.cli_state == CliState::InstallFailed || m.cli_state == CliState::Missing) {
    items.push_back(item("Install", MenuCommand::Install));
  }
  if (m.signed_in_state == SignInState::No) {
    items.push_back(item("Sign in…", MenuCommand::SignIn));
  } else if (m.signed_in_state == SignInState::Yes) {
    items.push_back(label("Signed in"));
  }
  if (sound_gate(m)) {
    // Sound appears only when the status reported muted. The check shows sound on, and the command
    // flips it: muted=true gives SoundOn, unchecked.
    if (m.status->muted) {
      const bool muted = *m.status->muted;
      items.push_back(check("Sound", muted ? MenuCommand::SoundOn : MenuCommand::SoundOff, !muted));
    }
    const NotifyMode notify = m.status->notify;
    // An Unknown mode hides the whole Notifications submenu.
    if (notify == NotifyMode::Full || notify == NotifyMode::You) {
      items.push_back({MenuItem::Submenu{
          "Notifications",
          {check("All", MenuCommand::NotifyFull, notify == NotifyMode::Full),
           check("Needs you", MenuCommand::NotifyYou, notify == NotifyMode::You)}}});
    }
  }
  // Needs only an attached device, not sound_gate. When ax_trusted is set the entry is checked and
  // leads to settings; otherwise it asks to follow.
  if (m.chatgpt_installed && m.status && m.status->attached) {
    items.push_back(check("Follow ChatGPT",
                          m.ax_trusted ? MenuCommand::FollowSettings : MenuCommand::FollowChatgpt,
                          m.ax_trusted));
  }
  if (std::holds_alternative<UpdateState::Installing>(m.update_state.value)) {
    items.push_back(label("Updating Velmora…"));
  } else if (const auto* available = std::get_if<UpdateState::Available>(&m.update_state.value)) {
    items.push_back(item("Update " + available->version + "…", MenuCommand::Update));
  }
  // Splits the state lines above from the actions below.
  items.push_back({MenuItem::Separator{}});
  if (m.desktop_installed) items.push_back(item("Open Velmora", MenuCommand::OpenVelmora));
  if (m.cli_state == CliState::Ready) {
    if (std::holds_alternative<LogsState::Exporting>(m.logs_state.value)) {
      items.push_back(label("Exporting logs…"));
    } else {
      items.push_back(item("Export logs", MenuCommand::ExportLogs));
    }
  }
  // A saved or failed export stays shown whatever the CLI state is.
  if (const auto* saved = std::get_if<LogsState::Saved>(&m.logs_state.value)) {
    items.push_back(label("Saved to " + saved->shown));
  } else if (const auto* failed = std::get_if<LogsState::Failed>(&m.logs_state.value)) {
    items.push_back(label("Export failed: " + std::string(export_failure_reason(failed->failure))));
  }
  items.push_back(item("About", MenuCommand::About));
  items.push_back(item("Quit", MenuCommand::Quit));
  return items;
}

// Joins entries with " | " and skips separators. Label "Device ready" followed by a checked Sound
// gives "Device ready | Sound ✓". A submenu logs only its first checked child, as "Notifications:
// All", and is left out if none is checked.
std::string menu_log(std::span<const MenuItem> items) {
  std::string line;
  bool first = true;
  // first keeps the separator from appearing before the first piece.
  auto piece = [&](std::string_view text, std::string_view suffix = {}) {
    if (!first) line += " | ";
    first = false;
    line += text;
    line += suffix;
  };
  for (const MenuItem& entry : items) {
    if (const auto* l = std::get_if<MenuItem::Label>(&entry.value)) {
      // The exported file's path stays out of the log.
      piece(l->text.starts_with("Saved to ") ? std::string_view("Saved") : l->text);
    } else if (const auto* i = std::get_if<MenuItem::Item>(&entry.value)) {
      piece(i->label);
    } else if (const auto* c = std::get_if<MenuItem::Check>(&entry.value)) {
      piece(c->label, c->checked ? " ✓" : "");
    } else if (const auto* s = std::get_if<MenuItem::Submenu>(&entry.value)) {
      for (const MenuItem& child : s->items) {
        const auto* cc = std::get_if<MenuItem::Check>(&child.value);
        if (cc && cc->checked) {
          piece(s->label, ": " + cc->label);
          break;
        }
      }
    }
  }
  return line;
}

// Joins the known versions with " · ", e.g. "Device 2.1 · Velmora 0.9". The device part needs an
// attached status with fw. With neither version known the result is nullopt, not an empty string.
std::optional<std::string> about_credits(const Model& m) {
  std::string credits;
  if (m.status && m.status->attached && m.status->fw) credits = "Device " + *m.status->fw;
  if (m.cli_version) {
    if (!credits.empty()) credits += " · ";
    credits += "Velmora " + *m.cli_version;
  }
  if (credits.empty()) return std::nullopt;
  return credits;
}

}  // namespace velmora::core::model
