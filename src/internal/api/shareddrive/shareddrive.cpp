/*
 * Serves the shared-drive requests: creation, listing, reading, single deletion and batch
 * operations. SharedDriveRoutes binds the handlers to one shared Deps. A handler resolves the
 * caller, checks permission and body, runs its gates, calls the drive service and answers; events
 * follow the answer. Most failures go through SendError, which picks the status, while a helper
 * that returns an empty optional has already answered, so its caller must simply return. Refusals
 * come before the drive service changes anything, because only the encryption step of a creation
 * undoes its work.
 */
#include "internal/api/bodydecode.h"
#include "internal/api/errors.h"
#include "internal/api/shareddrive/requests.h"
#include "internal/api/shareddrive/shareddrive.h"
#include "internal/api/shareddrive/common.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/acl/service.h"
#include "internal/api/acl/acl.h"
#include "internal/api/acl/payload.h"
#include "internal/api/failures.h"
#include "internal/api/filters.h"
#include "internal/api/outage.h"
#include "internal/api/shareddrive/events.h"
#include "internal/api/wormgate.h"
#include "internal/shareddrive/names.h"
#include "internal/strchecker/strchecker.h"
#include "internal/tvdc/helper/prop.h"
#include "internal/utils/lookups.h"
#include "pellix/http/http.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::shareddrive {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace sd = tavix::shareddrive;
using model::Uuid;
using pellix::http::router::Context;

