/*
 * Runs the store against a migrated PostgreSQL database and checks the results both through the
 * store's own reads and by plain SQL. The fixture empties the tables and builds a new store before
 * each test, so a test sees just the rows it adds. Jobs are built by NewJob and written through
 * the store by Create, while drives, users, groups and pools go in by direct SQL, since the tests
 * use the store only to look those up or to change a drive's ACL columns.
 */
#include "internal/acl/db/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/service.h"
#include "pellix/testing/matchers.h"

namespace tavix::acl::db {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOkAndHolds;

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kUser = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");

class ACLStoreTest : public model::modeltest::MigratedTest {
 protected:
  // The base SetUp comes first because the script and Db() need its database. The settings row is
  // kept and only its switch is reset, while the services rows go away, so that the service starts
  // with no row at all.
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript(
        "TRUNCATE acl_jobs; DELETE FROM shared_drives; DELETE FROM storage_pools; DELETE FROM group_rids; "
        "DELETE FROM groups_users; DELETE FROM users; DELETE FROM services; UPDATE settings SET "
        "acl_enabled_by_default = false;");
    store_ = NewStore(Db());
  }
  // Leaves the id, creator and start time at their defaults; CreateJob fills in the id.
  static Job NewJob(std::string_view type, std::string_view status, const Uuid& drive = kDrive) {
    Job j;
    j.type = JobType(type);
    j.drive_id = drive;
    j.status = RunStatus(status);
    return j;
  }
  // Takes the job by value, so the new id lands in this copy and is returned, and the caller's job
  // keeps its nil id. A failed insert is recorded but does not stop the test.
  Uuid Create(Job j) {
    EXPECT_TRUE(store_->CreateJob(ctx_, j));
    return j.id;
  }
  // The pool id is free text here, so a test can give an empty one or one that has no row in
  // storage_pools. The CASE has no ELSE, so a drive that is not projected gets NULL as its stamp.
  void Drive(const Uuid& id, std::string name, std::string type, std::string status, bool nfs, std::string pool,
             std::string acl_type = "rbac", bool projected = false) {
    Exec(
        "INSERT INTO shared_drives (id, quota, name, type, status, nfs_isolated, storage_pool_id, acl_type, "
        "rbac_projected_at, created_at) VALUES ($1, 0, $2, $3, $4, $5, $6, $7, CASE WHEN $8 THEN now() END, now())",
        tvorm::ToString(id), name, type, status, nfs, pool, acl_type, projected);
  }

