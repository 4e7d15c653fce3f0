/*
 * Answers the identity clients with records built from the user table, the identity service, the
 * shadow accounts, the drive lists and the console's own state. Routes and ConsoleRoutes require
 * their dependencies first, then bind the handlers to one shared Deps. The handlers that give out
 * or change credentials start with CheckAuth, which writes the refusal itself. Users are loaded
 * from the database and overlaid with the identity service's data before their status and scopes
 * are judged. Once the users are loaded, a part that cannot be read leaves that part off instead
 * of failing the answer. CloudEnv alone keeps state between requests, behind its own mutex.
 */
#include "internal/api/bodydecode.h"
#include "internal/api/qvid/qvid.h"
#include "internal/api/qvid/answers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "brevane/pkg/auth/auth.h"
#include "internal/model/basic.h"
#include "pkg/osext/peer.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "pellix/http/responses/responses.h"

namespace tavix::api::qvid {

namespace json = boost::json;
using model::Uuid;
using pellix::http::router::Context;

namespace {

// Compared whole and with its case against each of the user's scopes; a longer or shorter scope
// does not count.
constexpr std::string_view kDriveScope = "identity:view:controller:drive";

// Takes address literals only and looks no name up, so "localhost" is refused like any other text
// that is no address.
bool IsLoopback(const std::string& host) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // An IPv4 peer on a dual-stack socket shows as ::ffff:127.0.0.1. The IPv4 address sits in
    // bytes 12 to 15, so byte 12 is its first octet.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

std::string HostOf(const std::string& remote_addr) {
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:40000" gives "[::1]" here and "::1" once the brackets are off. An IPv6 address has to
  // come in brackets with its port; a bare one would lose its last group.
  const auto colon = remote_addr.rfind(':');
  std::string host = colon == std::string::npos ? remote_addr : remote_addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The ids of a JSON list, in any form the parser takes.
pellix::Result<std::vector<Uuid>> Ids(const std::vector<std::string>& texts) {
  std::vector<Uuid> ids;
  for (const auto& text : texts) {
    // The first id that does not parse ends the walk with its error, so one bad id refuses the
    // whole request. Order and duplicates are kept for the caller to settle.
    PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(text));
    ids.push_back(id);
  }
  return ids;
}

// Why a user_ids that did not decode does not: in the words it has always had.
pellix::Result<std::vector<Uuid>> Ids(const json::value* v) {
  std::vector<Uuid> ids;
  // A missing or null list is no error of its own here; the caller then falls back to the
  // decoder's error.
  if (v == nullptr || v->is_null()) return ids;
  if (!v->is_array()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "user_ids must be a list"));
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "user_ids must hold ids"));
    PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(e.as_string()));
    ids.push_back(id);
  }
  return ids;
}

// Best effort: without an identity client, or when the identity service does not answer for this
// user, the user stays as LoadUsers gave it and the request goes on.
void MergeIdentity(const Deps& d, model::User& user) {
  if (!d.identity) return;
  auto tavos = d.identity->GetUser(tvorm::ToString(user.id));
  if (!tavos) {
    d.log->Warn("failed to get tavos user {}: {}", tvorm::ToString(user.id), tavos.error());
    return;
  }
  user.MergeTavosUser(*tavos);
}

// Ids without a row are simply missing from the result, so it can be shorter than ids or empty.
// Callers have to match by user id, not by position.
pellix::Result<std::vector<model::User>> LoadUsers(const Context& c, const Deps& d, const std::vector<Uuid>& ids) {
  PX_ASSIGN_OR_RETURN(auto conn, d.db->Acquire(c.Req.ctx));
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(tvorm::ToString(id));
  // The ids are compared as text, so tvorm::ToString has to write them as Postgres does. One array
  // parameter serves any number of ids without building SQL.
  PX_ASSIGN_OR_RETURN(auto users, tvorm::Find(conn, model::UserTable(), "WHERE id::text = ANY($1)", texts));
  PX_TRY(model::User::AfterFindAll(conn, users));
  // The query names no order; this sort is what keeps the credentials in the answer ordered by id.
  std::sort(users.begin(), users.end(), [](const model::User& a, const model::User& b) { return a.id < b.id; });
  return users;
}

