#include "shell/window_supervisor.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <utility>

#include "kit/cut.hpp"
#include "kit/overloaded.hpp"

namespace velmora::shell {

namespace protocol = link::protocol;

namespace {

using std::chrono::milliseconds;

// Snapshots that a newer message of the same kind replaces while the run is not ready yet.
bool same_kind(const protocol::ToWindow& waiting, const protocol::ToWindow& message) {
  const auto visibility = [](const protocol::ToWindow& m) {
    return std::holds_alternative<protocol::Show>(m) || std::holds_alternative<protocol::Hide>(m);
  };
  if (visibility(waiting) && visibility(message)) return true;
  if (waiting.index() != message.index()) return false;
  if (std::holds_alternative<protocol::Focus>(message)) return true;
  const auto* a = std::get_if<protocol::Event>(&waiting);
  const auto* b = std::get_if<protocol::Event>(&message);
  return a != nullptr && b != nullptr && a->name == b->name;
}

std::string status_text(std::optional<int> status) {
  if (!status) return "its end could not be read";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) {
    return "signal " + std::to_string(WTERMSIG(*status)) + " (" + strsignal(WTERMSIG(*status)) +
           ")";
  }
  return "wait status " + std::to_string(*status);
}

bool clean_exit(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool killed_by(std::optional<int> status, int number) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == number;
}

// Drops what lies before the last minute.
void keep_last_minute(std::deque<WindowSupervisor::Time>& times, WindowSupervisor::Time now) {
  while (!times.empty() && now - times.front() >= std::chrono::minutes(1)) times.pop_front();
}

std::uint8_t bit(WindowSupervisor::Timer timer) {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(timer));
}

std::string seconds_text(std::chrono::seconds limit) { return std::to_string(limit.count()); }

}  // namespace

WindowSupervisor::WindowSupervisor(std::string program, protocol::Hello hello)
    : program_(std::move(program)), hello_(hello) {}

WindowSupervisor::Run* WindowSupervisor::find(RunId id) {
  const auto found = runs_.find(id);
  return found == runs_.end() ? nullptr : &found->second;
}

WindowSupervisor::Actions WindowSupervisor::show(std::optional<std::uint32_t> user_time) {
  Actions out;
  if (ending_) return out;
  drop_keep_hidden(out);
  if (!current_) {
    start(Start{.user_time = user_time}, out);
    return out;
  }
  shown_ = true;
  send(runs_.at(*current_), protocol::Show{user_time}, out);
  return out;
}

WindowSupervisor::Actions WindowSupervisor::hide() {
  Actions out;
  shown_ = false;
  drop_keep_hidden(out);
  if (!current_) return out;
  send(runs_.at(*current_), protocol::Hide{}, out);
  keep_hidden_armed_ = true;
  out.emplace_back(Arm{no_run, Timer::KeepHidden, keep_hidden});
  return out;
}

WindowSupervisor::Actions WindowSupervisor::focus(std::optional<std::uint32_t> user_time) {
  Actions out;
  if (current_) send(runs_.at(*current_), protocol::Focus{user_time}, out);
  return out;
}

WindowSupervisor::Actions WindowSupervisor::emit(std::string_view event,
                                                 const kit::JsonText& payload) {
  Actions out;
  if (current_) send(runs_.at(*current_), protocol::Event{std::string(event), payload}, out);
  return out;
}

WindowSupervisor::Actions WindowSupervisor::withdraw(milliseconds grace) {
  Actions out;
  if (ending_) return out;
  ending_ = true;
  end_grace_ = grace;
  drop_keep_hidden(out);
  shown_ = false;
  for (auto& [id, run] : runs_) end_run(run, Why::AppEnds, {}, out);
  return out;
}

void WindowSupervisor::start(Start start, Actions& out) {
  if (ending_) return start_failed(start, "the app is ending", out);
  if (program_.empty()) return start_failed(start, "the window program's folder is unknown", out);
  start.run = ++last_run_;
  starting_ = start;
  std::optional<std::string> refused;
  if (!refusal_.empty()) refused = refused_file_;
  out.emplace_back(Spawn{start.run, std::move(refused)});
}

