#pragma once
// Keep-alive of the CLI's service: when a failed watch is restarted at once, waited for, or
// preceded by a service start, and the one-word judgement the menu's first line shows.

#include <cstdint>
#include <optional>

namespace velmora::core {

enum class KeepAliveState : std::uint8_t { Idle, WatchFailed, WatchExited, Stopped };

enum class ServiceState : std::uint8_t { Starting, Running, Stopped, Updating };

enum class KeepAliveStep : std::uint8_t { RestartWatch, StartDevice, DesktopRuns };

struct KeepAlive {
  // Minute number (Unix seconds / 60) of the last service start, or of the last decision not
  // to start because the desktop app runs.
  std::optional<std::uint64_t> last_minute;
  KeepAliveState state = KeepAliveState::Idle;
  // The core's time when the watch last ended (WatchFailed, WatchExited).
  std::uint64_t since = 0;
  std::uint32_t failures = 0;
  // A service start was requested and has not reported back.
  bool starting = false;
  bool last_start_ok = false;
  ServiceState outcome = ServiceState::Starting;

  bool operator==(const KeepAlive&) const = default;

  // The decision at each tick while the CLI is ready.
  std::optional<KeepAliveStep> tick(std::uint64_t now, bool desktop_running);

  // The watch ended (no code: signal or failed start). True when the line
  // "keep-alive: the start changed nothing" is due.
  bool watch_ended(std::optional<std::int32_t> code, std::uint64_t now);
  // The service start reported back.
  void started(bool ok);
  // A status report arrived.
  void status();
  // A service start made at once, without waiting for a tick (after an install).
  void start_now(std::uint64_t now);
  // The CLI was (re)found: forget everything.
  void reset();
  // The core stopped the watch itself; nothing is restarted.
  void stop();
};

}  // namespace velmora::core
