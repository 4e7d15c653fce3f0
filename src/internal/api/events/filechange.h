// The "file.change" event type: a client names one folder of a drive
// ({"driveId": id, "path": in-drive path}) and is told of every item created, changed or
// removed directly inside it (not deeper):
//
//   {"type": "changed", "path": "/docs/a.txt", "file": {the item's entry}}
//   {"type": "removed", "path": "/docs/a.txt"}
//
// The folder is resolved beneath the drive's data root: ".." stops at the root, and a
// link that leaves the drive (to another drive or anywhere else) is refused. The watch is
// set on the folder that was resolved, so a link swapped in later changes nothing.
//
// One subscription of the file-system watcher and one reading thread serve every
// session; a folder watched by several sessions is watched once. Each session's events
// are worked out (stat, entry) on a small shared pool, in order; a session with more than
// kQueueCapacity events waiting is dropped as a slow consumer. When the watcher's stream
// fails (it fell behind, or its descriptor broke), every session's "file.change" stream
// ends with one "error" message and the client subscribes again.
//
// A subscription holds while its user may view the drive: every recheck_every, and at once
// when AccessChanged is called (a member removed, a role or a group's role changed, a user
// deactivated), each subscription's right is asked again; one whose user lost it ends, and
// nothing more of that drive reaches the session, not even an event already worked out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/events/events.h"
#include "internal/drives/drives.h"
#include "pellix/executor/executor.h"
#include "pellix/required.h"
#include "pkg/events/fsevents/fsevents.h"

namespace tavix::api::events {

inline constexpr std::string_view kFileChange = "file.change";

inline constexpr pellix::Sentinel kPermissionDenied{"permission denied", pellix::Kind::kPermission};

// Required: log, watcher, may_view, get_drive, entry (Check, when the file changes are
// made); the others say what their absence means.
struct FileChangeDeps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<::tavix::events::fsevents::Watcher> watcher;
  // Whether the user may view the drive's files.
  std::function<pellix::Result<bool>(const pellix::Context&, const brevane::auth::User&, const std::string& drive_id)>
      may_view;
  // The drive with that id (kNotFound when there is none).
  std::function<pellix::Result<drives::Drive>(const pellix::Context&, const std::string& drive_id)> get_drive;
  // The entry of an item, as the file routes show it, with times in `time_format`.
  std::function<boost::json::object(const drives::Drive&, const drives::FileInfo&, const std::string& time_format)>
      entry;
  // Where the events of sessions are worked out; the pool outlives this. Null: the shared
  // "events" pool.
  pellix::executor::Pool* pool = nullptr;
  // How often every subscription's right to its drive is asked again.
  std::chrono::milliseconds recheck_every{1000};

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::events::FileChangeDeps", {PX_MEMBER(log), PX_MEMBER(watcher), PX_MEMBER(may_view),
                                                                  PX_MEMBER(get_drive), PX_MEMBER(entry)});
  }
};

class FileChanges {
 public:
  explicit FileChanges(FileChangeDeps deps);
  // Stop().
  ~FileChanges();
  FileChanges(const FileChanges&) = delete;
  FileChanges& operator=(const FileChanges&) = delete;

  // The maker of a session's "file.change" manager, for the channel's table.
  [[nodiscard]] NewManager Factory() const;
  // Ends the reading thread and waits for the work in flight; sessions get nothing more.
  void Stop();
  // Folders watched now, over all sessions.
  std::size_t Watches() const;
  // Who may view which drive may have changed: every subscription's right is asked again
  // now, not at the next recheck.
  void AccessChanged();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavix::api::events