void GetUserCredentials(Context& c, const Deps& d) {
  if (!CheckAuth(c, d)) return;
  auto body = c.ReadJSON();
  if (!body || !body->is_object()) {
    pellix::Error cause = body ? pellix::Error(pellix::Kind::kInvalid, "the body must be an object") : body.error();
    d.log->Warn("bind qvid user credentials request body err: {}", cause);
    return c.BadRequest(cause);
  }
  CredentialsReq req;
  pellix::Result<std::vector<Uuid>> ids = std::vector<Uuid>{};
  if (auto st = bodies::Decode(*body, req); !st) {
    // The decoder refused the body, so the raw value is walked again for a more precise message:
    // "x" gives "user_ids must be a list", [7] gives "user_ids must hold ids".
    ids = Ids(pellix::http::router::detail::FindFold(body->as_object(), "user_ids"));
    // The second walk found nothing to object to, yet the body did not decode: the decoder's own
    // error is put back, or the request would pass as valid.
    if (ids) ids = pellix::Fail(st.error());
  } else {
    ids = Ids(req.user_ids);
  }
  if (!ids) {
    d.log->Warn("bind qvid user credentials request body err: {}", ids.error());
    return c.BadRequest(ids.error());
  }
  // Answered before any database work, with the default record whose credentials are null.
  if (ids->empty()) return c.JSON(200, router::ToAnswer(UserCredentialsAnswer{}));
  // std::unique drops only equal neighbours, so the sort has to come first: cid, ann, bob, ann
  // ends as three ids.
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  std::vector<std::string> texts;
  for (const auto& id : *ids) texts.push_back(tvorm::ToString(id));
  d.log->Info("get QVID user credentials: [{}]", fmt::join(texts, " "));
  auto users = LoadUsers(c, d, *ids);
  if (!users) {
    d.log->Error("failed to get users: {}", users.error());
    return c.InternalError(pellix::Error("internal error"));
  }
  UserCredentialsAnswer answer;
  // Makes the list present before the loop, so that ids which match no user answer an empty list
  // and not the null kept for a request without ids.
  auto& credentials = answer.credentials.value.emplace();
  for (auto& user : *users) {
    // Has to come before the two tests below, which read the status and the scopes the merge may
    // change.
    MergeIdentity(d, user);
    const bool live = user.status == model::kUserStatusActive || user.status == model::kUserStatusPending;
    const bool scoped = std::find(user.scopes.begin(), user.scopes.end(), kDriveScope) != user.scopes.end();
    UserCredentialAnswer one{.user_id = tvorm::ToString(user.id)};
    one.credential.enabled = live && scoped;
    if (one.credential.enabled) {
      auto list = d.drive_lists ? d.drive_lists->GetUserDriveList(user) : pellix::Result<drivelist::DriveList>(pellix::Failf("no drive lists"));
      auto cred = d.shadow->GetUserCred(user);
      if (!cred) d.log->Error("failed to get shadow user credential of user {}: {}", tvorm::ToString(user.id), cred.error());
      // Both reads have to succeed before smb and photo_backup turn on. Otherwise they keep their
      // off defaults, one.credential.enabled stays true, and the remaining users are still
      // answered.
      if (list && cred) {
        auto& smb = one.credential.smb;
        smb.enabled = true;
        // The escaped backslash is a single one in the result: the domain, a backslash, then the
        // shadow account's name.
        smb.user = fmt::format("{}\\{}", kSMBDomain, cred->username);
        smb.password = cred->password;
        smb.drives = ShareListOf(*list);
        one.credential.photo_backup = {true, {list->personal.enabled, list->personal.locked}};
      }
    }
    credentials.push_back(std::move(one));
  }
  c.JSON(200, router::ToAnswer(answer));
}

