// Lines of the socket table (`ss -nt sport = :2049`) as the file-service client reads
// them for the NFS clients: any line gives at most one host, a host holds no blank, and
// an address already normalised stays as it is.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/fileservice/fileservice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t nl = text.find('\n', from);
    const std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (auto host = tavix::fileservice::NFSHostOfLine(line)) {
      if (host->size() > line.size()) std::abort();
      if (host->find_first_of(" \t") != std::string::npos) std::abort();
    }
    const std::string once = tavix::fileservice::NormalizeAddress(line);
    if (tavix::fileservice::NormalizeAddress(once) != once) std::abort();
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return 0;
}