namespace internal {

// The success form for a single object; GetSharedDrives answers with a Collection and a total
// instead.
void Single(Context& c, int status, json::value data) {
  resp::BaseResponse r;
  r.type = resp::kSingle;
  r.data = std::move(data);
  c.JSON(status, std::move(r));
}

// The message is the text the client sees. Extra keys, such as "code", "error" or "failedNames",
// travel in meta, and nullopt sends none.
void Envelope(Context& c, int status, std::string message, std::optional<json::object> meta) {
  resp::BaseResponse r;
  r.type = resp::kSingle;
  r.err = resp::NewError(std::move(message), std::move(meta));
  c.JSON(status, std::move(r));
}

// A failure of ours: 503 while a service the request needs (the database) is away, so
// that the client tries again; else 500 with the failure under "error".
void SendFailure(Context& c, const pellix::Error& err) {
  // OutageStatus is asked with 500 as the starting status. On 503 the failure's own text stays out
  // of the answer; otherwise it goes out under "error".
  if (api::OutageStatus(500, &err) == 503) return Envelope(c, 503, "Service Unavailable", std::nullopt);
  Envelope(c, 500, "Internal Server Error", json::object{{"error", err.message()}});
}

// One place that turns failures into answers.
void SendError(Context& c, const pellix::Error& err) {
  using pellix::Is;
  // These are matched before the fallback by kind further down, so a name conflict answers 400
  // whatever kind its sentinel carries. The detail goes into meta under "error", beside the fixed
  // text "Bad Request".
  if (Is(err, kInvalidRequestBody) || Is(err, kInvalidName) || Is(err, sd::kErrNameConflict) ||
      Is(err, sd::kErrDirectoryNameConflict) || Is(err, kInvalidGroupIDs) || Is(err, sd::kErrStoragePoolNotFound)) {
    return Envelope(c, 400, "Bad Request", json::object{{"error", err.message()}});
  }
  // A refusal that says why ("no permission: operation is restricted to owner only")
  // answers with its text; the managers-only one is the plain "Forbidden".
  if (Is(err, kNoPermission)) return Envelope(c, 403, err.message(), std::nullopt);
  // The error's text is dropped here, unlike for kNoPermission above. A caller that wants its
  // reason shown has to fail with kNoPermission.
  if (Is(err, kProhibited)) return c.Forbidden();
  // Refused encryption tokens.
  if (Is(err, kEncryptionSecurity)) return Envelope(c, 403, err.message(), std::nullopt);
  if (Is(err, pellix::database::kResourceNotFound)) return c.NotFound(err.message());
  if (Is(err, sd::kErrStoragePoolNotReady)) return Envelope(c, 403, err.message(), std::nullopt);
  // This refusal is told apart by its code, not by its text, which is the plain "Forbidden".
  if (Is(err, sd::kErrPoolStorageFound)) return Envelope(c, 403, "Forbidden", json::object{{"code", "E_POOL_READ_ONLY"}});
  // Any other refusal of the caller's request (a drive in the wrong state for it, one a
  // content copy holds) answers by its kind, in its own words; the rest is ours.
  if (const int status = pellix::http::StatusForError(err); status >= 400 && status < 500) {
    // Errors without a branch above end here when their kind maps to 400 through 499, for example
    // the kConflict failure of RejectDrivesWithActiveCopy. A new sentinel therefore needs a branch
    // only if its kind gives the wrong status or wording.
    return Envelope(c, status, err.message(), std::nullopt);
  }
  SendFailure(c, err);
}

// The signed-in caller as ParseAuthUser reads it: 403 "forbidden" without a user record,
// 403 "invalid auth user ID" for the empty record (no X-UserId, or an id the console does
// not resolve) and for an id that is no UUID.
std::optional<Uuid> Caller(Context& c) {
  // An empty result means the answer is already written, so the handlers return at once; sending
  // anything more would answer twice.
  auto user = api::ParseAuthUser(c);
  if (!user) return std::nullopt;
  return user->id;
}

// True for the empty string too, since find_first_not_of then finds nothing. "  " is blank and " a
// " is not. The text is only tested, never trimmed, so a name keeps its outer spaces.
bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The caller as the identity service knows it.
pellix::Status VerifyEncryptionAuth(const pellix::http::Request& r, const Deps& d, const std::string& pool_id) {
  // Checks the token of the request against the pool the encrypted drive is to live on. Each
  // refusal carries kEncryptionSecurity, which SendError turns into a 403 with the text given
  // here.
  std::string token = r.headers.Get("Authorization");
  // "Bearer " is seven characters: "Bearer abc" becomes "abc", and "Bearer " alone becomes empty
  // and is refused below. The prefix is matched with its exact letter case; a header without it is
  // taken whole as the token.
  if (token.size() > 6 && token.starts_with("Bearer ")) token.erase(0, 7);
  if (token.empty()) return pellix::Fail(pellix::Error(kEncryptionSecurity, "drive security: encryption; invalid encryption token"));
  // Fetched through the callback at each request, and either the callback or its result may be
  // null. Both cases end in a refusal, so no encrypted drive is begun without the encryption
  // service.
  std::shared_ptr<DriveEncryption> enc = d.encryption ? d.encryption() : nullptr;
  if (!enc) {
    return pellix::Fail(pellix::Error(kEncryptionSecurity, "drive security: encryption; drive encryption is not available"));
  }
  if (auto st = enc->VerifyAuth(pool_id, token); !st) {
    return pellix::Fail(pellix::Error(kEncryptionSecurity, "drive security: encryption; " + st.error().message()));
  }
  return pellix::Ok();
}

// Asks for one user directly, not through the cached list, so it can find a user the list does not
// hold yet; ReportMembers relies on that.
pellix::Result<model::TavosUser> IdentityUser(const Deps& d, const Uuid& id) {
  if (!d.identity) return pellix::Failf("no identity service");
  return d.identity->GetUser(tvorm::ToString(id));
}

// The identity service's users by id, through its cache.
pellix::Result<std::map<Uuid, model::TavosUser>> IdentityUsers(const Deps& d) {
  if (!d.identity) return pellix::Failf("no identity service");
  PX_ASSIGN_OR_RETURN(auto list, d.identity->GetAllUsersWithCache());
  std::map<Uuid, model::TavosUser> out;
  // A null list gives an empty map, not a failure. Should an id occur twice, emplace keeps the
  // first user.
  if (list) {
    for (const auto& u : *list) out.emplace(u.id, u);
  }
  return out;
}

// Reports the change of a drive's members; events never change an answer.
void ReportMembers(const Deps& d, const model::TavosUser& caller, const std::vector<model::Member>& before,
                   const model::SharedDrive& drive) {
  // Needs the member lists from before and after the change; the difference between them is what
  // gets reported. It is called after the answer is sent, so its failures are only logged.
  if (!d.events) return;
  std::map<Uuid, model::TavosUser> users;
  if (auto all = IdentityUsers(d); !all) {
    d.log->Error("get users from zulm-go err: {}", all.error());
  } else {
    // If the cached list failed, the map stays empty and the loop below asks for each member one
    // by one.
    users = std::move(*all);
  }
  // A user the cache does not hold yet (one just added to the console) is asked for
  // directly, so that every event names its member.
  const std::vector<model::Member> none;
  // Both lists are walked because a removed member stands only in the first and an added one only
  // in the second. The named empty vector keeps the pointer valid when the drive carries no
  // members.
  for (const auto* list : {&before, drive.members ? &*drive.members : &none}) {
    for (const auto& m : *list) {
      // A member found in both lists, or already in the cache, costs no further request.
      if (users.contains(m.user.id)) continue;
      if (auto u = IdentityUser(d, m.user.id)) {
        users.emplace(m.user.id, std::move(*u));
      } else {
        d.log->Warn("get user {} from zulm-go err: {}", tvorm::ToString(m.user.id), u.error());
      }
    }
  }
  ReportSharedDrivePermissionEvents(*d.events, GetUserNameRoles(users, before),
                                    GetUserNameRoles(users, drive.members.value_or(std::vector<model::Member>{})),
                                    caller, drive);
}


// A creation body after its shape was checked by BindCreate. The defaults are what an absent
// optional key means: no recycle bin, no explicit entries, not a duplicate. An empty security
// string means that none was asked.
struct CreateRequest {
  std::string name;
  std::int64_t quota = 0;
  std::vector<sd::MemberRole> members;
  std::string storage_pool_id;
  bool samba_recycle_enabled = false;
  std::string security;
  std::vector<model::SharedDriveGroup> groups;
  model::DriveProp prop;
  std::optional<json::value> worm;  // as sent; checked by ValidateCreate
  bool has_aces = false;
  boost::json::value aces;  // the "aces" of "acl" when it has any
  bool is_duplicate = false;
};

// Declared ahead because ValidateCreate calls it before its definition.
pellix::Status ValidateMembers(const pellix::Context& ctx, const Deps& d, const std::vector<sd::MemberRole>& members);

// Checks the shape only; what needs the database or other rules follows in ValidateCreate. The
// first problem found is the one reported, so a body lacking both name and quota is told about the
// name. Keys are matched exactly here, while BindBatch disregards letter case.
pellix::Result<CreateRequest> BindCreate(Context& c) {
  auto body = c.ReadJSON();
  if (!body || !body->is_object()) {
    return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid request body: not a JSON object"));
  }
  const json::value& v = *body;
  const json::object& o = v.as_object();
  auto bad = [](std::string_view why) {
    return pellix::Fail(pellix::Error(kInvalidRequestBody, fmt::format("invalid request body: {}", why)));
  };
  CreateRequest r;
  const auto* name = o.if_contains("name");
  if (name == nullptr || !name->is_string() || IsBlank(std::string(name->as_string()))) return bad("name is required");
  r.name = std::string(name->as_string());
  const auto* quota = o.if_contains("quota");
  // Only a whole number that fits 64 signed bits passes. 10.0 is parsed as a double, and "10" is a
  // string, so both are refused with the same message as a missing quota.
  if (quota == nullptr || !quota->is_int64()) return bad("quota is required");
  r.quota = quota->as_int64();
  // -1 is the one negative value let through; 0 and -2 are refused. The next check sets the top:
  // 2147483647 passes and 2147483648 does not.
  if (r.quota < -1 || r.quota == 0) return bad("quota must be -1 or above 0");
  if (r.quota > std::numeric_limits<std::int32_t>::max()) return bad("quota is too large");
  const auto* pool = o.if_contains("storagePoolId");
  if (pool == nullptr || !pool->is_string() || IsBlank(std::string(pool->as_string()))) {
    return bad("storagePoolId is required");
  }
  r.storage_pool_id = std::string(pool->as_string());
  const auto* members = o.if_contains("members");
  // The key must be there, but an empty list is accepted and makes a drive without direct members.
  if (members == nullptr || !members->is_array()) return bad("members is required");
  for (const auto& m : members->as_array()) {
    const auto* mo = m.if_object();
    const auto* id = mo ? mo->if_contains("id") : nullptr;
    const auto* role = mo ? mo->if_contains("role") : nullptr;
    if (id == nullptr || !id->is_string() || (role != nullptr && !role->is_string())) return bad("a member needs an id");
    auto uuid = tvorm::ParseUuid(id->as_string());
    if (!uuid) return bad("a member id is not a UUID");
    // A member without a role is kept with an empty one; nothing in this function gives it a
    // default.
    r.members.push_back({*uuid, role != nullptr ? std::string(role->as_string()) : std::string()});
  }
  // A value that is not a boolean is ignored and leaves the default false, whereas the text fields
  // below refuse a wrong kind.
  if (const auto* recycle = o.if_contains("sambaRecycleEnabled"); recycle != nullptr && recycle->is_bool()) {
    r.samba_recycle_enabled = recycle->as_bool();
  }
  // Returns false only for a value of the wrong kind. An absent key and null both leave the target
  // empty and count as fine, so the loop below can treat them as "not asked".
  auto text = [&](const char* key, std::string& out) -> bool {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string(v->as_string());
    return true;
  };
  // Pairs each key with the field it fills. Only security goes into the request itself; the other
  // four are the drive's dataset properties.
  for (auto [key, out] : {std::pair{"security", &r.security}, {"dataSync", &r.prop.data_sync},
                          {"recordSize", &r.prop.record_size}, {"compressionLevel", &r.prop.compression_level},
                          {"deduplication", &r.prop.deduplication}}) {
    if (!text(key, *out)) return bad(fmt::format("{} must be a string", key));
  }
  if (const auto* groups = o.if_contains("groups"); groups != nullptr && !groups->is_null()) {
    if (!groups->is_array()) return bad("groups must be a list");
    for (const auto& g : groups->as_array()) {
      const auto* go = g.if_object();
      const auto* id = go ? go->if_contains("id") : nullptr;
      const auto* role = go ? go->if_contains("role") : nullptr;
      // An id that is missing or not a string is turned into a failed result, so that it and an
      // unparsable UUID meet in the one test below.
      auto uuid = id != nullptr && id->is_string() ? tvorm::ParseUuid(id->as_string())
                                                   : pellix::Result<Uuid>(pellix::Fail(kInvalidRequestBody));
      if (!uuid || (role != nullptr && !role->is_string())) return bad("a group needs an id");
      r.groups.push_back({*uuid, role != nullptr ? std::string(role->as_string()) : std::string()});
    }
  }
  // Null counts as absent, so it asks for no retention. Any other value is kept as sent, even one
  // of the wrong kind, and is left for ValidateCreate to refuse.
  if (const auto* worm = o.if_contains("worm"); worm != nullptr && !worm->is_null()) r.worm = *worm;
  if (const auto* acl = o.if_contains("acl"); acl != nullptr && acl->is_object()) {
    const auto* aces = acl->as_object().if_contains("aces");
    // An empty list counts as no entries: "aces": [] then needs no advanced ACLs, and the drive
    // gets its permissions from the members' roles.
    r.has_aces = aces != nullptr && aces->is_array() && !aces->as_array().empty();
    if (r.has_aces) r.aces = *aces;
  }
  if (const auto* dup = o.if_contains("isDuplicate"); dup != nullptr && dup->is_bool()) r.is_duplicate = dup->as_bool();
  return r;
}

// The rules of a creation body beyond its shape: no manager among the members, known
// groups, valid drive properties and a valid retention configuration without the SMB
// recycle bin.
pellix::Result<std::optional<model::WormDriveConfig>> ValidateCreate(const pellix::Context& ctx, const Deps& d,
                                                                     const CreateRequest& r) {
  // The result has three outcomes: a failure, an empty optional for a drive without retention, and
  // a filled one for a WORM drive. The caller has to test both layers.
  PX_TRY(ValidateMembers(ctx, d, r.members));
  if (!r.groups.empty()) {
    PX_ASSIGN_OR_RETURN(auto conn, d.db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto known, tvorm::Pluck<std::string>(conn, "SELECT id::text FROM groups"));
    for (const auto& g : r.groups) {
      // Ids are compared as text. Postgres writes a uuid in lower case with hyphens, so the match
      // depends on ToString giving the same form. One unknown group refuses the whole creation.
      if (std::find(known.begin(), known.end(), tvorm::ToString(g.id)) == known.end()) {
        return pellix::Fail(pellix::Error(kInvalidGroupIDs));
      }
    }
  }
  if (auto st = r.prop.Validate(); !st) {
    // SendError has no branch for this sentinel, so its kind decides the status.
    return pellix::Fail(pellix::Error(kInvalidProperty, "invalid property: " + st.error().message()));
  }
  if (!r.worm) return std::optional<model::WormDriveConfig>();
  auto bad = [](const std::string& why) {
    return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid request body: " + why));
  };
  // Parsing settles the shape and Validate the values. Both failures are worded as an invalid
  // body, so the client gets a 400 with the reason.
  auto cfg = model::ParseWormDriveConfig(*r.worm);
  if (!cfg) return bad(cfg.error().message());
  if (auto st = cfg->Validate(); !st) return bad(st.error().message());
  if (r.samba_recycle_enabled) return bad("SMB Trash cannot be enabled on a WORM drive");
  return std::optional<model::WormDriveConfig>(std::move(*cfg));
}

pellix::Status CheckName(const Deps& d, const std::string& name) {
  // A share of such a name would become a section the file servers keep for themselves.
  if (sd::IsReservedShareName(name)) return pellix::Fail(kInvalidName);
  // Without a checker factory only the reserved names are refused. That test comes first, so it
  // holds in either case.
  if (!d.checkers) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto checker, d.checkers->Get(strchecker::kSharedDriveName));
  // A checker that fails to run is an error of its own and is passed on; only a clear "no" becomes
  // kInvalidName.
  PX_ASSIGN_OR_RETURN(bool ok, checker->Check(name));
  if (!ok) return pellix::Fail(kInvalidName);
  return pellix::Ok();
}

