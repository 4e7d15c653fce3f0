// What the audit listener hands on, as narrow interfaces the daemon's wiring fills in:
// the file activities of SMB clients, the access events of the event log, and the users
// behind SMB account names. Each has a default that only logs, so the listener runs
// before the services behind them exist.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::smbaudit {

// The file-activity reporter of the source SMB. Every call returns at once (the real
// client queues the activity with the current time) and logs its own failures. Paths
// are absolute paths of the daemon's namespace (a drive's data or trash root and the
// path inside it); user ids are textual UUIDs.
class FileActivityClient {
 public:
  virtual ~FileActivityClient() = default;
  // A file uploaded (a creation of kind upload).
  virtual void ReportUpload(const std::string& user_id, const std::string& path) = 0;
  // A folder created (a creation without kind).
  virtual void ReportCreate(const std::string& user_id, const std::string& path) = 0;
  virtual void ReportEdit(const std::string& user_id, const std::string& path) = 0;
  // The object that now lives at `dst` came from `src` (a move into the trash included).
  virtual void ReportMove(const std::string& user_id, const std::string& src, const std::string& dst) = 0;
  // The object need not exist any more.
  virtual void ReportPermanentDelete(const std::string& user_id, const std::string& path, bool is_dir) = 0;
  virtual void ReportOwnershipChanged(const std::string& user_id, const std::string& path,
                                      const std::string& new_owner_id) = 0;
  virtual void ReportPermissionUpdated(const std::string& user_id, const std::string& path) = 0;
  // A refused ACL change (the activity carries the error ERROR_ACCESS_DENIED).
  virtual void ReportPermissionUpdateFailed(const std::string& user_id, const std::string& path) = 0;
};

// Logs every activity at info level on the given logger.
[[nodiscard]] std::shared_ptr<FileActivityClient> NewLoggingFileActivityClient(pellix::logger::LoggerPtr log);

// The three access events of file-service sessions.
enum class AccessEventKind { kAccessed, kDisconnected, kAccessFailed };

struct AccessEvent {
  AccessEventKind kind = AccessEventKind::kAccessed;
  std::string user;                      // the user's display name, or the raw account name
  std::string protocol = "SMB";
  std::string address;                   // the client's address (may be empty)
  std::optional<std::string> target_user_id;  // absent when the user could not be resolved
};

// Hands access events to the event log without waiting on it for long: the reader of
// the audit stream calls it synchronously.
class AccessEventSink {
 public:
  virtual ~AccessEventSink() = default;
  virtual void Report(const AccessEvent& event) = 0;
};

[[nodiscard]] std::shared_ptr<AccessEventSink> NewLoggingAccessEventSink(pellix::logger::LoggerPtr log);
// The catalogue message name of an event ("TavixDriveAccessedFileServiceV1", ...).
[[nodiscard]] std::string_view AccessEventMessageName(AccessEventKind kind);

// A user of the system as the audit sees one.
struct SambaUser {
  std::string id;    // textual UUID
  std::string name;  // display name
};

// Resolves SMB account names and numeric owners to users.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // A generated system or shadow account name carries the user id; any other name is a
  // local user's username. The user is then fetched from the identity service.
  virtual pellix::Result<SambaUser> FetchSambaUser(const std::string& name) = 0;
  // A numeric user id (decimal text) of the host's account files, resolved as above.
  virtual pellix::Result<SambaUser> LookupUserByUID(const std::string& uid) = 0;
};

}  // namespace tavix::smbaudit
