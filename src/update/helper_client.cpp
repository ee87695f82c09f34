#include "update/helper_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "cli/cli_children.hpp"
#include "cli/cli_process.hpp"
#include "cli/cli_text.hpp"
#include "kit/overloaded.hpp"
#include "kit/text.hpp"
#include "link/lines.hpp"
#include "log/log_text.hpp"

namespace velmora::update::helper {
namespace {

using Clock = std::chrono::steady_clock;

// How long a helper that gave its last answer has to end by itself.
constexpr auto end_wait = std::chrono::seconds(1);
// The longest line of its standard error kept whole before it is logged.
constexpr std::size_t max_error_line = 4096;

std::string seconds(std::chrono::milliseconds span) { return cli::seconds_text(span); }

// A text of the helper's as the log takes it: cleaned, redacted (the home directory shown as
// "~", secrets masked) and cut.
std::string logged(std::string_view text) {
  const std::string printable = log::printable(text);
  return kit::first_chars(log::redact_with(cli::trim(printable), log::home_pattern()),
                          logged_error_chars);
}

// Reads of one run: the answers on standard output, the log of standard error.
class Reading {
 public:
  Reading(const Run& how, kit::Log& log) : how_(how), log_(log) {}

  // A line of standard error, logged while the bound allows.
  void error_line(std::string_view line) {
    ++error_lines_;
    if (error_lines_ <= logged_error_lines) {
      log_.line(how_.area + "helper: " + logged(line));
    } else if (error_lines_ == logged_error_lines + 1) {
      log_.line(how_.area + "helper: more lines not logged");
    }
  }

  void error_bytes(std::string_view bytes) {
    if (errors_.feed(bytes, [this](std::string_view line) {
          error_line(line);
          return true;
        }) == link::LineSplitter::Fed::too_long) {
      error_line("(a line too long to log)");
      errors_.clear();
    }
  }

  void error_end() {
    // A last line without its line feed.
    errors_.feed("\n", [this](std::string_view line) {
      if (!line.empty()) error_line(line);
      return true;
    });
  }

  // Takes the answers the bytes end; false when one is refused (garbled_ says why).
  bool answer_bytes(std::string_view bytes) {
    const auto fed = answers_.feed(bytes, [this](std::string_view line) { return answer(line); });
    if (fed == link::LineSplitter::Fed::too_long) {
      garbled_ = "a line over " + std::to_string(max_line) + " bytes";
      return false;
    }
    return !garbled_ && !other_build_;
  }

  bool ready = false;
  bool unpacking = false;
  std::optional<Reply> last;
  std::optional<std::string> garbled_;
  std::optional<Ready> other_build_;

 private:
  bool answer(std::string_view line) {
    if (last) {
      garbled_ = "a line after its last answer";
      return false;
    }
    auto reply = decode_reply(line);
    if (!reply) {
      garbled_ = reply.error();
      return false;
    }
    if (!ready) {
      const auto* hello = std::get_if<Ready>(&*reply);
      if (!hello) {
        garbled_ = "an answer before \"ready\"";
        return false;
      }
      if (hello->version != version || hello->build != build()) {
        other_build_ = *hello;
        return false;
      }
      ready = true;
      return true;
    }
    if (std::holds_alternative<Ready>(*reply)) {
      garbled_ = "\"ready\" twice";
      return false;
    }
    if (std::holds_alternative<Unpacking>(*reply)) {
      if (unpacking) {
        garbled_ = "\"unpacking\" twice";
        return false;
      }
      unpacking = true;
      return true;
    }
    last = std::move(*reply);
    return true;
  }

  const Run& how_;
  kit::Log& log_;
  link::LineSplitter answers_{max_line};
  link::LineSplitter errors_{max_error_line};
  std::size_t error_lines_ = 0;
};

int poll_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

std::string end_text(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "an unknown end";
}

}  // namespace

std::filesystem::path program_beside_self() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return {};
  return exe.parent_path() / program_name;
}