// A manager cannot be made a member of a shared drive.
pellix::Status ValidateMembers(const pellix::Context& ctx, const Deps& d, const std::vector<sd::MemberRole>& members) {
  // No members means nothing to look up, which spares the query.
  if (members.empty()) return pellix::Ok();
  std::vector<std::string> ids;
  for (const auto& m : members) ids.push_back(tvorm::ToString(m.id));
  // One query covers all the members: it counts the rows of the manager group whose user is among
  // the ids. A single hit refuses the whole list without saying which member it was.
  PX_ASSIGN_OR_RETURN(auto row, d.db->QueryRow(ctx,
                                               "SELECT count(*) FROM groups_users WHERE group_id = $1 "
                                               "AND user_id::text = ANY($2)",
                                               tvorm::ToString(model::kManagerGroupID), ids));
  if (row && (*row)[0].Int().value_or(0) > 0) {
    return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid request body: a manager cannot be a member"));
  }
  return pellix::Ok();
}

// Whether the requested members change the drive's set of administrators.
pellix::Result<bool> ChangesAdmins(const pellix::Context& ctx, const Deps& d, const Uuid& drive,
                                   const std::vector<sd::MemberRole>& members) {
  // Compares the users who now hold the admin role on the drive with those asked to hold it. Other
  // roles play no part, so moving a member from editor to viewer changes nothing here.
  PX_ASSIGN_OR_RETURN(auto conn, d.db->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto current,
                      tvorm::Pluck<std::string>(conn,
                                                "SELECT sur.user_id::text FROM shared_drives_users_roles AS sur "
                                                "INNER JOIN roles ON sur.role_id = roles.id "
                                                "WHERE sur.shared_drive_id = $1 AND roles.id = $2",
                                                tvorm::ToString(drive), tvorm::ToString(model::kAdminRoleID)));
  std::vector<std::string> asked;
  for (const auto& m : members) {
    if (m.role == "admin") asked.push_back(tvorm::ToString(m.id));
  }
  // Different sizes settle it at once. With equal sizes each asked id must be among the current
  // ones: now A and B, asked A and C gives true because C is missing, while asked B and A gives
  // false, since order does not count.
  if (asked.size() != current.size()) return true;
  for (const auto& a : asked) {
    if (std::find(current.begin(), current.end(), a) == current.end()) return true;
  }
  return false;
}

