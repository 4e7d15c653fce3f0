/*
 * Turns the service routes into calls on the service registry, the NFS settings service and the
 * recycle bin, and their results into JSON answers. Routes checks the dependencies, builds one
 * handler and returns closures that share it, with paths taken from the legacy route table. A
 * change passes through identity, body, role and user record before it reaches a service. The role
 * check and the NFS lookup write their own answer when they fail, so a handler that gets a
 * negative result from them must return without writing again. Failures of the NFS service are
 * mapped to status and code in one ordered function.
 */
#include "internal/api/services/services.h"

#include <boost/json.hpp>

#include "internal/api/bodydecode.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/services/answers.h"
#include "internal/api/services/nfs.h"
#include "internal/api/routes/routes.h"
#include "internal/service/nfs/nfs.h"
#include "pkg/storage/records.h"
#include "internal/utils/lookups.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/router/answer.h"
#include "pellix/http/router/context.h"

namespace tavix::api::services {
namespace {

namespace json = boost::json;
using Context = pellix::http::router::Context;

// Searches the table for the services row with this method and handler name. With no such row the
// result is an empty string, so the names given in Routes must be spelled as in the table. The
// method is part of the key because updateNFSAdvancedSettings is looked up once for PUT and once
// for PATCH.
std::string PathOf(std::string_view method, std::string_view handler) {
  for (const auto& row : routes::LegacyRows()) {
    if (row.family == "services" && row.method == method && row.handler == handler) return routes::LegacyPath(row);
  }
  return {};
}

// The body {"enable": bool}: keys matched without regard to case, a missing "enable"
// reads as false.
pellix::Result<bool> EnableOf(Context& c) {
  PX_ASSIGN_OR_RETURN(auto body, c.ReadJSON());
  if (!body.is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "body must be an object"));
  // The loop does not stop at the first match, because keys that differ in case are separate
  // entries of the object: {"enable": true, "Enable": 1} passes the first and is refused at the
  // second.
  for (const auto& [key, value] : body.as_object()) {
    std::string k(key);
    // std::tolower takes an int that must be EOF or fit an unsigned char; a plain char may be
    // negative for bytes above 127, hence the cast.
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (k != "enable") continue;
    if (!value.is_bool()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "enable must be a boolean"));
  }
  // Every "enable" is a boolean; the record takes it from there.
  ServiceSwitchReq req;
  PX_TRY(bodies::Bind(body, req));
  return req.enable;
}

// The NFS rows' answer for a failure, the first matching row winning.
void SendNFSError(Context& c, const pellix::Error& err) {
  // A missing service or record is answered 501 with null here, the same answer
  // UpdateServiceSettings gives for a name that is not registered.
  if (pellix::Is(err, service::kNotFound)) return c.JSON(501, json::value(nullptr));
  if (pellix::Is(err, service::nfs::kDriveEncrypted)) return c.JSON(403, json::value(ErrorBody(err.message(), "E_DRIVE_ENCRYPTED")));
  struct Coded {
    const pellix::Sentinel* s;
    std::string_view code;
  };
  // These failures carry a code of their own, so they must be matched before the general
  // IsInvalidNFS test below, which would answer them without it. The client, settings and
  // permission failures have no row here and fall through to that test.
  for (const auto& [s, code] : {Coded{&kNFSDomainLabelTooLong, "E_NFS_DOMAIN_LABEL_TOO_LONG"},
                                Coded{&kNFSDomainNameTooLong, "E_NFS_DOMAIN_NAME_TOO_LONG"},
                                Coded{&kNFSDomainIPAddress, "E_NFS_DOMAIN_IP_ADDRESS_NOT_SUPPORTED"},
                                Coded{&kNFSDomainInvalidCharacters, "E_NFS_DOMAIN_INVALID_CHARACTERS"},
                                Coded{&kNFSProtocolVersion, "E_NFS_INVALID_PROTOCOL_VERSION"}}) {
    if (pellix::Is(err, *s)) return c.JSON(400, json::value(ErrorBody(err.message(), code)));
  }
  if (pellix::Is(err, pkg::storage::ErrPoolReadOnly)) {
    // The body takes the sentinel's own text, not err.message(), so context added to the error on
    // its way here does not reach the client.
    return c.JSON(403, json::value(ErrorBody(std::string(pkg::storage::ErrPoolReadOnly.text()), "E_POOL_READ_ONLY")));
  }
  if (IsInvalidNFS(err)) return c.BadRequest(err);
  // The real cause is replaced by a fixed text; handlers that need it kept log it themselves after
  // this call.
  c.InternalError(pellix::Error("internal error"));
}