void RotateSMBCredential(Context& c, const Deps& d) {
  if (!CheckAuth(c, d)) return;
  auto body = c.ReadJSON();
  RotateSMBCredentialReq req;
  if (!body || !body->is_object() || !bodies::Decode(*body, req)) {
    pellix::Error cause = body ? pellix::Error(pellix::Kind::kInvalid, "user_id must be an id") : body.error();
    d.log->Warn("bind qvid user credentials request body err: {}", cause);
    return c.BadRequest(cause);
  }
  Uuid id{};
  // A body without user_id skips the parsing and leaves the nil id, which the test below refuses;
  // a user_id that is present goes to ParseUuid even when its text is empty.
  if (!req.user_id.empty() || bodies::Has(body->as_object(), "user_id")) {
    auto parsed = tvorm::ParseUuid(req.user_id);
    if (!parsed) {
      d.log->Warn("bind qvid user credentials request body err: {}", parsed.error());
      return c.BadRequest(parsed.error());
    }
    id = *parsed;
  }
  if (id == Uuid{}) return c.BadRequest(pellix::Error(pellix::Kind::kInvalid, "empty user id"));
  auto users = LoadUsers(c, d, {id});
  if (!users) {
    d.log->Warn("get user {}: {}", tvorm::ToString(id), users.error());
    return c.BadRequest(users.error());
  }
  // LoadUsers gives no error for an id it does not know, so the empty list is the only sign of an
  // unknown user.
  if (users->empty()) {
    d.log->Warn("user {} not found", tvorm::ToString(id));
    return c.NotFound("not found");
  }
  model::User& user = users->front();
  MergeIdentity(d, user);
  if (auto reset = d.shadow->ResetUserCred(user); !reset) {
    d.log->Error("failed to reset shadow user credential of user {}: {}", tvorm::ToString(id), reset.error());
    return c.InternalError(reset.error());
  }
  // The new password is not part of the reply; a client reads it with the next call for the user's
  // credentials.
  c.Ok();
}

void GetPendingUsers(Context& c, const Deps& d) {
  // The group is matched inside the join, so a user outside the managers keeps a row with a null
  // group_id. IS DISTINCT FROM counts null as different and keeps that row; with <> the comparison
  // would be null and drop exactly the users wanted.
  auto rows = d.db->Query(c.Req.ctx,
                          "SELECT u.id::text FROM users u LEFT JOIN groups_users g ON g.user_id = u.id AND g.group_id = $1::uuid "
                          "WHERE u.status = 'pending' AND g.group_id IS DISTINCT FROM $1::uuid ORDER BY u.id",
                          tvorm::ToString(model::kManagerGroupID));
  if (!rows) {
    d.log->Error("failed to get pending users: {}", rows.error());
    return c.InternalError(pellix::Error("internal error"));
  }
  json::array ids;
  for (const auto& row : *rows) ids.emplace_back(row[0].Text());
  c.JSON(200, pellix::http::responses::BaseResponse(pellix::http::responses::NewSingleArbitraryResponse(json::value(std::move(ids)))));
}

// The console's cloud environment, asked for until a request finds cloud access on.
class CloudEnv {
 public:
  pellix::Result<std::string> Load(const Context& c, const Deps& d) {
    // Held across the call to cloud_status too: requests that arrive together ask one after the
    // other, and those that follow a success find the kept value.
    std::lock_guard lock(mu_);
    // Empty means not known yet. Once a name is kept, a later change of the environment, or cloud
    // access going off, is not seen here.
    if (!env_.empty()) return env_;
    if (!d.cloud_status) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no cloud status"));
    auto status = d.cloud_status(c.Req.ctx);
    if (!status) {
      d.log->Error("failed to get cloud status from tavcore: {}", status.error());
      return pellix::Fail(std::move(status).error());
    }
    if (!status->enabled) {
      d.log->Warn("cloud access not enabled");
      // Cloud access being off is no error: the caller gets an empty name, and since nothing is
      // kept the next request asks again.
      return env_;
    }
    // Only a warning: an unknown name such as "qa" is kept like the others and simply finds no
    // address in the settings.
    if (status->env != "dev" && status->env != "prd" && status->env != "stg") d.log->Warn("unrecognized cloud env: {}", status->env);
    env_ = status->env;
    return env_;
  }

 private:
  std::mutex mu_;
  std::string env_;
};

// Writes health only once the application is found, so after a failure it still holds its defaults
// and the caller only has to raise has_error.
pellix::Status FillHealth(const Context& c, const Deps& d, HealthAnswer& health) {
  if (!d.console_applications) return pellix::Failf("no console applications");
  auto apps = d.console_applications(c.Req.ctx);
  if (!apps) {
    d.log->Error("failed to get console applications: {}", apps.error());
    return pellix::Fail(std::move(apps).error());
  }
  for (const auto& app : *apps) {
    if (app.name != "drive") continue;
    health = {app.isRunning && app.isConfigured, app.isRunning, app.isConfigured};
    return pellix::Ok();
  }
  d.log->Warn("drive not found in console applications");
  return pellix::Failf("drive not found in console applications");
}

