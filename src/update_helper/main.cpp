// velmora-update: the app's update helper, the one program of the app that links the network,
// archive and signature libraries. The app starts it for one job (update/helper_client.hpp):
// it says "ready" with its build, reads the job's line from its standard input, answers on its
// standard output and ends. Anything for the app's log goes to standard error.

#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "link/lines.hpp"
#include "update/helper_messages.hpp"
#include "update_helper/jobs.hpp"

namespace {

namespace helper = velmora::update::helper;

// libcurl's TLS library, OpenSSL, frees its global state in an exit handler; asked before libcurl
// initialises it, it leaves its state to the process's end, whatever still runs then.
void keep_tls_state_to_the_end() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

void say(const helper::Reply& reply) { write_all(helper::encode(reply) + "\n"); }

// The job's line: the first line of standard input, within the bound.
std::optional<std::string> job_line() {
  velmora::link::LineSplitter splitter(helper::max_line);
  std::optional<std::string> line;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    const auto fed =
        splitter.feed(std::string_view(buffer, static_cast<std::size_t>(got)), [&](auto text) {
          line = std::string(text);
          return false;
        });
    if (line) return line;
    if (fed == velmora::link::LineSplitter::Fed::too_long) return std::nullopt;
  }
}

}  // namespace

int main() {
  keep_tls_state_to_the_end();
  // The app gone, a write fails instead of ending the helper by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  say(helper::Ready{helper::version, std::string(helper::build())});
  const auto line = job_line();
  if (!line) {
    std::fputs("velmora-update: no job line\n", stderr);
    return 2;
  }
  const auto job = helper::decode_job(*line);
  if (!job) {
    std::fprintf(stderr, "velmora-update: the job is not understood: %s\n", job.error().c_str());
    return 2;
  }
  velmora::update_helper::run(*job, say);
  return 0;
}
