// The version-2 routes of one user's roles across the shared drives: the listing, and
// the change of many drives in one request. Each drive is its own transaction (role row
// and share description); a drive that fails leaves the others changed, and the answer
// names the first failure. ACL-managed drives get their user entries rebuilt from the
// roles after the transaction.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/acl/errors.h"
#include "internal/acl/service.h"
#include "internal/api/acl/acl.h"
#include "internal/api/bodydecode.h"
#include "internal/api/failures.h"
#include "internal/api/shareddrive/common.h"
#include "internal/api/shareddrive/answers.h"
#include "internal/api/shareddrive/requests.h"
#include "internal/api/shareddrive/events.h"
#include "internal/model/group.h"
#include "internal/model/service.h"
#include "internal/model/user.h"
#include "internal/shareddrive/members.h"
#include "internal/utils/lookups.h"
#include "pellix/executor/executor.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::shareddrive {

namespace json = boost::json;
namespace sd = tavix::shareddrive;
using api::acl::DrivePermMode;
using model::Uuid;

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

// One item of the working list: a drive (as the client wrote it) and a role ("" removes).
struct Entry {
  std::string drive;
  std::string role;
};

// The body as JSON decoding reads it: the roles in order, then one removal per revoked
// drive. A value of the wrong type fails; missing keys are empty.
std::optional<std::vector<Entry>> WorkingList(const std::optional<json::value>& body) {
  UserDrivePermissionsReq req;
  if (!body || !body->is_object() || !bodies::Decode(*body, req)) return std::nullopt;
  std::vector<Entry> out;
  for (auto& p : req.drivePermissions) out.push_back({std::move(p.driveId), std::move(p.role)});
  for (auto& id : req.revokeDriveIds) out.push_back({std::move(id), ""});
  return out;
}

class UserDrivePermissions {
 public:
  UserDrivePermissions(std::shared_ptr<const Deps> deps, std::shared_ptr<const Filters> filters)
      : d_(std::move(deps)), f_(std::move(filters)) {}
  ~UserDrivePermissions() { tasks_.Stop(); }
  UserDrivePermissions(const UserDrivePermissions&) = delete;
  UserDrivePermissions& operator=(const UserDrivePermissions&) = delete;

