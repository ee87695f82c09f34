#pragma once
// The records that cross a JSON boundary (the page, the watch stream, the state file) and
// their readers and writers. Part of the module types; include "types.hpp" as usual.
// Kept apart from types.hpp and free of <expected> so the fuzzers, built with clang 14 whose
// view of libstdc++ 12 has no std::expected, can compile the readers on their own.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/names.hpp"

namespace velmora::core {

enum class Screen : std::uint8_t { Install, SignIn, Follow };
enum class Phase : std::uint8_t { Offer, Working, Browser, Failed };

// The fixed names of the records' values, one table per enum: the JSON writers and readers and
// the core's scenarios all look them up here.
inline constexpr auto screen_names = std::to_array<kit::Named<Screen>>({
    {Screen::Install, "install"},
    {Screen::SignIn, "sign_in"},
    {Screen::Follow, "follow"},
});
static_assert(kit::covers(screen_names, Screen::Follow));
inline constexpr auto phase_names = std::to_array<kit::Named<Phase>>({
    {Phase::Offer, "offer"},
    {Phase::Working, "working"},
    {Phase::Browser, "browser"},
    {Phase::Failed, "failed"},
});
static_assert(kit::covers(phase_names, Phase::Failed));

struct View {
  std::vector<std::string> lines;
  Screen screen = Screen::Install;
  Phase phase = Phase::Offer;
  bool operator==(const View&) const = default;
};

enum class Action : std::uint8_t { Retry, SignIn, Later, Cancel, Allow };
inline constexpr auto action_names = std::to_array<kit::Named<Action>>({
    {Action::Retry, "retry"},
    {Action::SignIn, "sign_in"},
    {Action::Later, "later"},
    {Action::Cancel, "cancel"},
    {Action::Allow, "allow"},
});
static_assert(kit::covers(action_names, Action::Allow));

enum class NotifyMode : std::uint8_t { Full, You, Unknown };
// The watch stream carries only "full" and "you"; "unknown" is how the tools write the rest.
inline constexpr auto notify_names = std::to_array<kit::Named<NotifyMode>>({
    {NotifyMode::Full, "full"},
    {NotifyMode::You, "you"},
    {NotifyMode::Unknown, "unknown"},
});
static_assert(kit::covers(notify_names, NotifyMode::Unknown));

struct DialStatus {
  bool attached = false;
  std::optional<std::string> updating;
  std::optional<std::string> fw;
  std::optional<std::string> hw;
  std::optional<std::string> board;
  std::optional<std::string> problem;
  std::optional<bool> muted;
  NotifyMode notify = NotifyMode::Unknown;
  bool operator==(const DialStatus&) const = default;
};

struct Saved {
  std::uint32_t version = 1;
  bool cli_seen = false;
  bool asked_sign_in = false;
  bool login_item = false;
  bool asked_follow = false;
  bool asked_ax = false;
  bool operator==(const Saved&) const = default;
};

inline std::string_view screen_name(Screen screen) { return kit::name_of(screen_names, screen); }
inline std::string_view phase_name(Phase phase) { return kit::name_of(phase_names, phase); }
inline std::string_view action_name(Action action) { return kit::name_of(action_names, action); }

// Compact JSON: {"screen":…,"phase":…,"lines":[…]}, or null for no view. Only the quotation
// mark, the backslash and U+0000..U+001F are escaped; bytes that are not UTF-8 become U+FFFD.
std::string write_view(const std::optional<View>& view);

// {"version":…,"cliSeen":…,"askedSignIn":…,"loginItem":…,"askedFollow":…,"askedAx":…}
std::string write_saved(const Saved& saved);

// One line of the watch stream without its line end; nothing when the line is not a status.
std::optional<DialStatus> read_status(std::string_view line);

// The state file's text; nothing when it is not a saved record. The version is not judged.
std::optional<Saved> read_saved(std::string_view text);

// The argument "action" of the command act, as a JSON value or as JSON text; nothing when
// it is not exactly one of the five names.
std::optional<Action> read_action(const nlohmann::json& value);
std::optional<Action> read_action_text(std::string_view text);

}  // namespace velmora::core
