/*
 * Feeds a regular file through a CRC-32 in pieces of up to 1 MiB, checking the kind of file on the
 * open descriptor so that the check and the reads concern the same file.
 */
#include "internal/fileupload/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/crc.hpp>
#include <fmt/format.h>

#include "pellix/fileio/fd.h"

namespace tavix::fileupload {

pellix::Result<std::string> CalculateCRC32(const std::string& path) {
  // O_NOFOLLOW makes a link at the end of the path fail with ELOOP, and O_NONBLOCK keeps the open
  // of a FIFO without a writer from waiting.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return pellix::Fail(pellix::Error(pellix::kNotFound, fmt::format("open {}: {}", path, std::strerror(e))));
    if (e == ELOOP) return pellix::Failf("not a file");
    return pellix::Failf("open {}: {}", path, std::strerror(e));
  }
  pellix::fileio::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return pellix::Failf("stat {}: {}", path, std::strerror(errno));
  // A folder can be opened for reading, so it is refused only here.
  if (!S_ISREG(st.st_mode)) return pellix::Failf("not a file");
  boost::crc_32_type crc;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pellix::Failf("read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    crc.process_bytes(buf.data(), static_cast<std::size_t>(n));
  }
  return fmt::format("{:08x}", crc.checksum());
}

}  // namespace tavix::fileupload
