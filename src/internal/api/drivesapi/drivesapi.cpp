/*
 * Answers the drive list and the drive detail, for live data or for the trash, and works out the
 * capability and retention parts they embed. Both handlers choose data or trash, identify the
 * caller, query the drives that caller may see, fill one Entry per drive and let Render turn it
 * into the answer. The extras are best effort: a failed lookup is logged and the request goes on,
 * while a failed caller check or drive query ends it. Steps build on each other, so owners come
 * before usage, and dataset properties before the deduplication record.
 */
#include "internal/api/drivesapi/drivesapi.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/acl/service.h"
#include "internal/api/drivesapi/answers.h"
#include "internal/api/acl/acl.h"
#include "internal/api/errors.h"
#include "internal/model/remote_backup.h"
#include "internal/model/shared_drive.h"
#include "internal/model/snapshot.h"
#include "internal/model/user.h"
#include "internal/trashcan/trashcan.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/tvpath/drivepath.h"
#include "internal/utils/lookups.h"
#include "pellix/http/requests/requests.h"
#include "pellix/http/router/answer.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::drivesapi {

namespace json = boost::json;
namespace router = pellix::http::router;
using drives::DriveQueryResult;

namespace {

// True exactly when ParseUuid succeeds, which is why code behind this check dereferences the
// result of ParseUuid without testing it again.
bool IsUuid(std::string_view s) { return static_cast<bool>(tvorm::ParseUuid(s)); }

// The first value of each query parameter.
struct Query {
  std::map<std::string, std::string> values;
  explicit Query(pellix::http::Request& r) : values(pellix::http::requests::ParseParams(r)) {}
  bool Has(const std::string& k) const { return values.contains(k); }
  // Gives "" both for a missing parameter and for one sent empty. Where the difference counts, as
  // with "expand", callers ask Has first.
  std::string Get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  }
};