  std::shared_ptr<ACLStore> store_;
  const pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(ACLStoreTest, AJobRoundTripsWithItsFields) {
  Job j = NewJob(kJobACLUpdate, kStatusInProgress);
  j.file_path = "docs/a";
  j.target_type = "folder";
  j.source = "user";
  j.processed = 3;
  j.total = 9;
  // A whole second fits the microsecond precision of a PostgreSQL timestamp, so the equality check
  // after the read is exact.
  j.started_at = model::Time(std::chrono::seconds(1'700'000'000));
  ASSERT_TRUE(store_->CreateJob(ctx_, j));
  // CreateJob writes the generated id back into the job it was given.
  ASSERT_NE(j.id, Uuid{});
  auto got = store_->GetJob(ctx_, j.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->type, "aclUpdate");
  EXPECT_EQ(got->drive_id, kDrive);
  EXPECT_EQ(got->file_path, "docs/a");
  EXPECT_EQ(got->target_type, "folder");
  EXPECT_EQ(got->created_by, Uuid{});  // stored as NULL, read as the nil id
  // Looks at the column itself, because the nil id read above could come from a stored all-zero id
  // as well as from NULL.
  EXPECT_EQ(Strings("SELECT count(*) FROM acl_jobs WHERE created_by IS NULL"), std::vector<std::string>{"1"});
  EXPECT_EQ(got->source, "user");
  EXPECT_EQ(got->processed, 3);
  EXPECT_EQ(got->total, 9);
  EXPECT_EQ(got->started_at, j.started_at);
  EXPECT_FALSE(got->finished_at);

  Job with_creator = NewJob(kJobACLReplace, kStatusInProgress);
  with_creator.created_by = kUser;
  const Uuid id = Create(with_creator);
  EXPECT_EQ(store_->GetJob(ctx_, id)->created_by, kUser);
  // No start time: the zero time, read back as it is.
  EXPECT_EQ(store_->GetJob(ctx_, id)->started_at, model::kZeroTime);

  auto missing = store_->GetJob(ctx_, tvorm::NewUuid());
  EXPECT_THAT(missing, ErrorIs(kNotFound));
  EXPECT_EQ(missing.error().message(), "job not found");
}

TEST_F(ACLStoreTest, JobWritesLeaveZeroValuesAloneAndNameAMissingJob) {
  const Uuid id = Create(NewJob(kJobACLUpdate, kStatusPending));
  // Starting the job is also what sets its start time, checked at the end of this block: NewJob
  // left it at zero.
  ASSERT_TRUE(store_->SetJobRunning(ctx_, id));
  ASSERT_TRUE(store_->SetJobTotal(ctx_, id, 10));
  ASSERT_TRUE(store_->SetJobProgress(ctx_, id, 4));
  ASSERT_TRUE(store_->SetJobProgress(ctx_, id, 0));  // only the update time
  ASSERT_TRUE(store_->FinishJob(ctx_, id, "failed", "ACL_NO_SPACE", "x/errors.csv"));
  ASSERT_TRUE(store_->FinishJob(ctx_, id, "failed", "", ""));  // keeps the stored code and path
  auto j = store_->GetJob(ctx_, id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, "failed");
  EXPECT_EQ(j->total, 10);
  // Still 4: the later progress call with 0 did not overwrite it.
  EXPECT_EQ(j->processed, 4);
  EXPECT_EQ(j->error_code, "ACL_NO_SPACE");
  EXPECT_EQ(j->error_list_path, "x/errors.csv");
  EXPECT_TRUE(j->finished_at);
  EXPECT_NE(j->started_at, model::kZeroTime);

  const Uuid nobody = tvorm::NewUuid();
  auto st = store_->FinishJob(ctx_, nobody, "failed", "", "");
  EXPECT_THAT(st, ErrorIs(kNotFound));
  // The text is the operation's name followed by "job <id> not found". The operation "finish job"
  // therefore shows the word twice, while "set total" below shows it once.
  EXPECT_EQ(st.error().message(), "finish job job " + tvorm::ToString(nobody) + " not found");
  EXPECT_EQ(store_->SetJobTotal(ctx_, nobody, 1).error().message(), "set total job " + tvorm::ToString(nobody) + " not found");
}

TEST_F(ACLStoreTest, OnlyTerminalJobsAreDeletedAndOrphansFailAsInterrupted) {
  std::vector<Uuid> ids;
  // The order matters: the two unfinished jobs come first, so ids[0] and ids[1] are the ones
  // expected to survive the delete and then to be failed as orphans.
  for (auto s : {"pending", "in-progress", "succeeded", "partially-successful", "failed", "cancelled", "skipped"}) {
    ids.push_back(Create(NewJob(kJobACLUpdate, s)));
  }
  ids.push_back(tvorm::NewUuid());  // no row
  // Eight ids go in and five rows go: the pending and in-progress jobs are passed over, and the id
  // without a row is neither counted nor an error.
  EXPECT_THAT(store_->DeleteJobs(ctx_, ids), IsOkAndHolds(5));
  EXPECT_THAT(store_->DeleteJobs(ctx_, {}), IsOkAndHolds(0));
  EXPECT_TRUE(store_->GetJob(ctx_, ids[0]));
  EXPECT_TRUE(store_->GetJob(ctx_, ids[1]));

  EXPECT_THAT(store_->FailOrphans(ctx_), IsOkAndHolds(2));
  for (int i : {0, 1}) {
    auto j = store_->GetJob(ctx_, ids[i]);
    EXPECT_EQ(j->status, "failed");
    EXPECT_EQ(j->error_code, "ACL_INTERRUPTED");
    EXPECT_TRUE(j->finished_at);
  }
  // The first call left both jobs in a terminal status, so a repeat finds nothing to change.
  EXPECT_THAT(store_->FailOrphans(ctx_), IsOkAndHolds(0));
}

TEST_F(ACLStoreTest, ListsFilterAndOrder) {
  const Uuid other = tvorm::NewUuid();
  const Uuid a = Create(NewJob(kJobACLUpdate, kStatusInProgress));
  const Uuid b = Create(NewJob(kJobDriveMigration, kStatusPending));
  const Uuid c = Create(NewJob(kJobACLReplace, kStatusInProgress, other));
  const Uuid d = Create(NewJob(kJobDriveMigration, kStatusSucceeded, other));
  // Keeps the order of the list, so the comparisons below check the sorting as well as the filter.
  auto ids = [](const pellix::Result<std::vector<Job>>& jobs) {
    std::vector<Uuid> out;
    for (const auto& j : *jobs) out.push_back(j.id);
    return out;
  };
  EXPECT_EQ(ids(store_->ListJobs(ctx_, {})), (std::vector<Uuid>{d, c, b, a}));  // newest first
  // The filter's parts are types, statuses and drive, and an empty part restricts nothing. Here
  // only the type counts, so migrations of both drives are listed.
  EXPECT_EQ(ids(store_->ListJobs(ctx_, Filter{{"driveMigration"}, {}, std::nullopt})), (std::vector<Uuid>{d, b}));
  // Job c is in progress too, but belongs to the other drive.
  EXPECT_EQ(ids(store_->ListJobs(ctx_, Filter{{}, {"in-progress"}, kDrive})), (std::vector<Uuid>{a}));
  // Types and statuses no row can hold (not UTF-8, or with a NUL) match no job: alone
  // they list nothing, beside a known one they change nothing.
  struct Case {
    std::string name;
    Filter filter;
    std::vector<Uuid> want;
  };
  // The strings with a NUL need an explicit length, as a plain literal would end at the NUL. What
  // stands before it is a real type or status, so a value cut there would wrongly match:
  // "driveMigration" would list d and b. The case with a known type and a bad status shows that a
  // bad value is not simply dropped, since an empty status list would restrict nothing and also
  // give d and b.
  const std::vector<Case> cases = {
      {"type not UTF-8", Filter{{"\xff"}, {}, std::nullopt}, {}},
      {"type with a NUL", Filter{{std::string("driveMigration\0", 15)}, {}, std::nullopt}, {}},
      {"status with a NUL", Filter{{}, {std::string("in-progress\0x", 13)}, std::nullopt}, {}},
      {"status not UTF-8", Filter{{"driveMigration"}, {"\xc0\xaf"}, std::nullopt}, {}},
      {"a bad type beside a known one", Filter{{"\xff", "driveMigration"}, {}, std::nullopt}, {d, b}},
      {"a bad status beside a known one", Filter{{}, {"pending", std::string("x\0", 2)}, std::nullopt}, {b}},
  };
  // Inside this loop `c` is the case and hides the job id of that name. The result is asserted
  // before ids() dereferences it.
  for (const auto& c : cases) {
    auto got = store_->ListJobs(ctx_, c.filter);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(ids(got), c.want) << c.name;
  }
  EXPECT_EQ(ids(store_->DriveMigrationJobs(ctx_)), (std::vector<Uuid>{b, d}));  // oldest first
  // Job d is on the same drive but has succeeded, so it is not in flight.
  EXPECT_EQ(ids(store_->RunningInFlight(ctx_, other)), (std::vector<Uuid>{c}));
  // Only b is both a migration and pending. Job a, an update in progress, must keep its status.
  ASSERT_TRUE(store_->SettlePendingMigration(ctx_, "failed", "ACL_BUSY"));
  EXPECT_EQ(store_->GetJob(ctx_, b)->status, "failed");
  EXPECT_EQ(store_->GetJob(ctx_, b)->error_code, "ACL_BUSY");
  EXPECT_EQ(store_->GetJob(ctx_, a)->status, "in-progress");
}

TEST_F(ACLStoreTest, AFailedReplaceOfMigrationJobsKeepsTheOldRows) {
  const Uuid old = Create(NewJob(kJobDriveMigration, kStatusSucceeded));
  // Must stay equal to the id written in the trigger below, which refuses the row of this drive
  // alone.
  const Uuid bad = *tvorm::ParseUuid("66666666-6666-4666-8666-666666666666");
  ExecScript(
      "CREATE FUNCTION acl_jobs_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.drive_id = '66666666-6666-4666-8666-666666666666' THEN RAISE EXCEPTION 'refused by test'; END IF; "
      "RETURN NEW; END $$; CREATE TRIGGER acl_jobs_refuse BEFORE INSERT ON acl_jobs FOR EACH ROW EXECUTE FUNCTION "
      "acl_jobs_refuse();");
  // The first job is acceptable and the second is refused, so the replacement fails with part of
  // its work valid; neither the removal of the old row nor the first new job may remain.
  std::vector<Job> jobs{NewJob(kJobDriveMigration, kStatusPending), NewJob(kJobDriveMigration, kStatusPending, bad)};
  auto st = store_->ReplaceMigrationJobs(ctx_, jobs);
  // Dropped before any assertion: a fatal one leaves the test at once, and SetUp does not remove
  // the trigger or its function, so they would stay in the database.
  ExecScript("DROP TRIGGER acl_jobs_refuse ON acl_jobs; DROP FUNCTION acl_jobs_refuse();");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrCode(st.error(), kInternal));
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("replace migration create error: "));
  EXPECT_EQ(jobs[0].id, Uuid{});  // no id for a row that is not there
  auto left = store_->DriveMigrationJobs(ctx_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, old);

  std::vector<Job> fresh{NewJob(kJobDriveMigration, kStatusPending), NewJob(kJobDriveMigration, kStatusSkipped)};
  ASSERT_TRUE(store_->ReplaceMigrationJobs(ctx_, fresh));
  left = store_->DriveMigrationJobs(ctx_);
  ASSERT_EQ(left->size(), 2u);
  // On success the ids are written back into the caller's vector, unlike after the failure above.
  EXPECT_NE(fresh[0].id, Uuid{});
  EXPECT_FALSE(store_->GetJob(ctx_, old));
}

TEST_F(ACLStoreTest, DriveFiltersOfTheService) {
  Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool-1', 1, 'raid1')");
  struct D {
    std::string name, type, status;
    bool nfs;
    std::string pool, acl_type;
    bool projected;
    bool active;     // in ActiveSharedDrives
    bool candidate;  // in MigrationCandidates
  };
  // The rows mostly differ from "active" in one property, so a failure points at one condition. An
  // active drive is shared, has status active, is not NFS-isolated, and has either no pool or a
  // pool that exists. A candidate is shared, not NFS-isolated, not being deleted and not yet
  // projected; its pool plays no part, so "pool-gone" with "pool-9" is a candidate without being
  // active, and so is "deactivated".
  const std::vector<D> drives{
      {"active", "shared", "active", false, "pool-1", "rbac", false, true, true},
      {"acl", "shared", "active", false, "pool-1", "acl", true, true, false},
      {"no-pool", "shared", "active", false, "", "rbac", false, true, true},
      {"pool-gone", "shared", "active", false, "pool-9", "rbac", false, false, true},
      {"deactivated", "shared", "deactivated", false, "pool-1", "rbac", false, false, true},
      {"projected", "shared", "active", false, "pool-1", "rbac", true, true, false},
      {"nfs", "shared", "active", true, "pool-1", "rbac", false, false, false},
      {"usb", "usb", "active", false, "pool-1", "rbac", false, false, false},
      {"deleting", "shared", "deleting", false, "pool-1", "rbac", false, false, false},
  };
  std::map<std::string, Uuid> ids;
  for (const auto& d : drives) {
    ids[d.name] = tvorm::NewUuid();
    Drive(ids[d.name], d.name, d.type, d.status, d.nfs, d.pool, d.acl_type, d.projected);
  }
  auto active = store_->ActiveSharedDrives(ctx_);
  ASSERT_TRUE(active) << active.error().message();
  std::map<std::string, bool> got_active;
  // Keyed by name, so presence in the map means the drive was listed and the value is its ACL
  // mode.
  for (const auto& a : *active) got_active[a.name] = a.acl_mode;
  auto candidates = store_->MigrationCandidates(ctx_);
  ASSERT_TRUE(candidates);
  std::set<Uuid> got_candidates;
  for (const auto& c : *candidates) got_candidates.insert(c.id);
  for (const auto& d : drives) {
    EXPECT_EQ(got_active.contains(d.name), d.active) << d.name;
    if (d.active) {
      // The mode follows acl_type and not the stamp: "projected" has a stamp but is still of type
      // "rbac", so it must read false.
      EXPECT_EQ(got_active[d.name], d.acl_type == "acl") << d.name;
    }
    EXPECT_EQ(got_candidates.contains(ids[d.name]), d.candidate) << d.name;
  }
  // The lookup by name leaves out an NFS-isolated drive and reports it as an empty optional, not
  // as an error, but it still finds a deactivated one.
  EXPECT_THAT(store_->SharedDriveIDByName(ctx_, "nfs"), IsOkAndHolds(std::optional<Uuid>()));
  EXPECT_THAT(store_->SharedDriveIDByName(ctx_, "deactivated"), IsOkAndHolds(std::optional<Uuid>(ids["deactivated"])));

  auto drive = store_->SharedDriveByID(ctx_, ids["acl"]);
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->name, "acl");
  EXPECT_EQ(drive->acl_type, "acl");
  EXPECT_TRUE(drive->rbac_projected_at);
  EXPECT_THAT(store_->SharedDriveByID(ctx_, tvorm::NewUuid()), ErrorIs(kNotFound));

