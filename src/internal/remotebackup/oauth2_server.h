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
//   provider->Register("dropbox", NewDropboxManager(log, adapter, ReadOAuth2ServerSettings(oauth2_section)));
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
#include "internal/remotebackup/servers.h"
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

// The sub-section "oauth2" of the section "remoteBackup"; no value in the code.
struct OAuth2ServerSettings {
  // "connectionTimeout": folder creation, listings, folder checks, cache clearing, moves.
  std::chrono::nanoseconds connection_timeout{};
  // "rcloneOperationTimeout": reading, creating and deleting remotes.
  std::chrono::nanoseconds rclone_operation_timeout{};
};
[[nodiscard]] OAuth2ServerSettings ReadOAuth2ServerSettings(const brevane::application::Config& section);

// An OAuth2 destination manager with the steps its run hook takes.
class OAuth2DestinationManager : public OAuth2ServerManager {
 public:
  // Makes sure `dir` exists on the remote; a remote of another kind is left alone.
  [[nodiscard]] virtual pellix::Status EnsureDestinationDir(const pellix::Context& ctx, std::string_view name,
                                                            std::string_view dir) = 0;
  // kErrDirNotFound when rclone finds no item there.
  [[nodiscard]] virtual pellix::Status StatDir(const pellix::Context& ctx, std::string_view name, std::string_view dir) = 0;
  // Empties rclone's cache of open remotes.
  [[nodiscard]] virtual pellix::Status ClearCache(const pellix::Context& ctx) = 0;
};

// Where the managers reach Microsoft Graph and Dropbox's API; the services' own
// addresses unless a test points them elsewhere.
struct OAuth2ServerEndpoints {
  std::string microsoft_graph = "https://graph.microsoft.com";  // "/v1.0/me/drive" under it
  std::string dropbox_api = "https://api.dropboxapi.com";       // "/2/auth/token/revoke" under it
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // of each request to them
};

[[nodiscard]] std::shared_ptr<OAuth2DestinationManager> NewDropboxManager(pellix::logger::LoggerPtr log,
                                                                     std::shared_ptr<RcloneClientAdapter> adapter,
                                                                     const OAuth2ServerSettings& settings,
                                                                     OAuth2ServerEndpoints endpoints = {});
[[nodiscard]] std::shared_ptr<OAuth2DestinationManager> NewGoogleDriveManager(pellix::logger::LoggerPtr log,
                                                                         std::shared_ptr<RcloneClientAdapter> adapter,
                                                                         const OAuth2ServerSettings& settings,
                                                                         OAuth2ServerEndpoints endpoints = {});
// Looks the signed-in user's drive up at Microsoft Graph once per account name and keeps
// it for the manager's life.
[[nodiscard]] std::shared_ptr<OAuth2DestinationManager> NewOneDriveManager(pellix::logger::LoggerPtr log,
                                                                      std::shared_ptr<RcloneClientAdapter> adapter,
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