std::int64_t UnixSeconds(drives::FileTime t) {
  // duration_cast cuts toward zero, so the fraction of a second is dropped: 12.9 s becomes 12.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The expansions a list asks for; "*" stands for the five everyday ones.
struct Expand {
  // std::less<> lets Has look up a string_view without building a string for each question.
  std::set<std::string, std::less<>> names;
  bool Has(std::string_view n) const { return names.contains(n); }
};
// Splits at commas and collects the names in a set, so repeats count once and empty parts vanish:
// "*,members,,role" gives the five everyday names plus "members". An unknown name is kept without
// an error and has no effect, since nothing asks for it. The names are copied, because the text
// may view a temporary string of the caller.
Expand ParseExpand(std::string_view text) {
  Expand e;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    if (part == "*") {
      for (const char* n : {"role", "protections", "memberCount", "owner", "usage"}) e.names.insert(n);
    } else if (!part.empty()) {
      e.names.emplace(part);
    }
    // With no comma left, substr above has already taken the rest of the text, so the last part is
    // handled before the loop ends.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return e;
}

// Lists come by kind, then name, then id, so that one state always gives one answer.
void SortRows(std::vector<DriveQueryResult>& rows) {
  // The sort is not stable, so the id has to be the last key: two shared drives with the same name
  // would otherwise be free to change places between calls.
  std::ranges::sort(rows, [](const DriveQueryResult& a, const DriveQueryResult& b) {
    return std::tie(a.type, a.name, a.id) < std::tie(b.type, b.name, b.id);
  });
}

// One drive of an answer, filled step by step and written at the end.
struct Entry {
  // An empty optional below means that the key was not asked for or could not be found out, and
  // Render then leaves it out or puts a default in its place. The plain fields have a value from
  // the start.
  DriveQueryResult row;
  std::optional<bool> samba_recycle_enabled;
  std::optional<std::string> samba_recycle_status;
  model::DriveProp prop;
  bool dedup_ever = false;
  std::uint64_t uncompressed = 0;
  std::optional<json::object> snapshot_restore;
  std::int64_t quota = 0;
  std::optional<std::int64_t> usage;
  std::optional<TrashFigure> trash;
  std::optional<std::string> role;
  std::optional<json::object> protections;
  std::optional<std::int64_t> member_count;
  std::optional<json::object> owner;
  std::optional<std::vector<drives::DriveQueryResultMember>> members;
  std::optional<json::object> root_folder;
  std::optional<std::vector<drives::DriveQueryResultGroup>> groups;
  std::optional<bool> nfs_isolated;
  std::optional<json::object> worm;
  std::optional<json::object> capabilities;
  std::optional<json::object> acl;
};

// Also called with the group list, so the member and the group rows have to remain one and the
// same type.
std::vector<RoleAnswer> RoleList(const std::vector<drives::DriveQueryResultMember>& list) {
  std::vector<RoleAnswer> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back({m.id, m.role});
  return out;
}

UsageStatusAnswer UsageStatus(const TrashFigure& f) {
  UsageStatusAnswer o{.calculating = f.calculating};
  // Without a first measurement the key stays absent, so that a client does not take 0 for a time
  // in 1970.
  if (f.measured_at) {
    o.measuredAt = std::chrono::duration_cast<std::chrono::seconds>(f.measured_at->time_since_epoch()).count();
  }
  return o;
}

json::object OwnerObject(const std::string& id, const model::TavosUser& u) {
  return {{"id", id}, {"firstName", u.first_name}, {"lastName", u.last_name}, {"status", model::DisplayStatus(u)}};
}

// Only the exact status "ro" counts as read-only; an empty or other status is reported as
// writable.
USBAnswer USBObject(const model::DriveUSBInfo& u) { return {u.serial, u.fs_type, u.rw_status == "ro"}; }

// The list entry, or with `detail` the detail object.
DriveAnswer Render(const Entry& e, bool detail) {
  // One function writes both forms, and they differ on purpose in what they leave out. The detail
  // drops a usage of 0 and empty member or group lists, does without protections, memberCount and
  // rootFolder, and fills in role and capabilities even when nothing is known. The list writes
  // what was expanded, including a 0 or an empty list, but drops an empty role.
  DriveAnswer o;
  o.id = e.row.id;
  o.type = e.row.type;
  o.name = e.row.name;
  o.status = e.row.status;
  o.storagePoolId = e.row.storage_pool_id;
  if (e.row.usb) o.usb = USBObject(*e.row.usb);
  o.sambaRecycleEnabled = e.samba_recycle_enabled;
  o.sambaRecycleStatus = e.samba_recycle_status;
  o.dataSync = e.prop.data_sync;
  o.recordSize = e.prop.record_size;
  o.compressionLevel = e.prop.compression_level;
  o.deduplication = e.prop.deduplication;
  o.deduplicationEverEnabled = e.dedup_ever;
  // Zero stands for "not read" here, as an Entry starts with it.
  if (e.uncompressed != 0) o.uncompressedUsage = e.uncompressed;
  o.snapshotRestore = e.snapshot_restore;
  o.quota = e.quota;
  // For a usage of 0 the list writes "usage": 0 while the detail has no such key.
  if (e.usage && (!detail || *e.usage != 0)) o.usage = *e.usage;
  if (e.trash) o.usageStatus = UsageStatus(*e.trash);
  if (detail) {
    o.role = e.role.value_or("");
  } else if (e.role && !e.role->empty()) {
    o.role = *e.role;
  }
  if (!detail) o.protections = e.protections;
  if (!detail) o.memberCount = e.member_count;
  o.owner = e.owner;
  if (e.members && (!detail || !e.members->empty())) o.members = RoleList(*e.members);
  if (!detail) o.rootFolder = e.root_folder;
  if (e.groups && (!detail || !e.groups->empty())) o.groups = RoleList(*e.groups);
  o.nfsIsolated = e.nfs_isolated;
  o.worm = e.worm;
  o.acl = e.acl;
  if (e.capabilities) {
    o.capabilities = *e.capabilities;
  } else if (detail) {
    // Reached by the trash detail, which resolves no capabilities; GetDrive sets them itself.
    o.capabilities = Capabilities{}.Object();
  }
  return o;
}

// The trash answers carry only the id and the figure; the keys the objects always
// write stay empty.
DriveAnswer RenderTrash(const std::string& id, const std::optional<TrashFigure>& f, bool detail) {
  // Goes through an otherwise blank Entry, so the trash answers follow the same rules on left-out
  // keys as the others. A figure of 0 bytes that is still being measured gives a usageStatus with
  // calculating true and no usage key.
  Entry e;
  e.row.id = id;
  // Keeps the type empty even if a fresh row should start with one.
  e.row.type.clear();
  if (f) {
    e.trash = f;
    if (f->bytes != 0) e.usage = f->bytes;
  }
  return Render(e, detail);
}

class API {
 public:
  // d_ is declared before aborter_ and so is built first; the initialiser of aborter_ reads the
  // log through d_, as deps has been moved from by then.
  explicit API(std::shared_ptr<const Deps> deps) : d_(std::move(deps)), aborter_(d_->log) {
    drives_ = d_->drives ? d_->drives : std::make_shared<const drives::Drives>(d_->db, Groups());
  }

  void GetDrives(tree::Context& c) const;
  void GetDrive(tree::Context& c) const;

 private:
  // Without a group lookup NoGroups takes its place, so Restrict can call the result without a
  // null test.
  std::shared_ptr<const drives::GroupLookup> Groups() const { return d_->groups ? d_->groups : drives::NoGroups(); }
  model::Time Now() const {
    // The clock can be replaced through the dependencies; lock expiry is judged against this time.
    // The cast cuts the system time to the precision of model::Time.
    return d_->now ? d_->now() : std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
  }
  const pellix::logger::LoggerPtr& log() const { return d_->log; }

  // "data" or "trash"; nullopt after answering 400.
  std::optional<bool> RootIsTrash(tree::Context& c) const;
  // The caller and whether a manager; nullopt after answering.
  std::optional<std::pair<std::string, bool>> Caller(tree::Context& c) const;
  // Restricts the query to a non-manager; false after answering.
  bool Restrict(tree::Context& c, drives::DriveQuery& q, const std::string& caller) const;

  void GetDrivesTrash(tree::Context& c, const std::string& caller, bool manager) const;
  void GetDriveTrash(tree::Context& c, const std::string& caller, bool manager) const;
  // The drive for the detail routes, visible to the caller; nullopt after answering.
  std::optional<DriveQueryResult> VisibleDrive(tree::Context& c, const std::string& caller, bool manager,
                                               bool expand) const;

  std::optional<TrashFigure> TrashUsage(const pellix::Context& ctx, const DriveQueryResult& row) const;
  pellix::Result<std::int64_t> LocalUsage(const pellix::Context& ctx, const DriveQueryResult& row,
                                          bool owner_unresolved) const;
  pellix::Result<std::pair<model::DriveProp, std::uint64_t>> DriveProps(const pellix::Context& ctx,
                                                                        const DriveQueryResult& row,
                                                                        const std::vector<std::string>& fields) const;
  std::optional<json::object> RootFolder(const pellix::Context& ctx, const DriveQueryResult& row) const;
  // The names, personal drive ids and owners that remote backup tasks protect.
  struct BackupMarks {
    std::unordered_set<std::string> users, shared, personal;
  };
  std::optional<BackupMarks> RemoteBackupMarks(const pellix::Context& ctx) const;
  // Records "deduplication was on" once a drive's dataset says it is.
  void RecordDeduplication(const pellix::Context& ctx, Entry& e) const;
  void ApplyBaseKeys(Entry& e) const;

  std::shared_ptr<const Deps> d_;
  Aborter aborter_;
  std::shared_ptr<const drives::Drives> drives_;
};

std::optional<bool> API::RootIsTrash(tree::Context& c) const {
  // A missing rootType counts as "data". Another word is refused rather than ignored, so a
  // misspelt "trash" does not come back as live data.
  std::string root = Query(c.Req).Get("rootType");
  if (root.empty() || root == "data") return false;
  if (root == "trash") return true;
  aborter_.AbortWithError(c, 400, "invalid rootType", nullptr);
  return std::nullopt;
}

std::optional<std::pair<std::string, bool>> API::Caller(tree::Context& c) const {
  // The id is checked for its form before the database is asked about it, so a malformed one ends
  // in 401 and not in a failed query. On nullopt the answer is already written and the handlers
  // only return.
  std::string caller = c.Req.headers.Get("X-UserId");
  if (!IsUuid(caller)) {
    pellix::Error cause(pellix::Kind::kUnauthenticated, "missing login user");
    aborter_.AbortWithInternalError(c, 401, "unauthorized", &cause);
    return std::nullopt;
  }
  auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller);
  if (!manager) {
    aborter_.AbortWithInternalError(c, 500, "check manager failed", &manager.error());
    return std::nullopt;
  }
  return std::pair{caller, *manager};
}

