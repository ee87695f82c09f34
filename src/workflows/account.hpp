#pragma once
// The user's account through the companion CLI: one sign-in attempt ("login --json", read on a
// thread of its own, bounded in time, cancellable) and the question whether the user is signed
// in ("auth status --json").

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "cli/cli.hpp"
#include "cli/cli_types.hpp"
#include "core/types.hpp"

namespace velmora::workflows {

// Holds the attempt's Killer from the start of the child until one party takes it out; it is
// never refilled. Whoever takes it decides how the attempt ends.
struct KillerSlot {
  std::mutex mutex;
  std::optional<cli::Killer> killer;  // guarded by mutex
};

// Takes one report; may be called from the sign-in thread.
using LoginSink = std::function<void(core::LoginEvent)>;

// The handle of one running sign-in attempt. Dropping it neither cancels the attempt nor
// signals the child.
class Login {
 public:
  std::shared_ptr<KillerSlot> killer;
  std::shared_ptr<kit::Log> log;

  // Stops the child (SIGTERM, its group killed 5 s later unless reaped) and logs
  // "sign-in: cancelled", unless the attempt has already ended; then nothing at all. Returns at
  // once.
  void cancel() const;
};

// Starts "login --json" and its sign-in thread. within: the window for a result; grace: how
// long the thread keeps reading after the attempt has ended. The error is the child's start.
std::expected<Login, std::error_code> login_within(const cli::Cli& cli,
                                                   std::shared_ptr<kit::Log> log,
                                                   LoginSink on_event, cli::Duration within,
                                                   cli::Duration grace);

// Whether the user is signed in; nothing when the CLI gives no usable answer within 10 s.
std::optional<bool> auth_status(const cli::Cli& cli);
std::optional<bool> auth_status_within(const cli::Cli& cli, cli::Duration within);

namespace account {

inline constexpr auto stop_grace = std::chrono::seconds(5);
inline constexpr std::size_t text_chars = 200;
inline constexpr std::string_view did_not_finish = "Sign-in did not finish.";

// One report line of "login --json".
struct Line {
  struct AuthorizeUrl {
    std::string url;
    bool operator==(const AuthorizeUrl&) const = default;
  };
  struct Waiting {
    std::string message;
    bool operator==(const Waiting&) const = default;
  };
  struct Result {
    std::string status;
    std::optional<std::string> code;     // absent and null both read as none
    std::optional<std::string> message;  // likewise
    bool operator==(const Result&) const = default;
  };
  std::variant<AuthorizeUrl, Waiting, Result> value;
  bool operator==(const Line&) const = default;
};

// Nothing when the line breaks a reading rule: no single object, "type" missing, not a string
// or unknown, a key given twice, a variant's key of another JSON type.
std::optional<Line> read_line(std::string_view text);

// Reads report lines until the attempt ends (a result, the end of the window fixed at the
// start, the end of the output, or a cancel found in the slot), sending the reports.
void until_result(kit::Receiver<std::string>& lines, KillerSlot& slot, kit::Log& log,
                  const LoginSink& on_event, cli::Duration within);

// The "loggedIn" value of one line holding a sign-in state object.
std::optional<bool> read_status(std::string_view line);

// The answer of one "auth status --json" run: nothing unless it ended in time with code 0 and a
// line of its standard output (at most 65,536 bytes) holds a state object; the first one wins.
std::optional<bool> status_answer(const cli::Output& output);

}  // namespace account
}  // namespace velmora::workflows
