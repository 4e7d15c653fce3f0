/*
 * Builds event notifications, works out who receives them and pushes finished events to connected
 * websocket clients. Most builder methods prepare the body at once and hand Defer a lambda, which
 * looks up the recipients when the events are asked for and records the result through
 * Base::AddEvent. NotifyClients is the sending end: it serialises an event and matches its
 * recipients against the open connection keys. Recipient helpers that return an optional cancel
 * the event when a lookup fails, while those that return a plain vector log the failure and carry
 * on with what they have. Lambdas that capture this need the Manager to outlive the notification.
 */
#include "internal/notification/manager.h"

#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/yspv4/message/event/event.h"
#include "internal/drives/permission.h"
#include "internal/group/roles.h"
#include "internal/model/shared_drive.h"
#include "internal/shareddrive/cache/cache.h"
#include "internal/tvpath/drivepath.h"
#include "internal/utils/lookups.h"
#include "pellix/database/database.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
using tvorm::ToString;

// Formats ids for the log: {"7", "9"} gives "[7 9]" and an empty list gives "[]". The size test
// works because the opening bracket is already in the string, so a length of 1 means no id has
// been written yet.
std::string Join(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ' ';
    out += id;
  }
  return out + "]";
}

}  // namespace

// The name is logged before it is moved into the event. Callers may pass overlapping recipient
// lists, since the list goes through event::Unique here.
void Base::AddEvent(std::string name, bool to_all, std::vector<std::string> to, boost::json::value body) {
  log_->Debug("[notification] add event: {}", name);
  events_.emplace_back(std::move(name), to_all, event::Unique(std::move(to)), std::move(body));
}

// Translates a stored job status into the word clients expect. Three values are renamed, for
// example "in-progress" to "running"; anything else, such as "failed", passes through unchanged,
// so a new status reaches clients as it is spelled.
std::string ClientJobStatus(std::string_view status) {
  if (status == "in-progress") return "running";
  if (status == "partially-successful") return "partiallySucceeded";
  if (status == "skipped") return "skip";
  return std::string(status);
}

namespace {

// Every storage event asks: through the read cache, only the first after a change of the
// memberships reaches the database.
pellix::Result<std::vector<std::string>> AdminUserIDs(pellix::database::Service* db, pellix::database::ReadCache* reads) {
  // Without a database there are no administrators, and that counts as success: callers get an
  // empty list, not an error. The test comes first, so it applies even when a read cache is set.
  if (db == nullptr) return std::vector<std::string>{};
  static constexpr std::string_view kSQL = "SELECT user_id::text FROM groups_users WHERE group_id = $1::uuid";
  const std::string managers = ToString(model::kManagerGroupID);
  // The cache is optional; without one the same statement goes straight to the database. A failed
  // query returns from here with its error.
  PX_ASSIGN_OR_RETURN(auto rows, reads != nullptr ? reads->Query(pellix::Context::Background(), kSQL, managers)
                                                  : db->Query(pellix::Context::Background(), kSQL, managers));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.emplace_back(row[0].Text());
  return ids;
}

}  // namespace

// Fills the gaps in the dependencies in a fixed order: the logger comes first because the drives'
// logger is copied from it, and Check comes last so that it sees the completed set. Values the
// caller did supply are left alone.
Manager::Manager(Deps deps) : d_(std::move(deps)) {
  if (!d_.log) d_.log = pellix::logger::Discard();
  if (!d_.drives.log) d_.drives.log = d_.log;
  if (!d_.drives.db) d_.drives.db = d_.db;
  // The users' trash asks for the administrators on every event, as the storage events do.
  if (!d_.drives.admins) {
    // Captures the database and cache handles instead of this, so the callback does not depend on
    // the Manager's address.
    d_.drives.admins = [db = d_.db, reads = d_.reads] { return AdminUserIDs(db.get(), reads.get()); };
  }
  pellix::MustHave(d_.Check());
}

