/*
 * Keep-alive decisions, made on each tick. After the watch exits with code 1 or 4, it waits 60
 * seconds and restarts the watch. After a single failure it restarts the watch at once. After
 * repeated failures it starts the service during seconds 10–19 of a minute, at most once per
 * minute and only while the desktop app is not running.
 */
#include "core/keepalive.hpp"

namespace velmora::core {

namespace {
constexpr std::uint64_t exited_wait = 60;  // the CLI is updating itself: give it a minute
constexpr std::uint64_t recent_window = 15;
constexpr std::uint64_t window_first_second = 10;
constexpr std::uint64_t window_last_second = 19;
}  // namespace

std::optional<KeepAliveStep> KeepAlive::tick(std::uint64_t now, bool desktop_running) {
  // Nothing is decided while a service start is awaiting Started.
  if (starting) return std::nullopt;
  switch (state) {
    case KeepAliveState::Idle:
    case KeepAliveState::Stopped:
      return std::nullopt;
    case KeepAliveState::WatchExited:
      // A clock set back counts as the wait being over.
      if (now < since || now - since >= exited_wait) {
        state = KeepAliveState::Idle;
        return KeepAliveStep::RestartWatch;
      }
      return std::nullopt;
    case KeepAliveState::WatchFailed:
      break;
  }
  // The first failure in a row is retried at once, without a service start.
  if (failures <= 1) {
    state = KeepAliveState::Idle;
    return KeepAliveStep::RestartWatch;
  }
  const std::uint64_t minute = now / 60;
  const std::uint64_t second = now % 60;
  const bool in_window = second >= window_first_second && second <= window_last_second;
  const bool new_minute = !last_minute || *last_minute != minute;
  // Within 15 seconds of the watch ending; a clock set back counts as not recent.
  const bool recent = now >= since && now - since < recent_window;
  if (in_window && new_minute && !desktop_running) {
    starting = true;
    last_minute = minute;
    return KeepAliveStep::StartDevice;
  }
  // Outside a start window, the watch is restarted once 15 seconds have passed, instead of waiting
  // for the next window.
  if (!recent) {
    state = KeepAliveState::Idle;
    return KeepAliveStep::RestartWatch;
  }
  if (in_window && new_minute) {
    last_minute = minute;
    return KeepAliveStep::DesktopRuns;
  }
  return std::nullopt;
}

bool KeepAlive::watch_ended(std::optional<std::int32_t> code, std::uint64_t now) {
  const ServiceState before = outcome;
  if (state == KeepAliveState::Stopped) return false;
  since = now;
  // Exit codes 1 and 4 are treated as the service updating, not as failures.
  if (code && (*code == 1 || *code == 4)) {
    state = KeepAliveState::WatchExited;
    failures = 0;
    outcome = ServiceState::Updating;
  } else {
    state = KeepAliveState::WatchFailed;
    ++failures;
    outcome = last_start_ok ? ServiceState::Stopped : ServiceState::Starting;
  }
  // True only on the change into Stopped, so the line is logged once per failure streak.
  return outcome == ServiceState::Stopped && before != ServiceState::Stopped;
}

void KeepAlive::started(bool ok) {
  starting = false;
  failures = 0;
  last_start_ok = ok;
  state = KeepAliveState::Idle;
}

void KeepAlive::status() {
  failures = 0;
  last_start_ok = false;
  outcome = ServiceState::Running;
}

void KeepAlive::start_now(std::uint64_t now) {
  starting = true;
  last_minute = now / 60;
}

void KeepAlive::reset() { *this = KeepAlive{}; }

void KeepAlive::stop() { state = KeepAliveState::Stopped; }

}  // namespace velmora::core
