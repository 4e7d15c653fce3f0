/*
 * Rebuilds local task records from the JSON objects the cloud copy keeps in storage, either a
 * whole task or the cloud-copy rows of a task that still exists here. Both paths list the state
 * objects, check their latest versions against the snapshot records and turn them into rows. The
 * check corrects the bodies in place, so it has to run before rows are built. An import then
 * commits everything in one store call and goes on to the pool folder, the volume database and the
 * report sink. The sink can be swapped while calls run, so it is read under a mutex.
 */
#include "pkg/protect/m365backup/cloudtasks/importer.h"

#include <set>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "brevane/pkg/util/rfc3339.h"
#include "pellix/path/path.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/objects.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/snapshots.h"
#include "pkg/protect/m365backup/errcode.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/xqs_storage_keys.h"

namespace tavix::m365backup::cloudtasks {

namespace jw = brevane::jsonwire;
using cloudmeta::CloudMetadataStateBody;

// boost::json::value_from finds this hook by argument-dependent lookup. The key names have to
// match those of the reader below, or a listing no longer survives a round trip.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudTaskListing& l) {
  jw::Writer(v)
      .Always("cloudTaskId", l.cloud_task_id)
      .Always("name", l.name)
      .Always("tenantId", l.tenant_id)
      .Always("tenantName", l.tenant_name)
      .Always("services", l.services);
}

CloudTaskListing tag_invoke(const boost::json::value_to_tag<CloudTaskListing>&, const boost::json::value& v) {
  CloudTaskListing l;
  jw::Reader(v)
      .Get("cloudTaskId", l.cloud_task_id)
      .Get("name", l.name)
      .Get("tenantId", l.tenant_id)
      .Get("tenantName", l.tenant_name)
      .Get("services", l.services);
  return l;
}

namespace {

// The services whose state objects take part in an import.
std::optional<M365Service> CountingService(const CloudMetadataStateBody& b) {
  // The callers skip a state that yields nullopt, so a group's object is downloaded and parsed but
  // produces no row.
  if (b.entity_type != "user") return std::nullopt;
  return cloudmeta::StateService(b);
}

// Cuts the time to microseconds, the same unit NowTime gives, so parsed and current times can be
// compared and stored alike. Text that does not parse gives nullopt, and the caller chooses the
// fallback.
std::optional<Time> ParseTime(std::string_view text) {
  auto t = brevane::util::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::microseconds>(*t);
}

Time NowTime() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The cloud-copy row of a state object, and whether it carries a time of its own.
struct ImportedState {
  CloudBackupState row;
  // Stays false for a deletion time, for a status without a result, and when the time did not
  // parse and was replaced by the import's own clock. Such rows must not move the task's last sync
  // time.
  bool dated = false;
};

// Maps one state body to a row. The row starts idle with updated_at at now, and an empty or
// unrecognised status leaves it that way. Example: status inProgress, no error code and time
// "yesterday" give a failed row with error internal, updated_at at now and dated false.
ImportedState ImportedCloudState(const Uuid& task_id, M365Service service, const CloudMetadataStateBody& b, Time now) {
  ImportedState out;
  auto& r = out.row;
  r.task_id = task_id;
  r.entity_type = EntityType::kUser;
  r.entity_id = b.entity_id;
  r.service = service;
  r.status = Status::kIdle;
  r.updated_at = now;
  const auto& x = b.xqs_backup_status;
  const auto parsed = ParseTime(x.time);
  const Time t = parsed.value_or(now);
  // A copy recorded as in progress was cut off as far as this store is concerned, so it is brought
  // in as failed, not as running.
  if (x.status == cloudmeta::kXQSFailed || x.status == cloudmeta::kXQSInProgress) {
    r.status = Status::kFailed;
    BackupErrorCode code(x.error_code);
    // A missing or unknown code becomes the internal error, so a failed row does not carry a code
    // this program cannot interpret.
    r.last_error = code.IsKnown() ? code : kErrCodeInternal;
    r.updated_at = t;
    out.dated = parsed.has_value();
  } else if (x.status == cloudmeta::kXQSSuccess) {
    r.status = Status::kSucceeded;
    r.updated_at = t;
    out.dated = parsed.has_value();
  } else if (x.status == cloudmeta::kXQSCancelled) {
    // A cancelled copy counts as succeeded; the cancel code in last_error is what tells it apart
    // from a plain success.
    r.status = Status::kSucceeded;
    r.last_error = kErrCodeCancelled;
    r.updated_at = t;
    out.dated = parsed.has_value();
  } else if (x.status == cloudmeta::kXQSDataDeleting) {
    // The row keeps the idle status and updated_at at now; the deletion time goes into its own
    // field and falls back to now when it does not parse.
    r.data_deleting_at = t;
  }
  return out;
}

// An absent schedule stays absent instead of turning into a default one. The metadata holds plain
// numbers that are taken as minutes, so time 120 becomes Minutes{120}; the window is set just when
// the metadata has one.
std::optional<Schedule> ScheduleOf(const std::optional<cloudmeta::CloudMetadataSchedule>& s) {
  if (!s) return std::nullopt;
  Schedule out;
  out.type = s->type;
  out.days = s->days;
  out.time = Minutes{s->time};
  if (s->time_window) {
    out.time_window = ScheduleWindow{.start = Minutes{s->time_window->start},
                                     .end = Minutes{s->time_window->end},
                                     .interval = Minutes{s->time_window->interval}};
  }
  return out;
}

std::optional<RetentionPolicy> RetentionOf(const std::optional<cloudmeta::CloudMetadataRetention>& r) {
  if (!r) return std::nullopt;
  RetentionPolicy out;
  out.keep_count = r->keep_count;
  out.keep_days = r->keep_days;
  if (r->gfs) out.gfs = GFSPolicy{.days = r->gfs->days, .weeks = r->gfs->weeks, .months = r->gfs->months, .years = r->gfs->years};
  return out;
}

}  // namespace

