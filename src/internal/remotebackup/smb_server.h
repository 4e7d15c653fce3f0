// The destination manager of SMB servers (tasks of type "smb": address, port, user and
// password as the user typed them) and of peer consoles' shares (type "knav": reached
// over SMB with a credential this console fetches from the peer whenever it needs one).
// It keeps the task's rclone remote, lists and moves folders on the server, rebuilds
// remotes after a configuration restore, and prepares every run: a peer's remote is
// written again with a fresh credential first (the stored one still serves while the
// peer is away), a plain server's remote must hold a password.
//
// Paths into the peer's personal drive keep the form "Personal-Drive/<path>" in tasks
// and listings; only the calls to rclone use the share-relative form the peer exports:
// "<shadow account>/<path>" for the user's own shadow account, and
// "tavix-drive-backup-only/<user name>/.data/<path>" for the shared legacy account.
// ".." in such a path stops at the personal drive.
//
//   auto smb = NewSMBServerManager({.log = log, .rclone = rc, .knav = knav,
//                                   .settings = ReadSMBServerSettings(section)});
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "brevane/application/config.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/knav_comm.h"
#include "internal/remotebackup/servers.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup {

inline constexpr std::string_view kRemoteKNAV = "knav";

// The pseudo-folder of the requesting user's own personal drive on a peer console.
inline constexpr std::string_view kKNAVPersonalDrive = "Personal-Drive";

// The sub-section "smb" of the section "remoteBackup"; no value in the code.
struct SMBServerSettings {
  std::chrono::nanoseconds connection_timeout{};        // "connectionTimeout": each listing and move
  std::chrono::nanoseconds rclone_operation_timeout{};  // "rcloneOperationTimeout": each configuration call
  int transfers = 0;                                    // "transfers": handed to every run
  int multi_thread_streams = 0;                         // "multiThreadStreams": handed to every run
  int list_low_level_retries = 0;                       // "listLowLevelRetries": passed when > 0
};
// The forms of an SMB server's address and account that may reach rclone: the host is an
// IP address or a name of letters, digits, "-" and "."; no host, user or share (the
// first segment of the root path) begins with "-". kErrUnsafeSMBValue otherwise
// ("unsafe smb value: host must be an IP address or a host name").
inline constexpr pellix::Sentinel kErrUnsafeSMBValue{"unsafe smb value", pellix::Kind::kInvalid};
[[nodiscard]] pellix::Status ValidateSMBAddress(std::string_view host, std::string_view user, std::string_view root_path);

[[nodiscard]] SMBServerSettings ReadSMBServerSettings(const brevane::application::Config& section);

// Required: rclone, knav (Check, when the manager is made).
struct SMBServerManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupSMBServerManager"; null: discarded
  std::shared_ptr<pkg::rclone::RcloneClient> rclone;
  std::shared_ptr<KNAVCommManager> knav;  // the peer-console channel
  SMBServerSettings settings;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::SMBServerManagerOptions", {PX_MEMBER(rclone), PX_MEMBER(knav)});
  }
};

// The configuration restore uses RecreatePasswordlessConfig, RecreateKNAVConfig and
// RemoteHasPassword of it.
[[nodiscard]] std::shared_ptr<SMBServerManager> NewSMBServerManager(SMBServerManagerOptions options);

// The share-relative form of a destination path, and whether it was mapped (only paths
// into the personal drive of a peer console are). kErrPersonalDriveUnavailable for a
// legacy credential without the user's name.
[[nodiscard]] pellix::Result<std::pair<std::string, bool>> OverwriteDstPath(std::string_view path, const SMBServerConfig& config);
// The task form of a mapped path; kErrPersonalDriveUnavailable when it lies outside the
// personal drive.
[[nodiscard]] pellix::Result<std::string> ReverseDstPath(std::string_view path, const SMBServerConfig& config);

// The peer's first reachable address for the user, each address tested by listing the
// server's root through the directory lister with an inline SMB remote ("connect: %w"
// when that fails).
[[nodiscard]] pellix::Result<SMBServerConfig> TryConnectKNAVSMB(const pellix::Context& ctx, KNAVCommManager& comm,
                                                                DirLister& lister, std::string_view device_id,
                                                                std::string_view sso_id);

}  // namespace tavix::remotebackup
