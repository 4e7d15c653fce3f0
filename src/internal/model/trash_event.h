// What tells that an entry left a shared drive's trash (deleted for good or moved out of
// it), for those that keep something about trashed entries.
#pragma once

#include <string>
#include <string_view>

#include "internal/model/basic.h"

namespace tavix::model {

// The drive, and the entry's path below the trash root without a leading "/".
struct TrashRemovedEvent {
  Uuid drive_id{};
  std::string rel_path;
  friend bool operator==(const TrashRemovedEvent&, const TrashRemovedEvent&) = default;
};
// The event of the entry at `path` (below the trash root, cleaned here).
[[nodiscard]] TrashRemovedEvent NewTrashRemovedEvent(const Uuid& drive_id, std::string_view path);

}  // namespace tavix::model