struct CloudTaskImporter::Impl {
  explicit Impl(CloudTaskImporterOptions o) : opts(std::move(o)) {
    // Replaces a null logger here, so that Log() can be dereferenced everywhere without a check.
    if (!opts.logger) opts.logger = pellix::logger::Discard();
  }

  CloudTaskImporterOptions opts;
  std::mutex late_mu;  // guards opts.reports after construction

  const pellix::logger::LoggerPtr& Log() const { return opts.logger; }

  // The option is set once, at construction.
  void WakeDeletions() const {
    if (opts.wake_deletions) opts.wake_deletions();
  }
  // Returns a copy of the pointer, so the caller uses the sink outside the lock and the sink stays
  // alive even if SetReportSink replaces it meanwhile.
  std::shared_ptr<CloudReportSink> Reports() {
    std::lock_guard lock(late_mu);
    return opts.reports;
  }

  pellix::Result<cloudmeta::CloudMetadataTaskBody> LoadTask(const pellix::Context& ctx, std::string_view key) {
    auto bytes = cloudmeta::DownloadSmall(ctx, *opts.storage, key);
    if (!bytes) return pellix::Fail(pellix::Wrapf(bytes.error(), "download {}", key));
    return cloudmeta::ParseCloudTaskMetadata(*bytes);
  }

