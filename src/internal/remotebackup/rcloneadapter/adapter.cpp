/*
 * Wraps an rclone client so that credentials are kept out of the configs written through it and
 * are put back when configs are read. A call that reaches a remote reads the config, fills in the
 * credential from the account manager or an encrypted legacy value, and passes the result as an
 * overwrite remote in the call's options. AdapterBase holds this path, and the OAuth2 and S3
 * adapters supply the choice of helper and the fetching of the credential. For OAuth2 an expired
 * token is refreshed, written to the account and the call made once more, so the remote must be
 * rebuilt on each try.
 */
#include "internal/remotebackup/rcloneadapter/adapter.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <boost/json/serialize.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/syncworker.h"

namespace tavix::remotebackup::rcloneadapter {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::Fail;
using pellix::Result;
using pellix::Status;
using OverwritePtr = std::shared_ptr<const rclone::OverwriteRemote>;

// Works on a copy, so the caller's options stay as they were. A repeated call then starts from the
// same list and does not carry the overwrite remote of the first try along with the new one.
template <typename T, typename... Opts>
std::vector<T> With(const std::vector<T>& opts, Opts&&... more) {
  std::vector<T> out(opts);
  (out.push_back(std::forward<Opts>(more)), ...);
  return out;
}

// Moves a finished record to the heap as const, so the different record types can be handed out
// through one shared base pointer.
template <typename Record>
OverwritePtr Share(Record record) {
  return std::make_shared<const Record>(std::move(record));
}

// One kind of remote: where its credential sits and how its overwrite remote is built.
class Helper {
 public:
  virtual ~Helper() = default;
  // The config key under which this kind of remote keeps its credential; reads fill it and writes
  // blank it.
  [[nodiscard]] virtual std::string_view SecretKey() const = 0;
  // Expects `raw` with the credential already filled in. An empty `path` leaves the root out of
  // the result, and `with_client_cred` asks for the application's own client credentials as well.
  [[nodiscard]] virtual Result<OverwritePtr> Overwrite(std::string_view name, const rclone::RawConfig& raw,
                                                       const std::string& path, bool with_client_cred) const = 0;
};

// The adapter's machinery shared by both kinds: credential injection on reads, blanking
// on writes, and the overwrite remote on every call that reaches the destination.
class AdapterBase : public RcloneClientAdapter {
 public:
  // A null log becomes a discarding one, so log_ can be used without a check. The cryptor and the
  // account manager may be null and are tested where they are used.
  AdapterBase(std::shared_ptr<rclone::RcloneClient> rc, pellix::logger::LoggerPtr log,
              std::shared_ptr<model::AccountCredentialCryptor> cryptor, std::shared_ptr<account::AccountManager> accounts)
      : rc_(std::move(rc)),
        log_(log ? std::move(log) : pellix::logger::Discard()),
        cryptor_(std::move(cryptor)),
        accounts_(std::move(accounts)) {}

  // Passed through.
  Status ClearFSCache(const Context& ctx) override { return rc_->ClearFSCache(ctx); }
  Status DeleteConfig(const Context& ctx, std::string_view name) override { return rc_->DeleteConfig(ctx, name); }
  Status GroupJobsStop(const Context& ctx, std::string_view group) override { return rc_->GroupJobsStop(ctx, group); }
  Result<std::vector<std::string>> GroupList(const Context& ctx) override { return rc_->GroupList(ctx); }
  Result<rclone::GroupStats> GroupStats(const Context& ctx, std::string_view group) override {
    return rc_->GroupStats(ctx, group);
  }
  Status GroupStatsDelete(const Context& ctx, std::string_view group) override { return rc_->GroupStatsDelete(ctx, group); }
  Result<std::vector<std::int64_t>> JobList(const Context& ctx) override { return rc_->JobList(ctx); }
  Result<rclone::JobStatus> JobStatus(const Context& ctx, std::int64_t id) override { return rc_->JobStatus(ctx, id); }
  Status JobStop(const Context& ctx, std::int64_t id) override { return rc_->JobStop(ctx, id); }
  Result<std::string> Obscure(const Context& ctx, std::string_view clear) override { return rc_->Obscure(ctx, clear); }