// Sends events in the order given. An event is serialised once and the same bytes go to all its
// connections; broadcasts skip the matching of recipients to connections.
void Manager::NotifyClients(const std::vector<event::Event>& events) {
  if (events.empty()) return;
  // The list of names is built for the debug line alone, so the work is skipped when that level is
  // off.
  if (d_.log->Enabled(pellix::logger::Level::kDebug)) {
    std::string names;
    for (const auto& e : events) names += (names.empty() ? "" : " ") + e.Name();
    d_.log->Debug("notify events: {}", names);
  }
  for (const auto& e : events) {
    auto msg = brevane::yspv4::message::event::New(e.Name());
    msg.SetPayload(e.Body());
    d_.log->Info("Send ws event {} to {}", e.Name(), e.ToAll() ? std::string("all") : Join(e.To()));
    const std::string bytes = msg.Bytes();
    if (e.ToAll()) {
      d_.clients->NotifyAll(bytes);
      continue;
    }
    // An event for named users with no names in it reaches nobody, so the connection list is not
    // even read.
    if (e.To().empty()) continue;
    // Each connection's user is read once for the event, not once per recipient.
    std::unordered_set<std::string_view> wanted(e.To().begin(), e.To().end());
    // Maps a user to the keys of all their open connections, so someone with two sessions gets the
    // event on both.
    std::unordered_map<std::string, std::vector<std::string>> by_user;
    for (auto& key : d_.clients->Clients()) {
      // Only the keys whose user part names a recipient are read in full; a connection
      // opened without a console user belongs to nobody.
      const std::string_view prefix = std::string_view(key).substr(0, key.find('_'));
      if (prefix == brevane::ws::kUnknownUser || !wanted.contains(prefix)) continue;
      auto user = d_.clients->GetUserIDFromKey(key);
      // The prefix is just a cheap filter. The user id that the client registry reads from the key
      // has to agree with it, otherwise the connection is passed over.
      if (!user || *user != prefix) continue;
      // Moving the key is possible because the loop runs over its own list by non-const reference;
      // prefix is not touched after this point.
      by_user[*user].push_back(std::move(key));
    }
    for (const auto& recipient : e.To()) {
      auto it = by_user.find(recipient);
      // A recipient with no open connection is skipped, and the event is not kept here for later.
      if (it == by_user.end()) continue;
      for (const auto& key : it->second) d_.clients->Notify(key, bytes);
    }
  }
}

pellix::Result<std::vector<std::string>> Manager::GetAdminUserIDs() const { return AdminUserIDs(d_.db.get(), d_.reads.get()); }

// The forgiving form of the administrator lookup: a failure is logged and becomes an empty list,
// so the caller still adds its event. Admins below is the strict form, which cancels it.
std::vector<std::string> Manager::AdminRecipients(std::string_view context) const {
  auto ids = GetAdminUserIDs();
  if (!ids) {
    d_.log->Error("{}: failed to get drive admin IDs: {}", context, ids.error());
    return {};
  }
  return std::move(*ids);
}

// The extra user is added even when the administrator lookup failed, so whoever started a job can
// still hear about it. A nil id means there is no such user and is left out.
std::vector<std::string> Manager::AdminRecipientsWith(std::string_view context, const model::Uuid& user) const {
  auto ids = AdminRecipients(context);
  if (!user.is_nil()) ids.push_back(ToString(user));
  return ids;
}