// Every read comes before the first write to smb, so a failure halfway leaves it wholly off
// instead of half filled. SMB being switched off is a success that writes nothing.
pellix::Status FillSMB(const Context& c, const Deps& d, GlobalSMBAnswer& smb) {
  if (!d.services) return pellix::Failf("no service registry");
  auto samba = d.services->GetServiceSettings(c.Req.ctx, service::kSMB);
  if (!samba) {
    d.log->Error("failed to get smb service: {}", samba.error());
    return pellix::Fail(std::move(samba).error());
  }
  if (!samba->enable) return pellix::Ok();
  auto time_machine = d.services->GetServiceSettings(c.Req.ctx, service::kTimeMachine);
  if (!time_machine) {
    d.log->Error("failed to get time machine service: {}", time_machine.error());
    return pellix::Fail(std::move(time_machine).error());
  }
  auto hardware = ::tavix::qvid::KnownHardware(d.knav);
  if (!hardware) {
    d.log->Error("failed to get hardware info");
    return pellix::Failf("internal error");
  }
  auto ports = d.knav.interfaces ? d.knav.interfaces(hardware->SysID) : std::vector<utils::NetworkInterface>{};
  // No port at all, or no source for them, is an error; ports that exist but are unplugged are
  // not, and only leave network_interfaces out.
  if (ports.empty()) {
    d.log->Error("no available network interface");
    return pellix::Failf("internal error");
  }
  std::vector<NetworkPortAnswer> interfaces;
  for (const auto& p : ports) {
    if (p.connected) interfaces.push_back({p.max_speed, p.address});
  }
  smb.enable = true;
  if (!interfaces.empty()) smb.network_interfaces = std::move(interfaces);
  smb.port = 445;
  smb.time_machine = time_machine->enable;
  return pellix::Ok();
}

void GetGlobalCredentials(Context& c, const Deps& d, CloudEnv& cloud) {
  if (!CheckAuth(c, d)) return;
  d.log->Info("get QVID global credentials");
  GlobalCredentialAnswer answer;
  answer.photo_backup.enable = true;
  if (!FillHealth(c, d, answer.health)) answer.has_error = true;
  // An empty name, or one without a configured address, leaves url_for_remote_access empty without
  // raising has_error; only a failed Load raises it.
  if (auto env = cloud.Load(c, d); !env) {
    answer.has_error = true;
  } else if (auto it = d.settings.remote_access_urls.find(*env); it != d.settings.remote_access_urls.end() && !env->empty()) {
    answer.url_for_remote_access = it->second;
  }
  // Without a provisioned pool the SMB settings are not read at all, so trouble there cannot raise
  // has_error.
  if (d.any_pool_provisioned && d.any_pool_provisioned()) {
    answer.enable = true;
    if (!FillSMB(c, d, answer.smb)) answer.has_error = true;
  }
  c.JSON(200, router::ToAnswer(GlobalCredentialsAnswer{std::move(answer)}));
}

void GetKnavInfo(Context& c, const Deps& d) {
  d.log->Info("get QVID KNAV info");
  auto info = ::tavix::qvid::GenerateKnavInfo(d.knav);
  if (!info) {
    d.log->Error("generate knav info err: {}", info.error());
    return c.InternalError(info.error());
  }
  c.JSON(200, pellix::http::responses::BaseResponse(pellix::http::responses::NewSingleArbitraryResponse(router::ToAnswer(KnavInfoOf(*info)))));
}

}  // namespace

pellix::Result<Settings> SettingsFrom(const brevane::application::Config& root) {
  Settings s;
  // The current value doubles as the fallback, so the default marker is written in one place, the
  // Settings struct.
  s.user_agent_marker = root.GetString("qvid.userAgentMarker", s.user_agent_marker);
  for (const auto& text : root.GetStringList("qvid.credentialCallerUids")) {
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    // Both halves are needed: "root" and a number too large for uid_t set ec, while "12x" parses
    // as 12 and is caught only because end stops short of the text's end.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("qvid.credentialCallerUids: {:?} is no uid", text)));
    }
    s.caller_uids.push_back(uid);
  }
  // Only these three keys are read, so an address under another name is ignored. An unset one gets
  // no entry, which the lookup in GetGlobalCredentials treats like an unknown environment.
  for (const char* env : {"dev", "stg", "prd"}) {
    if (auto url = root.GetString(std::string("qvid.remoteAccessURLs.") + env); !url.empty()) s.remote_access_urls[env] = url;
  }
  return s;
}

