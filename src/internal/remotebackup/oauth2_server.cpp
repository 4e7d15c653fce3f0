/*
 * Manages rclone remotes for Dropbox, Google Drive and OneDrive with one manager class, steered by
 * a constant KindTraits record per kind. Its config and directory calls go to the rclone adapter
 * under a time limit, and rclone's errors are translated on the way back. Before a sync, the hook
 * gets the manager of its kind, copies selected parameters of the stored remote into the run's
 * overwrite remote and has the manager prepare the destination directory. OneDrive also needs a
 * drive id and type, taken from Microsoft Graph and cached, or from the stored account when a
 * task's remote is recreated.
 */
#include "internal/remotebackup/oauth2_server.h"

#include <mutex>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/oauth2/oauth2.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/destination_calls.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/restclient/restclient.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {

namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;
namespace json = boost::json;
namespace rclone = pkg::rclone;

// What the three kinds do differently.
struct KindTraits {
  std::string_view server_type;  // "dropbox", "googledrive", "onedrive"
  std::string_view rclone_type;  // "dropbox", "drive", "onedrive"
  // The error by which EnsureDestinationDir recognises a remote of another kind, which it leaves
  // alone.
  const pellix::Sentinel* not_kind;
  std::vector<std::string_view> hook_params;  // copied into a run's environment, in order
  std::string_view wrong_manager;             // the hook's failure for another manager
  bool revoke_at_dropbox = false;
  // Read by RecreateConfig alone; Build and Parse choose their branch by server_type.
  bool drive_lookup = false;  // OneDrive: the user's drive id and type
};

// PreSync tells the kinds apart by the address of these records, so there must be one object per
// kind, always passed by reference; an equal copy would not match.
const KindTraits kDropbox{.server_type = kOAuth2ServerDropbox,
                          .rclone_type = rclone::kRemoteTypeDropbox,
                          .not_kind = &rclone::ErrNotDropboxType,
                          .hook_params = {"token", "client_id", "client_secret"},
                          .wrong_manager = "provided manager is not dropbox manger",
                          .revoke_at_dropbox = true};
const KindTraits kGoogleDrive{.server_type = kOAuth2ServerGoogleDrive,
                              .rclone_type = rclone::kRemoteTypeGoogleDrive,
                              .not_kind = &rclone::ErrNotGoogleDriveType,
                              .hook_params = {"token", "client_id", "client_secret"},
                              .wrong_manager = "provided manager is not google drive manger"};
const KindTraits kOneDrive{.server_type = kOAuth2ServerOneDrive,
                           .rclone_type = rclone::kRemoteTypeOneDrive,
                           .not_kind = &rclone::ErrNotOneDriveType,
                           .hook_params = {"drive_id", "drive_type", "token", "client_id"},
                           .wrong_manager = "provided manager is not one drive manger",
                           .drive_lookup = true};

// The destination kind of a server type ("onedrive" gives "oneDrive").
std::string KindOf(std::string_view server_type) {
  return model::OAuth2ServerConfig{.type = std::string(server_type)}.ServerType();
}

// Passes a success through untouched and turns a failure into what ParseRcloneError makes of it,
// so callers of the manager do not deal with rclone's raw errors.
template <typename T>
pellix::Result<T> Translate(pellix::Result<T> r) {
  if (!r) return pellix::Fail(ParseRcloneError(std::move(r.error())));
  return r;
}

// A parameter record built for a call, with the parameter map it gives.
class Params final : public rclone::OverwriteRemote {
 public:
  explicit Params(rclone::RawConfig raw) : raw_(std::move(raw)) {}
  [[nodiscard]] rclone::RawConfig overwriteRemoteParameters() const override { return raw_; }
  // The reference is valid only as long as this record, so callers keep the record in a local
  // variable while they store the map.
  [[nodiscard]] const rclone::RawConfig& raw() const { return raw_; }

 private:
  rclone::RawConfig raw_;
};

