/*
 * Builds the route filters that stand before the API handlers, together with the drive look-ups
 * that handlers call directly. A filter either answers the request by aborting it or returns
 * silently to let it pass; the concurrency filter alone runs the rest of the chain itself. All of
 * them share the dependencies and the one drive gate that the constructor completes. A look-up
 * that fails refuses the request with a 500, except in the two found-pool checks, which log the
 * failure and let the write go on.
 */
#include "internal/api/filters.h"

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api {

namespace {

bool IsLoopback(std::string_view ip) { return ip == "::1" || ip.starts_with("127."); }

}  // namespace

// The header alone proves nothing: it must parse and equal the id that authentication resolved for
// the same request. The all-zero id is refused even when both sides agree on it.
bool HasResolvedUser(const pellix::http::Request& r) {
  auto id = tvorm::ParseUuid(r.headers.GetView("X-UserId"));
  auto resolved = tvorm::ParseUuid(brevane::service::http::auth::tavos::UserRef(r).UniqueID);
  return id && resolved && *id == *resolved && *id != model::Uuid{};
}

// A loopback peer is not enough, since a proxy on the same host also connects from there; a
// forwarding header or a user id marks the request as somebody else's.
bool IsConsoleRequest(const pellix::http::Request& r) {
  return IsLoopback(r.remote_ip) && !r.headers.Has("X-Forwarded-For") && !r.headers.Has("X-UserId");
}

// The returned function keeps its own share of the client. A null client is reported as an error
// at each call, which DrivePermission turns into a 500, and not as "no owner".
std::function<pellix::Result<bool>(std::string_view user_id)> IdentityOwner(
    std::shared_ptr<const zulmgo::Client> identity) {
  return [identity = std::move(identity)](std::string_view user) -> pellix::Result<bool> {
    if (!identity) return pellix::Failf("no identity service");
    PX_ASSIGN_OR_RETURN(auto u, identity->GetUser(user));
    return u.IsOwner();
  };
}

// The comma expression checks the dependencies before the base class takes the logger; the move
// into deps_ comes after, because bases are initialised before members.
Filters::Filters(FilterDeps deps) : Aborter((pellix::MustHave(deps.Check()), deps.log)), deps_(std::move(deps)) {
  // Must come first: the drive look-up built next takes this object, and DrivePermission
  // dereferences it without a null check.
  if (!deps_.groups) deps_.groups = drives::NoGroups();
  if (!deps_.drives && deps_.db) {
    deps_.drives = std::make_shared<const drives::Drives>(deps_.db, deps_.groups, deps_.reads);
  }
  // Built last so that the gate receives the look-up as filled in above, not the null it may have
  // been.
  gate_ = std::make_shared<const DriveGate>(DriveGateDeps{.log = deps_.log,
                                                          .db = deps_.db,
                                                          .drives = deps_.drives,
                                                          .reads = deps_.reads,
                                                          .drive_locked = deps_.drive_locked,
                                                          .drive_migrating = deps_.drive_migrating,
                                                          .upload_target = deps_.upload_target});
}

// An empty result means the answer has already been written, so the caller just returns.
std::optional<drives::Drive> Filters::MustGetDrive(tree::Context& c, drives::GetDriveOptions options) const {
  drives::Drive drive;
  if (!MustGetDriveInto(c, drive, options)) return std::nullopt;
  return drive;
}

// False means the request is already aborted: 400 for an empty id, 404 for an unknown drive, 500
// for any other failure. The caller must then leave `out` alone and return.
bool Filters::MustGetDriveInto(tree::Context& c, drives::Drive& out, drives::GetDriveOptions options) const {
  thread_local std::string id;  // the look-up's key, its room kept for the next request
  // Assign replaces the whole former text, so no id from an earlier request on this thread is left
  // behind.
  id.assign(c.ParamView("driveId"));
  if (id.empty()) {
    AbortWithError(c, 400, "missing drive id", nullptr);
    return false;
  }
  auto got = deps_.drives->GetDriveInto(c.Req.ctx, id, out, options);
  if (got) return true;
  if (pellix::Is(got.error(), drives::kDriveNotFound)) {
    AbortWithError(c, 404, "drive not found", &got.error());
  } else {
    AbortWithInternalError(c, 500, "get drive failed", &got.error());
  }
  return false;
}

// Names match without regard to case, but one drive is judged: `name <> $1` sorts false first, so
// the exact spelling wins, then the lowest id. With drives "Docs" and "docs", asking for "docs"
// judges the second. The answer is true when that drive's pool has no row in storage_pools; an
// unknown name gives false.
bool Filters::CheckSharedDriveOnFoundPoolByName(const pellix::Context& ctx, std::string_view name) const {
  auto row = deps_.db->QueryRow(ctx,
                                "SELECT EXISTS (SELECT 1 FROM (SELECT id, storage_pool_id FROM shared_drives "
                                "WHERE lower(name) = lower($1) AND type = 'shared' ORDER BY name <> $1, id LIMIT 1) sd "
                                "WHERE NOT EXISTS (SELECT 1 FROM storage_pools sp "
                                "WHERE sp.id = sd.storage_pool_id))",
                                std::string(name));
  if (!row) {
    log()->Warn("failed to check whether shared drive {} is on a found pool: {}, allowing the write", name, row.error());
    return false;
  }
  return row->has_value() && (**row)[0].Bool().value_or(false);
}

// The filter captures `this`, as the others here do, so this object must outlive the routes that
// hold them.
tree::Filter Filters::RequireUser() const {
  return {"auth:user", [this](tree::Context& c) {
            if (!HasResolvedUser(c.Req)) {
              pellix::Error cause(pellix::Kind::kUnauthenticated, "missing login user");
              AbortWithInternalError(c, 401, "unauthorized", &cause);
            }
          }};
}

tree::Filter Filters::ConsoleCallback() const {
  return {"auth:console", [this](tree::Context& c) {
            if (!IsConsoleRequest(c.Req)) {
              pellix::Error cause("console callback from outside the console");
              AbortWithError(c, 403, "permission denied", &cause);
            }
          }};
}

// Goes by the owner flag of the resolved user and asks no other service, unlike DrivePermission.
tree::Filter Filters::OwnerOnly() const {
  return {"owner", [this](tree::Context& c) {
            const auto& user = brevane::service::http::auth::tavos::UserRef(c.Req);
            if (user.IsOwner) return;
            pellix::Error cause(fmt::format("user({}) try to access owner only api", user.UniqueID));
            AbortWithError(c, 403, "permission denied", &cause);
          }};
}

tree::Filter Filters::SharingEnabled() const {
  return {"sharing-enabled", [this](tree::Context& c) {
            if (!deps_.db) {
              pellix::Error cause("no database to read the share-link switch from");
              return AbortWithError(c, 500, "internal server error", &cause);
            }
            // Read anew for each request, so turning the switch takes effect with the next one.
            auto row = deps_.db->QueryRow(c.Req.ctx, "SELECT file_sharing_enabled FROM settings LIMIT 1");
            // Starts as a failure so that an empty settings table ends in a 500 and is not taken
            // for "off", which answers 403 with its own code.
            pellix::Result<bool> on = pellix::Fail(pellix::Error("no settings row"));
            if (!row) {
              on = pellix::Fail(row.error());
            } else if (*row) {
              on = (**row)[0].Bool();
            }
            if (!on) return AbortWithError(c, 500, "internal server error", &on.error());
            if (!*on) GinErrorWithErrCode(c, 403, "file sharing not enabled", "ErrFileSharingNotEnabled");
          }};
}

// Membership of the manager group is the only thing that counts: a console owner outside the group
// is refused too.
tree::Filter Filters::ManagerOnly() const {
  return {"manager", [this](tree::Context& c) {
            const auto& user = brevane::service::http::auth::tavos::UserRef(c.Req);
            auto id = tvorm::ParseUuid(user.UniqueID);
            // The empty user is never a manager.
            if (!id || *id == model::Uuid{}) {
              pellix::Error cause(fmt::format("user({}) try to access manager only api", user.UniqueID));
              AbortWithInternalError(c, 403, "permission denied", &cause);
              return;
            }
            auto row = deps_.db->QueryRow(c.Req.ctx,
                                          "SELECT 1 FROM groups_users WHERE group_id = $1::uuid AND user_id = $2::uuid",
                                          tvorm::ToString(model::kManagerGroupID), tvorm::ToString(*id));
            if (!row) {
              AbortWithInternalError(c, 500, "check manager failed", &row.error());
              return;
            }
            // The query selects a constant, so the presence of a row is the whole answer.
            if (row->has_value()) return;
            pellix::Error cause(fmt::format("user({}) try to access manager only api", user.UniqueID));
            AbortWithInternalError(c, 403, "permission denied", &cause);
          }};
}

pellix::Result<bool> Filters::DriveLocked(const pellix::Context& ctx, std::string_view drive_id) const {
  return gate_->Locked(ctx, drive_id);
}

// The gate's result has two layers: an error means the check itself failed, an empty value lets
// the request through, and a filled one carries the refusal to send.
tree::Filter Filters::DriveGateFilter(DriveNaming naming, bool role) const {
  return {"drive", [this, naming = std::move(naming), role](tree::Context& c) {
            const auto& user = brevane::service::http::auth::tavos::UserRef(c.Req);
            GateCaller caller{user.UniqueID, user.IsOwner};
            // The parameter reader and the request pointer refer to this call's context, so they
            // are valid only while the filter runs.
            GateRequest r{[&c](std::string_view name) { return c.Param(name); }, &c.Req};
            auto refused = gate_->CheckRow(c.Req.ctx, naming, caller, r, role);
            if (!refused) return AbortWithInternalError(c, 500, "drive gate failed", &refused.error());
            if (!*refused) return;
            const GateRefusal& f = **refused;
            // A refusal without a code of its own shows the status text and its code.
            if (f.code.empty()) return AbortWithInternalError(c, f.status, f.msg, &f.cause);
            AbortWithErrorCode(c, f.status, f.code, f.msg, &f.cause);
          }};
}

// True as soon as one of the drives is on a found pool, so a single such drive decides for the
// whole list.
bool Filters::CheckSharedDrivesOnFoundPoolByIDs(const pellix::Context& ctx, const std::vector<std::string>& ids) const {
  std::vector<std::string> valid;
  for (const auto& id : ids) {
    // Only well-formed ids can name a drive; anything else names none.
    if (auto u = tvorm::ParseUuid(id)) valid.push_back(tvorm::ToString(*u));
  }
  // No usable id means nothing to look up, and the database is not asked.
  if (valid.empty()) return false;
  // Builds a PostgreSQL array literal, "{a,b}" for two ids. The elements are re-printed from
  // parsed UUIDs, so they hold no comma, brace or quote that would need escaping.
  std::string list = "{";
  for (std::size_t i = 0; i < valid.size(); ++i) list += (i ? "," : "") + valid[i];
  list += "}";
  auto row = deps_.db->QueryRow(ctx,
                                "SELECT EXISTS (SELECT 1 FROM shared_drives sd WHERE sd.id = ANY($1::uuid[]) "
                                "AND sd.type = 'shared' AND NOT EXISTS (SELECT 1 FROM storage_pools sp "
                                "WHERE sp.id = sd.storage_pool_id))",
                                list);
  if (!row) {
    log()->Warn("failed to check whether drives {} are on a found pool: {}, allowing the write", list, row.error());
    return false;
  }
  return row->has_value() && (**row)[0].Bool().value_or(false);
}

tree::Filter Filters::ACLManagedDeny() const {
  return {"not-acl-managed", [this](tree::Context& c) {
            // Without this hook no drive counts as ACL-managed, and the request passes before its
            // drive id is even parsed.
            if (!deps_.acl_managed) return;
            auto id = tvorm::ParseUuid(c.Param("driveId"));
            if (!id) {
              AbortWithError(c, 400, "invalid drive id", &id.error());
              return;
            }
            auto managed = deps_.acl_managed(c.Req.ctx, *id);
            if (!managed) {
              pellix::Error cause = pellix::Wrapf(managed.error(), "check advanced acl state failed");
              AbortWithInternalError(c, 500, pellix::http::StatusText(500), &cause);
              return;
            }
            if (*managed) {
              GinErrorWithErrCode(c, 409, "permissions are managed by Advanced ACL; edit via the ACL API", "E_DRIVE_ACL_MANAGED");
            }
          }};
}

// A malformed drive id names no drive and therefore passes here; rejecting it is left to others.
tree::Filter Filters::StorageFoundWriteDeny() const {
  return {"pool-write", [this](tree::Context& c) {
            if (!CheckSharedDrivesOnFoundPoolByIDs(c.Req.ctx, {c.Param("driveId")})) return;
            pellix::Error cause(kDriveOnFoundPool);
            AbortWithErrorCode(c, 403, "E_POOL_READ_ONLY", "Forbidden", &cause);
          }};
}

tree::Filter Filters::ConcurrencyLimit(std::string name, int slots) const {
  // One counter per call of this function, shared by the copies of the filter it returns; routes
  // given separate filters do not share slots, even under the same name.
  auto used = std::make_shared<std::atomic<int>>(0);
  return {std::move(name), [this, used, slots](tree::Context& c) {
            // Counting before testing keeps two requests from both taking the last slot. With 2
            // slots, arrivals see 0 and 1 and enter; the third sees 2, takes its count back and
            // gets a 429.
            if (used->fetch_add(1) >= slots) {
              used->fetch_sub(1);
              pellix::Error cause("concurrency limit reached");
              AbortWithInternalError(c, 429, "too many concurrent requests", &cause);
              return;
            }
            // The slot is given back on every way out, an exception included.
            struct Release {
              std::atomic<int>& n;
              ~Release() { n.fetch_sub(1); }
            } release{*used};
            // The rest of the chain runs inside this call, so the slot stays taken until the
            // handler returns.
            c.Next();
          }};
}

tree::Filter Filters::DrivePermission(std::string name, model::Permission permission) const {
  return {std::move(name), [this, permission](tree::Context& c) {
            const auto& user = brevane::service::http::auth::tavos::UserRef(c.Req);
            // Without an owner look-up nobody counts as console owner, and the permission check
            // decides on the user's own rights.
            auto owner = deps_.identity_owner ? deps_.identity_owner(user.UniqueID) : pellix::Result<bool>(false);
            if (!owner) {
              AbortWithInternalError(c, 500, "get zulm user failed", &owner.error());
              return;
            }
            std::string_view drive = c.ParamView("driveId");
            model::Permission perms[] = {permission};
            auto allowed = drives::CheckUserPermissions(
                c.Req.ctx, *deps_.db, *deps_.groups,
                drives::PermissionQuery{.user_id = user.UniqueID, .drive_id = drive, .console_owner = *owner,
                                        .permissions = perms, .reads = deps_.reads.get()});
            // An unknown drive is not an internal failure: it falls through to the same 403 as a
            // missing permission, so the answer does not tell whether the drive exists.
            if (!allowed && !pellix::Is(allowed.error(), drives::kDriveNotFound)) {
              AbortWithInternalError(c, 500, "check user permission failed", &allowed.error());
              return;
            }
            if (!allowed || !*allowed) {
              pellix::Error cause(fmt::format("user ({}) has no permission ({}) to access the drive", user.UniqueID,
                                              permission.String()));
              AbortWithInternalError(c, 403, "invalid drive permission", &cause);
              return;
            }
            // The lock and the migration of the drive are the drive gate's, which runs
            // after the row's filters.
          }};
}

}  // namespace tavix::api