// Collects administrators, the drive's direct users and the users reached through groups. It gives
// up step by step: a failure at any stage is logged and whatever was gathered so far is returned.
std::vector<std::string> Manager::DriveRecipients(std::string_view context, const model::Uuid& drive_id) const {
  auto ids = AdminRecipients(context);
  const auto& cache = d_.drives.shared;
  if (!cache) return ids;
  const std::string id = ToString(drive_id);
  auto ctx = pellix::Context::Background();
  auto drive = cache->GetSharedDriveByID(ctx, id);
  if (!drive) {
    d_.log->Error("{}: failed to get shared drive {}: {}", context, id, drive.error());
    return ids;
  }
  // The drive is found by id but its users are looked up by name, so the first lookup has to
  // succeed before this one can be made.
  auto users = cache->GetUserIDs(ctx, (*drive)->name);
  if (!users) {
    d_.log->Error("{}: failed to get shared drive {} user ids: {}", context, id, users.error());
    return ids;
  }
  // Starts as a copy of the direct users, which is also the final value when no group service is
  // configured.
  std::vector<std::string> expanded = *users;
  if (d_.drives.groups) {
    // Group expansion gets at most two seconds, so that a slow lookup does not hold up the
    // notification for long.
    auto [tctx, cancel] = pellix::WithTimeout(ctx, std::chrono::seconds(2));
    auto got = d_.drives.groups->ExpandDriveUserIDsWithGroup(tctx, id, *users);
    // Called before the result is examined, so the timeout context is released on the failure path
    // too.
    cancel();
    if (!got) {
      d_.log->Error("{}: failed to expand shared drive {} user ids with groups: {}", context, id, got.error());
      ids.insert(ids.end(), users->begin(), users->end());
      return ids;
    }
    expanded = std::move(*got);
  }
  // Both lists are added, so direct users stay in even if the expansion leaves them out. With
  // administrators {a}, users {b} and expansion {b, c} the result is a, b, b, c; AddEvent passes
  // it through event::Unique.
  ids.insert(ids.end(), users->begin(), users->end());
  ids.insert(ids.end(), expanded.begin(), expanded.end());
  return ids;
}

// A missing callback and a nil owner end the same way, as an error, so a successful result holds
// exactly one id that is not nil.
pellix::Result<std::vector<std::string>> Manager::GetConsoleOwnerIDList() const {
  const model::Uuid owner = d_.console_owner ? d_.console_owner() : model::Uuid{};
  if (owner.is_nil()) return pellix::Failf("get owner ID err");
  return std::vector<std::string>{ToString(owner)};
}

pellix::Result<std::vector<std::string>> Manager::GetSharedDriveMemberIDs(const model::Uuid& drive_id) const {
  if (!d_.db) return pellix::Failf("no database");
  auto ctx = pellix::Context::Background();
  const std::string id = ToString(drive_id);
  // Checked first to tell an unknown drive from one without members: the former gives kNotFound,
  // the latter an empty list.
  PX_ASSIGN_OR_RETURN(auto found, d_.db->Query(ctx, "SELECT 1 FROM shared_drives WHERE id = $1::uuid", id));
  if (found.empty()) return pellix::Fail(pellix::Wrap(pellix::Error(pellix::kNotFound), "shared drive " + id));
  // Rows created at the same moment are ordered by user id, which keeps the order of members
  // stable between calls.
  PX_ASSIGN_OR_RETURN(auto rows, d_.db->Query(ctx,
                                              "SELECT user_id::text FROM shared_drives_users_roles "
                                              "WHERE shared_drive_id = $1::uuid ORDER BY created_at, user_id",
                                              id));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.emplace_back(row[0].Text());
  return ids;
}

// The database is tested before it is dereferenced for the lookup, so a Manager without one
// returns an error here.
pellix::Result<model::Uuid> Manager::GetUserIDByStorageProfileID(const model::Uuid& profile) const {
  if (!d_.db) return pellix::Failf("no database");
  return utils::GetUserIDByStorageProfileID(pellix::Context::Background(), *d_.db, profile);
}

std::vector<std::string> Manager::DriveFileRecipients(const tvpath::DriveFilePath& path) const {
  return drive::NewWithTVFilePath(d_.drives, path)->UserIDs();
}

// Returns nullopt after logging, which tells the calling builder to add no event at all. The other
// optional helpers below follow the same rule.
std::optional<std::vector<std::string>> Manager::Owners(const Base& b) const {
  auto owners = GetConsoleOwnerIDList();
  if (!owners) {
    b.Log()->Error("failed to get console owner ID list: {}", owners.error());
    return std::nullopt;
  }
  return std::move(*owners);
}

