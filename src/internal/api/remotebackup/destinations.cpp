#include "internal/api/remotebackup/destinations.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/remotebackup/answers.h"
#include "internal/api/remotebackup/errors.h"
#include "internal/model/payloads.h"
#include "internal/model/remote_backup.h"
#include "internal/remotebackup/account/account.h"
#include "internal/remotebackup/clean.h"
#include "internal/remotebackup/dir_operator.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/knav_comm.h"
#include "internal/remotebackup/local_server.h"
#include "internal/remotebackup/servers.h"
#include "internal/remotebackup/smb_server.h"
#include "internal/rsyncclient/credstore.h"
#include "internal/rsyncclient/rsyncclient.h"
#include "internal/utils/lookups.h"
#include "pellix/http/http.h"
#include "pellix/strconv/base64.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::remotebackup {

namespace json = boost::json;
namespace rc = tavix::rsyncclient;
using model::Uuid;
using pellix::Error;
using pellix::Is;
using pellix::http::router::Context;
using pellix::http::router::IsBlank;

namespace {

constexpr int kDefaultSMBPort = 445;
constexpr std::string_view kB2APIHost = "https://api.backblazeb2.com";
constexpr auto kB2CheckTimeout = std::chrono::seconds(15);
// An answer of the rights check is a small document; anything larger is refused.
constexpr std::size_t kB2AnswerLimit = 1u << 20;

Error InvalidBody(std::string_view what) {
  return Error(kInvalidRequestBody, fmt::format("invalid request body: {}", what));
}

std::string StdBase64(std::string_view bytes) {
  std::string s = pellix::strconv::EncodeBase64URL(bytes);
  for (char& ch : s) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  return s;
}

const std::shared_ptr<pellix::restclient::Client>& PublicB2API() {
  static const auto client = std::make_shared<pellix::restclient::Client>(pellix::restclient::Options{
      .base_url = std::string(kB2APIHost), .timeout = kB2CheckTimeout, .max_body_bytes = kB2AnswerLimit});
  return client;
}

class Destinations {
 public:
  explicit Destinations(std::shared_ptr<const Deps> d) : d_(std::move(d)), log_(*d_->log) {}

  // ---- connection ----

  void Connect(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("connect remote backup server, userID: {}", caller->unique_id);
    if (!Manager(c, *caller)) return;
    auto user = Details(c, *caller);
    if (!user) return;
    ConnectRemoteServerReq req;
    if (auto st = c.BindBody(req); !st) {
      log_.Warn("bad connect remote backup server request: {}", st.error());
      return c.BadRequest(st.error());
    }
    if (auto st = req.ValidateKind(); !st) {
      log_.Warn("bad connect remote backup server request: {}", st.error());
      return c.BadRequest(st.error());
    }
    const auto& ctx = c.Req.ctx;
    const std::string& type = req.Type;
    pellix::Result<std::string> remote = pellix::Failf("unreached");
    if (type == model::kRemoteSMB) {
      remote = AddThirdPartySMBServer(ctx, req.Host, req.User, req.Password, static_cast<int>(req.Port), req.rootPath);
    } else if (type == model::kRemoteKnav) {
      const std::string own = d_->device_id ? d_->device_id() : std::string();
      if (!own.empty() && req.knavDeviceId == own) {
        log_.Warn("rejecting remote backup destination pointing at this console: {}", req.knavDeviceId);
        return c.BadRequest(InvalidBody("cannot use this console as a remote backup destination"));
      }
      remote = AddKNAVSMBServer(ctx, req.knavDeviceId, req.knavDeviceName, req.knavDeviceModel, *user);
    } else if (type == model::kRemoteLocal) {
      remote = AddLocalServerConfig(ctx, caller->id);
    } else if (type == model::kRemoteRsync) {
      remote = AddRsyncServer(ctx, req);
    } else if (rb::IsS3CompatibleRemoteType(type)) {
      if (!req.accountId.empty()) {
        if (auto st = OverwriteAccessSecretKey(ctx, req, caller->id); !st) {
          SendDestinationError(c, st.error());
          return api::LogAnswered(log_, c.Resp, "failed to overwrite access&secret key: {}", st.error());
        }
      }
      if (type == model::kRemoteB2) {
        if (auto st = CheckB2Permission(ctx, d_->b2_api ? *d_->b2_api : *PublicB2API(), req.accessKey, req.secretKey);
            !st) {
          SendDestinationError(c, st.error());
          return api::LogAnswered(log_, c.Resp, "failed to check b2 permission: {}", st.error());
        }
      }
      remote = AddS3CompatibleServer(ctx, type, req.accessKey, req.secretKey, req.regionId, req.rootPath, caller->id);
    } else if (rb::IsOAuth2RemoteType(type)) {
      remote = AddOAuth2ServerConfig(ctx, type, req.accountId, caller->id);
    } else {
      log_.Warn("unknown remote backup server type: {}", type);
      return c.BadRequest(Error(kErrUnknownServerType));
    }
    if (!remote) {
      SendDestinationError(c, remote.error());
      return api::LogAnswered(log_, c.Resp, "failed to connect server: {}", remote.error());
    }
    SingleData(c, router::ToAnswer(RemoteConnectedAnswer{*remote}));
  }

