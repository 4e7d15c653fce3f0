// The destination managers of the cloud drives signed in with OAuth2 (Dropbox, Google
// Drive, OneDrive): the rclone remotes of each kind (temporary ones while a user connects
// a destination, and each task's "task-" remote), the folder listings, creations and
// moves in the account, the destination folder made sure of before each run, and the
// current credentials handed to a run's rclone process.
//
// The managers never hold a credential: every call goes through the OAuth2 client
// adapter, which takes the token from the backup account, refreshes it and keeps stored
// remotes free of it. A run's rclone process receives the token in its environment
// through the pre-sync hooks.
//
//   auto provider = std::make_shared<OAuth2ServerManagerProvider>();
//   provider->Register("dropbox", NewDropboxManager(log, adapter, section.Sub("oauth2")));
//   hooks["dropbox"] = NewDropboxSyncExecuteHook(provider);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/application/config.h"
#include "internal/model/payloads.h"
#include "internal/model/remote_backup.h"
#include "internal/remotebackup/hooks.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup {

// Server types of the OAuth2 destinations (the destination kinds are "dropbox",
// "googleDrive" and "oneDrive").
inline constexpr std::string_view kOAuth2ServerDropbox = "dropbox";
inline constexpr std::string_view kOAuth2ServerGoogleDrive = "googledrive";
inline constexpr std::string_view kOAuth2ServerOneDrive = "onedrive";

// The rclone client with the credential of cloud remotes handled around each call (the
// OAuth2 and S3 adapters).
class CredentialRcloneClient : public pkg::rclone::RcloneClient {
 public:
  // The parameter set of the remote `name` with its credential (and, for OAuth2
  // remotes, the app's client id and secret), as a separate rclone process takes it.
  [[nodiscard]] virtual pellix::Result<pkg::rclone::RawConfig> GetOverwriteRemoteRaw(const pellix::Context& ctx,
                                                                                     std::string_view name) = 0;
};

// The sub-section "oauth2" of the section "remoteBackup"; no value in the code.
struct OAuth2ServerSettings {
  // "connectionTimeout": folder creation, listings, folder checks, cache clearing, moves.
  std::chrono::nanoseconds connection_timeout{};
  // "rcloneOperationTimeout": reading, creating and deleting remotes.
  std::chrono::nanoseconds rclone_operation_timeout{};
};
[[nodiscard]] OAuth2ServerSettings ReadOAuth2ServerSettings(const brevane::application::Config& section);

// The destination manager of one OAuth2 kind.
class OAuth2ServerManager {
 public:
  virtual ~OAuth2ServerManager() = default;
  // Stores a remote named config.name (the adapter stores it without the token).
  [[nodiscard]] virtual pellix::Status CreateConfig(const pellix::Context& ctx, const model::OAuth2ServerConfig& config) = 0;
  [[nodiscard]] virtual pellix::Status DeleteConfig(const pellix::Context& ctx, std::string_view name) = 0;
  // The remote with the account's current token. A remote of another kind fails with
  // the rclone package's kind error (ErrNotDropboxType, ...).
  [[nodiscard]] virtual pellix::Result<model::OAuth2ServerConfig> GetConfig(const pellix::Context& ctx,
                                                                            std::string_view name) = 0;
  [[nodiscard]] virtual pellix::Status Mkdir(const pellix::Context& ctx, std::string_view name, std::string_view path) = 0;
  // Writes the task's remote ("task-<id>") again from the task and its account (absent
  // when the task has none), without a token.
  [[nodiscard]] virtual pellix::Status RecreateConfig(const pellix::Context& ctx, const model::RemoteBackupTask& task,
                                                      const std::optional<model::RemoteBackupAccount>& account) = 0;
  // Revokes an account's token (its JSON form) at the provider where the provider
  // offers it; a token that does not decode fails.
  [[nodiscard]] virtual pellix::Status RevokeToken(const pellix::Context& ctx, std::string_view token) = 0;
  // "dropbox", "googledrive" or "onedrive".
  [[nodiscard]] virtual std::string ServerType() const = 0;
  // The sub-folders of `path`, in rclone's order.
  [[nodiscard]] virtual pellix::Result<std::vector<model::DirEntry>> ListDir(const pellix::Context& ctx,
                                                                             std::string_view name,
                                                                             std::string_view path) = 0;
  // The same in the account `config` describes, without a stored remote.
  [[nodiscard]] virtual pellix::Result<std::vector<model::DirEntry>> ListDirWithOverwriteRemote(
      const pellix::Context& ctx, std::string_view path, const model::OAuth2ServerConfig& config) = 0;
  [[nodiscard]] virtual pellix::Status MoveDir(const pellix::Context& ctx, std::string_view name, std::string_view from,
                                               std::string_view to) = 0;
  // Makes sure `dir` exists on the remote; a remote of another kind is left alone.
  [[nodiscard]] virtual pellix::Status EnsureDestinationDir(const pellix::Context& ctx, std::string_view name,
                                                            std::string_view dir) = 0;
  // kErrDirNotFound when rclone finds no item there.
  [[nodiscard]] virtual pellix::Status StatDir(const pellix::Context& ctx, std::string_view name, std::string_view dir) = 0;
  [[nodiscard]] virtual pellix::Status ClearCache(const pellix::Context& ctx) = 0;
};