// Each refusal writes the 403 and returns false at once, so a caller must return on false without
// writing again.
bool CheckAuth(Context& c, const Deps& d) {
  const std::string host = HostOf(c.Req.remote_addr);
  if (!IsLoopback(host)) {
    d.log->Warn("IP {} tries to access QVID credentials API", host);
    c.Forbidden();
    return false;
  }
  if (const brevane::auth::User* user = c.Req.ctx.Value(brevane::auth::kUserKey); user != nullptr && !user->UniqueID.empty()) {
    d.log->Warn("user {} tries to access QVID credentials API", user->UniqueID);
    c.Forbidden();
    return false;
  }
  // The header's presence is enough, whatever it says: a proxy on this machine connects from
  // loopback itself, and this header is what tells its requests from local ones.
  if (c.Req.headers.Has("X-Forwarded-For")) {
    d.log->Warn("forwarded IP {} tries to access QVID credentials API", fmt::join(c.Req.headers.Values("X-Forwarded-For"), ","));
    c.Forbidden();
    return false;
  }
  const std::string agent = c.Req.headers.Get("User-Agent");
  // An empty marker would be found at position 0 of every User-Agent, so it is tested first and
  // refuses every caller instead of admitting all.
  if (d.settings.user_agent_marker.empty() || agent.find(d.settings.user_agent_marker) == std::string::npos) {
    // The header may hold the marker in another form: it is not repeated into the log.
    d.log->Warn("client with invalid user-agent tries to access QVID credentials API");
    c.Forbidden();
    return false;
  }
  // Gets the address with its port, not the bare host, because the port is what tells one loopback
  // socket from another.
  auto uid = d.peer_uid ? d.peer_uid(c.Req.remote_addr) : osext::LoopbackPeerUID(c.Req.remote_addr);
  if (uid) {
    d.log->Info("QVID credentials API called by uid {}", *uid);
  } else {
    d.log->Warn("owner of QVID credentials API caller {} unknown: {}", c.Req.remote_addr, uid.error());
  }
  const auto& allowed = d.settings.caller_uids;
  // An empty list admits any owner, known or not. With a list set, an owner that could not be
  // found is refused like one that is not on it.
  if (!allowed.empty() && (!uid || std::find(allowed.begin(), allowed.end(), *uid) == allowed.end())) {
    d.log->Warn("caller {} outside the credential caller uids tries to access QVID credentials API", c.Req.remote_addr);
    c.Forbidden();
    return false;
  }
  return true;
}

std::vector<std::pair<std::string, brevane::restful::API>> Routes(std::shared_ptr<const Deps> deps) {
  // Checked before any handler is bound: the handlers use db and shadow without testing them
  // first.
  pellix::MustHave(deps->Check());
  // Each handler holds its own reference to the same Deps, which therefore lives as long as the
  // routes and is not copied.
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  return {
      {"getUserCredentials", {"POST", "/identity/users/credential", bind(GetUserCredentials), false}},
      {"rotateSMBCredential", {"POST", "/identity/users/credential/smb/rotate", bind(RotateSMBCredential), false}},
      {"getPendingUsers", {"GET", "/v1/zulmgo/users/pending", bind(GetPendingUsers), false}},
  };
}

std::vector<std::pair<std::string, brevane::restful::API>> ConsoleRoutes(std::shared_ptr<const Deps> deps) {
  // The hardware and port sources in knav are not among the required members; FillSMB deals with
  // their absence at the time of the call.
  pellix::MustHave(deps->ConsoleCheck());
  // One for each call of ConsoleRoutes, kept alive by the handler that captures it; a second set
  // of routes would ask for the environment anew.
  auto cloud = std::make_shared<CloudEnv>();
  return {
      {"getKnavInfo", {"GET", "/v1/qvid/info", [deps](Context& c) { GetKnavInfo(c, *deps); }, false}},
      {"getGlobalCredentials", {"GET", "/identity/global/credential", [deps, cloud](Context& c) { GetGlobalCredentials(c, *deps, *cloud); }, false}},
  };
}

}  // namespace tavix::api::qvid