// The console owner's account and password that a deletion of drives with retention
// carries ("auth"); the password goes only to the identity service.
struct OwnerAuth {
  std::string account, password;
};

struct BatchRequest {
  std::string action;
  std::vector<std::string> names;
  std::optional<OwnerAuth> auth;
};

// {"action", "names", "auth"}, keys matched without regard to case (the last such key
// winning); a member of the wrong kind counts as absent, a name that is no text spoils
// the list.
pellix::Result<BatchRequest> BindBatch(Context& c) {
  auto body = c.ReadJSON();
  // Only a body that is no JSON object fails here. Because the decoding below is lenient, the
  // checks after it are what catch absent or mistyped members.
  if (!body || !body->is_object()) return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid request body"));
  BatchSharedDrivesReq b;
  (void)bodies::DecodeLenient(json::value(bodies::LastKeysWin(body->as_object())), b);
  BatchRequest req;
  req.action = b.action;
  req.names = b.names;
  if (b.auth) req.auth = OwnerAuth{b.auth->account, b.auth->password};
  // The order decides which message a body with several problems gets: first the action's
  // presence, then the names, then the action's value. An empty object is told about its action.
  if (IsBlank(req.action)) return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid request body: action"));
  if (req.names.empty()) return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid request body: names"));
  // Matched exactly, so "Delete" is refused. The rest of the batch code relies on just these three
  // values being left.
  if (req.action != "delete" && req.action != "activate" && req.action != "deactivate") {
    return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid drive operation: " + req.action));
  }
  return req;
}