void WindowSupervisor::start_failed(const Start& start, const std::string& text, Actions& out) {
  if (start.mend) {
    out.emplace_back(Log{"the window cannot be shown again: " + text});
  } else {
    out.emplace_back(Fail{text});
  }
}

WindowSupervisor::Actions WindowSupervisor::started(RunId id, std::string file) {
  Actions out;
  if (!starting_ || starting_->run != id) return out;
  const Start start = *std::exchange(starting_, std::nullopt);
  // Another file than the one refused, if one was.
  refusal_.clear();
  Run& run = runs_[id];
  run.id = id;
  run.file = std::move(file);
  errors_[id] = Errors{};
  arm(run, Timer::Ready, ready_limit, out);
  // Sent at once; everything else waits until the run says it is ready.
  write(run, hello_, out);
  current_ = id;
  if (start.mend) {
    // Back where it was, with no user's time and no focus asked for: a mend takes the focus from
    // no one.
    send(run, protocol::Show{}, out);
  } else {
    shown_ = true;
    send(run, protocol::Show{start.user_time}, out);
  }
  return out;
}

WindowSupervisor::Actions WindowSupervisor::not_started(RunId id,
                                                        std::optional<std::string> error) {
  Actions out;
  if (!starting_ || starting_->run != id) return out;
  const Start start = *std::exchange(starting_, std::nullopt);
  if (error) refusal_.clear();
  start_failed(start, error ? *error : refusal_, out);
  return out;
}

void WindowSupervisor::send(Run& run, protocol::ToWindow message, Actions& out) {
  if (run.stopping) return;
  if (!run.ready) {
    std::erase_if(run.queued,
                  [&](const protocol::ToWindow& waiting) { return same_kind(waiting, message); });
    run.queued.push_back(std::move(message));
    return;
  }
  if (!run.queued.empty()) {
    run.queued.push_back(std::move(message));
    return;
  }
  write(run, message, out);
}

void WindowSupervisor::write(Run& run, const protocol::ToWindow& message, Actions& out) {
  std::string line = protocol::encode(message);
  run.given += line.size() + 1;
  out.emplace_back(Write{run.id, std::move(line)});
}

WindowSupervisor::Actions WindowSupervisor::written(RunId id, const Seen& seen) {
  Actions out;
  Run* run = find(id);
  // The hello, and the hide at the app's end, are not watched.
  if (run == nullptr || run->stopping || !run->ready) return out;
  if (seen.waiting > most_unread) {
    end_run(*run, Why::Broken, "reads nothing: it is ended", out);
    return out;
  }
  watch_taking(*run, seen, out);
  if (!run->queued.empty()) {
    const protocol::ToWindow next = std::move(run->queued.front());
    run->queued.pop_front();
    write(*run, next, out);
  }
  return out;
}

WindowSupervisor::Actions WindowSupervisor::answered(RunId id, std::uint64_t command,
                                                     CommandAnswer answer) {
  Actions out;
  if (Run* run = find(id)) send(*run, protocol::Answer{command, std::move(answer)}, out);
  return out;
}

void WindowSupervisor::arm(Run& run, Timer timer, milliseconds after, Actions& out) {
  run.armed |= bit(timer);
  out.emplace_back(Arm{run.id, timer, after});
}

void WindowSupervisor::drop(Run& run, Timer timer, Actions& out) {
  if ((run.armed & bit(timer)) == 0) return;
  run.armed &= static_cast<std::uint8_t>(~bit(timer));
  out.emplace_back(Drop{run.id, timer});
}

void WindowSupervisor::drop_keep_hidden(Actions& out) {
  if (!std::exchange(keep_hidden_armed_, false)) return;
  out.emplace_back(Drop{no_run, Timer::KeepHidden});
}

