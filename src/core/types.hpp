#pragma once
// The shared vocabulary: the core's inputs and outputs, menu entries, sign-in reports; what the
// window shows, the device's status and the saved flags come with their JSON forms from
// types_json.hpp. Plain values only. Log and Clock are in kit/log_clock.hpp; a CLI run's Output
// is in cli/cli_types.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types_json.hpp"
#include "kit/log_clock.hpp"
#include "kit/names.hpp"

namespace velmora::core {

enum class MenuCommand : std::uint8_t {
  Install,
  SignIn,
  SoundOn,
  SoundOff,
  NotifyFull,
  NotifyYou,
  Update,
  OpenVelmora,
  About,
  Quit,
  ExportLogs,
  FollowChatgpt,
  FollowSettings,
};
// The id of each command's menu item: the text the native menu carries and gives back.
inline constexpr auto menu_ids = std::to_array<kit::Named<MenuCommand>>({
    {MenuCommand::Install, "install"},
    {MenuCommand::SignIn, "sign_in"},
    {MenuCommand::SoundOn, "sound_on"},
    {MenuCommand::SoundOff, "sound_off"},
    {MenuCommand::NotifyFull, "notify_full"},
    {MenuCommand::NotifyYou, "notify_you"},
    {MenuCommand::Update, "update"},
    {MenuCommand::OpenVelmora, "open_velmora"},
    {MenuCommand::About, "about"},
    {MenuCommand::Quit, "quit"},
    {MenuCommand::ExportLogs, "export_logs"},
    {MenuCommand::FollowChatgpt, "follow_chatgpt"},
    {MenuCommand::FollowSettings, "follow_settings"},
});
static_assert(kit::covers(menu_ids, MenuCommand::FollowSettings));

struct MenuItem {
  struct Label {
    std::string text;
    bool operator==(const Label&) const = default;
  };
  struct Item {
    std::string label;
    MenuCommand command;
    bool operator==(const Item&) const = default;
  };
  struct Check {
    std::string label;
    MenuCommand command;
    bool checked = false;
    bool operator==(const Check&) const = default;
  };
  struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
    bool operator==(const Submenu& other) const;
  };
  struct Separator {
    bool operator==(const Separator&) const = default;
  };
  std::variant<Label, Item, Check, Submenu, Separator> value;
  bool operator==(const MenuItem&) const = default;
};
inline bool MenuItem::Submenu::operator==(const Submenu& other) const {
  return label == other.label && items == other.items;
}

struct LoginEvent {
  struct Browser {
    std::string url;
    bool operator==(const Browser&) const = default;
  };
  struct Waiting {
    std::string text;
    bool operator==(const Waiting&) const = default;
  };
  // Absent failure text means success.
  struct Done {
    std::optional<std::string> failure;
    bool operator==(const Done&) const = default;
  };
  std::variant<Browser, Waiting, Done> value;
  bool operator==(const LoginEvent&) const = default;
};

enum class UpdateFailure : std::uint8_t { Check, Download, Signature, Install, NotWritable };
// Each failure's name, which is also the word the core logs after "update: failed ".
inline constexpr auto update_failure_names = std::to_array<kit::Named<UpdateFailure>>({
    {UpdateFailure::Check, "check"},
    {UpdateFailure::Download, "download"},
    {UpdateFailure::Signature, "signature"},
    {UpdateFailure::Install, "install"},
    {UpdateFailure::NotWritable, "not_writable"},
});
static_assert(kit::covers(update_failure_names, UpdateFailure::NotWritable));

enum class ExportFailure : std::uint8_t { TimedOut, NoAnswer, NoFile };
// Each failure's name; the log and the menu give its reason instead (export_failure_reason).
inline constexpr auto export_failure_names = std::to_array<kit::Named<ExportFailure>>({
    {ExportFailure::TimedOut, "timed_out"},
    {ExportFailure::NoAnswer, "no_answer"},
    {ExportFailure::NoFile, "no_file"},
});
static_assert(kit::covers(export_failure_names, ExportFailure::NoFile));

// A finished log export: the path to reveal and the path text to show.
struct ExportedLogs {
  std::string reveal;
  std::string shown;
  bool operator==(const ExportedLogs&) const = default;
};

