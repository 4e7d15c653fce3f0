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
#include <unordered_map>

#include "internal/drives/fileinfo.h"

namespace tavix::drives {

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
  struct Key {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>{}(k.ino * 0x9e3779b97f4a7c15ULL ^ k.dev);
    }
  };
  struct Value {
    FileTime ctime;
    std::optional<std::string> attr;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<Key, Value, KeyHash> files;
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(const Key& k) const { return shards_[KeyHash{}(k) % kShards]; }

  AttrMemoOptions options_;
  mutable std::array<Shard, kShards> shards_;
};

// The guest upload names of the process's listings.
[[nodiscard]] AttrMemo& GuestNameMemo();

}  // namespace tavix::drives