// One instance serves all the routes. Its methods are const and keep what belongs to a request in
// locals, so the shared state is limited to the dependencies and the logger.
class Handler {
 public:
  // The logger is read through d_, since d has already been moved from at that point. Both d and
  // d->log must be set, which Routes checks before it builds the handler.
  explicit Handler(std::shared_ptr<const Deps> d) : d_(std::move(d)), log_(*d_->log) {}

  // GET /v1/services/settings
  void GetGlobalServiceSettings(Context& c) const {
    log_.Info("get global service settings");
    GlobalServiceSettingsAnswer out;
    if (d_->interfaces) {
      for (const auto& port : d_->interfaces()) out.networkInterfaces.push_back(NetworkPortAnswerOf(port));
    }
    Single(c, pellix::http::router::ToAnswer(out));
  }

  // GET /v1/services/{serviceName}/settings
  void GetServiceSettings(Context& c) const {
    const std::string name = ParamsOf(c.Req)["serviceName"];
    log_.Info("get {} service settings", name);
    auto row = d_->services->GetServiceSettings(c.Req.ctx, name);
    if (!row) {
      // An unknown name is the client's mistake and is logged as a warning with 404; another
      // failure is logged as an error and answered as an internal one.
      if (pellix::Is(row.error(), service::kNotFound)) {
        log_.Warn("{} service not registered", name);
        return c.NotFound(fmt::format("{} service not registered", name));
      }
      log_.Error("get {} service settings err: {}", name, row.error());
      return c.InternalError(row.error());
    }
    Single(c, pellix::http::router::ToAnswer(ServiceSettingsAnswer{.enable = row->enable}));
  }

  // PUT /v1/services/{serviceName}/settings
  void UpdateServiceSettings(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    const std::string name = ParamsOf(c.Req)["serviceName"];
    // The body is read before the role is checked, so a malformed body gets 400 even from a caller
    // who is not a manager.
    auto enable = EnableOf(c);
    if (!enable) return c.BadRequest(enable.error());
    log_.Info("update {} service settings: {}", name, *enable);
    if (!Manager(c, *caller, false)) return;
    // The role check needs only the id, but the registry calls below take the full user record. A
    // manager whose record can't be fetched gets an internal error and nothing is switched.
    auto user = d_->user_of(caller->unique_id);
    if (!user) {
      log_.Error("get admin from zulm-go err: {}", user.error());
      return c.InternalError(user.error());
    }
    const char* verb = *enable ? "start" : "stop";
    auto st = *enable ? d_->services->ActivateService(c.Req.ctx, *user, name)
                      : d_->services->DeactivateService(c.Req.ctx, *user, name);
    // A Status converts to true on success. Only the status code is written, which keeps the body
    // empty.
    if (st) {
      c.Resp.WriteHeader(200);
      return;
    }
    if (pellix::Is(st.error(), service::kNotFound)) {
      log_.Warn("{} {} service err: {}", verb, name, st.error());
      return c.JSON(501, json::value(nullptr));
    }
    // A dependency that is off matters only when starting: kNotActivated from ActivateService
    // gives 424, while the same error from DeactivateService goes on to the internal error below.
    if (*enable && pellix::Is(st.error(), service::kNotActivated)) {
      log_.Warn("{} {} service err: {}", verb, name, st.error());
      pellix::http::responses::BaseResponse r;
      r.type = pellix::http::responses::kSingle;
      r.err = pellix::http::responses::NewError("Failed Dependency", json::object{{"error", st.error().message()}});
      return c.JSON(424, std::move(r));
    }
    log_.Error("{} {} service err: {}", verb, name, st.error());
    c.InternalError(st.error());
  }