  // Returns the config with its credential filled in. A need to re-authenticate fails the read;
  // any other fetch failure is logged and the config goes back as rclone stored it.
  Result<rclone::RawConfig> GetConfig(const Context& ctx, std::string_view name) override {
    PX_ASSIGN_OR_RETURN(rclone::RawConfig raw, rc_->GetConfig(ctx, name));
    if (auto fetched = Fetch(ctx, raw); !fetched) {
      if (pellix::Is(fetched.error(), kErrNeedReauth)) return Fail(fetched.error());
      LogFetchFailure(name, fetched.error());
    }
    return raw;
  }

  // More lenient than GetConfig: even a remote that needs re-authentication is only logged, so one
  // bad remote does not hide the others from the listing.
  Result<std::map<std::string, rclone::RawConfig>> GetAllConfigs(const Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto all, rc_->GetAllConfigs(ctx));
    for (auto& [name, raw] : all) {
      if (auto fetched = Fetch(ctx, raw); !fetched) LogFetchFailure(name, fetched.error());
    }
    return all;
  }

  Status CreateConfig(const Context& ctx, std::string_view name, const rclone::RawConfig& raw,
                      const std::vector<rclone::CreateConfigOption>& opts) override {
    // Comes first because the helper knows which key to blank; a config of an unsupported type is
    // refused before anything is written.
    PX_ASSIGN_OR_RETURN(const Helper* helper, Pick(raw));
    rclone::RawConfig blanked(raw);
    // The key is blanked and not removed, because CredentialOf takes a missing key as an error
    // before it looks at the account.
    if (auto it = blanked.find(helper->SecretKey()); it != blanked.end()) it->second = "";
    return rc_->CreateConfig(ctx, name, blanked, opts);
  }

  // An update brings single keys without the remote's type, so the secret is recognised by key
  // name alone through IsSecretKey. The other options pass unchanged and in order.
  Status UpdateConfig(const Context& ctx, std::string_view name, const std::vector<rclone::UpdateConfigOption>& opts) override {
    std::vector<rclone::UpdateConfigOption> blanked;
    blanked.reserve(opts.size());
    for (const auto& opt : opts) {
      if (IsSecretKey(opt.Key())) {
        blanked.push_back(rclone::WithUpdateConfigParameter(opt.Key(), ""));
      } else {
        blanked.push_back(opt);
      }
    }
    return rc_->UpdateConfig(ctx, name, blanked);
  }

  // Calls with the remote inside the options and an empty fs. If the remote cannot be built, the
  // plain fs string is used, so the caller gets rclone's own answer and not the build error.
  Result<rclone::About> About(const Context& ctx, std::string_view fs, const std::vector<rclone::AboutOption>& opts) override {
    return Retrying<rclone::About>(ctx, fs, [&]() -> Result<rclone::About> {
      if (auto built = Build(ctx, fs, false)) return rc_->About(ctx, "", With(opts, rclone::WithAboutOverwriteRemote(**built)));
      return rc_->About(ctx, fs, opts);
    });
  }

  Result<std::vector<rclone::DirEntry>> List(const Context& ctx, std::string_view fs, std::string_view remote,
                                             const std::vector<rclone::ListOption>& opts) override {
    return Retrying<std::vector<rclone::DirEntry>>(ctx, fs, [&]() -> Result<std::vector<rclone::DirEntry>> {
      // Built inside the lambda, so a repeat after a refresh reads the config again and gets the
      // new token. The same holds for the other calls here.
      if (auto built = Build(ctx, fs, false))
        return rc_->List(ctx, "", remote, With(opts, rclone::WithListOverwriteRemote(**built)));
      return rc_->List(ctx, fs, remote, opts);
    });
  }

  // Shares the list options, and so the list form of the overwrite remote, with List.
  Result<std::optional<rclone::DirEntry>> Stat(const Context& ctx, std::string_view fs, std::string_view remote,
                                               const std::vector<rclone::ListOption>& opts) override {
    return Retrying<std::optional<rclone::DirEntry>>(ctx, fs, [&]() -> Result<std::optional<rclone::DirEntry>> {
      if (auto built = Build(ctx, fs, false))
        return rc_->Stat(ctx, "", remote, With(opts, rclone::WithListOverwriteRemote(**built)));
      return rc_->Stat(ctx, fs, remote, opts);
    });
  }

  Status Mkdir(const Context& ctx, std::string_view fs, std::string_view remote,
               const std::vector<rclone::MkdirOption>& opts) override {
    return Retrying<void>(ctx, fs, [&]() -> Status {
      if (auto built = Build(ctx, fs, false))
        return rc_->Mkdir(ctx, "", remote, With(opts, rclone::WithMkdirOverwriteRemote(**built)));
      return rc_->Mkdir(ctx, fs, remote, opts);
    });
  }

