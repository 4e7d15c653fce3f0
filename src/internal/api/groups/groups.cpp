/*
 * Answers the HTTP requests that list groups, show one group, and change the roles groups hold on
 * drives. The exported Handlers function builds a single shared API object over Deps and binds its
 * four entry points to route keys. A write checks the caller or target, turns the JSON body into
 * typed updates and revocations, and stops at the first refusal, so that the service calls that
 * write come last. Changes made from the group's side split on the ACL state: with it on and an
 * ACL service present, UpdateWithACL takes over and rebuilds entries after the roles. Helpers
 * returning an empty optional to an entry point have either answered already (Group, ACLEnabled)
 * or leave the 400 to it (Read, Items).
 */
#include "internal/api/groups/groups.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/acl/acl.h"
#include "internal/api/groups/answers.h"
#include "internal/api/groups/requests.h"
#include "internal/group/roles.h"
#include "internal/model/service.h"
#include "internal/utils/lookups.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::groups {
namespace {

namespace json = boost::json;
using model::Uuid;

// The limit handed to ReadJSONBody by both write methods: 1 << 20 is 1048576.
constexpr std::size_t kMaxBody = 1 << 20;

// The toolkit's general envelope with a message.
json::object Envelope(std::string_view msg) {
  // Envelope("x") gives {"err":{"msg":"x","data":[],"metadata":null},"type":"single","data":null}.
  return json::object{{"err", json::object{{"msg", msg}, {"data", json::array()}, {"metadata", nullptr}}},
                      {"type", "single"},
                      {"data", nullptr}};
}

std::vector<GroupDrivePermissionAnswer> DrivePermissions(const std::vector<group::DriveRoleItem>& items) {
  std::vector<GroupDrivePermissionAnswer> out;
  for (const auto& i : items) {
    out.push_back({.drive = {.id = tvorm::ToString(i.drive.id), .name = i.drive.name, .type = i.drive.type}, .role = i.role});
  }
  return out;
}

// Joins a group with its entry in the roles map. A group absent from the map gets an empty
// drivePermissions list instead of an error.
GroupAnswer GroupOf(const model::Group& g, const std::map<Uuid, std::vector<group::DriveRoleItem>>& roles) {
  auto it = roles.find(g.id);
  return {.id = tvorm::ToString(g.id),
          .name = g.name,
          .drivePermissions = it == roles.end() ? std::vector<GroupDrivePermissionAnswer>{} : DrivePermissions(it->second)};
}

// The body read into its record; nullopt for one that is no object or has a member of
// the wrong kind, and for an item without its id or its role (or, with `role_required`,
// with an empty role).
template <typename T>
std::optional<T> Read(const std::optional<json::value>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  // An exception while the members are read becomes nullopt, so the callers answer it with the
  // same 400 as a body that is missing or no object.
  try {
    T r;
    ReadMembers(brevane::jsonwire::Reader(*body), r);
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
// The pointer to member lets one loop serve both item types, whose ids are driveId and groupId.
// One bad item refuses the whole list; order and duplicates are kept. An item with id "a" and role
// "" is refused with role_required and gives ("a", "") without it, while an absent role is refused
// in both cases.
template <typename Item>
std::optional<std::vector<std::pair<std::string, std::string>>> Items(const std::vector<Item>& in, std::string Item::*id,
                                                                     bool role_required) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : in) {
    if ((e.*id).empty() || !e.role || (role_required && e.role->empty())) return std::nullopt;
    out.emplace_back(e.*id, *e.role);
  }
  return out;
}

class API {
 public:
  // f_ refers into the object d_ holds, so d_ must be declared, and thus initialised, before f_.
  // The initialiser reads d_ because the parameter d has been moved from by then.
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void GetGroups(tree::Context& c) const {
    auto all = d_->groups->GetAllGroups();
    auto roles = d_->groups->GetGroupDriveRolesMap(c.Req.ctx, {});
    if (!roles) return f_.AbortWithInternalError(c, 500, "get group drive roles err", &roles.error());
    GroupsAnswer out;
    // The answer keeps the order in which the groups were returned; roles are looked up in the map
    // already fetched, without a query per group.
    for (const auto& g : *all) out.groups.push_back(GroupOf(g, *roles));
    c.JSON(200, pellix::http::router::ToAnswer(out));
  }

  void GetGroup(tree::Context& c) const {
    auto g = Group(c);
    if (!g) return;
    auto roles = d_->groups->GetGroupDriveRolesMap(c.Req.ctx, {g->id});
    if (!roles) return f_.AbortWithInternalError(c, 500, "get group drive roles err", &roles.error());
    c.JSON(200, pellix::http::router::ToAnswer(GroupOf(*g, *roles)));
  }

