#include "main/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace velmora::main {

std::expected<std::optional<kit::Fd>, std::string> claim_instance(
    const std::filesystem::path& folder) {
  const auto path = folder / "instance.lock";
  kit::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd) {
    return std::unexpected("cannot open " + path.string() + ": " +
                           std::generic_category().message(errno));
  }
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
