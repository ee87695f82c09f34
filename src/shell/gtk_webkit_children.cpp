#include "shell/gtk_webkit_children.hpp"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// This C library's header lacks the C++ linkage guard.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <ranges>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/fd.hpp"
#include "kit/files.hpp"
#include "kit/process.hpp"

namespace velmora::shell::gtk {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::string_view_literals;

constexpr auto poll_gap = std::chrono::milliseconds(10);
// After SIGKILL: the time GLib's worker thread gets to reap what it watches.
constexpr auto reap_grace = std::chrono::seconds(1);

// The programs WebKit starts for a web context.
constexpr std::array webkit_programs{"WebKitWebProcess"sv, "WebKitNetworkProcess"sv,
                                     "WebKitGPUProcess"sv};

std::string read_proc(pid_t pid, const char* entry) {
  std::string text;
  kit::system_steps().read("/proc/" + std::to_string(pid) + "/" + entry, text);
  return text;
}

// One of WebKit's programs, by its executable or, once it has ended, by its (cut) name.
bool is_webkit(pid_t pid) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  std::string comm = read_proc(pid, "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return std::ranges::any_of(webkit_programs, [&](std::string_view program) {
    return (!error && exe.filename() == program) ||
           (!comm.empty() && comm == program.substr(0, 15));
  });
}

// The process's parent, from /proc/PID/stat (after the name, which may hold anything).
pid_t parent_of(pid_t pid) {
  const std::string stat = read_proc(pid, "stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 4 >= stat.size()) return -1;
  const char* at = stat.data() + name_end + 4;  // ") S " then the parent
  pid_t parent = -1;
  std::from_chars(at, stat.data() + stat.size(), parent);
  return parent;
}

// This process's children that are WebKit's, ended or not, whichever thread started them (an
// adopted orphan is handed to any live thread).
std::vector<pid_t> webkit_children() {
  std::vector<pid_t> pids = kit::own_children();
  std::erase_if(pids, [](pid_t pid) { return !is_webkit(pid); });
  return pids;
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits up to `limit` for the list to empty; what is still there. WebKit takes a context down
// on the main loop, which the caller's has left: it turns here meanwhile.
std::vector<pid_t> left_after(std::chrono::milliseconds limit) {
  const auto until = SteadyClock::now() + limit;
  std::vector<pid_t> left = webkit_children();
  while (!left.empty() && SteadyClock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
    }
    std::this_thread::sleep_for(poll_gap);
    left = webkit_children();
  }
  return left;
}

// SIGKILL to the process itself: held by a pidfd and checked again through it, so that an id
// reaped and handed out anew meanwhile is never signalled. Whether it was signalled.
bool kill_webkit_child(pid_t pid) {
  const kit::Fd process(::pidfd_open(pid, 0));
  if (!process || parent_of(pid) != ::getpid() || !is_webkit(pid) || has_ended(pid)) return false;
  return ::pidfd_send_signal(process.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace

void end_webkit_children(std::chrono::milliseconds grace) {
  // A released view's processes end by themselves once their connection closes.
  std::vector<pid_t> left = left_after(grace);
  if (left.empty()) return;
  for (const pid_t pid : left) kill_webkit_child(pid);
  // GLib reaps the processes it started on its own thread; reaping one here too would make it
  // complain. What it does not take in time is reaped here.
  left = left_after(std::chrono::duration_cast<std::chrono::milliseconds>(reap_grace));
  for (const pid_t pid : left) {
    if (!has_ended(pid) && !kill_webkit_child(pid)) continue;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::size_t reap_webkit_children(bool kill) {
  std::size_t left = 0;
  for (const pid_t pid : webkit_children()) {
    if (kill) kill_webkit_child(pid);
    if (has_ended(pid) && ::waitpid(pid, nullptr, WNOHANG) == pid) continue;
    ++left;
  }
  return left;
}

}  // namespace velmora::shell::gtk