// The drive type a OneDrive account keeps in its metadata ("driveType"); empty when
// there is no such text.
std::string MetadataDriveType(const std::optional<model::RemoteBackupAccount>& account) {
  // Unusable metadata is not an error: {"driveType":"business"} gives "business", while a missing
  // account, broken JSON, an array or {"driveType":3} all give an empty string.
  if (!account) return {};
  boost::system::error_code ec;
  auto v = json::parse(account->metadata.text, ec);
  if (ec || !v.is_object()) return {};
  const auto* t = v.as_object().if_contains("driveType");
  return t != nullptr && t->is_string() ? std::string(t->as_string()) : std::string();
}

class oauth2Manager final : public OAuth2DestinationManager {
 public:
  oauth2Manager(const KindTraits& k, pellix::logger::LoggerPtr log, std::shared_ptr<RcloneClientAdapter> adapter,
                const OAuth2ServerSettings& s, OAuth2ServerEndpoints endpoints)
      : k_(k), log_(log ? std::move(log) : pellix::logger::Discard()), rc_(std::move(adapter)), s_(s),
        endpoints_(std::move(endpoints)) {}

  [[nodiscard]] const KindTraits& traits() const { return k_; }
  [[nodiscard]] RcloneClientAdapter& adapter() const { return *rc_; }

  // Build runs before the time limit of Store starts. For OneDrive it may ask Microsoft Graph
  // first, so a token that does not parse can fail the call before anything is stored.
  Status CreateConfig(const Context& ctx, const model::OAuth2ServerConfig& config) override {
    PX_ASSIGN_OR_RETURN(auto params, Build(config));
    PX_TRY(Store(ctx, config.name, params.raw()));
    log_->Debug("create config {}", config.name);
    return pellix::Ok();
  }

  Status DeleteConfig(const Context& ctx, std::string_view name) override {
    Limited l(ctx, s_.rclone_operation_timeout);
    PX_TRY(Translate(rc_->DeleteConfig(l.ctx(), name)));
    log_->Debug("delete config {}", name);
    return pellix::Ok();
  }

  pellix::Result<model::OAuth2ServerConfig> GetConfig(const Context& ctx, std::string_view name) override {
    rclone::RawConfig raw;
    {
      Limited l(ctx, s_.rclone_operation_timeout);
      PX_ASSIGN_OR_RETURN(raw, Translate(rc_->GetConfig(l.ctx(), name)));
    }
    // Errors from Parse skip Translate and go back as they are; EnsureDestinationDir compares the
    // error it gets from here with the kind's not_kind.
    PX_ASSIGN_OR_RETURN(auto fields, Parse(name, raw));
    model::OAuth2ServerConfig out{.name = std::string(name),
                                  .type = std::string(k_.server_type),
                                  .account = std::move(fields.account),
                                  .token = std::move(fields.token)};
    // A stored account id that is no valid UUID does not fail the call; account_id then keeps its
    // default value.
    if (auto id = tvorm::ParseUuid(fields.account_id)) out.account_id = *id;
    log_->Debug("get config {}", name);
    return out;
  }

  // The remote and the path travel apart: name "r1" and path "a/b" are sent as remote "r1:" and
  // path "a/b". The options are ignored.
  Status Mkdir(const Context& ctx, std::string_view name, std::string_view path, const DirCreateOptions&) override {
    Limited l(ctx, s_.connection_timeout);
    PX_TRY(Translate(rc_->Mkdir(l.ctx(), fmt::format("{}:", name), path)));
    log_->Debug("make dir {}:{}", name, path);
    return pellix::Ok();
  }

