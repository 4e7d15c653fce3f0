/*
 * Serves the personal-drive routes: listing and showing drives, switching them on, changing their
 * limit and properties, transferring them, running batch operations, and downloading or archiving
 * unused ones. PersonalDriveRoutes binds the handlers to one shared set of dependencies. A handler
 * settles who is calling before it touches a drive, then acts through the user and identity
 * services. Helpers that return false or nullopt after a failed check have already answered, so
 * the handler must simply return. Requests share the transfer registry, which a mutex guards: a
 * transfer enters its drive there, and the listing, batch and download handlers consult it.
 */
#include "internal/api/storage/personal.h"
#include "internal/api/bodydecode.h"
#include "internal/api/errors.h"
#include "internal/api/storage/requests.h"

#include <filesystem>
#include <tuple>

#include <boost/json.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/failures.h"
#include "internal/api/filters.h"
#include "internal/api/storage/common.h"
#include "internal/archive/download.h"
#include "internal/drives/permission.h"
#include "internal/systemevent/builders.h"
#include "internal/utils/lookups.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/abort.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::storage {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using pellix::http::router::Context;
using model::Uuid;

namespace internal {

// The body is marked as a single response and carries only the error, unlike the archive and
// download paths, which answer a bare status with a null body.
void Answer(Context& c, int status, std::string message, std::optional<json::object> meta) {
  resp::BaseResponse r;
  r.type = resp::kSingle;
  r.err = resp::NewError(std::move(message), std::move(meta));
  c.JSON(status, std::move(r));
}

// ParseAuthUser does the answering on failure, so nullopt means a response is already out.
std::optional<Uuid> Caller(Context& c) {
  auto user = api::ParseAuthUser(c);
  if (!user) return std::nullopt;
  return user->id;
}

// Three outcomes: a failed lookup is logged and answered 500, a caller who is no manager gets 403,
// and only true leaves the response open for the handler.
bool Manager(Context& c, const pellix::logger::Logger& log, pellix::database::Service& db, const Uuid& caller) {
  auto ok = utils::CheckManager(c.Req.ctx, db, tvorm::ToString(caller));
  if (!ok) {
    log.Error("check manager err: {}", ok.error());
    c.InternalError(ok.error());
    return false;
  }
  if (!*ok) {
    c.Forbidden();
    return false;
  }
  return true;
}

// "?a=1&a=2" gives "1" for "a". An unreadable query, an absent key and an empty value all give the
// same empty text, so callers cannot tell them apart.
std::string QueryValue(const pellix::http::Request& r, std::string_view key) {
  auto params = boost::urls::parse_query(r.raw_query);
  if (!params) return {};
  for (const auto& p : *params) {
    if (p.key == key) return p.value.decode();
  }
  return {};
}

// A drive halfway through encrypting or decrypting counts as locked just like a fully encrypted
// one; no other state does.
bool Locked(std::string_view encryption_status) {
  // No engine unlocks drives here: an encrypted drive stays locked.
  return encryption_status == model::kEncryptionEncrypted || encryption_status == model::kEncryptionEncrypting ||
         encryption_status == model::kEncryptionDecrypting;
}

void StreamZip(Context& c, const pellix::logger::Logger& log, const std::string& root, const std::string& name,
               const std::vector<std::string>& files, const std::map<std::string, std::string>& names) {
  auto fd = pellix::fileio::OpenRoot(root);
  if (!fd) {
    log.Error("open drive {} for download: {}", root, fd.error());
    return c.JSON(pellix::Is(fd.error(), pellix::kNotFound) ? 404 : 500, nullptr);
  }
  // The download only borrows the descriptor, so `fd` has to stay in scope until ServeFolder has
  // returned.
  archive::FolderDownload d{.root = fd->get(), .folder = "/", .files = files, .algo = "zip", .name = name,
                            .custom_names = names};
  auto r = archive::ServeFolder(c.Resp, d);
  // Refused entries are logged whatever the status, since a download that left some out can still
  // end with 200.
  if (!r.refused.empty()) log.Warn("{}", archive::RefusalText(r.refused, files.size(), root));
  // With 200 the response has been written by ServeFolder, so nothing may be added to it.
  if (r.status == 200) return;
  log.Error("failed to download drive {}: {}", root, r.err ? r.err->message() : std::string("unknown error"));
  // Bytes went out already: the client must not take what it got for the whole drive.
  if (c.Resp.HeaderWritten()) pellix::http::AbortResponse("archive cut short");
  // With no header written yet, the status can still be chosen.
  c.JSON(r.status, nullptr);
}

}  // namespace internal

