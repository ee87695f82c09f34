#include "kit/fd.hpp"

#include <unistd.h>

namespace velmora::kit {

void Fd::reset(int fd) {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace velmora::kit