std::optional<std::vector<std::string>> Manager::DriveOwner(const Base& b, const model::Uuid& profile) const {
  auto owner = GetUserIDByStorageProfileID(profile);
  if (!owner) {
    b.Log()->Error("failed to get personal drive owner ID: {}", owner.error());
    return std::nullopt;
  }
  return std::vector<std::string>{ToString(*owner)};
}

// Both lookups must succeed, otherwise neither party is told. A profile that resolves to a nil
// user is not a failure: the console owner is then the sole recipient.
std::optional<std::vector<std::string>> Manager::OwnersAndDriveOwner(const Base& b, const model::Uuid& profile) const {
  auto ids = Owners(b);
  if (!ids) return std::nullopt;
  auto owner = GetUserIDByStorageProfileID(profile);
  if (!owner) {
    b.Log()->Error("failed to get personal drive owner ID: {}", owner.error());
    return std::nullopt;
  }
  if (!owner->is_nil()) ids->push_back(ToString(*owner));
  return ids;
}

// The failure text is supplied by the caller and goes in front of the error in the log.
std::optional<std::vector<std::string>> Manager::Admins(const Base& b, std::string_view failure) const {
  auto admins = GetAdminUserIDs();
  if (!admins) {
    b.Log()->Error("{}: {}", failure, admins.error());
    return std::nullopt;
  }
  return std::move(*admins);
}

// All or nothing, unlike DriveRecipients: if the members can't be read, the administrators are not
// told either.
std::optional<std::vector<std::string>> Manager::AdminsAndMembers(const Base& b, const model::Uuid& drive) const {
  auto ids = Admins(b, "failed to get drive admin IDs");
  if (!ids) return std::nullopt;
  auto members = GetSharedDriveMemberIDs(drive);
  if (!members) {
    b.Log()->Error("failed to get shared drive member IDs: {}", members.error());
    return std::nullopt;
  }
  ids->insert(ids->end(), members->begin(), members->end());
  return ids;
}

NotificationPtr Manager::ToAdmins(std::string name, boost::json::value body, std::string_view failure) {
  // The failure text is copied into a std::string because the view may no longer be valid when the
  // lambda runs. Name and body are moved out on use, so the lambda is good for a single run.
  return Defer(d_.log, [this, name = std::move(name), body = std::move(body), failure = std::string(failure)](Base& b) mutable {
    auto admins = Admins(b, failure);
    if (admins) b.AddEvent(std::move(name), false, std::move(*admins), std::move(body));
  });
}

NotificationPtr Manager::ToAdmins(std::string name, boost::json::value body) {
  return ToAdmins(std::move(name), std::move(body), "failed to get drive admin IDs");
}

// ---- One user ----

NotificationPtr Manager::NewUploadNotification(std::string user_id, std::string upload_id, std::string task_id,
                                               std::string error_code, std::string original_path,
                                               std::string actual_path) {
  // Captures copies of the arguments. A non-empty error code selects the failed event, which
  // carries the code but no paths; otherwise the completed event carries whichever paths are set.
  // Empty values are left out of the body instead of being sent as empty strings.
  return Defer(d_.log, [=](Base& b) {
    json::object body;
    auto put = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) body[key] = v;
    };
    put("id", upload_id);
    put("taskID", task_id);
    if (!error_code.empty()) {
      put("errorCode", error_code);
      b.AddEvent("UPLOAD_FAILED", false, {user_id}, std::move(body));
      return;
    }
    put("originalPath", original_path);
    put("actualPath", actual_path);
    b.AddEvent("UPLOAD_COMPLETED", false, {user_id}, std::move(body));
  });
}

NotificationPtr Manager::NewUserNotification(std::string user_id, std::string name, boost::json::value body) {
  return NewUsersNotification({std::move(user_id)}, std::move(name), std::move(body));
}

