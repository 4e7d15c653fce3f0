/*
 * Prefixes "/" so that cleaning sees a rooted path, then drops the first character to make it
 * relative.
 */
#include "internal/model/trash_event.h"

#include "pellix/path/path.h"

namespace tavix::model {

TrashRemovedEvent NewTrashRemovedEvent(const Uuid& drive_id, std::string_view path) {
  std::string rel = pellix::path::Clean("/" + std::string(path));
  rel.erase(0, 1);
  return TrashRemovedEvent{drive_id, std::move(rel)};
}

}  // namespace tavix::model
