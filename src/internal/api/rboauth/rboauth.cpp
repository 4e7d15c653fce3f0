#include "internal/api/bodydecode.h"
#include "internal/api/errors.h"
#include "internal/api/rboauth/rboauth.h"

#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/failures.h"
#include "internal/api/rboauth/answers.h"
#include "internal/api/routes/routes.h"
#include "internal/notification/manager.h"
#include "internal/remotebackup/clean.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/utils/lookups.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/router/context.h"
#include "pellix/thread/reaper.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::rboauth {
namespace {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using pellix::Context;
using pellix::Error;
using remotebackup::OAuth2ServerManager;
using RouterContext = pellix::http::router::Context;

struct CodeName {
  const pellix::Sentinel* sentinel;
  std::string_view name;
};
const CodeName kCodes[] = {
    {&oauth2::kErrAuthTimeout, "TIMEOUT"},
    {&oauth2::kErrAccessDenied, "ACCESS_DENIED"},
    {&oauth2::kErrAdminPolicyEnforced, "ADMIN_POLICY_ENFORCED"},
    {&oauth2::kErrSystemDependencyFailed, "SYSTEM_DEP_FAILED"},
    {&oauth2::kErrRemoteAccessDisabled, "REMOTE_ACCESS_DISABLED"},
    {&oauth2::kErrInvalidAuthCode, "INVALID_AUTH_CODE"},
};

// The required text member of a body, its key matched without regard to case; a missing,
// non-text or blank value fails.
// The one text member of `Req` the body must carry, not blank; the message names it as
// `key` writes it.
template <typename Req>
pellix::Result<std::string> RequiredText(const json::value& body, std::string_view key, std::string Req::*member) {
  if (!body.is_object()) return pellix::Fail(Error(kInvalidRequestBody, "invalid request body: the body is no JSON object"));
  Req req;
  const json::value* v = pellix::http::router::detail::FindFold(body.as_object(), key);
  if ((v != nullptr && v->is_null()) || !bodies::Decode(body, req)) {
    return pellix::Fail(Error(kInvalidRequestBody, fmt::format("invalid request body: {} is no text", key)));
  }
  const std::string& s = req.*member;
  bool blank = true;
  for (char ch : s) blank = blank && std::isspace(static_cast<unsigned char>(ch)) != 0;
  if (blank) return pellix::Fail(Error(kInvalidRequestBody, fmt::format("invalid request body: {} is required", key)));
  return s;
}

// The destination kind of a server type; "unknown" for any other.
std::string RemoteTypeOf(std::string_view server_type) {
  return model::OAuth2ServerConfig{.type = std::string(server_type)}.ServerType();
}

class managerNotifier final : public AuthNotifier {
 public:
  explicit managerNotifier(std::shared_ptr<notification::Manager> m) : m_(std::move(m)) {}
  void Succeeded(const model::Uuid& user_id, const std::string& remote_type, const std::string& device_auth_id,
                 const std::string& remote_id, const std::string& oauth2_account, const model::Uuid& account_id) override {
    if (!m_) return;
    m_->Publish(m_->NewRemoteBackupDeviceAuthSucceededNotification(user_id, remote_type, device_auth_id, remote_id,
                                                                   oauth2_account, account_id));
  }
  void Failed(const model::Uuid& user_id, const std::string& remote_type, const std::string& device_auth_id,
              const std::string& error_code) override {
    if (!m_) return;
    m_->Publish(m_->NewRemoteBackupDeviceAuthFailedNotification(user_id, remote_type, device_auth_id, error_code));
  }