  // Stamping also switches the type from "rbac" to "acl". Clearing removes the stamp but leaves
  // the type, so this drive still counts in the reset below, as does "projected", which has only
  // the stamp.
  ASSERT_TRUE(store_->StampProjected(ctx_, ids["active"]));
  EXPECT_EQ(store_->SharedDriveByID(ctx_, ids["active"])->acl_type, "acl");
  ASSERT_TRUE(store_->ClearProjected(ctx_, ids["active"]));
  EXPECT_FALSE(store_->SharedDriveByID(ctx_, ids["active"])->rbac_projected_at);
  // acl, active (acl type), projected: three rows go back to roles.
  EXPECT_THAT(store_->ResetMigrationState(ctx_), IsOkAndHolds(3));
  // Nothing is left to reset, so the count is of rows changed and not of rows looked at.
  EXPECT_THAT(store_->ResetMigrationState(ctx_), IsOkAndHolds(0));

  // A migration in progress for this drive is what makes the second flag of DriveACLMode true.
  const Job mig = [&] {
    Job j = NewJob(kJobDriveMigration, kStatusInProgress, ids["acl"]);
    return j;
  }();
  Create(mig);
  // DriveACLMode runs on a handle given by the caller and not through the store, so the test takes
  // a connection of its own.
  auto conn = Db()->Acquire(ctx_);
  ASSERT_TRUE(conn);
  auto mode = DriveACLMode(*conn, ids["acl"]);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (std::pair<bool, bool>{false, true}));  // reset above
  // An unknown drive must fail rather than read as a drive with both flags off.
  EXPECT_FALSE(DriveACLMode(*conn, tvorm::NewUuid()));
}