bool API::Restrict(tree::Context& c, drives::DriveQuery& q, const std::string& caller) const {
  // The id comes from Caller, which lets only a UUID through, so the nil id is a mere fallback.
  // The groups must be known before the query runs: if they cannot be read the request ends with
  // 500 instead of continuing with a query that was not narrowed.
  auto id = tvorm::ParseUuid(caller);
  auto groups = Groups()->GetGroupIDsByUserID(c.Req.ctx, id.value_or(model::Uuid{}));
  if (!groups) {
    aborter_.AbortWithInternalError(c, 500, "get group ids by user id failed", &groups.error());
    return false;
  }
  q.SetNormalUserAndGroups(caller, *groups);
  return true;
}

// Fills what comes straight from the row and needs no expansion. It must run after the row has
// been moved into the Entry, since it reads e.row.
void API::ApplyBaseKeys(Entry& e) const {
  const auto& r = e.row;
  e.quota = r.quota;
  // Only shared drives get the recycle-bin and NFS keys; for personal and USB drives the optionals
  // stay empty and the keys are left out.
  if (r.type == drives::kDriveTypeShared) {
    e.samba_recycle_enabled = r.samba_recycle_enabled;
    // The recycle bin's migration status; "" without a recycle manager.
    if (IsUuid(r.id)) {
      e.samba_recycle_status = d_->samba_recycle_status ? d_->samba_recycle_status(*tvorm::ParseUuid(r.id)) : "";
    }
    e.nfs_isolated = r.nfs_isolated;
  }
  if (r.type == drives::kDriveTypeUSB && r.usb) {
    // Replaces the row's quota by the size of the device, in whole units of 10^9 bytes; integer
    // division drops the rest, so 64,500,000,000 bytes give 64.
    e.quota = static_cast<std::int64_t>(r.usb->size / 1000000000ULL);
  }
}

std::optional<TrashFigure> API::TrashUsage(const pellix::Context& ctx, const DriveQueryResult& row) const {
  // A personal drive without an owner, whether the id is empty or the nil UUID, is passed over
  // quietly; a bad drive id further down is worth a warning.
  if (row.type == drives::kDriveTypePersonal &&
      (row.owner_id.empty() || row.owner_id == tvorm::ToString(model::Uuid{}))) {
    return std::nullopt;
  }
  // Tested before the id, so that a USB drive is skipped without a warning about its id.
  if (row.type == drives::kDriveTypeUSB) return std::nullopt;
  if (!IsUuid(row.id)) {
    log()->Warn("skip trash usage, bad drive id {:?}: not a UUID", row.id);
    return std::nullopt;
  }
  if (!d_->trash_usage) return std::nullopt;
  // The trash is measured by its directory, derived from the drive's own path; the drive id goes
  // along as the second half of the question.
  std::string root = drives::ToDrive(row).DrivePath()->GetTrashPath("").RootDir();
  auto f = d_->trash_usage(ctx, root, row.id);
  if (!f) {
    log()->Warn("trash usage of drive {}: {}", row.id, f.error());
    return std::nullopt;
  }
  return *f;
}

// Turns the row into a path and asks the configuration service for the quota record of that path,
// of which only the usage is returned. The error text is chosen together with the path, so the log
// tells which kind of drive failed.
pellix::Result<std::int64_t> API::LocalUsage(const pellix::Context& ctx, const DriveQueryResult& row,
                                             bool owner_unresolved) const {
  std::string path;
  std::string_view what;
  if (row.type == drives::kDriveTypeShared) {
    path = tvpath::NewSharedDrivePath(row.storage_pool_id, row.DirName())->String();
    what = "tvdc get quota for shared drive failed";
  } else if (row.type == drives::kDriveTypePersonal) {
    // With no owner at hand the personal drive is looked for with LocatePersonalDrive; otherwise
    // its path is built directly from pool and directory name. Callers derive the flag from the
    // Entry's owner, so the owner step has to come first.
    path = owner_unresolved ? utils::LocatePersonalDrive(row.storage_pool_id, row.DirName()).path
                            : tvpath::NewPersonalDrivePath(row.storage_pool_id, row.DirName())->String();
    what = "tvdc get quota for personal drive failed";
  } else if (row.type == drives::kDriveTypeUSB) {
    return 0;
  } else {
    return pellix::Failf("unknown drive type: {}", row.type);
  }
  if (!d_->quota) return pellix::Failf("{}: no configuration service", what);
  // Reached only with a path set: the USB and unknown types have returned above.
  auto q = d_->quota->DriveQuotaGet(ctx, path, true);
  if (!q) return pellix::Fail(pellix::Wrap(q.error(), std::string(what)));
  return q->usage;
}

pellix::Result<std::pair<model::DriveProp, std::uint64_t>> API::DriveProps(
    const pellix::Context& ctx, const DriveQueryResult& row, const std::vector<std::string>& fields) const {
  if (!d_->tvdc) return pellix::Failf("tvdc drive prop get: no configuration service");
  auto path = drives::ToDrive(row).DrivePath()->String();
  auto prop = d_->tvdc->DrivePropGet(ctx, path, {drive_config::client::WithFieldMask(fields)});
  if (!prop) return pellix::Fail(pellix::Wrap(prop.error(), "tvdc drive prop get"));
  // A call that succeeds without a record is not an error: the drive gets empty properties and a
  // size of 0, which Render leaves out.
  if (!*prop) return std::pair{model::DriveProp{}, std::uint64_t{0}};
  const auto& p = **prop;
  model::DrivePropValues v{.sync = static_cast<int>(p.sync),
                           .recordsize = static_cast<int>(p.recordsize),
                           .compression = static_cast<int>(p.compression),
                           .dedup = static_cast<int>(p.dedup)};
  // The larger of the two sizes is taken, so the uncompressed figure is not below what the drive
  // occupies: logicalused 80 and used 100 give 100.
  return std::pair{model::NewDrivePropFromPB(v), std::max(p.logicalused, p.used)};
}

