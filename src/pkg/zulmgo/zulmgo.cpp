#include "pkg/zulmgo/zulmgo.h"

#include <algorithm>

#include <boost/json.hpp>

namespace tavix::zulmgo {
namespace {

namespace json = boost::json;
namespace rc = pellix::restclient;
using pellix::Error;
using pellix::Errorf;
using pellix::Failf;
using pellix::Fail;
using pellix::Result;
using pellix::Status;

constexpr std::string_view kIdentityBase = "/api/v2";
constexpr std::string_view kDirectoryBase = "/directory/api/v1";
constexpr std::int64_t kCodeOK = 1;
constexpr std::int64_t kCodeUserNotFound = 100019;
constexpr std::int64_t kCodeAlreadySignedIn = 430022;
constexpr std::int64_t kCodeTooManyRequests = -19;

std::string JoinPath(std::string_view base, std::initializer_list<std::string_view> segments) {
  std::string out(base);
  for (std::string_view s : segments) {
    out += '/';
    out += rc::EscapeSegment(s);
  }
  return out;
}

// The canonical form of an id that goes into a URL or a header.
Result<std::string> CanonicalID(std::string_view id) {
  auto parsed = tvorm::ParseUuid(id);
  if (!parsed) return Fail(Error(kInvalidID, fmt::format("invalid id {:?}: not a UUID", std::string(id))));
  return tvorm::ToString(*parsed);
}

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::optional<std::int64_t> Int(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  if (v->is_double()) {
    // Out of range a cast is undefined: a far-off number saturates instead.
    const double d = v->as_double();
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

const json::object& ObjectOrEmpty(const json::value& v) {
  static const json::object kEmpty;
  return v.is_object() ? v.as_object() : kEmpty;
}

}  // namespace

// One decoded answer of either API.
struct Client::Envelope {
  long status = 0;
  std::string body;
  json::object doc;
  std::int64_t code = 0;
  std::string msg, error, code_s;
  json::value data;

  bool Ok() const { return code == kCodeOK; }
  // The failure of an identity API answer, of an assignment answer, of a directory answer.
  Error Failure() const { return Errorf("msg: {}, error: {}", msg, error); }
  Error AssignmentFailure() const { return Errorf("msg: {}", msg); }
  Error DirectoryFailure() const {
    if (code_s == "CODE_DIRECTORY_NOT_REGISTERED") return Error(kDirectoryNotRegistered);
    return Errorf("code: {}, codeS: {}, msg: {}", code, code_s, msg);
  }
};

Result<UserList> UsersCache::GetAllUsers() {
  if (auto s = snapshot_.load(); Fresh(s)) return s->users;
  std::lock_guard lock(refresh_mu_);
  // Another caller may have refreshed while this one waited.
  if (auto s = snapshot_.load(); Fresh(s)) return s->users;
  PX_ASSIGN_OR_RETURN(UserList users, getter_());
  snapshot_.store(std::make_shared<const Snapshot>(Snapshot{users, clock_.Now()}));
  return users;
}

bool UsersCache::Fresh(const std::shared_ptr<const Snapshot>& s) const {
  return s != nullptr && clock_.Now() - s->taken <= expiry_;
}

Client::Client(Options options)
    : http_(rc::Options{.base_url = fmt::format("http://{}:{}", options.host, options.port),
                        .user_agent = options.agent,
                        .timeout = options.timeout,
                        .proxy = "",  // a service on this machine: never through a proxy
                        .transport = std::move(options.transport)}),
      cache_(options.cache_expiry, [this] { return GetUsers(""); },
             options.clock != nullptr ? *options.clock : pellix::clock::System()) {}

std::string Client::URL(std::initializer_list<std::string_view> segments) { return JoinPath(kIdentityBase, segments); }

std::string Client::DirectoryURL(std::initializer_list<std::string_view> segments) {
  return JoinPath(kDirectoryBase, segments);
}

Result<Client::Envelope> Client::Call(const pellix::Context& ctx, rc::Request req) const {
  const std::string what = req.method + " " + req.path;
  PX_ASSIGN_OR_RETURN(rc::Response resp, http_.Do(ctx, std::move(req)));
  return Decode(what, std::move(resp));
}

Result<Client::Envelope> Client::Decode(std::string_view what, rc::Response resp) {
  Envelope env;
  env.status = resp.status;
  // The first JSON value of the body; anything after it is ignored.
  json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(resp.body, ec);
  if (!ec) parser.finish(ec);
  if (ec) return Failf("{}: decode answer (HTTP {}): {}", what, resp.status, ec.message());
  json::value doc = parser.release();
  if (!doc.is_object()) return Failf("{}: decode answer (HTTP {}): not a JSON object", what, resp.status);
  env.doc = std::move(doc.as_object());
  const json::value* code = env.doc.if_contains("code");
  if (code != nullptr && !code->is_null()) {
    auto n = Int(code);
    if (!n) return Failf("{}: decode answer (HTTP {}): code is not a number", what, resp.status);
    env.code = *n;
  }
  env.msg = Str(env.doc, "msg");
  env.error = Str(env.doc, "error");
  env.code_s = Str(env.doc, "codeS");
  if (const json::value* data = env.doc.if_contains("data")) env.data = *data;
  env.body = std::move(resp.body);
  return env;
}

Result<TavosUser> Client::CreateUser(const pellix::Context& ctx, const TavosUser& user) const {
  rc::Request req{.method = "POST", .path = URL({"user"})};
  if (const auto* acting = ctx.Value(kContextKeyUserID); acting && !acting->empty()) {
    PX_ASSIGN_OR_RETURN(const std::string id, CanonicalID(*acting));
    req.headers.Set("X-UserId", id);
  }
  req.body = json::serialize(json::value_from(user));
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), std::move(req)));
  if (!env.Ok()) return Fail(env.Failure());
  return model::ParseTavosUser(env.data);
}

