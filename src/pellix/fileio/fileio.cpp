#include "pellix/fileio/fileio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellix::fileio {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace pellix::fileio
