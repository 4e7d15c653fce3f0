// Editing a shared drive: each field the body names is one step with its own drive
// permission (quota; name, dataset properties and SMB recycle bin; members, plus the
// change-admins permission when the administrators change; security). The steps run in
// that order and each commits on its own: a failed step is named in the answer while
// the steps that succeeded stay applied.
#include <algorithm>
#include <limits>

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "internal/api/bodydecode.h"
#include "internal/api/shareddrive/common.h"
#include "internal/api/shareddrive/requests.h"
#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/shareddrive/events.h"
#include "internal/recycle/recycle.h"
#include "internal/shareddrive/fields.h"
#include "internal/strchecker/strchecker.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::shareddrive::internal {

namespace json = boost::json;
namespace sd = tavix::shareddrive;
using model::Uuid;

namespace {

// A step refused as the caller's mistake, answered as creation answers the same refusal:
// a name the rules refuse or another drive holds in the "Bad Request" form, any other
// refusal with its status and its words.
void AnswerRefusal(Context& c, int status, const pellix::Error& err) {
  using pellix::Is;
  if (Is(err, kInvalidName) || Is(err, sd::kErrNameConflict) || Is(err, sd::kErrDirectoryNameConflict) ||
      Is(err, sd::kErrNameExists)) {
    return Envelope(c, 400, "Bad Request", json::object{{"error", err.message()}});
  }
  Envelope(c, status, err.message(), std::nullopt);
}

struct EditRequest {
  std::string name;
  std::int64_t quota = 0;
  std::optional<std::vector<sd::MemberRole>> members;
  std::string security;
  model::DriveProp prop;
  std::optional<bool> samba_recycle;
  bool has_worm = false;
  std::optional<model::AutoWriteLock> auto_write_lock;
};

pellix::Result<EditRequest> BindEdit(Context& c) {
  auto body = c.ReadJSON();
  auto bad = [](std::string_view why) {
    return pellix::Fail(pellix::Error(kInvalidRequestBody, fmt::format("invalid request body: {}", why)));
  };
  if (!body || !body->is_object()) return bad("not a JSON object");
  EditSharedDriveReq b;
  if (auto st = bodies::Decode(*body, b); !st) {
    // The member of the wrong kind, in the words each has always had.
    const std::string& why = st.error().message();
    const std::string key = why.substr(6, why.find(' ', 6) - 6);
    if (key == "name") return bad("name must not be blank");
    if (key == "quota") return bad("quota must be -1 or above");
    if (key == "members" || key == "id" || key == "role") return bad("a member needs an id");
    if (key == "security") return bad("security must not be blank");
    if (key == "sambaRecycleEnabled") return bad("sambaRecycleEnabled must be true or false");
    if (key == "worm") return bad("worm must be an object");
    return bad(fmt::format("{} must be a string", key));
  }
  EditRequest r;
  if (b.name) {
    if (IsBlank(*b.name)) return bad("name must not be blank");
    r.name = *b.name;
  }
  if (b.quota) {
    if (*b.quota < -1) return bad("quota must be -1 or above");
    r.quota = *b.quota;
  }
  if (b.members) {
    std::vector<sd::MemberRole> list;
    for (const auto& m : *b.members) {
      if (!m.id) return bad("a member needs an id");
      auto uuid = tvorm::ParseUuid(*m.id);
      if (!uuid) return bad("a member id is not a UUID");
      list.push_back({*uuid, m.role.value_or("")});
    }
    r.members = std::move(list);
  }
  if (b.security) {
    if (IsBlank(*b.security)) return bad("security must not be blank");
    r.security = *b.security;
  }
  r.prop.data_sync = b.dataSync.value_or("");
  r.prop.record_size = b.recordSize.value_or("");
  r.prop.compression_level = b.compressionLevel.value_or("");
  r.prop.deduplication = b.deduplication.value_or("");
  r.samba_recycle = b.sambaRecycleEnabled;
  if (b.worm) {
    r.has_worm = true;
    if (b.worm->autoWriteLock) {
      auto parsed = model::ParseAutoWriteLock(*b.worm->autoWriteLock);
      if (!parsed) return bad(parsed.error().message());
      if (auto st = parsed->Validate(); !st) return bad(st.error().message());
      r.auto_write_lock = std::move(*parsed);
    }
  }
  return r;
}

// "encryption" for an encrypted drive or one on its way in or out of encryption, "none"
// for any other; an unknown status is a failure.
pellix::Result<std::string> CurrentSecurity(const model::SharedDrive& drive) {
  const std::string& s = drive.encryption_status;
  if (s.empty()) return pellix::Failf("missing encryption info");
  if (s == model::kEncryptionEncrypted || s == model::kEncryptionEncrypting || s == model::kEncryptionDecrypting) {
    return std::string("encryption");
  }
  return std::string("none");
}

// Whether the members would change the caller's own membership: a caller who is no
// manager and has a row must stay with the same role.
pellix::Result<bool> EditsSelf(const pellix::Context& ctx, const Deps& d, const std::vector<sd::MemberRole>& members,
                               const Uuid& drive, const Uuid& caller) {
  if (members.empty()) return false;
  PX_ASSIGN_OR_RETURN(bool manager, utils::CheckManager(ctx, *d.db, tvorm::ToString(caller)));
  if (manager) return false;
  PX_ASSIGN_OR_RETURN(auto conn, d.db->Acquire(ctx));
  PX_ASSIGN_OR_RETURN(auto stored, tvorm::Pluck<std::string>(conn,
                                                             "SELECT role_id::text FROM shared_drives_users_roles "
                                                             "WHERE shared_drive_id = $1 AND user_id = $2",
                                                             tvorm::ToString(drive), tvorm::ToString(caller)));
  if (stored.empty()) return false;
  auto it = std::find_if(members.begin(), members.end(), [&](const sd::MemberRole& m) { return m.id == caller; });
  if (it == members.end()) return true;
  return tvorm::ToString(model::RoleID(it->role)) != stored.front();
}

// The security step: a drive asked to become what it is not is encrypted or decrypted
// by the pool encryption, once the caller's encryption token holds for its pool; a drive
// already on its way there is left as it is.
pellix::Status SecurityStep(const pellix::http::Request& r, const Deps& d, const model::SharedDrive& drive,
                            const std::string& security, const model::TavosUser& caller) {
  PX_ASSIGN_OR_RETURN(std::string current, CurrentSecurity(drive));
  if ((security != "none" && security != "encryption") || security == current) return pellix::Ok();
  PX_TRY(VerifyEncryptionAuth(r, d, drive.storage_pool_id));
  std::shared_ptr<DriveEncryption> enc = d.encryption ? d.encryption() : nullptr;
  if (!enc) return pellix::Fail(pellix::Error(kEncryptionSecurity, "drive security: encryption; drive encryption is not available"));
  const std::string id = tvorm::ToString(drive.id);
  return security == "encryption" ? enc->EncryptDrive(r.ctx, caller, drive.storage_pool_id, id)
                                  : enc->DecryptDrive(r.ctx, caller, drive.storage_pool_id, id);
}

}  // namespace