  // Collects the keys first and downloads after the listing has ended. One object that cannot be
  // downloaded or parsed fails the whole call, so a task is not rebuilt from part of its states;
  // an unusable entity id merely drops that object with a warning.
  pellix::Result<std::vector<CloudMetadataStateBody>> ListStates(const pellix::Context& ctx, const Uuid& task_id) {
    const std::string prefix = TaskRootKey(task_id) + "metadata/backup-states/";
    std::vector<std::string> keys;
    PX_TRY(opts.storage->ListPrefixWithMetadata(ctx, prefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
      if (info.key.ends_with(".json")) keys.push_back(info.key);
      return pellix::Ok();
    }));
    std::vector<CloudMetadataStateBody> out;
    for (const auto& key : keys) {
      auto bytes = cloudmeta::DownloadSmall(ctx, *opts.storage, key);
      if (!bytes) return pellix::Fail(pellix::Wrapf(bytes.error(), "download {}", key));
      auto body = cloudmeta::ParseCloudBackupStateMetadata(*bytes);
      if (!body) return pellix::Fail(pellix::Wrapf(body.error(), "parse {}", key));
      // The user id names the user's keys and files later on: it must be one plain name.
      if (auto usable = EntityPrefix(task_id, EntityType::kUser, body->entity_id); !usable) {
        Log()->Warn("cloud import: skip {}: {}", key, usable.error());
        continue;
      }
      out.push_back(std::move(*body));
    }
    return out;
  }

  // Makes each user state agree with the snapshot records that exist, changing the bodies in
  // place. Example: latest_version 5 with records for 2 and 4 left is rescanned to 4, and an empty
  // status is then read from record 4.
  pellix::Status VerifyLatestVersions(const pellix::Context& ctx, const Uuid& task_id,
                                      std::vector<CloudMetadataStateBody>& bodies) {
    for (auto& b : bodies) {
      auto service = CountingService(b);
      // Version 0 means there is no record to look up; the state keeps the status it came with.
      if (!service || b.latest_version == 0) continue;
      XQSKeyBuilder keys(task_id, EntityType::kUser, b.entity_id, *service);
      PX_ASSIGN_OR_RETURN(auto meta_key, keys.SnapshotVersionMetaKey(b.latest_version));
      auto stat = opts.storage->StatObject(ctx, meta_key);
      // A failed stat is an error, not a missing record: treating it as missing would lower the
      // version because of a passing storage fault.
      if (!stat) return pellix::Fail(pellix::Wrapf(stat.error(), "stat {}", meta_key));
      if (!stat->found) {
        PX_ASSIGN_OR_RETURN(auto listing, keys.SnapshotVersionsPrefix());
        Log()->Warn("cloud import: snapshot meta {} missing; rescanning {}", meta_key, listing);
        auto latest = cloudmeta::FindLatestSnapshotVersion(ctx, *opts.storage, listing);
        if (!latest) {
          return pellix::Fail(pellix::Wrapf(latest.error(), "rescan snapshot_versions for {}|{}|{}", b.entity_type,
                                            b.entity_id, b.service));
        }
        b.latest_version = *latest;
        // With no version left, an old success or failure has nothing to refer to and is cleared,
        // which gives an idle row. A dataDeleting status is kept, because the row built from it
        // must still carry data_deleting_at.
        if (*latest == 0 && b.xqs_backup_status.status != cloudmeta::kXQSDataDeleting) b.xqs_backup_status = {};
      }
      // Fills in an absent status and leaves a present one alone. It runs after the rescan so that
      // it reads the corrected version.
      if (b.xqs_backup_status.status.empty() && b.latest_version != 0) {
        auto status = cloudmeta::SnapshotXQSStatus(ctx, *opts.storage, keys, b.latest_version);
        if (!status) {
          // Not fatal: the status stays empty. An import then creates an idle row, while
          // RecoverCloudBackupStates counts the state as unresolved.
          Log()->Warn("cloud import: failed to read the xqs status of {}|{}|{}: {}, leaving none", b.entity_type,
                      b.entity_id, b.service, status.error());
        } else {
          b.xqs_backup_status = *status;
        }
      }
    }
    return pellix::Ok();
  }

  // Turns the checked states into the rows of one store transaction. The task is taken by value
  // because cloud_sync_at is worked out here; the caller gets the finished task back through
  // bundle.task.
  ImportedTaskBundle BuildBundle(const cloudmeta::CloudMetadataTaskBody& body,
                                 const std::vector<CloudMetadataStateBody>& states, M365BackupTask task,
                                 const std::set<std::string>& local_users, Time now) {
    ImportedTaskBundle bundle;
    for (const auto& s : states) {
      auto service = CountingService(s);
      if (!service) continue;
      // A user unknown here is added with the names from the state object, when it has them, and
      // is marked deleted. Users already known locally are left as they are.
      if (!local_users.contains(s.entity_id)) {
        User u;
        u.tenant_id = body.tenant_id;
        u.user_id = s.entity_id;
        if (s.user) {
          u.user_principal_name = s.user->user_principal_name;
          u.display_name = s.user->display_name;
        }
        u.deleted = true;
        bundle.missing_users.push_back(std::move(u));
      }
      BackupState b;
      b.task_id = task.id;
      b.entity_type = EntityType::kUser;
      b.entity_id = s.entity_id;
      b.service = *service;
      b.enabled = s.enabled;
      b.latest_version = s.latest_version;
      // The local backup state starts idle whatever the cloud says; the cloud result goes into the
      // cloud-copy row built below.
      b.status = Status::kIdle;
      b.updated_at = now;
      bundle.backup_states.push_back(std::move(b));
      auto imported = ImportedCloudState(task.id, *service, s, now);
      // Keeps the latest dated result. Dated rows of 1 March and 5 March give 5 March; when no row
      // is dated, cloud_sync_at stays unset.
      if (imported.dated && (!task.cloud_sync_at || imported.row.updated_at > *task.cloud_sync_at)) {
        task.cloud_sync_at = imported.row.updated_at;
      }
      bundle.cloud_backup_states.push_back(std::move(imported.row));
    }
    bundle.task = std::move(task);
    return bundle;
  }
};