 private:
  std::shared_ptr<notification::Manager> m_;
};

// What a completed sign-in stored.
struct Added {
  std::string name;
  model::Uuid account_id{};
};

class oauth2APIHandler final : public OAuth2API, public std::enable_shared_from_this<oauth2APIHandler> {
 public:
  explicit oauth2APIHandler(Options o) : o_((pellix::MustHave(o.Check()), std::move(o))) {
    if (!o_.config) o_.config = oauth2::NewConfigManager({.system = o_.system, .events = o_.app_events, .log = o_.log});
    const oauth2::FlowOptions flows{.config = o_.config,
                                    .endpoints = o_.endpoints,
                                    .http = o_.http,
                                    .verifier_lifetime = o_.verifier_lifetime};
    dropbox_ = oauth2::NewDropboxCodeAuth(flows);
    google_ = oauth2::NewGoogleDriveDeviceAuth(flows);
    onedrive_ = oauth2::NewOneDriveDeviceAuth(flows);
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    life_ = ctx;
    end_life_ = cancel;
  }
  ~oauth2APIHandler() override { Shutdown(); }

  std::vector<brevane::restful::API> Routes() override {
    auto self = shared_from_this();
    std::vector<brevane::restful::API> out;
    const std::pair<std::string_view, pellix::http::router::HandlerFunc> handlers[] = {
        {"startRemoteBackupDeviceAuth", [self](RouterContext& c) { self->StartDeviceAuth(c); }},
        {"getRemoteBackupCodeAuthURL", [self](RouterContext& c) { self->GetCodeAuthURL(c); }},
        {"completeRemoteBackupDropboxCodeAuth", [self](RouterContext& c) { self->CompleteDropboxCodeAuth(c); }},
    };
    for (const auto& row : routes::LegacyRows()) {
      if (row.family != "backup") continue;
      for (const auto& [name, fn] : handlers) {
        if (row.handler == name) out.push_back({std::string(row.method), routes::LegacyPath(row), fn, row.is_public});
      }
    }
    return out;
  }

  void Shutdown() override {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    end_life_();
    jobs_.JoinAll();
  }

 private:
  // The common beginning: the signed-in caller, who must be a console manager.
  std::optional<AuthUser> Caller(RouterContext& c, std::string_view started, std::string_view refused) {
    auto caller = ParseAuthUser(c);
    if (!caller) return std::nullopt;
    o_.log->Info(fmt::runtime(started), tvorm::ToString(caller->id));
    auto manager = utils::CheckManager(c.Req.ctx, *o_.db, caller->unique_id);
    if (!manager) {
      o_.log->Error("check manager err: {}", manager.error());
      c.InternalError(Error("internal error"));
      return std::nullopt;
    }
    if (!*manager) {
      o_.log->Warn(fmt::runtime(refused));
      c.Forbidden();
      return std::nullopt;
    }
    return *caller;
  }