  // ---- listings ----

  void List(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("connect remote server, userID: {}", caller->unique_id);
    if (!Manager(c, *caller)) return;
    const auto params = ParamsOf(c.Req);
    const auto at = [&params](const char* key) {
      auto it = params.find(key);
      return it == params.end() ? std::string() : it->second;
    };
    const std::string remote = at("remoteId");
    const std::string path = CleanResourcePath(at("resourcePath"));
    switch (rb::GetConfigLifetime(remote)) {
      case rb::ConfigLifetime::kTaskRemote: {
        auto cfg = LoadRsyncCredentialFromTask(c.Req.ctx, remote);
        if (cfg) return ListRsyncWithConfig(c, *cfg, remote, path);
        if (!Is(cfg.error(), kErrTaskNotRsync)) {
          SendDestinationError(c, cfg.error());
          return api::LogAnswered(log_, c.Resp, "failed to load rsync credential for {}: {}", remote, cfg.error());
        }
        break;
      }
      case rb::ConfigLifetime::kTemporary:
        if (remote.starts_with(rc::kCredentialNamePrefix)) return ListRsync(c, remote, path);
        break;
      case rb::ConfigLifetime::kOther:
        return c.BadRequest(Error(kErrBadRemoteID));
    }
    if (!d_->destinations) return c.InternalError(Error(rb::kErrInternal));
    auto entries = d_->destinations->ListDir(c.Req.ctx, rb::WithRemoteName(remote, caller->id), path);
    if (!entries) {
      SendDestinationError(c, entries.error());
      return api::LogAnswered(log_, c.Resp, "failed to list remote {} dir {}: {}", remote, path, entries.error());
    }
    if (path.empty()) MergeOffsiteDriveState(c.Req.ctx, remote, *entries, caller->id);
    Entries(c, *entries);
  }

  // ---- buckets and regions ----

  void CreateBucket(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("create remote backup bucket, userID: {}", caller->unique_id);
    if (!Manager(c, *caller)) return;
    if (!Details(c, *caller)) return;
    CreateBucketReq req;
    if (auto st = c.BindBody(req); !st) {
      log_.Warn("bad create remote backup bucket request: {}", st.error());
      return c.BadRequest(st.error());
    }
    const std::string remote = c.Req.vars["remoteId"];
    if (rb::GetConfigLifetime(remote) == rb::ConfigLifetime::kOther) return c.BadRequest(Error(kErrBadRemoteID));
    rb::DirCreateOptions options;
    if (!req.regionId.empty()) options.push_back({.region = req.regionId});
    if (!d_->destinations) return c.InternalError(Error(rb::kErrInternal));
    if (auto st = d_->destinations->Mkdir(c.Req.ctx, remote, req.name, options); !st) {
      SendDestinationError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "failed to mkdir remote {} dir {} region {}: {}", remote, req.name, req.regionId, st.error());
    }
    c.JSON(200, json::value(nullptr));
  }

