#pragma once
// Starting a child process the way every child of the app starts: created under the process-wide
// spawn lock, in a new process group whose id is its own, with the broken-pipe signal at its
// default and an empty signal mask, no descriptor but its standard streams, and pipes that no
// other child can inherit.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::cli {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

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

// A started child: its id (also its process group id) and the app's ends of its pipes.
struct Process {
  pid_t pid = -1;
  Fd in;  // empty for Input::Null
  Fd out;
  Fd err;
};

// The process-wide spawn lock, held exactly around the creation of each child process.
std::mutex& spawn_lock();

// Output and error are always pipes. The error is the start's, as the OS reports it.
std::expected<Process, std::error_code> start_process(const Command& command, Input input);

// Makes the app ignore the broken-pipe signal, so a write to a child that has gone fails with an
// error instead of ending the process. The executable calls it once at start-up.
void ignore_broken_pipe();

// The standard text of an I/O error's kind: "entity not found", "permission denied", ...
std::string_view kind_text(const std::error_code& error);

}  // namespace velmora::cli
