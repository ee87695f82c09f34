/*
 * Resolves a window's freedesktop application id by trying sources in a fixed order and returning
 * the first non-empty answer: the window's GTK id, the desktop entry KDE names, StartupWMClass
 * matches, lower-cased WM_CLASS names, and then the Flatpak id of its process. DesktopIndex
 * supplies every entry lookup. The Flatpak lookup is a function the caller passes in, so it may be
 * empty.
 */
#include "platform/app_id.hpp"

#include <algorithm>
#include <limits>

namespace velmora::platform {

namespace {

// An empty value counts as absent, so each later step tests a single optional.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Only A to Z are lowered, byte by byte, so the result does not depend on the locale and non-ASCII
// bytes pass through unchanged; "Foo" becomes "foo".
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

std::optional<std::string> named_entry(std::string_view name, const DesktopIndex& entries) {
  // A leading slash means a path, matched against the live entries' paths; otherwise "foo.desktop"
  // and "foo" both look up the id foo.
  if (name.starts_with('/')) return entries.at_path(std::filesystem::path(name));
  constexpr std::string_view suffix = ".desktop";
  if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return entries.find(name);
}

}  // namespace

std::optional<int> window_process(std::optional<std::uint32_t> server,
                                  std::optional<std::uint32_t> said) {
  // The server's number wins when usable; zero or anything above INT_MAX is skipped, so server 0
  // with said 1234 gives 1234.
  for (const auto pid : {server, said}) {
    if (pid && *pid > 0 && *pid <= static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
      return static_cast<int>(*pid);
    }
  }
  return std::nullopt;
}

std::string application_id(const WindowFacts& window, const DesktopIndex& entries,
                           const FlatpakLookup& flatpak) {
  if (auto id = given(window.gtk_application_id)) return *id;
  if (auto file = given(window.kde_desktop_file)) {
    if (auto id = named_entry(*file, entries)) return *id;
  }
  const auto wm_class = given(window.wm_class);
  const auto wm_instance = given(window.wm_instance);
  for (const auto& name : {wm_class, wm_instance}) {
    if (!name) continue;
    if (auto id = entries.by_startup_wm_class(*name)) return *id;
  }
  for (const auto& name : {wm_class, wm_instance}) {
    if (!name) continue;
    if (auto id = entries.find(ascii_lower(*name))) return *id;
  }
  // The lookup runs only for a positive pid and a non-empty function, and an empty id from it
  // counts as none.
  if (window.pid && *window.pid > 0 && flatpak) {
    if (auto id = given(flatpak(*window.pid))) return *id;
  }
  return {};
}

std::optional<std::string> flatpak_app_id(const std::filesystem::path& proc, int pid, bool* cut) {
  if (pid <= 0) return std::nullopt;
  // A link there would be followed from this process's root, not the sandbox's.
  const auto keys = first_group(proc / std::to_string(pid) / "root" / ".flatpak-info",
                                "Application", kit::Links::Refuse, cut);
  if (!keys) return std::nullopt;
  // A group without a name key, or with an empty one, gives no id.
  const auto name = keys->find("name");
  if (name == keys->end() || name->second.empty()) return std::nullopt;
  return name->second;
}

}  // namespace velmora::platform
