#pragma once
// The records that cross a JSON boundary (the page, the watch stream, the state file) and
// their readers and writers. Part of the module types; include "types.hpp" as usual.
// Kept apart from types.hpp and free of <expected> so the fuzzers, built with clang 14 whose
// view of libstdc++ 12 has no std::expected, can compile the readers on their own.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

enum class Screen : std::uint8_t { Install, SignIn, Follow };
enum class Phase : std::uint8_t { Offer, Working, Browser, Failed };

struct View {
  std::vector<std::string> lines;
  Screen screen = Screen::Install;
  Phase phase = Phase::Offer;
  bool operator==(const View&) const = default;
};

enum class Action : std::uint8_t { Retry, SignIn, Later, Cancel, Allow };

enum class NotifyMode : std::uint8_t { Full, You, Unknown };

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

// The fixed names of the records' values.
std::string_view screen_name(Screen screen);
std::string_view phase_name(Phase phase);
std::string_view action_name(Action action);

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