  // GET /v1/services/smb/advanced-settings
  void GetSMBAdvancedSettings(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    if (!Manager(c, *caller, false)) return;
    if (!d_->recycle) return c.InternalError(pellix::Error("no recycle bin"));
    auto on = d_->recycle->PersonalDriveEnabled(c.Req.ctx);
    if (!on) {
      log_.Error("get personal drive recycle state err: {}", on.error());
      return c.InternalError(on.error());
    }
    Single(c, pellix::http::router::ToAnswer(SMBAdvancedSettingsAnswer{
                  .personalDriveRecycleEnabled = *on,
                  .personalDriveRecycleStatus = d_->recycle->PersonalDriveAggregateStatus(c.Req.ctx)}));
  }

  // PATCH /v1/services/smb/advanced-settings: {"personalDriveRecycleEnabled"?: bool}
  void UpdateSMBAdvancedSettings(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    auto body = c.ReadJSON();
    if (!body) return c.BadRequest(body.error());
    if (!body->is_object()) return c.BadRequest(pellix::Error(pellix::Kind::kInvalid, "body must be an object"));
    SMBAdvancedSettingsReq req;
    if (!bodies::Bind(*body, req)) {
      return c.BadRequest(pellix::Error(pellix::Kind::kInvalid, "personalDriveRecycleEnabled must be a boolean"));
    }
    // Absent is kept apart from false. For the body {} this is none: the role and the user record
    // are still checked, then the answer is Ok without a call to SetPersonalDrive.
    const std::optional<bool> enabled = req.personalDriveRecycleEnabled;
    if (!Manager(c, *caller, false)) return;
    auto user = d_->user_of(caller->unique_id);
    if (!user) {
      log_.Error("get admin from zulm-go err: {}", user.error());
      return c.InternalError(user.error());
    }
    if (enabled) {
      if (!d_->recycle) return c.InternalError(pellix::Error("no recycle bin"));
      if (auto st = d_->recycle->SetPersonalDrive(c.Req.ctx, *user, *enabled); !st) {
        log_.Error("set personal drive recycle err: {}", st.error());
        return c.InternalError(st.error());
      }
    }
    c.Ok();
  }

  // GET /v1/services/nfs/advanced-settings
  void GetNFSAdvancedSettings(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get nfs service advanced settings: {}", caller->unique_id);
    // The true flag sends a failed role lookup through SendNFSError, so the NFS routes answer
    // their failures in one way.
    if (!Manager(c, *caller, true)) return;
    auto nfs = NFSService(c);
    // NFSService has already answered when it gives null.
    if (!nfs) return;
    auto got = nfs->GetAdvancedSettings(c.Req.ctx);
    if (!got) {
      SendNFSError(c, got.error());
      return api::LogAnswered(log_, c.Resp, "get nfs connections err: {}", got.error());
    }
    Single(c, pellix::http::router::ToAnswer(NFSSettingsAnswerOf(*got)));
  }

  // GET /v1/services/nfs/active-connections
  void GetNFSConnections(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get nfs active connections: {}", caller->unique_id);
    if (!Manager(c, *caller, true)) return;
    auto nfs = NFSService(c);
    if (!nfs) return;
    auto got = nfs->GetActiveConnections(c.Req.ctx);
    if (!got) {
      SendNFSError(c, got.error());
      return api::LogAnswered(log_, c.Resp, "get nfs active connections err: {}", got.error());
    }
    NFSActiveConnectionsAnswer out;
    for (const auto& conn : *got) out.connections.push_back({.client = conn.client, .protocolVersions = conn.protocol_versions});
    Single(c, pellix::http::router::ToAnswer(out));
  }

