// velmora-device: the tray companion of the Velmora device. No arguments, no settings file.

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "cli/cli_children.hpp"
#include "cli/cli_process.hpp"
#include "main/places.hpp"
#include "shell/gtk_desktop.hpp"
#include "main/start.hpp"

namespace {

// libcurl's TLS library, OpenSSL, frees its global state in an exit handler, and an update check
// or an install may still be downloading on its detached thread when main returns: it would run
// on freed state. Asked before libcurl initialises it, OpenSSL leaves its state to the process's
// end. Looked up by name, as the app reaches OpenSSL only through libcurl.
void keep_tls_state_to_the_end() {
  using Init = int (*)(std::uint64_t options, const void* settings);
  constexpr std::uint64_t no_exit_handler = 0x00080000;  // OPENSSL_INIT_NO_ATEXIT
  if (auto init = reinterpret_cast<Init>(::dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto"))) {
    init(no_exit_handler, nullptr);
  }
}

}  // namespace

int main() {
  keep_tls_state_to_the_end();
  // Before any thread starts: a write to a child that has gone must fail, not end the app.
  velmora::cli::ignore_broken_pipe();
  // What a CLI child leaves behind becomes ours, to end with the app (and never a stranger's id).
  velmora::cli::adopt_orphans();

  velmora::exe::Options options;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) options.program = velmora::exe::relaunch_program(exe);

  // run_main has joined every thread the app owns. The detached ones that may still run touch
  // nothing that the exit destroys (kit/thread.hpp).
  return velmora::exe::run_main(velmora::shell::make_gtk_desktop(), std::move(options));
}