  // Only the destination gets an overwrite remote and a token refresh; the source string is passed
  // as it is.
  Status Sync(const Context& ctx, std::string_view src, std::string_view dst, const std::vector<rclone::SyncOption>& opts) override {
    return Retrying<void>(ctx, dst, [&]() -> Status {
      // A failure here ends the call, whereas a null result means that the plain destination
      // string is to be used.
      PX_ASSIGN_OR_RETURN(auto built, BuildSyncDestination(ctx, dst));
      if (built) return rc_->Sync(ctx, src, "", With(opts, rclone::WithSyncOverwriteRemote(*built)));
      return rc_->Sync(ctx, src, dst, opts);
    });
  }

  Status Copy(const Context& ctx, std::string_view src, std::string_view dst, const std::vector<rclone::SyncOption>& opts) override {
    return Retrying<void>(ctx, dst, [&]() -> Status {
      PX_ASSIGN_OR_RETURN(auto built, BuildSyncDestination(ctx, dst));
      if (built) return rc_->Copy(ctx, src, "", With(opts, rclone::WithSyncOverwriteRemote(*built)));
      return rc_->Copy(ctx, src, dst, opts);
    });
  }

  // Both ends are remotes here, so this has its own retry in place of Retrying, which refreshes a
  // single fs.
  Status Move(const Context& ctx, std::string_view src, std::string_view dst, const std::vector<rclone::MoveOption>& opts) override {
    auto call = [&]() -> Status {
      auto from = Build(ctx, src, false);
      auto to = Build(ctx, dst, false);
      // All or nothing: if either side cannot be built, both go as plain strings, since the option
      // takes the pair.
      if (from && to) return rc_->Move(ctx, "", "", With(opts, rclone::WithMoveOverwriteRemote(**from, **to)));
      return rc_->Move(ctx, src, dst, opts);
    };
    Status first = call();
    if (first || !Refreshes() || !pellix::Is(first.error(), rclone::ErrAccessTokenExpired)) return first;
    // rclone's error does not tell which side had the expired token, so both are refreshed, source
    // first. The first error is joined in, so the reason for the refresh is not lost.
    if (auto r = RefreshToken(ctx, src); !r) return Fail(pellix::Join({first.error(), Wrap(r.error(), "refresh srcFs token")}));
    if (auto r = RefreshToken(ctx, dst); !r) return Fail(pellix::Join({first.error(), Wrap(r.error(), "refresh dstFs token")}));
    return call();
  }

  // Gives the parameters themselves, for a caller that runs rclone with them elsewhere. Unlike the
  // calls above it has no plain form to fall back on, so a build failure is returned.
  Result<rclone::RawConfig> GetOverwriteRemoteRaw(const Context& ctx, std::string_view name) override {
    // Build expects "name:path", so a remote called "work" becomes "work:" with an empty path.
    const std::string fs = std::string(name) + ":";
    auto built = Build(ctx, fs, ClientCredForRuns());
    if (!built) return Fail(TranslateBuildFailure(built.error()));
    return (*built)->overwriteRemoteParameters();
  }

 protected:
  // Puts the credential into `raw`.
  [[nodiscard]] virtual Status Fetch(const Context& ctx, rclone::RawConfig& raw) = 0;
  // Chooses the helper from the remote's type; an unsupported type is an error. The pointer refers
  // to a member of the adapter and is valid as long as the adapter is.
  [[nodiscard]] virtual Result<const Helper*> Pick(const rclone::RawConfig& raw) const = 0;
  [[nodiscard]] virtual bool IsSecretKey(std::string_view key) const = 0;
  // A format text with two placeholders, filled with the remote's name and then the error.
  [[nodiscard]] virtual std::string_view FetchFailureText() const = 0;
  // Whether an expired token is refreshed and the call repeated.
  [[nodiscard]] virtual bool Refreshes() const { return false; }
  // Called only when Refreshes is true, so this empty default stands for adapters that have
  // nothing to refresh.
  [[nodiscard]] virtual Status RefreshToken(const Context&, std::string_view) { return {}; }
  // Whether sync, copy and GetOverwriteRemoteRaw include the application's client credentials. The
  // short calls pass false to Build directly.
  [[nodiscard]] virtual bool ClientCredForRuns() const { return false; }
  [[nodiscard]] virtual Error TranslateBuildFailure(Error err) const { return err; }