Status Client::DeleteUser(const Uuid& id) const {
  PX_ASSIGN_OR_RETURN(const Envelope env,
                      Call(pellix::Context::Background(), {.method = "DELETE", .path = URL({"user", tvorm::ToString(id)})}));
  if (!env.Ok()) return Fail(env.Failure());
  return pellix::Ok();
}

Status Client::UpdateUserStatus(std::string_view id, std::string_view status) const {
  PX_ASSIGN_OR_RETURN(const std::string uid, CanonicalID(id));
  const std::string_view action = status == "deactivated" ? "deactivate" : "active";
  PX_ASSIGN_OR_RETURN(const Envelope env,
                      Call(pellix::Context::Background(), {.method = "PUT", .path = URL({"user", uid, action})}));
  if (!env.Ok()) return Fail(env.Failure());
  return pellix::Ok();
}

Result<TavosUser> Client::GetUser(std::string_view id) const {
  PX_ASSIGN_OR_RETURN(const std::string uid, CanonicalID(id));
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), {.path = URL({"user", uid})}));
  if (env.code == kCodeUserNotFound) return Fail(Error(kUserNotFound, fmt::format("user not found: {}", uid)));
  if (!env.Ok()) return Fail(env.Failure());
  return model::ParseTavosUser(env.data);
}

Result<UserList> Client::GetAllUsersWithCache() const { return cache_.GetAllUsers(); }

Result<UserList> Client::GetUsers(std::string_view condition) const {
  PX_ASSIGN_OR_RETURN(const Envelope env,
                      Call(pellix::Context::Background(),
                           {.path = URL({"users", "search"}), .query = {{"condition", std::string(condition)}}}));
  if (!env.Ok()) return Fail(env.Failure());
  auto users = std::make_shared<std::vector<TavosUser>>();
  if (env.data.is_array()) {
    for (const json::value& v : env.data.as_array()) {
      PX_ASSIGN_OR_RETURN(TavosUser u, model::ParseTavosUser(v));
      users->push_back(std::move(u));
    }
  } else if (!env.data.is_null()) {
    return Failf("search users: data is not a list");
  }
  return UserList(std::move(users));
}

Status Client::UpdateUser(const TavosUser& user) const {
  rc::Request req{.method = "PUT", .path = URL({"user", tvorm::ToString(user.id)})};
  req.body = json::serialize(json::value_from(user));
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), std::move(req)));
  if (!env.Ok()) return Fail(env.Failure());
  return pellix::Ok();
}