std::optional<json::object> API::RootFolder(const pellix::Context& ctx, const DriveQueryResult& row) const {
  (void)ctx;
  // Stats the root of the drive itself. A failure costs only the rootFolder key of this one drive.
  auto info = drives::ToDrive(row).StatFile({}, "/");
  if (!info) {
    log()->Error("patch drive '{}' root folder info failed: stat root directory failed: {}", row.id, info.error());
    return std::nullopt;
  }
  return json::object{{"mtime", UnixSeconds(info->mtime)}, {"btime", UnixSeconds(info->btime)}};
}

std::optional<API::BackupMarks> API::RemoteBackupMarks(const pellix::Context& ctx) const {
  auto conn = d_->db->Acquire(ctx);
  if (!conn) {
    log()->Error("failed to list remote backup tasks: {}", conn.error());
    return std::nullopt;
  }
  // Reads the tasks of all users in one go, so the list can mark its drives from memory instead of
  // running a query for each.
  auto tasks = tvorm::Find(*conn, model::RemoteBackupTaskTable(), "");
  if (!tasks) {
    log()->Error("failed to list remote backup tasks: {}", tasks.error());
    return std::nullopt;
  }
  BackupMarks m;
  for (const auto& t : *tasks) {
    for (const auto& dir : t.source_dirs.items) {
      std::string_view s = dir;
      // Sorts a source directory into one of three sets: "/mydrive" protects the personal drive of
      // the task's user, "/shared/docs" the shared drive named docs, and "/personal/" is followed
      // by a drive id. "/shared/docs/2024" is not counted, as only part of that drive is covered.
      if (s == "/mydrive") {
        m.users.insert(tvorm::ToString(t.user_id));
      } else if (s.starts_with("/shared/") && s.substr(8).find('/') == std::string_view::npos) {
        m.shared.emplace(s.substr(8));
      } else if (s.starts_with("/personal/")) {
        m.personal.emplace(s.substr(10));
      }
    }
  }
  return m;
}

void API::RecordDeduplication(const pellix::Context& ctx, Entry& e) const {
  // Works on the properties already read, so DriveProps has to have filled e.prop before. The
  // dedup_ever test keeps a drive that is already marked from being recorded again.
  if (e.row.type != drives::kDriveTypeShared || e.dedup_ever || e.prop.deduplication != "on") return;
  // Set before the attempt to record it, so this answer is right even if the record fails or there
  // is nowhere to put it. The flag is not taken back when deduplication is later "off".
  e.dedup_ever = true;
  if (!d_->record_deduplication) return;
  if (auto st = d_->record_deduplication(ctx, e.row.name); !st) {
    log()->Warn("failed to record deduplication ever enabled for shared drive {}: {}", e.row.id, st.error());
  }
}

// ---- the list ----