// The recipients are taken as given, with no lookup, so an empty list yields an event that
// NotifyClients delivers to nobody.
NotificationPtr Manager::NewUsersNotification(std::vector<std::string> user_ids, std::string name,
                                              boost::json::value body) {
  return Defer(d_.log, [user_ids = std::move(user_ids), name = std::move(name), body = std::move(body)](Base& b) mutable {
    b.AddEvent(std::move(name), false, std::move(user_ids), std::move(body));
  });
}

// ---- Drives ----

NotificationPtr Manager::NewSharedDriveNotification(std::string storage_pool_id, const model::Uuid& drive_id,
                                                    std::string drive_type, std::string drive_name,
                                                    std::vector<model::Member> original_members) {
  drive::DrivePtr d;
  // USB drives are found by id. Other drives are found by name first, and if that gives no path,
  // one is built from the pool id and the name.
  if (drive_type == drive::kUSB) {
    d = drive::NewWithUsbDriveID(d_.drives, ToString(drive_id));
  } else {
    auto path = tvpath::NewSharedDrivePathByName(drive_name);
    tvpath::DrivePathPtr p = path ? *path : tvpath::NewSharedDrivePath(storage_pool_id, drive_name);
    auto made = drive::NewWithTVPath(d_.drives, *p);
    if (made) {
      d = std::move(*made);
    } else {
      d_.log->Warn("failed to create shared drive notification: poolID: {}, sharedName: {}, err: {}", storage_pool_id,
                   drive_name, made.error());
      // Keeps d set when the drive can't be opened, since the deferred lambda calls it without a
      // null test.
      d = drive::NewDummy();
    }
  }
  return Defer(d_.log, [d = std::move(d), members = std::move(original_members)](Base& b) {
    auto storage = d->Storage();
    // Storage is read when the events are asked for, so the body shows the drive as it is then;
    // without it there is no event.
    if (!storage) return;
    auto to = d->UserIDs();
    // Members from before the change are added to the current users, so someone who has just lost
    // access still learns of it.
    for (const auto& m : members) to.push_back(ToString(m.user.id));
    b.AddEvent("SHARED_UPDATED", false, std::move(to), std::move(*storage));
  });
}

NotificationPtr Manager::NewSharedDriveDeletedNotification(const model::Uuid& drive_id, std::string drive_name,
                                                           std::vector<model::Member> members) {
  // The body and the members come from the arguments, so nothing has to be read from the drive
  // being deleted. The administrators are still looked up when the lambda runs.
  return Defer(d_.log, [this, id = ToString(drive_id), name = std::move(drive_name), members = std::move(members)](Base& b) {
    auto admins = GetAdminUserIDs();
    std::vector<std::string> to;
    if (admins) {
      to = std::move(*admins);
    } else {
      // Not fatal: the former members are told even when the administrators can't be read.
      b.Log()->Error("failed to get drive admin IDs: {}", admins.error());
    }
    for (const auto& m : members) to.push_back(ToString(m.user.id));
    b.AddEvent("SHARED_DELETED", false, std::move(to), json::object{{"id", id}, {"name", name}});
  });
}