namespace {

using namespace internal;

// Inside this namespace the short name finds this overload first and hides the shared one, so the
// call has to be qualified with internal::.
bool Manager(Context& c, const PersonalDriveDeps& d, const Uuid& caller) { return internal::Manager(c, *d.log, *d.db, caller); }

// The first occurrence decides: "?k=0&k=true" is false. Values outside the listed spellings, such
// as "yes" or "tRUE", are false as well, and so is a key without a value.
bool QueryBool(const pellix::http::Request& r, std::string_view key) {
  auto params = boost::urls::parse_query(r.raw_query);
  if (!params) return false;
  for (const auto& p : *params) {
    if (p.key != key) continue;
    const std::string v = p.value.decode();
    return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
  }
  return false;
}

// The storage profile of a create or update request.
struct ProfileRequest {
  Uuid id{};
  // On an update 0 means "leave the limit alone"; -1 is the lowest value that passes validation.
  std::int64_t quota = 0;
  // Filled by a create request only; an update leaves it empty.
  std::string storage_pool_id;
  // IsZero on this tells that the request named no property.
  model::DriveProp props;
};

// The result points into `o`, so the object has to outlive it; null when the key is absent.
const json::value* Fold(const json::object& o, std::string_view key) { return pellix::http::router::detail::FindFold(o, key); }

// A missing key and a JSON null both read as empty text, and only another type is an error. A
// caller that requires the value therefore has to test it for blank itself.
pellix::Result<std::string> Text(const json::object& o, std::string_view key) {
  const json::value* v = Fold(o, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return pellix::Failf("json: {} is no text", key);
  return std::string(v->as_string());
}

// Reads {"storageProfile": {...}}; `create` asks for "storagePoolId" too.
template <typename Body>
pellix::Result<ProfileRequest> ReadProfileOf(Context& c) {
  PX_ASSIGN_OR_RETURN(json::value body, c.ReadJSON());
  if (!body.is_object()) return pellix::Failf("json: the body is no object");
  // Tested by hand before binding, because the bound member is dereferenced below without another
  // check.
  const json::value* sp = Fold(body.as_object(), "storageProfile");
  if (sp == nullptr || !sp->is_object()) return pellix::Failf("storageProfile is required");
  Body req;
  PX_TRY(bodies::Bind(body, req));
  const auto& o = *req.storageProfile;
  ProfileRequest r;
  // A blank id gets its own message here; one that is present but malformed is reported by the
  // parser in the next step.
  if (pellix::http::router::IsBlank(o.id)) return pellix::Failf("storageProfile.id is required");
  PX_ASSIGN_OR_RETURN(r.id, tvorm::ParseUuid(o.id));
  r.quota = o.quota;
  // Decided at compile time: the block exists only for a body type whose profile has a
  // storagePoolId member. One function thus serves both requests, and the pool is required on
  // create alone.
  if constexpr (requires { o.storagePoolId; }) {
    r.storage_pool_id = o.storagePoolId;
    if (pellix::http::router::IsBlank(r.storage_pool_id)) return pellix::Failf("storageProfile.storagePoolId is required");
  }
  r.props.data_sync = o.dataSync;
  r.props.record_size = o.recordSize;
  r.props.compression_level = o.compressionLevel;
  // Validation, in this order: the properties, an empty request, the limit.
  if (auto st = r.props.Validate(); !st) return pellix::Failf("invalid property: {}", st.error().message());
  // A limit of 0 is accepted only beside a property: 0 with a compression level passes, 0 alone is
  // empty. Of the negative limits -1 passes and -2 is refused.
  if (r.quota == 0 && r.props.IsZero()) return pellix::Failf("empty storage profile quota");
  if (r.quota < -1) return pellix::Failf("invalid limit");
  return r;
}

// `create` picks the body type, and with it whether a pool id is read at all.
pellix::Result<ProfileRequest> ReadProfile(Context& c, bool create) {
  return create ? ReadProfileOf<NewPersonalDriveReq>(c) : ReadProfileOf<PersonalDriveReq>(c);
}

// A person's name for the reports: the identity user's first and last name.
userservice::CatalogueEvent Report(std::string message, const model::TavosUser& op, const model::TavosUser& user,
                                   const Uuid& profile, std::int64_t quota) {
  userservice::CatalogueEvent e;
  e.message = std::move(message);
  // ReportBatchDone removes "storageSize" here and "personalDrive" below by name, so renaming
  // either key means changing it there too.
  e.data = {{"admin", op.Name()}, {"user", user.Name()}, {"storageSize", userservice::StorageSizeText(quota)}};
  e.panel_data = {{"performedBy", {{"id", tvorm::ToString(op.id)}}},
                  {"targetUser", {{"id", tvorm::ToString(user.id)}}},
                  {"personalDrive", {{"id", tvorm::ToString(profile)}}}};
  return e;
}

void GetPersonalDrives(Context& c, const PersonalDriveDeps& d) {
  // Drives without a quota are left out unless the query asks for them: the flag is handed on
  // negated as without_no_quota.
  const bool with_no_drive = QueryBool(c.Req, "noPersonalDrive");
  auto caller = Caller(c);
  if (!caller || !Manager(c, d, *caller)) return;
  auto drives = d.users->GetPersonalDrives(
      {.with_usage = true,
       .without_no_quota = !with_no_drive,
       .with_encryption = true,
       .with_snapshot = true,
       .with_remote_backup = true});
  if (!drives) {
    d.log->Error("get personal drives err: {}", drives.error());
    return c.InternalError(drives.error());
  }
  // The identity service only enriches the list. When it cannot be reached the failure is logged
  // and the drives go out with the user data stored locally.
  auto remote = zulmgo::helper::GetUserMap(*d.identity, zulmgo::helper::WithNoCache());
  if (!remote) d.log->Warn("get tavos user map err: {}", remote.error());
  json::array items;
  for (auto& drive : *drives) {
    // A nil user id marks a drive whose user was removed; there is nobody to merge.
    if (remote && !drive.user.id.is_nil()) {
      if (auto it = remote->find(drive.user.id); it != remote->end()) {
        drive.user.MergeTavosUser(it->second);
      } else {
        d.log->Warn("user {} of personal drive {} not in identity service", tvorm::ToString(drive.user.id),
                    tvorm::ToString(drive.storage_profile.id));
      }
    }
    // One drive that cannot be rendered fails the whole list with 500; it is not skipped.
    auto view = drive.ToDetailMap();
    if (!view) return c.InternalError(pellix::Error(kInternal));
    // The registry is keyed by the profile id as ToString writes it, the same form
    // TransferPersonalDrive enters, so a drive shows its target for as long as its transfer runs.
    if (auto to = d.transferring->GetTransferTo(tvorm::ToString(drive.storage_profile.id))) (*view)["transferTo"] = *to;
    items.push_back(std::move(*view));
  }
  auto out = resp::NewCollectionArbitraryResponse(std::move(items));
  c.JSON(200, std::move(out));
}

// The right is settled before the drive is read. Someone who is no manager gets 403 both for
// another person's drive and for an id that names none, and so learns nothing about which ids
// exist.
void GetPersonalDrive(Context& c, const PersonalDriveDeps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  auto profile = tvorm::ParseUuid(c.Req.vars["storageProfileId"]);
  if (!profile) return c.NotFound("not found");
  // A manager sees every personal drive, anyone else only the own one (a drive without
  // an owner is nobody's).
  auto manager = utils::CheckManager(c.Req.ctx, *d.db, tvorm::ToString(*caller));
  if (!manager) {
    d.log->Error("check permission failed: {}", manager.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  if (!*manager) {
    auto own = utils::CheckPersonalDrivePermission(c.Req.ctx, *d.db, *profile, *caller);
    // A profile that names no drive is no drive of the caller's: refused as any other.
    if (!own && pellix::Is(own.error(), drives::kDriveNotFound)) return c.Forbidden();
    if (!own) {
      d.log->Error("check permission failed: {}", own.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    if (!*own) return c.Forbidden();
  }
  auto drives = d.users->GetPersonalDrives(
      {.ids = {*profile}, .with_usage = true, .with_encryption = true, .with_snapshot = true, .with_remote_backup = true});
  if (!drives) {
    d.log->Error("get personal drive info err: {}", drives.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  // A manager passes the permission step without the profile being looked up, so for a manager an
  // unknown id first shows here.
  if (drives->empty()) return c.NotFound("not found");
  auto& drive = drives->front();
  if (!drive.user.id.is_nil()) {
    // Unlike in the list, a failed identity lookup is final here: the single drive is not shown
    // with partial user data.
    auto t = d.identity->GetUser(tvorm::ToString(drive.user.id));
    if (!t) {
      d.log->Error("get tavos user err: {}", t.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    drive.user.MergeTavosUser(*t);
  }
  auto view = drive.ToDetailMap();
  if (!view) return c.InternalError(pellix::Error(kInternal));
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(std::move(*view))));
}

// The properties a new drive gets: on ZFS the request's, or compression "default" when it
// names none; elsewhere none may be named.
pellix::Result<std::optional<model::DriveProp>> ChooseProps(const PersonalDriveDeps& d, const model::DriveProp& asked) {
  if (!d.zfs) {
    if (!asked.IsZero()) return pellix::Failf("unsupported properties update");
    return std::optional<model::DriveProp>{};
  }
  // The default stands in only for an entirely empty request. One that names just a record size is
  // taken as it is, with no compression added here.
  return std::optional<model::DriveProp>(asked.IsZero() ? model::DefaultPersonalDriveProp() : asked);
}

void CreatePersonalDrive(Context& c, const PersonalDriveDeps& d) {
  auto caller = Caller(c);
  if (!caller || !Manager(c, d, *caller)) return;
  auto req = ReadProfile(c, true);
  // Both 400 checks, the body and then the properties, come before the first lookup, so a bad
  // request reaches neither the database nor the identity service.
  if (!req) return c.BadRequest(req.error());
  auto props = ChooseProps(d, req->props);
  if (!props) return c.BadRequest(props.error());
  // The id in the request is the storage profile's, not the user's; the owner has to be found
  // through it.
  auto owner = d.users->FindUserByPolicy(req->id);
  // A profile no user holds is no personal drive this route can switch on.
  if (!owner && pellix::Is(owner.error(), tvorm::kRecordNotFound)) return c.NotFound("not found");
  if (!owner) {
    d.log->Error("get user by storage profile err: {}", owner.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  auto op = d.identity->GetUser(tvorm::ToString(*caller));
  // A failed lookup of the operator is carried over into `user`, so the one check below covers
  // both, and `*op` may be dereferenced from there on.
  auto user = op ? d.identity->GetUser(tvorm::ToString(owner->id)) : pellix::Result<model::TavosUser>(pellix::Fail(op.error()));
  if (!user) {
    d.log->Error("get tavos user err: {}", user.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  // The macro returns from the function it stands in, which must yield a Result; the handler
  // returns nothing, hence the lambda. Its end also destroys the connection before the drive is
  // created.
  pellix::Result<model::Policy> profile = [&]() -> pellix::Result<model::Policy> {
    PX_ASSIGN_OR_RETURN(auto conn, d.db->Acquire(c.Req.ctx));
    return tvorm::First(conn, model::PolicyTable(), "WHERE id = $1", req->id);
  }();
  if (!profile) {
    d.log->Error("get storage profile err: {}", profile.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  // The row was read whole so that its other columns, such as the name, carry over. Only this copy
  // changes until CreatePersonalDrive is called with it.
  profile->enable = true;
  profile->quota = req->quota;
  profile->storage_pool_id = req->storage_pool_id;
  if (auto st = d.users->CreatePersonalDrive(*profile, *props); !st) {
    // The two pool causes are the requester's to act on: they are logged as warnings and their
    // message is passed on, with 400 for an unknown pool and 403 for one not ready. Other errors
    // are logged in full and answered with the general internal error.
    const bool not_found = pellix::Is(st.error(), userservice::kStoragePoolNotFound);
    const bool not_ready = pellix::Is(st.error(), userservice::kStoragePoolNotReady);
    if (not_found || not_ready) {
      d.log->Warn("failed to create personal drive, user {}, storage pool id {}: {}", tvorm::ToString(owner->id),
                  req->storage_pool_id, st.error());
    } else {
      d.log->Error("create personal drive [{}] err: {}", profile->name, st.error());
    }
    if (not_found) return c.BadRequest(st.error());
    if (not_ready) return Answer(c, 403, st.error().message());
    return c.InternalError(pellix::Error(kInternal));
  }
  c.Ok();
  // The hook and the event sink are optional and run only once the drive exists and the success
  // has been answered.
  if (d.drive_updated) d.drive_updated(owner->username);
  if (d.events) {
    userservice::LegacyEvent legacy =
        userservice::FromSysEvent(systemevent::GenMyDriveSysEvent("myDriveActivated", req->quota, *op, *user));
    d.events->ProcessAndReportNewEvent(std::move(legacy),
                                       Report("PersonalDriveActivatedV1", *op, *user, profile->id, req->quota));
  }
}

void UpdatePersonalDrive(Context& c, const PersonalDriveDeps& d) {
  auto caller = Caller(c);
  if (!caller || !Manager(c, d, *caller)) return;
  auto req = ReadProfile(c, false);
  if (!req) return c.BadRequest(req.error());
  if (!d.zfs && !req->props.IsZero()) return c.BadRequest(pellix::Errorf("unsupported properties update"));
  auto drives = d.users->GetPersonalDrives({.ids = {req->id}});
  // The order matters: the result is tested before it is opened, and front() is read only on a
  // non-empty list. A drive without an owner stops here, because the owner is looked up next and
  // named in the report.
  if (!drives || drives->empty() || drives->front().user.id.is_nil()) {
    d.log->Error("get personal drive info err: {}", drives ? pellix::Errorf("no such drive or user") : drives.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  // A reference into `drives`, which the report further down still reads, so the list must stay
  // untouched until the end.
  const model::PersonalDrive& drive = drives->front();
  auto op = d.identity->GetUser(tvorm::ToString(*caller));
  auto user = op ? d.identity->GetUser(tvorm::ToString(drive.user.id)) : pellix::Result<model::TavosUser>(pellix::Fail(op.error()));
  if (!user) {
    d.log->Error("get user details err: {}", user.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  // Refuses property changes as well as a new limit, since both come after this check.
  if (drive.user.status == model::kUserStatusDeactivated || !drive.storage_profile.enable) {
    d.log->Info("personal drive quota cannot be changed: user status: {}, personal drive enable: {}", drive.user.status,
                drive.storage_profile.enable);
    return c.Forbidden();
  }
  // A copy, so that `drive` keeps the old limit for the report: going from 100 to 200, the event
  // is built from 100 and 200, not from 200 twice.
  model::Policy change = drive.storage_profile;
  change.quota = req->quota;
  // 0 stands for "no limit named"; ReadProfileOf lets it through only when properties are to be
  // changed.
  if (req->quota != 0) {
    if (auto st = d.users->UpdatePersonalDriveQuota(change); !st) return c.InternalError(pellix::Error(kInternal));
  }
  // Called on both ways out after the limit has been written. It sends nothing when the limit was
  // not part of the request.
  auto report = [&] {
    if (req->quota == 0 || !d.events) return;
    userservice::LegacyEvent legacy = userservice::FromSysEvent(
        systemevent::GenMyDriveLimitChangedSysEvent(drive.storage_profile.quota, req->quota, *op, *user));
    d.events->ProcessAndReportNewEvent(std::move(legacy),
                                       Report("PersonalDriveStorageSizeChangedV1", *op, *user, change.id, req->quota));
  };
  // The properties come second, so when they fail a new limit is already in place; that is why the
  // failing path reports it too.
  if (!req->props.IsZero()) {
    if (auto st = d.users->UpdatePersonalDriveProp(change, req->props); !st) {
      c.InternalError(pellix::Error(kInternal));
      return report();
    }
  }
  c.Ok();
  report();
  if (d.drive_updated) d.drive_updated(drive.user.username);
}

// Whether the caller may act on the drives of these users (drives nobody uses): the
// console owner may; a manager may unless one of the users (the caller aside) is a
// manager; nobody else may.
pellix::Result<bool> UnusedDrivePermission(const pellix::Context& ctx, const PersonalDriveDeps& d,
                                           const std::vector<Uuid>& users, const Uuid& caller) {
  // The console owner passes without any lookup. The nil test keeps an empty caller from matching
  // an owner id that is itself nil.
  if (d.console_owner_id && !caller.is_nil() && d.console_owner_id() == caller) return true;
  auto manager = utils::CheckManager(ctx, *d.db, tvorm::ToString(caller));
  if (!manager) return pellix::Fail(pellix::Wrap(manager.error(), "get user details failed"));
  if (!*manager) return false;
  for (const Uuid& id : users) {
    // A manager's own drive does not count against them: for {caller, plain user} the result is
    // true, for {another manager, plain user} it is false.
    if (id == caller) continue;
    auto other = utils::CheckManager(ctx, *d.db, tvorm::ToString(id));
    if (!other) return pellix::Fail(pellix::Wrapf(other.error(), "check drive user '{}' failed", tvorm::ToString(id)));
    if (*other) return false;
  }
  return true;
}

void TransferPersonalDrive(Context& c, const PersonalDriveDeps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  auto read = c.ReadJSON();
  if (!read) return c.BadRequest(read.error());
  const json::value body = std::move(*read);
  if (!body.is_object()) return c.BadRequest(pellix::Errorf("json: the body is no object"));
  // The members decode in order and the first one that is no text stops the decoding:
  // it and those after it stay empty and count as missing.
  TransferPersonalDriveReq req;
  (void)bodies::Bind(body, req);
  // An empty member is reported as missing under its key; text that is there but no UUID brings
  // the parser's error. The profile is asked for before the target, so with both absent the first
  // is named.
  auto id_of = [&](std::string_view key, const std::string& member) -> pellix::Result<Uuid> {
    if (member.empty()) return pellix::Failf("{} is required", key);
    return tvorm::ParseUuid(member);
  };
  auto profile = id_of("StorageProfileID", req.StorageProfileID);
  if (!profile) return c.BadRequest(profile.error());
  auto target = id_of("TransferTo", req.TransferTo);
  if (!target) return c.BadRequest(target.error());
  auto drives = d.users->GetPersonalDrives({.ids = {*profile}});
  if (!drives || drives->empty()) {
    d.log->Error("get personal drive info err: {}", drives ? pellix::Errorf("no such drive") : drives.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  const model::PersonalDrive drive = drives->front();
  // The receiving drive would be the drive itself: its content would move into a folder of its own.
  if (!drive.user.id.is_nil() && drive.user.id == *target) {
    return c.BadRequest(pellix::Errorf("a personal drive cannot be transferred to its own owner"));
  }
  // Both ends are checked, the present owner and the receiver, so a manager can move a drive
  // neither from nor to another manager; the console owner can.
  auto allowed = UnusedDrivePermission(c.Req.ctx, d, {drive.user.id, *target}, *caller);
  if (!allowed) {
    d.log->Error("check permission failed: {}", allowed.error());
    return c.InternalError(allowed.error());
  }
  if (!*allowed) return c.Forbidden();
  // The key is rebuilt from the parsed id, so the spelling used in the request does not matter to
  // the registry.
  const std::string key = tvorm::ToString(*profile);
  // Add tests and enters in one locked step: of two requests for the same drive only one gets
  // true. A separate look beforehand would let both through.
  if (!d.transferring->Add(key, tvorm::ToString(*target))) {
    d.log->Warn("personal drive is transferring");
    return c.BadRequest(pellix::Errorf("personal drive is transferring"));
  }
  // Takes the entry out again on every way out from here, early returns included. It must come
  // after the successful Add: set up earlier, a refused request would remove the entry of the
  // transfer that is still running.
  struct Release {
    TransferringDrives& t;
    std::string key;
    ~Release() { t.Delete(key); }
  } release{*d.transferring, key};
  auto user = d.users->FindUser(*target);
  if (!user && pellix::Is(user.error(), tvorm::kRecordNotFound)) return c.NotFound("access prohibited");
  if (!user) return c.InternalError(user.error());
  auto t = d.identity->GetUser(tvorm::ToString(*target));
  if (!t) {
    d.log->Error("get tavos user err: {}", t.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  // The local record supplies the user and the identity service the personal details; the transfer
  // gets the two merged.
  user->MergeTavosUser(*t);
  if (auto st = d.users->TransferPersonalDrive(*user, drive); !st) {
    // A read-only pool is the one cause the client is told, as a code with 403; the rest become a
    // general internal error with the detail in the log.
    if (pellix::Is(st.error(), userservice::kPoolReadOnly)) {
      Answer(c, 403, "Forbidden", json::object{{"code", "E_POOL_READ_ONLY"}});
    } else {
      c.InternalError(pellix::Error(kInternal));
    }
    return api::LogAnswered(*d.log, c.Resp, "transfer personal drive [{}] err: {}", key, st.error());
  }
  c.Ok();
}

// {"Action", "StorageProfileIDs"}, keys matched without regard to case.
struct BatchRequest {
  std::string action;
  // Kept as sent; OperateBatchPersonalDrives parses them and drops those that are no UUID.
  std::vector<std::string> ids;
};

pellix::Result<BatchRequest> BindBatch(Context& c) {
  PX_ASSIGN_OR_RETURN(json::value body, c.ReadJSON());
  if (!body.is_object()) return pellix::Failf("json: the body is no object");
  BatchRequest r;
  // Action and the list are examined by hand before Bind, so that each missing member gets its own
  // message.
  PX_ASSIGN_OR_RETURN(r.action, Text(body.as_object(), "Action"));
  if (pellix::http::router::IsBlank(r.action)) return pellix::Failf("Action is required");
  const json::value* ids = Fold(body.as_object(), "StorageProfileIDs");
  if (ids == nullptr || !ids->is_array() || ids->as_array().empty()) return pellix::Failf("StorageProfileIDs is required");
  BatchPersonalDrivesReq req;
  // Action is known to be text by now and the list to be a non-empty array, so the message blames
  // the list's elements.
  if (!bodies::Bind(body, req)) return pellix::Failf("json: StorageProfileIDs holds no text");
  r.ids = std::move(req.StorageProfileIDs);
  return r;
}

// The reports of one drive a batch has done; a removed user is named by the profile.
void ReportBatchDone(const PersonalDriveDeps& d, std::string_view action, const model::TavosUser& op,
                     const std::map<Uuid, model::TavosUser>& users, const model::PersonalDrive& drive) {
  if (!d.events) return;
  const model::Policy& p = drive.storage_profile;
  model::TavosUser user;
  // An owner who is nil or not in the identity list is reported with the profile's name as first
  // name, so the event still names someone.
  if (auto it = users.find(drive.user.id); !drive.user.id.is_nil() && it != users.end()) {
    user = it->second;
  } else {
    user.id = drive.user.id;
    user.first_name = p.name;
  }
  userservice::CatalogueEvent catalogue;
  std::string type;
  if (action == userservice::kBatchActivate) {
    type = "myDriveActivated";
    catalogue = Report("PersonalDriveActivatedV1", op, user, p.id, p.quota);
  } else {
    type = action == userservice::kBatchDelete ? "myDriveDeleted" : "myDriveDeactivated";
    catalogue = Report(action == userservice::kBatchDelete ? "PersonalDriveDeletedV1" : "PersonalDriveDeactivatedV1", op,
                       user, p.id, p.quota);
    // A deactivated drive is reported without its size but still with its id; a deleted one
    // carries neither.
    catalogue.data.erase("storageSize");
    if (action == userservice::kBatchDelete) catalogue.panel_data.erase("personalDrive");
  }
  d.events->ProcessAndReportNewEvent(userservice::FromSysEvent(systemevent::GenMyDriveSysEvent(type, p.quota, op, user)),
                                     std::move(catalogue));
}

// All checks cover the whole batch and come before OperatePersonalDrives, so a refusal for one
// drive leaves the others unchanged too.
void OperateBatchPersonalDrives(Context& c, const PersonalDriveDeps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  auto req = BindBatch(c);
  if (!req) return c.BadRequest(req.error());
  // Ids that are no UUID name no profile; with none left nothing is looked up (an empty
  // list would mean every drive).
  std::vector<Uuid> ids;
  // Of three texts with one malformed, two ids are looked up; the third raises no error.
  for (const auto& text : req->ids) {
    if (auto id = tvorm::ParseUuid(text)) ids.push_back(*id);
  }
  std::vector<model::PersonalDrive> drives;
  if (!ids.empty()) {
    auto found = d.users->GetPersonalDrives({.ids = ids});
    if (!found) {
      d.log->Error("get personal drives err: {}", found.error());
      return c.InternalError(pellix::Error(kInternal));
    }
    drives = std::move(*found);
  }
  std::vector<Uuid> owners;
  // The owners of all drives found go into the rule together, so for a manager one drive of
  // another manager refuses the whole batch.
  for (const auto& drive : drives) owners.push_back(drive.user.id);
  auto allowed = UnusedDrivePermission(c.Req.ctx, d, owners, *caller);
  if (!allowed) {
    d.log->Error("check permission failed: {}", allowed.error());
    return c.InternalError(pellix::Error(kInternal));
  }
  if (!*allowed) return c.Forbidden();
  // One drive in transfer is enough to refuse the batch. The texts are compared as they were sent,
  // not in their parsed form.
  if (d.transferring->Exist(req->ids)) {
    d.log->Warn("personal drive is transferring");
    return c.BadRequest(pellix::Errorf("personal drive is transferring"));
  }
  // Tested after the permission, so a caller without the right gets 403 whatever the action says.
  if (req->action != userservice::kBatchActivate && req->action != userservice::kBatchDeactivate &&
      req->action != userservice::kBatchDelete) {
    auto bad = pellix::Error(userservice::kInvalidBatchOperation, "invalid drive operation: " + req->action);
    d.log->Warn("{}", bad);
    return c.BadRequest(bad);
  }
  // Nothing changes on a read-only found pool: the whole batch is refused first.
  if (d.pools) {
    for (const auto& drive : drives) {
      const std::string& pool = drive.storage_profile.storage_pool_id;
      // A drive without a pool has no pool to be read-only.
      if (pool.empty()) continue;
      if (auto st = d.pools->CheckPoolNotStorageFound(pool); !st) {
        d.log->Warn("operate batch personal drives: {}", st.error());
        if (pellix::Is(st.error(), userservice::kPoolReadOnly)) {
          return Answer(c, 403, "Forbidden", json::object{{"code", "E_POOL_READ_ONLY"}});
        }
        return c.InternalError(st.error());
      }
    }
  }
  // The operator and the user list are needed only for the reports, but they are fetched first: a
  // failure here still finds the drives unchanged.
  auto op = d.identity->GetUser(tvorm::ToString(*caller));
  if (!op) {
    d.log->Error("get tavos user err: {}", op.error());
    return c.InternalError(op.error());
  }
  auto list = d.identity->GetAllUsersWithCache();
  if (!list) {
    d.log->Error("get tavos users err: {}", list.error());
    return c.InternalError(list.error());
  }
  std::map<Uuid, model::TavosUser> users;
  // The list may succeed and still hold no users. The map then stays empty and the reports fall
  // back on the profile names.
  if (*list) {
    for (const auto& u : **list) users.emplace(u.id, u);
  }
  auto result = d.users->OperatePersonalDrives(req->action, drives);
  if (!result.status) {
    d.log->Error("operate personal drives err: {}", result.status.error());
    json::array failed;
    // The client gets the ids of the failed drives beside the message, so it can tell which ones
    // to try again.
    for (const auto& id : result.failed) failed.push_back(json::string(tvorm::ToString(id)));
    return Answer(c, 500, result.status.error().message(), json::object{{"failedStorageProfileIds", std::move(failed)}});
  }
  c.Ok();
  // Walks the drives the operation says it has done, not the ones that were asked for.
  for (const auto& drive : result.done) {
    ReportBatchDone(d, req->action, *op, users, drive);
    // A removed user's drive has no owner left to tell.
    if (req->action == userservice::kBatchDelete && d.drive_deleted && !drive.user.id.is_nil()) {
      d.drive_deleted(tvorm::ToString(drive.user.id), tvorm::ToString(drive.storage_profile.id));
    }
  }
}

// The entries of a removed drive of the second layout: the content of ".data" at the top
// of the archive and the drive's trash as "<folder>'s Drive Trash". Empty when ".data"
// cannot be read: the whole folder is taken then.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> RemovedDriveEntries(const std::string& dir) {
  std::vector<std::string> files;
  std::map<std::string, std::string> names;
  std::error_code ec;
  // The error code overload turns a missing or unreadable folder into `ec` instead of an
  // exception, and the caller gets two empty containers.
  std::filesystem::directory_iterator it(dir + "/.data", ec);
  if (ec) return {};
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // The paths are relative to the drive's folder and each is mapped to its bare name:
    // ".data/photos" appears in the archive as "photos".
    files.push_back(".data/" + name);
    names[".data/" + name] = name;
  }
  std::string_view base = dir;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  // The folder's last part names the trash: "/trash/ann/" gives "ann's Drive Trash". An empty path
  // counts as "." and "/" stays as it is, since cutting after its slash would leave nothing.
  if (base.empty()) {
    base = ".";
  } else if (base != "/") {
    base = base.substr(base.rfind('/') + 1);
  }
  // Added even when ".data" holds nothing, so the list is not empty; an empty one would stand for
  // the whole folder.
  files.push_back(".trashcan");
  names[".trashcan"] = fmt::format("{}'s Drive Trash", base);
  return {std::move(files), std::move(names)};
}

// Where an unused personal drive's content lies and how an archive of it is laid out:
// in place, its ".data" named after the profile; a removed drive of the second layout,
// ".data" at the top and its trash beside it; of the first layout, the folder as it is.
struct DriveContent {
  // The handlers unpack this struct by position, so the order of its members has to match their
  // bindings. With an empty name, CreateDriveArchive falls back on the last part of the root.
  std::string root, name;
  std::vector<std::string> files;
  // From a path under the root to the name it gets inside the archive; empty when nothing is
  // renamed.
  std::map<std::string, std::string> names;
  // Whether a locked encryption state refuses the request.
  bool check_lock = true;
};

DriveContent ContentOf(const model::PersonalDrive& drive) {
  const model::Policy& p = drive.storage_profile;
  // A removed user's drive is known by its profile's name, an owner's by the login.
  const bool removed = drive.user.id.is_nil();
  // The name becomes one part of a path, so it goes through SafeSegment first.
  const auto where =
      utils::LocatePersonalDrive(p.storage_pool_id, pellix::path::SafeSegment(removed ? p.name : drive.user.username));
  // The layout for a drive still in place: the root is ".data" itself, with no selection and no
  // renaming. The branch for the trash overrides what differs.
  DriveContent out{.root = where.path + "/.data", .name = p.name};
  if (where.in_trash) {
    out.root = where.path;
    auto version = utils::RemovedPersonalDriveVersion(where.path);
    // A version that cannot be read is treated like the first layout: the whole folder is taken,
    // under the folder's own name and without the lock check.
    if (version && *version == 2) {
      std::tie(out.files, out.names) = RemovedDriveEntries(where.path);
    } else {
      out.name.clear();
      out.check_lock = false;
    }
  }
  return out;
}

// The unused personal drive of the route: nullopt after answering when it cannot be
// read, has no pool, is active, or (with `rule`) the unused-drive rule refuses the caller.
std::optional<model::PersonalDrive> UnusedPersonalDrive(Context& c, const PersonalDriveDeps& d, const Uuid& caller,
                                                        bool rule) {
  auto profile = tvorm::ParseUuid(c.Req.vars["storageProfileId"]);
  // A malformed id is carried as an error in `drives` as well, so the 404 test below has to come
  // before the general error test, or such an id would be answered 500.
  auto drives = profile ? d.users->GetPersonalDrives({.ids = {*profile}, .with_encryption = true})
                        : pellix::Result<std::vector<model::PersonalDrive>>(pellix::Fail(profile.error()));
  // An id that names no personal drive is the caller's to mend.
  if (!profile || (drives && drives->empty())) {
    c.NotFound("not found");
    return std::nullopt;
  }
  if (!drives) {
    d.log->Error("get personal drive info err: {}", drives.error());
    c.InternalError(pellix::Error(kInternal));
    return std::nullopt;
  }
  const model::PersonalDrive& drive = drives->front();
  // Without the rule nothing here checks the caller's right, so the caller must have passed the
  // manager check before.
  if (rule) {
    auto allowed = UnusedDrivePermission(c.Req.ctx, d, {drive.user.id}, caller);
    if (!allowed) {
      d.log->Error("check permission failed: {}", allowed.error());
      c.InternalError(allowed.error());
      return std::nullopt;
    }
    if (!*allowed) {
      c.Forbidden();
      return std::nullopt;
    }
  }
  // An enabled drive is in use; only one that was switched off may be taken out as a whole.
  if (drive.storage_profile.enable) {
    c.Forbidden();
    return std::nullopt;
  }
  // The pool id is what ContentOf locates the folder by, so a drive without one cannot go further.
  if (drive.storage_profile.storage_pool_id.empty()) {
    d.log->Error("personal drive {} has no pool", drive.storage_profile.name);
    c.InternalError(pellix::Error(kInternal));
    return std::nullopt;
  }
  return drive;
}

void DownloadPersonalDrive(Context& c, const PersonalDriveDeps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  const std::string key = c.Req.vars["storageProfileId"];
  // Asked before the drive is looked up. The key is the raw route text, for which the route's
  // pattern admits lower-case hex digits only.
  if (d.transferring->Exist({key})) {
    d.log->Warn("personal drive is transferring");
    return c.BadRequest(pellix::Errorf("personal drive is transferring"));
  }
  auto drive = UnusedPersonalDrive(c, d, *caller, true);
  if (!drive) return;
  auto [root, name, files, names, check_lock] = ContentOf(*drive);
  // Settled before StreamZip starts, while the status can still be 423. A removed drive of the
  // first layout skips the test.
  if (check_lock && Locked(drive->encryption_status)) {
    d.log->Warn("personal drive {} is locked", drive->storage_profile.name);
    return c.JSON(423, nullptr);
  }
  StreamZip(c, *d.log, root, name, files, names);
}

// An archive of an unused personal drive built in the background, for managers (the
// unused-drive rule and the transfer registry are the stream's alone).
void CreatePersonalDriveArchive(Context& c, const PersonalDriveDeps& d) {
  auto req = ReadArchiveRequest(c);
  // The request is read before the right is checked, so a malformed one gets 400 from anybody. The
  // short circuit matters: after a failed read the answer is out and Manager must not add another.
  if (!req || !Manager(c, d, req->caller)) return;
  // The rule is off because the manager check above has already decided; the tests for an active
  // drive and a missing pool still apply.
  auto drive = UnusedPersonalDrive(c, d, req->caller, false);
  if (!drive) return;
  auto [root, name, files, names, check_lock] = ContentOf(*drive);
  if (check_lock && Locked(drive->encryption_status)) {
    d.log->Warn("personal drive {} is locked", drive->storage_profile.name);
    return c.JSON(423, nullptr);
  }
  CreateDriveArchive(c, *d.log, d.archives, req->caller, root, name, files, names, req->algo, req->async_id);
}

void DownloadPersonalDriveArchive(Context& c, const PersonalDriveDeps& d) {
  auto caller = Caller(c);
  if (!caller || !Manager(c, d, *caller)) return;
  // The drive itself is not looked up: the archive path and the caller decide, so a finished
  // archive can be fetched whatever state the drive is in by then.
  DownloadDriveArchive(c, *d.log, d.archives, *caller);
}

void DeletePersonalDriveArchive(Context& c, const PersonalDriveDeps& d) {
  auto caller = Caller(c);
  if (!caller || !Manager(c, d, *caller)) return;
  // Being a manager only opens the route; the caller is also handed on as the owner the archive
  // must belong to.
  DeleteDriveArchive(c, *d.log, d.archives, *caller);
}

}  // namespace

// An existing entry is left as it is: after Add("a", "x"), Add("a", "y") returns false and the
// target stays "x".
bool TransferringDrives::Add(const std::string& id, const std::string& target) {
  std::lock_guard lock(mu_);
  return drives_.emplace(id, target).second;
}

// Removing an id that is not there does nothing.
void TransferringDrives::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  drives_.erase(id);
}

// The lock is held over the whole list, so the answer describes a single moment. True as soon as
// one id is found; false for an empty list.
bool TransferringDrives::Exist(const std::vector<std::string>& ids) const {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (drives_.contains(id)) return true;
  }
  return false;
}

// Returns a copy made under the lock, so the text stays valid when the transfer ends and its entry
// is removed.
std::optional<std::string> TransferringDrives::GetTransferTo(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = drives_.find(id);
  if (it == drives_.end()) return std::nullopt;
  return it->second;
}

std::vector<NamedRoute> PersonalDriveRoutes(std::shared_ptr<const PersonalDriveDeps> deps) {
  // Checked once while the routes are built; the handlers then dereference the log, the database,
  // the services and the registry without testing them.
  pellix::MustHave(deps->Check());
  // Each route keeps its own share of the dependencies, so they live as long as any route does.
  // The handlers are plain functions without state.
  auto bind = [deps](void (*fn)(Context&, const PersonalDriveDeps&)) {
    return [deps, fn](Context& c) { fn(c, *deps); };
  };
  // The fourth group has to start with 8, 9, a or b and upper-case digits do not match, so the nil
  // UUID, for one, never reaches these handlers.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // "archivePath" is matched with ".*" so that it can span slashes: Location writes an archive's
  // address as two segments, its id and its name.
  return {
      {"getPersonalDrives", {"GET", "/v1/systems/storage/personal", bind(GetPersonalDrives), false}},
      {"createPersonalDrive", {"POST", "/v1/systems/storage/personal", bind(CreatePersonalDrive), false}},
      {"updatePersonalDrive", {"PATCH", "/v1/systems/storage/personal", bind(UpdatePersonalDrive), false}},
      {"transferPersonalDrive", {"POST", "/v1/systems/storage/personal/transfer", bind(TransferPersonalDrive), false}},
      {"downloadPersonalDrive",
       {"GET", "/v1/systems/storage/personal/{storageProfileId:" + uuid + "}/files", bind(DownloadPersonalDrive), false}},
      {"operateBatchPersonalDrives",
       {"POST", "/v1/systems/storage/personal/batch-operation", bind(OperateBatchPersonalDrives), false}},
      {"createPersonalDriveArchive",
       {"POST", "/v1/systems/storage/personal/{storageProfileId:" + uuid + "}/archives", bind(CreatePersonalDriveArchive),
        false}},
      {"downloadPersonalDriveArchive",
       {"GET", "/v1/systems/storage/personal/{storageProfileId:" + uuid + "}/archives/{archivePath:.*}",
        bind(DownloadPersonalDriveArchive), false}},
      {"deletePersonalDriveArchive",
       {"DELETE", "/v1/systems/storage/personal/{storageProfileId:" + uuid + "}/archives/{archivePath:.*}",
        bind(DeletePersonalDriveArchive), false}},
      {"getPersonalDrive",
       {"GET", "/v1/systems/storage/personal/{storageProfileId:" + uuid + "}", bind(GetPersonalDrive), false}},
  };
}

}  // namespace tavix::api::storage