void API::GetDrives(tree::Context& c) const {
  // The trash is branched off only after the caller is known, so both forms go through the same
  // two checks, and a bad rootType is refused before the database is used.
  auto trash = RootIsTrash(c);
  if (!trash) return;
  auto caller = Caller(c);
  if (!caller) return;
  const auto& [user, manager] = *caller;
  if (*trash) return GetDrivesTrash(c, user, manager);

  const Query query(c.Req);
  // Without the parameter the five everyday expansions apply; "?expand=" is present but empty and
  // asks for none.
  const Expand ex = ParseExpand(query.Has("expand") ? query.Get("expand") : "*");
  const pellix::Context& ctx = c.Req.ctx;

  drives::DriveQuery q(*d_->db);
  // Managers run the query without the caller's restriction. The role is expanded only for others,
  // since managers get theirs further down.
  if (!manager) {
    if (!Restrict(c, q, user)) return;
    if (ex.Has("role")) q.ExpandNormalUserRole();
  }
  q.IgnoreZeroQuotaPersonalDrive();
  if (ex.Has("protections")) q.ExpandEncryptionStatus().ExpandSnapshotEnabled();
  if (ex.Has("memberCount")) q.ExpandMemberCount();
  if (ex.Has("members")) q.ExpandMembers();
  if (ex.Has("groups")) q.ExpandGroups();
  if (ex.Has("deduplication")) q.ExpandDeduplicationEverEnabled();
  // Only the exact text "true" brings in the isolated drives; "1" or "TRUE" does not.
  if (query.Get("includeNFSIsolated") != "true") q.FilterNFSIsolated(false);
  auto rows = q.Find(ctx);
  if (!rows) return aborter_.AbortWithInternalError(c, 500, "find drives failed", &rows.error());
  SortRows(*rows);

  // May be null, with no provider or with a provider that has no service; the ACL steps are then
  // skipped.
  std::shared_ptr<tavix::acl::CoreService> acl = d_->acl ? d_->acl() : nullptr;
  std::optional<CapabilityResolver> resolver;
  // Built once for the whole list, since its constructor fetches the storage pools; one for each
  // drive would repeat that.
  if (ex.Has("capabilities")) resolver.emplace(d_->pools, log(), acl, ctx, d_->drive_locked);

  std::vector<Entry> entries;
  entries.reserve(rows->size());
  std::vector<std::string> worm_ids;
  for (auto& row : *rows) {
    Entry e;
    // From here on the row lives in the Entry and the element of rows is spent. The reference r
    // below points into e, so it must not be used after e is moved into entries.
    e.row = std::move(row);
    ApplyBaseKeys(e);
    const auto& r = e.row;
    if (resolver) e.capabilities = resolver->Resolve(r.type, r.status, r.id, r.storage_pool_id).Object();
    if (ex.Has("role")) {
      // Starts from the role the query found. An owner beats the rest on a personal drive, and a
      // manager is "admin" on the others; a manager looking at someone else's personal drive gets
      // neither word.
      std::string role = r.role;
      if (r.type == drives::kDriveTypePersonal && r.owner_id == user) {
        role = "owner";
      } else if (manager && r.type != drives::kDriveTypePersonal) {
        role = "admin";
      }
      e.role = role;
    }
    if (ex.Has("protections")) {
      // remoteBackupEnabled is false until the backup tasks have been read below, and stays false
      // if they cannot be read.
      e.protections = json::object{{"encryptionStatus", r.encryption_status.empty() ? "unencrypted" : r.encryption_status},
                                   {"remoteBackupEnabled", false},
                                   {"snapshotEnabled", r.snapshot_enabled}};
    }
    if (ex.Has("memberCount")) e.member_count = r.member_count;
    if (ex.Has("members")) e.members = r.members;
    if (ex.Has("groups")) e.groups = r.groups;
    if (ex.Has("deduplication")) e.dedup_ever = r.deduplication_ever_enabled;
    // The same test picks the drives for the ACL batch below, so a non-empty worm_ids also means
    // that there is something to ask the ACL service.
    if (r.type == drives::kDriveTypeShared && IsUuid(r.id)) worm_ids.push_back(r.id);
    entries.push_back(std::move(e));
  }

  if (!worm_ids.empty()) {
    // One call for all shared drives. If it fails, the list is still answered, without the worm
    // key on its drives.
    auto embeds = WormEmbedsForDrives(ctx, *d_->db, worm_ids, Now());
    if (!embeds) {
      log()->Error("failed to load worm blocks: {}", embeds.error());
    } else {
      for (auto& e : entries) {
        if (auto it = embeds->find(e.row.id); it != embeds->end()) e.worm = it->second;
      }
    }
  }

  // The ACL views of the shared drives, in one batch.
  if (acl && !worm_ids.empty()) {
    std::vector<model::Uuid> ids;
    // Runs parallel to ids, so that view i belongs to asked[i]: with a USB drive followed by
    // shared drives A and B, views[1] goes to the third entry. The pointers hold because entries
    // no longer grows.
    std::vector<Entry*> asked;
    for (auto& e : entries) {
      if (e.row.type != drives::kDriveTypeShared || !IsUuid(e.row.id)) continue;
      ids.push_back(*tvorm::ParseUuid(e.row.id));
      asked.push_back(&e);
    }
    auto views = acl->GetDrivesACL(ctx, ids, user);
    // Bounded by both sizes, so an answer shorter or longer than the question is not read past its
    // end.
    for (std::size_t i = 0; i < views.size() && i < asked.size(); ++i) {
      if (views[i].err) {
        log()->Warn("get drives: embed acl for drive {} failed: {}", asked[i]->row.id, *views[i].err);
        continue;
      }
      asked[i]->acl = api::acl::ToDriveACL(views[i].acl);
    }
  }

  if (ex.Has("protections")) {
    // The dereference of protections inside the loop relies on the test above: it is the same one
    // under which the object was created for each entry.
    if (auto marks = RemoteBackupMarks(ctx)) {
      for (auto& e : entries) {
        const auto& r = e.row;
        // A personal drive counts as backed up by its own id or through its owner; the others are
        // matched by name, as the shared directories of the tasks carry names.
        bool on = r.type == drives::kDriveTypePersonal
                      ? marks->personal.contains(r.id) || marks->users.contains(r.owner_id)
                      : marks->shared.contains(r.name);
        (*e.protections)["remoteBackupEnabled"] = on;
      }
    }
  }

  if (ex.Has("owner")) {
    std::unordered_map<std::string, model::TavosUser> known;
    if (d_->users) {
      // A manager needs the owners of many drives, so all users are fetched at once. Another
      // caller is looked up alone, so only that caller's own personal drive gets an owner.
      if (manager) {
        auto all = d_->users->AllUsers(ctx);
        if (!all) {
          log()->Error("failed to list all users: {}", all.error());
        } else {
          for (auto& u : *all) known.emplace(tvorm::ToString(u.id), std::move(u));
        }
      } else {
        auto me = d_->users->User(ctx, user);
        if (!me) {
          log()->Error("failed to get user: {}", me.error());
        } else {
          known.emplace(user, std::move(*me));
        }
      }
    }
    for (auto& e : entries) {
      if (e.row.type != drives::kDriveTypePersonal) continue;
      auto it = known.find(e.row.owner_id);
      // An unknown owner leaves the key out, and it also decides how the usage step finds the
      // drive.
      if (it == known.end()) continue;
      e.owner = OwnerObject(e.row.owner_id, it->second);
    }
  }

  // Has to follow the owner step, because LocalUsage is told whether an owner was found. If
  // "owner" was not expanded, the personal drives count as unresolved.
  if (ex.Has("usage")) {
    for (auto& e : entries) {
      const auto& r = e.row;
      if (r.type == drives::kDriveTypeUSB) {
        // The attached USB storage is not listed by the daemon yet.
        log()->Error("failed to get usb drive info: {}", "no usb storage listing");
        continue;
      }
      // A deactivated drive with no quota is not asked about, and its usage key is left out rather
      // than 0.
      if (r.status == model::kSharedDriveDeactivated && r.quota == 0) continue;
      // Set before the lookup, so a drive whose lookup fails still appears with a usage of 0 in
      // the list.
      e.usage = 0;
      auto u = LocalUsage(ctx, r, !e.owner.has_value());
      if (!u) {
        log()->Error("failed to get drive usage: {}", u.error());
        continue;
      }
      e.usage = *u;
    }
  }

  if (ex.Has("rootFolder")) {
    for (auto& e : entries) {
      // Only active drives are touched on disk, and USB drives not at all.
      if (e.row.type == drives::kDriveTypeUSB || e.row.status != model::kSharedDriveActive) continue;
      e.root_folder = RootFolder(ctx, e.row);
    }
  }

  if (d_->zfs) {
    // Which dataset properties the expansions need.
    std::vector<std::string> fields;
    // Maps expansion names to property names, so only what was asked for is requested:
    // "dataSync,uncompressedUsage" gives sync, logicalused and used.
    for (auto [name, props] : std::initializer_list<std::pair<const char*, std::vector<const char*>>>{
             {"dataSync", {"sync"}},
             {"recordSize", {"recordsize"}},
             {"compressionLevel", {"compression"}},
             {"deduplication", {"dedup"}},
             {"uncompressedUsage", {"logicalused", "used"}}}) {
      if (ex.Has(name)) fields.insert(fields.end(), props.begin(), props.end());
    }
    // Each drive costs a call to the configuration service, so none is made when no property is
    // wanted.
    if (!fields.empty()) {
      for (auto& e : entries) {
        auto p = DriveProps(ctx, e.row, fields);
        if (!p) {
          log()->Warn("get drives: failed to get dataset properties for drive {}: {}", e.row.id, p.error());
          // The Entry keeps its empty properties and the drive stays in the list.
          continue;
        }
        e.prop = p->first;
        e.uncompressed = p->second;
      }
    }
    // Comes after the property loop, which the same expansion has made fetch dedup; before it the
    // properties would be empty and nothing would be recorded.
    if (ex.Has("deduplication")) {
      for (auto& e : entries) RecordDeduplication(ctx, e);
    }
  }

  DrivesAnswer out;
  for (const auto& e : entries) out.drives.push_back(Render(e, false));
  c.JSON(200, router::ToAnswer(out));
}