  // Sets and revokes one group's roles on several drives. The order of checks decides the answer:
  // caller, manager, group, body, pool, ids and role names, ACL state.
  void UpdateGroupDrivePermissions(tree::Context& c) const {
    auto caller = tvorm::ParseUuid(c.Req.headers.Get("X-UserId"));
    // A nil id parses without error, so it needs its own test to count as no caller.
    if (!caller || caller->is_nil()) return f_.AbortWithError(c, 401, "unauthorized", nullptr);
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, tvorm::ToString(*caller));
    if (!manager) return f_.AbortWithInternalError(c, 500, "check user is manager failed", &manager.error());
    // This comes before the group is looked up, so a caller who is no manager gets 403 whether or
    // not the group exists.
    if (!*manager) return c.AbortWithStatusJSON(403, Envelope("update drive permissions is restricted to system managers only"));
    auto g = Group(c);
    if (!g) return;
    auto req = Read<GroupDrivePermissionsReq>(tree::ReadJSONBody(c, kMaxBody));
    auto items = req ? Items(req->drivePermissions, &DriveRoleItem::driveId, true) : std::nullopt;
    if (!items) return f_.AbortWithError(c, 400, "Bad Request", nullptr);
    // items is set only when req is, which makes this dereference valid. The pointer looks into
    // req, which lives until the method returns.
    const auto* revoke = &req->revokeDriveIds;
    std::vector<std::string> ids;
    for (const auto& [id, _] : *items) ids.push_back(id);
    ids.insert(ids.end(), revoke->begin(), revoke->end());
    // Granted and revoked drives are checked together, still as the strings sent. A hit therefore
    // answers 403 even when another id in the list would fail to parse below.
    if (f_.CheckSharedDrivesOnFoundPoolByIDs(c.Req.ctx, ids)) {
      return f_.AbortWithErrorCode(c, 403, "E_POOL_READ_ONLY", "Forbidden", nullptr);
    }
    std::vector<group::UpdateDriveRole> updates;
    for (const auto& [id, role] : *items) {
      auto drive = tvorm::ParseUuid(id);
      if (!drive) return f_.AbortWithError(c, 400, "Bad Request", &drive.error());
      // An unknown role name is refused before anything is written.
      if (auto r = group::ParseRole(role, false); !r) return f_.AbortWithError(c, 400, "Bad Request", &r.error());
      // ParseRole serves as a check here; the update carries the role's name as it was sent.
      updates.push_back({*drive, role});
    }
    std::vector<Uuid> revoked;
    for (const auto& id : *revoke) {
      auto drive = tvorm::ParseUuid(id);
      if (!drive) return f_.AbortWithError(c, 400, "Bad Request", &drive.error());
      revoked.push_back(*drive);
    }
    auto acl = ACLEnabled(c);
    // ACLEnabled has already written the error answer when it returns nullopt.
    if (!acl) return;
    // UpdateWithACL dereferences d_->acl, so the pointer must be tested here as well as the flag.
    if (*acl && d_->acl) return UpdateWithACL(c, *caller, *g, updates, revoked);
    // The services row says ACLs are on but Deps holds no ACL service: the request is refused
    // before any role is written.
    if (*acl) return f_.AbortWithErrorCode(c, 501, "ErrNotImplemented", "not implemented", nullptr);
    if (auto st = d_->groups->UpdateGroupDriveRoles(c.Req.ctx, d_->groups->Actor(c.Req.ctx, *caller), g->id, updates, revoked); !st) {
      return f_.AbortWithInternalError(c, 500, "update group drive roles failed", &st.error());
    }
    c.Resp.WriteHeader(204);
    c.Abort();
  }

