/*
 * Walks a folder tree once and sums the blocks its entries take, while the callback shares the
 * totals, the set of inodes seen and a failure of the root with the enclosing function.
 */
#include "internal/dirusage/dirusage.h"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <utility>

#include "pkg/osext/walk.h"

namespace tavix::dirusage {

pellix::Result<WalkResult> WalkContext(const pellix::Context& ctx, const std::string& root, Progress* progress) {
  WalkResult result;
  std::set<std::pair<dev_t, ino_t>> seen;  // files with several links
  std::optional<pellix::Error> failure;
  osext::WalkDir(ctx, root, [&](const std::string& path, const osext::DirEntry* entry, const pellix::Error* err) {
    if (err != nullptr) {
      if (path == root) {
        if (!pellix::Is(*err, pellix::kNotFound)) failure = *err;
        return false;
      }
      ++result.skipped;
      return true;
    }
    if (path == root) return true;
    struct stat st{};
    if (osext::LstatItem(path, entry, st) != 0) {
      ++result.skipped;
      return true;
    }
    auto& u = result.usage;
    if (S_ISDIR(st.st_mode)) {
      ++u.dirs;
    } else {
      ++u.files;
      // Inode numbers repeat across file systems, so the key holds the device too. A second name
      // still raises files but adds no bytes: two links to one 64 KiB file give files 2 and its
      // blocks once.
      if (st.st_nlink > 1 && !seen.emplace(st.st_dev, st.st_ino).second) {
        if (progress) progress->Store(u);
        return true;  // another link of a file already counted
      }
    }
    u.on_disk_bytes += static_cast<std::int64_t>(st.st_blocks) * 512;
    if (progress) progress->Store(u);
    return true;
  });
  if (failure) return pellix::Fail(std::move(*failure));
  return result;
}

}  // namespace tavix::dirusage