struct Event {
  struct Tick {
    std::uint64_t now = 0;
    bool desktop_running = false;
    bool operator==(const Tick&) const = default;
  };
  struct TrayOpened {
    std::uint64_t now = 0;
    bool desktop_installed = false;
    bool operator==(const TrayOpened&) const = default;
  };
  struct CliFound {
    bool found = false;
    bool operator==(const CliFound&) const = default;
  };
  struct Status {
    DialStatus status;
    bool operator==(const Status&) const = default;
  };
  // No code when the child ended by a signal or failed to start.
  struct WatchEnded {
    std::optional<std::int32_t> code;
    bool operator==(const WatchEnded&) const = default;
  };
  struct Started {
    bool ok = false;
    bool operator==(const Started&) const = default;
  };
  // One of the install's progress phrases; owned, as the event crosses threads.
  struct InstallStep {
    std::string phrase;
    bool operator==(const InstallStep&) const = default;
  };
  // On failure, the lines to show.
  struct Installed {
    bool ok = false;
    std::vector<std::string> lines;
    bool operator==(const Installed&) const = default;
  };
  struct SignedInStatus {
    std::optional<bool> signed_in;
    bool operator==(const SignedInStatus&) const = default;
  };
  struct CliVersion {
    std::optional<std::string> version;
    bool operator==(const CliVersion&) const = default;
  };
  struct Login {
    LoginEvent event;
    bool operator==(const Login&) const = default;
  };
  struct LoginItemRegistered {
    bool ok = false;
    bool operator==(const LoginItemRegistered&) const = default;
  };
  struct Menu {
    MenuCommand command;
    bool operator==(const Menu&) const = default;
  };
  struct Act {
    Action action;
    bool operator==(const Act&) const = default;
  };
  struct WindowClosed {
    bool operator==(const WindowClosed&) const = default;
  };
  struct UpdateFound {
    std::optional<std::string> version;
    bool operator==(const UpdateFound&) const = default;
  };
  struct UpdateInstalled {
    bool operator==(const UpdateInstalled&) const = default;
  };
  struct UpdateFailed {
    UpdateFailure failure;
    bool operator==(const UpdateFailed&) const = default;
  };
  struct LogsExported {
    std::expected<ExportedLogs, ExportFailure> result;
    bool operator==(const LogsExported&) const = default;
  };
  struct ChatgptAccess {
    bool ax_trusted = false;
    bool chatgpt_installed = false;
    bool operator==(const ChatgptAccess&) const = default;
  };
  struct AskFollow {
    bool operator==(const AskFollow&) const = default;
  };

  std::variant<Tick, TrayOpened, CliFound, Status, WatchEnded, Started, InstallStep, Installed,
               SignedInStatus, CliVersion, Login, LoginItemRegistered, Menu, Act, WindowClosed,
               UpdateFound, UpdateInstalled, UpdateFailed, LogsExported, ChatgptAccess, AskFollow>
      value;
  bool operator==(const Event&) const = default;
};

struct Effect {
  struct FindCli {
    bool operator==(const FindCli&) const = default;
  };
  struct StartWatch {
    bool operator==(const StartWatch&) const = default;
  };
  struct StopWatch {
    bool operator==(const StopWatch&) const = default;
  };
  struct StartDevice {
    bool operator==(const StartDevice&) const = default;
  };
  struct InstallCli {
    bool operator==(const InstallCli&) const = default;
  };
  struct CheckSignedIn {
    bool operator==(const CheckSignedIn&) const = default;
  };
  struct CheckCliVersion {
    bool operator==(const CheckCliVersion&) const = default;
  };
  struct SignIn {
    bool operator==(const SignIn&) const = default;
  };
  struct CancelSignIn {
    bool operator==(const CancelSignIn&) const = default;
  };
  struct Sound {
    bool on = false;
    bool operator==(const Sound&) const = default;
  };
  // true for "you", false for "full".
  struct Notify {
    bool you = false;
    bool operator==(const Notify&) const = default;
  };
  struct OpenUrl {
    std::string url;
    bool operator==(const OpenUrl&) const = default;
  };
  struct OpenDesktopApp {
    bool operator==(const OpenDesktopApp&) const = default;
  };
  struct RegisterLoginItem {
    bool operator==(const RegisterLoginItem&) const = default;
  };
  struct Save {
    Saved saved;
    bool operator==(const Save&) const = default;
  };
  struct Log {
    std::string line;
    bool operator==(const Log&) const = default;
  };
  struct CheckUpdate {
    bool operator==(const CheckUpdate&) const = default;
  };
  struct InstallUpdate {
    bool operator==(const InstallUpdate&) const = default;
  };
  struct Menu {
    std::vector<MenuItem> items;
    bool operator==(const Menu&) const = default;
  };
  // No view means hide the window.
  struct Show {
    std::optional<View> view;
    bool operator==(const Show&) const = default;
  };
  struct About {
    std::optional<std::string> credits;
    bool operator==(const About&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  struct Relaunch {
    bool operator==(const Relaunch&) const = default;
  };
  struct ExportLogs {
    bool operator==(const ExportLogs&) const = default;
  };
  struct Reveal {
    std::string path;
    bool operator==(const Reveal&) const = default;
  };
  struct PromptAccessibility {
    bool operator==(const PromptAccessibility&) const = default;
  };
  struct OpenAccessibilitySettings {
    bool operator==(const OpenAccessibilitySettings&) const = default;
  };

  std::variant<FindCli, StartWatch, StopWatch, StartDevice, InstallCli, CheckSignedIn,
               CheckCliVersion, SignIn, CancelSignIn, Sound, Notify, OpenUrl, OpenDesktopApp,
               RegisterLoginItem, Save, Log, CheckUpdate, InstallUpdate, Menu, Show, About, Quit,
               Relaunch, ExportLogs, Reveal, PromptAccessibility, OpenAccessibilitySettings>
      value;
  bool operator==(const Effect&) const = default;
};

inline std::string_view menu_id(MenuCommand command) { return kit::name_of(menu_ids, command); }
// Exact match of one of the 13 ids; anything else is no command.
inline std::optional<MenuCommand> menu_command_of(std::string_view id) {
  return kit::value_of(menu_ids, id);
}
// The word after "update: failed ": the failure's name; NotWritable has none (empty).
std::string_view update_failure_word(UpdateFailure failure);
// The text after "logs: export failed: " and in the menu.
std::string_view export_failure_reason(ExportFailure failure);

}  // namespace velmora::core