NotificationPtr Manager::NewDriveGroupRolesNotification(std::string storage_pool_id, const model::Uuid& drive_id,
                                                        std::string drive_name, std::string drive_type,
                                                        std::vector<group::GroupRoleItem> group_roles,
                                                        std::vector<std::string> user_ids) {
  // The recipients are fixed now: the drive's people before the change and after it.
  std::vector<std::string> now;
  if (drive_type == drive::kUSB) {
    now = drive::NewWithUsbDriveID(d_.drives, ToString(drive_id))->UserIDs();
  } else {
    auto path = tvpath::NewSharedDrivePathByName(drive_name);
    tvpath::DrivePathPtr p = path ? *path : tvpath::NewSharedDrivePath(storage_pool_id, drive_name);
    if (auto made = drive::NewWithTVPath(d_.drives, *p)) {
      now = (*made)->UserIDs();
    } else {
      // The current users stay unknown in this case, and the event goes to the user ids passed in
      // by the caller.
      d_.log->Warn("failed to create drive group roles notification: driveID: {}, driveName: {}, err: {}",
                   ToString(drive_id), drive_name, made.error());
    }
  }
  user_ids.insert(user_ids.end(), now.begin(), now.end());
  json::array roles;
  for (const auto& r : group_roles) {
    roles.push_back(json::object{{"group", json::object{{"id", ToString(r.group.id)}, {"name", r.group.name}}},
                                 {"role", r.role}});
  }
  json::object body{{"storagePoolID", storage_pool_id},
                    {"driveID", ToString(drive_id)},
                    {"driveName", drive_name},
                    {"groupRoles", std::move(roles)}};
  // Duplicates are handled at the call, since the recipients are already final. If nobody is left,
  // the lambda adds no event.
  return Defer(d_.log, [to = event::Unique(std::move(user_ids)), body = std::move(body)](Base& b) mutable {
    if (to.empty()) return;
    b.AddEvent("DRIVE_GROUP_ROLES_UPDATED", false, std::move(to), std::move(body));
  });
}

namespace {
// Leaves the key out when the value is empty, so clients see a missing field and not an empty
// string.
void PutIf(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
}  // namespace

NotificationPtr Manager::NewACLReplacingNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                     const model::Uuid& created_by, std::string file_path,
                                                     std::string target_type, std::int64_t processed,
                                                     std::int64_t total) {
  // The progress figures are fixed at the call, while the administrators are read when the lambda
  // runs.
  json::object body{{"jobId", ToString(job_id)}, {"driveId", ToString(drive_id)}, {"processed", processed}, {"total", total}};
  PutIf(body, "filePath", file_path);
  PutIf(body, "targetType", target_type);
  return Defer(d_.log, [this, created_by, body = std::move(body)](Base& b) mutable {
    b.AddEvent("ACL_REPLACING", false, AdminRecipientsWith("acl replacing", created_by), std::move(body));
  });
}

NotificationPtr Manager::NewACLReplaceCompletedNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                            const model::Uuid& created_by, std::string file_path,
                                                            std::string target_type, std::string status,
                                                            std::string error_code) {
  // The status goes through ClientJobStatus, so a job stored as "partially-successful" is reported
  // as "partiallySucceeded".
  json::object body{{"jobId", ToString(job_id)}, {"driveId", ToString(drive_id)}, {"status", ClientJobStatus(status)}};
  PutIf(body, "filePath", file_path);
  PutIf(body, "targetType", target_type);
  PutIf(body, "errorCode", error_code);
  return Defer(d_.log, [this, created_by, body = std::move(body)](Base& b) mutable {
    b.AddEvent("ACL_REPLACE_COMPLETED", false, AdminRecipientsWith("acl replace completed", created_by), std::move(body));
  });
}

NotificationPtr Manager::NewACLUpdatingNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                    const model::Uuid& created_by, std::string file_path,
                                                    std::string target_type, std::int64_t processed, std::int64_t total,
                                                    std::string source) {
  // An empty source is sent as "drive", so clients always find the field. The completed event
  // below applies the same default, which keeps the two consistent for one job.
  json::object body{{"jobId", ToString(job_id)},
                    {"driveId", ToString(drive_id)},
                    {"processed", processed},
                    {"total", total},
                    {"source", source.empty() ? std::string("drive") : source}};
  PutIf(body, "filePath", file_path);
  PutIf(body, "targetType", target_type);
  return Defer(d_.log, [this, created_by, body = std::move(body)](Base& b) mutable {
    b.AddEvent("ACL_UPDATING", false, AdminRecipientsWith("acl updating", created_by), std::move(body));
  });
}