pellix::Status QuotaStep(const pellix::Context& ctx, const Deps& d, model::SharedDrive& drive, std::int64_t quota,
                         const model::TavosUser& caller) {
  if (!d.fields) return pellix::Failf("shared drive fields cannot be changed here");
  const std::int64_t before = drive.quota;
  PX_ASSIGN_OR_RETURN(bool changed, d.fields->UpdateQuota(ctx, drive, quota));
  if (changed && d.events) {
    auto [legacy, catalogue] = QuotaChangedEvents(caller, before, drive);
    d.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
  }
  return pellix::Ok();
}

pellix::Status NameStep(const pellix::Context& ctx, const Deps& d, model::SharedDrive& drive, const std::string& name,
                        const model::TavosUser& caller) {
  if (name == drive.name) return pellix::Ok();
  if (!d.fields) return pellix::Failf("shared drive fields cannot be changed here");
  // The refusal of creation's name rules, as it is (kInvalidName).
  PX_TRY(CheckName(d, name));
  const std::string before = drive.name;
  PX_ASSIGN_OR_RETURN(bool changed, d.fields->Rename(ctx, drive, name));
  if (changed && d.events) {
    auto [legacy, catalogue] = RenamedEvents(caller, before, drive);
    d.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
  }
  return pellix::Ok();
}

