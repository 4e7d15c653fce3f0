/*
 * Keeps the ACL jobs, the drives' migration state and the user, group and role lookups in
 * PostgreSQL, behind the ACLStore interface that NewStore hands out. Calls turn their arguments
 * into query parameters, run one statement or a transaction, and decode rows by column position,
 * so a select list and its reader must change together. Failures come back as kInternal errors
 * with the operation's name in front, while a missing row is kNotFound, an empty optional or
 * false, depending on the call. A job is inserted, then updated by id through one shared helper as
 * it starts, advances and finishes. A drive's migration state lives in two columns, acl_type and
 * rbac_projected_at, which several calls here read or write together.
 */
#include "internal/acl/db/store.h"

#include <fmt/format.h>

#include "internal/model/basic.h"
#include "internal/model/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl::db {
namespace {

namespace pdb = pellix::database;
using tvorm::Codec;

// Puts the operation in front of the cause's text and also passes the cause itself on, so callers
// can still get at the underlying error.
pellix::Error Internal(std::string_view what, const pellix::Error& cause) {
  return NewError(kInternal, fmt::format("{}: {}", what, cause.message()), cause);
}

// "%s error: %s" of the job queries.
pellix::Error InternalE(std::string_view what, const pellix::Error& cause) {
  return NewError(kInternal, fmt::format("{} error: {}", what, cause.message()), cause);
}

std::string Id(const Uuid& id) { return tvorm::ToString(id); }

// An all-zero id means "nobody" and is stored as NULL; ReadJob does the reverse by skipping the
// column when it is NULL.
pdb::Param NullableId(const Uuid& id) {
  if (id == Uuid{}) return pdb::Param(nullptr);
  return pdb::Param(Id(id));
}

pdb::Param TimeParam(model::Time t) { return pdb::Param(tvorm::FormatTimestamp(t)); }

// ReadJob takes these columns by index, 0 for id up to 15 for finished_at. Adding or moving one
// here means renumbering there, and InsertJob has its own list to keep in step.
constexpr std::string_view kJobColumns =
    "id, created_at, updated_at, type, drive_id, file_path, target_type, created_by, source, status, processed, "
    "total, error_code, error_list_path, started_at, finished_at";

pellix::Result<Uuid> ReadId(const pdb::Field& f) {
  Uuid v{};
  PX_TRY(Codec<Uuid>::Decode(f, v));
  return v;
}

// NULL is read as kZeroTime, not as an error. Where the difference between "no time" and a time
// matters, the caller has to test the field for NULL first, as ReadJob does for finished_at.
pellix::Result<model::Time> ReadTime(const pdb::Field& f) {
  model::Time t = model::kZeroTime;
  if (f.IsNull()) return t;
  PX_TRY(Codec<model::Time>::Decode(f, t));
  return t;
}

// Expects a row selected with kJobColumns. The first column that fails to decode ends the read
// with its error, so a half-filled job is not returned.
pellix::Result<Job> ReadJob(const pdb::Row& r) {
  Job j;
  PX_ASSIGN_OR_RETURN(j.id, ReadId(r[0]));
  PX_ASSIGN_OR_RETURN(j.created_at, ReadTime(r[1]));
  PX_ASSIGN_OR_RETURN(j.updated_at, ReadTime(r[2]));
  j.type = std::string(r[3].Text());
  PX_ASSIGN_OR_RETURN(j.drive_id, ReadId(r[4]));
  j.file_path = std::string(r[5].Text());
  j.target_type = std::string(r[6].Text());
  if (!r[7].IsNull()) {
    PX_ASSIGN_OR_RETURN(j.created_by, ReadId(r[7]));
  }
  j.source = std::string(r[8].Text());
  j.status = std::string(r[9].Text());
  PX_ASSIGN_OR_RETURN(j.processed, r[10].Int());
  PX_ASSIGN_OR_RETURN(j.total, r[11].Int());
  j.error_code = std::string(r[12].Text());
  j.error_list_path = std::string(r[13].Text());
  PX_ASSIGN_OR_RETURN(j.started_at, ReadTime(r[14]));
  // finished_at is optional in the record: it stays unset for a job that has not ended, where
  // ReadTime alone would have given it the zero time.
  if (!r[15].IsNull()) {
    PX_ASSIGN_OR_RETURN(j.finished_at, ReadTime(r[15]));
  }
  return j;
}

// One unreadable row fails the whole list; no partial list is returned.
pellix::Result<std::vector<Job>> ReadJobs(const pdb::Rows& rows) {
  std::vector<Job> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    PX_ASSIGN_OR_RETURN(auto j, ReadJob(r));
    out.push_back(std::move(j));
  }
  return out;
}