TEST_F(ACLStoreTest, SwitchesUsersAndGroups) {
  EXPECT_THAT(store_->ServiceEnabled(ctx_), IsOkAndHolds(false));  // no row: off
  // The row must carry the id of model::kACLService for the switch to be found.
  Exec("INSERT INTO services (id, name, enable) VALUES ($1, 'acl', true)", tvorm::ToString(model::kACLService.id));
  EXPECT_THAT(store_->ServiceEnabled(ctx_), IsOkAndHolds(true));
  EXPECT_THAT(store_->EnabledByDefault(ctx_), IsOkAndHolds(false));
  ASSERT_TRUE(store_->MarkEnabledByDefault(ctx_));
  EXPECT_THAT(store_->EnabledByDefault(ctx_), IsOkAndHolds(true));

  Exec("INSERT INTO users (id, username) VALUES ($1, 'alice')", tvorm::ToString(kUser));
  EXPECT_THAT(store_->UserIDByUsername(ctx_, "alice"), IsOkAndHolds(std::optional<Uuid>(kUser)));
  // The name is a bound parameter and is compared as one text, so the quotes do not change the
  // query and no user matches.
  EXPECT_THAT(store_->UserIDByUsername(ctx_, "alice' OR '1'='1"), IsOkAndHolds(std::optional<Uuid>()));
  EXPECT_THAT(store_->UsernameByID(ctx_, kUser), IsOkAndHolds(std::string("alice")));
  // A lookup by id treats a missing user as an error, while the lookup by name above gives an
  // empty optional.
  auto missing = store_->UsernameByID(ctx_, tvorm::NewUuid());
  EXPECT_THAT(missing, ErrorIs(kNotFound));
  EXPECT_EQ(missing.error().message(), "user not found");
  EXPECT_THAT(store_->IsManager(ctx_, kUser), IsOkAndHolds(false));
  // Being a manager is decided by this membership row; the same user was not one just before.
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1, $2)", tvorm::ToString(model::kManagerGroupID),
       tvorm::ToString(kUser));
  EXPECT_THAT(store_->IsManager(ctx_, kUser), IsOkAndHolds(true));

  const Uuid g = tvorm::NewUuid();
  Exec("INSERT INTO group_rids (group_id, rid) VALUES ($1, 100000007)", tvorm::ToString(g));
  EXPECT_THAT(store_->GroupIDByRID(ctx_, 100000007), IsOkAndHolds(std::optional<Uuid>(g)));
  EXPECT_THAT(store_->GroupIDByRID(ctx_, 100000008), IsOkAndHolds(std::optional<Uuid>()));
  EXPECT_THAT(store_->GroupRID(ctx_, g), IsOkAndHolds(std::optional<std::uint32_t>(100000007)));
  // A group without a RID is left out of the result, so two ids give one RID and no error.
  EXPECT_THAT(store_->GroupRIDs(ctx_, {tvorm::ToString(g), tvorm::ToString(tvorm::NewUuid())}),
              IsOkAndHolds(std::vector<std::uint32_t>{100000007}));
  EXPECT_THAT(store_->GroupRIDs(ctx_, {}), IsOkAndHolds(std::vector<std::uint32_t>{}));
}

}  // namespace
}  // namespace tavix::acl::db