NotificationPtr Manager::NewACLUpdateCompletedNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                           const model::Uuid& created_by, std::string file_path,
                                                           std::string target_type, std::string status,
                                                           std::string error_code, std::string source) {
  json::object body{{"jobId", ToString(job_id)},
                    {"driveId", ToString(drive_id)},
                    {"status", ClientJobStatus(status)},
                    {"source", source.empty() ? std::string("drive") : source}};
  PutIf(body, "filePath", file_path);
  PutIf(body, "targetType", target_type);
  PutIf(body, "errorCode", error_code);
  return Defer(d_.log, [this, created_by, body = std::move(body)](Base& b) mutable {
    b.AddEvent("ACL_UPDATE_COMPLETED", false, AdminRecipientsWith("acl update completed", created_by), std::move(body));
  });
}

NotificationPtr Manager::NewServiceMigratingNotification(const model::Uuid& job_id) {
  return Defer(d_.log, [this, id = ToString(job_id)](Base& b) {
    b.AddEvent("SERVICE_ACL_MIGRATING", false, AdminRecipients("service acl migrating"), json::object{{"jobId", id}});
  });
}

NotificationPtr Manager::NewServiceMigrationCompletedNotification(const model::Uuid& job_id, std::string result) {
  // The result is translated while it is captured, so the lambda already holds the client's
  // wording.
  return Defer(d_.log, [this, id = ToString(job_id), result = ClientJobStatus(result)](Base& b) {
    b.AddEvent("SERVICE_ACL_MIGRATION_COMPLETED", false, AdminRecipients("service acl migration completed"),
               json::object{{"jobId", id}, {"result", result}});
  });
}

NotificationPtr Manager::NewDriveMigratingNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                       std::int64_t processed, std::int64_t total) {
  json::object body{{"jobId", ToString(job_id)},
                    {"driveId", ToString(drive_id)},
                    {"targetType", "drive"},
                    {"processed", processed},
                    {"total", total}};
  // Uses DriveRecipients, so the drive's users hear about the migration as well as the
  // administrators. The service-wide migration events above go to administrators alone.
  return Defer(d_.log, [this, drive_id, body = std::move(body)](Base& b) mutable {
    b.AddEvent("DRIVE_ACL_MIGRATING", false, DriveRecipients("drive acl migrating", drive_id), std::move(body));
  });
}

NotificationPtr Manager::NewDriveMigrationCompletedNotification(const model::Uuid& job_id, const model::Uuid& drive_id,
                                                                std::string status, std::string error_code) {
  json::object body{{"jobId", ToString(job_id)},
                    {"driveId", ToString(drive_id)},
                    {"targetType", "drive"},
                    {"status", ClientJobStatus(status)}};
  PutIf(body, "errorCode", error_code);
  return Defer(d_.log, [this, drive_id, body = std::move(body)](Base& b) mutable {
    b.AddEvent("DRIVE_ACL_MIGRATION_COMPLETED", false, DriveRecipients("drive acl migration completed", drive_id),
               std::move(body));
  });
}

// The body is an empty object, not null, and the event name is passed through as given.
NotificationPtr Manager::NewADIntegrationNotification(std::string event_name) {
  return ToAdmins(std::move(event_name), json::object());
}

// Sends at once through NotifyClients, without Defer. If the storage can't be read the event still
// goes out with an empty object as its body, where the shared-drive update would be dropped.
void Manager::SendPersonalDriveUpdatedEvent(const std::string& username) {
  auto d = drive::NewPersonalDrive(d_.drives, username);
  auto storage = d->Storage();
  NotifyClients({event::Event("MY_DRIVE_UPDATED", false, d->UserIDs(),
                              storage ? std::move(*storage) : json::value(json::object()))});
}

// Also sent at once. Both ids come from the caller, so the event does not depend on the drive
// still being there to look up.
void Manager::SendPersonalDriveDeletedEvent(const std::string& user_id, const std::string& personal_drive_id) {
  NotifyClients({event::Event("MY_DRIVE_DELETED", false, {user_id}, json::object{{"id", personal_drive_id}})});
}

}  // namespace tavix::notification