// WormDeleteGate tells these three apart from other failures. A missing and a wrong credential end
// in the same answer there, while too many attempts gets its own.
inline constexpr pellix::Sentinel kOwnerAuthRequired{"owner authentication required", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kInvalidOwnerCredentials{"invalid owner credentials", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kTooManyAuthAttempts{"too many authentication attempts", pellix::Kind::kTooMany};

// Whether the credentials are the console owner's: an owner whose user name or e-mail
// address is the account (letter case aside), and a password the identity service
// accepts. The password is verified also when no owner matched, so both refusals take
// the same path.
pellix::Status CheckConsoleOwner(const zulmgo::Client& identity, const std::optional<OwnerAuth>& auth) {
  // Refused before the identity service is asked, so an incomplete pair never reaches the password
  // check.
  if (!auth || auth->account.empty() || auth->password.empty()) return pellix::Fail(kOwnerAuthRequired);
  PX_ASSIGN_OR_RETURN(auto users, identity.GetAllUsersWithCache());
  bool owner = false;
  if (users) {
    for (const auto& u : *users) {
      if (!u.IsOwner()) continue;
      using pellix::http::EqualFold;
      // With an account of "Admin", an owner named "admin" matches. Any of the three names will
      // do, and empty addresses are passed over.
      if (EqualFold(u.username, auth->account) || (!u.email.empty() && EqualFold(u.email, auth->account)) ||
          (!u.user_email.empty() && EqualFold(u.user_email, auth->account))) {
        owner = true;
      }
    }
  }
  auto verified = identity.VerifyUserPassword(auth->account, auth->password);
  // Tested before the owner match, so a throttled caller hears of the limit whether or not the
  // account is an owner's.
  if (!verified && pellix::Is(verified.error(), zulmgo::kTooManyRequests)) return pellix::Fail(kTooManyAuthAttempts);
  // Comes before the success below: a right password for an account that is not an owner's is
  // still refused.
  if (!owner) return pellix::Fail(kInvalidOwnerCredentials);
  if (verified) return pellix::Ok();
  if (pellix::Is(verified.error(), zulmgo::kInvalidUsernameOrPassword)) return pellix::Fail(kInvalidOwnerCredentials);
  // Neither a wrong password nor throttling, for example an identity service that cannot be
  // reached. The failure is passed on unchanged, and the gate answers it with 500 instead of
  // blaming the credentials.
  return verified;
}

// A WORM drive of the batch whose ledger is not rebuilt yet (after a start or a restore).
inline constexpr pellix::Sentinel kWormLedgerRebuilding{"worm ledger is rebuilding", pellix::Kind::kUnavailable};

// What keeps drives with retention from being deleted in a batch: compliance drives that
// still hold locked files or immutable snapshots, whatever credentials come, and
// enterprise drives without the console owner's credentials.
struct GateAnswer {
  int status = 0;  // 0: the batch goes on
  std::string message;
  json::object meta;
};
// Collects the WORM drives among the names, then checks the ledgers, the compliance locks and the
// owner's credentials, in that order. A GateAnswer with a status is a refusal to send as it
// stands, while a failed result means that the state could not be read.
pellix::Result<GateAnswer> WormDeleteGate(const pellix::Context& ctx, const Deps& d,
                                          const std::vector<std::string>& names, const std::optional<OwnerAuth>& auth) {
  struct Row {
    std::string name, id, mode;
  };
  std::vector<Row> worm;
  for (const auto& name : names) {
    auto drive = d.drives->GetSharedDrive(ctx, name);
    if (!drive || !drive->worm) continue;
    worm.push_back({name, tvorm::ToString(drive->id), drive->worm->mode});
  }
  // A batch without WORM drives ends here, so it needs neither credentials nor the ledger.
  if (worm.empty()) return GateAnswer{};
  // Until the ledger of every WORM drive named is rebuilt, its locks are not all known.
  for (const auto& w : worm) {
    // Checked for all the WORM drives before any lock is queried: a count taken from a half-built
    // ledger could miss locks and let a drive go.
    if (!api::WormLedgerReady(w.id)) return pellix::Fail(pellix::Error(kWormLedgerRebuilding));
  }
  PX_ASSIGN_OR_RETURN(auto conn, d.db->Acquire(ctx));
  json::array enterprise;
  for (const auto& w : worm) {
    if (w.mode == model::kWormModeCompliance) {
      // A lock without an expiry counts as held for good. A file whose expires_at passed a minute
      // ago no longer holds the drive, while one with NULL or a time still to come does. Snapshots
      // are judged the same way from their JSON fields.
      PX_ASSIGN_OR_RETURN(auto held,
                          tvorm::Pluck<bool>(conn,
                                             "SELECT EXISTS (SELECT 1 FROM worm_files WHERE drive_id = $1::uuid "
                                             "AND lock_status IN ('immutable', 'appendOnly') "
                                             "AND (expires_at IS NULL OR expires_at > now())) OR EXISTS (SELECT 1 "
                                             "FROM shared_drive_snapshots WHERE shared_drive_id = $1::uuid "
                                             "AND worm->>'lockKind' = 'immutable' AND (worm->>'expiresAt' IS NULL "
                                             "OR (worm->>'expiresAt')::timestamptz > now()))",
                                             w.id));
      if (!held.empty() && held.front()) {
        // The first compliance drive with a lock refuses the whole batch. The password has not
        // been looked at by then, so such a batch uses up no authentication attempt.
        return GateAnswer{403,
                          fmt::format("compliance WORM drive {:?} still contains locked files and cannot be deleted",
                                      w.name),
                          json::object{{"code", "E_WORM_COMPLIANCE_LOCKED"}}};
      }
    } else if (w.mode == model::kWormModeEnterprise) {
      // Only gathered here, so that one check of the credentials after the loop covers all the
      // enterprise drives and a refusal can name them all.
      enterprise.push_back(json::string(w.name));
    }
  }
  if (enterprise.empty()) return GateAnswer{};
  // Without an identity service the check counts as failed, so enterprise drives cannot be deleted
  // then.
  auto owner = d.identity ? CheckConsoleOwner(*d.identity, auth) : pellix::Status(pellix::Failf("no identity service"));
  if (!owner) {
    d.log->Warn("security audit: worm delete owner re-auth failed: {}", owner.error());
    // The list is moved away only on this path, which returns in each branch; the success log
    // below still finds it filled.
    json::object meta{{"failedNames", std::move(enterprise)}};
    if (pellix::Is(owner.error(), kTooManyAuthAttempts)) {
      meta["code"] = "AUTHENTICATION_RATE_LIMITED";
      return GateAnswer{403, "too many attempts, try again later", std::move(meta)};
    }
    // Both cases get the same text and code, so the answer does not tell whether the account, the
    // password or the whole "auth" was at fault.
    if (pellix::Is(owner.error(), kInvalidOwnerCredentials) || pellix::Is(owner.error(), kOwnerAuthRequired)) {
      meta["code"] = "AUTHENTICATION_FAILED_INVALID_CREDENTIALS";
      return GateAnswer{403, "invalid console owner credentials", std::move(meta)};
    }
    meta["code"] = "ErrInternalServerError";
    return GateAnswer{500, "internal server error", std::move(meta)};
  }
  d.log->Info("security audit: worm delete owner re-auth succeeded, drives {}", json::serialize(enterprise));
  return GateAnswer{};
}

// Null stands for "no properties to set". The value is otherwise copied to the heap, because the
// drive service takes it as a shared pointer.
std::shared_ptr<const drive_config::client::Prop> PropOf(const model::DriveProp& p) {
  auto prop = tvdc::helper::ClientProp(p);
  if (!prop) return nullptr;
  return std::make_shared<const drive_config::client::Prop>(*prop);
}

// The dataset properties of a new drive: compression "default" when none is given.
std::shared_ptr<const drive_config::client::Prop> CreationProp(const model::DriveProp& asked) {
  // The default goes in only when IsZero holds for the asked set as a whole. Any other set is
  // passed on as it came, with no compression filled in.
  return PropOf(asked.IsZero() ? model::DriveProp{.compression_level = "default"} : asked);
}

pellix::Result<json::value> Detail(const model::SharedDrive& drive) {
  // Works on a copy, so that the status filled in for an empty one does not reach the caller's
  // record, which later serves for the events.
  model::SharedDrive d = drive;
  if (d.encryption_status.empty()) d.encryption_status = std::string(model::kEncryptionUnencrypted);
  PX_ASSIGN_OR_RETURN(json::value v, d.ToDetail());
  if (v.is_object()) {
    // Replaces the members ToDetail wrote by the Object form of each. Without loaded members the
    // key stays as ToDetail left it.
    if (d.members) {
      json::array members;
      for (const auto& m : *d.members) members.push_back(m.Object());
      v.as_object()["members"] = std::move(members);
    }
  }
  return v;
}

// The daemon's own error body, for the refusals that carry a code.
void CodedError(Context& c, int status, std::string_view msg, std::string_view code) {
  c.JSON(status, json::value(json::object{{"err", json::object{{"msg", msg}, {"code", code}}}}));
}

// The detail form with whether the drive's permissions can be managed now.
pellix::Result<json::value> DetailWithCapabilities(const model::SharedDrive& drive,
                                                   const drivesapi::CapabilityResolver& resolver) {
  PX_ASSIGN_OR_RETURN(json::value v, Detail(drive));
  // The capabilities are added as a key, which needs an object; another kind is reported as a
  // failure of ours.
  if (!v.is_object()) return pellix::Failf("shared drive payload is {}, want map", json::to_string(v.kind()));
  v.as_object()["capabilities"] =
      resolver.Resolve(drive.type, drive.status, tvorm::ToString(drive.id), drive.storage_pool_id).Object();
  return v;
}

// Everything that can refuse the request runs before Create. After it, ACL failures are only
// logged, and a failed start of the encryption removes the drive again. The body is checked before
// the caller's rank, so a caller who is no manager gets a 400 for a malformed body and a 403 only
// for a good one.
void CreateSharedDrive(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  auto req = BindCreate(c);
  if (!req) {
    d.log->Warn("bind body err: {}", req.error());
    return SendError(c, req.error());
  }
  d.log->Info("create shared drive {} by {}", req->name, tvorm::ToString(*caller));
  if (auto st = CheckName(d, req->name); !st) {
    d.log->Warn("check shared drive name err: {}", st.error());
    return SendError(c, st.error());
  }
  auto worm = ValidateCreate(c.Req.ctx, d, *req);
  if (!worm) {
    d.log->Warn("validate req err: {}", worm.error());
    return SendError(c, worm.error());
  }
  auto manager = utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(*caller));
  if (!manager) {
    // The answer is written first because LogAnswered is handed the response along with the
    // failure. The other error paths keep the same order.
    SendError(c, manager.error());
    return api::LogAnswered(*d.log, c.Resp, "check manager in db err: {}", manager.error());
  }
  if (!*manager) {
    d.log->Warn("shared drive creation prohibited, not manager: {}", tvorm::ToString(*caller));
    return SendError(c, kProhibited);
  }
  // The full user record is needed below for IsOwner, for EncryptDrive and as the actor in the
  // events; the caller's id alone is not enough.
  auto admin = IdentityUser(d, *caller);
  if (!admin) {
    SendError(c, admin.error());
    return api::LogAnswered(*d.log, c.Resp, "get admin from zulm-go err: {}", admin.error());
  }
  if (req->security == "encryption") {
    // Being a manager, checked above, is not enough for an encrypted drive or, further down, for a
    // WORM drive: both are kept for the console's owner. A request for both has to pass both
    // blocks.
    if (!admin->IsOwner()) {
      d.log->Warn("shared drive with security encryption creation prohibited, not console owner: {}",
                  tvorm::ToString(*caller));
      return SendError(c, pellix::Error(kNoPermission, "no permission: operation is restricted to owner only"));
    }
    if (auto st = VerifyEncryptionAuth(c.Req, d, req->storage_pool_id); !st) {
      SendError(c, st.error());
      return api::LogAnswered(*d.log, c.Resp, "sharedDriveAPI.createSharedDrive: verify encryption auth: {}", st.error());
    }
  }
  if (*worm) {
    if (!admin->IsOwner()) {
      d.log->Warn("worm drive creation prohibited, not console owner: {}", tvorm::ToString(*caller));
      return SendError(c, pellix::Error(kNoPermission, "no permission: operation is restricted to owner only"));
    }
    // A missing callback counts as unsupported, so retention is never promised without a positive
    // answer.
    if (!d.worm_supported || !d.worm_supported()) {
      d.log->Warn("worm drive creation rejected, unsupported on this device: {}", tvorm::ToString(*caller));
      return CodedError(c, 400, "WORM is not supported on this device", "E_WORM_UNSUPPORTED");
    }
  }
  // Explicit entries need advanced ACLs on; they are checked before anything is made.
  std::shared_ptr<tavix::acl::CoreService> acl = d.acl ? d.acl() : nullptr;
  bool acl_on = false;
  if (acl) {
    // A state that cannot be read stops the creation. Taking it for "off" could make the drive
    // with the wrong advanced_acl setting.
    auto on = acl->ACLEnabled(c.Req.ctx);
    if (!on) {
      SendError(c, on.error());
      return api::LogAnswered(*d.log, c.Resp, "sharedDriveAPI.createSharedDrive: read acl service state: {}", on.error());
    }
    acl_on = *on;
  }
  std::optional<std::vector<tavix::acl::ntacl::ACE>> explicit_aces;
  if (req->has_aces) {
    if (!acl_on) return CodedError(c, 422, "Advanced ACL is not enabled", "ACL_NOT_ENABLED");
    auto rows = api::acl::ParseACEWrites(req->aces);
    // A parse failure is carried into the same result type as a conversion failure, so one mapping
    // below turns either into its status, message and code.
    auto converted = rows ? api::acl::ConvertACLACEs(c.Req.ctx, *acl, *rows, d.log)
                          : pellix::Result<std::vector<tavix::acl::ntacl::ACE>>(pellix::Fail(rows.error()));
    if (!converted) {
      const api::acl::HTTPErr e = api::acl::ACLErrToHTTPErr(converted.error());
      return CodedError(c, e.status, e.message, e.code);
    }
    explicit_aces = std::move(*converted);
  }
  // The members' names for the reports come from this list: without it nothing is created.
  if (auto users = IdentityUsers(d); !users) {
    SendError(c, users.error());
    return api::LogAnswered(*d.log, c.Resp, "get users from zulm-go err: {}", users.error());
  }
  sd::CreateOptions o;
  o.name = req->name;
  o.quota = req->quota;
  o.members = req->members;
  o.create_tvdc_drive = true;
  o.storage_pool_id = req->storage_pool_id;
  o.groups = req->groups;
  o.prop = CreationProp(req->prop);
  // Copied, not moved: the optional is asked again after the creation to choose the events.
  o.worm = *worm;
  o.samba_recycle_enabled = req->samba_recycle_enabled;
  // Set from the service's state, not from the body, so a drive follows the ACL setting even when
  // no explicit entries were sent.
  o.advanced_acl = acl_on;
  auto created = d.drives->Create(c.Req.ctx, o);
  if (!created) {
    d.log->Warn("create shared drive err (pool {}): {}", req->storage_pool_id, created.error());
    return SendError(c, created.error());
  }
  if (acl) {
    // Explicit entries take the place of the projection from roles. Without them ProjectDrive runs
    // whenever the service is there, whether or not acl_on is set.
    bool project = !explicit_aces;
    if (explicit_aces) {
      if (auto st = acl->SetRootDACL(c.Req.ctx, created->id, std::move(*explicit_aces)); !st) {
        d.log->Warn("sharedDriveAPI.createSharedDrive: set explicit ACL for drive {}: {}, continuing",
                    tvorm::ToString(created->id), st.error());
        // The root must not stay as the folder was made: the members' roles stand in.
        project = true;
      }
    }
    if (project) {
      // The drive exists by now, so a failed projection is logged and the creation still answers
      // 201.
      if (auto st = acl->ProjectDrive(c.Req.ctx, created->id); !st) {
        d.log->Warn("sharedDriveAPI.createSharedDrive: project ACL for drive {}: {}, continuing",
                    tvorm::ToString(created->id), st.error());
      }
    }
  }
  // Asked encrypted: the run starts now; a drive whose run cannot start goes again.
  if (req->security == "encryption") {
    std::shared_ptr<DriveEncryption> enc = d.encryption ? d.encryption() : nullptr;
    // The run needs the id and pool of the created drive, so it cannot start earlier. The service
    // is fetched again and may be gone since the token was verified; that counts as a failed
    // start.
    auto st = enc ? enc->EncryptDrive(c.Req.ctx, *admin, created->storage_pool_id, tvorm::ToString(created->id))
                  : pellix::Status(pellix::Failf("drive encryption is not available"));
    // The drive is taken out of service before it is deleted. The results of both calls are
    // dropped, because the client is to hear why the encryption failed; that reason goes out as a
    // 403.
    if (!st) {
      (void)d.drives->OperateSharedDrives(c.Req.ctx, "deactivate", {created->name});
      (void)d.drives->Delete(c.Req.ctx, *created);
      SendError(c, pellix::Error(kEncryptionSecurity, st.error().message() + "\ndrive security: encryption"));
      return api::LogAnswered(*d.log, c.Resp, "sharedDriveAPI.createSharedDrive: failed to encrypt drive: {}", st.error());
    }
  }
  // Read again so that the answer shows the members and the encryption state after the steps
  // above. If that read fails, the record from Create stands in, since the drive is there either
  // way.
  auto got = d.drives->GetSharedDrive(c.Req.ctx, created->name, {.with_members = true, .with_encryption = true});
  const model::SharedDrive& drive = got ? *got : *created;
  auto detail = Detail(drive);
  if (!detail) return SendError(c, detail.error());
  Single(c, 201, std::move(*detail));
  if (!d.events) return;
  // An ordinary drive reports "added" and then its members. A WORM drive reports its members and
  // then "worm-added", unless the body marked it as a duplicate, in which case only the members
  // are reported.
  if (!*worm) {
    auto [legacy, catalogue] = SharedDriveEvents("added", *admin, drive);
    d.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
  }
  // The empty list stands for the time before the creation, so that all the drive's members count
  // as new.
  ReportMembers(d, *admin, {}, drive);
  if (*worm && !req->is_duplicate) {
    auto [legacy, catalogue] = SharedDriveEvents("worm-added", *admin, drive);
    d.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
  }
}

// The first such key decides: with includeNFSIsolated=false&includeNFSIsolated=true the answer is
// false. The value is percent-decoded and must be exactly "true"; "1", "TRUE" and a query that
// does not parse all give false.
bool IncludeNFSIsolated(const pellix::http::Request& r) {
  auto params = boost::urls::parse_query(r.raw_query);
  if (!params) return false;
  for (const auto& p : *params) {
    if (p.key == "includeNFSIsolated") return p.value.decode() == "true";
  }
  return false;
}

void GetSharedDrives(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get shared drives by user {}", tvorm::ToString(*caller));
  // No permission is asked for drive by drive here; the caller's id goes into the query options
  // instead, so it must not be left out.
  auto list = d.drives->GetSharedDrives(c.Req.ctx, {.user_id = *caller,
                                                    .with_usage = true,
                                                    .with_members = true,
                                                    .with_encryption = true,
                                                    .with_groups = true,
                                                    .include_nfs_isolated = IncludeNFSIsolated(c.Req),
                                                    .with_snapshot = true,
                                                    .with_remote_backup = true});
  if (!list) {
    SendError(c, list.error());
    return api::LogAnswered(*d.log, c.Resp, "get shared drives err: {}", list.error());
  }
  json::array data;
  // One resolver serves the whole list, so all the drives are judged with the same ACL service and
  // pool source.
  const drivesapi::CapabilityResolver resolver(d.pools, d.log, d.acl ? d.acl() : nullptr, c.Req.ctx);
  for (const auto& drive : *list) {
    auto v = DetailWithCapabilities(drive, resolver);
    // One drive that cannot be rendered fails the whole list, so the client never gets a shortened
    // one that looks complete.
    if (!v) return SendError(c, v.error());
    data.push_back(std::move(*v));
  }
  resp::Collection r;
  r.type = resp::kCollection;
  r.total = static_cast<std::uint32_t>(data.size());
  r.data = std::move(data);
  c.JSON(200, std::move(r));
}

// Three results to tell apart: empty means that the answer is sent, false means refused but not
// answered yet, and true means allowed. Callers test the optional before its value.
std::optional<bool> HasPermissions(Context& c, const Deps& d, const std::string& name, const Uuid& caller,
                                   std::span<const model::Permission> perms) {
  if (!d.identity) {
    SendError(c, pellix::Error("no identity service"));
    return std::nullopt;
  }
  auto ok = utils::CheckSharedDrivePermission(c.Req.ctx, *d.db, *d.identity, name, {}, perms, caller);
  if (!ok && pellix::Is(ok.error(), pellix::kNotFound)) {
    // A fresh error is made, so the 404 carries the general text and not the details of the
    // lookup.
    SendError(c, pellix::Error(pellix::database::kResourceNotFound));
    return std::nullopt;
  }
  if (!ok) {
    d.log->Error("check permission err: {}", ok.error());
    // Goes to SendFailure, not SendError: a check that could not be made answers 500 or 503 and is
    // not dressed up as the caller's mistake.
    SendFailure(c, ok.error());
    return std::nullopt;
  }
  return *ok;
}

// The caller's permission on the drive: nullopt when answered already.
std::optional<bool> HasPermission(Context& c, const Deps& d, const std::string& name, const Uuid& caller,
                                  const model::Permission& perm) {
  const model::Permission perms[] = {perm};
  return HasPermissions(c, d, name, caller, perms);
}

void GetSharedDrive(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string name = c.Req.vars["sharedDriveName"];
  d.log->Info("get shared drive: {}, userId: {}", name, tvorm::ToString(*caller));
  // A name without a drive has been answered with 404 inside HasPermission; the Forbidden below is
  // for a drive that exists but may not be viewed.
  auto ok = HasPermission(c, d, name, *caller, model::kPermissionViewFiles);
  if (!ok) return;
  if (!*ok) return c.Forbidden();
  auto got = d.drives->GetSharedDrive(
      c.Req.ctx, name,
      {.user_id = *caller, .with_usage = true, .with_members = true, .with_encryption = true, .with_groups = true});
  if (!got) {
    SendError(c, got.error());
    return api::LogAnswered(*d.log, c.Resp, "get shared drive [{}] err: {}", name, got.error());
  }
  auto v = DetailWithCapabilities(
      *got, drivesapi::CapabilityResolver(d.pools, d.log, d.acl ? d.acl() : nullptr, c.Req.ctx));
  if (!v) return SendError(c, v.error());
  Single(c, 200, std::move(*v));
}

inline constexpr std::string_view kWormSingleDeleteRefused =
    "WORM drives must be deleted through the batch delete endpoint with console owner authentication";

// Refuses shared drives that a drive content copy reads or writes: they may be neither
// deactivated nor deleted until it ends. Names that name no drive pass.
pellix::Status RejectDrivesWithActiveCopy(const pellix::Context& ctx, const Deps& d,
                                          const std::vector<std::string>& names) {
  // Without the callback no drive is refused. With it, the first drive that is busy refuses the
  // whole list, and the message names that drive.
  if (!d.copy_running) return pellix::Ok();
  for (const auto& name : names) {
    auto drive = d.drives->GetSharedDrive(ctx, name);
    if (!drive) continue;
    if (d.copy_running(tvorm::ToString(drive->id))) {
      return pellix::Fail(pellix::Error(
          pellix::Kind::kConflict,
          fmt::format("drive \"{}\" has an in-progress content copy and cannot be deactivated or deleted", name)));
    }
  }
  return pellix::Ok();
}

// The permission comes first, then the refusal of WORM drives, the user lookups and the copy gate,
// and only then the deletion. Nothing is removed until all of them pass.
void DeleteSharedDrive(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string name = c.Req.vars["sharedDriveName"];
  d.log->Info("delete shared drive {} by {}", name, tvorm::ToString(*caller));
  auto ok = HasPermission(c, d, name, *caller, model::kPermissionDeleteDrive);
  if (!ok) return;
  if (!*ok) {
    d.log->Warn("shared drive deletion prohibited: {}", name);
    return SendError(c, kProhibited);
  }
  // Drives with retention go only through the batch deletion, which asks for the console
  // owner's credentials. A drive that does not load is left to the deletion to answer.
  if (auto drive = d.drives->GetSharedDrive(c.Req.ctx, name); drive && drive->worm) {
    d.log->Warn("worm delete gate: single-endpoint delete of WORM drive \"{}\" refused", name);
    return Envelope(c, 403, std::string(kWormSingleDeleteRefused), std::nullopt);
  }
  auto admin = IdentityUser(d, *caller);
  if (!admin) {
    SendError(c, admin.error());
    return api::LogAnswered(*d.log, c.Resp, "get admin from zulm-go err: {}", admin.error());
  }
  // The list itself is not kept. The call makes sure, before anything is deleted, that the
  // identity service can supply the names for the reports.
  if (auto users = IdentityUsers(d); !users) {
    SendError(c, users.error());
    return api::LogAnswered(*d.log, c.Resp, "get users from zulm-go err: {}", users.error());
  }
  if (auto gate = RejectDrivesWithActiveCopy(c.Req.ctx, d, {name}); !gate) {
    d.log->Warn("content-copy gate: {}", gate.error());
    return SendError(c, gate.error());
  }
  // Only the name goes in. The same record is read again after Delete for the members and the
  // event, so it must stay alive and must not be replaced by a temporary.
  model::SharedDrive rec;
  rec.name = name;
  if (auto st = d.drives->Delete(c.Req.ctx, rec); !st) {
    SendError(c, st.error());
    return api::LogAnswered(*d.log, c.Resp, "delete shared drive err: {}", st.error());
  }
  c.Ok();
  if (!d.events) return;
  const auto former = rec.members.value_or(std::vector<model::Member>{});
  model::SharedDrive gone = rec;
  // An empty list set against the former members makes each of them count as removed. The copy
  // keeps rec itself intact for the "deleted" event below.
  gone.members = std::vector<model::Member>{};
  ReportMembers(d, *admin, former, gone);
  auto [legacy, catalogue] = SharedDriveEvents("deleted", *admin, rec);
  d.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
}

// Batch activation, deactivation and deletion by a manager.
void OperateBatchSharedDrives(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  // The rank is checked before the body is read, so a caller who is no manager gets 403 whatever
  // was sent. This is the reverse of the order in CreateSharedDrive.
  auto manager = utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(*caller));
  if (!manager) return SendError(c, manager.error());
  if (!*manager) return c.Forbidden();
  auto req = BindBatch(c);
  if (!req) {
    d.log->Warn("{}", req.error());
    return c.BadRequest(req.error());
  }
  auto admin = IdentityUser(d, *caller);
  if (!admin) {
    SendError(c, admin.error());
    return api::LogAnswered(*d.log, c.Resp, "get admin from zulm-go err: {}", admin.error());
  }
  // Only a deletion asks for the owner's credentials; activating or deactivating a WORM drive
  // passes without them.
  if (req->action == "delete") {
    auto blocked = WormDeleteGate(c.Req.ctx, d, req->names, req->auth);
    if (!blocked) {
      // Both cases answer 503, because a state that cannot be read must not let a deletion
      // through. Only the log differs: a rebuild is expected and gets a warning, anything else an
      // error.
      if (pellix::Is(blocked.error(), kWormLedgerRebuilding)) {
        d.log->Warn("worm delete gate: worm ledger rebuilding, refusing delete");
      } else {
        d.log->Error("worm delete gate: load worm states: {}", blocked.error());
      }
      return Envelope(c, 503, "worm status unavailable, try again later",
                      json::object{{"code", "ErrServiceUnavailable"}});
    }
    if (blocked->status != 0) {
      d.log->Warn("worm delete gate: {}", blocked->message);
      return Envelope(c, blocked->status, blocked->message, blocked->meta);
    }
  }
  if (req->action == "deactivate" || req->action == "delete") {
    // Runs after the WORM gate and for all names before any drive is touched, so one busy drive
    // stops the batch as a whole. Activation is not held back by a copy.
    if (auto gate = RejectDrivesWithActiveCopy(c.Req.ctx, d, req->names); !gate) {
      d.log->Warn("content-copy gate: {}", gate.error());
      return Envelope(c, 409, gate.error().message(), std::nullopt);
    }
  }
  auto result = d.drives->OperateSharedDrives(c.Req.ctx, req->action, req->names);
  if (!result.status) {
    // Names that name no drive, or drives in a state that refuses the action, are the
    // caller's mistake; any other failure among them is ours.
    const int status = api::BatchFailureStatus(result.status.error());
    // A status below 500 is the caller's mistake and is logged as a warning, so that errors in the
    // log point to failures of ours.
    if (status >= 500) {
      d.log->Error("operate shared drives err: {}", result.status.error());
    } else {
      d.log->Warn("operate shared drives err: {}", result.status.error());
    }
    // The client gets the names that failed, to tell them from the rest of the batch. This path
    // returns before the events, which go out only when the whole batch succeeded.
    json::array failed;
    for (const auto& n : result.failed) failed.push_back(json::string(n));
    return Envelope(c, status, result.status.error().message(), json::object{{"failedNames", std::move(failed)}});
  }
  c.Ok();
  if (!d.events) return;
  // BindBatch lets three actions through, so the last branch can only be "delete". A new action
  // would be reported as "deleted" unless it is added here.
  const std::string what = req->action == "activate" ? "activated" : req->action == "deactivate" ? "deactivated" : "deleted";
  for (const auto& drive : result.done) {
    auto [legacy, catalogue] = SharedDriveEvents(what, *admin, drive);
    d.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
  }
}

}  // namespace internal