// Works on a Querier, so the same insert serves a plain connection in CreateJob and a transaction
// in ReplaceMigrationJobs. Both timestamps come from the database's now(), not from the record,
// and are not copied back into it; a caller that needs them has to read the job again.
pellix::Status InsertJob(pdb::Querier& q, Job& job) {
  // An id chosen by the caller is kept; a new one is made only for the all-zero id.
  const Uuid id = job.id == Uuid{} ? tvorm::NewUuid() : job.id;
  auto r = q.Query(
      "INSERT INTO acl_jobs (id, created_at, updated_at, type, drive_id, file_path, target_type, created_by, source, "
      "status, processed, total, error_code, error_list_path, started_at, finished_at) "
      "VALUES ($1, now(), now(), $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
      Id(id), job.type, Id(job.drive_id), job.file_path, job.target_type, NullableId(job.created_by), job.source, job.status,
      job.processed, job.total, job.error_code, job.error_list_path, TimeParam(job.started_at),
      job.finished_at ? TimeParam(*job.finished_at) : pdb::Param(nullptr));
  if (!r) return pellix::Fail(std::move(r).error());
  // Set after the insert succeeded, so a failed call leaves the caller's record without an id that
  // no row has.
  job.id = id;
  return pellix::Ok();
}

// Every row of a lookup made into a record; a failed query or row is "<what>: <cause>".
template <typename T, typename F>
pellix::Result<std::vector<T>> Collect(pellix::Result<pdb::Rows> rows, std::string_view what, F make) {
  // The query's own failure is handled here too, which lets callers pass the result of Query
  // straight in without checking it.
  if (!rows) return pellix::Fail(Internal(what, rows.error()));
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto v = make(r);
    if (!v) return pellix::Fail(Internal(what, v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Holds no state besides the shared database service; what calls have in common is in the tables.
// The type is local to this namespace and reached through NewStore.
class Store final : public ACLStore {
 public:
  explicit Store(std::shared_ptr<pdb::Service> db) : db_(std::move(db)) {}

  // A drive with no storage pool, NULL or empty, is listed; one that names a pool is listed only
  // while that pool has a row, so drives of a vanished pool drop out. The last field of each
  // record is true when acl_type is 'acl'.
  pellix::Result<std::vector<ActiveDrive>> ActiveSharedDrives(const pellix::Context& ctx) override {
    auto rows = db_->Query(ctx,
                           "SELECT d.id, d.name, d.acl_type FROM shared_drives d WHERE d.type = 'shared' "
                           "AND d.nfs_isolated = false AND d.status = 'active' AND (COALESCE(d.storage_pool_id, '') = '' "
                           "OR EXISTS (SELECT 1 FROM storage_pools p WHERE p.id = d.storage_pool_id)) ORDER BY d.name");
    return Collect<ActiveDrive>(std::move(rows), "list shared drives", [](const pdb::Row& r) -> pellix::Result<ActiveDrive> {
      PX_ASSIGN_OR_RETURN(auto id, ReadId(r[0]));
      return ActiveDrive{id, std::string(r[1].Text()), r[2].Text() == "acl"};
    });
  }

  // Removes only the stamp. acl_type keeps its value, so a drive already on 'acl' still counts as
  // managed and MigrationCandidates still passes over it. An unknown id updates nothing and is not
  // an error.
  pellix::Status ClearProjected(const pellix::Context& ctx, const Uuid& drive_id) override {
    auto r = db_->Query(ctx, "UPDATE shared_drives SET rbac_projected_at = NULL WHERE id = $1", Id(drive_id));
    if (!r) return pellix::Fail(Internal("clear rbac_projected_at", r.error()));
    return pellix::Ok();
  }

  // InsertJob needs a Querier, hence the acquired connection; on success the job carries its id.
  pellix::Status CreateJob(const pellix::Context& ctx, Job& job) override {
    auto conn = db_->Acquire(ctx);
    if (!conn) return pellix::Fail(InternalE("create job", conn.error()));
    if (auto st = InsertJob(*conn, job); !st) return pellix::Fail(InternalE("create job", st.error()));
    return pellix::Ok();
  }

  // Only jobs in a final status are removed. Given one failed and one pending job, the pending one
  // stays and the result is 1, so a count below the number of ids does not mean an error.
  pellix::Result<std::int64_t> DeleteJobs(const pellix::Context& ctx, const std::vector<Uuid>& ids) override {
    if (ids.empty()) return std::int64_t{0};
    std::vector<std::string> texts;
    for (const auto& id : ids) texts.push_back(Id(id));
    auto r = db_->Query(ctx,
                        "DELETE FROM acl_jobs WHERE id = ANY($1::uuid[]) AND status IN ('succeeded', "
                        "'partially-successful', 'failed', 'cancelled', 'skipped')",
                        texts);
    if (!r) return pellix::Fail(InternalE("delete jobs", r.error()));
    return r->affected();
  }

  // Restricted to grants whose drive_type is 'shared', because the table is keyed by a drive id
  // together with its type.
  pellix::Result<std::vector<GroupGrant>> DriveGroupGrants(const pellix::Context& ctx, const Uuid& drive_id) override {
    auto rows = db_->Query(ctx,
                           "SELECT group_id, role_id FROM groups_drives_roles WHERE drive_id = $1 AND drive_type = "
                           "'shared'",
                           Id(drive_id));
    return Collect<GroupGrant>(std::move(rows), "load group grants", [](const pdb::Row& r) -> pellix::Result<GroupGrant> {
      PX_ASSIGN_OR_RETURN(auto group, ReadId(r[0]));
      PX_ASSIGN_OR_RETURN(auto role, ReadId(r[1]));
      return GroupGrant{group, role};
    });
  }

  // Oldest first. Rows written by one ReplaceMigrationJobs call share the same created_at, as
  // now() is fixed for a transaction, so among those the id decides the order.
  pellix::Result<std::vector<Job>> DriveMigrationJobs(const pellix::Context& ctx) override {
    auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM acl_jobs WHERE type = $1 ORDER BY created_at, id", kJobColumns),
                           std::string(kJobDriveMigration));
    if (!rows) return pellix::Fail(InternalE("list drive migration jobs", rows.error()));
    auto jobs = ReadJobs(*rows);
    if (!jobs) return pellix::Fail(InternalE("list drive migration jobs", jobs.error()));
    return jobs;
  }

  // The inner join supplies the username, and an assignment whose user has no row in users is left
  // out.
  pellix::Result<std::vector<RoleAssignment>> DriveRoleAssignments(const pellix::Context& ctx, const Uuid& drive_id) override {
    auto rows = db_->Query(ctx,
                           "SELECT r.user_id, r.role_id, u.username FROM shared_drives_users_roles r JOIN users u ON "
                           "u.id = r.user_id WHERE r.shared_drive_id = $1",
                           Id(drive_id));
    return Collect<RoleAssignment>(std::move(rows), "load role assignments",
                                   [](const pdb::Row& r) -> pellix::Result<RoleAssignment> {
                                     PX_ASSIGN_OR_RETURN(auto user, ReadId(r[0]));
                                     PX_ASSIGN_OR_RETURN(auto role, ReadId(r[1]));
                                     return RoleAssignment{user, role, std::string(r[2].Text())};
                                   });
  }

  pellix::Result<std::vector<DriveUser>> DriveUsers(const pellix::Context& ctx) override {
    auto rows = db_->Query(ctx, "SELECT id, username FROM users");
    return Collect<DriveUser>(std::move(rows), "list drive users", [](const pdb::Row& r) -> pellix::Result<DriveUser> {
      PX_ASSIGN_OR_RETURN(auto id, ReadId(r[0]));
      return DriveUser{id, std::string(r[1].Text())};
    });
  }

  // No settings row reads as false, the same as a row with the flag off.
  pellix::Result<bool> EnabledByDefault(const pellix::Context& ctx) override {
    auto row = db_->QueryRow(ctx, "SELECT acl_enabled_by_default FROM settings LIMIT 1");
    if (!row) return pellix::Fail(Internal("read advanced-acl default-on flag", row.error()));
    if (!*row) return false;
    auto v = (**row)[0].Bool();
    if (!v) return pellix::Fail(Internal("read advanced-acl default-on flag", v.error()));
    return *v;
  }

  // Makes no difference between job types or drives: whatever is pending or in progress becomes
  // failed with the kInterrupted code. It must therefore not run while a worker still has live
  // jobs, or their rows would be closed under it. The result is the number of jobs closed.
  pellix::Result<std::int64_t> FailOrphans(const pellix::Context& ctx) override {
    auto r = db_->Query(ctx,
                        "UPDATE acl_jobs SET status = 'failed', error_code = $1, finished_at = now(), updated_at = "
                        "now() WHERE status IN ('in-progress', 'pending')",
                        std::string(kInterrupted.text()));
    if (!r) return pellix::Fail(InternalE("fail orphans", r.error()));
    return r->affected();
  }

  // finished_at is stamped on each call, even if the status is empty. With status "failed" and two
  // empty texts, only the status and the times change, and an error code recorded earlier
  // survives. As a consequence, this call cannot clear a code or a list path.
  pellix::Status FinishJob(const pellix::Context& ctx, const Uuid& id, std::string_view status, std::string_view code,
                           std::string_view error_list_path) override {
    // Empty values leave their columns as they are.
    return UpdateJob(ctx, "finish job", id,
                     "status = COALESCE(NULLIF($2, ''), status), error_code = COALESCE(NULLIF($3, ''), error_code), "
                     "error_list_path = COALESCE(NULLIF($4, ''), error_list_path), finished_at = now()",
                     {pdb::Param(status), pdb::Param(code), pdb::Param(error_list_path)});
  }

  // A missing job is kNotFound, told apart from a failed query by its code, which is kInternal.
  pellix::Result<Job> GetJob(const pellix::Context& ctx, const Uuid& id) override {
    auto row = db_->QueryRow(ctx, fmt::format("SELECT {} FROM acl_jobs WHERE id = $1", kJobColumns), Id(id));
    if (!row) return pellix::Fail(InternalE("get job", row.error()));
    if (!*row) return pellix::Fail(NewError(kNotFound, "job not found"));
    auto j = ReadJob(**row);
    if (!j) return pellix::Fail(InternalE("get job", j.error()));
    return j;
  }

  // No row and a NULL gid both give an empty optional: the group has no gid. Errors are kept for a
  // failed query or an unreadable value.
  pellix::Result<std::optional<std::int64_t>> GroupGID(const pellix::Context& ctx, const Uuid& group_id) override {
    auto row = db_->QueryRow(ctx, "SELECT gid FROM group_gids WHERE group_id = $1", Id(group_id));
    if (!row) return pellix::Fail(Internal("read group gid", row.error()));
    if (!*row || (**row)[0].IsNull()) return std::optional<std::int64_t>();
    auto v = (**row)[0].Int();
    if (!v) return pellix::Fail(Internal("read group gid", v.error()));
    return std::optional<std::int64_t>(*v);
  }

  // Groups without a gid are left out and the order is the database's, so results cannot be
  // matched to the input by position. Comparing group_id as text means a malformed id simply finds
  // nothing, where a cast to uuid would fail the query; ids must be in the lowercase hyphenated
  // form PostgreSQL prints.
  pellix::Result<std::vector<std::int64_t>> GroupGIDs(const pellix::Context& ctx,
                                                      const std::vector<std::string>& group_ids) override {
    return Ints(ctx, "SELECT gid FROM group_gids WHERE group_id::text = ANY($1) AND gid IS NOT NULL", group_ids,
                "read group gids");
  }

  // The rid is widened to a signed 64-bit parameter, since values above 2147483647, such as
  // 3000000000, fit uint32 but not a signed 32-bit integer.
  pellix::Result<std::optional<Uuid>> GroupIDByRID(const pellix::Context& ctx, std::uint32_t rid) override {
    auto row = db_->QueryRow(ctx, "SELECT group_id FROM group_rids WHERE rid = $1", static_cast<std::int64_t>(rid));
    if (!row) return pellix::Fail(Internal("load group id by rid", row.error()));
    if (!*row) return std::optional<Uuid>();
    auto id = ReadId((**row)[0]);
    if (!id) return pellix::Fail(Internal("load group id by rid", id.error()));
    return std::optional<Uuid>(*id);
  }

  // The opposite lookup of GroupIDByRID. A group without a row or with a NULL rid gives an empty
  // optional, and the 64-bit column value is narrowed back to the 32 bits a rid has.
  pellix::Result<std::optional<std::uint32_t>> GroupRID(const pellix::Context& ctx, const Uuid& group_id) override {
    auto row = db_->QueryRow(ctx, "SELECT rid FROM group_rids WHERE group_id = $1", Id(group_id));
    if (!row) return pellix::Fail(Internal("read group rid", row.error()));
    if (!*row || (**row)[0].IsNull()) return std::optional<std::uint32_t>();
    auto v = (**row)[0].Int();
    if (!v) return pellix::Fail(Internal("read group rid", v.error()));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
  }

  // Same matching as GroupGIDs: missing groups are skipped and positions do not correspond to the
  // input.
  pellix::Result<std::vector<std::uint32_t>> GroupRIDs(const pellix::Context& ctx,
                                                       const std::vector<std::string>& group_ids) override {
    PX_ASSIGN_OR_RETURN(auto v, Ints(ctx, "SELECT rid FROM group_rids WHERE group_id::text = ANY($1) AND rid IS NOT NULL",
                                     group_ids, "read group rids"));
    return std::vector<std::uint32_t>(v.begin(), v.end());
  }

  // The inner LIMIT 1 lets the database stop at the first membership row, so the count is 0 or 1.
  pellix::Result<bool> IsManager(const pellix::Context& ctx, const Uuid& user_id) override {
    auto row = db_->QueryRow(ctx,
                             "SELECT count(*) FROM (SELECT 1 FROM groups_users WHERE group_id = $1 AND user_id = $2 "
                             "LIMIT 1) m",
                             Id(model::kManagerGroupID), Id(user_id));
    if (!row) return pellix::Fail(Internal("check manager membership", row.error()));
    // An aggregate without GROUP BY returns exactly one row even when nothing matched, which is
    // why the row is read without the emptiness test the other lookups make.
    auto n = (**row)[0].Int();
    if (!n) return pellix::Fail(Internal("check manager membership", n.error()));
    return *n > 0;
  }

  // An empty list or an unset drive places no restriction. With no types, statuses {"failed"} and
  // no drive, the cardinality test passes every type, and failed jobs of all drives come back,
  // newest first.
  pellix::Result<std::vector<Job>> ListJobs(const pellix::Context& ctx, const Filter& filter) override {
    // A type or status no row can hold (not UTF-8, or with a NUL) matches no job; a list
    // of only such texts matches none at all.
    const std::vector<std::string> types = pdb::ValidTexts(filter.types);
    const std::vector<std::string> statuses = pdb::ValidTexts(filter.statuses);
    // Once the unusable texts are dropped, an empty list would mean "no restriction" to the query
    // and return everything, so a filter that was given but lost all its values has to be answered
    // here.
    if ((types.empty() && !filter.types.empty()) || (statuses.empty() && !filter.statuses.empty())) {
      return std::vector<Job>{};
    }
    auto rows = db_->Query(ctx,
                           fmt::format("SELECT {} FROM acl_jobs WHERE (cardinality($1::text[]) = 0 OR type = ANY($1)) "
                                       "AND (cardinality($2::text[]) = 0 OR status = ANY($2)) AND ($3::uuid IS NULL "
                                       "OR drive_id = $3) ORDER BY created_at DESC, id",
                                       kJobColumns),
                           types, statuses, filter.drive_id ? pdb::Param(Id(*filter.drive_id)) : pdb::Param(nullptr));
    if (!rows) return pellix::Fail(InternalE("list jobs", rows.error()));
    auto jobs = ReadJobs(*rows);
    if (!jobs) return pellix::Fail(InternalE("list jobs", jobs.error()));
    return jobs;
  }

  // Has no WHERE because settings is read as a single row. If the table is empty nothing is
  // updated, the call still succeeds, and EnabledByDefault goes on returning false.
  pellix::Status MarkEnabledByDefault(const pellix::Context& ctx) override {
    auto r = db_->Query(ctx, "UPDATE settings SET acl_enabled_by_default = true");
    if (!r) return pellix::Fail(Internal("mark advanced-acl enabled by default", r.error()));
    return pellix::Ok();
  }

  // Takes drives that are neither stamped nor on 'acl'; StampProjected changes both,
  // ResetMigrationState undoes both. Deactivated drives are included, unlike in
  // ActiveSharedDrives, and the status is returned so the caller can treat them apart. Oldest
  // drives come first, with id settling ties.
  pellix::Result<std::vector<MigrationCandidate>> MigrationCandidates(const pellix::Context& ctx) override {
    auto rows = db_->Query(ctx,
                           "SELECT id, status FROM shared_drives WHERE type = 'shared' AND nfs_isolated = false AND "
                           "status IN ('active', 'deactivated') AND rbac_projected_at IS NULL AND acl_type <> 'acl' "
                           "ORDER BY created_at, id");
    return Collect<MigrationCandidate>(std::move(rows), "list shared drives",
                                       [](const pdb::Row& r) -> pellix::Result<MigrationCandidate> {
                                         PX_ASSIGN_OR_RETURN(auto id, ReadId(r[0]));
                                         return MigrationCandidate{id, std::string(r[1].Text())};
                                       });
  }

  // Swaps the whole set of migration jobs in one transaction: old rows of that type go, whatever
  // their status, and the new ones are inserted, or nothing changes. An empty vector just deletes.
  // Jobs of other types are untouched.
  pellix::Status ReplaceMigrationJobs(const pellix::Context& ctx, std::vector<Job>& jobs) override {
    // The inserts write ids into this copy. If a later insert or the commit fails, the caller's
    // jobs keep the ids they came with instead of ids that were rolled back.
    std::vector<Job> staged = jobs;
    // Carries the step's own error out of the transaction, so the message says whether the delete
    // or the create failed without depending on how WithTx passes errors on.
    std::optional<pellix::Error> failure;
    auto st = db_->WithTx(ctx, [&](pdb::Tx& tx) -> pellix::Status {
      if (auto r = tx.Query("DELETE FROM acl_jobs WHERE type = $1", std::string(kJobDriveMigration)); !r) {
        failure = NewError(kInternal, fmt::format("replace migration delete error: {}", r.error().message()), r.error());
        return pellix::Fail(*failure);
      }
      for (auto& j : staged) {
        if (auto r = InsertJob(tx, j); !r) {
          failure = NewError(kInternal, fmt::format("replace migration create error: {}", r.error().message()), r.error());
          return pellix::Fail(*failure);
        }
      }
      return pellix::Ok();
    });
    if (!st) {
      // No recorded failure means neither step failed, so the error came from the transaction
      // itself, for instance its start or commit; it is reported under the create text.
      if (failure) return pellix::Fail(*failure);
      return pellix::Fail(
          NewError(kInternal, fmt::format("replace migration create error: {}", st.error().message()), st.error()));
    }
    jobs = std::move(staged);  // the ids only once the rows are there
    return pellix::Ok();
  }

  // Puts drives back to the state before a migration. The WHERE leaves out those already there, so
  // the returned count is the number of drives really changed, and a second run returns 0.
  pellix::Result<std::int64_t> ResetMigrationState(const pellix::Context& ctx) override {
    auto r = db_->Query(ctx,
                        "UPDATE shared_drives SET rbac_projected_at = NULL, acl_type = 'rbac' WHERE acl_type <> 'rbac' "
                        "OR rbac_projected_at IS NOT NULL");
    if (!r) return pellix::Fail(Internal("reset migration state", r.error()));
    return r->affected();
  }

  // Pending jobs are not included, only those already started, and of any type.
  pellix::Result<std::vector<Job>> RunningInFlight(const pellix::Context& ctx, const Uuid& drive_id) override {
    auto rows = db_->Query(
        ctx, fmt::format("SELECT {} FROM acl_jobs WHERE drive_id = $1 AND status = 'in-progress'", kJobColumns), Id(drive_id));
    if (!rows) return pellix::Fail(InternalE("running jobs", rows.error()));
    auto jobs = ReadJobs(*rows);
    if (!jobs) return pellix::Fail(InternalE("running jobs", jobs.error()));
    return jobs;
  }

  // A service without a row counts as switched off.
  pellix::Result<bool> ServiceEnabled(const pellix::Context& ctx) override {
    auto row = db_->QueryRow(ctx, "SELECT enable FROM services WHERE id = $1", Id(model::kACLService.id));
    if (!row) return pellix::Fail(Internal("read advanced-acl service flag", row.error()));
    if (!*row) return false;
    auto v = (**row)[0].Bool();
    if (!v) return pellix::Fail(Internal("read advanced-acl service flag", v.error()));
    return *v;
  }

  // Zero leaves the stored value alone, so progress cannot be set back to 0 here: a job at 40
  // stays at 40 after a call with 0, and goes to 55 after a call with 55. Smaller non-zero values
  // are written as given.
  pellix::Status SetJobProgress(const pellix::Context& ctx, const Uuid& id, std::int64_t processed) override {
    return UpdateJob(ctx, "set progress", id, "processed = CASE WHEN $2::bigint = 0 THEN processed ELSE $2 END",
                     {pdb::Param(processed)});
  }

  // Sets the status whatever it was before and takes a new started_at each time, so calling it
  // again for the same job restarts its clock.
  pellix::Status SetJobRunning(const pellix::Context& ctx, const Uuid& id) override {
    return UpdateJob(ctx, "set running", id, "status = 'in-progress', started_at = now()", {});
  }

  // Follows the same zero rule as SetJobProgress: a total of 0 keeps the one already stored.
  pellix::Status SetJobTotal(const pellix::Context& ctx, const Uuid& id, std::int64_t total) override {
    return UpdateJob(ctx, "set total", id, "total = CASE WHEN $2::bigint = 0 THEN total ELSE $2 END", {pdb::Param(total)});
  }

  // Closes migration jobs that have not started, across all drives, with one status and code.
  // Running ones are left to finish by themselves, which sets this apart from FailOrphans. Having
  // none to close is a success. Unlike in FinishJob, an empty code is written as it is.
  pellix::Status SettlePendingMigration(const pellix::Context& ctx, std::string_view status, std::string_view code) override {
    auto r = db_->Query(ctx,
                        "UPDATE acl_jobs SET status = $1, error_code = $2, finished_at = now(), updated_at = now() "
                        "WHERE type = $3 AND status = 'pending'",
                        status, code, std::string(kJobDriveMigration));
    if (!r) return pellix::Fail(InternalE("settle pending migration", r.error()));
    return pellix::Ok();
  }

  // NULL type and pool become empty text in the query, so the record needs no optional for them.
  // rbac_projected_at stays optional: unset means the drive has not been stamped.
  pellix::Result<model::SharedDrive> SharedDriveByID(const pellix::Context& ctx, const Uuid& drive_id) override {
    auto row = db_->QueryRow(ctx,
                             "SELECT id, name, COALESCE(type, ''), status, nfs_isolated, COALESCE(storage_pool_id, ''), "
                             "acl_type, rbac_projected_at, on_disk_name FROM shared_drives WHERE id = $1",
                             Id(drive_id));
    if (!row) return pellix::Fail(Internal("load shared drive", row.error()));
    if (!*row) return pellix::Fail(NewError(kNotFound, "shared drive not found"));
    const auto& r = **row;
    model::SharedDrive d;
    auto id = ReadId(r[0]);
    auto nfs = r[4].Bool();
    // Both values are checked at once; the error comes from id if that failed, otherwise from nfs.
    if (!id || !nfs) return pellix::Fail(Internal("load shared drive", id ? nfs.error() : id.error()));
    d.id = *id;
    d.name = std::string(r[1].Text());
    d.type = std::string(r[2].Text());
    d.status = std::string(r[3].Text());
    d.nfs_isolated = *nfs;
    d.storage_pool_id = std::string(r[5].Text());
    d.acl_type = std::string(r[6].Text());
    if (!r[7].IsNull()) {
      auto t = ReadTime(r[7]);
      if (!t) return pellix::Fail(Internal("load shared drive", t.error()));
      d.rbac_projected_at = *t;
    }
    d.on_disk_name = std::string(r[8].Text());
    return d;
  }

  // Here false sorts before true, so "name <> $1" puts the exact spelling first: asked for "Docs"
  // with "docs" and "Docs" present, "Docs" wins. The isolation test sits outside the LIMIT, so an
  // isolated best match gives no drive at all instead of falling through to the next spelling.
  pellix::Result<std::optional<Uuid>> SharedDriveIDByName(const pellix::Context& ctx, std::string_view name) override {
    // The drive of that name in any letter case (the spelling asked first); an NFS-isolated
    // one counts as none.
    auto row = db_->QueryRow(ctx,
                             "SELECT id FROM (SELECT id, nfs_isolated FROM shared_drives WHERE type = 'shared' "
                             "AND lower(name) = lower($1) ORDER BY name <> $1, id LIMIT 1) d WHERE NOT nfs_isolated",
                             name);
    if (!row) return pellix::Fail(Internal("load shared drive id", row.error()));
    if (!*row) return std::optional<Uuid>();
    auto id = ReadId((**row)[0]);
    if (!id) return pellix::Fail(Internal("load shared drive id", id.error()));
    return std::optional<Uuid>(*id);
  }

  // Sets the stamp and the type in one statement, so no reader sees a drive that is stamped but
  // still on the old type. An id without a row is not reported.
  pellix::Status StampProjected(const pellix::Context& ctx, const Uuid& drive_id) override {
    auto r = db_->Query(ctx, "UPDATE shared_drives SET rbac_projected_at = now(), acl_type = 'acl' WHERE id = $1", Id(drive_id));
    if (!r) return pellix::Fail(Internal("stamp rbac_projected_at", r.error()));
    return pellix::Ok();
  }

  // Matches the exact letter case, unlike SharedDriveIDByName, and an unknown name is an empty
  // optional, not an error.
  pellix::Result<std::optional<Uuid>> UserIDByUsername(const pellix::Context& ctx, std::string_view name) override {
    auto row = db_->QueryRow(ctx, "SELECT id FROM users WHERE username = $1", name);
    if (!row) return pellix::Fail(Internal("load user id", row.error()));
    if (!*row) return std::optional<Uuid>();
    auto id = ReadId((**row)[0]);
    if (!id) return pellix::Fail(Internal("load user id", id.error()));
    return std::optional<Uuid>(*id);
  }

  // Here an unknown user is an error with kNotFound, in contrast to UserIDByUsername.
  pellix::Result<std::string> UsernameByID(const pellix::Context& ctx, const Uuid& user_id) override {
    auto row = db_->QueryRow(ctx, "SELECT username FROM users WHERE id = $1", Id(user_id));
    if (!row) return pellix::Fail(Internal("load username", row.error()));
    if (!*row) return pellix::Fail(NewError(kNotFound, "user not found"));
    return std::string((**row)[0].Text());
  }

 private:
  // One job row by id: `set` uses $2… for its values; no row is "ACL_NOT_FOUND".
  pellix::Status UpdateJob(const pellix::Context& ctx, std::string_view op, const Uuid& id, std::string_view set,
                           std::vector<pdb::Param> values) {
    std::vector<pdb::Param> params{pdb::Param(Id(id))};
    // Order matters: the id is $1, so the first of the values becomes $2, as the set texts expect.
    for (auto& v : values) params.push_back(std::move(v));
    auto conn = db_->Acquire(ctx);
    if (!conn) return pellix::Fail(InternalE(op, conn.error()));
    // The set text goes into the statement unescaped, so it must remain a fixed text from this
    // class, with anything variable passed through values. updated_at is added here for each job
    // update.
    auto r = conn->Exec(fmt::format("UPDATE acl_jobs SET {}, updated_at = now() WHERE id = $1", set), params);
    if (!r) return pellix::Fail(InternalE(op, r.error()));
    if (r->affected() == 0) return pellix::Fail(NewError(kNotFound, fmt::format("{} job {} not found", op, Id(id))));
    return pellix::Ok();
  }

  pellix::Result<std::vector<std::int64_t>> Ints(const pellix::Context& ctx, std::string_view sql,
                                                 const std::vector<std::string>& ids, std::string_view what) {
    // No ids can match no row, so the query is spared.
    if (ids.empty()) return std::vector<std::int64_t>{};
    return Collect<std::int64_t>(db_->Query(ctx, sql, ids), what, [](const pdb::Row& r) { return r[0].Int(); });
  }

  std::shared_ptr<pdb::Service> db_;
};

}  // namespace

std::shared_ptr<ACLStore> NewStore(std::shared_ptr<pellix::database::Service> database) {
  return std::make_shared<Store>(std::move(database));
}

// First is whether the drive is on 'acl', second whether a migration job of it is in progress; a
// pending one does not count. Both come from a single statement and so from one snapshot. Taking a
// Querier lets the caller ask inside its own transaction. An unknown drive is an error, not a pair
// of false values.
pellix::Result<std::pair<bool, bool>> DriveACLMode(pellix::database::Querier& q, const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto row, q.QueryRow("SELECT d.acl_type = 'acl', EXISTS (SELECT 1 FROM acl_jobs j WHERE "
                                           "j.drive_id = d.id AND j.type = $2 AND j.status = ANY($3)) FROM "
                                           "shared_drives d WHERE d.id = $1",
                                           Id(drive_id), std::string(kJobDriveMigration),
                                           std::vector<std::string>{std::string(kStatusInProgress)}));
  if (!row) return pellix::Failf("record not found");
  PX_ASSIGN_OR_RETURN(bool managed, (*row)[0].Bool());
  PX_ASSIGN_OR_RETURN(bool in_flight, (*row)[1].Bool());
  return std::pair<bool, bool>{managed, in_flight};
}

}  // namespace tavix::acl::db