  // The overwrite remote of "name:path".
  Result<OverwritePtr> Build(const Context& ctx, std::string_view fs, bool with_client_cred) {
    PX_ASSIGN_OR_RETURN(auto parts, ParseDestinationFs(fs));
    // Goes through this class's GetConfig and not rc_, as that is the step which puts the
    // credential in.
    PX_ASSIGN_OR_RETURN(rclone::RawConfig raw, GetConfig(ctx, parts.first));
    PX_ASSIGN_OR_RETURN(const Helper* helper, Pick(raw));
    return helper->Overwrite(parts.first, raw, parts.second, with_client_cred);
  }

  // The destination of a sync or copy; none (the plain string goes) when it cannot be
  // built, except that remote access being off stops the call.
  Result<OverwritePtr> BuildSyncDestination(const Context& ctx, std::string_view dst) {
    auto built = Build(ctx, dst, ClientCredForRuns());
    if (built) return *built;
    // Changes the error of the oauth2 layer into this package's own. Falling back to the plain
    // string here would start a run although remote access is off.
    if (pellix::Is(built.error(), oauth2::kErrRemoteAccessDisabled)) return Fail(kErrRemoteAccessDisabled);
    return OverwritePtr();
  }

  // Makes the call at most twice. It is repeated only when the adapter refreshes tokens and the
  // error is an expired access token; `call` must therefore fetch its credential anew each time.
  template <typename T, typename Fn>
  Result<T> Retrying(const Context& ctx, std::string_view fs, Fn&& call) {
    Result<T> first = call();
    if (first || !Refreshes() || !pellix::Is(first.error(), rclone::ErrAccessTokenExpired)) return first;
    // Keeps both errors, so the caller can see the expired token as well as why the refresh
    // failed.
    if (auto r = RefreshToken(ctx, fs); !r) return Fail(pellix::Join({first.error(), r.error()}));
    return call();
  }

  void LogFetchFailure(std::string_view name, const Error& err) const {
    // The text comes from a virtual method, so the format cannot be checked at compile time and
    // needs fmt::runtime.
    log_->Error(fmt::runtime(FetchFailureText()), name, err);
  }

  // The credential of an account remote, or the opened legacy value.
  Result<std::string> CredentialOf(const Context& ctx, const rclone::RawConfig& raw, std::string_view key,
                                   bool oauth2) {
    // Required for account remotes too, although their value is blank: a config without the key is
    // treated as malformed.
    auto value = raw.find(key);
    if (value == raw.end()) return Fail(oauth2 ? kErrTokenKeyNotFound : kErrSecretKeyNotFound);
    const auto id = raw.AccountID();
    // A nil id marks a legacy remote, whose encrypted credential sits in the config itself.
    if (id.is_nil()) {
      if (!value->second.is_string()) return Fail(oauth2 ? kErrTokenNotString : kErrSecretNotString);
      // A missing cryptor is handled like a failed decryption, so it too ends in a request to
      // re-authenticate.
      auto plain = cryptor_ ? cryptor_->Decrypt(std::string_view(value->second.as_string()))
                            : Result<std::string>(Fail(model::kCryptorNotInitialized));
      if (plain) return plain;
      if (oauth2) {
        log_->Warn("oauth2 token is undecryptable, re-authentication required: {}", plain.error());
        return Fail(Wrap(Error(kErrNeedReauth), "decrypt token"));
      }
      log_->Warn("s3 secret is undecryptable, re-authentication required: {}", plain.error());
      return Fail(Wrap(Error(kErrNeedReauth), "decrypt secret"));
    }
    const std::string id_text = boost::uuids::to_string(id);
    // Without an account manager the credential cannot be had at all, which is reported as a need
    // to re-authenticate.
    if (!accounts_) return Fail(Wrapf(Error(kErrNeedReauth), "get account {}", id_text));
    // The OAuth2 lookup asks for the refresh token as well, since RefreshToken later needs it to
    // get a new access token.
    auto got = oauth2 ? accounts_->GetAccount(ctx, id, {account::WithRefreshToken()}) : accounts_->GetAccount(ctx, id);
    if (got) return std::move(got->credential.text);
    // If the stored credential can still be decrypted, the failure had another cause and is passed
    // on unchanged in kind. Asking the user to sign in again would not be called for. S3 accounts
    // skip this test, and any lookup failure asks for re-authentication.
    if (oauth2 && accounts_->CredentialDecryptable(ctx, id)) return Fail(Wrapf(got.error(), "get account {}", id_text));
    log_->Warn("{} account {} credential unavailable after restore, re-authentication required", oauth2 ? "oauth2" : "s3",
               id_text);
    return Fail(Wrapf(Error(kErrNeedReauth), "get account {}", id_text));
  }

