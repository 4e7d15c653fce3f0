// The faces of the destination managers that the remote configuration manager and the
// directory operator dispatch to, one per kind of destination, and what they share:
//
// - the SMB manager (kinds "smb" and "knav", the peer consoles' shares);
// - the OAuth2 cloud-drive managers ("dropbox", "googleDrive", "oneDrive") and their
//   registry by kind, OAuth2ServerManagerProvider;
// - the object-store managers ("s3", "wasabi", "b2") and their registry, S3Provider;
// - the drives of this console: LocalDestinationManager (local_server.h).
//
// A manager keeps the rclone remotes of its kind (create, read, delete, recreate after a
// configuration restore), lists and moves folders on them, and, as the run hook of its
// kind, prepares every run. Managers of cloud drives and object stores reach rclone
// through an RcloneClientAdapter, so that rclone's own configuration never holds a token
// or a secret key.
//
// Also here: the remote option that names what a folder operation works on (a stored
// remote, or a whole configuration that need not be stored), the folder-creation option,
// and the credential providers (sources of remotes that are not rclone remotes).
//
//   auto s3 = std::make_shared<S3Provider>();
//   s3->Register(model::kRemoteS3, NewS3ServerManager(log, adapter, section));
//   PX_ASSIGN_OR_RETURN(auto mgr, s3->Get(task.remote.type));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/model/payloads.h"
#include "internal/model/remote_backup.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/rclone/client.h"
#include "pkg/rclone/config.h"
#include "pkg/rollback/rollback.h"

namespace tavix::remotebackup {

using model::DirEntry;
using model::OAuth2ServerConfig;
using model::S3CompatibleServerConfig;
using model::SMBServerConfig;
using RemoteBackupRegion = model::Region;

// The remote types of object stores ("s3", "wasabi", "b2") and of OAuth2 cloud drives
// ("dropbox", "googleDrive", "oneDrive"), and of SMB shares ("smb", "knav").
[[nodiscard]] inline bool IsS3CompatibleRemoteType(std::string_view type) {
  return type == model::kRemoteS3 || type == model::kRemoteWasabi || type == model::kRemoteB2;
}
[[nodiscard]] inline bool IsSMBRemoteType(std::string_view type) {
  return type == model::kRemoteSMB || type == model::kRemoteKnav;
}
[[nodiscard]] inline bool IsOAuth2RemoteType(std::string_view type) {
  return type == model::kRemoteDropbox || type == model::kRemoteGoogleDrive || type == model::kRemoteOneDrive;
}

// The rclone remote-control client with the account's secret handled around each call
// (the OAuth2 adapter and the object-store adapter implement it).
class RcloneClientAdapter : public pkg::rclone::RcloneClient {
 public:
  // The whole parameter set of the stored remote `name` with its credential put in, as
  // a separate rclone process takes it.
  [[nodiscard]] virtual pellix::Result<pkg::rclone::RawConfig> GetOverwriteRemoteRaw(const pellix::Context& ctx,
                                                                                     std::string_view name) = 0;
};

// Where a new folder is made: the region of a bucket made by the call ("" for none).
struct DirCreateOption {
  std::string region;
};
using DirCreateOptions = std::vector<DirCreateOption>;

// What a folder operation works on: a stored remote by name, or one whole configuration
// that describes a destination not stored yet. `user` is used only with a named local
// remote: a listing then answers only for that console user's remote.
struct RemoteOption {
  std::variant<std::monostate, std::string, SMBServerConfig, model::LocalServerConfig, OAuth2ServerConfig,
               S3CompatibleServerConfig>
      remote;
  model::Uuid user{};
};
[[nodiscard]] inline RemoteOption WithRemoteName(std::string name, const model::Uuid& user = {}) {
  return RemoteOption{.remote = std::move(name), .user = user};
}
[[nodiscard]] inline RemoteOption WithSMBRemote(SMBServerConfig config) { return RemoteOption{.remote = std::move(config)}; }
[[nodiscard]] inline RemoteOption WithLocalRemote(model::LocalServerConfig config) {
  return RemoteOption{.remote = std::move(config)};
}
[[nodiscard]] inline RemoteOption WithOAuth2Remote(OAuth2ServerConfig config) {
  return RemoteOption{.remote = std::move(config)};
}
[[nodiscard]] inline RemoteOption WithS3CompatibleRemote(S3CompatibleServerConfig config) {
  return RemoteOption{.remote = std::move(config)};
}

// The destination manager of SMB servers and of peer consoles' shares (kinds "smb" and
// "knav"); its PreSync prepares every run of those kinds.
class SMBServerManager : public ExecutePreSyncHook {
 public:
  [[nodiscard]] virtual pellix::Status CreateConfig(const pellix::Context& ctx, const SMBServerConfig& config) = 0;
  [[nodiscard]] virtual pellix::Status DeleteConfig(const pellix::Context& ctx, std::string_view name) = 0;
  [[nodiscard]] virtual pellix::Result<SMBServerConfig> GetConfig(const pellix::Context& ctx, std::string_view name) = 0;
  // Writes the task's remote ("task-<id>") again from the task, without a password.
  [[nodiscard]] virtual pellix::Status RecreatePasswordlessConfig(const pellix::Context& ctx,
                                                                  const model::RemoteBackupTask& task) = 0;
  // Writes a peer-console task's remote again with the credential the peer hands out
  // now; fails when the peer cannot be asked.
  [[nodiscard]] virtual pellix::Status RecreateKNAVConfig(const pellix::Context& ctx, const model::RemoteBackupTask& task) = 0;
  // Whether the task's remote holds a password.
  [[nodiscard]] virtual bool RemoteHasPassword(const pellix::Context& ctx, const model::RemoteBackupTask& task) = 0;
  [[nodiscard]] virtual pellix::Status UpdateConfig(const pellix::Context& ctx, const SMBServerConfig& config) = 0;
  // The sub-folders of `path`; a missing folder is kErrDirNotFound.
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDir(const pellix::Context& ctx, std::string_view name,
                                                                      std::string_view path) = 0;
  // The same on a server described by `config`, without a stored remote.
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const pellix::Context& ctx,
                                                                                         const SMBServerConfig& config,
                                                                                         std::string_view path) = 0;
  [[nodiscard]] virtual pellix::Status MoveDir(const pellix::Context& ctx, std::string_view name, std::string_view from,
                                               std::string_view to) = 0;
};