  void Get(tree::Context& c) const {
    const std::string user = c.Param("userId");
    if (!tvorm::ParseUuid(user)) return f_->AbortWithError(c, 400, "invalid user id", nullptr);
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, user);
    if (!manager) return f_->AbortWithInternalError(c, 500, "check user is manager failed", &manager.error());
    const std::string active(model::kSharedDriveActive);
    // A manager reaches every active drive as its administrator; others hold their own
    // rows only (roles held through a group are not listed).
    auto rows = *manager
                    ? d_->db->Query(c.Req.ctx,
                                    "SELECT id, name, type, 'admin' FROM shared_drives WHERE status = $1 ORDER BY name, id",
                                    active)
                    : d_->db->Query(c.Req.ctx,
                                    "SELECT sd.id, sd.name, sd.type, r.name FROM shared_drives_users_roles AS sur "
                                    "JOIN shared_drives AS sd ON sd.id = sur.shared_drive_id "
                                    "JOIN roles AS r ON r.id = sur.role_id "
                                    "WHERE sur.user_id = $1::uuid AND sd.status = $2 ORDER BY sd.name, sd.id",
                                    user, active);
    if (!rows) return f_->AbortWithInternalError(c, 500, "find shared drives for user failed", &rows.error());
    DrivePermissionsAnswer answer;
    if (!rows->empty()) {
      auto& list = answer.data.value.emplace();
      for (const auto& r : *rows) {
        list.push_back({{std::string(r[0].Text()), std::string(r[1].Text()), std::string(r[2].Text())}, std::string(r[3].Text())});
      }
    }
    c.JSON(200, pellix::http::router::ToAnswer(answer));
  }

  void Post(tree::Context& c) const {
    const pellix::Context& ctx = c.Req.ctx;
    auto caller = tvorm::ParseUuid(c.Req.headers.Get("X-UserId"));
    if (!caller || caller->is_nil()) return f_->AbortWithInternalError(c, 401, "get login user failed", nullptr);
    // The target is checked before the identity service is asked for it.
    const std::string user_text = c.Param("userId");
    auto user_id = tvorm::ParseUuid(user_text);
    if (!user_id) return f_->AbortWithError(c, 400, "invalid user id", nullptr);
    auto admin = internal::IdentityUser(*d_, *caller);
    if (!admin) return f_->AbortWithInternalError(c, 500, "get admin user from zulm failed", &admin.error());
    auto user = internal::IdentityUser(*d_, *user_id);
    if (!user) return f_->AbortWithInternalError(c, 500, "get user from zulm failed", &user.error());
    auto manager = utils::CheckManager(ctx, *d_->db, user_text);
    if (!manager) return f_->AbortWithInternalError(c, 500, "check user is manager failed", &manager.error());
    if (*manager) {
      return f_->AbortWithInternalError(c, 403, "can not update shared drive permission for other manager", nullptr);
    }
    model::User local;
    local.MergeTavosUser(*user);
    if (local.status == model::kUserStatusDeactivated) return f_->AbortWithError(c, 400, "user is deactivated", nullptr);
    auto list = WorkingList(tree::ReadJSONBody(c, kMaxBody));
    if (!list) return f_->AbortWithError(c, 400, "bind json failed", nullptr);
    {
      std::vector<std::string> ids;
      for (const auto& e : *list) ids.push_back(e.drive);
      if (f_->CheckSharedDrivesOnFoundPoolByIDs(ctx, ids)) {
        const pellix::Error cause("drive is on a found pool");
        return f_->AbortWithErrorCode(c, 403, "E_POOL_READ_ONLY", "Forbidden", &cause);
      }
    }
    std::shared_ptr<tavix::acl::CoreService> svc = d_->acl ? d_->acl() : nullptr;
    auto acl_on = ACLEnabled(ctx, svc.get());
    if (!acl_on) return f_->AbortWithInternalError(c, 500, "check advanced acl state failed", &acl_on.error());

    // With Advanced ACL on, the whole list is checked before anything is written.
    std::map<Uuid, DrivePermMode> modes;
    std::map<Uuid, std::size_t> last;  // the position of an ACL-managed drive's last entry
    if (*acl_on) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const Entry& e = (*list)[i];
        auto id = tvorm::ParseUuid(e.drive);
        if (!id) return f_->AbortWithError(c, 400, "invalid drive id", nullptr);
        auto it = modes.find(*id);
        if (it == modes.end()) {
          auto mode = api::acl::DrivePermissionMode(ctx, *svc, *id);
          if (!mode) return f_->AbortWithInternalError(c, 500, "check advanced acl state failed", &mode.error());
          it = modes.emplace(*id, *mode).first;
        }
        if (it->second != DrivePermMode::kACL) continue;
        if (!e.role.empty()) {
          if (auto r = api::acl::ParseACLDriveRole(e.role); !r) {
            return f_->AbortWithError(c, 400, "invalid role for ACL-managed drive", &r.error());
          }
        }
        last[*id] = i;
      }
    }
    auto acting = tvorm::ParseUuid(brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID);
    const Uuid actor = acting ? *acting : Uuid{};

    std::vector<pellix::Error> failures;
    std::optional<pellix::Error> first_acl;  // the service's error of the first failure, if it is one
    auto fail = [&](const std::string& drive, pellix::Error err) {
      if (failures.empty() && *acl_on && tavix::acl::FindCode(err)) first_acl = err;
      failures.push_back(pellix::Wrapf(std::move(err), "put drive '{}' permission failed", drive));
    };
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Entry& e = (*list)[i];
      auto id = tvorm::ParseUuid(e.drive);
      if (!id) {
        fail(e.drive, pellix::Error(pellix::Kind::kInvalid, "invalid drive id"));
        continue;
      }
      const DrivePermMode mode = *acl_on ? modes.at(*id) : DrivePermMode::kRBAC;
      if (mode == DrivePermMode::kACL && last.at(*id) != i) continue;
      if (mode == DrivePermMode::kBusy) {
        fail(e.drive, tavix::acl::NewError(tavix::acl::kBusy, "an ACL write is already in progress for this drive"));
        continue;
      }
      const Uuid role_id = model::RoleID(e.role);
      model::SharedDrive drive;
      Uuid previous{};
      auto st = d_->db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
        auto got = tvorm::First(tx, model::SharedDriveTable(), "WHERE id = $1", tvorm::ToString(*id));
        if (!got) return pellix::Fail(pellix::Wrap(got.error(), "get drive failed"));
        drive = std::move(*got);
        auto before = sd::SetUserDriveRole(tx, *id, *user_id, role_id);
        if (!before) return pellix::Fail(pellix::Wrap(before.error(), "set user drive role failed"));
        previous = *before;
        if (auto rewrite = d_->drives->UpdateSharedDriveSambaConfig(ctx, &tx, drive); !rewrite) {
          return pellix::Failf("failed to update shared drive samba config: {}", rewrite.error().message());
        }
        return pellix::Ok();
      });
      if (!st) {
        fail(e.drive, st.error());
        continue;
      }
      if (mode == DrivePermMode::kACL) {
        if (auto job = svc->ReplaceUserDriveACLFromRBAC(ctx, *id, actor); !job) {
          fail(e.drive, job.error());
          continue;
        }
      }
      const std::string previous_role = model::RoleName(previous);
      if (d_->events) {
        if (!previous.is_nil()) ReportDrivePermRevoked(*d_->events, *admin, *user, drive, previous_role);
        // A name without a role id removed the role: nothing was granted.
        if (!role_id.is_nil()) ReportDrivePermUpdated(*d_->events, *admin, *user, drive, e.role);
      }
      auto queued = tasks_.Go([d = d_, name = drive.name, target = user->id, previous_role](const pellix::Context& bg) {
        internal::PublishMembersChange(bg, *d, name, target, previous_role);
      });
      if (!queued) d_->log->Warn("publish shared drive update event err: {}", queued.error());
    }

    if (failures.empty()) {
      c.Resp.WriteHeader(204);
      return c.Abort();
    }
    const std::string first = failures.front().message();
    pellix::Error joined = pellix::Join(std::move(failures));
    if (first_acl) {
      const api::acl::HTTPErr e = api::acl::ACLErrToHTTPErr(*first_acl);
      return f_->AbortWithErrorCode(c, e.status, e.code, e.message, &joined);
    }
    // Entries that name no drive, or no drive id at all, are the caller's mistake: the
    // first one answers in its own words. Any fault of ours among them answers 500.
    if (const int status = api::BatchFailureStatus(joined); status < 500) {
      return f_->AbortWithError(c, status, first, &joined);
    }
    const pellix::Error cause = pellix::Wrap(joined, "partially succeeded");
    f_->AbortWithInternalError(c, 500, "partially succeeded", &cause);
  }

 private:
  // The services row decides; without a running service it cannot be on for writes.
  pellix::Result<bool> ACLEnabled(const pellix::Context& ctx, tavix::acl::CoreService* svc) const {
    if (svc != nullptr) return svc->ACLEnabled(ctx);
    PX_ASSIGN_OR_RETURN(auto row, d_->db->QueryRow(ctx, "SELECT enable FROM services WHERE id = $1::uuid",
                                                   tvorm::ToString(model::kACLService.id)));
    if (row && (*row)[0].Text() == "t") return pellix::Failf("advanced ACL is on but its service does not run");
    return false;
  }

  std::shared_ptr<const Deps> d_;
  std::shared_ptr<const Filters> f_;
  // The background publications of the drives' change events; joined when the routes go.
  mutable pellix::executor::TaskGroup tasks_{pellix::executor::Shared("events")};
};

}  // namespace

api::Handlers UserDrivePermissionHandlers(std::shared_ptr<const Deps> deps, std::shared_ptr<const Filters> filters) {
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const UserDrivePermissions>(std::move(deps), std::move(filters));
  api::Handlers h;
  h[{"users", "getV2UserDrivePermissions"}] = [api](tree::Context& c) { api->Get(c); };
  h[{"users", "postV2UserDrivePermissions"}] = [api](tree::Context& c) { api->Post(c); };
  return h;
}

}  // namespace tavix::api::shareddrive
