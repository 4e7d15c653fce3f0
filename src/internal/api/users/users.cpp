/*
 * Serves the HTTP routes for users, invitations, account activation and storage profiles. Routes
 * binds each path to a Handler method; the handlers share one constant Handler and its
 * dependencies and keep no request state in it. A user is spread over a database row, a record in
 * the identity service and a file server account, so handlers read both records, merge them and
 * write to the stores in a deliberate order. Bodies pass through BindCreate or BindChange, or
 * BodyObject and TextRule, before use. Invitations and activation meet in the row's invitation
 * stamp, which a link's token must match.
 */
#include "internal/api/users/users.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "internal/api/bodydecode.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/users/answers.h"
#include "internal/api/users/requests.h"
#include "internal/systemevent/builders.h"
#include "internal/tvpath/drivepath.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::users {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using pellix::http::router::Context;
using model::Uuid;

// The failures the users routes answer by identity.
inline constexpr pellix::Sentinel kInvalidName{"invalid name", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidPassword{"invalid password", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidGroupIDs{"invalid group ids"};
// Sent to the client in place of a cause that goes to the log, so details of the database or the
// services stay out of the answer.
inline constexpr pellix::Sentinel kInternal{"internal error"};
// Raised by ActivationUser when the user no longer has to change the password; ActivationError
// answers it with 403 and a code of its own.
inline constexpr pellix::Sentinel kActivatedAlready{"user activated already"};

namespace {

// Takes lower-case hex only, and the fourth group has to begin with 8, 9, a or b. The nil UUID
// therefore does not fit, nor does a word such as "me".
constexpr std::string_view kUUIDPattern = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
constexpr std::string_view kInvitationSubject = "UserInvitation";
// Three days, which is 259200 seconds. A newer invitation or a password set by a manager can end a
// link sooner.
constexpr std::chrono::seconds kInvitationLifetime{72 * 3600};
// 10 << 20 is 10485760 bytes, or 10 MiB. A picture of exactly this size is still accepted.
constexpr std::uint64_t kMaxAvatarBytes = 10 << 20;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The access failure ("access prohibited") and the user-name failure ("username update
// prohibited") both wrap "prohibited".
pellix::Error AccessFailure() { return pellix::Error(kProhibited, "access prohibited"); }
pellix::Error UsernameFailure() { return pellix::Error(kProhibited, "username update prohibited"); }

// ---- request bodies -------------------------------------------------------------------


// The rules of a text member once the record holds it; `present` tells whether the key
// was there (null counts as absent). A text with a NUL ("\u0000") is refused: no name,
// password or address of the identity service, the users table or the file server can
// hold one. `not_blank`: a text that is there must not be blank.
pellix::Status TextRule(const json::object& o, std::string_view key, const std::string& value, bool not_blank,
                        bool* present = nullptr) {
  // Presence is read from the raw object, because the decoded record holds an empty text both for
  // an absent key and for one sent as "".
  const bool here = bodies::Has(o, key);
  if (present != nullptr) *present = here;
  if (!here) return pellix::Ok();
  // Comes before the blank rule and applies whatever not_blank says, so even the optional address
  // fields cannot carry a NUL further.
  if (value.find('\0') != std::string::npos) return pellix::Failf("json: {} holds a NUL character", key);
  if (not_blank && pellix::http::router::IsBlank(value)) return pellix::Failf("{} must not be blank", key);
  return pellix::Ok();
}

// Valid JSON that is an array, a number or a text fails here, so the callers can look up keys
// without checking the type again.
pellix::Result<json::object> BodyObject(Context& c) {
  PX_ASSIGN_OR_RETURN(json::value body, c.ReadJSON());
  if (!body.is_object()) return pellix::Failf("json: the body is no object");
  return std::move(body.as_object());
}

// Wraps the cause in the sentinel that SendUserError and ActivationError answer with 400. The
// cause's text reaches the client, so binding failures should be worded for the person who sent
// the body.
pellix::Error BadBody(const pellix::Error& cause) {
  return pellix::Error(kInvalidRequestBody, "invalid request body: " + cause.message());
}

// The checked form of a create body: ids are parsed, and the two flags say whether a name or
// password was sent. BindCreate fills it, ValidateCreate applies the rules across fields, and
// ToUser turns it into the user record.
struct CreateRequest {
  std::string avatar, username, password, first_name, last_name, email, employee_number;
  bool has_username = false, has_password = false;
  bool must_change_password = false;
  std::int64_t onboard_time = 0;
  // nullopt when the body has no group list; an empty list stays an engaged, empty value.
  std::optional<std::vector<Uuid>> group_ids;
  std::int64_t quota = 0;
  std::vector<model::UserSharedDrive> shared_drives;
};

// Takes a JSON value and reports a wrong type and a malformed text separately. Callers that
// already hold a string wrap it in a json::value to use the same checks and messages.
pellix::Result<Uuid> UuidOf(const json::value& v) {
  if (!v.is_string()) return pellix::Failf("json: an id is no text");
  auto id = tvorm::ParseUuid(std::string(v.as_string()));
  if (!id) return pellix::Failf("json: {} is no UUID", std::string(v.as_string()));
  return *id;
}

// Checks the fields one after another, and the first failure ends the binding, so a body with
// several mistakes gets a message for just one of them. Rules that need the string checkers or
// compare fields are left to ValidateCreate.
pellix::Result<CreateRequest> BindCreate(Context& c) {
  PX_ASSIGN_OR_RETURN(auto o, BodyObject(c));
  CreateUserReq b;
  PX_TRY(bodies::Decode(o, b));
  CreateRequest r;
  PX_TRY(TextRule(o, "avatar", b.avatar, false));
  r.avatar = b.avatar;
  PX_TRY(TextRule(o, "username", b.username, true, &r.has_username));
  r.username = b.username;
  PX_TRY(TextRule(o, "password", b.password, true, &r.has_password));
  r.password = b.password;
  PX_TRY(TextRule(o, "firstName", b.firstName, true));
  PX_TRY(TextRule(o, "lastName", b.lastName, true));
  r.first_name = b.firstName;
  r.last_name = b.lastName;
  // TextRule lets an absent name pass, so a body without both names gets through the two calls
  // above and is caught here.
  if (r.first_name.empty() && r.last_name.empty()) return pellix::Failf("firstName or lastName is required");
  PX_TRY(TextRule(o, "email", b.email, false));
  r.email = b.email;
  PX_TRY(TextRule(o, "employeeNumber", b.employeeNumber, false));
  r.employee_number = b.employeeNumber;
  r.must_change_password = b.mustChangePassword;
  r.onboard_time = b.onboardTime;
  if (b.groupIds) {
    r.group_ids.emplace();
    for (const auto& text : *b.groupIds) {
      PX_ASSIGN_OR_RETURN(auto id, UuidOf(json::value(text)));
      r.group_ids->push_back(id);
    }
  }
  if (b.storageProfile) r.quota = b.storageProfile->quota;
  for (const auto& e : b.sharedDrives) {
    if (e.id.empty()) return pellix::Failf("sharedDrives: id is required");
    PX_ASSIGN_OR_RETURN(auto drive, UuidOf(json::value(e.id)));
    // The nil UUID is well formed and passes UuidOf, so it needs this check; it is treated like an
    // id that was not given.
    if (drive.is_nil()) return pellix::Failf("sharedDrives: id is required");
    // TextRule looks up a key of the top-level object and cannot reach into the list's entries, so
    // its NUL and blank checks are repeated here for the role.
    if (e.role.find('\0') != std::string::npos) return pellix::Failf("json: role holds a NUL character");
    if (e.role.empty()) return pellix::Failf("sharedDrives: role is required");
    if (pellix::http::router::IsBlank(e.role)) return pellix::Failf("role must not be blank");
    // Only the id and the role come from the request. Name and type are left empty here instead of
    // being taken from the caller.
    r.shared_drives.push_back({.id = drive, .name = "", .role = e.role, .type = ""});
  }
  return r;
}

// The optional, not blank texts of a manager's change and of the own profile.
struct ChangeRequest {
  // An empty first name, last name or email means that the caller did not ask to change it. Name
  // and password have flags as well, because their presence picks between different steps.
  std::string username, password, first_name, last_name, email;
  bool has_username = false, has_password = false;
};

// The flag is true for the own profile, where {"username": "al"} alone fails with "password is
// required". A manager's change passes false, because UpdateUser generates a password for that
// case.
pellix::Result<ChangeRequest> BindChange(Context& c, bool password_with_username) {
  PX_ASSIGN_OR_RETURN(auto o, BodyObject(c));
  ChangeUserReq b;
  PX_TRY(bodies::Decode(o, b));
  ChangeRequest r;
  PX_TRY(TextRule(o, "username", b.username, true, &r.has_username));
  PX_TRY(TextRule(o, "password", b.password, true, &r.has_password));
  PX_TRY(TextRule(o, "firstName", b.firstName, true));
  PX_TRY(TextRule(o, "lastName", b.lastName, true));
  // Stricter than on creation: BindCreate accepts a blank email, but here one that is sent must
  // have content.
  PX_TRY(TextRule(o, "email", b.email, true));
  r.username = b.username;
  r.password = b.password;
  r.first_name = b.firstName;
  r.last_name = b.lastName;
  r.email = b.email;
  if (password_with_username && r.has_username && !r.has_password) return pellix::Failf("password is required");
  return r;
}

// ---- answers --------------------------------------------------------------------------

void SendUserError(Context& c, const pellix::Error& err) {
  // The one place that turns failures of creating and changing users into a status. These four are
  // the sender's mistakes and go back as 400 with their own text; a failure not matched in this
  // method becomes a 500 with a general text, so callers log the cause themselves.
  if (pellix::Is(err, kInvalidRequestBody) || pellix::Is(err, kInvalidName) || pellix::Is(err, kInvalidPassword) ||
      pellix::Is(err, kInvalidLimit)) {
    return c.BadRequest(err);
  }
  // Another user took the name in another case while this one was being made.
  if (pellix::Is(err, userservice::kNameHeld)) return c.BadRequest(pellix::Error(kInvalidName));
  if (pellix::Is(err, kProhibited)) return c.Forbidden();
  c.InternalError(pellix::Error(kInternal));
}

// Wraps one value in the response envelope used for single objects. Lists go through the
// collection form instead, which can carry paging.
void Single(Context& c, int status, json::value data) {
  c.JSON(status, resp::BaseResponse(resp::NewSingleArbitraryResponse(std::move(data))));
}

// ---- the handler ----------------------------------------------------------------------

class Handler {
 public:
  // log_ is bound through d_, because the move has emptied d. This works because d_ is declared
  // before log_ and is therefore initialised first; swapping the two members would read an unset
  // pointer.
  explicit Handler(std::shared_ptr<const Deps> d) : d_(std::move(d)), log_(*d_->log) {}

  // GET /v1/users
  void GetUsers(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get users: {}", caller->unique_id);
    auto params = ParamsOf(c.Req);
    const std::string query = params["query"];
    const bool detail = params["type"] == "detail";
    // Both numbers default to 0. A limit of 0 means no limit, as the paging below shows.
    auto offset = ParseOptionalInt(params, "offset", 0);
    if (!offset) return c.BadRequest(pellix::Error(kInvalidOffset));
    auto limit = ParseOptionalInt(params, "limit", 0);
    if (!limit) return c.BadRequest(pellix::Error(kInvalidLimit));
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller->unique_id);
    if (!manager) {
      log_.Error("check manager in db err: {}", manager.error());
      return c.InternalError(manager.error());
    }
    // The detailed list is for managers. Other callers may still read the brief list, with names
    // and addresses blanked further down.
    if (detail && !*manager) return c.Forbidden();
    auto conn = d_->db->Acquire(c.Req.ctx);
    // A failed Acquire is folded into the same result type as a failed query, so the one check
    // below covers both.
    auto rows = conn ? tvorm::Find(*conn, model::UserTable(), "")
                     : pellix::Result<std::vector<model::User>>(pellix::Fail(conn.error()));
    if (!rows) {
      log_.Error("get users from db err: {}", rows.error());
      return c.InternalError(rows.error());
    }
    auto remote = d_->identity->GetUsers(query);
    if (!remote) {
      log_.Error("get users from zulm-go err: {}", remote.error());
      return c.InternalError(remote.error());
    }
    // The map holds pointers into rows, so that vector must not grow, shrink or be moved while the
    // merge loop runs.
    std::map<Uuid, model::User*> by_id;
    for (auto& u : *rows) by_id[u.id] = &u;
    std::vector<model::User> merged;
    // The identity service applies the search text and sets the order of the list. A user it
    // returns without a row here is dropped, and a row it does not return never enters the list,
    // so the total counts just the users found on both sides.
    for (const auto& t : **remote) {
      auto it = by_id.find(t.id);
      if (it == by_id.end()) continue;
      model::User u = *it->second;
      u.MergeTavosUser(t);
      merged.push_back(std::move(u));
    }
    // With 5 users, offset 3 and limit 4, from is 3, take is 4 and to is 3 + min(4, 2) = 5. An
    // offset of 9 is pulled back to 5 and gives an empty page. Comparing take with n - from avoids
    // adding a huge limit to from, which could overflow.
    const std::size_t n = merged.size();
    const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(*offset), n);
    const std::size_t take = *limit == 0 ? n : static_cast<std::size_t>(*limit);
    const std::size_t to = from + std::min(take, n - from);
    json::array items;
    for (std::size_t i = from; i < to; ++i) {
      model::User& u = merged[i];
      if (detail) {
        // Usage is fetched inside the page loop, so only users on this page cost a request to the
        // file server, and those with a quota of 0 have no drive to ask about.
        if (u.applied_policy && u.applied_policy->quota != 0) u.usage = PersonalDriveUsage(c.Req.ctx, u.username);
        auto view = u.ToDetail();
        if (!view) return c.InternalError(view.error());
        items.push_back(std::move(*view));
      } else {
        json::object view = u.BriefObject();
        // The keys stay in place with empty texts, so the answer has the same shape for managers
        // and other callers.
        if (!*manager) {
          view["username"] = "";
          view["email"] = "";
        }
        items.push_back(std::move(view));
      }
    }
    auto out = resp::NewCollectionArbitraryResponse(std::move(items));
    // SetPaging gets 32-bit numbers, so larger values are held at 4294967295 instead of wrapping
    // round to a small one.
    auto clamp = [](std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, 4294967295u)); };
    // Reports the values that were applied, not the ones requested: an offset past the end shows
    // as n, and a limit of 0 shows as the total.
    out.SetPaging(clamp(from), clamp(take), clamp(n));
    c.JSON(200, std::move(out));
  }

  // POST /v1/users
  void CreateUser(Context& c) const {
    auto req = BindCreate(c);
    if (!req) {
      log_.Warn("bind req body err: {}", req.error());
      return SendUserError(c, BadBody(req.error()));
    }
    if (auto st = ValidateCreate(*req); !st) {
      log_.Warn("validate req err: {}", st.error());
      return SendUserError(c, st.error());
    }
    model::User user = ToUser(*req);
    log_.Info("create user, user full name: {} {}", user.first_name, user.last_name);
    auto caller = ParseAuthUser(c);
    if (!caller || !Manager(c, caller->unique_id)) return;
    if (req->has_username) {
      // The nil id excludes nobody from the search, as the new user has no id yet that could count
      // as the holder of the name.
      if (auto st = CheckNameFree(req->username, Uuid{}); !st) {
        log_.Warn("validate req err: {}", st.error());
        return SendUserError(c, st.error());
      }
    }
    // Read before the user is made, although only ReportCreated needs it at the end. A failure
    // here then leaves nothing behind, where a later one would answer 500 for a user who already
    // exists.
    auto admin = d_->identity->GetUser(caller->unique_id);
    if (!admin) {
      log_.Error("get admin from zulm-go err: {}", admin.error());
      return c.InternalError(admin.error());
    }
    // Reached when a name came without a password; ValidateCreate has made sure that an email is
    // there in that case. The flag makes the user choose a password of their own, and it is also
    // what CanSendInvitation looks for.
    if (!user.username.empty() && user.password.empty()) {
      auto generated = GenRandomPassword();
      if (!generated) {
        log_.Error("create user: failed to generate random password");
        return c.InternalError(pellix::Error(kInternal));
      }
      user.password = *generated;
      user.must_change_password = true;
    }
    // Passes the caller's id along in the context, under the key of the identity client, for the
    // calls made on the way to creating the user.
    auto ctx = pellix::WithValue(c.Req.ctx, zulmgo::kContextKeyUserID, caller->unique_id);
    if (auto st = d_->users->CreateUser(ctx, user, {.create_tavos_user = true, .create_manager_perm = false}); !st) {
      // CheckNameFree ran earlier, but another request can take the name in between. That case is
      // answered as an invalid name with 400, unlike the other failures, which become a 500.
      if (pellix::Is(st.error(), userservice::kNameHeld)) {
        log_.Warn("create user [{}] err: {}", user.username, st.error());
        return SendUserError(c, st.error());
      }
      log_.Error("create user [{}] err: {}", user.username, st.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    // The plain password has served its purpose and is wiped before the record is rendered and
    // handed to the event code.
    user.password.clear();
    // The identity user was made from this record: its login and full name are these.
    user.tavos_username = user.username;
    user.full_name = user.applied_policy ? user.applied_policy->name : user.Name();
    auto view = user.ToDetail();
    if (!view) return c.InternalError(view.error());
    Single(c, 201, std::move(*view));
    // Runs after the answer has been written, so reporting cannot change what the client sees.
    ReportCreated(*admin, user);
  }

  // GET /v1/users/{userId}
  void GetUser(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller || !Manager(c, caller->unique_id)) return;
    const std::string id = c.Req.vars["userId"];
    log_.Info("get user, userId: {}", id);
    auto parsed = tvorm::ParseUuid(id);
    // An id that does not parse becomes the same failure as a missing row, so both are answered
    // with 404 by the next line.
    auto row = parsed ? d_->users->FindUser(*parsed) : pellix::Result<model::User>(pellix::Fail(tvorm::kRecordNotFound));
    if (!row && pellix::Is(row.error(), tvorm::kRecordNotFound)) return c.NotFound("Resource Not Found");
    if (!row) {
      log_.Error("find user in db err: {}", row.error());
      return c.InternalError(row.error());
    }
    auto remote = d_->identity->GetUser(id);
    if (!remote) {
      log_.Error("get user from zulm-go err: {}", remote.error());
      return c.InternalError(remote.error());
    }
    // Asks about the user being read, not the caller, whose rights were checked at the top. The
    // result is compared with the identity service's scope below.
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, id);
    if (!manager) {
      log_.Error("check manager err: {}", manager.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    row->MergeTavosUser(*remote);
    if (!WithUsage(c, *row)) return;
    // In step with the identity service: a system account of the name, and the managers'
    // group exactly when the identity service gives the managing scope.
    bool in_sync = false;
    // Without the hook or without a system account, in_sync stays false. Otherwise both sides must
    // agree: a manager with the scope and a plain user without it are in step, while a manager
    // lacking the scope is not.
    if (d_->has_account && d_->has_account(row->username)) {
      const bool scope = std::ranges::find(remote->scopes, std::string(model::kScopeManageDrive)) != remote->scopes.end();
      in_sync = *manager == scope;
    }
    auto view = row->ToDetail();
    // The extra key is written into the object below, so anything but an object has to stop here.
    if (!view || !view->is_object()) {
      log_.Error("unexpected user detail type");
      return c.InternalError(pellix::Error(kInternal));
    }
    view->as_object()["isInSyncWithZULM"] = in_sync;
    Single(c, 200, std::move(*view));
  }

  // PATCH /v1/users/{userId}
  void UpdateUser(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    auto params = ParamsOf(c.Req);
    auto target_id = ParseRequiredUUID(params, "userId");
    if (!target_id) return c.BadRequest(pellix::Error(kInvalidValue));
    log_.Info("update user, auth user: {}, target user: {}", caller->unique_id, S(*target_id));
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller->unique_id);
    if (!manager) {
      log_.Error("check manager err: {}", manager.error());
      return c.InternalError(manager.error());
    }
    if (!*manager) {
      log_.Info("user {} has no manager permission", caller->unique_id);
      return c.Forbidden();
    }
    auto req = BindChange(c, false);
    if (!req) {
      log_.Warn("bind body err: {}", req.error());
      return SendUserError(c, BadBody(req.error()));
    }
    auto admin = UserDetails(caller->id);
    if (!admin) {
      // The answer goes out before the log line, because LogAnswered is given the response and so
      // needs it to be filled in. The other handlers that use it keep the same order.
      SendUserError(c, admin.error());
      return api::LogAnswered(log_, c.Resp, "get user {} details err: {}", caller->unique_id, admin.error());
    }
    auto target = UserDetails(*target_id);
    if (!target) {
      SendUserError(c, target.error());
      return api::LogAnswered(log_, c.Resp, "get user {} details err: {}", S(*target_id), target.error());
    }
    // Either source is enough to make the caller an owner: the flag on the merged record or the
    // console's own owner id. It has to be settled before OutRanks reads it.
    admin->is_owner = admin->is_owner || IsConsoleOwner(admin->id);
    if (!OutRanks(*admin, *target)) {
      log_.Info("admin {} has no permission to update user {}", caller->unique_id, S(*target_id));
      return c.Forbidden();
    }
    std::string password = req->password;
    bool generated = false;
    // A manager may give a user a new name without choosing a password. One is then generated, and
    // the generated flag steers the steps below towards an invitation.
    if (req->has_username && password.empty()) {
      auto made = GenRandomPassword();
      if (!made) {
        log_.Error("update user: failed to generate random password");
        return c.InternalError(pellix::Error(kInternal));
      }
      password = *made;
      generated = true;
    }
    // Covers a generated password as well, so it has to meet the same rules as a typed one.
    // Nothing has been written up to this point.
    if (auto st = CheckUsernamePassword(*target, req->username, password); !st) {
      SendUserError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "check username & password err: {}", st.error());
    }
    if (target->status == model::kUserStatusDeactivated) {
      log_.Info("can't update the user {} who is deactivated", S(*target_id));
      return c.Forbidden();
    }
    // The row's flag first; put back when the identity service refuses the change.
    std::optional<bool> restore;
    // A first real name for a system-named user touches the flag only when the password was
    // generated, because the user must then choose one. In the other branch, a password set by the
    // manager ends an outstanding must-change state and makes the account active.
    if (model::IsSysGenUsername(target->username) && req->has_username) {
      if (generated) {
        restore = target->must_change_password;
        if (auto st = SetMustChange(c.Req.ctx, *target, true); !st) {
          log_.Error("update user in db err: {}", st.error());
          return c.InternalError(pellix::Error(kInternal));
        }
      }
    } else if (!password.empty() && target->must_change_password) {
      // The condition above has just established that the flag was true, so that is the value to
      // put back.
      restore = true;
      if (auto st = SetMustChange(c.Req.ctx, *target, false); !st) {
        log_.Error("update user in db err: {}", st.error());
        return c.InternalError(pellix::Error(kInternal));
      }
    }
    model::TavosUser change;
    change.id = target->id;
    change.first_name = req->first_name;
    change.last_name = req->last_name;
    change.username = req->username;
    change.user_email = req->email;
    // A generated password is not sent on: the user picks one through the invitation link mailed
    // at the end. A password typed by the manager is passed to the identity service.
    change.password = generated ? "" : password;
    if (auto st = d_->identity->UpdateUser(change); !st) {
      log_.Error("update user in zulm-go err: {}", st.error());
      // The row was changed before the identity service was asked, so its refusal has to be undone
      // here. restore is empty when the row was left alone. If the undo fails too, that is only
      // logged, and the client still gets the first failure.
      if (restore) {
        if (auto undo = SetMustChange(c.Req.ctx, *target, *restore); !undo) log_.Error("run rollback failed: {}", undo.error());
      }
      return c.InternalError(st.error());
    }
    // A password set by a manager ends every activation link sent before.
    if (!password.empty()) (void)ClearInvitation(c.Req.ctx, target->id);
    c.Ok();
    // Reported as a reset only when the password was given without a new name; a rename with a
    // password is not reported as one.
    if (!req->has_username && req->has_password) ReportPasswordReset(*admin, *target);
    if (generated) {
      // The change is already saved and answered by now, so a mail that cannot be sent goes to the
      // log and does not turn the answer into an error.
      if (auto st = SendInvitation(c.Req.ctx, target->id); !st) {
        log_.Error("Send user invitation to user '{}' err: {}", S(target->id), st.error());
      }
    }
  }

  // PUT /v1/users/{userId}/status
  void UpdateUserStatus(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller || !Manager(c, caller->unique_id)) return;
    auto body = BodyObject(c);
    UserStatusReq req;
    bool has = false;
    // A failed body read is carried on as a failed status, so the checks that follow run only
    // while bound still holds. This also keeps *body from being touched when there is none.
    pellix::Status bound = body ? bodies::Decode(*body, req) : pellix::Status(pellix::Fail(body.error()));
    if (bound) bound = TextRule(*body, "status", req.status, true, &has);
    if (bound && !has) bound = pellix::Failf("status is required");
    std::string status = req.status;
    if (!bound) return c.BadRequest(bound.error());
    // The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
    // which a byte of non-ASCII text can be.
    std::ranges::transform(status, status.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (status != model::kUserStatusActive && status != model::kUserStatusDeactivated) {
      return c.BadRequest(pellix::Errorf("invalid string"));
    }
    auto target_id = ParseRequiredUUID(ParamsOf(c.Req), "userId");
    if (!target_id) return c.BadRequest(pellix::Error(kInvalidValue));
    log_.Info("activate/deactivate user, userId: {}", S(*target_id));
    auto admin = UserDetails(caller->id);
    if (!admin) {
      log_.Error("get admin {} err: {}", caller->unique_id, admin.error());
      return c.InternalError(admin.error());
    }
    auto remote = d_->identity->GetUser(S(*target_id));
    if (!remote) {
      log_.Error("get user from zulm-go err: {}", remote.error());
      return c.InternalError(remote.error());
    }
    // NotManagerTarget has already written the answer when it returns false, so the handler just
    // leaves.
    if (!NotManagerTarget(c, *target_id, "cannot update manager status")) return;
    auto row = d_->users->FindUser(*target_id);
    if (!row && pellix::Is(row.error(), tvorm::kRecordNotFound)) return c.NotFound("Resource Not Found");
    if (!row) {
      log_.Error("find user in db err: {}", row.error());
      return c.InternalError(row.error());
    }
    // Activating a user who still has to set a password does not make the account active: "active"
    // is stored as pending until the password is set. This comes after the check of the requested
    // text, so a client cannot ask for pending itself.
    if (status == model::kUserStatusActive && row->must_change_password) status = std::string(model::kUserStatusPending);
    row->MergeTavosUser(*remote);
    if (auto st = d_->users->UpdateUserStatus(&*admin, *row, status, {.update_tavos_user = true}); !st) {
      log_.Error("update user status err: {}", st.error());
      return c.InternalError(st.error());
    }
    // The user service reports the activation or deactivation.
    c.Ok();
  }

  // DELETE /v1/users/{userId}
  void RemoveUser(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    auto target_id = tvorm::ParseUuid(c.Req.vars["userId"]);
    if (!target_id) return c.BadRequest(pellix::Errorf("invalid user id"));
    log_.Info("remove user, userId: {}", S(*target_id));
    if (!Manager(c, caller->unique_id)) return;
    if (!NotManagerTarget(c, *target_id, "cannot delete manager")) return;
    auto admin = UserDetails(caller->id);
    if (!admin) return c.InternalError(admin.error());
    auto target = UserDetails(*target_id);
    // UserDetails uses this failure for a user missing from the table or from the identity
    // service, so an unknown id is answered with 403 here, not 404.
    if (!target && pellix::Is(target.error(), kProhibited)) return c.Forbidden();
    if (!target) return c.InternalError(target.error());
    // Removal takes two steps: the user has to be deactivated first, and one who is active or
    // pending is refused.
    if (target->status != model::kUserStatusDeactivated) return c.Forbidden();
    if (auto st = d_->users->DeleteUser(&*admin, *target, {.delete_tavos_user = true}); !st) {
      log_.Error("delete user [{}] err: {}", S(*target_id), st.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    c.Ok();
  }

  // GET /v1/users/me
  void GetPersonalInfo(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get user personal info, userId: {}", caller->unique_id);
    auto row = d_->users->FindUser(caller->id);
    if (!row && pellix::Is(row.error(), tvorm::kRecordNotFound)) return c.NotFound("Resource Not Found");
    if (!row) {
      log_.Error("find user in db err: {}", row.error());
      return c.InternalError(row.error());
    }
    auto remote = d_->identity->GetUser(caller->unique_id);
    if (!remote) {
      log_.Error("get user from zulm-go err: {}", remote.error());
      return c.InternalError(remote.error());
    }
    row->MergeTavosUser(*remote);
    if (!WithUsage(c, *row)) return;
    auto view = row->ToDetail();
    if (!view) return c.InternalError(view.error());
    Single(c, 200, std::move(*view));
  }

  // POST /v1/users/me
  void CreatePersonalInfo(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("create user personal info, userId: {}", caller->unique_id);
    auto remote = d_->identity->GetUser(caller->unique_id);
    if (!remote) {
      log_.Error("get user from zulm-go err: {}", remote.error());
      return c.InternalError(remote.error());
    }
    // A user the synchronisation made already is refreshed instead.
    auto existing = d_->users->FindUser(caller->id);
    auto st = existing ? d_->users->UpdateUserFromTavosUser(nullptr, *existing, *remote, true)
                       : d_->users->CreateUserFromTavosUser(nullptr, *remote, {});
    if (!st) {
      log_.Error("create user self [{}] err: {}", caller->unique_id, st.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    // Answers 201 with an empty body, both for a new row and for a refreshed one.
    c.Raw(201, {}, "");
  }

  // PATCH /v1/users/me
  void UpdatePersonalInfo(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("update user personal info, userId: {}", caller->unique_id);
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller->unique_id);
    if (!manager) {
      SendUserError(c, manager.error());
      return api::LogAnswered(log_, c.Resp, "check manager err: {}", manager.error());
    }
    // true: a new name must come with a password here, because AddLocalCred below needs both and
    // nothing is generated on the own profile.
    auto req = BindChange(c, true);
    if (!req) {
      log_.Warn("bind body err: {}", req.error());
      return SendUserError(c, BadBody(req.error()));
    }
    auto row = d_->users->FindUser(caller->id);
    if (!row) {
      // A caller without a row is answered as access prohibited, which SendUserError turns into
      // 403. Other database failures keep their own error and become a 500.
      SendUserError(c, pellix::Is(row.error(), tvorm::kRecordNotFound) ? AccessFailure() : row.error());
      return api::LogAnswered(log_, c.Resp, "get user in db err: {}", row.error());
    }
    if (auto st = CheckUsernamePassword(*row, req->username, req->password); !st) {
      SendUserError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "check username & password err: {}", st.error());
    }
    model::TavosUser change;
    change.id = row->id;
    change.first_name = req->first_name;
    change.last_name = req->last_name;
    change.username = req->username;
    change.password = req->password;
    change.user_email = req->email;
    // Managers end in this branch: their change goes to UpdateAdmin alone, without the file server
    // and UpdateUser calls further down.
    if (*manager) {
      // A manager's local credential is the identity service's administrator credential.
      if (auto st = d_->identity->UpdateAdmin(change); !st) {
        SendUserError(c, st.error());
        return api::LogAnswered(log_, c.Resp, "update admin in zulmgo err: {}", st.error());
      }
      return c.Ok();
    }
    // A user whose name the system made gets name and password together as a new local credential.
    // For everyone else the file server only needs the new password, and a change of just names or
    // email skips both calls.
    if (model::IsSysGenUsername(row->username) && req->has_username) {
      if (auto st = d_->users->AddLocalCred(*row, req->username, req->password); !st) {
        SendUserError(c, st.error());
        return api::LogAnswered(log_, c.Resp, "add user [{}] local credential err: {}", S(row->id), st.error());
      }
    } else if (req->has_password) {
      if (auto st = d_->tvdc->UserPasswd(c.Req.ctx, row->username, req->password); !st) {
        SendUserError(c, st.error());
        return api::LogAnswered(log_, c.Resp, "change tvdc user password err: {}", st.error());
      }
    }
    // The identity service comes last, so a credential refused above leaves its record unchanged.
    if (auto st = d_->identity->UpdateUser(change); !st) {
      SendUserError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "update user in zulm-go err: {}", st.error());
    }
    c.Ok();
  }

  // PUT /v1/users/me/quickstart
  void UpdatePersonalQuickStart(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("update user personal quick start, userId: {}", caller->unique_id);
    auto body = BodyObject(c);
    if (!body) return c.BadRequest(body.error());
    QuickStartReq req;
    // A body that does not decode, a missing key and an explicit false all get the same message.
    if (!bodies::Decode(*body, req) || !req.quickStart) return c.BadRequest(pellix::Errorf("quickStart is required"));
    auto done = d_->db->Query(c.Req.ctx, "UPDATE users SET quick_start = $1 WHERE id = $2::uuid", true, caller->unique_id);
    if (!done) {
      log_.Error("find user in db err: {}", done.error());
      return c.InternalError(done.error());
    }
    c.Ok();
  }

  // PUT /v1/users/{userId}/avatar
  void UpdateAvatar(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    const std::string id = c.Req.vars["userId"];
    // Users may change their own picture freely; for somebody else's the caller has to be a
    // manager.
    if (id != caller->unique_id) {
      auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller->unique_id);
      if (!manager) return c.InternalError(manager.error());
      if (!*manager) return c.Forbidden();
    }
    // A picture of known length and bounded size: the body is passed on as it comes.
    if (!c.Req.headers.Get("Content-Type").starts_with("image/")) {
      return c.BadRequest(pellix::Errorf("unsupported avatar type"));
    }
    // Without a declared length the size limit could not be applied before the body is passed on,
    // so the request is refused with 411.
    if (!c.Req.content_length) return c.JSON(411, json::value(nullptr));
    if (*c.Req.content_length > kMaxAvatarBytes) {
      log_.Warn("avatar of {} bytes refused", *c.Req.content_length);
      return c.JSON(413, json::value(nullptr));
    }
    auto url = d_->identity->UpdateAvatar(id, c.Req);
    if (!url) {
      log_.Error("update avatar in zulm-go err: {}", url.error());
      return c.InternalError(url.error());
    }
    c.JSON(200, pellix::http::router::ToAnswer(AvatarAnswer{*url}));
  }

  // POST /v1/users/{userId}/invitation
  void SendUserInvitation(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    auto target_id = tvorm::ParseUuid(c.Req.vars["userId"]);
    if (!target_id) return c.BadRequest(pellix::Errorf("invalid user id"));
    // Users can ask for their own invitation, and the first comparison then skips the manager
    // check. For another user, Manager answers the refusal itself.
    if (*target_id != caller->id && !Manager(c, caller->unique_id)) return;
    log_.Info("send user invitation, userId: {}", S(*target_id));
    auto target_manager = utils::CheckManager(c.Req.ctx, *d_->db, S(*target_id));
    if (!target_manager) {
      log_.Error("check manager err: {}", target_manager.error());
      return c.InternalError(target_manager.error());
    }
    if (*target_manager) {
      log_.Info("cannot send manager invitation");
      return c.Forbidden();
    }
    auto target = UserDetails(*target_id);
    if (!target && pellix::Is(target.error(), kProhibited)) return c.Forbidden();
    if (!target) return c.InternalError(target.error());
    // Has to pass before InvitationRequest, which replaces the stamp on the row: a refusal here
    // leaves links already sent as they were.
    if (auto st = CanSendInvitation(*target); !st) {
      log_.Warn("can't send invitation to the user: {}", st.error());
      return c.Forbidden();
    }
    // Building the request already stores a new stamp, so earlier links are void from here on,
    // even if the mail then fails to go out.
    auto request = InvitationRequest(c.Req.ctx, *target);
    if (!request) {
      log_.Error("failed to prepare email: {}", request.error());
      return c.InternalError(request.error());
    }
    if (auto st = Send(c.Req.ctx, *request); !st) {
      log_.Error("failed to send email: {}", st.error());
      return c.InternalError(st.error());
    }
    log_.Debug("user invitation sent to user {}", S(*target_id));
    c.Ok();
  }

  // POST /v1/user-activation-token-validation (public)
  void ValidateUserActivationToken(Context& c) const {
    // Runs the same checks as the activation but spends nothing: the stamp stays on the row, and
    // the link can still be used by ActivateUser afterwards.
    auto user = ActivationUser(c, "validating user activation token err", "validate user activation token");
    if (!user) return;
    c.Ok();
  }

  // POST /v1/user-activation (public)
  void ActivateUser(Context& c) const {
    // The token is judged before the body is read, so a bad link is reported as such whatever
    // password came with it.
    auto user = ActivationUser(c, "using invalid token err", "activate user account");
    if (!user) return;
    auto body = BodyObject(c);
    ActivationReq req;
    bool has = false;
    pellix::Status bound = body ? bodies::Decode(*body, req) : pellix::Status(pellix::Fail(body.error()));
    if (bound) bound = TextRule(*body, "password", req.password, true, &has);
    if (bound && !has) bound = pellix::Failf("password is required");
    const std::string& password = req.password;
    if (!bound) {
      log_.Warn("invalid req body for user activation");
      return ActivationError(c, BadBody(bound.error()));
    }
    auto ok = Check(strchecker::kUserPassword, password);
    // Two different outcomes: a failure means the check could not be made and is answered as an
    // error, while false means the rules refuse the password.
    if (!ok) return ActivationError(c, ok.error());
    if (!*ok) {
      log_.Warn("invalid password for user activation");
      return ActivationError(c, pellix::Error(kInvalidPassword));
    }
    // The file server takes the password first. If it refuses, the row still says that the
    // password must change and keeps its stamp, so the same link can be tried again.
    if (auto st = d_->tvdc->UserPasswd(c.Req.ctx, user->username, password); !st) {
      ActivationError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "update user password in tvdc err: {}", st.error());
    }
    // The row says "active" and the links of the invitation are spent.
    auto saved = d_->db->Query(c.Req.ctx,
                              "UPDATE users SET must_change_password = false, status = $1, invitation_nonce = '', "
                              "updated_at = now() WHERE id = $2::uuid",
                              std::string(model::kUserStatusActive), S(user->id));
    if (!saved) {
      ActivationError(c, saved.error());
      return api::LogAnswered(log_, c.Resp, "failed to update user in db: {}", saved.error());
    }
    model::TavosUser change;
    change.id = user->id;
    change.first_name = user->first_name;
    change.last_name = user->last_name;
    // Prefers the login name held by the identity service and falls back to the row's name when
    // that one is empty.
    change.username = user->tavos_username.empty() ? user->username : user->tavos_username;
    change.password = password;
    change.user_email = user->email;
    change.employee_number = user->employee_number;
    change.onboard_time = user->onboard_time;
    // Extras and scopes are copied from the merged record, so the update carries the user's
    // present values along with the new password.
    change.extras = user->extras;
    change.scopes = user->scopes;
    if (auto st = d_->identity->UpdateUser(change); !st) {
      ActivationError(c, st.error());
      return api::LogAnswered(log_, c.Resp, "update user in zulm-go err: {}", st.error());
    }
    c.Ok();
  }

  // GET /v1/storage-profiles
  void GetPolicies(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    log_.Info("get policies by {}", caller->unique_id);
    // The order of the columns is a contract: PolicyDetail reads them by position, so this list,
    // the one in GetPolicy and the indexes there have to change together. The id breaks ties
    // between equal creation times and keeps the order stable.
    auto rows = d_->db->Query(c.Req.ctx,
                              "SELECT id::text, name, quota, storage_pool_id, enable, type FROM policies ORDER BY created_at, id");
    if (!rows) {
      log_.Error("find policies in db err: {}", rows.error());
      return c.InternalError(rows.error());
    }
    json::array items;
    // Each profile costs two more queries, one for its users and one for its groups. If one of
    // these fails, that list becomes null and the rest of the answer still goes out.
    for (const auto& r : *rows) items.push_back(PolicyDetail(c.Req.ctx, r, "find policies users in db err: {}",
                                                             "find policies groups in db err: {}"));
    c.JSON(200, resp::NewCollectionArbitraryResponse(std::move(items)));
  }

  // GET /v1/storage-profiles/{storageProfileId}
  void GetPolicy(Context& c) const {
    const std::string id = c.Req.vars["storageProfileId"];
    log_.Info("get policy {}", id);
    // Compares the id as text, so the parameter needs no cast to a UUID.
    auto row = d_->db->QueryRow(
        c.Req.ctx, "SELECT id::text, name, quota, storage_pool_id, enable, type FROM policies WHERE id::text = $1", id);
    if (!row || !*row) {
      pellix::Error err = row ? pellix::Errorf("record not found") : row.error();
      log_.Error("find policy in db err: {}", err);
      return c.InternalError(err);
    }
    Single(c, 200, PolicyDetail(c.Req.ctx, **row, "find policy users in db err: {}", "find policy groups in db err: {}"));
  }

 private:
  // ---- shared steps ----

  bool Manager(Context& c, const std::string& id) const {
    // On false the answer has already been written, 500 for a failed check or 403 for a caller who
    // is no manager. The calling handler must return without answering again.
    auto ok = utils::CheckManager(c.Req.ctx, *d_->db, id);
    if (!ok) {
      log_.Error("check manager err: {}", ok.error());
      c.InternalError(ok.error());
      return false;
    }
    if (!*ok) c.Forbidden();
    return *ok;
  }

  // Refuses a manager as the target of a status change or a removal.
  bool NotManagerTarget(Context& c, const Uuid& id, std::string_view refusal) const {
    // Gives true only when the check worked and the target is no manager. As with Manager, false
    // means that the answer has been sent.
    auto ok = utils::CheckManager(c.Req.ctx, *d_->db, S(id));
    if (!ok) {
      log_.Error("check manager err: {}", ok.error());
      c.InternalError(ok.error());
      return false;
    }
    if (*ok) {
      log_.Info("{}", refusal);
      c.Forbidden();
      return false;
    }
    return true;
  }

  // The hook is optional, and without it nobody is the console owner this way. The nil id is ruled
  // out first, so that an owner id that is still nil cannot match a nil user id.
  bool IsConsoleOwner(const Uuid& id) const {
    return d_->console_owner_id && !id.is_nil() && d_->console_owner_id() == id;
  }

  // The row and the identity user merged; an unknown user is the access failure.
  pellix::Result<model::User> UserDetails(const Uuid& id) const {
    // The row is read first, and a user missing there costs no call to the identity service.
    // Missing on either side gives the same failure, so callers need a single check for an unknown
    // user; other errors are passed on unchanged.
    auto row = d_->users->FindUser(id);
    if (!row && pellix::Is(row.error(), tvorm::kRecordNotFound)) return pellix::Fail(AccessFailure());
    if (!row) return pellix::Fail(row.error());
    auto remote = d_->identity->GetUser(S(id));
    if (!remote && pellix::KindOf(remote.error()) == pellix::Kind::kNotFound) return pellix::Fail(AccessFailure());
    if (!remote) return pellix::Fail(remote.error());
    row->MergeTavosUser(*remote);
    return row;
  }

  // Sets the usage of a user with a personal drive; false after answering 500 for a user
  // without an applied profile.
  bool WithUsage(Context& c, model::User& u) const {
    // A profile is needed to tell whether there is a drive at all, so a user without one ends in a
    // 500 here, while a profile with quota 0 simply leaves the usage alone.
    if (!u.applied_policy) {
      log_.Error("check user's drive err: {}", "no applied policy");
      c.InternalError(pellix::Error(kInternal));
      return false;
    }
    if (u.applied_policy->quota != 0) u.usage = PersonalDriveUsage(c.Req.ctx, u.username);
    return true;
  }

  // Usage is extra information, so no failure here stops the answer: an unknown path, a missing
  // client, a failed request and a drive without a quota record all give 0. The caller cannot tell
  // these from an empty drive.
  std::int64_t PersonalDriveUsage(const pellix::Context& ctx, const std::string& username) const {
    auto path = tvpath::NewPersonalDrivePathByName(username);
    if (!path) {
      log_.Error("get user ({}) drive path failed: {}", username, path.error());
      return 0;
    }
    if (!d_->tvdc) return 0;
    auto q = d_->tvdc->DriveQuotaGet(ctx, (*path)->String(), true);
    if (!q) {
      log_.Error("get user {} usage err: {}", username, q.error());
      return 0;
    }
    return *q ? (*q)->usage : 0;
  }

  // Has three outcomes: true, false for a text the rules refuse, and a failure when there is no
  // checker to ask. Callers turn false into their own sentinel and pass the failure on.
  pellix::Result<bool> Check(std::string_view kind, std::string_view text) const {
    if (!d_->checkers) return pellix::Fail(pellix::Errorf("no string checkers"));
    PX_ASSIGN_OR_RETURN(auto checker, d_->checkers->Get(kind));
    return checker->Check(text);
  }

  // Holds the rules that tie fields together, and runs before any store is asked. A password needs
  // a name to belong to, and a name without a password needs an email, since the user must be
  // reachable to set one.
  pellix::Status ValidateCreate(const CreateRequest& r) const {
    if (!r.has_username && r.has_password) return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid request body: missing username"));
    if (r.has_username && !r.has_password && r.email.empty()) {
      return pellix::Fail(pellix::Error(kInvalidRequestBody,
                                        "invalid request body: one of the following is required: password or email"));
    }
    // -1 is the lowest value taken and stands for no limit; -2 is refused, and 0 means no personal
    // drive.
    if (r.quota < -1) return pellix::Fail(pellix::Error(kInvalidLimit));
    if (r.has_username) {
      PX_ASSIGN_OR_RETURN(bool ok, Check(strchecker::kUserName, r.username));
      if (!ok) return pellix::Fail(pellix::Error(kInvalidName));
    }
    if (r.has_password) {
      PX_ASSIGN_OR_RETURN(bool ok, Check(strchecker::kUserPassword, r.password));
      if (!ok) return pellix::Fail(pellix::Error(kInvalidPassword));
    }
    // Creation cannot be used to put someone into the managers' group, whatever other groups are
    // listed.
    if (r.group_ids && std::ranges::find(*r.group_ids, model::kManagerGroupID) != r.group_ids->end()) {
      return pellix::Fail(pellix::Error(kInvalidGroupIDs));
    }
    return pellix::Ok();
  }

  // Builds the record in memory and stores nothing. The user's own profile is made here as well,
  // and both the object and its id are set so that they refer to the same profile.
  static model::User ToUser(const CreateRequest& r) {
    model::User u;
    u.username = r.username;
    u.password = r.password;
    u.must_change_password = r.must_change_password;
    u.first_name = r.first_name;
    u.last_name = r.last_name;
    u.email = r.email;
    u.employee_number = r.employee_number;
    u.onboard_time = r.onboard_time;
    u.avatar = r.avatar;
    u.group_ids = r.group_ids;
    // Made by this daemon: the identity service's notice of the new user is not taken up
    // a second time by the synchronisation.
    u.extras.member_type = std::string(model::kMemberTypeDrive);
    u.status = std::string(r.must_change_password ? model::kUserStatusPending : model::kUserStatusActive);
    // Joining with a blank leaves one over when a name is missing: "" and "Lee" give " Lee", which
    // is trimmed to "Lee", and "Ann" with "" ends as "Ann". If only blanks were left, the result
    // would be empty, as npos + 1 wraps to 0.
    std::string full = r.first_name + " " + r.last_name;
    full.erase(0, full.find_first_not_of(' '));
    full.erase(full.find_last_not_of(' ') + 1);
    model::Policy p = model::GenUserPolicy(full, r.quota);
    // Only 0 switches the drive off. A quota of -1 differs from 0, so a profile without a limit
    // stays enabled.
    p.enable = r.quota != 0;
    u.applied_policy_id = p.id;
    u.applied_policy = p;
    if (!r.shared_drives.empty()) u.shared_drives = r.shared_drives;
    return u;
  }

  // Renaming is only for users whose name is still system-generated; names and
  // passwords pass their checkers.
  pellix::Status CheckUsernamePassword(const model::User& target, const std::string& username,
                                       const std::string& password) const {
    // Sending the current name again is no rename and passes, so a client may return the whole
    // profile. A different name is refused once the user has a name that the system did not make.
    if (!username.empty() && username != target.username && !model::IsSysGenUsername(target.username)) {
      return pellix::Fail(UsernameFailure());
    }
    if (!username.empty()) {
      PX_ASSIGN_OR_RETURN(bool ok, Check(strchecker::kUserName, username));
      if (!ok) return pellix::Fail(pellix::Error(kInvalidName));
      // Skipped for an unchanged name, which saves fetching the identity service's whole user
      // list. The user's own id is passed so that a change of letter case is not blocked by the
      // user's own entry.
      if (username != target.username) PX_TRY(CheckNameFree(username, target.id));
    }
    if (!password.empty()) {
      PX_ASSIGN_OR_RETURN(bool ok, Check(strchecker::kUserPassword, password));
      if (!ok) return pellix::Fail(pellix::Error(kInvalidPassword));
    }
    return pellix::Ok();
  }

  // Names are one name whatever their letter case, as the file servers treat them: a
  // name that another user holds in any case, here or in the identity service, or one the
  // console keeps for an account of its own, is refused as an invalid name (the holder
  // goes to the log only).
  pellix::Status CheckNameFree(const std::string& name, const Uuid& except) const {
    // The row lookup comes first, as it can settle the matter before the full list is requested
    // from the identity service.
    PX_ASSIGN_OR_RETURN(auto held, d_->users->NameHeld(name, except));
    if (held) {
      log_.Info("user name {} refused: held by {}", name, held->String());
      return pellix::Fail(pellix::Error(kInvalidName));
    }
    PX_ASSIGN_OR_RETURN(auto remote, d_->identity->GetUsers(""));
    const std::string want = strchecker::ToLower(name);
    // A null list counts as empty. The conditional makes a temporary vector, and the range-based
    // for keeps it alive until the loop ends.
    for (const auto& u : remote ? *remote : std::vector<model::TavosUser>{}) {
      // Entries without a name are passed over, and the excepted user may keep the name. Lowering
      // both sides makes "Alice" collide with "alice".
      if (u.id != except && !u.username.empty() && strchecker::ToLower(u.username) == want) {
        log_.Info("user name {} refused: held by identity user {} ({})", name, u.username, S(u.id));
        return pellix::Fail(pellix::Error(kInvalidName));
      }
    }
    return pellix::Ok();
  }

  // The must-change flag and the status that follows it, saved on the row.
  pellix::Status SetMustChange(const pellix::Context& ctx, const model::User& u, bool flag) const {
    // Both columns change in a single statement, so flag and status cannot drift apart: true goes
    // with pending and false with active. UpdateUser also calls this to undo its change, which
    // puts the status back by the same rule.
    auto done = d_->db->Query(ctx, "UPDATE users SET must_change_password = $1, status = $2, updated_at = now() WHERE id = $3::uuid",
                             flag, std::string(flag ? model::kUserStatusPending : model::kUserStatusActive), S(u.id));
    if (!done) return pellix::Fail(done.error());
    return pellix::Ok();
  }

  // ---- invitations ----

  pellix::Status CanSendInvitation(const model::User& u) const {
    // An invitation makes sense only for a user with an address who still has to set a password.
    // The two hooks are optional, and a missing one counts as a no, so the mail is refused instead
    // of being sent with links that may not work.
    if (u.email.empty()) return pellix::Fail(pellix::Errorf("user email is not set"));
    if (!u.must_change_password) return pellix::Fail(pellix::Errorf("can't send invitation to user whose password has already been set"));
    if (!d_->remote_access || !d_->remote_access()) return pellix::Fail(pellix::Errorf("remote access not enabled"));
    if (!d_->has_internet || !d_->has_internet()) return pellix::Fail(pellix::Errorf("drive not connected to internet"));
    return pellix::Ok();
  }

  // A new invitation stamp on the row: the links of earlier invitations stop working.
  pellix::Result<std::string> NewInvitation(const pellix::Context& ctx, const Uuid& id) const {
    // 16 random bytes become 32 hex characters, two for each byte: 0xa7 gives "a" from the high
    // half and "7" from the low half. The stamp is returned only after it has been saved, so a
    // token is never made with one that the row does not hold.
    std::array<unsigned char, 16> bytes{};
    if (!FillRandom(bytes.data(), bytes.size())) return pellix::Fail(pellix::Errorf("no random source"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string nonce;
    for (unsigned char b : bytes) {
      nonce += kHex[b >> 4];
      nonce += kHex[b & 15];
    }
    auto done = d_->db->Query(ctx, "UPDATE users SET invitation_nonce = $1 WHERE id = $2::uuid", nonce, S(id));
    if (!done) return pellix::Fail(done.error());
    return nonce;
  }

  // An empty stamp matches no token, because ActivationUser refuses an empty one before it
  // compares.
  pellix::Status ClearInvitation(const pellix::Context& ctx, const Uuid& id) const {
    auto done = d_->db->Query(ctx, "UPDATE users SET invitation_nonce = '' WHERE id = $1::uuid", S(id));
    if (!done) {
      log_.Error("clear invitation of user {} err: {}", S(id), done.error());
      return pellix::Fail(done.error());
    }
    return pellix::Ok();
  }

  pellix::Result<json::object> InvitationVars(const pellix::Context& ctx, const model::User& u) const {
    if (!d_->interfaces) return pellix::Fail(pellix::Errorf("missing hardware info"));
    PX_ASSIGN_OR_RETURN(auto interfaces, d_->interfaces());
    // These checks stand before NewInvitation on purpose: when no link could be built, the stamp
    // is not replaced and earlier links go on working.
    if (interfaces.empty()) return pellix::Fail(pellix::Errorf("missing network interfaces"));
    PX_ASSIGN_OR_RETURN(std::string nonce, NewInvitation(ctx, u.id));
    const std::string username = u.tavos_username.empty() ? u.username : u.tavos_username;
    json::array addresses;
    for (const auto& i : interfaces) {
      // Each connected interface gets a link and a token of its own. They all carry the same
      // stamp, so the user may open whichever address is reachable, and activating through one
      // spends the others too.
      if (!i.connected) continue;
      // CheckActivationToken rebuilds the "rsrc" text and compares it exactly, so the two formats
      // must stay equal. "inv" carries the stamp that ActivationUser compares with the row.
      auth::Claims claims{{"uid", S(u.id)}, {"rsrc", fmt::format("/users/{}/activation", S(u.id))}, {"inv", nonce}};
      auto token = d_->tokens ? d_->tokens->CreateToken(kInvitationSubject, kInvitationLifetime, claims)
                              : pellix::Result<std::string>(pellix::Failf("no token service"));
      if (!token) return pellix::Fail(pellix::Wrap(token.error(), "create invitation token failed"));
      addresses.push_back(json::object{
          {"interface", i.type},
          {"address", i.address + "/tavix-drive"},
          {"link", fmt::format("https://{}/tavix-drive/active-account?token={}&username={}", i.address,
                               boost::urls::encode(*token, boost::urls::unreserved_chars),
                               boost::urls::encode(username, boost::urls::unreserved_chars))}});
    }
    // The size is read before the list is moved away. Entries of a braced list are evaluated from
    // left to right, so swapping these two would count an emptied array.
    return json::object{{"is_multiple_addresses", addresses.size() >= 2}, {"local_network_addresses", std::move(addresses)}};
  }

  // Not a plain builder: InvitationVars puts a new stamp on the row, so each call voids the links
  // made by the one before.
  pellix::Result<json::value> InvitationRequest(const pellix::Context& ctx, const model::User& u) const {
    PX_ASSIGN_OR_RETURN(auto vars, InvitationVars(ctx, u));
    return json::value(json::object{{"senderNamePrefix", "Tavix Drive"},
                                    {"type", "drive-app-access-granted-v2"},
                                    {"recipientEmails", json::array{json::value(u.email)}},
                                    {"vars", std::move(vars)}});
  }

  pellix::Status Send(const pellix::Context& ctx, const json::value& request) const {
    if (!d_->send_email) return pellix::Fail(pellix::Errorf("no e-mail manager"));
    return d_->send_email(ctx, "ArbitraryRecipient", request);
  }

  // The invitation without an HTTP answer, for UpdateUser after a rename. It reads the user
  // afresh, so it sees the must-change flag just saved, which CanSendInvitation requires. Each
  // failure is wrapped with the step it came from, since the log is the only place it goes.
  pellix::Status SendInvitation(const pellix::Context& ctx, const Uuid& id) const {
    auto u = UserDetails(id);
    if (!u) return pellix::Fail(pellix::Wrap(u.error(), "get user details failed"));
    if (auto st = CanSendInvitation(*u); !st) return pellix::Fail(pellix::Wrap(st.error(), "user invitation check failed"));
    auto request = InvitationRequest(ctx, *u);
    if (!request) return pellix::Fail(pellix::Wrap(request.error(), "get email vars failed"));
    if (auto st = Send(ctx, *request); !st) return pellix::Fail(pellix::Wrap(st.error(), "send email failed"));
    return pellix::Ok();
  }

  // ---- activation ----

  // The invited user of the request's token, still to be activated; nullopt after
  // answering the refusal.
  std::optional<model::User> ActivationUser(Context& c, std::string_view failed, std::string_view what) const {
    // The gates run from cheap to costly: token, user, must-change flag, then stamp. Without a
    // token service every token counts as invalid.
    auto token = d_->tokens ? CheckActivationToken(*d_->tokens, c.Req.headers.Get("Authorization"))
                            : pellix::Result<ActivationToken>(pellix::Fail(auth::kInvalidToken));
    if (!token) {
      log_.Warn("anonymous user {}: {}", failed, token.error());
      ActivationError(c, token.error());
      return std::nullopt;
    }
    const std::optional<Uuid> uid = token->uid;
    log_.Info("{}, userId: {}", what, S(*uid));
    auto u = UserDetails(*uid);
    if (!u) {
      ActivationError(c, u.error());
      api::LogAnswered(log_, c.Resp, "get user {} details err: {}", S(*uid), u.error());
      return std::nullopt;
    }
    // Checked before the stamp, so that a spent link gets "user activated already", since
    // activation clears both the flag and the stamp.
    if (!u->must_change_password) {
      log_.Warn("user {} is already activated", S(*uid));
      ActivationError(c, pellix::Error(kActivatedAlready));
      return std::nullopt;
    }
    // Only the links of the user's latest invitation work, until a password is set.
    auto nonce = d_->db->QueryRow(c.Req.ctx, "SELECT invitation_nonce FROM users WHERE id = $1::uuid", S(*uid));
    if (!nonce || !*nonce) {
      ActivationError(c, nonce ? AccessFailure() : nonce.error());
      return std::nullopt;
    }
    const std::string current((**nonce)[0].Text());
    // The empty test must come first: a token without an "inv" claim leaves an empty invitation,
    // and two empty texts would compare as equal. With it, a cleared stamp lets no token through.
    if (current.empty() || !ConstantTimeEqual(token->invitation, current)) {
      log_.Warn("user {} using a token of an earlier invitation", S(*uid));
      ActivationError(c, pellix::Error(auth::kInvalidToken));
      return std::nullopt;
    }
    return std::move(*u);
  }

  // Gathers the differences of all bytes before deciding, so the time taken does not tell where
  // the first wrong character is. Texts of unequal length return at once, which reveals only the
  // length; stamps written by NewInvitation are 32 characters long.
  static bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
  }

  // Gives activation failures a machine-readable code beside the status, unlike SendUserError.
  // Body and password mistakes are taken out first as plain 400 answers; the rest go through the
  // table.
  void ActivationError(Context& c, const pellix::Error& err) const {
    if (pellix::Is(err, kInvalidRequestBody)) return c.BadRequest(err);
    if (pellix::Is(err, kInvalidPassword)) return c.BadRequest(pellix::Error(kInvalidPassword));
    struct Row {
      bool match;
      std::string_view code;
      int status;
      std::string msg;
    };
    // The first matching row wins, so the order matters if an error matches more than one
    // sentinel. The client gets the fixed text of the row, not the message of the error; an error
    // that matches none becomes a 500.
    const Row rows[] = {
        {pellix::Is(err, kActivatedAlready), "E_USER_ACTIVATED_ALREADY", 403, "user activated already"},
        {pellix::Is(err, kProhibited), "E_USER_NOT_EXISTED", 403, "access prohibited"},
        {pellix::Is(err, auth::kInvalidToken), "E_INVALID_TOKEN", 401, "invalid token"},
        {pellix::Is(err, auth::kTokenExpired), "E_TOKEN_EXPIRED", 401, "token expired"},
    };
    for (const auto& r : rows) {
      if (!r.match) continue;
      resp::BaseResponse body;
      body.type = std::string(resp::kSingle);
      body.err = resp::NewError(r.msg, json::object{{"code", r.code}});
      return c.JSON(r.status, std::move(body));
    }
    c.InternalError(err);
  }

  // ---- storage profiles ----

  json::value PolicyDetail(const pellix::Context& ctx, const pellix::database::Row& r, std::string_view users_failed,
                           std::string_view groups_failed) const {
    const std::string id(r[0].Text());
    // Runs one id query for the profile. A failure returns an unset value, which is shown as null,
    // while a profile with no entries gets an engaged, empty list; emplace therefore comes only
    // after the check.
    auto ids = [&](std::string_view sql, std::string_view failed) {
      pellix::http::router::Nullable<std::vector<std::string>> out;
      auto rows = d_->db->Query(ctx, sql, id);
      if (!rows) {
        // The format text arrives as a parameter, so fmt cannot check it at compile time and
        // fmt::runtime is needed. Each text passed in has to hold exactly one placeholder for the
        // error.
        log_.Error(fmt::runtime(failed), rows.error());
        return out;
      }
      auto& list = out.value.emplace();
      for (const auto& row : *rows) list.emplace_back(row[0].Text());
      return out;
    };
    return pellix::http::router::ToAnswer(StorageProfileAnswer{
        .id = id,
        .name = std::string(r[1].Text()),
        .quota = r[2].Int().value_or(0),
        .storagePoolId = std::string(r[3].Text()),
        .enable = r[4].Bool().value_or(false),
        .isDefault = r[5].Text() == "default",
        .userIds = ids("SELECT user_id::text FROM policies_users WHERE policy_id::text = $1 ORDER BY user_id", users_failed),
        .groupIds = ids("SELECT group_id::text FROM policies_groups WHERE policy_id::text = $1 ORDER BY group_id", groups_failed),
    });
  }

  // ---- events ----

  void ReportCreated(const model::TavosUser& admin, const model::User& user) const {
    // Events are optional: without a reporter the user is still created and nothing is announced.
    if (!d_->events) return;
    // The actor is built from the identity record fetched before the creation, and only the fields
    // set here are known; the others keep their defaults.
    model::User actor;
    actor.id = admin.id;
    actor.first_name = admin.first_name;
    actor.last_name = admin.last_name;
    actor.username = admin.username;
    model::TavosUser created;
    created.id = user.id;
    created.first_name = user.first_name;
    created.last_name = user.last_name;
    auto [legacy, catalogue] = userservice::UserAddedEvents(&actor, created, user, false);
    catalogue.panel_data.erase("performedBy");
    d_->events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
    if (!user.shared_drives) return;
    // Sends one further event for each shared drive the user was given, after the event for the
    // user itself.
    for (const auto& drive : *user.shared_drives) {
      std::string role = drive.role;
      // Capitalises a copy for the event's text, "editor" to "Editor". The drive entry, which the
      // legacy event is made from, keeps the role as it was.
      if (!role.empty()) role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
      userservice::LegacyEvent l = userservice::FromSysEvent(
          systemevent::GenSharedDrivePermSysEvent(drive, "sharedDrivePermissionAdded", actor, user));
      userservice::CatalogueEvent e{"SharedDrivePermissionUpdatedV1",
                                    {{"admin", actor.Name()}, {"user", user.Name()}, {"role", role}, {"sharedDrive", drive.name}},
                                    {{"performedBy", {{"id", S(admin.id)}}},
                                     {"targetUser", {{"id", S(user.id)}}},
                                     {"sharedDrive", {{"id", S(drive.id)}}}}};
      d_->events->ProcessAndReportNewEvent(std::move(l), std::move(e));
    }
  }

  // Announces one action in both event forms, with the manager as the actor and the user as the
  // target. UpdateUser calls it after answering.
  void ReportPasswordReset(const model::User& admin, const model::User& target) const {
    if (!d_->events) return;
    userservice::LegacyEvent l =
        userservice::FromSysEvent(systemevent::GenUserSysEvent("resetPassword", std::nullopt, admin, target));
    userservice::CatalogueEvent e{"FileServicesPasswordResetV1",
                                  {{"admin", admin.Name()}, {"user", target.Name()}},
                                  {{"performedBy", {{"id", S(admin.id)}}}, {"targetUser", {{"id", S(target.id)}}}}};
    d_->events->ProcessAndReportNewEvent(std::move(l), std::move(e));
  }

 public:
  // Public and static because GenRandomPassword, outside the class, uses it too. It returns true
  // only when the whole buffer was filled, so callers must not use the bytes after false.
  static bool FillRandom(unsigned char* out, std::size_t n) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < n) {
      // A read may return fewer bytes than asked for, so the loop goes on from where the last one
      // ended. An error or an end of data stops it, and the final comparison turns that into
      // false.
      ssize_t r = ::read(fd, out + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return got == n;
  }

 private:
  // Keeps the dependencies alive, including the logger that log_ refers to, and must stay declared
  // before it.
  std::shared_ptr<const Deps> d_;
  const pellix::logger::Logger& log_;
};

}  // namespace

