// Upload records kept in memory in front of their repository. The daemon's one file store
// is the only writer of its records (created, their length declared, their origin set,
// removed: every change goes through this repository), so a record read once stays true
// until this process changes it: a chunk of an upload in progress is appended without a
// round trip to the database. Each change drops the record it touches, before and after
// it reaches the repository, and a record read while a change was on its way is not
// kept. Kept records are bounded and expire, a backstop for a change made behind the
// daemon's back (by hand in the database).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "internal/fileupload/store.h"
#include "pellix/clock/clock.h"

namespace tavix::fileupload {

// Required: none (tuning values, each with its default).
struct RecordCacheOptions {
  std::size_t capacity = 1024;                            // records kept; the least recently used go first
  std::chrono::milliseconds ttl = std::chrono::minutes(1);  // how long a record read is kept
  pellix::clock::Clock* clock = nullptr;                  // the system clock when unset
};

// `inner` answers what the cache does not hold; lists (CreatedBefore, WithShareLink) always
// go to it.
[[nodiscard]] std::shared_ptr<InfoRepository> NewCachedInfoRepository(std::shared_ptr<InfoRepository> inner,
                                                                      RecordCacheOptions options = {});

}  // namespace tavix::fileupload