WindowSupervisor::Actions WindowSupervisor::line(RunId id, std::string_view text) {
  Actions out;
  Run* run = find(id);
  // Ending with the app, or ended by it: it has nothing more to say.
  if (run == nullptr || run->stopping) return out;
  auto message = protocol::decode_to_app(text);
  if (!message) {
    unreadable(*run, "said what the app cannot read: " + message.error(), out);
  } else if (!run->ready) {
    if (const auto* ready = std::get_if<protocol::Ready>(&*message)) {
      said_ready(*run, *ready, out);
    } else {
      unreadable(*run, "spoke before it said it was ready", out);
    }
  } else {
    heard(*run, *message, out);
  }
  return out;
}

void WindowSupervisor::heard(Run& run, const protocol::ToApp& message, Actions& out) {
  std::visit(kit::Overloaded{
                 [](const protocol::Ready&) {},
                 [&](const protocol::Command& command) {
                   out.emplace_back(Command{run.id, command.id, command.name, command.args});
                 },
                 [&](const protocol::Close&) { out.emplace_back(Close{}); },
                 [&](const protocol::Notice& notice) {
                   if (++run.notices <= notices_a_run) {
                     out.emplace_back(Log{"the window program says: " + notice.text});
                   } else if (run.notices == notices_a_run + 1) {
                     out.emplace_back(Log{"the window program says more than " +
                                          std::to_string(notices_a_run) +
                                          " things: the rest is not logged for this run"});
                   }
                 },
             },
             message);
}

void WindowSupervisor::unreadable(Run& run, const std::string& text, Actions& out) {
  // Told once a run: a program that keeps saying such things fills no log.
  if (std::exchange(run.said_unreadable, true)) return;
  out.emplace_back(
      Log{"the window program " + text + " (the like is not logged again for this run)"});
}

void WindowSupervisor::said_ready(Run& run, const protocol::Ready& ready, Actions& out) {
  if (ready.version != protocol::version) {
    // An update replaced the program on disk while this app still runs its older build.
    refusal_ = "the window program " + program_ + " is of another build (protocol " +
               std::to_string(ready.version) + ", not " + std::to_string(protocol::version) +
               "): the window cannot be shown until the app restarts";
    refused_file_ = run.file;
    out.emplace_back(Log{refusal_});
    end_run(run, Why::Refused, {}, out);
    return;
  }
  run.ready = true;
  drop(run, Timer::Ready, out);
  if (run.queued.empty()) return;
  const protocol::ToWindow first = std::move(run.queued.front());
  run.queued.pop_front();
  write(run, first, out);
}

WindowSupervisor::Actions WindowSupervisor::output_ended(RunId id, std::string_view why) {
  Actions out;
  Run* run = find(id);
  if (run == nullptr || run->stopping) return out;
  // A program that crashed closes its output a moment before its end can be seen: that end is
  // its own, logged with its status. One still running after the moment can no longer be heard.
  run->output_end = why;
  arm(*run, Timer::OutputEnd, output_end, out);
  return out;
}

WindowSupervisor::Actions WindowSupervisor::ended(RunId id) {
  Actions out;
  if (const Run* run = find(id)) out.emplace_back(Reap{id, !run->killed});
  return out;
}

