// Extended attributes read before, kept by file. Setting or removing an attribute moves
// the file's change time, so a kept value holds exactly while the file's change time is
// the one it was read under. A value is kept only for a file whose change time lies a
// while in the past: a change within the same tick of the file system's clock could
// leave that time where it was. Bounded; safe for concurrent use.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/drives/fileinfo.h"

namespace tavix::drives {

// Required: none (tuning values, each with its default).
struct AttrMemoOptions {
  std::size_t capacity = std::size_t{1} << 17;     // files kept at most, in all (about 100 bytes each)
  std::chrono::nanoseconds settle = std::chrono::seconds(1);
  std::function<FileTime()> now;                    // empty: the system clock
};

class AttrMemo {
 public:
  explicit AttrMemo(AttrMemoOptions options = {});

  // The value kept for the file (`dev`, `ino`) while its change time is still `ctime`:
  // the attribute (nullopt inside when the file had none); nullopt when nothing is kept.
  [[nodiscard]] std::optional<std::optional<std::string>> Find(std::uint64_t dev, std::uint64_t ino,
                                                                FileTime ctime) const;
  // Keeps what was read of the file while its change time was `ctime`, unless that time
  // is too recent to be trusted.
  void Keep(std::uint64_t dev, std::uint64_t ino, FileTime ctime, std::optional<std::string> value);
  [[nodiscard]] std::size_t Size() const;

 private:
  // One shard is an open-addressed table of files (linear probing, never more than half
  // full), so that a look-up touches one or two adjacent slots. A slot keeps its file
  // until the shard starts again: what is dropped only loses its change time.
  struct Slot {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t ctime_ns = 0;
    std::uint32_t attr = 0;  // kEmpty, kDropped, kAbsent, or kFirstValue + index in `values`
  };
  static constexpr std::uint32_t kEmpty = 0, kDropped = 1, kAbsent = 2, kFirstValue = 3;
  struct Shard {
    mutable std::mutex mu;
    std::vector<Slot> slots;  // a power of two of them, made on first use
    std::vector<std::string> values;
    std::size_t used = 0;  // slots holding a file
    std::size_t live = 0;  // of which not dropped
  };
  static constexpr std::size_t kShards = 64;
  // Files are read in runs of neighbouring inodes (a folder's entries made one after the
  // other): a run of 64 shares a shard and adjacent slots, so that one listing touches
  // few cache lines, and runs spread over the shards, so that its helpers seldom meet.
  static constexpr unsigned kRunBits = 6;
  static std::size_t ShardIndex(std::uint64_t dev, std::uint64_t ino) noexcept {
    const std::uint64_t run = (ino >> kRunBits) + dev * 0xff51afd7ed558ccdULL;
    static_assert(kShards == 64);
    return static_cast<std::size_t>((run * 0x9e3779b97f4a7c15ULL) >> 58);  // its top six bits
  }
  // Where the file's slot search starts: neighbours side by side, while numbers 2,048
  // apart or more are scattered, so that strided inode numbers do not pile up.
  static std::uint64_t LocalKey(std::uint64_t dev, std::uint64_t ino) noexcept {
    return ino + (ino >> 11) * 0x9e3779b1ULL + dev * 0xff51afd7ed558ccdULL;
  }
  Shard& ShardOf(std::uint64_t dev, std::uint64_t ino) const { return shards_[ShardIndex(dev, ino)]; }
  // The slot of the file in the shard, or the empty one where it would go. mu held,
  // slots made.
  static Slot& Probe(Shard& s, std::uint64_t dev, std::uint64_t ino);

  AttrMemoOptions options_;
  mutable std::array<Shard, kShards> shards_;
};

// The guest upload names of the process's listings.
[[nodiscard]] AttrMemo& GuestNameMemo();

}  // namespace tavix::drives
