/*
 * Claims the lock with a non-blocking exclusive flock on a file opened through the folder's
 * descriptor. The file must be a regular file owned by the effective user. The result is the held
 * descriptor, an empty optional when another process holds the lock, or an error string.
 */
#include "main/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmora::main {

std::expected<std::optional<kit::Fd>, std::string> claim_instance(const RuntimeFolder& folder) {
  const auto path = folder.path / "instance.lock";
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO in its place from blocking the open.
  kit::Fd fd(::openat(folder.fd.get(), "instance.lock",
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd) {
    return std::unexpected("cannot open " + path.string() + ": " +
                           std::generic_category().message(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(path.string() + " is not a file of the user's own");
  }
  // Only EINTR retries; EWOULDBLOCK means another instance holds the lock.
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<kit::Fd>(std::move(fd));
    if (errno == EWOULDBLOCK) return std::optional<kit::Fd>();
    if (errno != EINTR) {
      return std::unexpected("cannot lock " + path.string() + ": " +
                             std::generic_category().message(errno));
    }
  }
}

}  // namespace velmora::main
