// The routes that change one drive of the daemon's router: rename a shared drive or
// change its quota, replace its members, and the USB and Advanced ACL operations. USB
// relabelling, ejection and formatting go through the USB drives' manager (without one
// they fail after their checks), and an ejection is recorded as an event after its
// answer; Advanced ACL writes need the ACL service, which does not run here (no drive is
// in Advanced ACL mode).
#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/bodydecode.h"
#include "internal/api/shareddrive/common.h"
#include "internal/api/shareddrive/requests.h"
#include "internal/strchecker/strchecker.h"
#include "internal/usb/usb.h"
#include "internal/utils/lookups.h"
#include "pellix/executor/executor.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::shareddrive {

namespace json = boost::json;
namespace sd = tavix::shareddrive;
using model::Uuid;

namespace {

// 1 << 20 is 1,048,576 bytes. It is the limit passed to each body read here; ejection reads no
// body.
constexpr std::size_t kMaxBody = 1 << 20;

// The handlers share one pattern: the filters find the drive, the checks run from cheap to costly,
// and only then is anything changed. A helper that yields nothing (CallerOf, LoadActive) has
// already written the answer, so the handler must return without writing another. The handlers are
// const and keep no request state in the object; only the task group is touched, which is why it
// is mutable.
class DriveChange {
 public:
  DriveChange(std::shared_ptr<const Deps> deps, std::shared_ptr<const Filters> filters)
      : d_(std::move(deps)), f_(std::move(filters)) {}
  // Stop runs in the destructor body, before the members it could depend on are destroyed.
  ~DriveChange() { tasks_.Stop(); }
  DriveChange(const DriveChange&) = delete;
  DriveChange& operator=(const DriveChange&) = delete;

  // Takes an optional name and an optional quota. USB drives finish inside this method, while
  // shared drives go on to PatchSharedDrive. A body with neither field is valid: it needs no
  // permission and changes nothing.
  void PatchDrive(tree::Context& c) const {
    auto drive = f_->MustGetDrive(c);
    if (!drive) return;
    if (drive->IsPersonalDrive()) return f_->AbortWithError(c, 400, "personal drive is not patchable", nullptr);
    std::optional<std::string> name;
    std::optional<std::int64_t> quota;
    {
      // The parsed body lives only in this block; name and quota are copied out once the whole
      // request has passed, so a half-valid body never leaks a field.
      auto body = tree::ReadJSONBody(c, kMaxBody);
      PatchDriveReq req;
      bool ok = body && body->is_object() && bodies::Bind(*body, req);
      // An absent name is fine, but a name that is present and blank fails the request.
      if (ok && req.name) ok = !internal::IsBlank(*req.name);
      // Only 1 and above passes. A quota of 0 or -1 answers 400 here, whereas BindEdit of the
      // other edit route accepts both.
      if (ok && req.quota) ok = *req.quota > 0;
      if (ok) {
        name = req.name;
        quota = req.quota;
      }
      if (!ok) return f_->AbortWithError(c, 400, "invalid request body", nullptr);
    }
    const bool usb = drive->type == drives::kDriveTypeUSB;
    // A quota fails the whole request for a USB drive, even next to a valid name, so the rename is
    // not applied by halves.
    if (usb && quota) return f_->AbortWithError(c, 400, "usb drive is not patchable", nullptr);
    auto caller = CallerOf(c);
    if (!caller) return;
    // One permission per field asked: a name alone needs the settings permission, a name with a
    // quota needs both.
    std::vector<model::Permission> perms;
    if (name) perms.push_back(model::kPermissionEditDriveSettings);
    if (quota) perms.push_back(model::kPermissionEditDriveQuota);
    if (!perms.empty()) {
      if (!d_->identity) return f_->AbortWithInternalError(c, 500, "check permission failed", nullptr);
      auto ok = utils::CheckSharedDrivePermission(c.Req.ctx, *d_->db, *d_->identity, drive->name, {}, perms, *caller);
      // A lookup that failed (500) is told apart from a lookup that said no (403); *ok may be read
      // only after this test.
      if (!ok) return f_->AbortWithInternalError(c, 500, "check permission failed", &ok.error());
      if (!*ok) return f_->AbortWithInternalError(c, 403, "insufficient shared drive permissions", nullptr);
    }
    if (usb) {
      if (!name) return c.JSON(200, nullptr);
      if (d_->checkers) {
        auto checker = d_->checkers->Get(strchecker::kUSBDriveName);
        // A failed checker lookup is turned into a failed check, so a missing checker and a
        // refused name both end in the same 400.
        auto good = checker ? (*checker)->Check(*name) : pellix::Result<bool>(pellix::Fail(checker.error()));
        if (!good || !*good) return f_->AbortWithError(c, 400, "invalid drive name", nullptr);
      }
      if (!d_->usb) {
        const pellix::Error cause("no USB service on this console");
        return f_->AbortWithError(c, 500, "rename usb drive failed", &cause);
      }
      if (auto st = d_->usb->RenameUSBDrive(c.Req.ctx, drive->id, *name); !st) {
        // The label and busy errors are singled out because the caller can act on them; whatever
        // else fails is a 500.
        if (pellix::Is(st.error(), usb::kInvalidLabel)) return f_->AbortWithError(c, 400, "invalid drive name", &st.error());
        if (pellix::Is(st.error(), usb::kBeingConfigured)) return f_->AbortWithError(c, 409, "drive is being configured", &st.error());
        return f_->AbortWithError(c, 500, "rename usb drive failed", &st.error());
      }
      return c.JSON(200, nullptr);
    }
    PatchSharedDrive(c, drive->name, *caller, name, quota);
  }

