// Copying items out of a WORM drive's snapshot: the request body, the wrapper folder's
// name and the folder-name cleaning it uses. The route itself is CopySnapshotItems of
// FileBatch.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "pellix/error.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::filebatch {

struct SnapshotItemsCopyItem {
  std::string path;     // in-drive path inside the snapshot
  std::string task_id;  // the client's id of the item's file task
};

// A drive's whole content copied into another (keys as written; a member of the wrong kind
// reads as absent).
struct DriveContentCopyReq {
  std::string fromDriveId, toDriveId;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"fromDriveId", "toDriveId"},
            .about = {{"fromDriveId", "the drive copied from (the caller may view its files)"},
                      {"toDriveId", "another drive, copied into (the caller may upload there)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveContentCopyReq, (), (fromDriveId, toDriveId))

// The legacy rows' copy and move bodies (keys matched without regard to case; a member of
// the wrong kind reads as absent).
struct ResourceDestinationReq {
  std::string Destination;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"destination"},
            .about = {{"destination", "the web path copied or moved to (\"/mydrive/…\" or \"/shared/<drive>/…\")"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ResourceDestinationReq, (), (Destination))
struct SrcDstReq {
  std::string Src, Dst;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"src", "the web path of the file or folder"}, {"dst", "the web path it is copied or moved to"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SrcDstReq, (), (Src, Dst))
SrcDstReq tag_invoke(const boost::json::value_to_tag<SrcDstReq>&, const boost::json::value& v);
struct BatchResourcesReq {
  std::optional<std::vector<SrcDstReq>> SrcDsts;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"srcDsts"}, .about = {{"srcDsts", "the pairs, at least one; the action is the query's \"action\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(BatchResourcesReq, (), (SrcDsts))

// The body as it travels (keys as written; a member of the wrong kind reads as absent).
struct SnapshotItemsCopyItemReq {
  std::string path, taskId;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"path", "taskId"},
            .about = {{"path", "the item's path inside the snapshot, not the drive's root"},
                      {"taskId", "the client's id of the item's file task, unique in the request"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotItemsCopyItemReq, (), (path, taskId))
struct SnapshotItemsCopyReq {
  std::string asyncId, uiAction, srcDriveId, snapshotId, dstDriveId, dstPath;
  std::vector<SnapshotItemsCopyItemReq> items;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"asyncId", "srcDriveId", "snapshotId", "dstDriveId", "dstPath", "items"},
            .about = {{"asyncId", "a UUID the client picks to follow the copy by"},
                      {"uiAction", "the client's name for the action, shown in the activity"},
                      {"srcDriveId", "the WORM drive whose snapshot is copied from"},
                      {"snapshotId", "the snapshot"},
                      {"dstDriveId", "the drive copied to"},
                      {"dstPath", "the folder copied into"},
                      {"items", "what is copied, at least one"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotItemsCopyReq, (), (asyncId, uiAction, srcDriveId, snapshotId, dstDriveId, dstPath, items))
SnapshotItemsCopyItemReq tag_invoke(const boost::json::value_to_tag<SnapshotItemsCopyItemReq>&, const boost::json::value& v);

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
inline constexpr pellix::Sentinel kBadSnapshotCopyBody{"invalid parameters", pellix::Kind::kInvalid};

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