void API::GetDrivesTrash(tree::Context& c, const std::string& caller, bool manager) const {
  const Query query(c.Req);
  // Of the expansions only "usage" matters here; without it the answers carry ids alone, and no
  // trash is measured.
  const Expand ex = ParseExpand(query.Has("expand") ? query.Get("expand") : "*");
  drives::DriveQuery q(*d_->db);
  // The restriction comes first in the condition's effect: for a manager it is skipped, and for
  // others a failure has already been answered.
  if (!manager && !Restrict(c, q, caller)) return;
  q.IgnoreZeroQuotaPersonalDrive();
  if (query.Get("includeNFSIsolated") != "true") q.FilterNFSIsolated(false);
  auto rows = q.Find(c.Req.ctx);
  if (!rows) return aborter_.AbortWithInternalError(c, 500, "find drives failed", &rows.error());
  // Type and name are not written in the trash answers but still decide the order, so it is the
  // same as in the data list.
  SortRows(*rows);
  const bool usage = ex.Has("usage");
  DrivesAnswer out;
  for (const auto& r : *rows) out.drives.push_back(RenderTrash(r.id, usage ? TrashUsage(c.Req.ctx, r) : std::nullopt, false));
  c.JSON(200, router::ToAnswer(out));
}

// ---- the detail ----

std::optional<DriveQueryResult> API::VisibleDrive(tree::Context& c, const std::string& caller, bool manager,
                                                  bool expand) const {
  const std::string id = c.Param("driveId");
  // The first lookup ignores the caller and only asks whether the drive exists. It is what
  // separates 404 for an unknown id from 403 for a drive the second lookup cannot see.
  auto found = drives::DriveQuery(*d_->db).SetDriveIDs({id}).Get(c.Req.ctx);
  if (!found) {
    if (pellix::Is(found.error(), drives::kDriveNotFound)) {
      aborter_.AbortWithError(c, 404, "drive not found", &found.error());
    } else {
      aborter_.AbortWithInternalError(c, 500, "check drive existed failed", &found.error());
    }
    return std::nullopt;
  }
  drives::DriveQuery q(*d_->db);
  q.SetDriveIDs({id});
  // For a manager the second query carries no restriction, so it finds whatever the first one
  // found.
  if (!manager) {
    if (!Restrict(c, q, caller)) return std::nullopt;
    if (expand) q.ExpandNormalUserRole();
  }
  // The trash detail passes expand as false, as it needs only the row itself.
  if (expand) q.ExpandMembers().ExpandGroups().ExpandDeduplicationEverEnabled();
  auto visible = q.Get(c.Req.ctx);
  if (!visible) {
    if (pellix::Is(visible.error(), drives::kDriveNotFound)) {
      aborter_.AbortWithError(c, 403, "drive forbidden", &visible.error());
    } else {
      aborter_.AbortWithInternalError(c, 500, "get drive by user group failed", &visible.error());
    }
    return std::nullopt;
  }
  return std::move(*visible);
}

