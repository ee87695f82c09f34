#include "core/types.hpp"

#include <array>

namespace velmora::core {

namespace {
constexpr std::array<std::string_view, menu_command_count> menu_ids = {
    "install",     "sign_in",        "sound_on",        "sound_off", "notify_full",
    "notify_you",  "update",         "open_velmora",    "about",     "quit",
    "export_logs", "follow_chatgpt", "follow_settings",
};
}  // namespace

std::string_view menu_id(MenuCommand command) {
  const auto index = static_cast<std::size_t>(command);
  return index < menu_ids.size() ? menu_ids[index] : std::string_view{};
}

std::optional<MenuCommand> menu_command_of(std::string_view id) {
  for (std::size_t i = 0; i < menu_ids.size(); ++i) {
    if (menu_ids[i] == id) return static_cast<MenuCommand>(i);
  }
  return std::nullopt;
}

std::string_view update_failure_word(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::Check:
      return "check";
    case UpdateFailure::Download:
      return "download";
    case UpdateFailure::Signature:
      return "signature";
    case UpdateFailure::Install:
      return "install";
    case UpdateFailure::NotWritable:
      return "";
  }
  return "";
}

std::string_view export_failure_reason(ExportFailure failure) {
  switch (failure) {
    case ExportFailure::TimedOut:
      return "timed out";
    case ExportFailure::NoAnswer:
      return "Velmora did not answer";
    case ExportFailure::NoFile:
      return "no file";
  }
  return "";
}

}  // namespace velmora::core
