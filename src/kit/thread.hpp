#pragma once
// Threads started with the failure as a value, and deadlines on the steady clock.
//
// Who owns which thread, and who may outlive whom:
// - Owned and joined (std::jthread: its end asks the thread to stop, then joins it). run_main
//   holds the worker, the ticker and end_app's finisher: once the loop has returned it joins the
//   finisher, closes the event channel, stops the ticker and joins both. The worker owns the
//   Runner, whose end stops and joins its two follow threads, then stops every watch child it
//   started and joins the child's reader; the reader of a replaced or stopped watch is kept until
//   it has ended. When run_main returns, none of these runs any more.
// - Detached, each bounded by what it waits for and holding shared_ptrs to all it uses: the
//   runner's one-shot workers (a CLI run to its end, an install, an update check or install, a
//   log export; each within its time limit), the sign-in thread (its window and grace), the
//   threads of every CLI child and its kill-after-grace waiter (about a second after the child's
//   reap at most), the opener's reaper (xdg-open's end), the reapers of what an earlier image left
//   running before a relaunch (each child's end), the window-title observer's thread (told to
//   stop when the ChatGPT thread drops its guard), the script job queue's thread (made once,
//   it serves the queue to the process's end), and standard error's writer (log/error_output.hpp:
//   made with its first line, it serves standard error to the process's end). They may outlive
//   every owned thread and still run while main returns: the process-wide objects they use (the
//   spawn lock, the list of children, the compiled patterns, the script job queue, standard
//   error) are made once and never destroyed,
//   libcurl's TLS state is kept to the process's end (main.cpp), and what they hold of the runner
//   has let go of its threads by then.

#include <chrono>
#include <expected>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora::kit {

// Starts f(args...) on a new detached thread; the system's error when no thread can be had (the
// arguments, already moved in, are then gone without f running).
template <class F, class... Args>
[[nodiscard]] std::error_code start_detached(F&& f, Args&&... args) {
  try {
    std::thread(std::forward<F>(f), std::forward<Args>(args)...).detach();
    return {};
  } catch (const std::system_error& error) {
    return error.code();
  }
}

// Starts f(args...) on a thread that the returned handle owns: dropping it asks f to stop (f may
// take the std::stop_token first) and waits for f to return. The system's error when no thread
// can be had, as for start_detached.
template <class F, class... Args>
[[nodiscard]] std::expected<std::jthread, std::error_code> start_joined(F&& f, Args&&... args) {
  try {
    return std::jthread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

// Waits for period, or until stop is requested; false when it was.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds period);

// The instant `within` from now: now for nothing left, the far future when it does not fit.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds within);

}  // namespace velmora::kit
