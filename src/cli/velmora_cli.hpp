#pragma once
// The companion CLI the app runs: searched for again by every command, then run once with a
// deadline or started as a long-running child.

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli.hpp"
#include "cli/cli_child.hpp"
#include "cli/cli_find.hpp"
#include "cli/cli_process.hpp"
#include "cli/cli_types.hpp"
#include "kit/log_clock.hpp"

namespace velmora::cli {

// Keeps only the inputs of the search: every command searches again.
class VelmoraCli final : public Cli {
 public:
  VelmoraCli(const Found& found, std::shared_ptr<kit::Log> log);

  const Lookup lookup;
  const std::shared_ptr<kit::Log> log;

  // A fresh search, then the process command: the search's program, its leading arguments and
  // then args, with its environment pairs set. "entity not found" when nothing is found.
  std::expected<cli::Command, std::error_code> command(const std::vector<std::string>& args) const;

  std::expected<Output, std::error_code> run(const std::vector<std::string>& args,
                                             cli::Duration within) const override;
  std::expected<Child, std::error_code> spawn(const std::vector<std::string>& args) const override;
};

}  // namespace velmora::cli
