// A legacy resource path from a client, and a route's file-path parameter: any text either
// parses or fails, and a parsed path never leaves its drive. The "drives/<id>" form reads
// the database and is left to the route tests; every other form is decided from the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/urlpath.h"
#include "internal/drives/drives.h"
#include "pellix/context.h"

namespace {

bool NamesDatabaseDrive(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  for (std::string_view prefix : {"trash/", "snapshot/"}) {
    if (path.starts_with(prefix)) {
      path.remove_prefix(prefix.size());
      break;
    }
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.starts_with("drives");
}

bool HasDotDotSegment(std::string_view p) {
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto end = std::min(p.find('/', start), p.size());
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The parameter decoder: a decoded path never holds a NUL byte.
  if (auto decoded = tavix::api::DecodeFilePathParam(in); decoded && decoded->find('\0') != std::string::npos) {
    __builtin_trap();
  }

  if (NamesDatabaseDrive(in)) return 0;
  static const tavix::drives::Drives drives(nullptr, nullptr);
  const auto ctx = pellix::Context::Background();
  auto parsed = tavix::api::ParseURLPath(ctx, drives, "alice", in);
  if (!parsed) return 0;
  // The in-drive path is rooted and has no ".." left, so it stays beneath the drive root.
  const std::string& file = parsed->FilePath();
  if (!file.empty() && !file.starts_with('/')) __builtin_trap();
  if (HasDotDotSegment(file)) __builtin_trap();
  if (HasDotDotSegment(parsed->SnapshotID()) || parsed->SnapshotID().find('/') != std::string::npos) __builtin_trap();
  return 0;
}
