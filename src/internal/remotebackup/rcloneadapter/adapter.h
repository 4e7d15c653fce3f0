// The rclone remote-control client as the destination managers of cloud drives and
// object stores see it: rclone's own configuration of these remotes never holds their
// token or secret key, and every call that reaches the destination carries them.
//
// - Writing a configuration (CreateConfig, UpdateConfig) blanks the credential
//   parameter ("token"; "secret_access_key" or "key").
// - Reading one (GetConfig, GetAllConfigs) puts the credential back in: from the backup
//   account named by "account_id", or, for remotes older than accounts, by opening the
//   sealed value the remote kept. A credential that needs a new sign-in fails GetConfig
//   with "re-authentication required"; other failures are logged and the configuration
//   is returned as rclone has it.
// - Calls on a remote string ("name:path") send, in its place, the remote's whole
//   parameter set with the credential ("overwrite remote"); when that cannot be built the
//   call goes to rclone unchanged.
// - The OAuth2 adapter refreshes the token once when rclone cannot fetch one (one refresh
//   at a time for all remotes), writes it to the account and repeats the call once.
//
// Remotes of other kinds pass through unchanged. Credentials are never logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/remote_backup.h"
#include "internal/oauth2/oauth2.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/servers.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/rclone/client.h"

namespace tavix::remotebackup::rcloneadapter {

namespace rclone = pkg::rclone;

inline constexpr pellix::Sentinel kErrNotSupported{"not supported", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrMissingRemoteType{"missing remote type", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrTokenKeyNotFound{"token key not found", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrTokenNotString{"token value is not a string", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrSecretKeyNotFound{"secret key not found", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrSecretNotString{"secret is not a string", pellix::Kind::kInvalid};

class RcloneClientAdapter : public remotebackup::RcloneClientAdapter, public account::RcloneClientAdapter {
 public:
  pellix::Result<rclone::RawConfig> GetConfig(const pellix::Context& ctx, std::string_view name) override = 0;
  pellix::Status UpdateConfig(const pellix::Context& ctx, std::string_view name,
                              const std::vector<rclone::UpdateConfigOption>& opts = {}) override = 0;
  // The parameter set of the remote `name` with its credential (the OAuth2 adapter adds
  // the app's client id and secret), as a separate rclone process takes it.
  pellix::Result<rclone::RawConfig> GetOverwriteRemoteRaw(const pellix::Context& ctx, std::string_view name) override = 0;
};

// The waits between the attempts of a token refresh: `first`, then each 1.5 times the
// one before, each randomised by ±50 %.
struct RefreshRetry {
  int attempts = 3;
  std::chrono::milliseconds first{500};
  std::function<double()> rand01;                          // null: random
  std::function<void(std::chrono::milliseconds)> sleep;    // null: the thread sleeps
};

// Required: rclone, cryptor, accounts, cfg (Check, when the adapter is made).
struct OAuth2AdapterOptions {
  std::shared_ptr<rclone::RcloneClient> rclone;
  pellix::logger::LoggerPtr log;  // topic "oauth2Adapter"; null: discarded
  std::shared_ptr<model::AccountCredentialCryptor> cryptor;  // opens the tokens of older remotes
  std::shared_ptr<account::AccountManager> accounts;         // the tokens of account remotes
  // The apps' client credentials ("googleDrive", "oneDrive", "dropbox").
  std::shared_ptr<oauth2::ConfigManager> cfg;
  // Exchanges an expired token at the provider; null: the default over `cfg` (a test seam).
  std::shared_ptr<account::TokenRefresher> refresher;
  RefreshRetry retry;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::rcloneadapter::OAuth2AdapterOptions",
                                  {PX_MEMBER(rclone), PX_MEMBER(cryptor), PX_MEMBER(accounts), PX_MEMBER(cfg)});
  }
};

// Required: rclone, cryptor, accounts (Check, when the adapter is made).
struct S3AdapterOptions {
  std::shared_ptr<rclone::RcloneClient> rclone;
  pellix::logger::LoggerPtr log;  // topic "s3Adapter"; null: discarded
  std::shared_ptr<model::AccountCredentialCryptor> cryptor;  // opens the secrets of older remotes
  std::shared_ptr<account::AccountManager> accounts;         // the secrets of account remotes

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::rcloneadapter::S3AdapterOptions",
                                  {PX_MEMBER(rclone), PX_MEMBER(cryptor), PX_MEMBER(accounts)});
  }
};

// Google Drive, OneDrive and Dropbox remotes.
[[nodiscard]] std::shared_ptr<RcloneClientAdapter> NewOAuth2ClientAdapter(OAuth2AdapterOptions options);
// Amazon S3, Wasabi and B2 remotes.
[[nodiscard]] std::shared_ptr<RcloneClientAdapter> NewS3ClientAdapter(S3AdapterOptions options);

}  // namespace tavix::remotebackup::rcloneadapter