  // PUT and PATCH /v1/services/nfs/advanced-settings
  void UpdateNFSAdvancedSettings(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("update nfs service advanced settings: {}", caller->unique_id);
    auto body = c.ReadJSON();
    // A read failure is carried into the same Result as a decoding failure, so the next line
    // answers both with 400.
    auto req = body ? DecodeNFSSettings(*body) : pellix::Result<NFSSettingsReq>(pellix::Fail(body.error()));
    if (!req) return c.BadRequest(req.error());
    // Validation comes before the role: an invalid body gets its answer from anyone.
    if (auto st = ValidateNFSSettings(*req); !st) return SendNFSError(c, st.error());
    if (!Manager(c, *caller, true)) return;
    auto user = d_->user_of(caller->unique_id);
    if (!user) {
      SendNFSError(c, user.error());
      return api::LogAnswered(log_, c.Resp, "get admin from zulm-go err: {}", user.error());
    }
    auto nfs = NFSService(c);
    if (!nfs) return;
    // The patch carries only the fields the request named, so the service can tell what to leave
    // alone. The result lists the drives this update newly isolated, which the step below needs.
    auto change = nfs->UpdateAdvancedSettingsPartial(c.Req.ctx, *user, PatchOf(*req));
    if (!change) {
      SendNFSError(c, change.error());
      return api::LogAnswered(log_, c.Resp, "update nfs advanced settings err: {}", change.error());
    }
    // Runs only after the update has succeeded, and only when some drive became isolated. The
    // settings are already changed by then, so a failure is logged as a warning and the client
    // still gets Ok.
    if (!change->newly_isolated_drive_ids.empty() && d_->apply_nfs_isolation) {
      if (auto st = d_->apply_nfs_isolation(c.Req.ctx, change->newly_isolated_drive_ids); !st) {
        log_.Warn("failed to apply NFS isolation side effects: {}", st.error());
      }
    }
    c.Ok();
  }

  // POST /v1/services/nfs/test-hostnames
  void TestNFSHostnames(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("test nfs hostnames: {}", caller->unique_id);
    // Here the role comes before the body, unlike in the update: a caller who is not a manager is
    // refused whatever the body holds.
    if (!Manager(c, *caller, true)) return;
    auto body = c.ReadJSON();
    if (!body) return c.BadRequest(body.error());
    const auto* list = body->is_object() ? pellix::http::router::detail::FindFold(body->as_object(), "hostnames") : nullptr;
    // An absent or null list passes this shape check and is left to Bind. Testing the shape first
    // lets the two messages differ: "hostnames": "a" is told it must be a list, while a list
    // holding a number is told it must hold texts.
    if (!body->is_object() || (list && !list->is_null() && !list->is_array())) {
      return c.BadRequest(pellix::Error(pellix::Kind::kInvalid, "hostnames must be a list"));
    }
    NFSHostnamesReq req;
    if (!bodies::Bind(*body, req)) return c.BadRequest(pellix::Error(pellix::Kind::kInvalid, "hostnames must be texts"));
    const std::vector<std::string>& names = req.hostnames;
    auto nfs = NFSService(c);
    if (!nfs) return;
    NFSHostnamesAnswer out;
    for (const auto& h : nfs->TestResolveHostnames(names)) out.hostnames.push_back({.hostname = h.hostname, .errorCode = h.error_code});
    Single(c, pellix::http::router::ToAnswer(out));
  }