  std::shared_ptr<rclone::RcloneClient> rc_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<model::AccountCredentialCryptor> cryptor_;
  std::shared_ptr<account::AccountManager> accounts_;
};

// ---- OAuth2 -------------------------------------------------------------------------

class CloudHelper final : public Helper {
 public:
  enum class Provider { kGoogleDrive, kOneDrive, kDropbox };
  CloudHelper(Provider p, std::shared_ptr<oauth2::ConfigManager> cfg, std::shared_ptr<account::TokenRefresher> refresher)
      : p_(p), cfg_(std::move(cfg)), refresher_(std::move(refresher)) {}

  // The three providers share one key, which is why OAuth2Adapter can test for it without knowing
  // the type.
  std::string_view SecretKey() const override { return "token"; }

  std::string_view Service() const {
    switch (p_) {
      case Provider::kGoogleDrive: return oauth2::kGoogleDrive;
      case Provider::kOneDrive: return oauth2::kOneDrive;
      // Dropbox leaves the switch and is handled after it, so the function has a return on every
      // path. The other switches on the provider follow the same form.
      case Provider::kDropbox: break;
    }
    return oauth2::kDropbox;
  }

  // Parses the filled-in config and builds a new record from its known fields, so other keys in
  // `raw` are not carried over. The config is parsed before the client credentials are looked up,
  // so a malformed config is the error reported when both would fail.
  Result<OverwritePtr> Overwrite(std::string_view name, const rclone::RawConfig& raw, const std::string& path,
                                 bool with_client_cred) const override {
    oauth2::OAuth2AppConfig app;
    auto client = [&]() -> Status {
      // Without the request the app config is not read at all, so calls that do not need it work
      // with no config manager and are not stopped by its errors.
      if (!with_client_cred) return {};
      if (!cfg_) return Fail(oauth2::kErrSystemDependencyFailed);
      PX_ASSIGN_OR_RETURN(app, cfg_->GetOAuth2AppConfig(Service()));
      return {};
    };
    switch (p_) {
      case Provider::kGoogleDrive: {
        PX_ASSIGN_OR_RETURN(auto c, rclone::ParseGoogleDriveConfig(name, raw));
        auto out = rclone::NewGoogleDriveConfig(c.name, c.account_id, c.account, c.token);
        PX_TRY(client());
        if (with_client_cred) {
          rclone::WithGoogleDriveConfigClientID(app.client_id)(out);
          rclone::WithGoogleDriveConfigClientSecret(app.client_secret)(out);
        }
        if (!path.empty()) rclone::WithGoogleDriveConfigPath(path)(out);
        return Share(std::move(out));
      }
      case Provider::kOneDrive: {
        PX_ASSIGN_OR_RETURN(auto c, rclone::ParseOneDriveConfig(name, raw));
        auto out = rclone::NewOneDriveConfig(c.name, c.account_id, c.account, c.token, c.drive_id, c.drive_type);
        PX_TRY(client());
        if (with_client_cred) rclone::WithOneDriveConfigClientID(app.client_id)(out);
        if (!path.empty()) rclone::WithOneDriveConfigPath(path)(out);
        return Share(std::move(out));
      }
      case Provider::kDropbox: break;
    }
    PX_ASSIGN_OR_RETURN(auto c, rclone::ParseDropboxConfig(name, raw));
    auto out = rclone::NewDropboxConfig(c.name, c.account_id, c.account, c.token);
    PX_TRY(client());
    if (with_client_cred) {
      rclone::WithDropboxConfigClientID(app.client_id)(out);
      rclone::WithDropboxConfigClientSecret(app.client_secret)(out);
    }
    if (!path.empty()) rclone::WithDropboxConfigPath(path)(out);
    return Share(std::move(out));
  }

