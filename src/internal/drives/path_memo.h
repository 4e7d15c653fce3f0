// Which drive the paths on disk lie in, as the database last answered, kept while the
// database reports no change of the tables the answers were read from. The least
// recently used answer goes first when the memo is full. Only drives are kept: a path
// that no drive holds is asked for again each time.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pellix/database/database.h"

namespace tavix::drives {

// The drive a path on disk lies in.
struct DriveOfPath {
  std::string kind;  // "shared", "personal" or "usb"
  std::string id;
};

class DriveOfPathMemo {
 public:
  explicit DriveOfPathMemo(std::size_t capacity) : capacity_(capacity) {}

  // The answer kept for `key`, if it was read under `state` (a live one) and is kept still.
  [[nodiscard]] std::optional<DriveOfPath> Find(std::string_view key, const pellix::database::ChangeState& state);
  // Keeps the answer read under `state`: answers read under another state are let go
  // first; an answer read under an older state than the kept ones is not kept.
  void Keep(std::string_view key, const pellix::database::ChangeState& state, DriveOfPath of);
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Entry {
    DriveOfPath of;
    std::list<std::string>::iterator order;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  pellix::database::ChangeState state_;  // what every kept answer was read under; guarded by mu_
  std::list<std::string> order_;         // most recently used first; guarded by mu_
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;  // guarded by mu_
};

}  // namespace tavix::drives