 private:
  // Whether the caller is a manager; answers otherwise (a failed check through the NFS
  // error answer when nfs is set).
  bool Manager(Context& c, const AuthUser& caller, bool nfs) const {
    // There are three outcomes: a failed lookup is logged and answered as an error, a caller
    // without the role gets Forbidden, and a manager gets true with nothing written. After false
    // the caller must simply return.
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller.unique_id);
    if (!manager) {
      log_.Error("check manager in db err: {}", manager.error());
      nfs ? SendNFSError(c, manager.error()) : c.InternalError(manager.error());
      return false;
    }
    if (!*manager) c.Forbidden();
    return *manager;
  }
  // The NFS service's advanced settings; answers and gives null when there are none.
  std::shared_ptr<service::nfs::AdvancedSettingsService> NFSService(Context& c) const {
    auto nfs = d_->services->GetService(service::kNFS);
    if (!nfs) {
      SendNFSError(c, nfs.error());
      api::LogAnswered(log_, c.Resp, "get nfs service err: {}", nfs.error());
      return nullptr;
    }
    // The registry hands out the general service type, so the NFS interface has to be asked for at
    // run time. The cast shares ownership with the registry and gives null if the registered
    // service does not implement it; that case is answered like a service that is not registered,
    // 501 with null.
    auto advanced = std::dynamic_pointer_cast<service::nfs::AdvancedSettingsService>(*nfs);
    if (!advanced) {
      SendNFSError(c, pellix::Error(service::kNotFound));
      api::LogAnswered(log_, c.Resp, "nfs service does not support advanced settings");
    }
    return advanced;
  }
  // Takes the Result of ToAnswer directly, so handlers need no check of their own; a failed
  // conversion becomes an internal error with a fixed text instead of a 200.
  static void Single(Context& c, pellix::Result<json::value> body) {
    if (!body) return c.InternalError(pellix::Error("internal error"));
    c.JSON(200, pellix::http::responses::BaseResponse(pellix::http::responses::NewSingleArbitraryResponse(std::move(*body))));
  }
  // Expects a request that ValidateNFSSettings has accepted. Absent and empty connections stay
  // different: without the field patch.connections is none, while "connections": [] gives an empty
  // list, which replaces the clients with none.
  static service::nfs::NFSSettingsPatch PatchOf(const NFSSettingsReq& req) {
    service::nfs::NFSSettingsPatch patch{.max_protocol_version = req.max_protocol_version, .domain_name = req.domain_name};
    if (req.connections) {
      std::vector<model::NFSConnection> conns;
      for (const auto& conn : *req.connections) {
        model::NFSConnection out{.client = conn.client, .async = conn.async};
        // Null entries were refused by the validation.
        for (const auto& d : conn.shared_drives) {
          if (d) out.shared_drives.push_back({.id = d->id, .permission = d->permission, .no_root_squash = d->no_root_squash});
        }
        conns.push_back(std::move(out));
      }
      patch.connections = std::move(conns);
    }
    return patch;
  }

  // Must stay declared before log_, because members are initialised in this order and log_ is
  // bound through d_. Holding d_ also keeps the logger alive for as long as the reference is used.
  std::shared_ptr<const Deps> d_;
  const pellix::logger::Logger& log_;
};

}  // namespace

// The dependency check has to come first: the Handler constructor dereferences the logger, and
// deps is moved away on the next line. Each closure holds a shared pointer to the handler, so it
// lives as long as any route does. PUT and PATCH of the NFS settings are two entries with the same
// name and the same method behind them.
std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto h = std::make_shared<Handler>(std::move(deps));
  return {
      {"getGlobalServiceSettings",
       {"GET", PathOf("GET", "getGlobalServiceSettings"), [h](Context& c) { h->GetGlobalServiceSettings(c); }, false}},
      {"getNFSAdvancedSettings",
       {"GET", PathOf("GET", "getNFSAdvancedSettings"), [h](Context& c) { h->GetNFSAdvancedSettings(c); }, false}},
      {"updateNFSAdvancedSettings",
       {"PUT", PathOf("PUT", "updateNFSAdvancedSettings"), [h](Context& c) { h->UpdateNFSAdvancedSettings(c); }, false}},
      {"updateNFSAdvancedSettings",
       {"PATCH", PathOf("PATCH", "updateNFSAdvancedSettings"), [h](Context& c) { h->UpdateNFSAdvancedSettings(c); }, false}},
      {"testNFSHostnames", {"POST", PathOf("POST", "testNFSHostnames"), [h](Context& c) { h->TestNFSHostnames(c); }, false}},
      {"getNFSConnections", {"GET", PathOf("GET", "getNFSConnections"), [h](Context& c) { h->GetNFSConnections(c); }, false}},
      {"getSMBAdvancedSettings",
       {"GET", PathOf("GET", "getSMBAdvancedSettings"), [h](Context& c) { h->GetSMBAdvancedSettings(c); }, false}},
      {"updateSMBAdvancedSettings",
       {"PATCH", PathOf("PATCH", "updateSMBAdvancedSettings"), [h](Context& c) { h->UpdateSMBAdvancedSettings(c); }, false}},
      {"getServiceSettings", {"GET", PathOf("GET", "getServiceSettings"), [h](Context& c) { h->GetServiceSettings(c); }, false}},
      {"updateServiceSettings", {"PUT", PathOf("PUT", "updateServiceSettings"), [h](Context& c) { h->UpdateServiceSettings(c); }, false}},
  };
}

}  // namespace tavix::api::services
