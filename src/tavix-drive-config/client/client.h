// The client of the console's configuration service: the privileged service that
// carries out system changes (drives and datasets, quotas, snapshots, accounts, shares,
// NFS exports, directory join, encrypted mounts, rsync, write-once retention).
//
// One Client holds one stream connection. Every operation is one request frame
// (codec.h) holding a Request; replies are matched to their callers by request id, so
// any number of threads may call at once. While the service is unavailable (no
// connection, or the connection has closed) a call redials and resends; a call waits
// until its reply arrives, its connection closes, or its context ends (the context's
// error: a call never outlives its caller's deadline or stop). A reply over the frame
// limit fails its own call only.
//
// The interface speaks plain records (types.h); the generated protocol code stays in the
// client's source files (wire.h).
//
// Outcomes: a reply with status 200 or 204 is success; any other status is an error
// whose text is the status's name ("STATUS_CODE_CONFLICT", or its digits when it has no
// name). Transport failures are the sentinels below. No request is ever logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "tavix-drive-config/client/types.h"

namespace tavix::drive::tvdc::v1 {
class Request;
}

namespace tavix::drive_config::client {

namespace v1 = ::tavix::drive::tvdc::v1;

// No connection could be used and none could be made: the service is away.
inline constexpr pellix::Sentinel kServiceUnavailable{"STATUS_CODE_SERVICE_UNAVAILABLE", pellix::Kind::kUnavailable};
// The connection closed after the request was written and before its reply, or the
// client was closed: the service went away with the request.
inline constexpr pellix::Sentinel kClientClosedRequest{"STATUS_CODE_CLIENT_CLOSED_REQUEST", pellix::Kind::kUnavailable};

// Write-once retention outcomes that callers tell apart (Is).
inline constexpr pellix::Sentinel kErrWormFileGone{"worm: file gone before seal committed"};
inline constexpr pellix::Sentinel kErrWormFileOpenForWrite{"worm: file open for write, seal deferred"};
inline constexpr pellix::Sentinel kErrWormDiffOverCap{"worm: zfs diff change set over cap"};
inline constexpr pellix::Sentinel kErrWormRollCanceled{"worm: roll diff canceled by a concurrent reset"};
inline constexpr pellix::Sentinel kErrWormDiffTimedOut{"worm: zfs diff timed out"};

// How long NewClient's first dial may take.
inline constexpr std::chrono::seconds kDialTimeout{10};

// The text of a status: its name, or its decimal digits when it has none.
std::string StatusText(int code);

// Per-call options. A fresh record is made for every call and the options are applied
// in order; an empty Option is skipped.
// Required: none (the arguments of one call).
struct Options {
  bool data_checksum = false;
  bool deferred_deletion = false;
  std::optional<std::string> custom_deferred_deletion_name;
  bool write_perm = false;
  bool read_only_perm = false;
  std::optional<std::string> custom_destination;
  std::optional<std::string> mount_source;
  std::optional<std::string> mount_target;
  std::string root_path;
  std::optional<EcryptfsMountType> mount_type;
  std::optional<Prop> properties;
  std::optional<std::vector<std::string>> field_mask;
  std::string encryption_password;
  std::vector<std::string> additional_usernames_for_smb_session_kill;
  bool encrypted = false;
  SambaShareFilesystem filesystem = SambaShareFilesystem::kUnspecified;
};
using Option = std::function<void(Options&)>;
using OptionList = std::vector<Option>;

// Queue what the operation removes for deferred deletion instead of removing it.
Option WithDeferredDeletion();
Option WithCustomDeferredDeletionName(std::string name);
// Snapshot writable (clears the read-only flag) / restore read-only (clears writable).
Option WithWritePerm();
Option WithReadOnlyPerm();
Option WithCustomDestination(std::string path);
Option WithRootPath(std::string path);
Option WithMountType(EcryptfsMountType type);
// The properties a new drive's dataset gets.
Option WithProperties(Prop prop);
Option WithFieldMask(std::vector<std::string> paths);
Option WithEncryptionPassword(std::string password);
Option WithAdditionalUsernamesForSMBSessionKill(std::vector<std::string> names);
Option WithEncrypted(bool encrypted);
Option WithFilesystem(SambaShareFilesystem filesystem);

// Applies options to a fresh record.
Options ApplyOptions(const OptionList& options);

struct DiskFree {
  std::int64_t total = 0;
  std::int64_t avail = 0;
};
struct SidResolution {
  std::string sid;
  bool found = false;
};
struct UidResolution {
  std::uint32_t uid = 0;
  bool found = false;
};
struct ReconcileCounts {
  std::uint32_t removed = 0;
  std::uint32_t failed = 0;
};
struct RsyncUidChange {
  bool changed = false;
  std::uint32_t old_uid = 0;
  std::uint32_t new_uid = 0;
};
struct SambaShareUpdateItem {
  std::string uuid;
  std::string payload_path;
};
// The enable result comes back beside the error when the service sent one.
struct SambaADEnableAnswer {
  std::optional<SambaADEnableResult> result;
  pellix::Status status;
};
struct WormDiffEntry {
  std::string change_type;
  std::string file_type;
  std::string path;
  std::string old_path;
};
struct WormAutolockRollResult {
  std::vector<WormDiffEntry> changes;
  bool cold_seed_required = false;
  bool not_mounted = false;
};

class Conn;

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials a new connection and installs it in place of the current one (which is
  // closed); clears the mark that Close sets.
  [[nodiscard]] pellix::Status Dial(const pellix::Context& ctx);
  // Closes the connection and marks the client closed: calls then fail with
  // kClientClosedRequest until Dial. A second Close gives kClientClosedRequest; Close
  // without a connection gives kServiceUnavailable.
  [[nodiscard]] pellix::Status Close();

  // Drives, workspaces, quotas and free space.
  [[nodiscard]] pellix::Status DriveCreate(const pellix::Context& ctx, const std::string& path, const std::string& owner, const std::string& group,
                                           const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveDelete(const pellix::Context& ctx, const std::string& path, const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveRename(const pellix::Context& ctx, const std::string& source, const std::string& target);
  [[nodiscard]] pellix::Status DriveWorkspaceInit(const pellix::Context& ctx, const std::string& path, const std::string& user,
                                                  const std::string& group);
  [[nodiscard]] pellix::Status DriveWorkspaceClose(const pellix::Context& ctx, const std::string& path);
  [[nodiscard]] pellix::Result<std::optional<QuotaInfo>> DriveQuotaGet(const pellix::Context& ctx, const std::string& path,
                                                                           bool with_writes_uncommitted);
  [[nodiscard]] pellix::Result<std::optional<QuotaInfo>> DriveQuotaGroupGet(const pellix::Context& ctx, const std::string& path,
                                                                                QuotaGroup group,
                                                                                bool with_writes_uncommitted);
  // limit: a decimal count of bytes, or "none".
  [[nodiscard]] pellix::Status DriveQuotaSet(const pellix::Context& ctx, const std::string& path, const std::string& limit);
  // Free space of the file system holding path (made absolute and cleaned first).
  [[nodiscard]] pellix::Result<DiskFree> DFree(const pellix::Context& ctx, const std::string& path);

  // Dataset properties.
  [[nodiscard]] pellix::Result<std::optional<Prop>> DrivePropGet(const pellix::Context& ctx, const std::string& path,
                                                                     const OptionList& options = {});
  [[nodiscard]] pellix::Status DrivePropSet(const pellix::Context& ctx, const std::string& path, const Prop* prop);

  // Snapshots, trash and deferred deletion.
  [[nodiscard]] pellix::Status DriveSnapshotTake(const pellix::Context& ctx, const std::string& path, const std::string& name,
                                                 const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveSnapshotDelete(const pellix::Context& ctx, const std::string& path, const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveSnapshotRestore(const pellix::Context& ctx, const std::string& snapshot_path, const std::string& restore_path,
                                                    const OptionList& options = {});
  [[nodiscard]] pellix::Result<std::vector<SnapshotCoverage>> DriveSnapshotCoverageGet(const pellix::Context& ctx,
      const std::vector<std::string>& paths);
  [[nodiscard]] pellix::Status DriveMoveToTrash(const pellix::Context& ctx, const std::string& source, const std::string& target,
                                                const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveEmptyTrash(const pellix::Context& ctx, const std::string& source, const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveCommitDeletion(const pellix::Context& ctx, const std::string& id, const OptionList& options = {});

  // Encrypted mounts, encryption locks, bind mounts and control groups.
  [[nodiscard]] pellix::Status DriveEcryptfsMount(const pellix::Context& ctx, const std::string& password, const std::string& encrypted_dir,
                                                  const std::string& mount_point, const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveEcryptfsUnmount(const pellix::Context& ctx, const std::string& mount_point);
  [[nodiscard]] pellix::Result<std::vector<DriveEcryptfsFileSystem>> DriveEcryptfsMountFind(const pellix::Context& ctx,
      const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveEncryptionLock(const pellix::Context& ctx, const std::string& path);
  [[nodiscard]] pellix::Status DriveEncryptionUnlock(const pellix::Context& ctx, const std::string& password, const std::string& path,
                                                     const OptionList& options = {});
  [[nodiscard]] pellix::Status DriveBindMount(const pellix::Context& ctx, const std::string& source_dir, const std::string& mount_point);
  [[nodiscard]] pellix::Status CgroupAttach(const pellix::Context& ctx, std::uint32_t pid, const std::string& slice, const std::string& leaf);

  // Configuration backup and restore: the service writes or reads the file at path.
  [[nodiscard]] pellix::Status DriveBackup(const pellix::Context& ctx, const std::string& path);
  [[nodiscard]] pellix::Status DriveRestore(const pellix::Context& ctx, const std::string& path);

  // System and SMB accounts.
  [[nodiscard]] pellix::Status CreateLocalUser(const pellix::Context& ctx, const std::string& username, const std::string& password,
                                               bool personal_drive_access, const OptionList& options = {});
  [[nodiscard]] pellix::Status CreateQXUser(const pellix::Context& ctx, const std::string& username, const OptionList& options = {});
  [[nodiscard]] pellix::Status CreateLocalUserWithSID(const pellix::Context& ctx, const std::string& username, const std::string& password,
                                                      std::uint32_t rid, bool personal_drive_access,
                                                      bool login_disabled, const OptionList& options = {});
  [[nodiscard]] pellix::Status UserDel(const pellix::Context& ctx, const std::string& username);
  [[nodiscard]] pellix::Status UserPasswd(const pellix::Context& ctx, const std::string& username, const std::string& password);
  [[nodiscard]] pellix::Status SetSambaFullname(const pellix::Context& ctx, const std::string& username, const std::string& fullname);
  [[nodiscard]] pellix::Status SambaUserOn(const pellix::Context& ctx, const std::string& username);
  [[nodiscard]] pellix::Status SambaUserOff(const pellix::Context& ctx, const std::string& username);
  [[nodiscard]] pellix::Status SambaAdminAdd(const pellix::Context& ctx, const std::string& username);
  [[nodiscard]] pellix::Status SambaAdminDel(const pellix::Context& ctx, const std::string& username);
  [[nodiscard]] pellix::Status TransQXUserToLocalUser(const pellix::Context& ctx, const std::string& username, const std::string& new_username,
                                                      const std::string& password, bool personal_drive_access,
                                                      std::uint32_t rid, const OptionList& options = {});
  [[nodiscard]] pellix::Status RollbackQXUser(const pellix::Context& ctx, const std::string& username, const std::string& qx_username,
                                              const OptionList& options = {});

  // Group identities and SID resolution.
  [[nodiscard]] pellix::Result<SidResolution> SidResolve(const pellix::Context& ctx, std::uint32_t uid);
  [[nodiscard]] pellix::Result<UidResolution> UidResolve(const pellix::Context& ctx, const std::string& sid);
  [[nodiscard]] pellix::Result<std::string> GetLocalSID(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status GroupProvision(const pellix::Context& ctx, std::uint32_t gid, const std::string& name,
                                              const std::vector<std::string>& members);
  [[nodiscard]] pellix::Status GroupMap(const pellix::Context& ctx, std::uint32_t gid, const std::string& nt_name, std::uint32_t rid);
  [[nodiscard]] pellix::Status GroupUnmap(const pellix::Context& ctx, std::uint32_t gid);
  [[nodiscard]] pellix::Status GroupDeprovision(const pellix::Context& ctx, std::uint32_t gid, const std::string& name);
  [[nodiscard]] pellix::Result<ReconcileCounts> GroupMapReconcile(const pellix::Context& ctx, const std::vector<std::uint32_t>& live_rids);

  // Directory join.
  [[nodiscard]] pellix::Result<std::optional<SambaADTestResult>> SambaADTest(const pellix::Context& ctx);
  [[nodiscard]] SambaADEnableAnswer SambaADEnable(const pellix::Context& ctx, const std::string& domain, const std::string& workgroup,
                                                  const std::string& self_ip, const std::string& username,
                                                  const std::string& password);
  [[nodiscard]] pellix::Status SambaADDisable(const pellix::Context& ctx, const std::string& username, const std::string& password);
  [[nodiscard]] pellix::Status SambaADUpdateUsernameMap(const pellix::Context& ctx, const std::vector<SambaADUsernameMapEntry>& entries);

  // Rsync accounts.
  [[nodiscard]] pellix::Status RsyncUserAdd(const pellix::Context& ctx, const std::string& username, const std::string& password);
  [[nodiscard]] pellix::Status RsyncUserDel(const pellix::Context& ctx, const std::string& username);
  [[nodiscard]] pellix::Status RsyncUserPasswd(const pellix::Context& ctx, const std::string& username, const std::string& password);
  [[nodiscard]] pellix::Status RsyncConfigReplaceAll(const pellix::Context& ctx, const std::string& content);
  [[nodiscard]] pellix::Result<RsyncUidChange> RsyncUidEnsure(const pellix::Context& ctx, const std::string& username);

  // SMB service, shares and features.
  [[nodiscard]] pellix::Status SambaStart(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaStop(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaReload(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaRestart(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaActivate(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaDeactivate(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaExposureExternal(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaExposureLoopback(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaDriveOn(const pellix::Context& ctx, const std::string& username, const OptionList& options = {});
  [[nodiscard]] pellix::Status SambaDriveOff(const pellix::Context& ctx, const std::string& username, const OptionList& options = {});
  [[nodiscard]] pellix::Status SambaShareUpdate(const pellix::Context& ctx, const std::string& uuid, const std::string& payload_path);
  [[nodiscard]] pellix::Status SambaShareUpdateBatch(const pellix::Context& ctx, const std::vector<SambaShareUpdateItem>& items);
  [[nodiscard]] pellix::Status SambaShareDelete(const pellix::Context& ctx, const std::string& uuid);
  [[nodiscard]] pellix::Status SambaShareRegen(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::string> ServiceState(const pellix::Context& ctx, const std::string& service);
  [[nodiscard]] pellix::Status ActivateTimeMachine(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status DeactivateTimeMachine(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status ActivateSambaRecyclePersonalDrive(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status DeactivateSambaRecyclePersonalDrive(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::vector<SambaShadowShare>> SambaShadowShareList(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaShadowShareUpdate(const pellix::Context& ctx, const std::string& name, const std::string& valid_user,
                                                      const std::string& map_to_user, const OptionList& options = {});
  [[nodiscard]] pellix::Status SambaShadowShareDelete(const pellix::Context& ctx, const std::string& name);
  [[nodiscard]] pellix::Status SambaShadowShareRegen(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::vector<SambaUserShare>> SambaUserShareList(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaUserShareUpdate(const pellix::Context& ctx, const std::string& username, const OptionList& options = {});
  [[nodiscard]] pellix::Status SambaUserShareDelete(const pellix::Context& ctx, const std::string& username);
  [[nodiscard]] pellix::Status SambaUserShareRegen(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status SambaUserPermissionSync(const pellix::Context& ctx, const std::vector<SambaUserPermission>& permissions);

  // NFS exports.
  [[nodiscard]] pellix::Status NFSActivate(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status NFSDeactivate(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::vector<NFSExportConfig>> NFSExportConfigList(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::optional<NFSExportfsResult>> NFSExportConfigUpdate(const pellix::Context& ctx,
      const NFSExportConfig& config);
  [[nodiscard]] pellix::Result<std::optional<NFSExportfsResult>> NFSExportConfigDelete(const pellix::Context& ctx,
      NFSExportDriveType type, const std::string& id);
  [[nodiscard]] pellix::Result<std::optional<NFSExportfsResult>> NFSExportConfigRegen(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::optional<NFSExportfsResult>> NFSExportConfigReplaceAll(const pellix::Context& ctx,
      const std::vector<NFSExportConfig>& configs, const std::string& max_protocol_version,
      const std::string& domain_name);
  [[nodiscard]] pellix::Result<std::optional<NFSExportfsResult>> NFSExportConfigDeleteBatch(const pellix::Context& ctx,
      const std::vector<NFSExportConfigRef>& refs);
  [[nodiscard]] pellix::Result<std::vector<NFSRawActiveConnection>> NFSActiveConnections(const pellix::Context& ctx);

  // Write-once retention. Times are Unix seconds; 9223372036 stands for "no end".
  [[nodiscard]] pellix::Status WormSeal(const pellix::Context& ctx, const std::string& path, bool append_only, std::int64_t retention_atime_sec);
  [[nodiscard]] pellix::Status WormExtend(const pellix::Context& ctx, const std::string& path, std::int64_t retention_atime_sec);
  [[nodiscard]] pellix::Status WormConvertImmutable(const pellix::Context& ctx, const std::string& path);
  [[nodiscard]] pellix::Result<WormAutolockRollResult> WormAutolockRollAndDiff(const pellix::Context& ctx, const std::string& data_root,
                                                                               bool advance_previous);
  [[nodiscard]] pellix::Status WormAutolockReset(const pellix::Context& ctx, const std::string& data_root);
  [[nodiscard]] pellix::Status WormSnapshotHold(const pellix::Context& ctx, const std::string& path, const std::string& name,
                                                std::int64_t expiry_sec);
  [[nodiscard]] pellix::Result<std::vector<WormSnapshotHoldInfo>> WormSnapshotHoldGet(const pellix::Context& ctx, const std::string& path,
                                                                                         const std::string& name);

 private:
  friend std::pair<std::shared_ptr<Client>, pellix::Status> NewClient(std::string network, std::string address,
                                                                      pellix::logger::LoggerPtr log);
  Client(std::string network, std::string address, pellix::logger::LoggerPtr log);

  struct Exchange;  // wire.h
  Exchange Send(const pellix::Context& ctx, const v1::Request& request);
  // Replaces the connection a failed attempt used; overlapping redials make one dial.
  [[nodiscard]] pellix::Status Redial(const pellix::Context& ctx, const Conn* failed);
  // Dials and installs the new connection (the dial turn held); reopen clears Close's
  // mark, otherwise a closed client stays closed.
  [[nodiscard]] pellix::Status DialNow(const pellix::Context& ctx, bool reopen);
  // Sends a request that reads no reply member.
  [[nodiscard]] pellix::Status Call(const pellix::Context& ctx, const v1::Request& request);

  const std::string network_;
  const std::string address_;
  const pellix::logger::LoggerPtr log_;

  std::mutex mu_;  // guards conn_
  std::shared_ptr<Conn> conn_;
  std::atomic<bool> close_itself_{false};

  std::mutex dial_mu_;  // guards the fields below
  std::condition_variable_any dial_cv_;
  bool dialing_ = false;  // one dial at a time
  std::uint64_t dials_ = 0;
  pellix::Status last_dial_;
  std::chrono::steady_clock::time_point last_dial_at_{};
};

// Makes the client and dials once (for at most kDialTimeout). The client comes back
// also when the dial fails (it then dials on its first call), beside the dial's error. network is "unix" (address
// a socket path) or "tcp" (address host:port).
[[nodiscard]] std::pair<std::shared_ptr<Client>, pellix::Status> NewClient(
    std::string network, std::string address, pellix::logger::LoggerPtr log = pellix::logger::Discard());

}  // namespace tavix::drive_config::client