void API::GetDrive(tree::Context& c) const {
  auto trash = RootIsTrash(c);
  if (!trash) return;
  auto caller = Caller(c);
  if (!caller) return;
  const auto& [user, manager] = *caller;
  if (*trash) return GetDriveTrash(c, user, manager);
  const pellix::Context& ctx = c.Req.ctx;
  // Drives are checked for visibility before anything else is gathered, so a refused caller does
  // not set off the lookups below.
  auto row = VisibleDrive(c, user, manager, true);
  if (!row) return;

  Entry e;
  e.row = std::move(*row);
  ApplyBaseKeys(e);
  const auto& r = e.row;
  std::shared_ptr<tavix::acl::CoreService> acl = d_->acl ? d_->acl() : nullptr;
  e.capabilities =
      CapabilityResolver(d_->pools, log(), acl, ctx, d_->drive_locked)
          .Resolve(r.type, r.status, r.id, r.storage_pool_id)
          .Object();
  // The role the query found, replaced further down for an owner or a manager. It may be empty,
  // and the detail then writes "".
  e.role = r.role;
  e.members = r.members;
  e.groups = r.groups;
  const bool shared = r.type == drives::kDriveTypeShared;
  if (shared && IsUuid(r.id)) {
    auto embeds = WormEmbedsForDrives(ctx, *d_->db, {r.id}, Now());
    if (!embeds) {
      log()->Error("failed to load worm block: {}", embeds.error());
    } else if (auto it = embeds->find(r.id); it != embeds->end()) {
      e.worm = it->second;
    }
    if (acl) {
      auto view = acl->GetDriveACL(ctx, *tvorm::ParseUuid(r.id), user);
      if (!view) {
        log()->Warn("get drive: embed acl for drive {} failed: {}", r.id, view.error());
      } else {
        e.acl = api::acl::ToDriveACL(*view);
      }
    }
  }
  // The owner id must be a real one: neither malformed nor the nil UUID, which stands for no owner
  // here.
  if (r.type == drives::kDriveTypePersonal && IsUuid(r.owner_id) && r.owner_id != tvorm::ToString(model::Uuid{})) {
    if (!d_->users) {
      log()->Error("get user failed: {}", "no identity service");
    } else if (auto u = d_->users->User(ctx, r.owner_id); !u) {
      log()->Error("get user failed: {}", u.error());
    } else {
      e.owner = OwnerObject(r.owner_id, *u);
    }
  }
  if (r.type == drives::kDriveTypeUSB) {
    // A USB drive gets no usage. A failed lookup in the next branch leaves it out too, where the
    // list would write 0.
    log()->Error("failed to get usb drive info: {}", "no usb storage listing");
  } else if (auto u = LocalUsage(ctx, r, !e.owner.has_value()); !u) {
    log()->Error("get drive usage failed: {}", u.error());
  } else {
    e.usage = *u;
  }
  // Comes after the query's role is set and so wins over it: own personal drive first, then a
  // manager on the other kinds.
  if (r.type == drives::kDriveTypePersonal && r.owner_id == user) {
    e.role = "owner";
  } else if (r.type != drives::kDriveTypePersonal && manager) {
    e.role = "admin";
  }
  // Stays false for personal and USB drives and without ZFS; only a shared drive on ZFS takes the
  // stored flag.
  e.dedup_ever = false;
  if (d_->zfs && r.type != drives::kDriveTypeUSB) {
    auto p = DriveProps(ctx, r, {"sync", "recordsize", "compression", "logicalused", "used", "dedup"});
    if (!p) {
      log()->Warn("failed to get dataset properties for drive {}: {}", r.id, p.error());
    } else {
      e.prop = p->first;
      e.uncompressed = p->second;
    }
    if (shared) {
      e.dedup_ever = r.deduplication_ever_enabled;
      // Runs even if DriveProps failed: the properties are then empty, not "on", and nothing is
      // recorded.
      RecordDeduplication(ctx, e);
    }
  }
  c.JSON(200, router::ToAnswer(Render(e, true)));
}

void API::GetDriveTrash(tree::Context& c, const std::string& caller, bool manager) const {
  auto row = VisibleDrive(c, caller, manager, false);
  if (!row) return;
  c.JSON(200, router::ToAnswer(RenderTrash(row->id, TrashUsage(c.Req.ctx, *row), true)));
}

}  // namespace

// ---- capabilities ----

json::object Capabilities::Object() const {
  json::object o{{"canManagePermissions", can_manage_permissions}};
  // The reason is written only when there is one, so a client may take its absence as no obstacle
  // told.
  if (!blocked_reason.empty()) o["canManagePermissionsBlockedReason"] = blocked_reason;
  return o;
}

CapabilityResolver::CapabilityResolver(const PoolsFn& pools_fn, const pellix::logger::LoggerPtr& log,
                                       std::shared_ptr<tavix::acl::CoreService> acl, pellix::Context ctx,
                                       DriveLockedFn locked)
    : log_(log), acl_(std::move(acl)), ctx_(std::move(ctx)), locked_(std::move(locked)) {
  if (!pools_fn) {
    log->Warn("drive capabilities: get storage pools err: {}", "no storage pool manager");
    return;
  }
  auto pools = pools_fn();
  if (!pools) {
    log->Warn("drive capabilities: get storage pools err: {}", pools.error());
    return;
  }
  // Filled only after the pools were fetched. Unset and empty differ: without pools each drive is
  // "E_DRIVE_UNKNOWN", while an empty set gives an active shared drive "E_POOL_NOT_FOUND".
  pools_.emplace();
  for (auto& p : *pools) pools_->emplace(p.id, p);
}

Capabilities CapabilityResolver::Resolve(std::string_view type, std::string_view status, std::string_view id,
                                         const std::string& pool_id) const {
  // The tests run from the drive to its pool, then to the lock and the ACL state, and the first
  // obstacle found is the one reported: a locked drive on a suspended pool gives
  // "E_POOL_SUSPENDED". The cheap tests on data at hand come before the calls to other services.
  auto blocked = [](std::string reason) { return Capabilities{false, std::move(reason)}; };
  const auto drive_id = tvorm::ParseUuid(id);
  if (type != drives::kDriveTypeShared || status != model::kSharedDriveActive || !drive_id || !pools_) {
    return blocked("E_DRIVE_UNKNOWN");
  }
  auto it = pools_->find(pool_id);
  if (it == pools_->end()) return blocked("E_POOL_NOT_FOUND");
  if (it->second.status == "suspended") return blocked("E_POOL_SUSPENDED");
  if (it->second.provision == PoolState::Provision::kProvisioning) return blocked("E_POOL_NOT_READY");
  if (it->second.provision == PoolState::Provision::kFailed) return blocked("E_POOL_PROVISION_FAILED");
  // A locked encrypted drive is told first, whatever else runs on it.
  if (locked_) {
    auto locked = locked_(*drive_id, pool_id);
    // If the state cannot be told, the drive counts as blocked and not as free to change.
    if (!locked) {
      log_->Warn("drive capabilities: check lock state of drive {} err: {}", id, locked.error());
      return blocked("E_DRIVE_UNKNOWN");
    }
    if (*locked) return blocked("E_DRIVE_LOCKED");
  }
  // Without an ACL service this step is passed over, and the drive can still end up manageable.
  if (acl_) {
    auto st = acl_->State(ctx_, tavix::acl::Ref{*drive_id, "", false});
    if (!st) {
      log_->Warn("drive capabilities: get acl state of drive {} err: {}", id, st.error());
      return blocked("E_DRIVE_UNKNOWN");
    }
    if (st->status == tavix::acl::Status::kMigrating) return blocked("E_DRIVE_ACL_MIGRATING");
    // Migrating has its own reason above; each other state but idle is reported as busy, so a
    // state added later blocks by default.
    if (st->status != tavix::acl::Status::kIdle) return blocked("E_DRIVE_ACL_BUSY");
  }
  return Capabilities{true, ""};
}

// ---- retention embeds ----