  // A token that still has more than ten seconds to live comes back as it is.
  Result<std::string> Refresh(const Context& ctx, std::string_view name, const rclone::RawConfig& raw) const {
    // The provider's own parser gets the token, so a config that lacks other required fields fails
    // here too.
    auto stored = StoredToken(name, raw);
    if (!stored) return Fail(Wrap(stored.error(), "parse cfg"));
    auto token = oauth2::ParseToken(*stored);
    if (!token) return Fail(Wrap(token.error(), "unmarshal"));
    // Also what a caller finds when another thread has refreshed the same account while it waited
    // for the lock: the stored token is current and the provider is not asked again.
    if (oauth2::Valid(*token, std::chrono::system_clock::now())) return *stored;
    auto fresh = refresher_->RefreshToken(ctx, Service(), *token);
    if (!fresh) return Fail(Wrap(fresh.error(), "refresh token"));
    // Back in the text form in which the account and the config hold it.
    return oauth2::FormatToken(*fresh);
  }

 private:
  Result<std::string> StoredToken(std::string_view name, const rclone::RawConfig& raw) const {
    switch (p_) {
      case Provider::kGoogleDrive: {
        PX_ASSIGN_OR_RETURN(auto c, rclone::ParseGoogleDriveConfig(name, raw));
        return c.token;
      }
      case Provider::kOneDrive: {
        PX_ASSIGN_OR_RETURN(auto c, rclone::ParseOneDriveConfig(name, raw));
        return c.token;
      }
      case Provider::kDropbox: break;
    }
    PX_ASSIGN_OR_RETURN(auto c, rclone::ParseDropboxConfig(name, raw));
    return c.token;
  }

  Provider p_;
  std::shared_ptr<oauth2::ConfigManager> cfg_;
  std::shared_ptr<account::TokenRefresher> refresher_;
};

// Adds refreshing to the base: tokens come from the account, and an expired one is renewed under a
// lock kept per account.
class OAuth2Adapter final : public AdapterBase {
 public:
  // refresher_ is declared before the three helpers, and so is set before they copy it. Moving it
  // below them would hand them an empty pointer.
  explicit OAuth2Adapter(OAuth2AdapterOptions o)
      : AdapterBase(std::move(o.rclone), std::move(o.log), std::move(o.cryptor), std::move(o.accounts)),
        retry_(std::move(o.retry)),
        refresher_(o.refresher ? o.refresher : account::NewDefaultTokenRefresher(o.cfg)),
        drive_(CloudHelper::Provider::kGoogleDrive, o.cfg, refresher_),
        onedrive_(CloudHelper::Provider::kOneDrive, o.cfg, refresher_),
        dropbox_(CloudHelper::Provider::kDropbox, o.cfg, refresher_) {
    // With no attempt at all the loop in RefreshToken would end with its placeholder error and
    // never ask the provider.
    if (retry_.attempts < 1) retry_.attempts = 1;
  }

 protected:
  Status Fetch(const Context& ctx, rclone::RawConfig& raw) override {
    PX_ASSIGN_OR_RETURN(const Helper* helper, Pick(raw));
    PX_ASSIGN_OR_RETURN(std::string token, CredentialOf(ctx, raw, helper->SecretKey(), true));
    // Overwrites the blank or encrypted value in the copy being returned; rclone's stored config
    // is not touched.
    raw[std::string(helper->SecretKey())] = boost::json::string(token);
    return {};
  }

  Result<const Helper*> Pick(const rclone::RawConfig& raw) const override { return PickCloud(raw); }

  bool IsSecretKey(std::string_view key) const override { return key == "token"; }
  std::string_view FetchFailureText() const override { return "failed to fetch token for remote {}: {}"; }
  bool Refreshes() const override { return true; }
  bool ClientCredForRuns() const override { return true; }
  Error TranslateBuildFailure(Error err) const override {
    if (pellix::Is(err, oauth2::kErrRemoteAccessDisabled)) return Error(kErrRemoteAccessDisabled);
    return err;
  }

