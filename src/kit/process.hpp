#pragma once
// The one way the app starts a child process: created under the process-wide spawn lock, with
// the broken-pipe signal at its default and an empty signal mask, no descriptor but its standard
// streams, and pipes that no other child can inherit. Each standard stream is the null device, a
// pipe to the app, or the app's own.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/fd.hpp"

namespace velmora::kit {

// The process-wide spawn lock, held exactly around the creation of each child process.
std::mutex& spawn_lock();

enum class Stream { Null, Pipe, Inherit };

struct Spawn {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  // Set on top of the inherited environment; a later pair wins.
  std::vector<std::pair<std::string, std::string>> envs;
  Stream in = Stream::Null;
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  // A process group of its own whose id is the child's; otherwise the app's.
  bool own_group = false;
  // Both run under the spawn lock: before the start (an error refuses it), and with the id of
  // the child once started.
  std::function<std::error_code()> refuse;
  std::function<void(pid_t)> started;
};

// A started child: its id and the app's ends of its pipes (empty for a null stream).
struct Process {
  pid_t pid = -1;
  Fd in;
  Fd out;
  Fd err;
};

// The error is the start's, as the OS reports it.
std::expected<Process, std::error_code> start_process(const Spawn& spawn);

// This process's children, ended or not, whichever of its threads each belongs to (the children
// of a thread that ended go to a live one); sorted, each once.
std::vector<pid_t> own_children();

// Reaps each of these children once it has ended, on a detached thread of its own, and returns at
// once. For what an earlier image of this process started and had not reaped when it executed
// this one (a relaunch): called before this image starts any child, with own_children(). How many
// threads it started; a child no thread could be had for is left.
std::size_t reap_in_background(const std::vector<pid_t>& pids);

// Executes program, without arguments, in place of this process, handing it no descriptor but
// the standard streams: libraries open theirs without close-on-exec. Returns only on failure.
std::error_code exec_clean(const std::filesystem::path& program);

}  // namespace velmora::kit
