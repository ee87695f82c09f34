// Sign-in and sign-in state. The killer slot's lock is the only lock here: the sign-in thread
// holds it while it acts on one received line (log line and report included), never while it
// waits; a cancel holds it while it stops the child. So no report follows a cancel, and no
// "sign-in: cancelled" follows an attempt that has ended.

#include "workflows/account.hpp"

#include <array>
#include <thread>

#include "cli/json_line.hpp"
#include "kit/text.hpp"
#include "kit/thread.hpp"
#include "url/url.hpp"

namespace velmora::workflows {

namespace {

using SteadyClock = std::chrono::steady_clock;

using kit::deadline_after;

core::LoginEvent done(std::optional<std::string> failure) {
  return core::LoginEvent{core::LoginEvent::Done{std::move(failure)}};
}

void sign_in_thread(cli::Child child, std::shared_ptr<KillerSlot> slot,
                    std::shared_ptr<kit::Log> log, LoginSink on_event, cli::Duration within,
                    cli::Duration grace) {
  account::until_result(child.lines, *slot, *log, on_event, within);
  // The drain: whatever the child still prints changes nothing, but reading it keeps the child
  // from blocking on a full pipe while it finishes.
  const auto second = deadline_after(grace);
  while (child.lines.recv_until(second)) {
  }
  (void)child.exit_code_until(second);
}

}  // namespace

void Login::cancel() const {
  std::lock_guard lock(killer->mutex);
  if (!killer->killer) return;
  const cli::Killer taken = *killer->killer;
  killer->killer.reset();
  taken.stop(account::stop_grace);
  log->line("sign-in: cancelled");
}

std::expected<Login, std::error_code> login_within(const cli::Cli& cli,
                                                   std::shared_ptr<kit::Log> log,
                                                   LoginSink on_event, cli::Duration within,
                                                   cli::Duration grace) {
  auto child = cli.spawn({"login", "--json"});
  if (!child) return std::unexpected(child.error());
  auto slot = std::make_shared<KillerSlot>();
  slot->killer = child->killer();
  if (const auto error = kit::start_detached(sign_in_thread, std::move(*child), slot, log,
                                             std::move(on_event), within, grace)) {
    // Nobody would read the child or end it: it goes now, and the caller reports the failure.
    std::lock_guard lock(slot->mutex);
    if (slot->killer) slot->killer->kill();
    slot->killer.reset();
    return std::unexpected(error);
  }
  return Login{std::move(slot), std::move(log)};
}

std::optional<bool> auth_status(const cli::Cli& cli) {
  return auth_status_within(cli, std::chrono::seconds(10));
}

std::optional<bool> auth_status_within(const cli::Cli& cli, cli::Duration within) {
  const auto output = cli.run({"auth", "status", "--json"}, within);
  if (!output) return std::nullopt;
  return account::status_answer(*output);
}

namespace account {

namespace {

constexpr std::array<std::string_view, 5> line_keys = {"type", "url", "message", "status", "code"};
enum LineKey : std::size_t { Type, Url, Message, Status, Code };

// A required string; nothing when absent or of another type.
std::optional<std::string> required_text(const cli::json_line::Fields& fields, LineKey key) {
  const auto& value = fields.values[key];
  if (!value || value->kind != cli::json_line::Kind::String) return std::nullopt;
  return value->text;
}

// An optional string or null: false when given with another type.
bool optional_text(const cli::json_line::Fields& fields, LineKey key,
                   std::optional<std::string>& out) {
  const auto& value = fields.values[key];
  if (!value || value->kind == cli::json_line::Kind::Null) return true;
  if (value->kind != cli::json_line::Kind::String) return false;
  out = value->text;
  return true;
}

}  // namespace

std::optional<Line> read_line(std::string_view text) {
  const auto fields = cli::json_line::read_object(text, line_keys);
  if (!fields || fields->repeated) return std::nullopt;
  const auto type = required_text(*fields, Type);
  if (!type) return std::nullopt;
  if (*type == "authorize_url") {
    auto url = required_text(*fields, Url);
    if (!url) return std::nullopt;
    return Line{Line::AuthorizeUrl{std::move(*url)}};
  }
  if (*type == "waiting") {
    auto message = required_text(*fields, Message);
    if (!message) return std::nullopt;
    return Line{Line::Waiting{std::move(*message)}};
  }
  if (*type == "result") {
    Line::Result result;
    auto status = required_text(*fields, Status);
    if (!status) return std::nullopt;
    result.status = std::move(*status);
    if (!optional_text(*fields, Code, result.code)) return std::nullopt;
    if (!optional_text(*fields, Message, result.message)) return std::nullopt;
    return Line{std::move(result)};
  }
  return std::nullopt;
}

void until_result(kit::Receiver<std::string>& lines, KillerSlot& slot, kit::Log& log,
                  const LoginSink& on_event, cli::Duration within) {
  const auto deadline = deadline_after(within);
  for (;;) {
    auto received = lines.recv_until(deadline);
    std::lock_guard lock(slot.mutex);
    if (!slot.killer) return;  // cancelled: silently, whatever just arrived
    if (!received) {
      if (received.error() == kit::RecvError::Timeout) slot.killer->stop(stop_grace);
      log.line("sign-in: no result");
      slot.killer.reset();
      on_event(done(std::string(did_not_finish)));
      return;
    }
    const auto line = read_line(*received);
    if (!line) continue;
    if (const auto* authorize = std::get_if<Line::AuthorizeUrl>(&line->value)) {
      const auto url = url::parse(authorize->url);
      // Only a page on an https host goes to the browser; the log never sees the query, the
      // fragment, the user's name or password, or the port.
      if (!url || url->scheme != "https") continue;
      log.line("sign-in: browser https://" + url->host.value_or("") + url->pathname());
      on_event(core::LoginEvent{core::LoginEvent::Browser{url->href()}});
    } else if (const auto* waiting = std::get_if<Line::Waiting>(&line->value)) {
      log.line("sign-in: waiting");
      on_event(core::LoginEvent{
          core::LoginEvent::Waiting{kit::first_chars(waiting->message, text_chars)}});
    } else {
      const auto& result = std::get<Line::Result>(line->value);
      std::optional<std::string> failure;
      if (result.status == "success") {
        log.line("sign-in: result success");
      } else {
        log.line(result.code ? "sign-in: result error " + *result.code : "sign-in: result error");
        failure = result.message && !cli::trim(*result.message).empty()
                      ? kit::first_chars(*result.message, text_chars)
                      : std::string(did_not_finish);
      }
      slot.killer.reset();
      on_event(done(std::move(failure)));
      return;
    }
  }
}

std::optional<bool> read_status(std::string_view line) {
  static constexpr std::array<std::string_view, 1> keys = {"loggedIn"};
  const auto fields = cli::json_line::read_object(line, keys);
  if (!fields || fields->counts[0] != 1) return std::nullopt;
  const auto& value = fields->values[0];
  if (!value || value->kind != cli::json_line::Kind::Bool) return std::nullopt;
  return value->boolean;
}

std::optional<bool> status_answer(const cli::Output& output) {
  if (output.timed_out || output.code != 0) return std::nullopt;
  for (const auto line : kit::split_lines(output.stdout_text)) {
    if (line.size() > cli::max_line_bytes) continue;
    if (const auto answer = read_status(line)) return answer;
  }
  return std::nullopt;
}

}  // namespace account
}  // namespace velmora::workflows