  // One refresh at a time per account (per remote for one without an account), held
  // through the provider's answer and the write to the account; a slow provider answer
  // for one account holds up no other.
  Status RefreshToken(const Context& ctx, std::string_view fs) override {
    PX_ASSIGN_OR_RETURN(auto parts, ParseDestinationFs(fs));
    // This first read only finds out which account the lock is for. Its token may be out of date
    // by the time the lock is held.
    PX_ASSIGN_OR_RETURN(rclone::RawConfig first, GetConfig(ctx, parts.first));
    const auto id = first.AccountID();
    // Remotes that share an account share a lock. The prefixes keep a remote's name from colliding
    // with an account id. `held` must be declared before `lock`, so that the mutex is released
    // before HeldLock can drop its last reference.
    const auto held = RefreshLock(id.is_nil() ? "remote:" + parts.first : "account:" + boost::uuids::to_string(id));
    std::lock_guard lock(*held->mu);
    // Read again under the lock, so that a thread which waited sees the token written by the one
    // before it and does not spend the refresh token twice.
    PX_ASSIGN_OR_RETURN(rclone::RawConfig raw, GetConfig(ctx, parts.first));
    PX_ASSIGN_OR_RETURN(const CloudHelper* helper, PickCloud(raw));
    Result<std::string> token = Fail(Error("no attempt"));
    auto wait = std::chrono::duration<double, std::milli>(retry_.first);
    for (int attempt = 0; attempt < retry_.attempts; ++attempt) {
      if (attempt > 0) {
        const double r = retry_.rand01 ? retry_.rand01() : Uniform();
        // Spreads the waits from half to one and a half times the base. With a base of 100 ms, r =
        // 0.2 gives 70 ms and r = 0.9 gives 140 ms.
        const auto d = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(wait.count() * (0.5 + r))));
        if (retry_.sleep) {
          // A supplied sleep takes the place of the context's, and then a cancelled context does
          // not end the wait.
          retry_.sleep(d);
        } else if (!ctx.SleepFor(d)) {
          // The context ended during the wait; the last refresh error is returned along with the
          // context's.
          return Fail(pellix::Join({token.error(), ctx.Err()}));
        }
        // The base grows without the random part: 100, 150, then 225 ms.
        wait *= 1.5;
      }
      token = helper->Refresh(ctx, parts.first, raw);
      if (token) break;
    }
    if (!token) return Fail(token.error());
    if (!accounts_) return Fail(Wrap(Error(account::kErrInvalidAccountID), "update account cred"));
    // The repeated call reads its token from the account again, so without this write it would run
    // with the expired one. A token that Refresh returned unchanged is written back as well.
    if (auto st = accounts_->UpdateAccountCred(ctx, raw.AccountID(), *token); !st) {
      return Fail(Wrap(st.error(), "update account cred"));
    }
    return {};
  }

 private:
  // The lock of one account's refreshes; forgotten once nobody holds or waits for it.
  struct HeldLock {
    OAuth2Adapter* owner;
    std::string key;
    std::shared_ptr<std::mutex> mu;
    ~HeldLock() {
      // An object without a mutex holds no lock and has nothing to give back.
      if (!mu) return;
      std::lock_guard lock(owner->locks_mu_);
      // A waiter has its own reference, which makes the count at least 3 and keeps the entry. New
      // references are taken from the map under locks_mu_, which is held here, so nobody can pick
      // up the entry between the count and the erase.
      if (mu.use_count() == 2) owner->locks_.erase(key);  // ours and the map's
    }
  };
  // Only finds or makes the entry; the caller locks the mutex after locks_mu_ is released. Waiting
  // for it in here would hold up the refreshes of all accounts.
  std::unique_ptr<HeldLock> RefreshLock(std::string key) {
    std::lock_guard lock(locks_mu_);
    auto& mu = locks_[key];
    if (!mu) mu = std::make_shared<std::mutex>();
    // Made in place: a moved-from temporary would take locks_mu_ again on its way out.
    return std::unique_ptr<HeldLock>(new HeldLock{this, std::move(key), mu});
  }

  // Returns the concrete helper, as RefreshToken needs its Refresh, which the base class does not
  // have. A missing type matches none of the names and is reported as unsupported.
  Result<const CloudHelper*> PickCloud(const rclone::RawConfig& raw) const {
    const auto type = raw.Text("type");
    if (type == "drive") return &drive_;
    if (type == "onedrive") return &onedrive_;
    if (type == "dropbox") return &dropbox_;
    return Fail(kErrNotSupported);
  }

  // Gives a value from 0 up to but not including 1, used when the options supply no random source.
  static double Uniform() {
    // Held on the heap: only threads that draw pay for the engine (each thread's
    // thread-local block is set up whole when the thread starts).
    thread_local const auto gen_held = std::make_unique<std::mt19937_64>(std::random_device{}());
    std::mt19937_64& gen = *gen_held;
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }

  RefreshRetry retry_;
  std::shared_ptr<account::TokenRefresher> refresher_;
  CloudHelper drive_;
  CloudHelper onedrive_;
  CloudHelper dropbox_;
  std::mutex locks_mu_;  // guards locks_
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// ---- S3-compatible ------------------------------------------------------------------