Status Client::UpdateAdmin(const TavosUser& user) const {
  rc::Request req{.method = "PUT", .path = URL({"driver", "user", tvorm::ToString(user.id), "local_credentials"})};
  req.body = json::serialize(json::value_from(user));
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), std::move(req)));
  if (!env.Ok()) return Fail(env.Failure());
  return pellix::Ok();
}

namespace {

// The incoming request's body, passed through as it arrives.
class BodyPassThrough final : public rc::Reader {
 public:
  explicit BodyPassThrough(pellix::http::BodyReader& body) : body_(body) {}
  Result<std::size_t> Read(std::span<char> buf) override { return body_.Read(buf.data(), buf.size()); }

 private:
  pellix::http::BodyReader& body_;
};

}  // namespace

Result<std::string> Client::UpdateAvatar(std::string_view id, pellix::http::Request& incoming) const {
  PX_ASSIGN_OR_RETURN(const std::string uid, CanonicalID(id));
  BodyPassThrough body(incoming.Body());
  rc::Request req{.method = "POST", .path = URL({"user", uid, "avatar"}), .body_reader = &body};
  if (incoming.content_length) req.body_size = static_cast<std::int64_t>(*incoming.content_length);
  if (incoming.headers.Has("Content-Type")) req.headers.Set("Content-Type", incoming.headers.Get("Content-Type"));
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(incoming.ctx, std::move(req)));
  if (!env.Ok()) return Fail(env.Failure());
  const json::value* url = ObjectOrEmpty(env.data).if_contains("url");
  if (url == nullptr || !url->is_string()) return Failf("update avatar: the answer holds no avatar URL");
  return std::string(url->as_string());
}

Result<std::string> Client::GetLocalCred(std::string_view id) const {
  PX_ASSIGN_OR_RETURN(const std::string uid, CanonicalID(id));
  PX_ASSIGN_OR_RETURN(const Envelope env,
                      Call(pellix::Context::Background(), {.path = URL({"user", uid, "credential"})}));
  if (!env.Ok()) return Fail(env.Failure());
  const json::value* password = ObjectOrEmpty(env.data).if_contains("password");
  if (password == nullptr || !password->is_string()) return Failf("get local credential: the answer holds no password");
  return std::string(password->as_string());
}

Status Client::VerifyUserPassword(std::string_view username, std::string_view password) const {
  rc::Request req{.method = "POST", .path = URL({"login_v2"})};
  req.body = json::serialize(json::object{
      {"username", username}, {"password", password}, {"token", ""}, {"send_default_mfa", false}, {"source", "drive"}});
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), std::move(req)));
  // The identity service answers 430022 for a correct password of a user who must
  // finish another step; for the password check that is a success.
  if (env.code == kCodeAlreadySignedIn) return pellix::Ok();
  if (env.status >= 200 && env.status < 300 && env.Ok()) return pellix::Ok();
  if (env.status == 429 || env.code == kCodeTooManyRequests) return Fail(kTooManyRequests);
  return Fail(kInvalidUsernameOrPassword);
}

Status Client::ReplaceAllUsersAssignments(const std::vector<UserPermission>& permissions) const {
  json::array body;
  for (const auto& p : permissions) body.push_back(json::value_from(helper::ToUserAssignments(p)));
  rc::Request req{.method = "POST", .path = URL({"users", "assignments", "by_app", "drive"})};
  req.body = json::serialize(body);
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), std::move(req)));
  if (!env.Ok()) return Fail(env.AssignmentFailure());
  return pellix::Ok();
}

Status Client::AddUserAssignments(const UserPermission& permission) const {
  rc::Request req{.method = "POST",
                  .path = URL({"user", tvorm::ToString(permission.user_id), "assignments", "append"})};
  req.body = json::serialize(json::value_from(helper::AssignmentNames(permission)));
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), std::move(req)));
  if (!env.Ok()) return Fail(env.AssignmentFailure());
  return pellix::Ok();
}

Status Client::RemoveUserAssignments(const UserPermission& permission) const {
  // With no flag set there are no names, and the path ends at "assignment".
  const std::string names = helper::ToUserAssignmentsString(permission);
  const std::string id = tvorm::ToString(permission.user_id);
  const std::string path = names.empty() ? URL({"user", id, "assignment"}) : URL({"user", id, "assignment", names});
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), {.method = "DELETE", .path = path}));
  if (!env.Ok()) return Fail(env.AssignmentFailure());
  return pellix::Ok();
}