// The destination manager of one OAuth2 cloud drive ("dropbox", "googleDrive",
// "oneDrive"). Listings hold folders only.
class OAuth2ServerManager {
 public:
  virtual ~OAuth2ServerManager() = default;
  [[nodiscard]] virtual pellix::Status CreateConfig(const pellix::Context& ctx, const OAuth2ServerConfig& config) = 0;
  [[nodiscard]] virtual pellix::Status DeleteConfig(const pellix::Context& ctx, std::string_view name) = 0;
  // The remote with the account's current token filled in.
  [[nodiscard]] virtual pellix::Result<OAuth2ServerConfig> GetConfig(const pellix::Context& ctx, std::string_view name) = 0;
  // The options are accepted and not used.
  [[nodiscard]] virtual pellix::Status Mkdir(const pellix::Context& ctx, std::string_view name, std::string_view path,
                                             const DirCreateOptions& options = {}) = 0;
  // Writes the task's remote again from the task and its account, without a token.
  [[nodiscard]] virtual pellix::Status RecreateConfig(const pellix::Context& ctx, const model::RemoteBackupTask& task,
                                                      const std::optional<model::RemoteBackupAccount>& account) = 0;
  // Revokes the token of an account's plain credential (the token JSON).
  [[nodiscard]] virtual pellix::Status RevokeToken(const pellix::Context& ctx, std::string_view token) = 0;
  // "dropbox", "googledrive" or "onedrive".
  [[nodiscard]] virtual std::string ServerType() const = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDir(const pellix::Context& ctx, std::string_view name,
                                                                      std::string_view path) = 0;
  // The sub-folders of `path` in the account `config` describes, without a stored remote.
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const pellix::Context& ctx,
                                                                                         const OAuth2ServerConfig& config,
                                                                                         std::string_view path) = 0;
  [[nodiscard]] virtual pellix::Status MoveDir(const pellix::Context& ctx, std::string_view name, std::string_view from,
                                               std::string_view to) = 0;
};