class S3Helper final : public Helper {
 public:
  enum class Provider { kS3, kWasabi, kB2 };
  explicit S3Helper(Provider p) : p_(p) {}

  // B2 names its secret differently, so the helper has to know its provider even for this.
  std::string_view SecretKey() const override { return p_ == Provider::kB2 ? "key" : "secret_access_key"; }

  // The client credential flag is ignored, as these remotes sign in with their own keys.
  Result<OverwritePtr> Overwrite(std::string_view name, const rclone::RawConfig& raw, const std::string& path,
                                 bool) const override {
    switch (p_) {
      case Provider::kS3: {
        PX_ASSIGN_OR_RETURN(auto c, rclone::ParseS3Config(name, raw));
        auto out = rclone::NewS3Config(c.name, c.account_id, c.access_key_id, c.secret_access_key, c.region);
        // The root goes in directly as a parameter, and is left out when the path is empty.
        if (!path.empty()) out.parameters["_root"] = path;
        return Share(std::move(out));
      }
      case Provider::kWasabi: {
        PX_ASSIGN_OR_RETURN(auto c, rclone::ParseWasabiConfig(name, raw));
        auto out = rclone::NewWasabiConfig(c.name, c.account_id, c.access_key_id, c.secret_access_key, c.region);
        if (!path.empty()) out.parameters["_root"] = path;
        return Share(std::move(out));
      }
      case Provider::kB2: break;
    }
    PX_ASSIGN_OR_RETURN(auto c, rclone::ParseB2Config(name, raw));
    auto out = rclone::NewB2Config(c.name, c.account_id, c.account, c.key);
    if (!path.empty()) out.parameters["_root"] = path;
    return Share(std::move(out));
  }

 private:
  Provider p_;
};

// Uses the base's defaults for refreshing, so a failed call is returned after one try.
class S3Adapter final : public AdapterBase {
 public:
  explicit S3Adapter(S3AdapterOptions o)
      : AdapterBase(std::move(o.rclone), std::move(o.log), std::move(o.cryptor), std::move(o.accounts)) {}

 protected:
  Status Fetch(const Context& ctx, rclone::RawConfig& raw) override {
    PX_ASSIGN_OR_RETURN(const Helper* helper, Pick(raw));
    PX_ASSIGN_OR_RETURN(std::string secret, CredentialOf(ctx, raw, helper->SecretKey(), false));
    raw[std::string(helper->SecretKey())] = boost::json::string(secret);
    return {};
  }

  Result<const Helper*> Pick(const rclone::RawConfig& raw) const override {
    auto it = raw.find("type");
    // A missing type gets its own error, apart from a type that is present but unknown.
    if (it == raw.end()) return Fail(kErrMissingRemoteType);
    const auto type = raw.Text("type");
    if (type == "s3") {
      // Wasabi has the rclone type "s3" and is told apart by its provider; any other provider, or
      // none, uses the general S3 helper.
      if (raw.Text("provider") == "Wasabi") return &wasabi_;
      return &s3_;
    }
    if (type == "b2") return &b2_;
    // A type that is not a string is shown as JSON, so the number 7 gives "unsupported remote
    // type: 7".
    return Fail(pellix::Errorf("unsupported remote type: {}", type ? *type : boost::json::serialize(it->second)));
  }

  // Accepts the key names of all three helpers, because an update does not say which type the
  // remote has.
  bool IsSecretKey(std::string_view key) const override { return key == "secret_access_key" || key == "key"; }
  std::string_view FetchFailureText() const override { return "failed to fetch secret for remote {}: {}"; }

 private:
  S3Helper s3_{S3Helper::Provider::kS3};
  S3Helper wasabi_{S3Helper::Provider::kWasabi};
  S3Helper b2_{S3Helper::Provider::kB2};
};

}  // namespace

// The options are checked before they are moved into the adapter, whose constructor relies on
// them.
std::shared_ptr<RcloneClientAdapter> NewOAuth2ClientAdapter(OAuth2AdapterOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<OAuth2Adapter>(std::move(options));
}

std::shared_ptr<RcloneClientAdapter> NewS3ClientAdapter(S3AdapterOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<S3Adapter>(std::move(options));
}

}  // namespace tavix::remotebackup::rcloneadapter