// The comma expression checks the options before they are moved into Impl; the other way round,
// Check would look at moved-from pointers.
CloudTaskImporter::CloudTaskImporter(CloudTaskImporterOptions options)
    : impl_((pellix::MustHave(options.Check()), std::make_unique<Impl>(std::move(options)))) {}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header just
// declares that type.
CloudTaskImporter::~CloudTaskImporter() = default;

void CloudTaskImporter::SetReportSink(std::shared_ptr<CloudReportSink> reports) {
  // An import on another thread may be reading the sink through Reports(), which takes the same
  // mutex.
  std::lock_guard lock(impl_->late_mu);
  impl_->opts.reports = std::move(reports);
}

pellix::Result<std::vector<CloudTaskListing>> CloudTaskImporter::ListCloudTasks(const pellix::Context& ctx) {
  auto apps = impl_->opts.store->ListApplications();
  if (!apps) return pellix::Fail(pellix::Wrap(apps.error(), "list local tenants"));
  std::set<std::string> tenants;
  for (const auto& a : *apps) tenants.insert(a.tenant_id);
  std::vector<CloudTaskListing> out;
  if (tenants.empty()) return out;

  // Deletion markers and task objects share one prefix. Both are collected before any task is
  // judged, so the result does not depend on which of the two is listed first.
  std::set<std::string> deleting;
  std::vector<std::string> keys;
  auto listed = impl_->opts.storage->ListPrefixWithMetadata(
      ctx, kXQSTaskMetadataPrefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
        if (info.key.ends_with(".deleting")) {
          deleting.insert(info.key.substr(0, info.key.size() - std::string_view(".deleting").size()));
        } else if (info.key.ends_with(".json")) {
          keys.push_back(info.key);
        }
        return pellix::Ok();
      });
  if (!listed) return pellix::Fail(pellix::Wrap(listed.error(), "list cloud tasks"));
  for (const auto& key : keys) {
    // Compares the keys without their endings: a marker ending in .deleting hides the .json object
    // with the same stem, without a download.
    if (deleting.contains(key.substr(0, key.size() - std::string_view(".json").size()))) continue;
    auto body = impl_->LoadTask(ctx, key);
    // One unreadable object is logged and skipped, so it cannot keep the other tasks from being
    // offered.
    if (!body) {
      impl_->Log()->Warn("cloud import: skip {}: {}", key, body.error());
      continue;
    }
    // The tenant is known from the body alone, which is why the object has to be downloaded before
    // it can be filtered out.
    if (!tenants.contains(body->tenant_id)) continue;
    out.push_back(CloudTaskListing{.cloud_task_id = body->id,
                                   .name = body->name,
                                   .tenant_id = body->tenant_id,
                                   .tenant_name = body->tenant_name,
                                   .services = body->services});
  }
  return out;
}

