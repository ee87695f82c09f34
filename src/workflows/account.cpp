// Sign-in and sign-in state. The killer slot's lock is the only lock here: the sign-in thread
// holds it while it acts on one received line (log line and report included), never while it
// waits; a cancel holds it while it stops the child. So no report follows a cancel, and no
// "sign-in: cancelled" follows an attempt that has ended.

#include "workflows/account.hpp"

#include <thread>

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