  void StartDeviceAuth(RouterContext& c) {
    auto caller = Caller(c, "start remote backup device authorization flow, userID: {}",
                         "only admin can start a remote backup device auth flow");
    if (!caller) return;
    auto body = c.ReadJSON();
    pellix::Result<std::string> type = body ? RequiredText(*body, "Type", &DeviceAuthReq::Type) : pellix::Result<std::string>(pellix::Fail(body.error()));
    if (!type) {
      o_.log->Warn("bad remote backup device auth request: {}", type.error());
      return c.BadRequest(type.error());
    }
    auto mgr = o_.servers->Get(*type);
    if (!mgr) {
      if (pellix::Is(mgr.error(), remotebackup::kErrNotSupported)) {
        o_.log->Warn("invalid request body: {}", mgr.error());
        return SendOAuth2Error(c, Error(kInvalidRequestBody, fmt::format("{}: {}", kInvalidRequestBody.text(), mgr.error())));
      }
      SendOAuth2Error(c, mgr.error());
      return api::LogAnswered(*o_.log, c.Resp, "get oauth2 manager err: {}", mgr.error());
    }
    std::shared_ptr<oauth2::DeviceAuthorization> flow;
    if (*type == model::kRemoteOneDrive) flow = onedrive_;
    if (*type == model::kRemoteGoogleDrive) flow = google_;
    if (!flow) {
      o_.log->Warn("server type {} not supported for device auth", *type);
      return c.BadRequest(kErrServerTypeNotSupported);
    }
    // Each waiting sign-in polls its provider for minutes: a bounded number per user and
    // in all, so that a looping client cannot pile them up.
    {
      std::lock_guard l(mu_);
      if (pending_ >= kMaxPendingDeviceAuths || pending_by_user_[caller->id] >= kMaxPendingDeviceAuthsPerUser) {
        o_.log->Warn("device auth refused: too many sign-ins waiting (user {}: {}, all: {})", tvorm::ToString(caller->id),
                     pending_by_user_[caller->id], pending_);
        return c.TooManyRequests(pellix::Error(pellix::Kind::kUnavailable, "too many sign-ins waiting"));
      }
    }
    auto code = flow->RequestAuthorization(c.Req.ctx);
    if (!code) {
      if (pellix::Is(code.error(), oauth2::kErrSystemDependencyFailed) ||
          pellix::Is(code.error(), oauth2::kErrRemoteAccessDisabled)) {
        o_.log->Warn("can't do device auth: {}", code.error());
      } else {
        o_.log->Error("can't do device auth: {}", code.error());
      }
      return SendOAuth2Error(c, code.error());
    }
    auto info = (*code)->GetVerificationInfo();
    std::shared_ptr<oauth2::DeviceCodeInfo> device(std::move(*code));
    {
      std::lock_guard l(mu_);
      if (!stopping_) {
        ++pending_;
        ++pending_by_user_[caller->id];
        jobs_.Start([this, type = *type, device, server = *mgr, user = caller->id] {
          CompleteDeviceAuth(type, *device, server, user);
          std::lock_guard done(mu_);
          --pending_;
          if (--pending_by_user_[user] <= 0) pending_by_user_.erase(user);
        });
      }
    }
    resp::BaseResponse r;
    r.type = std::string(resp::kSingle);
    r.data = pellix::http::router::ToAnswer(DeviceAuthAnswer{tvorm::ToString(info.device_auth_id), info.verification_uri, info.user_code});
    c.JSON(200, std::move(r));
  }

  // The background completion of one device sign-in: exactly one notification.
  void CompleteDeviceAuth(const std::string& type, oauth2::DeviceCodeInfo& device,
                          const std::shared_ptr<OAuth2ServerManager>& server, const model::Uuid& user) {
    const std::string auth_id = tvorm::ToString(device.GetVerificationInfo().device_auth_id);
    auto failed = [&](const Error& err) {
      // A daemon that stops ends the wait without telling anyone.
      if (life_.Done()) return;
      if (o_.notifier) o_.notifier->Failed(user, type, auth_id, ToErrCode(err));
    };
    auto [wait, cancel] = pellix::WithTimeout(life_, std::chrono::duration_cast<Context::Clock::duration>(o_.device_auth_wait));
    auto result = device.PollForAuthResult(wait);
    cancel();
    if (!result) {
      o_.log->Error("failed to get auth result: {}", result.error());
      return failed(result.error());
    }
    auto cfg = GenOAuth2ServerConfig(*server, *result);
    if (!cfg) {
      o_.log->Error("failed to gen oauth2 server config: {}", cfg.error());
      return failed(cfg.error());
    }
    auto added = AddOAuth2ServerConfig(life_, *server, user, *cfg);
    if (!added) {
      o_.log->Error("failed to add oauth2 server config: {}", added.error());
      return failed(added.error());
    }
    if (o_.notifier) o_.notifier->Succeeded(user, type, auth_id, added->name, cfg->account, added->account_id);
    o_.log->Info("temporary remote config created, name: {}", added->name);
  }