// Checks the request, reads everything from cloud storage, commits it in one store call and then
// sets up the files. A failure up to the commit leaves no local rows; a failed InitTask afterwards
// is undone by deleting the task. The later steps log a warning or notify and do not fail the
// import.
pellix::Result<ImportCloudTaskResult> CloudTaskImporter::ImportCloudTask(const pellix::Context& ctx,
                                                                         const ImportCloudTaskRequest& request) {
  auto& o = impl_->opts;
  if (request.cloud_task_id.empty() || request.storage_pool_id.empty()) {
    return pellix::Fail(pellix::Error(kErrInvalidCloudTaskID,
                                      "invalid cloudTaskId: cloudTaskId and storagePoolId are required"));
  }
  // The pool id picks the folder the task's files go to: one plain name, never a path.
  if (!pellix::path::IsSafeSegment(request.storage_pool_id)) {
    return pellix::Fail(pellix::Error(
        kErrInvalidCloudTaskID, fmt::format("invalid cloudTaskId: invalid storagePoolId {:?}", request.storage_pool_id)));
  }
  auto parsed = tvorm::ParseUuid(request.cloud_task_id);
  if (!parsed) {
    return pellix::Fail(
        pellix::Error(kErrInvalidCloudTaskID, fmt::format("invalid cloudTaskId: {}", parsed.error().message())));
  }
  const Uuid task_id = *parsed;
  // From here on the id is the text made from the parsed UUID, not the spelling in the request.
  const std::string id = tvorm::ToString(task_id);

  // Checked ahead of the other reads: a task under deletion may still have its metadata object, so
  // finding that object does not prove the task can be imported.
  auto marker = o.storage->StatObject(ctx, TaskDeletionMarkerKey(task_id));
  if (!marker) return pellix::Fail(pellix::Wrap(marker.error(), "check task deletion"));
  if (marker->found) return pellix::Fail(kErrCloudTaskBeingDeleted);

  auto body = impl_->LoadTask(ctx, TaskMetadataKey(task_id));
  if (!body) return pellix::Fail(pellix::Wrap(body.error(), "fetch cloud task metadata"));
  auto states = impl_->ListStates(ctx, task_id);
  if (!states) return pellix::Fail(pellix::Wrap(states.error(), "list backup-states"));
  if (auto st = impl_->VerifyLatestVersions(ctx, task_id, *states); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "verify latest_version"));
  }

  // The pool and the creator come from the request. The metadata names both too, but those values
  // belong to the place the task was backed up from.
  M365BackupTask task;
  task.id = task_id;
  task.name = body->name;
  task.tenant_id = body->tenant_id;
  task.storage_pool_id = request.storage_pool_id;
  for (int s : body->services) task.services.items.push_back(static_cast<std::int32_t>(s));
  task.schedule = ScheduleOf(body->schedule);
  task.retention_policy = RetentionOf(body->retention_policy);
  task.immutability_enabled = body->immutability_enabled;
  task.auto_enable_new_users = body->auto_enable_new_users;
  task.cloud_backup_enabled = body->cloud_backup_enabled;
  task.created_by_user_id = request.created_by_user_id;

  auto local_users = o.store->ListUserIDsByTenant(ctx, task.tenant_id);
  if (!local_users) return pellix::Fail(pellix::Wrap(local_users.error(), "fetch local users"));
  auto bundle = impl_->BuildBundle(*body, *states, task, *local_users, NowTime());
  // This count and the copy of the states below have to be taken before the bundle is moved into
  // the store.
  const int inserted = static_cast<int>(bundle.missing_users.size());
  const auto backup_states = bundle.backup_states;
  // BuildBundle worked on a copy; this takes back the version that carries cloud_sync_at, for
  // InitTask.
  task = *bundle.task;
  PX_TRY(o.store->CreateImportedTaskAtomic(ctx, std::move(bundle)));
  // Comes after the commit, since the rows just written may include some with data_deleting_at,
  // which the worker could not see earlier.
  impl_->WakeDeletions();

  if (auto st = o.tasks->InitTask(task); !st) {
    // The rows are already committed, so they are removed again; left behind, they would make a
    // second import fail as already existing. If the removal fails too, it is logged and the
    // caller still gets the InitTask error.
    if (auto del = o.store->DeleteTask(id); !del) {
      impl_->Log()->Error("cloud import: rollback DeleteTask after InitTask failure: {}", del.error());
    }
    return pellix::Fail(pellix::Wrap(st.error(), "init task filesystem"));
  }
  // The store already holds the states, so copying them into the task's own volume database is
  // best effort: any failure from here on is logged and the import still succeeds.
  if (auto open = o.tasks->OpenTask(id); !open) {
    impl_->Log()->Warn("cloud import: open task for volume-db dual-write failed: {}", open.error());
  } else {
    std::vector<VolumeBackupState> mirrored;
    for (const auto& s : backup_states) mirrored.push_back(s.ToVolumeBackupState());
    // VolumeDB can be null even though the open succeeded; that case becomes an ordinary error, so
    // the task is still closed below.
    auto* volume = (*open)->VolumeDB();
    pellix::Status st = volume ? volume->WriteBackupStates(mirrored)
                               : pellix::Status(pellix::Fail(pellix::Error("task database is closed")));
    if (!st) impl_->Log()->Warn("cloud import: dual-write backup_states to volume db failed: {}", st.error());
    if (auto closed = o.tasks->CloseTask(id); !closed) {
      impl_->Log()->Warn("cloud import: close task after dual-write failed: {}", closed.error());
    }
  }
  if (auto reports = impl_->Reports()) reports->SyncEnded(id);
  impl_->Log()->Info("cloud import: imported task {} (users inserted={}, backup_states={})", id, inserted,
                     states->size());
  // enrolled_users counts the state objects read, including those that yield no row, and not
  // distinct users: a user with drive and mailbox counts twice.
  return ImportCloudTaskResult{
      .task_id = id, .enrolled_users = static_cast<int>(states->size()), .inserted_users = inserted};
}

