// Copying items out of a WORM drive's snapshot: the request body, the wrapper folder's
// name and the folder-name cleaning it uses. The route itself is CopySnapshotItems of
// FileBatch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::api::filebatch {

struct SnapshotItemsCopyItem {
  std::string path;     // in-drive path inside the snapshot
  std::string task_id;  // the client's id of the item's file task
};

struct SnapshotItemsCopyRequest {
  std::string async_id;
  std::string ui_action;
  std::string src_drive_id;
  std::string snapshot_id;
  std::string dst_drive_id;
  std::string dst_path;
  std::vector<SnapshotItemsCopyItem> items;
};

// The body was unusable (missing or blank fields, wrong kinds, an asyncId that is no
// UUID, no items): answered 400 "invalid parameters".
inline const pellix::Sentinel kBadSnapshotCopyBody{"invalid parameters", pellix::Kind::kInvalid};

// Reads the body; kBadSnapshotCopyBody when it does not bind.
[[nodiscard]] pellix::Result<SnapshotItemsCopyRequest> ParseSnapshotItemsCopy(std::string_view body);
// The request's own rules: task ids once each, no item naming the drive root, a snapshot
// id that is one path segment. The error's text is the answer's message.
[[nodiscard]] pellix::Status ValidateSnapshotItemsCopy(const SnapshotItemsCopyRequest& r);

// One folder name: quotes, back and forward slashes, colons, bars, angle brackets,
// asterisks, question marks, control characters and DEL become "_"; blanks around are cut;
// an empty or dots-only result is "drive".
[[nodiscard]] std::string SanitizeFolderSegment(std::string_view text);
// "Snapshot_<drive>_<YYYY-MM-DD>_<hh-mm-ss>" in the local time zone.
[[nodiscard]] std::string SnapshotCopyWrapperBaseName(std::string_view drive_name,
                                                      std::chrono::system_clock::time_point at);

}  // namespace tavix::api::filebatch