  // Replaces the task's own remote with one that carries account details but no token. The
  // remote's name comes from the task id alone, so repeated calls work on the same remote.
  Status RecreateConfig(const Context& ctx, const model::RemoteBackupTask& task,
                        const std::optional<model::RemoteBackupAccount>& account) override {
    model::OAuth2ServerConfig cfg{.name = TaskRemoteName(task.id), .type = std::string(k_.server_type)};
    if (account) {
      cfg.account = account->account;
      cfg.account_id = account->id;
    }
    // The task's account id wins over that of the account, but its account name is only a
    // fallback. With an account named "work" and a task that names "home", the remote gets the
    // task's id and the name "work".
    if (task.remote.account_id) cfg.account_id = *task.remote.account_id;
    if (cfg.account.empty() && task.remote.oauth2_account) cfg.account = *task.remote.oauth2_account;
    {
      Limited l(ctx, s_.rclone_operation_timeout);
      (void)rc_->DeleteConfig(l.ctx(), cfg.name);  // there may be none
    }
    // OneDrive cannot go through CreateConfig here: Build would call DriveOf, which on a cache
    // miss has to parse the token, and cfg.token is never set in this method. The other two kinds
    // build their map without any lookup.
    if (k_.drive_lookup) {
      // The drive the account was created with; no lookup without a token.
      auto rec = rclone::NewOneDriveConfig(cfg.name, tvorm::ToString(cfg.account_id), cfg.account, "",
                                           account ? account->remote_account : std::string(), MetadataDriveType(account));
      PX_TRY(Store(ctx, cfg.name, rec.RawConfig().second));
    } else {
      PX_TRY(CreateConfig(ctx, cfg));
    }
    log_->Info("recreated tokenless remote {} for task {} (type={})", cfg.name, tvorm::ToString(task.id),
               KindOf(k_.server_type));
    return pellix::Ok();
  }

  // The token is parsed for every kind, so a malformed one fails even for Google Drive and
  // OneDrive, where a well-formed one succeeds without any request being sent.
  Status RevokeToken(const Context&, std::string_view token) override {
    auto parsed = oauth2::ParseToken(token);
    if (!parsed) {
      log_->Warn("failed to unmarshal token string: {}", parsed.error());
      return pellix::Fail(parsed.error());
    }
    if (!k_.revoke_at_dropbox) return pellix::Ok();
    // Revocation is worth finishing even when the caller gives up.
    if (auto st = oauth2::RevokeDropboxToken(Context::Background(), parsed->access_token,
                                             oauth2::Endpoints{.dropbox_api = endpoints_.dropbox_api},
                                             oauth2::ClientOptions{.timeout = endpoints_.timeout});
        !st) {
      log_->Warn("failed to revoke token: {}", st.error());
      return st;
    }
    return pellix::Ok();
  }

  std::string ServerType() const override { return std::string(k_.server_type); }

  // Lists directories only; files under the path are left out of the result.
  pellix::Result<std::vector<model::DirEntry>> ListDir(const Context& ctx, std::string_view name,
                                                       std::string_view path) override {
    std::vector<rclone::DirEntry> entries;
    {
      Limited l(ctx, s_.connection_timeout);
      PX_ASSIGN_OR_RETURN(entries,
                          Translate(rc_->List(l.ctx(), fmt::format("{}:", name), path, {rclone::WithListDirsOnly(true)})));
    }
    auto out = ToDirEntries(entries);
    log_->Debug("list dir {}:{}: {}", name, path, DescribeEntries(out));
    return out;
  }

  // Lists with the parameters of a configuration that need not be stored in rclone. The remote
  // name stays empty because the parameters sent along describe the remote.
  pellix::Result<std::vector<model::DirEntry>> ListDirWithOverwriteRemote(const Context& ctx,
                                                                          const model::OAuth2ServerConfig& config,
                                                                          std::string_view path) override {
    // Built ahead of the limit below, so a drive lookup for OneDrive does not use up the time
    // meant for the listing.
    PX_ASSIGN_OR_RETURN(auto params, Build(config));
    std::vector<rclone::DirEntry> entries;
    {
      Limited l(ctx, s_.connection_timeout);
      PX_ASSIGN_OR_RETURN(entries, Translate(rc_->List(l.ctx(), "", path,
                                                       {rclone::WithListDirsOnly(true), rclone::WithListOverwriteRemote(params)})));
    }
    auto out = ToDirEntries(entries);
    log_->Debug("list dir with overwrite remote, account {} path {}: {}", config.account, path, DescribeEntries(out));
    return out;
  }

  // Source and target lie on the same remote: name "r1", from "a" and to "b" move "r1:a" to
  // "r1:b". The two options carry empty source directories over and remove them at the source.
  Status MoveDir(const Context& ctx, std::string_view name, std::string_view from, std::string_view to) override {
    Limited l(ctx, s_.connection_timeout);
    PX_TRY(Translate(rc_->Move(l.ctx(), fmt::format("{}:{}", name, from), fmt::format("{}:{}", name, to),
                               {rclone::WithMoveCreateEmptySrcDirs(true), rclone::WithMoveDeleteEmptySrcDirs(true)})));
    log_->Debug("move dir {}:{} to {}:{}", name, from, name, to);
    return pellix::Ok();
  }