  void GetCodeAuthURL(RouterContext& c) {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    o_.log->Info("get remote backup code authorization url, userID: {}", tvorm::ToString(caller->id));
    const std::string remote_type = ParamsOf(c.Req)["remoteType"];
    auto manager = utils::CheckManager(c.Req.ctx, *o_.db, caller->unique_id);
    if (!manager) {
      o_.log->Error("check manager err: {}", manager.error());
      return c.InternalError(Error("internal error"));
    }
    if (!*manager) {
      o_.log->Warn("only admin can get the remote backup code auth url");
      return c.Forbidden();
    }
    if (remote_type != model::kRemoteDropbox) {
      o_.log->Warn("unsupported device auth server type: {}", remote_type);
      return c.BadRequest(kErrUnsupportedServerType);
    }
    auto info = dropbox_->RequestAuthorization(c.Req.ctx, tvorm::ToString(caller->id));
    if (!info) {
      SendOAuth2Error(c, info.error());
      return api::LogAnswered(*o_.log, c.Resp, "can't request code auth info: {}", info.error());
    }
    resp::BaseResponse r;
    r.type = std::string(resp::kSingle);
    r.data = pellix::http::router::ToAnswer(CodeAuthURLAnswer{info->auth_url});
    c.JSON(200, std::move(r));
  }

  void CompleteDropboxCodeAuth(RouterContext& c) {
    auto caller = Caller(c, "complete remote backup dropbox code authorization, userID: {}",
                         "only admin can complete a remote backup dropbox code auth flow");
    if (!caller) return;
    auto body = c.ReadJSON();
    pellix::Result<std::string> code =
        body ? RequiredText(*body, "AccessCode", &DropboxCodeReq::AccessCode) : pellix::Result<std::string>(pellix::Fail(body.error()));
    if (!code) {
      o_.log->Warn("bad dropbox code auth completion request: {}", code.error());
      return c.BadRequest(code.error());
    }
    auto result = dropbox_->Exchange(c.Req.ctx, tvorm::ToString(caller->id), *code);
    if (!result) {
      SendOAuth2Error(c, result.error());
      return api::LogAnswered(*o_.log, c.Resp, "failed to exchange accees code for auth result: {}", result.error());
    }
    auto server = o_.servers->Get(model::kRemoteDropbox);
    if (!server) {
      SendOAuth2Error(c, server.error());
      return api::LogAnswered(*o_.log, c.Resp, "get oauth2 manager err: {}", server.error());
    }
    auto cfg = GenOAuth2ServerConfig(**server, *result);
    if (!cfg) {
      SendOAuth2Error(c, cfg.error());
      return api::LogAnswered(*o_.log, c.Resp, "failed to gen oauth2 server config: {}", cfg.error());
    }
    // The sign-in is kept even when the client stops waiting.
    auto added = AddOAuth2ServerConfig(pellix::Context::Background(), **server, caller->id, *cfg);
    if (!added) {
      SendOAuth2Error(c, added.error());
      return api::LogAnswered(*o_.log, c.Resp, "failed to add oauth2 server config: {}", added.error());
    }
    resp::BaseResponse r;
    r.type = std::string(resp::kSingle);
    r.data = pellix::http::router::ToAnswer(CodeAuthDoneAnswer{added->name, cfg->account, tvorm::ToString(added->account_id)});
    c.JSON(200, std::move(r));
  }

  static pellix::Result<model::OAuth2ServerConfig> GenOAuth2ServerConfig(const OAuth2ServerManager& server,
                                                                         const oauth2::AuthResult& result) {
    return model::OAuth2ServerConfig{
        .type = server.ServerType(), .account = result.user.account, .token = oauth2::FormatToken(result.token)};
  }

