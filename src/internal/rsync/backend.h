// The backend of remote backup tasks whose remote type is "rsync": a pull of one or more
// folders from a remote rsync source (a daemon, a daemon reached through SSH, or a plain
// SSH host) into a folder of a local drive, through the rsync client.
//
// Each source folder lands in its own sub-folder of a folder named after the task inside
// the destination drive; the run's progress is one percentage over all sources that
// never goes down; each pull's error stream is kept in "<run id>/<index>.log" below the
// log folder (only when it wrote something worth keeping); client failures become the
// task engine's named errors. When every source succeeded, the inherited access-control
// lists of the task folder are re-applied.
//
// The backend is also the credential provider of temporary rsync logins: a login tested
// by the user waits in the credential store under a name beginning "rsync-tmp-" and is
// turned into the task's remote with its password encrypted. Passwords are never logged.
//
//   auto rsync = rsync::NewBackend({.client = client, .cred_store = store, .cryptor = cryptor,
//                                   .drives = drives, .log_dir = export_log_dir, .log = log});
//   hooks.emplace("rsync", rsync);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/remote_backup.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/servers.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/rsyncclient/credstore.h"
#include "internal/rsyncclient/rsyncclient.h"
#include "pellix/required.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/rollback/rollback.h"

namespace tavix::rsync {

// A pull that transferred part of its files (rsync exit codes 23 and 24 without a more
// telling message) fails with remotebackup::kErrBackupFailed.
using remotebackup::kErrBackupFailed;

// The destination drives of backups: checks that the drive can take a backup now and
// gives its absolute data folder. Failures are the task engine's destination-drive
// errors where they apply (remotebackup::IsDestinationDriveError).
class DestinationDrives {
 public:
  virtual ~DestinationDrives() = default;
  [[nodiscard]] virtual pellix::Result<std::string> ValidateDriveForBackup(const pellix::Context& ctx,
                                                                           const std::string& drive_id) = 0;
};

struct RebaseTarget {
  std::string path;  // absolute
  bool is_dir = false;
  bool operator==(const RebaseTarget&) const = default;
};

// Re-applies inherited access-control lists as after a copy (the file browser does it;
// nothing happens without advanced ACLs).
class ACLRebaser {
 public:
  virtual ~ACLRebaser() = default;
  [[nodiscard]] virtual pellix::Status ApplyRebaseToPaths(const pellix::Context& ctx, const std::vector<RebaseTarget>& targets,
                                                          const std::optional<model::Uuid>& dst_drive_id) = 0;
};

// A source of remote configurations the remote configuration manager offers temporary
// names to; the first whose MatchesConfig is true serves the name.
using CredentialProvider = remotebackup::CredentialProvider;

// Required: client, cred_store, cryptor, drives (Check, when the backend is made); the
// others say what their absence means.
struct BackendOptions {
  std::shared_ptr<rsyncclient::Client> client;
  std::shared_ptr<rsyncclient::CredentialStore> cred_store;
  std::shared_ptr<model::AccountCredentialCryptor> cryptor;
  std::shared_ptr<DestinationDrives> drives;
  std::function<std::string()> console_name;  // kept for the callers; unused
  // The per-run log folder (the export-log folder of the rclone runs); empty: no logs.
  std::string log_dir;
  // Null where the daemon has no advanced ACL service: no inherited ACL is re-applied.
  std::shared_ptr<ACLRebaser> acl_rebaser;
  // The group every received entry gets.
  std::string chown_group = "tavix-drive";
  pellix::logger::LoggerPtr log;  // topic "rsyncBackend"; null: nothing is logged

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("rsync::BackendOptions",
                                  {PX_MEMBER(client), PX_MEMBER(cred_store), PX_MEMBER(cryptor), PX_MEMBER(drives)});
  }
};

class Backend : public remotebackup::ExecuteFullSyncHook,
                public remotebackup::ExecuteHealthCheckHook,
                public CredentialProvider {};

[[nodiscard]] std::shared_ptr<Backend> NewBackend(BackendOptions o);

// --- The pieces of a run, for tests and the task engine's checks -------------------------

// The source split at its first "/": the module and the rest ("" without "/").
[[nodiscard]] std::pair<std::string, std::string> SplitModulePath(std::string_view source);
// The destination folder split at its first "/": the drive id and the folder path.
[[nodiscard]] std::pair<std::string, std::string> SplitDestinationDir(std::string_view dir);
// The source's folder name inside the task folder.
[[nodiscard]] std::string GetChildFolderName(std::string_view source);
// Per source: "" or " (k)" when k earlier sources have the same child folder name.
[[nodiscard]] std::vector<std::string> ComputeChildFolderSuffixes(const std::vector<std::string>& sources);
// Whether a line of rsync's error stream is kept in the log.
[[nodiscard]] bool IsRsyncLogWorthy(std::string_view line);

}  // namespace tavix::rsync
