#pragma once
// The comparison tools' line loop: standard input is read and standard output written in large
// blocks, so a tool runs at its library's speed instead of making a system call per line.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>

namespace velmora::tools {

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Calls answer(line, out) for each line of standard input, as std::getline splits them (no
// "\n"; a last line without one counts too); answer appends its output to out. Returns the
// exit status: 0, or 1 with a message when reading or writing failed.
template <class Answer>
int each_line(const char* tool, Answer&& answer) {
  constexpr std::size_t kBlock = 1 << 20;
  std::string in(kBlock, '\0');
  std::string carry;  // the start of a line that continues in the next block
  std::string out;
  out.reserve(kBlock + 4096);
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, in.data(), in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::cerr << tool << ": cannot read standard input\n";
      return 1;
    }
    if (got == 0) break;
    std::string_view block(in.data(), static_cast<std::size_t>(got));
    for (std::size_t nl = block.find('\n'); nl != std::string_view::npos; nl = block.find('\n')) {
      if (carry.empty()) {
        answer(block.substr(0, nl), out);
      } else {
        carry.append(block.substr(0, nl));
        answer(std::string_view(carry), out);
        carry.clear();
      }
      block.remove_prefix(nl + 1);
      if (out.size() >= kBlock) {
        if (!write_all(STDOUT_FILENO, out)) return 1;
        out.clear();
      }
    }
    carry.append(block);
  }
  if (!carry.empty()) answer(std::string_view(carry), out);
  return write_all(STDOUT_FILENO, out) ? 0 : 1;
}

// The usage line: on standard output with exit 0 for --help, on standard error with exit 2
// for any other argument. The tools take only standard input, so they never wait for it here.
inline int usage(std::string_view arg, std::string_view line) {
  const bool help = arg == "--help" || arg == "-h";
  (help ? std::cout : std::cerr) << "usage: " << line << "\n";
  return help ? 0 : 2;
}

}  // namespace velmora::tools
