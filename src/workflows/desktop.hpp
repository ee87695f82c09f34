#pragma once
// The app's two links to the rest of the desktop: whether the maker's desktop app is installed
// or running, and the opener that hands URLs, the desktop app and folders to the desktop.
//
// The opener takes the argument lists of the macOS "open" command and gives each its Linux
// meaning: a URL is opened with xdg-open; "-b" and an application identifier launch that
// application's desktop entry (gio launch); "-R" and a path open the folder holding the path;
// the Accessibility settings of macOS have no counterpart here and are refused. "/usr/bin/open"
// is never run: on Debian that name can belong to a program that runs its argument as a
// command.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kit/env.hpp"
#include "kit/log_clock.hpp"
#include "platform/workspace.hpp"

namespace velmora::workflows {

class DesktopApp {
 public:
  virtual ~DesktopApp() = default;
  virtual bool running() const = 0;
  virtual bool installed() const = 0;
};

class SystemDesktopApp final : public DesktopApp {
 public:
  // Asks the session's workspace, made or shared as platform::shared_workspace says, and the
  // XDG folders the environment names.
  SystemDesktopApp(std::shared_ptr<kit::Log> log, const kit::EnvReader& var);
  SystemDesktopApp(std::shared_ptr<platform::Workspace> workspace, kit::EnvReader var);
  // An application of the desktop app's identifier runs in the session.
  bool running() const override;
  // A desktop entry for the desktop app's identifier in the XDG application folders.
  bool installed() const override;

 private:
  std::shared_ptr<platform::Workspace> workspace_;
  kit::EnvReader var_;
};

namespace desktop {

// The maker's desktop app.
inline constexpr std::string_view app_id = "ai.ostrevalde.velmora";
// The macOS address of the Accessibility pane of the system settings.
inline constexpr std::string_view accessibility_settings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// The desktop entry of the identifier in the XDG application folders (platform::entry_for): the
// first found in the folders' order; none when that one is hidden (deleted) or no application.
std::optional<std::filesystem::path> entry_for(std::string_view id, const kit::EnvReader& var);

// The programs the opener runs, and where it looks for desktop entries.
struct Programs {
  std::filesystem::path open = "/usr/bin/xdg-open";
  std::filesystem::path launch = "/usr/bin/gio";  // with "launch" and the entry's path
  kit::EnvReader var;                             // null: the process's environment
};

// The "open" arguments that reveal a file: for "macos", "-R" and the path; for any other
// system, the path's parent folder (the path itself when it has none).
std::vector<std::string> reveal_args(std::string_view system, std::string_view path);

// The Linux command for macOS "open" arguments. Errors: "entity not found" for an identifier
// without a desktop entry, "unsupported" for the Accessibility settings, "invalid input
// parameter" for any other shape.
std::expected<std::vector<std::string>, std::error_code> command_for(
    const Programs& programs, const std::vector<std::string>& args);

// Starts the command for args (standard streams on the null device and no other descriptor,
// the app's environment and process group) under the spawn lock; a reaper thread, started first,
// reaps it and logs how it ended ("open: exit N", "open: killed by a signal"). When no thread can
// be had, nothing starts and that is the error. Success means only that it started. What it
// opens for the user (a browser, the desktop app) is not the app's: it is never signalled.
std::expected<void, std::error_code> run_open(const std::vector<std::string>& args,
                                              std::shared_ptr<kit::Log> log);
std::expected<void, std::error_code> run_open_with(const Programs& programs,
                                                   const std::vector<std::string>& args,
                                                   std::shared_ptr<kit::Log> log);

}  // namespace desktop
}  // namespace velmora::workflows