// Returns 63 characters, or nullopt when there is no randomness; no weaker source is tried. The
// last three characters guarantee an upper-case letter, a lower-case letter and a digit, whatever
// the first sixty turned out to be.
std::optional<std::string> GenRandomPassword() {
  std::array<unsigned char, 48> b{};
  if (!Handler::FillRandom(b.data(), b.size())) return std::nullopt;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!.";
  std::string out;
  // 45 bytes in base64 without padding: 60 characters.
  for (std::size_t i = 0; i < 45; i += 3) {
    // Three bytes form one 24-bit number, which is read as four groups of six bits, each an index
    // into the 64 characters. The bytes 0, 0, 1 give v = 1, the indexes 0, 0, 0, 1 and the text
    // "aaab".
    const unsigned v = (unsigned(b[i]) << 16) | (unsigned(b[i + 1]) << 8) | unsigned(b[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // Uses the three bytes the loop left over. A byte of 27 gives 27 % 26 = 1, which is "B" here and
  // "b" on the next line.
  out += static_cast<char>('A' + b[45] % 26);
  out += static_cast<char>('a' + b[46] % 26);
  out += static_cast<char>('0' + b[47] % 10);
  return out;
}

// Decides by the best role on each side, where a smaller level ranks higher. A caller without
// roles outranks nobody, not even as owner, because that test comes first. After it, an owner
// outranks everyone, and a target without roles is below any caller who has one.
bool OutRanks(const model::User& caller, const model::User& target) {
  if (caller.roles.empty()) return false;
  if (target.roles.empty() || caller.is_owner) return true;
  auto lowest = [](const model::User& u) {
    std::int64_t m = u.roles.front().level;
    for (const auto& r : u.roles) m = std::min(m, r.level);
    return m;
  };
  // Strictly smaller: levels {2, 5} against {3} compare as 2 < 3 and pass, while two users at
  // level 2 cannot change each other. For the same reason a caller who is no owner does not
  // outrank their own account.
  return lowest(caller) < lowest(target);
}

std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  // Has to run before the next line moves deps away, and it lets incomplete dependencies show up
  // when the routes are made instead of during a request.
  pellix::MustHave(deps->Check());
  auto h = std::make_shared<const Handler>(std::move(deps));
  // Each route's function holds its own share of the handler, so the handler lives as long as any
  // of the routes, and no one else has to keep it.
  auto bind = [h](void (Handler::*fn)(Context&) const) { return [h, fn](Context& c) { ((*h).*fn)(c); }; };
  // "me" does not fit the UUID pattern, so "/v1/users/me" cannot be taken for a user id by the
  // routes that share its method.
  const std::string id = "{userId:" + std::string(kUUIDPattern) + "}";
  // The last value is true for just the two activation routes. An invited user has no password to
  // sign in with yet, so these two rely on the token that ActivationUser checks.
  return {
      {"getUsers", {"GET", "/v1/users", bind(&Handler::GetUsers), false}},
      {"createUser", {"POST", "/v1/users", bind(&Handler::CreateUser), false}},
      {"getPersonalInfo", {"GET", "/v1/users/me", bind(&Handler::GetPersonalInfo), false}},
      {"createPersonalInfo", {"POST", "/v1/users/me", bind(&Handler::CreatePersonalInfo), false}},
      {"updatePersonalInfo", {"PATCH", "/v1/users/me", bind(&Handler::UpdatePersonalInfo), false}},
      {"updatePersonalQuickStart", {"PUT", "/v1/users/me/quickstart", bind(&Handler::UpdatePersonalQuickStart), false}},
      {"removeUser", {"DELETE", "/v1/users/" + id, bind(&Handler::RemoveUser), false}},
      {"getUser", {"GET", "/v1/users/" + id, bind(&Handler::GetUser), false}},
      {"updateUser", {"PATCH", "/v1/users/" + id, bind(&Handler::UpdateUser), false}},
      {"updateUserStatus", {"PUT", "/v1/users/" + id + "/status", bind(&Handler::UpdateUserStatus), false}},
      {"sendUserInvitation", {"POST", "/v1/users/" + id + "/invitation", bind(&Handler::SendUserInvitation), false}},
      {"updateAvatar", {"PUT", "/v1/users/" + id + "/avatar", bind(&Handler::UpdateAvatar), false}},
      {"activateUser", {"POST", "/v1/user-activation", bind(&Handler::ActivateUser), true}},
      {"validateUserActivationToken",
       {"POST", "/v1/user-activation-token-validation", bind(&Handler::ValidateUserActivationToken), true}},
      {"getPolicies", {"GET", "/v1/storage-profiles", bind(&Handler::GetPolicies), false}},
      {"getPolicy",
       {"GET", "/v1/storage-profiles/{storageProfileId:" + std::string(kUUIDPattern) + "}", bind(&Handler::GetPolicy), false}},
  };
}

}  // namespace tavix::api::users
