#pragma once
// Starting a CLI-layer child: in a new process group whose id is its own, tracked among the
// children the app ends before it exits (the start itself is the kit's).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/process.hpp"

namespace velmora::cli {

using kit::Fd;
using kit::Process;
using kit::spawn_lock;

// What to start: the program, its arguments (without the program name) and the variables set on
// top of the inherited environment. The working directory is the app's own.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> envs;
  bool operator==(const Command&) const = default;
};

// Standard input of a child: the null device or a pipe.
enum class Input { Null, Pipe };

// Output and error are always pipes, and the child gets a process group of its own and is
// tracked as one of the children (refused with ECANCELED once they have been ended). The error
// is the start's, as the OS reports it.
std::expected<Process, std::error_code> start_process(const Command& command, Input input);

// Makes the app ignore the broken-pipe signal, so a write to a child that has gone fails with an
// error instead of ending the process. The executable calls it once at start-up.
void ignore_broken_pipe();

// The standard text of an I/O error's kind: "entity not found", "permission denied", ...
std::string_view kind_text(const std::error_code& error);

}  // namespace velmora::cli
