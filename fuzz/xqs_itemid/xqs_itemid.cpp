// Item ids that browse, archive and restore clients send back, and in-drive paths. An id
// that decodes names a canonical path (encoding it again decodes to the same drive and
// path); a canonical path is a fixed point and never holds an empty, "." or ".." segment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/xqsbackup/ids.h"

namespace {

void CheckCanonical(const std::string& p) {
  if (p.empty() || p.front() != '/') __builtin_trap();
  if (p == "/") return;
  if (p.back() == '/') __builtin_trap();
  std::size_t start = 1;
  while (true) {
    const auto slash = p.find('/', start);
    const std::string_view seg =
        std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") __builtin_trap();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace xb = tavix::xqsbackup;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto decoded = xb::DecodeItemID(in)) {
    CheckCanonical(decoded->path);
    auto again = xb::EncodeItemID(decoded->drive_id, decoded->path);
    if (!again) __builtin_trap();
    auto back = xb::DecodeItemID(*again);
    if (!back || back->drive_id != decoded->drive_id || back->path != decoded->path) __builtin_trap();
  }

  if (auto canonical = xb::CanonicalPath(in)) {
    CheckCanonical(*canonical);
    auto twice = xb::CanonicalPath(*canonical);
    if (!twice || *twice != *canonical) __builtin_trap();
  }
  return 0;
}