// The destination manager of one object store ("s3", "wasabi", "b2").
class S3CompatibleServerManager {
 public:
  virtual ~S3CompatibleServerManager() = default;
  [[nodiscard]] virtual pellix::Status CreateConfig(const pellix::Context& ctx, const S3CompatibleServerConfig& config) = 0;
  [[nodiscard]] virtual pellix::Status DeleteConfig(const pellix::Context& ctx, std::string_view name) = 0;
  // The regions a user may pick, a fresh copy on each call.
  [[nodiscard]] virtual std::vector<RemoteBackupRegion> GetAllRegions() const = 0;
  // The remote with the account's secret filled in.
  [[nodiscard]] virtual pellix::Result<S3CompatibleServerConfig> GetConfig(const pellix::Context& ctx,
                                                                           std::string_view name) = 0;
  // Makes a folder (a bucket for the first element); the region of the last option
  // that has one picks where a bucket is made.
  [[nodiscard]] virtual pellix::Status Mkdir(const pellix::Context& ctx, std::string_view name, std::string_view path,
                                             const DirCreateOptions& options = {}) = 0;
  // Writes the task's remote again from the task and its account (may be absent),
  // without the secret.
  [[nodiscard]] virtual pellix::Status RecreateConfig(const pellix::Context& ctx, const model::RemoteBackupTask& task,
                                                      const std::optional<model::RemoteBackupAccount>& account) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDir(const pellix::Context& ctx, std::string_view name,
                                                                      std::string_view path) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(
      const pellix::Context& ctx, const S3CompatibleServerConfig& config, std::string_view path) = 0;
  [[nodiscard]] virtual pellix::Status MoveDir(const pellix::Context& ctx, std::string_view name, std::string_view from,
                                               std::string_view to) = 0;
};

// A registry of destination managers by remote type, filled at start-up and only read
// afterwards. Get of a type without a manager fails with "remote type <type>: not
// supported" (kErrNotSupported).
template <typename Manager>
class ServerManagerRegistry {
 public:
  // Puts the manager under the type, replacing an earlier one.
  void Register(std::string_view remote_type, std::shared_ptr<Manager> manager) {
    mgrs_.insert_or_assign(std::string(remote_type), std::move(manager));
  }
  [[nodiscard]] pellix::Result<std::shared_ptr<Manager>> Get(std::string_view remote_type) const {
    if (auto it = mgrs_.find(remote_type); it != mgrs_.end() && it->second) return it->second;
    return pellix::Fail(pellix::Wrapf(pellix::Error(kErrNotSupported), "remote type {}", remote_type));
  }
  // Writes the task's remote again through the manager of the task's remote type; a
  // failed lookup is returned.
  [[nodiscard]] pellix::Status RecreateConfig(const pellix::Context& ctx, const model::RemoteBackupTask& task,
                                              const std::optional<model::RemoteBackupAccount>& account) const {
    PX_ASSIGN_OR_RETURN(auto mgr, Get(task.remote.type));
    return mgr->RecreateConfig(ctx, task, account);
  }

 private:
  std::map<std::string, std::shared_ptr<Manager>, std::less<>> mgrs_;
};

// The OAuth2 cloud-drive managers under "googleDrive", "oneDrive" and "dropbox".
class OAuth2ServerManagerProvider : public ServerManagerRegistry<OAuth2ServerManager> {};
// The object-store managers under "s3", "wasabi" and "b2".
class S3Provider : public ServerManagerRegistry<S3CompatibleServerManager> {};

// A source of remotes that are not rclone remotes (the rsync backend's tested logins);
// the remote configuration manager offers a name to each in turn, and the first whose
// MatchesConfig is true serves it.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  [[nodiscard]] virtual bool MatchesConfig(std::string_view name) const = 0;
  [[nodiscard]] virtual pellix::Result<CreatedRemote> CreateStaticRemote(const pellix::Context& ctx,
                                                                         const model::Uuid& task_id,
                                                                         std::string_view name) = 0;
  [[nodiscard]] virtual pellix::Result<model::RemoteBackupRemote> GetRemote(const pellix::Context& ctx,
                                                                            std::string_view name) = 0;
  [[nodiscard]] virtual pellix::Result<rollback::Fn> DeleteRemote(const pellix::Context& ctx, std::string_view name) = 0;
};

}  // namespace tavix::remotebackup