pellix::Status MembersStep(const pellix::Context& ctx, const Deps& d, model::SharedDrive& drive,
                           const std::vector<sd::MemberRole>& members, const model::TavosUser& caller) {
  const auto before = drive.members.value_or(std::vector<model::Member>{});
  PX_TRY(d.drives->ReplaceMembers(ctx, drive, members));
  ReportMembers(d, caller, before, drive);
  return pellix::Ok();
}

void EditSharedDrive(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string name = c.Req.vars["sharedDriveName"];
  const pellix::Context& ctx = c.Req.ctx;
  d.log->Info("edit shared drive {}", name);
  auto admin = IdentityUser(d, *caller);
  if (!admin) {
    d.log->Error("get admin from zulm-go err: {}", admin.error());
    return c.InternalError(admin.error());
  }
  auto req = BindEdit(c);
  if (!req) {
    d.log->Warn("bind req body err: {}", req.error());
    return c.BadRequest(req.error());
  }
  if (auto st = req->prop.Validate(); !st) {
    pellix::Error err(kInvalidProperty, "invalid property: " + st.error().message());
    d.log->Warn("validate req err: {}", err);
    return SendError(c, err);
  }
  auto drive = d.drives->GetSharedDrive(ctx, name, {.with_members = true, .with_encryption = true});
  if (!drive) {
    if (pellix::Is(drive.error(), pellix::database::kResourceNotFound)) {
      c.NotFound(drive.error().message());
    } else {
      c.InternalError(pellix::Error("internal error"));
    }
    return api::LogAnswered(*d.log, c.Resp, "get shared drive err: {}", drive.error());
  }
  if (!drive->IsActive()) {
    d.log->Warn("edit shared drive [{}]: shared drive is not active", name);
    return c.Forbidden();
  }
  if (auto st = d.drives->CheckPoolReady(drive->storage_pool_id); !st) return SendError(c, st.error());
  if (req->has_worm) {
    if (!admin->IsOwner()) {
      return SendError(c, pellix::Error(kNoPermission, "no permission: operation is restricted to owner only"));
    }
    if (!drive->worm) return SendError(c, pellix::Error(kInvalidRequestBody, "invalid request body: drive is not WORM"));
  }

  // The permissions the body needs, in step order.
  std::vector<model::Permission> perms;
  if (req->quota != 0) perms.push_back(model::kPermissionEditDriveQuota);
  if (!req->name.empty() || !req->prop.IsZero() || req->samba_recycle) perms.push_back(model::kPermissionEditDriveSettings);
  if (req->members) {
    perms.push_back(model::kPermissionEditDriveMembers);
    auto admins = ChangesAdmins(ctx, d, drive->id, *req->members);
    if (!admins) {
      d.log->Error("parse request err: {}", admins.error());
      return c.InternalError(admins.error());
    }
    if (*admins) perms.push_back(kPermissionChangeDriveAdmins);
  }
  // A body with members and security applies both.
  if (!req->security.empty()) perms.push_back(model::kPermissionEditDriveSecurity);
  if (!perms.empty()) {
    auto ok = HasPermissions(c, d, name, *caller, perms);
    if (!ok) return;
    if (!*ok) return c.Forbidden();
  }
  if (req->members) {
    auto self = EditsSelf(ctx, d, *req->members, drive->id, *caller);
    if (!self) {
      d.log->Error("check edit self err: {}", self.error());
      return c.InternalError(self.error());
    }
    if (*self) return c.Forbidden();
  }
  if (!req->security.empty() && drive->worm) {
    auto current = CurrentSecurity(*drive);
    if (!current) return c.InternalError(current.error());
    std::string refused;
    if (req->security == "none" && *current == "encryption") refused = "cannot disable encryption on a WORM drive";
    if (req->security == "encryption" && *current == "none") refused = "cannot enable encryption on a WORM drive";
    if (!refused.empty()) {
      d.log->Warn("editSharedDrive: WORM drive {} blocks encryption change {}->{}: {}", tvorm::ToString(drive->id),
                  *current, req->security, refused);
      return Envelope(c, 400, refused, std::nullopt);
    }
  }
  if (drive->worm && req->samba_recycle.value_or(false)) {
    return SendError(c, pellix::Error(kInvalidRequestBody, "invalid request body: SMB Trash cannot be enabled on a WORM drive"));
  }
  if (req->has_worm) {
    auto st = d.fields ? d.fields->SetWormAutoWriteLock(ctx, *drive, req->auto_write_lock)
                       : pellix::Status(pellix::Failf("shared drive fields cannot be changed here"));
    if (!st) {
      SendError(c, st.error());
      return api::LogAnswered(*d.log, c.Resp, "update worm settings err: {}", st.error());
    }
  }

  // The steps; each failure is named and the next step still runs.
  const std::string name_before = drive->name;
  const std::int64_t quota_before = drive->quota;
  const auto members_before = drive->members.value_or(std::vector<model::Member>{});
  std::vector<std::string> failed;
  std::vector<pellix::Error> failures;
  bool recycle_migration_failed = false;
  auto step = [&](const pellix::Status& st, std::string_view log, const char* label) {
    if (st) return;
    d.log->Error("{}: {}", log, st.error());
    failed.emplace_back(label);
    failures.push_back(st.error());
  };
  bool quota_asked = false, members_asked = false, other_asked = false;
  for (const auto& p : perms) {
    if (p == model::kPermissionEditDriveQuota) {
      quota_asked = other_asked = true;
      step(QuotaStep(ctx, d, *drive, req->quota, *admin), "update quota err", "quota");
    } else if (p == model::kPermissionEditDriveSettings) {
      other_asked = true;
      if (!req->name.empty()) step(NameStep(ctx, d, *drive, req->name, *admin), "update name err", "name");
      if (!req->prop.IsZero()) {
        auto prop = PropOf(req->prop);
        step(prop && d.fields ? d.fields->SetProp(ctx, *drive, *prop) : pellix::Status(pellix::Failf("no properties")),
             "update drive prop err", "drive prop");
      }
      if (req->samba_recycle) {
        pellix::Status st = d.fields ? pellix::Status(pellix::Ok()) : pellix::Status(pellix::Failf("no recycle bin"));
        if (d.fields) {
          auto r = d.fields->SetSambaRecycle(ctx, *drive, *req->samba_recycle);
          if (!r) {
            recycle_migration_failed = pellix::Is(r.error(), recycle::kErrMigrateFailed);
            st = pellix::Fail(r.error());
          }
        }
        step(st, "update samba recycle enabled err", "samba recycle");
      }
    } else if (p == model::kPermissionEditDriveMembers) {
      members_asked = true;
      step(MembersStep(ctx, d, *drive, *req->members, *admin), "update members err", "members");
    } else if (p == model::kPermissionEditDriveSecurity) {
      other_asked = true;
      step(SecurityStep(c.Req, d, *drive, req->security, *admin), "update security err", "security");
    }
  }

  if (failed.empty()) {
    c.Ok();
  } else {
    pellix::Error err(fmt::format("failed to update shared drive {}", fmt::join(failed, ", ")));
    if (recycle_migration_failed) {
      c.JSON(500, json::value(ErrorBody(err.message(), "E_SAMBA_RECYCLE_MIGRATE_FAILED")));
    } else if (const int status = api::BatchFailureStatus(pellix::Join(failures)); status < 500) {
      // Every failed step was refused as the caller's mistake (a name the rules refuse or
      // another drive holds): answered as creation answers it. Steps that succeeded stay.
      AnswerRefusal(c, status, failures.front());
    } else {
      c.InternalError(err);
    }
  }
  // The change event: the member replacement publishes its own, so one is published here
  // only when some other field was asked and not every asked step failed.
  if (!other_asked || failed.size() == perms.size()) return;
  sd::event::UpdateExtras x;
  if (!req->name.empty()) x.update_name = sd::event::UpdateName{name_before};
  if (quota_asked) x.update_quota = sd::event::UpdateQuota{quota_before};
  if (members_asked) x.update_members = sd::event::UpdateMembers{members_before};
  d.drives->TriggerUpdateEvent(
      sd::event::Event{.action = std::string(sd::event::kUpdate), .shared_drive = *drive, .extras = std::move(x)});
}

}  // namespace tavix::api::shareddrive::internal