  void RegionList(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get remote backup region list, userID: {}", caller->unique_id);
    if (!d_->s3) return c.InternalError(Error(rb::kErrInternal));
    auto s3 = d_->s3->Get(model::kRemoteS3);
    if (!s3) {
      log_.Error("failed to get s3 compatible server manager: {}", s3.error());
      return c.InternalError(Error(rb::kErrInternal));
    }
    auto wasabi = d_->s3->Get(model::kRemoteWasabi);
    if (!wasabi) {
      log_.Error("failed to get wasabi server manager: {}", wasabi.error());
      return c.InternalError(Error(rb::kErrInternal));
    }
    model::RemoteBackupRegionList list{.s3 = (*s3)->GetAllRegions(), .wasabi = (*wasabi)->GetAllRegions()};
    auto v = list.ToBrief();
    if (!v) return c.InternalError(Error(rb::kErrInternal));
    SingleData(c, std::move(*v));
  }

 private:
  // ---- shared steps ----

  bool Manager(Context& c, const AuthUser& caller) const {
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller.unique_id);
    if (!manager) {
      log_.Error("check manager err: {}", manager.error());
      c.InternalError(manager.error());
      return false;
    }
    if (!*manager) {
      c.Forbidden();
      return false;
    }
    return true;
  }

  std::optional<model::User> Details(Context& c, const AuthUser& caller) const {
    auto user = d_->user_details ? d_->user_details(c.Req.ctx, caller.id)
                                 : pellix::Result<model::User>(pellix::Failf("user details unavailable"));
    if (!user) {
      if (Is(user.error(), kAccessProhibited)) {
        c.Forbidden();
      } else {
        c.InternalError(user.error());
      }
      api::LogAnswered(log_, c.Resp, "get user {} details err: {}", caller.unique_id, user.error());
      return std::nullopt;
    }
    return std::move(*user);
  }

  static void Entries(Context& c, const std::vector<model::DirEntry>& entries) {
    json::array items;
    items.reserve(entries.size());
    for (const auto& e : entries) {
      auto v = e.ToBrief();
      if (!v) return c.InternalError(Error(rb::kErrInternal));
      items.push_back(std::move(*v));
    }
    CollectionData(c, std::move(items));
  }

  static std::string NewRemoteName() { return rb::GenTempConfigName().String(); }

  // ---- the connection steps ----

  pellix::Result<std::string> AddThirdPartySMBServer(const pellix::Context& ctx, const std::string& host,
                                                     const std::string& user, const std::string& password, int port,
                                                     const std::string& root) const {
    if (!d_->destinations || !d_->smb) return pellix::Fail(rb::kErrInternal);
    model::SMBServerConfig cfg;
    cfg.host = host;
    cfg.user = user;
    cfg.pass = password;
    cfg.port = port == 0 ? kDefaultSMBPort : port;
    cfg.root_path = root;
    if (auto listed = d_->destinations->ListDir(ctx, rb::WithSMBRemote(cfg), root); !listed) {
      log_.Error("failed to connect to smb server: {}", listed.error());
      return pellix::Fail(std::move(listed).error());
    }
    cfg.name = NewRemoteName();
    if (auto st = d_->smb->CreateConfig(ctx, cfg); !st) {
      log_.Error("failed to create smb server config {}: {}", cfg.name, st.error());
      return pellix::Fail(rb::kErrInternal);
    }
    return cfg.name;
  }

  pellix::Result<std::string> AddKNAVSMBServer(const pellix::Context& ctx, const std::string& device_id,
                                               const std::string& device_name, const std::string& device_model,
                                               const model::User& user) const {
    if (!d_->destinations || !d_->smb || !d_->knav) return pellix::Fail(rb::kErrInternal);
    auto cfg = rb::TryConnectKNAVSMB(ctx, *d_->knav, *d_->destinations, device_id, user.sso_id);
    if (!cfg) {
      log_.Error("failed to connect to device {} by SMB, local user id {}, sso id {}: {}", device_id,
                 tvorm::ToString(user.id), user.sso_id, cfg.error());
      return pellix::Fail(std::move(cfg).error());
    }
    model::RemoteBackupTavixDevice device{.id = device_id, .name = device_name, .model = device_model};
    auto saved = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto conn, d_->db->Acquire(ctx));
      return tvorm::Upsert(conn, model::RemoteBackupTavixDeviceTable(), device, {"id"}, {"name", "model"});
    }();
    if (!saved) log_.Warn("failed to save remote backup tavix device {}: {}", device_id, saved.error());
    cfg->name = NewRemoteName();
    if (auto st = d_->smb->CreateConfig(ctx, *cfg); !st) {
      log_.Error("failed to create KNAV {} smb server config {}: {}", device_id, cfg->name, st.error());
      return pellix::Fail(std::move(st).error());
    }
    return cfg->name;
  }

  pellix::Result<std::string> AddLocalServerConfig(const pellix::Context& ctx, const Uuid& caller) const {
    if (!d_->local) return pellix::Fail(rb::kErrInternal);
    const model::LocalServerConfig cfg{.name = NewRemoteName(), .user = caller};
    if (auto st = d_->local->CreateConfig(ctx, cfg); !st) {
      log_.Error("failed to create local server config {}: {}", cfg.name, st.error());
      return pellix::Fail(std::move(st).error());
    }
    return cfg.name;
  }

  pellix::Result<std::string> AddRsyncServer(const pellix::Context& ctx, const ConnectRemoteServerReq& req) const {
    if (!d_->rsync || !d_->rsync_creds) return pellix::Fail(rb::kErrInternal);
    const std::string transport = req.transport.empty() ? std::string(rc::kTransportSSH) : req.transport;
    rc::RemoteConfig cfg{.host = req.Host,
                         .port = static_cast<int>(req.Port),
                         .user = req.User,
                         .password = req.Password,
                         .transport = transport};
    if (auto st = rc::ValidateRemoteConfig(cfg); !st) {
      return pellix::Fail(Error(kInvalidValue, fmt::format("invalid value: {}", st.error().message())));
    }
    auto tested = d_->rsync->TestConnection(ctx, cfg);
    if (!tested && transport == rc::kTransportSSH && !rc::IsExplicitAuthError(tested.error())) {
      log_.Info("rsync daemon-over-SSH failed for {}, trying sshPath fallback: {}", req.Host, tested.error());
      rc::RemoteConfig plain = cfg;
      plain.transport = std::string(rc::kTransportSSHPath);
      if (auto again = d_->rsync->TestConnection(ctx, plain); again) {
        log_.Info("rsync sshPath fallback succeeded for {}", req.Host);
        cfg = std::move(plain);
        tested = pellix::Ok();
      } else {
        log_.Warn("rsync sshPath fallback also failed for {}: {}", req.Host, again.error());
      }
    }
    if (!tested) {
      log_.Error("failed to connect to rsync server {} (transport={}): {}", req.Host, transport, tested.error());
      return pellix::Fail(std::move(tested).error());
    }
    auto id = d_->rsync_creds->Put(cfg);
    if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "store rsync credentials"));
    return *id;
  }

  // The stored account of a connection: the caller's, of the requested type.
  pellix::Result<model::RemoteBackupAccount> OwnAccount(const pellix::Context& ctx, std::string_view id_text,
                                                        std::string_view type, const Uuid& caller,
                                                        const std::vector<rb::account::GetAccountOption>& options) const {
    auto id = tvorm::ParseUuid(id_text);
    if (!id) return pellix::Fail(pellix::Wrap(Error(kInvalidValue), "account ID"));
    if (!d_->accounts) return pellix::Fail(rb::kErrInternal);
    auto account = d_->accounts->GetAccount(ctx, *id, options);
    if (!account) {
      if (!Is(account.error(), rb::account::kErrAccountNotFound) && !d_->accounts->CredentialDecryptable(ctx, *id)) {
        return pellix::Fail(
            Error(rb::kErrNeedReauth, fmt::format("get account {}: {}", tvorm::ToString(*id), rb::kErrNeedReauth.text())));
      }
      return pellix::Fail(pellix::Wrap(std::move(account).error(), "get account"));
    }
    if (account->user_id != caller) return pellix::Fail(Error(kNoPermission));
    if (account->remote_type != type) return pellix::Fail(Error(kErrRemoteTypeMismatched));
    return account;
  }

  pellix::Status OverwriteAccessSecretKey(const pellix::Context& ctx, ConnectRemoteServerReq& req, const Uuid& caller) const {
    PX_ASSIGN_OR_RETURN(auto account, OwnAccount(ctx, req.accountId, req.Type, caller, {}));
    req.accessKey = account.account;
    req.secretKey = account.credential.text;
    return pellix::Ok();
  }

  pellix::Result<std::string> AddS3CompatibleServer(const pellix::Context& ctx, const std::string& type,
                                                    const std::string& access_key, const std::string& secret_key,
                                                    const std::string& region, const std::string& root,
                                                    const Uuid& caller) const {
    if (!d_->destinations || !d_->s3 || !d_->accounts) return pellix::Fail(rb::kErrInternal);
    model::S3CompatibleServerConfig cfg;
    cfg.type = type;
    cfg.access_key = access_key;
    cfg.secret_key = secret_key;
    cfg.root_path = root;
    if (!region.empty()) cfg.region = region;
    if (auto listed = d_->destinations->ListDir(ctx, rb::WithS3CompatibleRemote(cfg), root); !listed) {
      log_.Error("failed to connect to s3 compatible server: {}", listed.error());
      return pellix::Fail(std::move(listed).error());
    }
    model::RemoteBackupAccount account;
    account.account = access_key;
    account.user_id = caller;
    account.remote_type = type;
    account.remote_account = access_key;
    account.credential.text = secret_key;
    account.status = "active";
    if (auto st = d_->accounts->CreateAccount(ctx, account); !st) {
      auto err = pellix::Wrap(std::move(st).error(), "create account");
      log_.Error("failed to create s3 account: {}", err);
      return pellix::Fail(std::move(err));
    }
    cfg.account_id = account.id;
    cfg.secret_key.clear();
    cfg.name = NewRemoteName();
    auto mgr = d_->s3->Get(type);
    if (!mgr) {
      log_.Error("failed to get s3 compatible server manager: {}", mgr.error());
      return pellix::Fail(std::move(mgr).error());
    }
    if (auto st = (*mgr)->CreateConfig(ctx, cfg); !st) {
      log_.Error("failed to create s3 compatible server config {} {}: {}", cfg.name, type, st.error());
      return pellix::Fail(std::move(st).error());
    }
    return cfg.name;
  }

  pellix::Result<std::string> AddOAuth2ServerConfig(const pellix::Context& ctx, const std::string& type,
                                                    const std::string& account_id, const Uuid& caller) const {
    PX_ASSIGN_OR_RETURN(auto account, OwnAccount(ctx, account_id, type, caller, {rb::account::WithRefreshToken()}));
    if (!d_->destinations || !d_->oauth2) return pellix::Fail(rb::kErrInternal);
    PX_ASSIGN_OR_RETURN(auto mgr, d_->oauth2->Get(type));
    model::OAuth2ServerConfig cfg;
    cfg.type = mgr->ServerType();
    cfg.account_id = account.id;
    cfg.account = account.account;
    cfg.token = account.credential.text;
    if (auto listed = d_->destinations->ListDir(ctx, rb::WithOAuth2Remote(cfg), ""); !listed) {
      log_.Error("failed to list oauth2 server dir: {}", listed.error());
      return pellix::Fail(std::move(listed).error());
    }
    cfg.name = NewRemoteName();
    if (auto st = mgr->CreateConfig(ctx, cfg); !st) {
      log_.Error("failed to create oauth2 server config {}: {}", cfg.name, st.error());
      return pellix::Fail(std::move(st).error());
    }
    return cfg.name;
  }

  // ---- rsync listings ----

  pellix::Result<rc::RemoteConfig> LoadRsyncCredentialFromTask(const pellix::Context& ctx, const std::string& remote) const {
    const std::string text = remote.substr(std::string_view("task-").size());
    auto id = tvorm::ParseUuid(text);
    if (!id) return pellix::Failf("parse task id from {:?}: invalid UUID", text);
    auto task = d_->tasks->GetTask(ctx, *id);
    if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), fmt::format("get task {}", text)));
    if (task->remote.type != model::kRemoteRsync) {
      return pellix::Fail(Error(kErrTaskNotRsync, fmt::format("task {} remote type is {}: {}", text, task->remote.type,
                                                              kErrTaskNotRsync.text())));
    }
    if (!task->remote.encrypted_secret || task->remote.encrypted_secret->empty()) {
      return pellix::Failf("task {} has no encrypted secret", text);
    }
    auto password = d_->cryptor ? d_->cryptor->Decrypt(*task->remote.encrypted_secret)
                                : pellix::Result<std::string>(pellix::Failf("no credential cryptor"));
    if (!password) {
      log_.Warn("rsync task {} credential is undecryptable on connect re-test, re-authentication required: {}", text,
                password.error());
      return pellix::Fail(Error(rb::kErrNeedReauth, fmt::format("decrypt rsync password for task {}: {}", text,
                                                                rb::kErrNeedReauth.text())));
    }
    return rc::RemoteConfig{.host = task->remote.ip,
                            .port = task->remote.port,
                            .user = task->remote.username,
                            .password = std::move(*password),
                            .transport = task->remote.transport};
  }

  void ListRsync(Context& c, const std::string& remote, const std::string& path) const {
    auto cfg = d_->rsync_creds ? d_->rsync_creds->Get(remote) : std::nullopt;
    if (!cfg) return c.BadRequest(Error(kErrRsyncCredentialGone));
    ListRsyncWithConfig(c, *cfg, remote, path);
  }

  void ListRsyncWithConfig(Context& c, const rc::RemoteConfig& cfg, const std::string& remote,
                           const std::string& path) const {
    if (!d_->rsync) return c.InternalError(Error(rb::kErrInternal));
    std::vector<model::DirEntry> out;
    const auto folders = [&out](const std::vector<rc::DirEntry>& entries, const std::string& base) {
      for (const auto& e : entries) {
        if (!e.is_dir) continue;
        std::string p = base + "/" + e.path;
        if (p.starts_with('/')) p.erase(0, 1);
        out.push_back({.path = std::move(p), .name = e.name});
      }
    };
    if (cfg.transport == rc::kTransportSSHPath) {
      const std::string dir = path.empty() ? "/" : "/" + CleanResourcePath(path);
      auto entries = d_->rsync->ListDirPath(c.Req.ctx, cfg, dir);
      if (!entries) {
        SendDestinationError(c, entries.error());
        return api::LogAnswered(log_, c.Resp, "failed to list rsync sshPath dir {} from {}: {}", dir, remote, entries.error());
      }
      folders(*entries, dir == "/" ? std::string() : dir);
    } else if (!path.empty()) {
      auto [module, rest] = SplitRsyncPath(path);
      auto entries = d_->rsync->ListDir(c.Req.ctx, cfg, module, rest);
      if (!entries) {
        SendDestinationError(c, entries.error());
        return api::LogAnswered(log_, c.Resp, "failed to list rsync dir {}/{} from {}: {}", module, rest, remote, entries.error());
      }
      folders(*entries, rest.empty() ? module : module + "/" + rest);
    } else {
      auto modules = d_->rsync->ListModules(c.Req.ctx, cfg);
      if (!modules) {
        SendDestinationError(c, modules.error());
        return api::LogAnswered(log_, c.Resp, "failed to list rsync modules from {}: {}", remote, modules.error());
      }
      for (const auto& m : *modules) {
        model::DirEntry e{.path = m.name, .name = m.name};
        if (auto kind = RsyncModuleDriveType(m.comment); !kind.empty()) e.drive_type = std::move(kind);
        out.push_back(std::move(e));
      }
    }
    Entries(c, out);
  }

  // The peer console's ACL and WORM states of the drives at its root; extras: any
  // failure leaves the entries as they are.
  void MergeOffsiteDriveState(const pellix::Context& ctx, const std::string& remote, std::vector<model::DirEntry>& entries,
                              const Uuid& caller) const {
    if (!d_->smb || !d_->knav || entries.empty()) return;
    auto cfg = d_->smb->GetConfig(ctx, remote);
    if (!cfg || cfg->tavix_device_id.empty()) return;
    auto user = d_->user_details ? d_->user_details(ctx, caller)
                                 : pellix::Result<model::User>(pellix::Failf("user details unavailable"));
    if (!user) {
      log_.Warn("drive state probe: failed to resolve user {} for drive-list state: {}", tvorm::ToString(caller),
                user.error());
      return;
    }
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& e : entries) names.push_back(e.name);
    auto states = d_->knav->GetRemoteDriveStates(ctx, cfg->tavix_device_id, user->sso_id, names,
                                                 {std::string(rb::kDriveStateACL), std::string(rb::kDriveStateWorm)});
    if (!states) return;
    for (auto& e : entries) {
      auto it = states->find(e.name);
      if (it == states->end()) continue;
      if (it->second.acl) e.acl = std::pair{it->second.acl->state, it->second.acl->status};
      if (it->second.worm) e.worm_mode = it->second.worm->mode;
    }
  }

  std::shared_ptr<const Deps> d_;
  const pellix::logger::Logger& log_;
};