  // Makes sure that the directory exists and can be seen before a sync. The steps run in a fixed
  // order, each under its own time limit, and the first failure ends the call.
  Status EnsureDestinationDir(const Context& ctx, std::string_view name, std::string_view dir) override {
    if (auto cfg = GetConfig(ctx, name); !cfg) {
      // A remote of another kind counts as success, and no directory is created on it.
      if (pellix::Is(cfg.error(), *k_.not_kind)) return pellix::Ok();
      return pellix::Fail(cfg.error());
    }
    // Cleared before Mkdir and StatDir, so that neither works from a listing rclone cached
    // earlier.
    if (auto st = ClearCache(ctx); !st) return pellix::Fail(pellix::Wrap(st.error(), "clear cache err"));
    if (auto st = Mkdir(ctx, name, dir, {}); !st) return pellix::Fail(pellix::Wrapf(st.error(), "mkdir {} err", dir));
    // Mkdir's success is not taken as proof; the directory has to be found as well.
    return StatDir(ctx, name, dir);
  }

  Status StatDir(const Context& ctx, std::string_view name, std::string_view dir) override {
    Limited l(ctx, s_.connection_timeout);
    PX_ASSIGN_OR_RETURN(auto item, Translate(rc_->Stat(l.ctx(), fmt::format("{}:", name), dir)));
    // Stat can succeed and still give no item; that becomes an error here, so success means that
    // something was found.
    if (!item) return pellix::Fail(kErrDirNotFound);
    return pellix::Ok();
  }

  Status ClearCache(const Context& ctx) override {
    Limited l(ctx, s_.connection_timeout);
    return Translate(rc_->ClearFSCache(l.ctx()));
  }

 private:
  // Both CreateConfig and RecreateConfig store through here. The non-interactive option matters
  // because nobody is there to answer a question from rclone's configuration dialogue.
  Status Store(const Context& ctx, std::string_view name, const rclone::RawConfig& raw) {
    Limited l(ctx, s_.rclone_operation_timeout);
    return Translate(rc_->CreateConfig(l.ctx(), name, raw, {rclone::WithCreateConfigNonInteractive()}));
  }

  // The remote's parameter map for a configuration, token included. OneDrive looks the
  // account's drive up first.
  pellix::Result<Params> Build(const model::OAuth2ServerConfig& c) {
    const std::string id = tvorm::ToString(c.account_id);
    // Dropbox and Google Drive need only what the configuration holds. Whatever is neither of them
    // falls through to OneDrive, so a further kind would need its own branch both here and in
    // Parse.
    if (k_.server_type == kOAuth2ServerDropbox) return Params(rclone::NewDropboxConfig(c.name, id, c.account, c.token).RawConfig().second);
    if (k_.server_type == kOAuth2ServerGoogleDrive)
      return Params(rclone::NewGoogleDriveConfig(c.name, id, c.account, c.token).RawConfig().second);
    // A failed lookup ends the call; no OneDrive map is built without an answer for the drive.
    PX_ASSIGN_OR_RETURN(auto drive, DriveOf(c));
    return Params(rclone::NewOneDriveConfig(c.name, id, c.account, c.token, drive.id, drive.drive_type).RawConfig().second);
  }

  // The counterpart of Build: picks the kind's parser and reduces its result to the fields that
  // the three kinds share, so GetConfig needs no branches.
  pellix::Result<rclone::OAuth2ConfigFields> Parse(std::string_view name, const rclone::RawConfig& raw) const {
    if (k_.server_type == kOAuth2ServerDropbox) {
      PX_ASSIGN_OR_RETURN(auto r, rclone::ParseDropboxConfig(name, raw));
      return static_cast<rclone::OAuth2ConfigFields>(r);
    }
    if (k_.server_type == kOAuth2ServerGoogleDrive) {
      PX_ASSIGN_OR_RETURN(auto r, rclone::ParseGoogleDriveConfig(name, raw));
      return static_cast<rclone::OAuth2ConfigFields>(r);
    }
    PX_ASSIGN_OR_RETURN(auto r, rclone::ParseOneDriveConfig(name, raw));
    return static_cast<rclone::OAuth2ConfigFields>(r);
  }

