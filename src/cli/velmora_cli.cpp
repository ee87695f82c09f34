// The CLI the app runs: every command searches again, then runs once or starts a child.

#include "cli/velmora_cli.hpp"

#include <fcntl.h>

#include "cli/cli_run.hpp"
#include "cli/cli_text.hpp"

namespace velmora::cli {

// Keeps the lookup inputs rather than the found program, so each command searches again.
VelmoraCli::VelmoraCli(const Found& found, std::shared_ptr<kit::Log> log)
    : lookup(found.lookup), log(std::move(log)) {}

std::expected<cli::Command, std::error_code> VelmoraCli::command(
    const std::vector<std::string>& args) const {
  // A failed search gives no_such_file_or_directory. The found program's own args (cli.js when
  // present) come first, then the caller's.
  auto found = cli::find_cli_with(lookup.home, lookup.path, lookup.cli_override, lookup.var);
  if (!found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  cli::Command command{std::move(found->program), std::move(found->args), std::move(found->envs)};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

std::expected<Output, std::error_code> VelmoraCli::run(const std::vector<std::string>& args,
                                                       cli::Duration within) const {
  const std::string name = cli::label(args);
  auto command = this->command(args);
  // The failure is logged through could_not_start under the label before the error goes back.
  if (!command) return std::unexpected(cli::could_not_start(*log, name, command.error()));
  return cli::run(*command, name, within, *log);
}

std::expected<Child, std::error_code> VelmoraCli::spawn(
    const std::vector<std::string>& args) const {
  std::string name = cli::label(args);
  auto command = this->command(args);
  if (!command) return std::unexpected(cli::could_not_start(*log, name, command.error()));
  auto process = cli::start_process(*command, cli::Input::Pipe);
  if (!process) return std::unexpected(cli::could_not_start(*log, name, process.error()));
  // Writes must never block the writer: a full pipe loses the line instead.
  const int flags = ::fcntl(process->in.get(), F_GETFL);
  // When reading the flags fails, the pipe is left blocking.
  if (flags >= 0) (void)::fcntl(process->in.get(), F_SETFL, flags | O_NONBLOCK);
  return Child::start(std::move(*process), std::move(name), log);
}

}  // namespace velmora::cli