pellix::Result<std::map<std::string, json::object>> WormEmbedsForDrives(const pellix::Context& ctx,
                                                                        pellix::database::Service& db,
                                                                        const std::vector<std::string>& drive_ids,
                                                                        model::Time now) {
  // Narrows down in steps: the given drives, then those with a worm configuration, then their
  // locked files and snapshots, and joins the results by drive id. Drives without a configuration
  // have no entry in the map, so callers look up and skip. An error in one step fails the whole
  // call.
  std::map<std::string, json::object> out;
  std::vector<model::Uuid> ids;
  for (const auto& id : drive_ids) {
    if (auto u = tvorm::ParseUuid(id)) ids.push_back(*u);
  }
  // Returns before a connection is taken, as ids that do not parse were dropped above.
  if (ids.empty()) return out;
  PX_ASSIGN_OR_RETURN(auto conn, db.Acquire(ctx));
  const std::string arr = drives::UuidArray(ids);
  // Leaves out both an SQL NULL and a stored JSON null, as either means that the drive has no
  // configuration.
  PX_ASSIGN_OR_RETURN(auto configs,
                      (tvorm::PluckPairs<std::string, std::string>(
                          conn, "SELECT id::text, worm::text FROM shared_drives WHERE id = ANY($1::uuid[]) "
                                "AND worm IS NOT NULL AND worm::text <> 'null'",
                          arr)));
  if (configs.empty()) return out;
  std::vector<model::Uuid> with;
  for (const auto& [id, _] : configs) with.push_back(*tvorm::ParseUuid(id));
  // From here on only drives with a configuration are asked about, which keeps the file and
  // snapshot queries small.
  const std::string warr = drives::UuidArray(with);
  // Files whose lock is in force now: not expired and not merely editable.
  PX_ASSIGN_OR_RETURN(auto locked, tvorm::Pluck<std::string>(
                                       conn,
                                       "SELECT DISTINCT drive_id::text FROM worm_files WHERE drive_id = ANY($1::uuid[]) "
                                       "AND lock_status IN ('immutable', 'appendOnly') "
                                       "AND (expires_at IS NULL OR expires_at > $2)",
                                       warr, now));
  PX_ASSIGN_OR_RETURN(auto snapshots,
                      tvorm::Find(conn, model::SharedDriveSnapshotTable(),
                                  "WHERE shared_drive_id = ANY($1::uuid[]) AND worm IS NOT NULL", warr));
  // The sets hold ids as text and are compared with the text from the first query, so ToString
  // below has to write a UUID just as the database does.
  std::unordered_set<std::string> locked_set(locked.begin(), locked.end());
  std::unordered_set<std::string> immutable;
  for (const auto& s : snapshots) {
    // Judged in code against the same now that the file query used, so files and snapshots
    // describe one moment.
    if (model::IsUnexpiredImmutable(s.worm, now)) {
      immutable.insert(tvorm::ToString(s.shared_drive_id));
    }
  }
  for (const auto& [id, text] : configs) {
    json::value v;
    boost::system::error_code ec;
    v = json::parse(text, ec);
    // One unreadable configuration ends the call for all drives; the handlers log that and answer
    // without worm keys.
    if (ec) return pellix::Failf("worm configuration of drive {}: {}", id, ec.message());
    if (v.is_null()) continue;
    PX_ASSIGN_OR_RETURN(auto cfg, model::ParseWormDriveConfig(v));
    json::object embed{{"mode", cfg.mode},
                       {"autoWriteLock", cfg.auto_write_lock ? json::value_from(*cfg.auto_write_lock) : json::value(nullptr)},
                       {"containsLocked", locked_set.contains(id)},
                       {"containsUnexpiredImmutableSnapshots", immutable.contains(id)}};
    out.emplace(id, std::move(embed));
  }
  return out;
}

namespace {

class IdentityDirectory final : public UserDirectory {
 public:
  explicit IdentityDirectory(std::shared_ptr<const zulmgo::Client> c) : c_(std::move(c)) {}
  pellix::Result<std::vector<model::TavosUser>> AllUsers(const pellix::Context&) const override {
    PX_ASSIGN_OR_RETURN(auto list, c_->GetAllUsersWithCache());
    // A null list becomes an empty one. The users are copied out, which matters because GetDrives
    // moves them from the vector it receives.
    return list ? *list : std::vector<model::TavosUser>{};
  }
  pellix::Result<model::TavosUser> User(const pellix::Context&, const std::string& id) const override {
    return c_->GetUser(id);
  }

 private:
  std::shared_ptr<const zulmgo::Client> c_;
};

}  // namespace

std::shared_ptr<const UserDirectory> NewIdentityDirectory(std::shared_ptr<const zulmgo::Client> client) {
  return std::make_shared<IdentityDirectory>(std::move(client));
}

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  // Both closures share this one object and keep it alive. The check above must come first, since
  // deps is moved from here.
  auto api = std::make_shared<const API>(std::move(deps));
  api::Handlers h;
  h[{"drives", "GetDrives"}] = [api](tree::Context& c) { api->GetDrives(c); };
  h[{"drives", "GetDrive"}] = [api](tree::Context& c) { api->GetDrive(c); };
  return h;
}

TrashUsageFn TrashUsageOf(std::shared_ptr<trashcan::Manager> trash) {
  // The manager is kept alive by the closure and used on each call, so it must not be null. Where
  // there is no trash, the trash_usage dependency is left empty instead, which TrashUsage tests
  // for.
  return [trash = std::move(trash)](const pellix::Context&, const std::string& root,
                                    const std::string& drive_id) -> pellix::Result<TrashFigure> {
    // An id that does not parse returns as an error before the manager is asked.
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(drive_id));
    auto u = trash->TrashUsage(root, id);
    TrashFigure f{.bytes = u.usage.on_disk_bytes, .calculating = u.calculating};
    // The clock's zero point stands for "not measured yet", so measured_at stays empty and
    // measuredAt is left out of the answer.
    if (u.measured_at != std::chrono::system_clock::time_point{}) {
      f.measured_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(u.measured_at);
    }
    return f;
  };
}

}  // namespace tavix::api::drivesapi
