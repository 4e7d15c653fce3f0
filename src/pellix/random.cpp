/*
 * Turns bytes from getrandom into text, using a byte only when it falls in a range that the
 * alphabet's size divides evenly.
 */
#include "pellix/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace pellix {

Result<std::string> RandomText(std::string_view alphabet, std::size_t n) {
  if (alphabet.empty() || alphabet.size() > 256) return Fail(Errorf("random text: an alphabet of {} characters", alphabet.size()));
  // For 3 characters the limit is 255, so only byte 255 is dropped; for 256 characters it is 256
  // and every byte is used.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> buf{};
  while (out.size() < n) {
    const ssize_t got = ::getrandom(buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: {}", std::error_code(errno, std::generic_category()).message()));
    }
    for (ssize_t i = 0; i < got && out.size() < n; ++i) {
      const unsigned b = buf[static_cast<std::size_t>(i)];
      if (b < limit) out += alphabet[b % alphabet.size()];
    }
  }
  return out;
}

}  // namespace pellix