  // Every drive is checked before anything is written: a busy one refuses the whole
  // change. After the roles, each ACL-managed drive named gets its group entries rebuilt,
  // also when the role update failed.
  void UpdateWithACL(tree::Context& c, const Uuid& caller, const model::Group& g,
                     const std::vector<group::UpdateDriveRole>& updates, const std::vector<Uuid>& revoked) const {
    // Grants and revocations in one list, with an empty role marking a revocation. Updates (A,
    // editor) and (B, viewer) with C revoked give (A, "editor"), (B, "viewer"), (C, ""). No update
    // can carry an empty role, since Items was called with role_required.
    std::vector<std::pair<Uuid, std::string>> listed;
    for (const auto& u : updates) listed.emplace_back(u.drive_id, u.role);
    for (const auto& r : revoked) listed.emplace_back(r, "");
    std::vector<Uuid> managed;
    for (const auto& [drive, role] : listed) {
      auto mode = api::acl::DrivePermissionMode(c.Req.ctx, *d_->acl, drive);
      if (!mode) return f_.AbortWithInternalError(c, 500, "check advanced acl state failed", &mode.error());
      if (*mode == api::acl::DrivePermMode::kBusy) {
        return api::acl::AbortWithACLError(
            c, f_,
            tavix::acl::NewError(tavix::acl::kBusy,
                                 fmt::format("an ACL write is already in progress for drive {}", tvorm::ToString(drive))));
      }
      // A drive in neither the busy nor the ACL mode takes part in the role update alone: its role
      // needs no ACL check and it gets no rebuild.
      if (*mode != api::acl::DrivePermMode::kACL) continue;
      if (!role.empty()) {
        // A second check on top of ParseRole, applied to ACL-managed drives. It runs inside this
        // loop so that a refusal still comes before the role update.
        if (auto r = api::acl::ParseACLDriveRole(role); !r) {
          return f_.AbortWithError(c, 400, "invalid role for ACL-managed drive", &r.error());
        }
      }
      // A drive named twice, or both granted and revoked, is rebuilt once.
      if (std::find(managed.begin(), managed.end(), drive) == managed.end()) managed.push_back(drive);
    }
    pellix::Status roles = pellix::Ok();
    // With nothing listed the update is skipped; managed is then empty too, and the request ends
    // in 204.
    if (!listed.empty()) roles = d_->groups->UpdateGroupDriveRoles(c.Req.ctx, d_->groups->Actor(c.Req.ctx, caller), g.id, updates, revoked);
    // The rebuild's actor comes from the request's signed-in user, not from caller. An id that
    // does not parse falls back to the nil Uuid, as the role update has already been attempted by
    // now.
    auto actor = tvorm::ParseUuid(brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID);
    std::optional<pellix::Error> acl_err;
    for (const auto& drive : managed) {
      auto job = d_->acl->ReplaceGroupDriveACLFromRBAC(c.Req.ctx, drive, actor ? *actor : Uuid{});
      // The first failure is kept and the loop goes on, so one failing drive does not keep the
      // others from being rebuilt.
      if (!job && !acl_err) acl_err = std::move(job).error();
    }
    // A failed role update decides the answer over an ACL failure; when both happened, the cause
    // joins them as "role error; ACL error".
    if (!roles) {
      pellix::Error cause = roles.error();
      if (acl_err) cause = pellix::Error(fmt::format("{}; {}", roles.error(), *acl_err));
      return f_.AbortWithInternalError(c, 500, "update group drive roles failed", &cause);
    }
    if (acl_err) return api::acl::AbortWithACLError(c, f_, *acl_err);
    c.Resp.WriteHeader(204);
    c.Abort();
  }

