/*
 * Remembers one optional string per file in a fixed set of shards, each with its own mutex, slot
 * table and list of strings. Find and Keep both choose the shard from the file's numbers, lock it,
 * and then let Probe locate the slot. A slot refers to its string by index, so slots and strings
 * are only ever cleared together.
 */
#include "internal/drives/attr_memo.h"

#include <time.h>

#include <bit>

namespace tavix::drives {

AttrMemo::AttrMemo(AttrMemoOptions options) : options_(std::move(options)) {}

AttrMemo::Slot& AttrMemo::Probe(Shard& s, std::uint64_t dev, std::uint64_t ino) {
  const std::size_t mask = s.slots.size() - 1;
  // The loop has no bound of its own. It ends because Keep fills at most half of the slots, so an
  // empty one always remains. Dropped slots are stepped over like filled ones, which keeps files
  // placed behind them reachable.
  for (std::size_t i = static_cast<std::size_t>(LocalKey(dev, ino)) & mask;; i = (i + 1) & mask) {
    Slot& slot = s.slots[i];
    if (slot.attr == kEmpty || (slot.dev == dev && slot.ino == ino)) return slot;
  }
}

std::optional<std::optional<std::string>> AttrMemo::Find(std::uint64_t dev, std::uint64_t ino,
                                                         FileTime ctime) const {
  Shard& s = ShardOf(dev, ino);
  std::lock_guard lock(s.mu);
  if (s.slots.empty()) return std::nullopt;
  const Slot& slot = Probe(s, dev, ino);
  if (slot.attr == kEmpty || slot.attr == kDropped || slot.ctime_ns != ctime.time_since_epoch().count()) {
    return std::nullopt;
  }
  if (slot.attr == kAbsent) return std::optional<std::string>();
  return std::optional<std::string>(s.values[slot.attr - kFirstValue]);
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
  const std::size_t per_shard = options_.capacity / kShards;
  Shard& s = ShardOf(dev, ino);
  std::lock_guard lock(s.mu);
  // With a settle time of 1s and now at 10s, a change time of 9.5s is refused and 9s is kept.
  // Refusing also drops an older entry of the same file.
  if (ctime + options_.settle > now) {
    if (s.slots.empty()) return;
    Slot& slot = Probe(s, dev, ino);
    if (slot.attr != kEmpty && slot.attr != kDropped) {
      slot.attr = kDropped;
      --s.live;
    }
    return;
  }
  if (per_shard == 0) return;
  // A capacity of 131072 gives 2048 files per shard and 4096 slots.
  if (s.slots.empty()) s.slots.resize(std::bit_ceil(2 * per_shard));
  Slot* slot = &Probe(s, dev, ino);
  // A full shard, or one whose values were replaced often, starts again rather than grows.
  if ((slot->attr == kEmpty && s.used >= per_shard) || (value && s.values.size() >= per_shard)) {
    std::fill(s.slots.begin(), s.slots.end(), Slot{});
    s.values.clear();
    s.used = s.live = 0;
    // Probed again because the old position may lie past slots that are now empty, where a later
    // search would stop too early.
    slot = &Probe(s, dev, ino);
  }
  if (slot->attr == kEmpty) ++s.used;
  if (slot->attr == kEmpty || slot->attr == kDropped) ++s.live;
  slot->dev = dev;
  slot->ino = ino;
  slot->ctime_ns = ctime.time_since_epoch().count();
  if (value) {
    s.values.push_back(std::move(*value));
    slot->attr = kFirstValue + static_cast<std::uint32_t>(s.values.size() - 1);
  } else {
    slot->attr = kAbsent;
  }
}

std::size_t AttrMemo::Size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    // Shards are locked one after another, so under concurrent Keep calls the sum is not a
    // snapshot of a single moment.
    n += s.live;
  }
  return n;
}

AttrMemo& GuestNameMemo() {
  static AttrMemo memo;
  return memo;
}

}  // namespace tavix::drives