using namespace internal;

// Builds the table once; each route calls a plain function with the request and the shared
// collaborators. Handlers must keep state of a single request out of Deps, which they all see as
// const.
std::vector<NamedRoute> SharedDriveRoutes(std::shared_ptr<const Deps> deps) {
  // Checked before any route exists, so that missing collaborators show when the table is built
  // and not at the first request.
  pellix::MustHave(deps->Check());
  // The shared pointer is captured by value in each handler, so the collaborators live as long as
  // any route does, even after the caller has dropped its own pointer.
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  std::vector<NamedRoute> routes = {
      {"createSharedDrive", {"POST", "/v1/shared", bind(CreateSharedDrive), false}},
      {"getSharedDrives", {"GET", "/v1/shared", bind(GetSharedDrives), false}},
      {"getSharedDrive", {"GET", "/v1/shared/{sharedDriveName}", bind(GetSharedDrive), false}},
      {"editSharedDrive", {"PATCH", "/v1/shared/{sharedDriveName}", bind(EditSharedDrive), false}},
      {"deleteSharedDrive", {"DELETE", "/v1/shared/{sharedDriveName}", bind(DeleteSharedDrive), false}},
      {"operateBatchSharedDrives",
       {"POST", "/v1/systems/storage/shared/batch-operation", bind(OperateBatchSharedDrives), false}},
  };
  // The routes for a user's drives share the same Deps and follow the ones above in the table.
  for (auto& r : UserSharedDriveRoutes(deps)) routes.push_back(std::move(r));
  return routes;
}

}  // namespace tavix::api::shareddrive