  // Sets and revokes the roles of several groups on one drive, the reverse view of
  // UpdateGroupDrivePermissions. The drive is looked up before the caller and the body are
  // checked, so an unknown drive answers 404 first.
  void UpdateGroupPermissions(tree::Context& c) const {
    auto id = tvorm::ParseUuid(c.Param("driveId"));
    if (!id) return f_.AbortWithError(c, 400, "invalid drive id not uuid", nullptr);
    auto type = d_->db->QueryRow(c.Req.ctx, "SELECT type FROM shared_drives WHERE id = $1::uuid", tvorm::ToString(*id));
    // Two levels of emptiness: an error means the query failed (500), an empty row means there is
    // no such drive (404).
    if (!type) return f_.AbortWithInternalError(c, 500, "get drive failed", &type.error());
    if (!*type) return f_.AbortWithError(c, 404, "drive not found", nullptr);
    const std::string kind((**type)[0].Text());
    if (kind != "shared" && kind != "usb") return f_.AbortWithError(c, 400, "drive is not a shared drive or usb drive", nullptr);
    auto caller = tvorm::ParseUuid(c.Req.headers.Get("X-UserId"));
    if (!caller || caller->is_nil()) return f_.AbortWithError(c, 401, "get login user failed", nullptr);
    auto req = Read<DriveGroupPermissionsReq>(tree::ReadJSONBody(c, kMaxBody));
    // Passing false lets an empty role through, which this route takes as a removal.
    auto items = req ? Items(req->groupPermissions, &GroupRoleItem::groupId, false) : std::nullopt;
    if (!items) return f_.AbortWithError(c, 400, "invalid request body", nullptr);
    const auto* revoke = &req->revokeGroupIds;
    std::vector<group::UpdateGroupRole> updates;
    for (const auto& [gid, role] : *items) {
      auto g = tvorm::ParseUuid(gid);
      if (!g) return f_.AbortWithError(c, 400, "parse update group roles err", &g.error());
      // The empty role removes the grant; any other name must be one of the four.
      if (auto r = group::ParseRole(role, true); !r) return f_.AbortWithError(c, 400, "invalid role", &r.error());
      updates.push_back({*g, role});
    }
    std::vector<Uuid> revoked;
    for (const auto& gid : *revoke) {
      auto g = tvorm::ParseUuid(gid);
      if (!g) return f_.AbortWithError(c, 400, "parse revoke group ids err", &g.error());
      revoked.push_back(*g);
    }
    // A group the group service does not hold (one made in this application alone) gets
    // no role: refused as an unknown group before anything is written.
    std::vector<Uuid> named;
    for (const auto& u : updates) named.push_back(u.group_id);
    named.insert(named.end(), revoked.begin(), revoked.end());
    // Updated and revoked groups are both looked up; the first one not found ends the request.
    for (const auto& g : named) {
      auto got = d_->groups->GetGroup(c.Req.ctx, g);
      if (got) continue;
      if (pellix::Is(got.error(), group::kGroupNotFound)) return c.AbortWithStatusJSON(404, Envelope(got.error().message()));
      return f_.AbortWithInternalError(c, 500, "get group err", &got.error());
    }
    if (auto st = d_->groups->UpdateDriveGroupRoles(c.Req.ctx, d_->groups->Actor(c.Req.ctx, *caller), *id, updates, revoked); !st) {
      return f_.AbortWithInternalError(c, 500, "update drive group roles failed", &st.error());
    }
    c.Resp.WriteHeader(204);
    c.Abort();
  }

 private:
  // The path's group; nullopt after answering 400, 404 or 500.
  std::optional<model::Group> Group(tree::Context& c) const {
    auto id = tvorm::ParseUuid(c.Param("groupId"));
    if (!id) {
      f_.AbortWithError(c, 400, "Bad Request", nullptr);
      return std::nullopt;
    }
    auto g = d_->groups->GetGroup(c.Req.ctx, *id);
    if (!g) {
      if (pellix::Is(g.error(), group::kGroupNotFound)) {
        c.AbortWithStatusJSON(404, Envelope(g.error().message()));
      } else {
        f_.AbortWithInternalError(c, 500, "get group err", &g.error());
      }
      return std::nullopt;
    }
    return *g;
  }

  // Three results: true, false, or nullopt once a 500 has been written. The ACL service is asked
  // when Deps has one; otherwise the services table decides.
  std::optional<bool> ACLEnabled(tree::Context& c) const {
    if (d_->acl) {
      auto on = d_->acl->ACLEnabled(c.Req.ctx);
      if (!on) {
        f_.AbortWithInternalError(c, 500, "check advanced acl state failed", &on.error());
        return std::nullopt;
      }
      return *on;
    }
    auto row = d_->db->QueryRow(c.Req.ctx, "SELECT enable FROM services WHERE id = $1::uuid",
                                tvorm::ToString(model::kACLService.id));
    if (!row) {
      f_.AbortWithInternalError(c, 500, "check advanced acl state failed", &row.error());
      return std::nullopt;
    }
    // A missing row counts as off. The column is compared as text, where PostgreSQL writes a true
    // boolean as "t".
    return *row && (**row)[0].Text() == "t";
  }

  // Shared ownership keeps Deps, and with it the filters behind f_, alive as long as the API
  // object.
  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

}  // namespace

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  // Checked before the move below, which leaves deps empty.
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const API>(std::move(deps));
  api::Handlers h;
  // Each lambda holds its own copy of the shared pointer, so the API object lives until the last
  // handler is gone. The methods called are const, and so is the object they share.
  h[{"groups", "getGroups"}] = [api](tree::Context& c) { api->GetGroups(c); };
  h[{"groups", "getGroup"}] = [api](tree::Context& c) { api->GetGroup(c); };
  h[{"groups", "updateGroupDrivePermissions"}] = [api](tree::Context& c) { api->UpdateGroupDrivePermissions(c); };
  h[{"drives", "UpdateGroupPermissions"}] = [api](tree::Context& c) { api->UpdateGroupPermissions(c); };
  return h;
}

}  // namespace tavix::api::groups
