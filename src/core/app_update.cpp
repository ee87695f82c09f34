// The core's side of self-update and log export.

#include <algorithm>
#include <string>

#include "core/app.hpp"

namespace velmora::core {

namespace {
// Seconds of core time between update checks.
constexpr std::uint64_t check_interval = 60;
constexpr std::uint64_t backoff_cap = 3600;
}  // namespace

std::uint64_t update_backoff(std::uint32_t failures) {
  // 60 seconds shifted left by at most 6 and capped at an hour. For example, 0 failures give 60, 1
  // gives 120, 5 gives 1920, and 6 or more give 3840, capped to 3600.
  const std::uint64_t doubled = std::uint64_t{60} << std::min<std::uint32_t>(failures, 6);
  return std::min(doubled, backoff_cap);
}

bool App::relaunch_step(Effects& out) {
  // Only once nothing the user or the CLI is in the middle of would be cut off.
  if (!relaunch_pending || model.cli_state == CliState::Installing || sign_in_flow ||
      keepalive.starting || shown) {
    return false;
  }
  // Cleared before the effects are pushed, so exactly one Relaunch is emitted.
  relaunch_pending = false;
  stop_watch(out);
  push(out, Effect::Relaunch{});
  return true;
}

void App::update_check_step(Effects& out) {
  // The first tick always checks; distance() treats a clock set back like time passing.
  const bool due = !update_checked_at || distance(*update_checked_at, now) >= check_interval;
  if (!due || model.cli_state == CliState::Installing || sign_in_flow || update_busy) return;
  update_checked_at = now;
  // Blocks further checks until the answer clears it. After InstallUpdate it stays set unless
  // UpdateFailed clears it, so no checks run before the relaunch.
  update_busy = true;
  push(out, Effect::CheckUpdate{});
}

void App::on(Event::UpdateFound event, Effects& out) {
  if (!event.version) {
    update_busy = false;
    update_found.reset();
    model.update_state.value = UpdateState::Idle{};
    return;
  }
  const std::string& version = *event.version;
  // A version that failed recently is skipped. For example, 2 failures at 1000 allow a retry only
  // from 1240.
  if (failed_version == version && distance(now, failed_at) < update_backoff(update_failures)) {
    update_busy = false;
    return;
  }
  if (update_found != version) push(out, Effect::Log{"update: found " + version});
  const auto* available = std::get_if<UpdateState::Available>(&model.update_state.value);
  // An Available state for the same version keeps showing while the retry runs, instead of
  // switching to Installing.
  if (!available || available->version != version) {
    model.update_state.value = UpdateState::Installing{};
  }
  update_found = version;
  push(out, Effect::InstallUpdate{});
}

void App::on(Event::UpdateInstalled, Effects& out) {
  if (update_found) push(out, Effect::Log{"update: installed " + *update_found});
  model.update_state.value = UpdateState::Idle{};
  relaunch_pending = true;
}

void App::on(Event::UpdateFailed event, Effects& out) {
  update_busy = false;
  if (event.failure == UpdateFailure::NotWritable) {
    if (!update_found) return;
    // Logged once per version, however many checks hit it.
    if (not_writable_logged != update_found) push(out, Effect::Log{"update: skipped not-writable"});
    not_writable_logged = update_found;
    model.update_state.value = UpdateState::Available{*update_found};
    return;
  }
  push(out, Effect::Log{"update: failed " + std::string(update_failure_word(event.failure))});
  // Only these three failures count toward the back-off; other failures leave it unchanged.
  const bool counts = event.failure == UpdateFailure::Download ||
                      event.failure == UpdateFailure::Signature ||
                      event.failure == UpdateFailure::Install;
  if (counts && update_found) {
    // A different version restarts the count at 1.
    update_failures = failed_version == update_found ? update_failures + 1 : 1;
    failed_at = now;
    failed_version = update_found;
  }
  if (std::holds_alternative<UpdateState::Installing>(model.update_state.value)) {
    model.update_state.value = UpdateState::Idle{};
  }
}

void App::export_logs(Effects& out) {
  if (model.cli_state != CliState::Ready ||
      std::holds_alternative<LogsState::Exporting>(model.logs_state.value)) {
    return;
  }
  model.logs_state.value = LogsState::Exporting{};
  push(out, Effect::ExportLogs{});
}

void App::on(Event::LogsExported event, Effects& out) {
  if (event.result) {
    model.logs_state.value = LogsState::Saved{std::move(event.result->shown)};
    push(out, Effect::Reveal{std::move(event.result->reveal)});
    push(out, Effect::Log{"logs: exported"});
    return;
  }
  model.logs_state.value = LogsState::Failed{event.result.error()};
  push(out, Effect::Log{"logs: export failed: " +
                        std::string(export_failure_reason(event.result.error()))});
}

}  // namespace velmora::core