Result<bool> Client::GetIdentitySettings(std::string_view setting) const {
  PX_ASSIGN_OR_RETURN(const Envelope env,
                      Call(pellix::Context::Background(), {.path = URL({"identity", "workspace", "info"})}));
  if (!env.Ok()) return Fail(env.Failure());
  const json::value* v = ObjectOrEmpty(env.data).if_contains(setting);
  if (v == nullptr || !v->is_bool()) return Failf("setting [{}] does not exist", setting);
  return v->as_bool();
}

Result<bool> Client::GetIdentityServiceEnableStatus(std::string_view service) const {
  PX_ASSIGN_OR_RETURN(const Envelope env,
                      Call(pellix::Context::Background(), {.path = URL({"identity", "service", "status"})}));
  if (!env.Ok()) return Fail(env.Failure());
  const json::value* entry = ObjectOrEmpty(env.data).if_contains(service);
  if (entry == nullptr) return Failf("service [{}] does not exist", service);
  if (!entry->is_object()) return Failf("service [{}] is not an object", service);
  const json::value* enabled = entry->as_object().if_contains("enabled");
  if (enabled == nullptr || !enabled->is_bool()) return Failf("enabled field does not exist");
  return enabled->as_bool();
}

namespace {

struct Info {
  std::vector<std::string> features;
  bool adopted = false;
  std::string admin_portal;
};

Info ReadInfo(const json::value& data) {
  Info info;
  const json::object& o = ObjectOrEmpty(data);
  if (const json::value* f = o.if_contains("features"); f != nullptr && f->is_array()) {
    for (const json::value& v : f->as_array()) {
      if (v.is_string()) info.features.emplace_back(v.as_string());
    }
  }
  if (const json::value* a = o.if_contains("qvid_adopted"); a != nullptr && a->is_bool()) info.adopted = a->as_bool();
  if (const json::value* q = o.if_contains("qvid"); q != nullptr) {
    if (const json::value* env = ObjectOrEmpty(*q).if_contains("env"); env != nullptr) {
      info.admin_portal = Str(ObjectOrEmpty(*env), "admin_portal");
    }
  }
  return info;
}

}  // namespace

Result<model::IdentityEnterpriseInfo> Client::GetIdentityEnterpriseInfo() const {
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), {.path = URL({"info"})}));
  if (!env.Ok()) return Fail(env.Failure());
  const Info info = ReadInfo(env.data);
  return model::IdentityEnterpriseInfo{.adopted = info.adopted, .admin_portal = info.admin_portal};
}

Result<SupportedFeatures> Client::GetSupportedFeatures() const {
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(pellix::Context::Background(), {.path = URL({"info"})}));
  if (!env.Ok()) return Fail(env.Failure());
  const Info info = ReadInfo(env.data);
  auto has = [&](std::string_view f) { return std::ranges::find(info.features, f) != info.features.end(); };
  return SupportedFeatures{.user_consolidation_via_global_func = has("userConsolidationViaGlobalFunc"),
                           .drive_ui_component_for_user_consolidation = has("driveUIComponentForUserConsolidation")};
}

Result<ADConfig> Client::GetADConfig(const pellix::Context& ctx, std::string_view user_id) const {
  PX_ASSIGN_OR_RETURN(const std::string uid, CanonicalID(user_id));
  rc::Request req{.path = DirectoryURL({"admin", "ldap", "config", "base"}), .query = {{"unmask", "true"}}};
  req.headers.Set("X-UserId", uid);
  const std::string what = req.method + " " + req.path;
  PX_ASSIGN_OR_RETURN(rc::Response resp, http_.Do(ctx, std::move(req)));
  if (resp.status >= 400) {
    return Failf("HTTP {} {}, body: {}", resp.status, pellix::http::StatusText(static_cast<int>(resp.status)), resp.body);
  }
  PX_ASSIGN_OR_RETURN(const Envelope env, Decode(what, std::move(resp)));
  if (!env.Ok()) return Fail(env.DirectoryFailure());
  if (!env.data.is_object()) return Fail(kInvalidLDAPConfig);
  const json::object& d = env.data.as_object();
  if (Str(d, "type") != "AD") return Fail(kNotAnADConfig);
  ADConfig cfg{.bind_dn = Str(d, "bind_dn"),
               .host = Str(d, "host"),
               .port = Int(d.if_contains("port")).value_or(0),
               .root_dn = Str(d, "root_dn"),
               .bind_password = Str(d, "bind_password")};
  if (const json::value* ssl = d.if_contains("ssl"); ssl != nullptr && ssl->is_bool()) cfg.ssl = ssl->as_bool();
  const std::string status = Str(d, "status");
  if (status == kADStatusActivated || status == kADStatusDeactivated) cfg.status = status;
  return cfg;
}