pellix::Status CloudTaskImporter::RecoverCloudBackupStates(const pellix::Context& ctx, const Uuid& task_id) {
  auto& o = impl_->opts;
  PX_ASSIGN_OR_RETURN(bool lacks, o.store->LacksCloudBackupResults(task_id));
  // The local check comes first, so a task that lacks nothing costs no cloud request.
  if (!lacks) return pellix::Ok();
  auto states = impl_->ListStates(ctx, task_id);
  if (!states) return pellix::Fail(pellix::Wrap(states.error(), "list backup-states"));
  if (auto st = impl_->VerifyLatestVersions(ctx, task_id, *states); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "verify latest_version"));
  }
  const Time now = NowTime();
  int unresolved = 0;
  std::optional<Time> latest;
  std::vector<CloudBackupState> rows;
  for (const auto& s : *states) {
    auto service = CountingService(s);
    if (!service) continue;
    // Counts states that have a version but whose status could not be read in the check above.
    // They still get an idle row.
    if (s.latest_version != 0 && s.xqs_backup_status.status.empty()) ++unresolved;
    auto imported = ImportedCloudState(task_id, *service, s, now);
    if (imported.dated && (!latest || imported.row.updated_at > *latest)) latest = imported.row.updated_at;
    rows.push_back(std::move(imported.row));
  }
  // Rows are written before unresolved states are reported, so the readable results are kept even
  // when the call ends in an error.
  PX_TRY(o.store->RecoverCloudBackupStates(ctx, std::move(rows), latest, task_id));
  impl_->WakeDeletions();
  // The error asks the caller to come back later, when the missing statuses may be readable.
  if (unresolved > 0) return pellix::Failf("{} xqs statuses unresolved", unresolved);
  return pellix::Ok();
}

}  // namespace tavix::m365backup::cloudtasks
