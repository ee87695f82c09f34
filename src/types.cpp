/*
 * Gives the enums their words and maps menu commands to string ids both ways; SystemClock reports
 * whole seconds since the epoch.
 */
#include "types.hpp"

#include <array>
#include <chrono>

namespace velmora {

namespace {
// Indexed by MenuCommand's value, so the order must follow the enum; menu_command_count fixes the
// size.
constexpr std::array<std::string_view, menu_command_count> menu_ids = {
    "install",      "sign_in", "sound_on", "sound_off",   "notify_full",
    "notify_you",   "update",  "open_velmora", "about",   "quit",
    "export_logs",  "follow_chatgpt", "follow_settings",
};
}  // namespace

std::uint64_t SystemClock::now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch yields 0 instead of wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string_view screen_name(Screen screen) {
  switch (screen) {
    case Screen::Install: return "install";
    case Screen::SignIn: return "sign_in";
    case Screen::Follow: return "follow";
  }
  // Reached only by a value outside the enumerators, which gets an empty name.
  return "";
}

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Offer: return "offer";
    case Phase::Working: return "working";
    case Phase::Browser: return "browser";
    case Phase::Failed: return "failed";
  }
  return "";
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Retry: return "retry";
    case Action::SignIn: return "sign_in";
    case Action::Later: return "later";
    case Action::Cancel: return "cancel";
    case Action::Allow: return "allow";
  }
  return "";
}

std::string_view menu_id(MenuCommand command) {
  const auto index = static_cast<std::size_t>(command);
  // An index past the table gives an empty view instead of reading out of bounds.
  return index < menu_ids.size() ? menu_ids[index] : std::string_view{};
}

// The inverse of menu_id by a scan of the table; an unknown id gives nullopt.
std::optional<MenuCommand> menu_command_of(std::string_view id) {
  for (std::size_t i = 0; i < menu_ids.size(); ++i) {
    if (menu_ids[i] == id) return static_cast<MenuCommand>(i);
  }
  return std::nullopt;
}

std::string_view update_failure_word(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::Check: return "check";
    case UpdateFailure::Download: return "download";
    case UpdateFailure::Signature: return "signature";
    case UpdateFailure::Install: return "install";
    // NotWritable has no word and returns the same empty view as an unknown value.
    case UpdateFailure::NotWritable: return "";
  }
  return "";
}

std::string_view export_failure_reason(ExportFailure failure) {
  switch (failure) {
    case ExportFailure::TimedOut: return "timed out";
    case ExportFailure::NoAnswer: return "Velmora did not answer";
    case ExportFailure::NoFile: return "no file";
  }
  return "";
}

}  // namespace velmora