Result<ADImportRecord> Client::GetLastADImportRecord(const pellix::Context& ctx, std::string_view user_id) const {
  PX_ASSIGN_OR_RETURN(const std::string uid, CanonicalID(user_id));
  rc::Request req{.method = "POST",
                  .path = DirectoryURL({"admin", "import", "ad", "records"}),
                  .query = {{"page_num", "1"}, {"page_size", "1"}}};
  req.headers.Set("X-UserId", uid);
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(ctx, std::move(req)));
  if (!env.Ok()) return Fail(env.DirectoryFailure());
  if (!env.data.is_array() || env.data.as_array().empty()) return Failf("empty import record");
  const json::object& rec = ObjectOrEmpty(env.data.as_array().front());
  return ADImportRecord{.created_at = Int(rec.if_contains("created_at")).value_or(0),
                        .status = Int(rec.if_contains("status")).value_or(0)};
}

Result<DirectoryUsersPage> Client::GetADUsers(const pellix::Context& ctx, std::string_view user_id, int page_num,
                                              int page_size) const {
  PX_ASSIGN_OR_RETURN(const std::string uid, CanonicalID(user_id));
  rc::Request req{.method = "POST",
                  .path = DirectoryURL({"admin", "import", "ad", "users"}),
                  .query = {{"page_num", std::to_string(page_num)}, {"page_size", std::to_string(page_size)}}};
  req.headers.Set("X-UserId", uid);
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(ctx, std::move(req)));
  if (!env.Ok()) return Fail(Errorf("code: {}, codeS: {}, msg: {}", env.code, env.code_s, env.msg));
  DirectoryUsersPage page;
  page.pagination = Pagination{.num = Int(env.doc.if_contains("num")).value_or(0),
                               .page = Int(env.doc.if_contains("page")).value_or(0),
                               .total = Int(env.doc.if_contains("total")).value_or(0)};
  if (env.data.is_array()) {
    for (const json::value& v : env.data.as_array()) {
      const json::object& u = ObjectOrEmpty(v);
      const json::value* attr = u.if_contains("attribute");
      page.users.push_back(DirectoryUser{.dn = attr != nullptr ? Str(ObjectOrEmpty(*attr), "dn") : "",
                                         .email = Str(u, "email"),
                                         .match_user_id = Str(u, "match_user_id")});
    }
  }
  return page;
}

Result<std::vector<TavosGroup>> Client::GetAllUserGroups(const pellix::Context& ctx,
                                                         const std::vector<std::string>& expand) const {
  rc::Request req{.path = URL({"user_groups"})};
  for (const auto& e : expand) req.query.emplace_back("expand[]", e);
  PX_ASSIGN_OR_RETURN(const Envelope env, Call(ctx, std::move(req)));
  if (!env.Ok()) return Fail(env.Failure());
  std::vector<TavosGroup> groups;
  if (env.data.is_array()) {
    for (const json::value& v : env.data.as_array()) {
      PX_ASSIGN_OR_RETURN(TavosGroup g, model::ParseTavosGroup(v));
      groups.push_back(std::move(g));
    }
  }
  return groups;
}

Result<std::vector<Uuid>> Client::GetGroupUserIDs(const pellix::Context& ctx, const Uuid& group_id) const {
  PX_ASSIGN_OR_RETURN(const Envelope env,
                      Call(ctx, {.path = URL({"user_group", tvorm::ToString(group_id), "user_ids"})}));
  if (!env.Ok()) return Fail(env.Failure());
  std::vector<Uuid> ids;
  if (env.data.is_array()) {
    for (const json::value& v : env.data.as_array()) {
      if (!v.is_string()) return Failf("group user ids: an id is not a string");
      PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(v.as_string()));
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace tavix::zulmgo
