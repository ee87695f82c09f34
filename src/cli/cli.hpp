#pragma once
// The companion CLI as the rest of the system runs it: where it is (a fresh search for every
// command, cli_find), one run with a deadline (cli_run) and a long-running child (cli_child).
// The CLI the app runs, found by that search, is VelmoraCli (velmora_cli.hpp).

#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_child.hpp"
#include "cli/cli_find.hpp"
#include "cli/cli_process.hpp"
#include "cli/cli_run.hpp"
#include "cli/cli_types.hpp"
#include "kit/log_clock.hpp"

namespace velmora::cli {

// How the rest of the system runs the CLI.
class Cli {
 public:
  virtual ~Cli() = default;
  // One run, at most within; exactly one log line.
  virtual std::expected<Output, std::error_code> run(const std::vector<std::string>& args,
                                                     cli::Duration within) const = 0;
  // A long-running child with piped standard streams; logs only when it cannot start.
  virtual std::expected<Child, std::error_code> spawn(
      const std::vector<std::string>& args) const = 0;
};

}  // namespace velmora::cli