WindowSupervisor::Actions WindowSupervisor::timer_ended(RunId id, Timer timer, const Seen& seen) {
  Actions out;
  if (timer == Timer::KeepHidden) {
    keep_hidden_armed_ = false;
    if (current_) end_run(runs_.at(*current_), Why::Asked, {}, out);
    return out;
  }
  Run* run = find(id);
  if (run == nullptr || (run->armed & bit(timer)) == 0) return out;
  run->armed &= static_cast<std::uint8_t>(~bit(timer));
  switch (timer) {
    case Timer::Ready:
      end_run(*run, Why::NotReady,
              "did not say it was ready within " + seconds_text(ready_limit) +
                  " s: it is ended, and the next show starts it again",
              out);
      break;
    case Timer::Taking:
      look_at_taking(*run, seen, out);
      break;
    case Timer::OutputEnd:
      if (seen.ended) break;  // its end, on the loop, tells the rest
      end_run(*run, Why::Broken,
              run->output_end == "end of input"
                  ? std::string("closed its output: it is ended")
                  : "said what the app cannot take (" + run->output_end + "): it is ended",
              out);
      break;
    case Timer::Kill:
      kill(*run, out);
      break;
    case Timer::HideProbe:
      if (seen.unread != 0) {
        // It reads nothing (stopped, hung): only its killed X connection takes its window away.
        kill(*run, out);
        out.emplace_back(CloseChannel{id});
        break;
      }
      // Hidden; the end of its input asks it to end, and it gets the app's grace for that.
      out.emplace_back(CloseChannel{id});
      arm(*run, Timer::Kill, end_grace_, out);
      break;
    case Timer::KeepHidden:
      break;
  }
  return out;
}

void WindowSupervisor::watch_taking(Run& run, const Seen& seen, Actions& out) {
  if ((run.armed & bit(Timer::Taking)) != 0) return;
  run.taken = run.given - seen.unread;
  run.taking_since = seen.now;
  arm(run, Timer::Taking, taking_check, out);
}

void WindowSupervisor::look_at_taking(Run& run, const Seen& seen, Actions& out) {
  if (seen.unread == 0) return;  // it took everything: nothing to watch
  const std::uint64_t taken = run.given - seen.unread;
  if (taken != run.taken) {
    run.taken = taken;
    run.taking_since = seen.now;
  } else if (seen.now - run.taking_since >= stuck_limit) {
    end_run(run, Why::Broken,
            "is stuck: it took nothing of what it was sent for " + seconds_text(stuck_limit) +
                " s: it is ended",
            out);
    return;
  }
  arm(run, Timer::Taking, taking_check, out);
}

void WindowSupervisor::end_run(Run& run, Why why, std::string reason, Actions& out) {
  const bool asked = why == Why::Asked || why == Why::AppEnds;
  if (!run.stopping) {
    run.stopping = true;
    run.why = why;
    run.reason = std::move(reason);
    run.was_current = current_ == run.id;
    if (run.was_current) current_.reset();
    run.queued.clear();
    drop(run, Timer::Ready, out);
    drop(run, Timer::Taking, out);
    drop(run, Timer::OutputEnd, out);
    // Killed before its output closes: its end is the app's kill, not a write into nothing.
    if (!asked) kill(run, out);
    if (why == Why::AppEnds && run.ready) {
      // Its window leaves the screen at once, if it takes what it is sent: looked at shortly.
      write(run, protocol::Hide{}, out);
      arm(run, Timer::HideProbe, hide_probe, out);
      return;
    }
    // Read no more, told nothing more, its buffers freed; the end of its input asks it to end.
    out.emplace_back(CloseChannel{run.id});
  } else if (why == Why::AppEnds && run.why == Why::Asked && !run.killed) {
    // Asked already, while the window was hidden: now within the app's grace. One killed already
    // for not ending in time keeps that reason.
    run.app_ends = true;
    drop(run, Timer::Kill, out);
  } else {
    return;
  }
  if (asked) arm(run, Timer::Kill, why == Why::Asked ? end_limit : end_grace_, out);
}

void WindowSupervisor::kill(Run& run, Actions& out) {
  if (std::exchange(run.killed, true)) return;
  out.emplace_back(KillGroup{run.id});
}

WindowSupervisor::Actions WindowSupervisor::reaped(RunId id, std::optional<int> status, Time now) {
  Actions out;
  auto node = runs_.extract(id);
  if (node.empty()) return out;
  Run& run = node.mapped();
  if (current_ == id) {
    current_.reset();
    run.was_current = true;
  }
  const bool trouble = report_end(run, status, out);
  // Its channel's buffers (a flood's) go with it.
  out.emplace_back(Forget{id});
  if (!trouble) return out;
  keep_last_minute(troubles_, now);
  troubles_.push_back(now);
  // Not the user's doing: the window should still show (unless another run shows it already).
  if (run.was_current && !current_ && shown_ && !ending_) mend(now, out);
  return out;
}