// A text of a body that goes into a destination's configuration, where a line break or
// NUL would start a section of its own.
pellix::Status SingleLine(std::string_view value, std::string_view field) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return pellix::Fail(InvalidBody(fmt::format("{} must not hold a line break or NUL", field)));
  }
  return pellix::Ok();
}

}  // namespace

pellix::Status ConnectRemoteServerReq::Validate() const {
  if (IsBlank(Type)) return pellix::Failf("Type is required");
  if (Port < 0 || Port > 65535) return pellix::Failf("Port must be between 0 and 65535");
  if (Type == model::kRemoteKnav) {
    if (knavDeviceId.empty()) return pellix::Failf("knavDeviceId is required for knav type");
    if (knavDeviceName.empty()) return pellix::Failf("knavDeviceName is required for knav type");
  }
  if (Type == model::kRemoteWasabi && regionId.empty()) return pellix::Failf("regionId is required for wasabi type");
  return pellix::Ok();
}

pellix::Status ConnectRemoteServerReq::ValidateKind() const {
  // Every text of the body may end up in a destination's configuration.
  for (const auto& [value, field] :
       {std::pair{&Type, "type"}, {&User, "user"}, {&Password, "password"}, {&Host, "host"}, {&transport, "transport"},
        {&knavDeviceId, "knavDeviceId"}, {&knavDeviceName, "knavDeviceName"}, {&knavDeviceModel, "knavDeviceModel"},
        {&rootPath, "rootPath"}, {&accountId, "accountId"}, {&accessKey, "accessKey"}, {&secretKey, "secretKey"},
        {&regionId, "regionId"}}) {
    PX_TRY(SingleLine(*value, field));
  }
  if (Type == model::kRemoteSMB || Type == model::kRemoteRsync) {
    for (const auto& [value, field] : {std::pair{&User, "user"}, {&Password, "password"}, {&Host, "host"}}) {
      if (value->empty()) return pellix::Fail(InvalidBody(fmt::format("{} is required for {} type", field, Type)));
    }
  }
  if (Type == model::kRemoteSMB) {
    if (auto st = rb::ValidateSMBAddress(Host, User, rootPath); !st) return pellix::Fail(InvalidBody(st.error().message()));
  }
  if (Type == model::kRemoteRsync && !transport.empty() && transport != rc::kTransportSSH &&
      transport != rc::kTransportDaemon) {
    return pellix::Fail(InvalidBody(fmt::format("transport must be {:?} or {:?}", rc::kTransportSSH, rc::kTransportDaemon)));
  }
  return pellix::Ok();
}