  // The body is a change, but MembersStep replaces the whole list, so the stored members must be
  // merged in first. Example: stored A owner, B editor, C viewer; the body sets B to viewer and
  // revokes C. The list starts as B viewer, A is appended as owner, B is skipped as already asked,
  // and C is dropped unless C is a manager. An id both set and revoked stays, since revoking
  // filters stored members only.
  void UpdateDriveMembers(tree::Context& c) const {
    auto drive = f_->MustGetDrive(c);
    if (!drive) return;
    struct Asked {
      std::string id, role;
    };
    std::vector<Asked> members;
    std::vector<std::string> revoke;
    {
      auto body = tree::ReadJSONBody(c, kMaxBody);
      DriveMembersReq req;
      bool ok = body && body->is_object() && bodies::Bind(*body, req);
      // The first blank id or role clears ok and ends the loop; the members gathered so far are
      // then discarded with the 400.
      for (std::size_t i = 0; ok && i < req.members.size(); ++i) {
        const auto& m = req.members[i];
        ok = !internal::IsBlank(m.id) && !internal::IsBlank(m.role);
        if (ok) members.push_back({m.id, m.role});
      }
      if (ok) revoke = req.revokeMemberIds;
      if (!ok) return f_->AbortWithError(c, 400, "invalid request body", nullptr);
    }
    auto caller = CallerOf(c);
    if (!caller) return;
    const std::string me = tvorm::ToString(*caller);
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, me);
    if (!manager) return f_->AbortWithInternalError(c, 500, "check manager failed", &manager.error());
    if (!*manager) {
      // Compares parsed UUIDs rather than text. An id that does not parse counts as someone else
      // here; among the members it is refused further down.
      auto self = [&](const std::string& id) {
        auto u = tvorm::ParseUuid(id);
        return u && *u == *caller;
      };
      if (std::any_of(members.begin(), members.end(), [&](const Asked& m) { return self(m.id); })) {
        return f_->AbortWithInternalError(c, 403, "cannot add self as member", nullptr);
      }
      if (std::any_of(revoke.begin(), revoke.end(), self)) {
        return f_->AbortWithInternalError(c, 403, "cannot revoke self as member", nullptr);
      }
    }
    auto shared = LoadActive(c, drive->name);
    if (!shared) return;
    auto admin = internal::IdentityUser(*d_, *caller);
    if (!admin) return f_->AbortWithInternalError(c, 500, "get admin from zulm-go failed", &admin.error());
    // An empty change still answers 404 or 403 for a missing or inactive drive, because this
    // shortcut comes after those checks.
    if (members.empty() && revoke.empty()) return c.JSON(200, nullptr);
    // Managers are never revoked.
    std::vector<std::string> revoked;
    // A manager's id is dropped silently and the request goes on. A failed lookup for one id ends
    // the request before any member has changed.
    for (const auto& id : revoke) {
      auto m = utils::CheckManager(c.Req.ctx, *d_->db, id);
      if (!m) return f_->AbortWithInternalError(c, 500, "check manager failed", &m.error());
      if (!*m) revoked.push_back(id);
    }
    std::vector<sd::MemberRole> list;
    for (const auto& m : members) {
      auto id = tvorm::ParseUuid(m.id);
      if (!id) return f_->AbortWithError(c, 400, "invalid user id", nullptr);
      list.push_back({*id, m.role});
    }
    // The count is taken before stored members are appended, so the search below covers only the
    // asked entries. Its iterators are made afresh on each pass because push_back may reallocate
    // the list.
    const std::size_t asked = list.size();
    for (const auto& m : shared->members.value_or(std::vector<model::Member>{})) {
      const std::string id = tvorm::ToString(m.user.id);
      if (std::find(revoked.begin(), revoked.end(), id) != revoked.end()) continue;
      if (std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(asked),
                      [&](const sd::MemberRole& r) { return r.id == m.user.id; })) {
        continue;
      }
      list.push_back({m.user.id, m.role});
    }
    // The member replacement publishes the change event with the members before.
    if (auto st = internal::MembersStep(c.Req.ctx, *d_, *shared, list, *admin); !st) {
      return f_->AbortWithInternalError(c, 500, "update members failed", &st.error());
    }
    c.JSON(200, nullptr);
  }

  // The disk is ejected and the USB drives brought in line with what is still plugged,
  // also after a failed eject (its drives may be half gone). 204, then the ejection is
  // recorded in the background; a failed synchronisation after an eject records nothing.
  void EjectDrive(tree::Context& c) const {
    auto drive = f_->MustGetDrive(c);
    if (!drive) return;
    if (drive->type != drives::kDriveTypeUSB) return f_->AbortWithError(c, 400, "drive ejection unsupported", nullptr);
    if (!d_->usb) {
      const pellix::Error cause("no USB service on this console");
      return f_->AbortWithError(c, 500, "eject usb drive failed", &cause);
    }
    // Copied as text because the background record needs it after the request is over; it is
    // parsed only there.
    const std::string user_id(c.Req.headers.Get("X-UserId"));
    if (auto st = d_->usb->EjectUSBDrive(c.Req.ctx, drive->id); !st) {
      // The error field is a status that tests true on success, so !r.error means the
      // synchronisation failed. That failure is only logged here: the answer stays the ejection's
      // own error.
      if (auto r = SyncUSB(c.Req.ctx); !r.error) {
        d_->log->Error("failed to sync usb drives while handling eject error: {}", r.error.error());
      }
      return f_->AbortWithError(c, 500, "eject usb drive failed", &st.error());
    }
    if (auto r = SyncUSB(c.Req.ctx); !r.error) {
      return f_->AbortWithError(c, 500, "sync usb drive status failed", &r.error.error());
    }
    c.Resp.WriteHeader(204);
    c.Abort();
    if (!d_->events) return;
    // Everything is captured by value, including the shared pointer to the dependencies, since the
    // request and the local drive may be gone when the task runs.
    auto queued = tasks_.Go([d = d_, user_id, id = drive->id, name = drive->name](const pellix::Context&) {
      ReportEjected(*d, user_id, id, name);
    });
    if (!queued) d_->log->Warn("usb drive eject event not recorded: {}", queued.error());
  }

  void FormatDrive(tree::Context& c) const {
    auto drive = f_->MustGetDrive(c);
    if (!drive) return;
    if (drive->type != drives::kDriveTypeUSB) return f_->AbortWithError(c, 400, "drive formatting unsupported", nullptr);
    auto body = tree::ReadJSONBody(c, kMaxBody);
    FormatDriveReq req;
    // The file system name must match exactly: "EXT4" or an empty value gets the 400.
    if (!body || !body->is_object() || !bodies::Bind(*body, req) ||
        (req.fsType != "exfat" && req.fsType != "ext4" && req.fsType != "vfat")) {
      return f_->AbortWithError(c, 400, "invalid request body", nullptr);
    }
    if (!d_->usb) {
      const pellix::Error cause("no USB service on this console");
      return f_->AbortWithError(c, 500, "format usb drive failed", &cause);
    }
    if (auto st = d_->usb->FormatDrive(c.Req.ctx, drive->id, req.fsType); !st) {
      if (pellix::Is(st.error(), usb::kBeingConfigured)) return f_->AbortWithError(c, 409, "drive is being configured", &st.error());
      return f_->AbortWithError(c, 500, "format usb drive failed", &st.error());
    }
    // The new file system is mounted: its drive is made now.
    if (auto r = d_->usb->SyncUSBDriveStatus(c.Req.ctx); !r.error) d_->log->Warn("sync usb drives: {}", r.error.error());
    // Reached even when the synchronisation failed, as the format itself has succeeded by then.
    c.JSON(200, nullptr);
  }

 private:
  // Callers must have checked d_->usb first. The optional usb_synced callback hears only of
  // successful runs.
  usb::SyncResult SyncUSB(const pellix::Context& ctx) const {
    auto r = d_->usb->SyncUSBDriveStatus(ctx);
    if (r.error && d_->usb_synced) d_->usb_synced(r);
    return r;
  }

  // The ejection as the user who asked for it, under the label of the target user.
  static void ReportEjected(const Deps& d, const std::string& user_id, const std::string& drive_id,
                            const std::string& drive_name) {
    // The answer has already been sent, so a failure here can only be logged and the event is
    // skipped.
    auto id = tvorm::ParseUuid(user_id);
    if (!id) return d.log->Error("failed to parse user ID {} for eject system log: {}", user_id, id.error());
    auto user = internal::IdentityUser(d, *id);
    if (!user) return d.log->Error("failed to get user details for {} for eject system log: {}", user_id, user.error());
    const std::string full_name = user->Name();
    // Both events describe the same ejection: the legacy form pairs each id with its text, while
    // the catalogue form keeps names in data and ids in panel_data.
    userservice::LegacyEvent legacy{
        .type = "usbDriveEjected",
        .data = {{"user", {{"id", user_id}, {"text", full_name}}}, {"drive", {{"id", drive_id}, {"text", drive_name}}}}};
    userservice::CatalogueEvent catalogue{.message = "UsbDriveEjectedV1",
                                          .data = {{"user", full_name}, {"usb", drive_name}},
                                          .panel_data = {{"targetUser", {{"id", user_id}}}, {"usb", {{"id", drive_id}}}}};
    d.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
  }

  // The signed-in caller (the route's user filter has resolved it); 401 otherwise.
  std::optional<Uuid> CallerOf(tree::Context& c) const {
    auto id = tvorm::ParseUuid(c.Req.headers.Get("X-UserId"));
    // The nil UUID parses without error, so it needs its own test to be refused.
    if (!id || id->is_nil()) {
      f_->AbortWithError(c, 401, "unauthorized", nullptr);
      return std::nullopt;
    }
    return *id;
  }

  // The active shared drive with its members; nullopt after answering.
  std::optional<model::SharedDrive> LoadActive(tree::Context& c, const std::string& name) const {
    // The members are needed by UpdateDriveMembers, which merges them, and by MembersStep, which
    // reports them as the state before.
    auto shared = d_->drives->GetSharedDrive(c.Req.ctx, name, {.with_members = true, .with_encryption = true});
    if (!shared) {
      if (pellix::Is(shared.error(), pellix::database::kResourceNotFound)) {
        f_->AbortWithError(c, 404, "drive not found", &shared.error());
      } else {
        f_->AbortWithInternalError(c, 500, "get shared drive failed", &shared.error());
      }
      return std::nullopt;
    }
    if (!shared->IsActive()) {
      f_->AbortWithInternalError(c, 403, "drive is not active", nullptr);
      return std::nullopt;
    }
    return std::move(*shared);
  }

  // Quota and name are applied in turn, and neither undoes the other. If the quota succeeds and
  // the name is refused, the event is still published and the answer is a 500 whose cause is
  // "name"; if both fail, the cause is "quota, name" and no event goes out.
  void PatchSharedDrive(tree::Context& c, const std::string& drive_name, const Uuid& caller,
                        const std::optional<std::string>& name, const std::optional<std::int64_t>& quota) const {
    auto shared = LoadActive(c, drive_name);
    if (!shared) return;
    auto admin = internal::IdentityUser(*d_, caller);
    if (!admin) return f_->AbortWithInternalError(c, 500, "get admin from zulm-go failed", &admin.error());
    sd::event::UpdateExtras x;
    std::vector<std::string> failed;
    bool changed = false;
    if (quota) {
      // The old value must be saved before the step, which receives the drive by mutable
      // reference.
      x.update_quota = sd::event::UpdateQuota{shared->quota};
      if (auto st = internal::QuotaStep(c.Req.ctx, *d_, *shared, *quota, *admin); !st) {
        d_->log->Error("update quota err: {}", st.error());
        failed.emplace_back("quota");
      } else {
        // Means the step succeeded, not that the value differs: NameStep also succeeds for the
        // name the drive already has.
        changed = true;
      }
    }
    if (name) {
      x.update_name = sd::event::UpdateName{shared->name};
      if (auto st = internal::NameStep(c.Req.ctx, *d_, *shared, *name, *admin); !st) {
        d_->log->Error("update name err: {}", st.error());
        failed.emplace_back("name");
      } else {
        changed = true;
      }
    }
    if (changed) {
      // Published once for both fields, with the drive as the steps left it, and before any
      // failure is answered.
      d_->drives->TriggerUpdateEvent(
          sd::event::Event{.action = std::string(sd::event::kUpdate), .shared_drive = *shared, .extras = std::move(x)});
    }
    if (!failed.empty()) {
      const pellix::Error cause(fmt::format("{}", fmt::join(failed, ", ")));
      return f_->AbortWithInternalError(c, 500, "edit shared drive failed", &cause);
    }
    c.JSON(200, nullptr);
  }

  std::shared_ptr<const Deps> d_;
  std::shared_ptr<const Filters> f_;
  // The background records of ejections; joined when the routes go.
  mutable pellix::executor::TaskGroup tasks_{pellix::executor::Shared("events")};
};

}  // namespace

api::Handlers DriveChangeHandlers(std::shared_ptr<const Deps> deps, std::shared_ptr<const Filters> filters) {
  // The check must come before the next line, which moves deps away and leaves the pointer empty.
  pellix::MustHave(deps->Check());
  // Each lambda below holds a share of this object, so its destructor, and the stop of its tasks,
  // waits until the last handler is dropped.
  auto h = std::make_shared<const DriveChange>(std::move(deps), std::move(filters));
  api::Handlers out;
  out[{"drives", "PatchDrive"}] = [h](tree::Context& c) { h->PatchDrive(c); };
  out[{"drives", "UpdateDriveMembers"}] = [h](tree::Context& c) { h->UpdateDriveMembers(c); };
  out[{"drives", "EjectDrive"}] = [h](tree::Context& c) { h->EjectDrive(c); };
  out[{"drives", "FormatDrive"}] = [h](tree::Context& c) { h->FormatDrive(c); };
  return out;
}

}  // namespace tavix::api::shareddrive
