// The subtasks of the hot-spare, cache and scrub tasks: each runs commands of the storage
// stack tool (tavstackctl) or the storage tool (tavstorage, for erasing) under sudo,
// bounded by the operation time-out, and returns its result record (task.h). The cache
// subtasks publish the internal cache events the backend's callbacks follow; a resumed
// scrub publishes "internal.scrub.resuming".
//
// Slot ids and devices that reach a tool are checked first; tool failures of the hot-spare
// and cache steps also go to the error sink.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/storage/lvm/pool_subtasks.h"

namespace tavix::pkg::storage::lvm {

// Waits until the pool's cache holds no dirty data; the error of the context (or of the
// bound) when that does not come.
using DirtySizeWatcher = std::function<pellix::Status()>;

SubTaskPtr NewAssignHotSpare(SubTaskEnv env, std::string slot_id);
SubTaskPtr NewRemoveHotSpare(SubTaskEnv env, std::string slot_id);
SubTaskPtr NewEraseDisk(SubTaskEnv env, std::string slot_id);
SubTaskPtr NewCreateCache(SubTaskEnv env, std::string pool_id, std::string volume, CacheMode mode);
SubTaskPtr NewRepairCache(SubTaskEnv env, std::string pool_id, std::string slot_id);
// formatting: the cache is removed to be made again in another mode.
SubTaskPtr NewRemoveCache(SubTaskEnv env, std::string pool_id, std::string volume, bool formatting);
SubTaskPtr NewClearCacheDirtyBlock(SubTaskEnv env, std::string pool_id, std::string volume, DirtySizeWatcher watcher);

enum class ScrubAction { kStart, kPause, kResume, kStop };
// pool_id is used by the resume step only.
SubTaskPtr NewScrub(SubTaskEnv env, ScrubAction action, std::string pool_id, std::vector<std::string> devices);

// The tool's name of a cache mode: "writeback" for read-write, "writethrough" otherwise.
[[nodiscard]] std::string_view ToolCacheMode(const CacheMode& mode);

// The dirty-size watcher's loop: a zero reading counts one, a non-zero one waits `interval`
// and reads again; five zero readings end it well. It gives up with an error when ctx
// ends or after `bound`, whichever comes first.
struct DirtyWatch {
  std::function<std::uint64_t()> read;
  std::function<bool(std::chrono::nanoseconds)> sleep;  // false: the context ended
  std::chrono::nanoseconds interval = std::chrono::seconds(2);
  std::chrono::nanoseconds bound = std::chrono::hours(24);
};
[[nodiscard]] pellix::Status WatchCacheDirtySize(const DirtyWatch& watch);

}  // namespace tavix::pkg::storage::lvm