pellix::Status CreateBucketReq::Validate() const {
  if (IsBlank(name)) return pellix::Failf("name is required");
  // The name and region reach the destination's tool as arguments of its configuration.
  PX_TRY(SingleLine(name, "name"));
  return SingleLine(regionId, "regionId");
}

std::string CleanResourcePath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::pair<std::string, std::string> SplitRsyncPath(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), {}};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string RsyncModuleDriveType(std::string_view comment) {
  for (std::string_view kind : {"shared", "personal"}) {
    const std::string tag = fmt::format("tavix:{}", kind);
    if (comment == tag || comment.starts_with(tag + ":")) return std::string(kind);
  }
  return {};
}

pellix::Status CheckB2Permission(const pellix::Context& ctx, const pellix::restclient::Client& api, std::string_view key_id,
                                 std::string_view application_key) {
  pellix::restclient::Request req{.method = "GET", .path = "/b2api/v2/b2_authorize_account"};
  req.headers.Set("Authorization", "Basic " + StdBase64(fmt::format("{}:{}", key_id, application_key)));
  req.timeout = std::chrono::duration_cast<pellix::restclient::Duration>(kB2CheckTimeout);
  req.max_body_bytes = kB2AnswerLimit;
  PX_ASSIGN_OR_RETURN(auto resp, api.Do(ctx, std::move(req)));
  if (resp.status != 200) {
    return pellix::Failf("check b2 permission: status {} {}", resp.status,
                         pellix::http::StatusText(static_cast<int>(resp.status)));
  }
  auto doc = resp.Json();
  if (!doc) return pellix::Fail(pellix::Wrap(std::move(doc).error(), "check b2 permission"));
  bool write = false, list = false;
  const auto* allowed = doc->is_object() ? doc->as_object().if_contains("allowed") : nullptr;
  const auto* caps = allowed != nullptr && allowed->is_object() ? allowed->as_object().if_contains("capabilities") : nullptr;
  if (caps != nullptr && !caps->is_array() && !caps->is_null()) {
    return pellix::Failf("check b2 permission: allowed.capabilities is no list");
  }
  if (caps != nullptr && caps->is_array()) {
    for (const auto& cap : caps->as_array()) {
      if (!cap.is_string()) continue;
      write = write || cap.as_string() == "writeFiles";
      list = list || cap.as_string() == "listFiles";
    }
  }
  if (!write || !list) return pellix::Fail(rb::kErrInsufficientAccess);
  return pellix::Ok();
}

std::map<std::string_view, pellix::http::router::HandlerFunc> DestinationHandlers(std::shared_ptr<const Deps> deps) {
  auto h = std::make_shared<const Destinations>(std::move(deps));
  using Fn = void (Destinations::*)(Context&) const;
  auto bind = [h](Fn fn) { return [h, fn](Context& c) { ((*h).*fn)(c); }; };
  return {
      {"connectRemoteBackupServer", bind(&Destinations::Connect)},
      {"listRemoteBackupServerDir", bind(&Destinations::List)},
      {"createRemoteBackupBucket", bind(&Destinations::CreateBucket)},
      {"getRemoteBackupRegionList", bind(&Destinations::RegionList)},
  };
}

}  // namespace tavix::api::remotebackup