bool WindowSupervisor::report_end(const Run& run, std::optional<int> status, Actions& out) {
  const std::string own_end = "the window program ended: " + status_text(status);
  // The app's kill ended it, not something of its own that came first.
  const bool by_the_app = run.killed && killed_by(status, SIGKILL);
  if (!run.stopping) {
    out.emplace_back(Log{own_end});
    return true;
  }
  switch (run.why) {
    case Why::Asked:
      if (by_the_app) {
        // Killed at the app's grace: ended with the app, as it should.
        if (!run.app_ends) {
          out.emplace_back(Log{"the window program did not end within " + seconds_text(end_limit) +
                               " s of being asked to: it is ended"});
        }
      } else if (!clean_exit(status)) {
        out.emplace_back(Log{own_end});
      }
      return false;
    case Why::NotReady:
    case Why::Broken:
      out.emplace_back(Log{by_the_app ? "the window program " + run.reason : own_end});
      return run.why == Why::Broken;
    case Why::Refused:  // told when it was refused
      return false;
    case Why::AppEnds:
      // Ended with the app, as it should, unless it crashed or ended badly on its own first:
      // nothing is mended any more, but that is said.
      if (!by_the_app && !clean_exit(status)) out.emplace_back(Log{own_end});
      return false;
  }
  return false;
}

WindowSupervisor::Actions WindowSupervisor::errors(RunId id, std::string_view bytes) {
  Actions out;
  const auto found = errors_.find(id);
  if (found == errors_.end()) return out;
  Errors& errors = found->second;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, feed);
    // One byte past the limit tells the cut that the line was longer; the rest is only counted.
    const std::size_t room =
        output_line_limit + 1 - std::min(errors.part.size(), output_line_limit + 1);
    errors.part.append(piece.substr(0, room));
    errors.dropped += piece.size() - std::min(piece.size(), room);
    if (feed == std::string_view::npos) break;
    error_line(errors, out);
    bytes.remove_prefix(feed + 1);
  }
  return out;
}

WindowSupervisor::Actions WindowSupervisor::errors_ended(RunId id) {
  Actions out;
  auto node = errors_.extract(id);
  if (node.empty()) return out;
  Errors& errors = node.mapped();
  // A last line without its line feed.
  if (!errors.part.empty() || errors.dropped != 0) error_line(errors, out);
  if (errors.lines > output_lines_a_run) {
    out.emplace_back(Log{"the window program wrote " +
                         std::to_string(errors.lines - output_lines_a_run) +
                         " lines more on its standard error than the log takes of a run (" +
                         std::to_string(output_lines_a_run) + "): they are left out"});
  }
  return out;
}

void WindowSupervisor::error_line(Errors& errors, Actions& out) {
  std::string text = std::exchange(errors.part, {});
  const std::size_t dropped = std::exchange(errors.dropped, 0);
  if (dropped == 0 && !text.empty() && text.back() == '\r') text.pop_back();
  // Blank lines say nothing and cost nothing.
  if (dropped == 0 && text.find_first_not_of(" \t\v\f\r") == std::string::npos) return;
  if (++errors.lines > output_lines_a_run) return;
  const kit::Cut cut = kit::cut(text, output_line_limit);
  out.emplace_back(Log{"the window program writes: " + std::string(cut.kept) +
                       kit::left_out_words(cut.left_out + dropped)});
}

void WindowSupervisor::mend(Time now, Actions& out) {
  keep_last_minute(restarts_, now);
  keep_last_minute(troubles_, now);
  if (restarts_.size() >= restarts_a_minute) {
    out.emplace_back(Log{"the window program ended " + std::to_string(troubles_.size()) +
                         " times within a minute: it is started again at the next show"});
    return;
  }
  restarts_.push_back(now);
  start(Start{.mend = true, .user_time = std::nullopt}, out);
}

}  // namespace velmora::shell
