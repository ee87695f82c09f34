// velmora-window: the app's window and its page, in a process of its own so that WebKit costs
// the app nothing once the window has been hidden a while. The app (velmora-device) starts it
// at the first show, in a process group of its own, with pipes on its standard input and output,
// speaks to it in its protocol (link/protocol.hpp), and closes its input to end it. Every end
// says why on the standard error, a pipe that the app reads into its log, line by line.

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "kit/fd.hpp"
#include "kit/process.hpp"
#include "link/gtk_glib_log.hpp"
#include "link/gtk_identity.hpp"
#include "window/display.hpp"
#include "window/host.hpp"

namespace {

// The protocol's descriptors, moved out of the way: WebKit's processes and the page's console
// write to the standard output, which becomes the standard error, and nothing but the app's
// messages is read from the protocol's input.
bool take_protocol(velmora::kit::Fd& input, velmora::kit::Fd& output) {
  input.reset(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  output.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  const velmora::kit::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return input && output && null && ::dup2(null.get(), STDIN_FILENO) == STDIN_FILENO &&
         ::dup2(STDERR_FILENO, STDOUT_FILENO) == STDOUT_FILENO;
}

// The first reason to end wins; its status is the program's.
std::optional<int> status;

void end(const std::string& why, int code) {
  if (!status) {
    status = code;
    std::fprintf(stderr, "velmora-window: ending: %s\n", why.c_str());
  }
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean signalled(gpointer data) {
  const int number = GPOINTER_TO_INT(data);
  end("signal " + std::to_string(number) + " (" + strsignal(number) + ")", 0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  // GLib's lines, WebKit's among them, leave as one clean line each, as this program's own.
  velmora::link::route_glib_log();
  // The app gone mid-write is an end of the input, not a signal that ends this process at once.
  ::signal(SIGPIPE, SIG_IGN);
  velmora::kit::Fd input;
  velmora::kit::Fd output;
  if (!take_protocol(input, output)) {
    std::fprintf(stderr, "velmora-window: ending: its standard streams: %s\n",
                 std::strerror(errno));
    return 1;
  }
  // WebKit's memory monitor reads the system's memory figures every few seconds; a window that
  // lives a minute past its hide has no use for it. A value from the environment wins.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  velmora::link::name_program();
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "velmora-window: ending: it cannot open the display\n");
    return 1;
  }
  velmora::window::say_why_at_display_loss();
  velmora::link::take_app_class();
  // Ended as the app's end of the input ends it: view released, WebKit's processes reaped.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(number, signalled, GINT_TO_POINTER(number));
  }
  // Open to the very end: the app reads the end of this output no earlier than this program's
  // exit, whose status tells it how it ended.
  const velmora::kit::Fd output_to_the_end(
      ::fcntl(output.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  {
    velmora::window::Host host(std::move(input), std::move(output), end);
    gtk_main();
    host.release();
  }
  // The released context's processes end by themselves once their connection closes, and GLib
  // reaps them; what is left after a moment goes with this process's group, which the app kills.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!velmora::kit::own_children().empty() && std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status.value_or(0);
}
