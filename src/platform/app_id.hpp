#pragma once
// The application a window belongs to, by its freedesktop application id (the Linux form of a
// bundle identifier: the id of its desktop entry, the id GTK and Flatpak give it), found as
// desktop shells match windows to their entries.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop_entries.hpp"

namespace velmora::platform {

// What a window says of itself, each as read (none when absent or unusable).
struct WindowFacts {
  std::optional<std::string> gtk_application_id;  // _GTK_APPLICATION_ID
  std::optional<std::string> kde_desktop_file;    // _KDE_NET_WM_DESKTOP_FILE
  std::optional<std::string> wm_instance;         // WM_CLASS, its first part
  std::optional<std::string> wm_class;            // WM_CLASS, its second part
  std::optional<int> pid;                         // the process that owns the window
  bool operator==(const WindowFacts&) const = default;
};

// The Flatpak application id of a process, if it is one.
using FlatpakLookup = std::function<std::optional<std::string>(int pid)>;

// The process that owns a window: the one the X server tells (X-Resource's client ids, right
// also through a sandbox's own process numbering), else the one the window says (_NET_WM_PID),
// for a client the server cannot tell (one over TCP, a failed query). Each only when it is a
// process id (1 to INT_MAX).
std::optional<int> window_process(std::optional<std::uint32_t> server,
                                  std::optional<std::uint32_t> said);

// The first that gives one: the GTK application id; the live entry that
// _KDE_NET_WM_DESKTOP_FILE names (an id, with or without ".desktop", or an entry's path); the
// entry whose StartupWMClass is the WM_CLASS class, then the instance; the entry named after the
// class, then the instance, in lower case; the Flatpak id of the window's process. Otherwise the
// empty text, as for an application without a bundle identifier.
std::string application_id(const WindowFacts& window, const DesktopIndex& entries,
                           const FlatpakLookup& flatpak);

// The "name" of the [Application] group of <proc>/<pid>/root/.flatpak-info, the file Flatpak
// puts at the root of every sandbox (what the desktop portals read to know a sandboxed caller).
// The process decides what lies there: only a regular file is read, without waiting on it, and
// no link; `cut`, when given, is set when it goes on past first_group's limit.
std::optional<std::string> flatpak_app_id(const std::filesystem::path& proc, int pid,
                                          bool* cut = nullptr);

}  // namespace velmora::platform
