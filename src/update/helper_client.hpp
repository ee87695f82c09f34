#pragma once
// The app's side of its update helper: one run of velmora-update for one job. The helper starts
// as one of the app's children (a process group of its own, ended with its group at Quit and at
// the signals), gets the job's line, and is read until its last answer, within the job's limit.
// Its standard error is logged (cleaned, redacted, cut, a bounded number of lines), never passed
// on. A
// helper that cannot start, is of another build, ends before its answer, outlives the limit or
// answers what is not understood is ended with its group and reaped, and the trouble is logged;
// the caller maps it to the job's own failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kit/log_clock.hpp"
#include "update/helper_messages.hpp"

namespace velmora::update::helper {

// The program's file name, installed beside the app's executable.
inline constexpr std::string_view program_name = "velmora-update";

// The most lines of the helper's standard error logged per run, and their length.
inline constexpr std::size_t logged_error_lines = 20;
inline constexpr std::size_t logged_error_chars = 200;

enum class Trouble : std::uint8_t {
  NotStarted,  // no process (no program, no thread, the app is ending)
  OtherBuild,  // its first line names another protocol version or build
  Died,        // it ended before its last answer
  Hung,        // no last answer within the limit and the grace
  Garbled,     // a line that is not one of its messages, or one out of turn
};

struct Run {
  std::filesystem::path program;
  // The job's own limit, which the helper keeps to, and the time beyond it for the helper's start
  // and end: the run ends at their sum.
  std::chrono::milliseconds limit{0};
  std::chrono::milliseconds grace{0};
  // From an install's "unpacking" on, the run ends this long after it.
  std::chrono::milliseconds unpack_limit{0};
  // The log area of its lines, e.g. "update: ".
  std::string area;
};

struct Ended {
  // The last answer (found, done or failed), or the trouble.
  std::expected<Reply, Trouble> last = std::unexpected(Trouble::NotStarted);
  // Whether the helper said it began unpacking.
  bool unpacking = false;
};

Ended run(const Job& job, const Run& how, kit::Log& log);

// velmora-update beside the running executable; empty when that is unknown.
std::filesystem::path program_beside_self();

}  // namespace velmora::update::helper