  // The cached drive of the account, or Microsoft Graph's answer (not cached on failure).
  pellix::Result<OneDriveDriveInfo> DriveOf(const model::OAuth2ServerConfig& c) {
    const std::string key = KindOf(c.type) + "-" + c.account;
    {
      std::lock_guard lock(mu_);
      if (auto it = drives_.find(key); it != drives_.end()) return it->second;
    }
    // Asked without holding the lock, so a slow answer does not block callers whose drive is
    // cached. Two callers that miss at the same time both ask, and the later answer stays in the
    // map.
    auto info = GetOneDriveDriveInfo(c.token, endpoints_);
    if (!info) return pellix::Fail(pellix::Wrap(info.error(), "get drive info"));
    std::lock_guard lock(mu_);
    drives_[key] = *info;
    return *info;
  }

  // Refers to one of the three constants above, which live as long as the program.
  const KindTraits& k_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<RcloneClientAdapter> rc_;
  OAuth2ServerSettings s_;
  OAuth2ServerEndpoints endpoints_;
  // Guards drives_ and nothing else.
  std::mutex mu_;
  std::map<std::string, OneDriveDriveInfo> drives_;  // OneDrive: by kind and account name
};

// Prepares a run for one kind of destination. It holds the provider rather than a manager, so the
// manager is fetched anew for each sync.
class syncExecuteHook final : public ExecutePreSyncHook {
 public:
  syncExecuteHook(const KindTraits& k, std::shared_ptr<const OAuth2ServerManagerProvider> p) : k_(k), p_(std::move(p)) {}

  Status PreSync(const Context& ctx, ExecuteSyncParameters& params) override {
    // `mgr` must stay in scope to the end of the method, because `m` below is a plain pointer into
    // it.
    PX_ASSIGN_OR_RETURN(auto mgr, p_->Get(KindOf(k_.server_type)));
    auto* m = dynamic_cast<oauth2Manager*>(mgr.get());
    // Two things are checked: that the manager is of this file's class, whose adapter is needed
    // next, and that it serves this very kind. A Google Drive manager under the Dropbox kind
    // passes the cast but fails the address comparison.
    if (m == nullptr || &m->traits() != &k_) return pellix::Fail(Error(std::string(k_.wrong_manager)));
    PX_ASSIGN_OR_RETURN(auto raw, m->adapter().GetOverwriteRemoteRaw(ctx, params.remote_name));
    // The name is the rclone type after a colon, rclone's form for a remote made on the fly from a
    // backend type: Google Drive's type "drive" gives ":drive".
    OverwriteRemoteParams o{.typ = std::string(k_.rclone_type), .name = fmt::format(":{}", k_.rclone_type)};
    for (auto key : k_.hook_params) {
      auto it = raw.find(key);
      // A parameter the stored remote lacks is left out and the run goes on; only a value that
      // cannot be turned into text fails the hook.
      if (it == raw.end()) continue;
      auto text = rclone::CastRawConfigValueToString(it->second);
      if (!text) return pellix::Fail(pellix::Wrapf(text.error(), "parameter {}", key));
      o.params[std::string(key)] = std::move(*text);
    }
    // Set before the directory check, so `params` is already changed when that check fails.
    params.overwrite_remote = std::move(o);
    // Works on the stored remote by its own name, not on the overwrite remote just built.
    return m->EnsureDestinationDir(ctx, params.remote_name, params.destination);
  }

 private:
  const KindTraits& k_;
  std::shared_ptr<const OAuth2ServerManagerProvider> p_;
};

}  // namespace

// connectionTimeout limits the directory calls and the clearing of the cache;
// rcloneOperationTimeout limits reading, storing and deleting a remote's configuration.
OAuth2ServerSettings ReadOAuth2ServerSettings(const brevane::application::Config& section) {
  return OAuth2ServerSettings{.connection_timeout = section.GetDuration("connectionTimeout"),
                              .rclone_operation_timeout = section.GetDuration("rcloneOperationTimeout")};
}

