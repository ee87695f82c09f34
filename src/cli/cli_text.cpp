// The text pieces of the CLI layer: labels, UTF-8 decoding, trimming, end lines, versions, the
// standard error event lines, stoppable stream reads, tails and the standard texts of error kinds.

#include "cli/cli_text.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/cli_process.hpp"
#include "kit/text.hpp"

namespace velmora::cli {

namespace {

// Unicode White_Space, as the trims of the system use it.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Must be an upper-case ASCII letter, then upper-case letters, digits or underscores, 1 to 32
// bytes in all: "NEW_MAIL" passes, while "new" or a 33-byte name fails.
bool is_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name.substr(1)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// With no arguments the label is "velmora " with its trailing space.
std::string label(const std::vector<std::string>& args) {
  std::string text = "velmora ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

std::string_view trim(std::string_view text) {
  // Leading: walk forward over whole characters.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const std::int32_t c = kit::next_code_point(text, next);
    // Stops at the first character that is not white space, or at a sequence next_code_point
    // rejects with a negative value, so broken UTF-8 is kept.
    if (c < 0 || !white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  // Trailing: find the start of the last character by skipping continuation bytes.
  std::size_t end = text.size();
  while (end > begin) {
    // The next loop steps back over 10xxxxxx continuation bytes to the lead byte, but never past
    // begin.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const std::int32_t c = kit::next_code_point(text, next);
    // The decode must end exactly at end; a broken or cut sequence there stops the trim.
    if (c < 0 || next != end || !white_space(static_cast<char32_t>(c))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string seconds_text(Duration duration) {
  auto ns = duration.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  // Whole seconds come from the nanosecond count: 1,500,000,000 ns gives "1" and leaves a fraction
  // of 500,000,000.
  std::string text = sign + std::to_string(ns / 1'000'000'000);
  auto fraction = ns % 1'000'000'000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Pads to nine digits, then drops trailing zeros: 500,000,000 becomes "5", giving "1.5", and
    // 5,000,000 becomes "005000000" then "005", giving "0.005".
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  return text;
}

std::string ended(std::string_view label, std::optional<std::int32_t> code,
                  std::string_view stderr_text) {
  std::string message(label);
  // No code means the child did not exit normally.
  if (!code) return message + ": killed by a signal";
  message += ": exit " + std::to_string(*code);
  // A zero exit never adds stderr text.
  if (*code == 0) return message;
  std::string_view last;
  std::string_view rest = stderr_text;
  // Keeps the last stderr line that is non-empty after its CR before the newline is dropped and it
  // is trimmed: "warn\nfailed: x\n\n" adds ": failed: x".
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!last.empty()) {
    message += ": ";
    message += last;
  }
  return message;
}

std::optional<std::string> version_line(std::string_view stdout_text) {
  if (stdout_text.empty()) return std::nullopt;
  std::string_view line = stdout_text.substr(0, stdout_text.find('\n'));
  // A CR is dropped only when a newline followed it.
  if (line.size() < stdout_text.size() && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  line = trim(line);
  // At most 32 bytes of ASCII letters, digits, '.', '+' and '-': "1.2.3-beta" passes, while
  // "velmora 1.2" fails on its space.
  if (line.empty() || line.size() > 32) return std::nullopt;
  for (char c : line) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(line);
}

bool on_stderr_line(std::string_view line) {
  // Only this exact line, or a prefix followed by a valid name, counts; "sound: " with nothing
  // after it fails.
  if (line == "tabs stream replaced") return true;
  if (line.starts_with("sound: ")) return is_name(line.substr(7));
  if (line.starts_with("notify: ")) return is_name(line.substr(8));
  return false;
}

std::size_t StreamReads::next(char* buffer, std::size_t size) {
  for (;;) {
    // Once stopped and the amount queued at the stop has been read, the stream counts as ended.
    if (left_ && *left_ == 0) return 0;
    if (stop_ >= 0 && !left_) {
      // With a stop descriptor that has not yet fired, waits with no timeout for whichever of the
      // two turns readable first.
      pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // A poll error other than EINTR ends the reads.
        return 0;
      }
      // The stop is checked first, so a readable stop wins even when data is waiting.
      if (fds[0].revents != 0) {
        // Only the pipe's reader takes from it, so this much can be read without blocking.
        int queued = 0;
        // When FIONREAD fails, the count is 0 and the next pass ends the reads.
        if (::ioctl(fd_, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
        left_ = static_cast<std::size_t>(queued);
        continue;
      }
    }
    // After the stop, a read never asks for more than is left, so it cannot wait for bytes written
    // later.
    const std::size_t want = left_ ? std::min(size, *left_) : size;
    const ssize_t got = ::read(fd_, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    // A zero from read is end of file; any error other than EINTR also ends the reads.
    if (got <= 0) return 0;
    if (left_) *left_ -= static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
  }
}

// ring_ grows by appending until it holds tail_bytes; after that start_ marks the oldest byte and
// new bytes overwrite from there, wrapping.
void keep(Tail& tail, std::string_view bytes) {
  std::lock_guard lock(tail.mutex_);
  // A chunk at least as large as the tail replaces it with the chunk's own last tail_bytes.
  if (bytes.size() >= tail_bytes) {
    tail.ring_.assign(bytes.substr(bytes.size() - tail_bytes));
    tail.start_ = 0;
    return;
  }
  if (tail.ring_.size() < tail_bytes) {
    const std::size_t room = tail_bytes - tail.ring_.size();
    const std::size_t now = std::min(room, bytes.size());
    tail.ring_.append(bytes.substr(0, now));
    bytes.remove_prefix(now);
  }
  while (!bytes.empty()) {
    // Example with tail_bytes 262,144 and start_ 262,000: 1,000 new bytes copy 144 to the end,
    // start_ wraps to 0, and the next pass copies 856 from the front.
    const std::size_t now = std::min(bytes.size(), tail_bytes - tail.start_);
    std::memcpy(tail.ring_.data() + tail.start_, bytes.data(), now);
    tail.start_ = (tail.start_ + now) % tail_bytes;
    bytes.remove_prefix(now);
  }
}

// Oldest first: from start_ to the end, then the part before start_. Before the ring is full
// start_ is 0, so the string is already in order.
std::string text(const Tail& tail) {
  std::string ordered;
  {
    std::lock_guard lock(tail.mutex_);
    ordered.reserve(tail.ring_.size());
    ordered.append(std::string_view(tail.ring_).substr(tail.start_));
    ordered.append(std::string_view(tail.ring_).substr(0, tail.start_));
  }
  // Decoding is done on the ordered copy after the lock is released.
  return kit::lossy(ordered);
}

std::string_view kind_text(const std::error_code& error) {
  // Codes of other categories are not errno values, so only the generic and system categories are
  // looked up.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return "other error";
  }
  switch (error.value()) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case E2BIG:
      return "argument list too long";
    case EAGAIN:
      return "operation would block";
    case EBUSY:
      return "resource busy";
    case EEXIST:
      return "entity already exists";
    case EFBIG:
      return "file too large";
    case EINTR:
      return "operation interrupted";
    case EINVAL:
      return "invalid input parameter";
    case EISDIR:
      return "is a directory";
    case ELOOP:
      return "filesystem loop or indirect link loop";
    case EMLINK:
      return "too many links";
    case ENAMETOOLONG:
      return "invalid filename";
    case ENOMEM:
      return "out of memory";
    case ENOSPC:
      return "no storage space";
    case ENOSYS:
      return "unsupported";
    case ENOTDIR:
      return "not a directory";
    case EPIPE:
      return "broken pipe";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ETIMEDOUT:
      return "timed out";
    case ETXTBSY:
      return "executable file busy";
    default:
      return "uncategorized error";
  }
}

}  // namespace velmora::cli
