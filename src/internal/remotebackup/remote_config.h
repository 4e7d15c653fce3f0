// The task's rclone remote as the task engine sees it: the kind of a stored remote told
// from its parameters, the remote configuration manager that turns a temporary remote
// into a task's own ("task-<id>"), reads, replaces and deletes it (every change with its
// undo step), and the storage usage of a destination.
//
// The configuration manager keeps no state of its own: it asks the credential providers
// (the rsync backend's tested logins) first, then detects the kind of the remote and
// calls the destination manager of that kind (servers.h).
//
//   auto remotes = NewRemoteConfigManager({.detector = NewRemoteTypeDetector(rclone), .smb = smb,
//                                          .local = local, .oauth2 = oauth2, .s3 = s3,
//                                          .cred_providers = {rsync_backend}});
//   PX_ASSIGN_OR_RETURN(auto created, remotes->CreateStaticRemote(ctx, task.id, temp_name));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/application/config.h"
#include "internal/remotebackup/local_server.h"
#include "internal/remotebackup/servers.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup {

inline constexpr pellix::Sentinel kErrTypeNotSupported{"type not supported", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrTypeNotFound{"type not found", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrInvalidType{"invalid type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrProviderNotSupported{"provider not supported", pellix::Kind::kInvalid};

// The kind given beside every failure of detection.
inline constexpr std::string_view kRemoteTypeUnknown = "unknown";
// How long reading a remote's parameters for its kind may take.
inline constexpr std::chrono::seconds kRemoteTypeDetectTimeout{2};

// The kind of a remote from its stored parameters: "smb" ("knav" with a peer console's
// device id), "local", "s3", "wasabi", "b2", "dropbox", "googleDrive", "oneDrive".
// Failures: kErrTypeNotFound, kErrInvalidType, kErrProviderNotSupported,
// kErrTypeNotSupported.
[[nodiscard]] pellix::Result<std::string> RemoteTypeOf(const pkg::rclone::RawConfig& raw);

class RemoteTypeDetector {
 public:
  virtual ~RemoteTypeDetector() = default;
  // The kind of the named remote. A remote the daemon does not know fails with the
  // rclone client's ErrConfigNotFound; other daemon failures are classified.
  [[nodiscard]] virtual pellix::Result<std::string> GetRemoteType(const pellix::Context& ctx, std::string_view name) = 0;
};
// Reads the parameters through the plain rclone client (no credential is needed).
[[nodiscard]] std::shared_ptr<RemoteTypeDetector> NewRemoteTypeDetector(std::shared_ptr<pkg::rclone::RcloneClient> rclone);

// The space of a destination, in bytes.
struct RemoteStorageUsage {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
  bool operator==(const RemoteStorageUsage&) const = default;
};

class RemoteStorageManager {
 public:
  virtual ~RemoteStorageManager() = default;
  [[nodiscard]] virtual pellix::Result<RemoteStorageUsage> GetStorageUsage(const pellix::Context& ctx,
                                                                           std::string_view name) = 0;
};
// Required: rclone (Check, when the manager is made).
struct RemoteStorageManagerOptions {
  // The OAuth2 adapter, so that an account's stored token reaches the destination.
  std::shared_ptr<pkg::rclone::RcloneClient> rclone;
  std::chrono::nanoseconds connection_timeout{};  // "connectionTimeout" of "storage"; 0: none
  pellix::logger::LoggerPtr log;                  // topic "remoteBackupTaskManager"; null: discarded

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::RemoteStorageManagerOptions", {PX_MEMBER(rclone)});
  }
};
[[nodiscard]] std::shared_ptr<RemoteStorageManager> NewRemoteStorageManager(RemoteStorageManagerOptions options);
// The sub-section "storage" of the section "remoteBackup".
[[nodiscard]] std::chrono::nanoseconds ReadStorageConnectionTimeout(const brevane::application::Config& section);

// Required: detector, smb, local, oauth2, s3 (Check, when the manager is made).
struct RemoteConfigManagerOptions {
  std::shared_ptr<RemoteTypeDetector> detector;
  // The destination managers by kind.
  std::shared_ptr<SMBServerManager> smb;
  std::shared_ptr<LocalDestinationManager> local;
  std::shared_ptr<OAuth2ServerManagerProvider> oauth2;
  std::shared_ptr<S3Provider> s3;
  // Asked in order whether they own a name; the first that does serves it. Empty: every
  // name goes to the destination managers.
  std::vector<std::shared_ptr<CredentialProvider>> cred_providers;
  pellix::logger::LoggerPtr log;  // null: discarded

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::RemoteConfigManagerOptions",
                                  {PX_MEMBER(detector), PX_MEMBER(smb), PX_MEMBER(local), PX_MEMBER(oauth2), PX_MEMBER(s3)});
  }
};
[[nodiscard]] std::shared_ptr<RemoteConfigManager> NewRemoteConfigManager(RemoteConfigManagerOptions options);

// The remote record of a destination's configuration, named `id`.
[[nodiscard]] model::RemoteBackupRemote RemoteFromSMBConfig(const SMBServerConfig& config, std::string id);
[[nodiscard]] model::RemoteBackupRemote RemoteFromOAuth2Config(const OAuth2ServerConfig& config, std::string id);
[[nodiscard]] model::RemoteBackupRemote RemoteFromS3CompatibleConfig(const S3CompatibleServerConfig& config, std::string id);

}  // namespace tavix::remotebackup