Ended run(const Job& job, const Run& how, kit::Log& log) {
  Ended ended;
  auto started = cli::start_process(cli::Command{how.program, {}, {}}, cli::Input::Pipe);
  if (!started) {
    log.line(how.area +
             "the helper could not start: " + std::string(cli::kind_text(started.error())));
    return ended;
  }
  const pid_t pid = started->pid;
  const auto process = cli::tracked(pid);
  kit::Fd in = std::move(started->in);
  kit::Fd out = std::move(started->out);
  kit::Fd err = std::move(started->err);
  // The job's line goes in as the helper takes it: a helper that reads nothing cannot hold the
  // run past its limit.
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  std::string pending = encode(job) + "\n";

  Reading reading(how, log);
  auto deadline = Clock::now() + how.limit + how.grace;
  std::optional<Clock::time_point> end_by;  // once the last answer came
  std::optional<Trouble> trouble;
  char buffer[8192];
  while (out || err) {
    const auto until = end_by ? *end_by : deadline;
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {-1, POLLOUT, 0}};
    if (!pending.empty() && in) fds[2].fd = in.get();
    const int ready = ::poll(fds, 3, poll_ms(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (!end_by) trouble = Trouble::Hung;
      break;
    }
    if (fds[2].revents != 0) {
      const ssize_t wrote = ::write(in.get(), pending.data(), pending.size());
      if (wrote > 0) {
        pending.erase(0, static_cast<std::size_t>(wrote));
      } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
        pending.clear();  // it stopped reading: its end tells the rest
      }
      if (pending.empty()) in.reset();
    }
    if (fds[1].revents != 0) {
      const ssize_t got = ::read(err.get(), buffer, sizeof buffer);
      if (got > 0) {
        reading.error_bytes(std::string_view(buffer, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        reading.error_end();
        err.reset();
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
      if (got > 0) {
        const bool unpacking = reading.unpacking;
        if (!reading.answer_bytes(std::string_view(buffer, static_cast<std::size_t>(got)))) {
          trouble = reading.other_build_ ? Trouble::OtherBuild : Trouble::Garbled;
          break;
        }
        // The unpacking has a limit of its own, from its start.
        if (!unpacking && reading.unpacking) deadline = Clock::now() + how.unpack_limit;
        if (reading.last && !end_by) end_by = Clock::now() + end_wait;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.reset();
      }
    }
  }
  in.reset();
  out.reset();
  err.reset();
  // What is left of its group goes while its id still holds the group: a helper that ended by
  // itself has left nothing, one that did not is ended here.
  if (process) process->signal_group(SIGKILL);
  int status = 0;
  const bool reaped = cli::reap_tracked(pid, status);

  ended.unpacking = reading.unpacking;
  if (!trouble && !reading.last) trouble = Trouble::Died;
  if (!trouble) {
    ended.last = std::move(*reading.last);
    return ended;
  }
  ended.last = std::unexpected(*trouble);
  switch (*trouble) {
    case Trouble::OtherBuild:
      log.line(how.area + "the helper is of another build (version " +
               std::to_string(reading.other_build_->version) + ", build " +
               logged(kit::first_chars(reading.other_build_->build, 40)) + ")");
      break;
    case Trouble::Garbled:
      log.line(how.area + "the helper's answer is not understood: " + logged(*reading.garbled_));
      break;
    case Trouble::Hung:
      log.line(how.area + "the helper did not answer within " +
               seconds(reading.unpacking ? how.unpack_limit : how.limit + how.grace) + " s: ended");
      break;
    case Trouble::Died:
      log.line(how.area + "the helper ended before its answer (" +
               (reaped ? end_text(status) : std::string("not reaped")) + ")");
      break;
    case Trouble::NotStarted:
      break;
  }
  return ended;
}

}  // namespace velmora::update::helper
