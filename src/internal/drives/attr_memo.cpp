#include "internal/drives/attr_memo.h"

#include <time.h>

namespace tavix::drives {

AttrMemo::AttrMemo(AttrMemoOptions options) : options_(std::move(options)) {}

std::optional<std::optional<std::string>> AttrMemo::Find(std::uint64_t dev, std::uint64_t ino,
                                                         FileTime ctime) const {
  const Key k{dev, ino};
  Shard& s = ShardOf(k);
  std::lock_guard lock(s.mu);
  auto it = s.files.find(k);
  if (it == s.files.end() || it->second.ctime != ctime) return std::nullopt;
  return it->second.attr;
}

void AttrMemo::Keep(std::uint64_t dev, std::uint64_t ino, FileTime ctime, std::optional<std::string> value) {
  FileTime now;
  if (options_.now) {
    now = options_.now();
  } else {
    // The clock the file system stamps its times from is the coarse one.
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    now = FileTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
  const Key k{dev, ino};
  Shard& s = ShardOf(k);
  std::lock_guard lock(s.mu);
  if (ctime + options_.settle > now) {
    s.files.erase(k);
    return;
  }
  const std::size_t per_shard = options_.capacity / kShards;
  if (per_shard == 0) return;
  if (s.files.size() >= per_shard && !s.files.contains(k)) s.files.clear();  // starts again rather than grows
  s.files.insert_or_assign(k, Value{.ctime = ctime, .attr = std::move(value)});
}

std::size_t AttrMemo::Size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.files.size();
  }
  return n;
}

AttrMemo& GuestNameMemo() {
  static AttrMemo memo;
  return memo;
}

}  // namespace tavix::drives