std::shared_ptr<OAuth2DestinationManager> NewDropboxManager(pellix::logger::LoggerPtr log, std::shared_ptr<RcloneClientAdapter> adapter,
                                                       const OAuth2ServerSettings& settings, OAuth2ServerEndpoints endpoints) {
  return std::make_shared<oauth2Manager>(kDropbox, std::move(log), std::move(adapter), settings, std::move(endpoints));
}

std::shared_ptr<OAuth2DestinationManager> NewGoogleDriveManager(pellix::logger::LoggerPtr log,
                                                           std::shared_ptr<RcloneClientAdapter> adapter,
                                                           const OAuth2ServerSettings& settings, OAuth2ServerEndpoints endpoints) {
  return std::make_shared<oauth2Manager>(kGoogleDrive, std::move(log), std::move(adapter), settings, std::move(endpoints));
}

std::shared_ptr<OAuth2DestinationManager> NewOneDriveManager(pellix::logger::LoggerPtr log, std::shared_ptr<RcloneClientAdapter> adapter,
                                                        const OAuth2ServerSettings& settings, OAuth2ServerEndpoints endpoints) {
  return std::make_shared<oauth2Manager>(kOneDrive, std::move(log), std::move(adapter), settings, std::move(endpoints));
}

// Asks Microsoft Graph for the default drive of the token's user. `token` is the stored token
// text, not the bare access token, so it is parsed first, and a text that does not parse fails
// before any request.
pellix::Result<OneDriveDriveInfo> GetOneDriveDriveInfo(std::string_view token, const OAuth2ServerEndpoints& endpoints) {
  PX_ASSIGN_OR_RETURN(auto t, oauth2::ParseToken(token));
  // Since the request below ignores the caller's context, this timeout is what bounds it; the
  // answer may have at most 1048576 bytes.
  pellix::restclient::Client http({.timeout = endpoints.timeout, .max_body_bytes = 1u << 20});
  pellix::restclient::Request req{.method = "GET", .path = endpoints.microsoft_graph + "/v1.0/me/drive"};
  req.headers.Set("Authorization", "Bearer " + t.access_token);
  // The lookup is worth finishing even when the caller gives up.
  PX_ASSIGN_OR_RETURN(auto resp, http.Do(Context::Background(), std::move(req)));
  if (resp.status != 200) {
    // Graph names a refused token in the body, so the text is searched instead of relying on the
    // status. It gets an error of its own that callers can tell from other failures.
    if (resp.body.find("InvalidAuthenticationToken") != std::string::npos) return pellix::Fail(kErrInvalidToken);
    return pellix::Failf("code: {}, body: {}", resp.status, resp.body);
  }
  boost::system::error_code ec;
  auto v = json::parse(resp.body, ec);
  if (ec) return pellix::Failf("decode drive info: {}", ec.message());
  if (!v.is_object()) return pellix::Failf("decode drive info: not an object");
  OneDriveDriveInfo info;
  const auto& o = v.as_object();
  // A missing id or drive type, or one that is not a string, does not fail the call; the field
  // keeps its default.
  if (const auto* id = o.if_contains("id"); id != nullptr && id->is_string()) info.id = id->as_string();
  if (const auto* dt = o.if_contains("driveType"); dt != nullptr && dt->is_string()) info.drive_type = dt->as_string();
  return info;
}

// Each hook factory passes the same constant as the manager factory of its kind; the address
// comparison in PreSync rests on that pairing.
std::shared_ptr<ExecutePreSyncHook> NewDropboxSyncExecuteHook(std::shared_ptr<const OAuth2ServerManagerProvider> p) {
  return std::make_shared<syncExecuteHook>(kDropbox, std::move(p));
}
std::shared_ptr<ExecutePreSyncHook> NewGoogleDriveSyncExecuteHook(std::shared_ptr<const OAuth2ServerManagerProvider> p) {
  return std::make_shared<syncExecuteHook>(kGoogleDrive, std::move(p));
}
std::shared_ptr<ExecutePreSyncHook> NewOneDriveSyncExecuteHook(std::shared_ptr<const OAuth2ServerManagerProvider> p) {
  return std::make_shared<syncExecuteHook>(kOneDrive, std::move(p));
}

}  // namespace tavix::remotebackup