// The OAuth2 destination managers by destination kind. Filled before any request
// arrives and only read afterwards.
class OAuth2ServerManagerProvider {
 public:
  void Register(std::string kind, std::shared_ptr<OAuth2ServerManager> manager);
  // An unknown kind fails with "remote type <kind>: not supported" (kErrNotSupported).
  [[nodiscard]] pellix::Result<std::shared_ptr<OAuth2ServerManager>> Get(std::string_view kind) const;
  // RecreateConfig of the manager of the task's remote type.
  [[nodiscard]] pellix::Status RecreateConfig(const pellix::Context& ctx, const model::RemoteBackupTask& task,
                                              const std::optional<model::RemoteBackupAccount>& account) const;

 private:
  std::map<std::string, std::shared_ptr<OAuth2ServerManager>, std::less<>> mgrs_;
};

// Where the managers reach Microsoft Graph and Dropbox's API; the services' own
// addresses unless a test points them elsewhere.
struct OAuth2ServerEndpoints {
  std::string microsoft_graph = "https://graph.microsoft.com";  // "/v1.0/me/drive" under it
  std::string dropbox_api = "https://api.dropboxapi.com";       // "/2/auth/token/revoke" under it
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // of each request to them
};

[[nodiscard]] std::shared_ptr<OAuth2ServerManager> NewDropboxManager(pellix::logger::LoggerPtr log,
                                                                     std::shared_ptr<CredentialRcloneClient> adapter,
                                                                     const OAuth2ServerSettings& settings,
                                                                     OAuth2ServerEndpoints endpoints = {});
[[nodiscard]] std::shared_ptr<OAuth2ServerManager> NewGoogleDriveManager(pellix::logger::LoggerPtr log,
                                                                         std::shared_ptr<CredentialRcloneClient> adapter,
                                                                         const OAuth2ServerSettings& settings,
                                                                         OAuth2ServerEndpoints endpoints = {});
// Looks the signed-in user's drive up at Microsoft Graph once per account name and keeps
// it for the manager's life.
[[nodiscard]] std::shared_ptr<OAuth2ServerManager> NewOneDriveManager(pellix::logger::LoggerPtr log,
                                                                      std::shared_ptr<CredentialRcloneClient> adapter,
                                                                      const OAuth2ServerSettings& settings,
                                                                      OAuth2ServerEndpoints endpoints = {});

// The drive of a OneDrive account: its id and Microsoft Graph's type of it.
struct OneDriveDriveInfo {
  std::string id;          // JSON "id"
  std::string drive_type;  // JSON "driveType"
  bool operator==(const OneDriveDriveInfo&) const = default;
};
// Asks Microsoft Graph for the drive of the token's user (`token`: the token JSON). A
// token Graph rejects as "InvalidAuthenticationToken" fails with kErrInvalidToken, any
// other refusal with "code: <status>, body: <text>".
[[nodiscard]] pellix::Result<OneDriveDriveInfo> GetOneDriveDriveInfo(std::string_view token,
                                                                     const OAuth2ServerEndpoints& endpoints = {});

// The pre-sync hooks of the kinds "dropbox", "googleDrive" and "oneDrive": each hands
// the run the remote's credential parameters and makes sure the destination exists.
[[nodiscard]] std::shared_ptr<ExecutePreSyncHook> NewDropboxSyncExecuteHook(std::shared_ptr<const OAuth2ServerManagerProvider> p);
[[nodiscard]] std::shared_ptr<ExecutePreSyncHook> NewGoogleDriveSyncExecuteHook(
    std::shared_ptr<const OAuth2ServerManagerProvider> p);
[[nodiscard]] std::shared_ptr<ExecutePreSyncHook> NewOneDriveSyncExecuteHook(std::shared_ptr<const OAuth2ServerManagerProvider> p);

}  // namespace tavix::remotebackup