  pellix::Result<Added> AddOAuth2ServerConfig(const pellix::Context& ctx, OAuth2ServerManager& server, const model::Uuid& user,
                                              model::OAuth2ServerConfig cfg) {
    // For OneDrive the listing also looks the account's drive up, which the manager keeps
    // for the remote stored below.
    if (auto listed = server.ListDirWithOverwriteRemote(ctx, cfg, ""); !listed) {
      o_.log->Error("failed to connect to oauth2 server: {}", listed.error());
      return pellix::Fail(listed.error());
    }
    auto account = CreateOAuth2Account(ctx, user, cfg);
    if (!account) {
      o_.log->Error("failed to create oauth2 account: {}", account.error());
      return pellix::Fail(account.error());
    }
    cfg.account_id = *account;
    cfg.token.clear();  // the token lives in the account only
    cfg.name = remotebackup::GenTempConfigName().String();
    if (auto st = server.CreateConfig(ctx, cfg); !st) {
      o_.log->Error("failed to create oauth2 server config {}: {}", cfg.name, st.error());
      return pellix::Fail(st.error());
    }
    return Added{.name = cfg.name, .account_id = *account};
  }

  pellix::Result<model::Uuid> CreateOAuth2Account(const pellix::Context& ctx, const model::Uuid& user,
                                                  const model::OAuth2ServerConfig& cfg) {
    model::RemoteBackupAccount a;
    a.account = cfg.account;
    a.user_id = user;
    a.remote_type = RemoteTypeOf(cfg.type);
    a.remote_account = cfg.account;
    a.credential.text = cfg.token;
    a.status = std::string(remotebackup::account::kStatusActive);
    json::object metadata;
    if (cfg.type == remotebackup::kOAuth2ServerOneDrive) {
      auto drive = remotebackup::GetOneDriveDriveInfo(cfg.token, o_.graph);
      if (!drive) return pellix::Fail(pellix::Wrap(drive.error(), "get onedrive drive info"));
      a.remote_account = drive->id;
      metadata["driveType"] = drive->drive_type;
    }
    a.metadata.text = json::serialize(metadata);
    PX_TRY(o_.accounts->CreateAccount(ctx, a));
    return a.id;
  }

  void SendOAuth2Error(RouterContext& c, const Error& err) {
    if (SendError(c, err)) return;
    if (pellix::Is(err, oauth2::kErrSystemDependencyFailed) || pellix::Is(err, oauth2::kErrRemoteAccessDisabled) ||
        pellix::Is(err, oauth2::kErrInvalidAuthCode)) {
      resp::BaseResponse body;
      body.type = std::string(resp::kSingle);
      body.err = resp::Error{err.message(), {}, json::object{{"code", ToErrCode(err)}}};
      return c.JSON(403, std::move(body));
    }
    c.InternalError(Error("internal error"));
  }

  Options o_;
  std::shared_ptr<oauth2::CodeAuthorization> dropbox_;
  std::shared_ptr<oauth2::DeviceAuthorization> google_, onedrive_;
  pellix::Context life_ = pellix::Context::Background();  // ends at Shutdown
  pellix::CancelFunc end_life_;
  static constexpr int kMaxPendingDeviceAuths = 64;
  static constexpr int kMaxPendingDeviceAuthsPerUser = 4;
  std::mutex mu_;
  bool stopping_ = false;
  int pending_ = 0;                             // device sign-ins waiting, guarded by mu_
  std::map<model::Uuid, int> pending_by_user_;  // the same by user, guarded by mu_
  pellix::thread::Reaper jobs_;
};

}  // namespace

std::string ToErrCode(const pellix::Error& err) {
  for (const auto& c : kCodes) {
    if (pellix::Is(err, *c.sentinel)) return fmt::format("E_{}", c.name);
  }
  return "E_UNKNOWN";
}

std::shared_ptr<AuthNotifier> NotifierOver(std::shared_ptr<notification::Manager> notifications) {
  return std::make_shared<managerNotifier>(std::move(notifications));
}

std::shared_ptr<OAuth2API> NewOAuth2API(Options options) { return std::make_shared<oauth2APIHandler>(std::move(options)); }

}  // namespace tavix::api::rboauth
