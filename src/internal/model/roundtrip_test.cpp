// Every table of the shared models: a record written and read back holds what was written.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <functional>

#include <boost/json/parse.hpp>

#include "internal/model/encryption.h"
#include "internal/model/file_sharing.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/nfs.h"
#include "internal/model/notification.h"
#include "internal/model/records.h"
#include "internal/model/remote_backup.h"
#include "internal/model/service.h"
#include "internal/model/shared_drive.h"
#include "internal/model/snapshot.h"
#include "internal/model/user.h"
#include "internal/model/worm.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {
namespace {

using namespace std::chrono;

// Writes records to a migrated database and checks that what comes back matches what went in.
// RoundTrip is the core: it inserts, finds, then hands a copy taken before the insert to
// ExpectStoredEqual, which compares encoded columns, and to ExpectNullsAsWritten, which asks the
// database itself about NULLs. Each test opens one transaction and passes it to the helpers, so
// rows written early in a test are visible to its later steps, and nothing is committed.
// RunLeavesDefaultNullColumnsNull takes run records further, through insert, fill and clear, and
// the last test covers upserts.
class RoundTripTest : public modeltest::MigratedTest {};

// Compares the stored columns of two records (the update time is set again on every write).
template <typename T>
void ExpectStoredEqual(const tvorm::Table<T>& table, const T& want, const T& got) {
  // Works on the encoded parameters instead of the C++ members, so T needs no operator== and a
  // failure can name the column and show both texts.
  for (const auto& c : table.columns()) {
    if (c.Has(tvorm::kReadOnly) || c.Has(tvorm::kQueryOnly) || c.name == "updated_at") continue;
    // Only a zero value is skipped: `want` was copied before the insert and can't hold what the
    // database filled in. A value the test set itself in such a column is still compared.
    if (c.Has(tvorm::kDbDefault) && c.is_zero(want)) continue;  // drawn by the database
    // Encoded text is optional, and no text stands for SQL NULL. Two NULLs are therefore equal
    // below, while NULL against an empty string differs and is reported.
    auto a = c.encode(want), b = c.encode(got);
    ASSERT_TRUE(a && b) << table.name() << "." << c.name;
    const auto &ta = a->text(), &tb = b->text();
    if (ta == tb) continue;
    if (ta && tb) {
      // jsonb keeps its own key order and spacing.
      boost::system::error_code ea, eb;
      // Both texts must parse before the parsed values count, and objects compare without regard
      // to key order: {"a":1,"b":2} equals {"b": 2, "a": 1}. Plain text such as abc against abd
      // sets the error codes and falls through to the failure.
      auto ja = boost::json::parse(*ta, ea), jb = boost::json::parse(*tb, eb);
      if (!ea && !eb && ja == jb) continue;
    }
    // Does not return, so one run lists each differing column of the record.
    ADD_FAILURE() << table.name() << "." << c.name << ": wrote " << ta.value_or("NULL") << ", read " << tb.value_or("NULL");
  }
}

// Every column the record writes as NULL is NULL in the table, and every other one is not.
template <typename T, typename... Args>
void ExpectNullsAsWritten(db::Querier& q, const tvorm::Table<T>& table, const T& want, std::string_view where,
                          const Args&... args) {
  std::string sql;
  // Kept in the order of the SELECT list, so result field i belongs to checked[i] even though
  // skipped columns leave gaps in table.columns().
  std::vector<const tvorm::Column<T>*> checked;
  for (const auto& c : table.columns()) {
    // Columns with a database default are left out here even when the record sets them, unlike in
    // ExpectStoredEqual: the stored value may come from the default, so the record alone can't
    // tell whether NULL is expected.
    if (c.Has(tvorm::kReadOnly) || c.Has(tvorm::kQueryOnly) || c.Has(tvorm::kDbDefault)) continue;
    if (c.name == "created_at" || c.name == "updated_at") continue;  // set by the hooks
    // The first column opens the statement and later ones add a comma. For columns a and b,
    // quoting aside, this gives SELECT a IS NULL, b IS NULL.
    sql += (sql.empty() ? "SELECT " : ", ") + tvorm::Table<T>::Quote(c.name) + " IS NULL";
    checked.push_back(&c);
  }
  // With no column left, `sql` has not even a SELECT, so there is nothing to run.
  if (checked.empty()) return;
  sql += " FROM " + tvorm::Table<T>::Quote(table.name()) + " " + std::string(where);
  auto rows = q.Exec(sql, tvorm::Params(args...));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  for (std::size_t i = 0; i < checked.size(); ++i) {
    auto param = checked[i]->encode(want);
    ASSERT_TRUE(param);
    auto stored_null = (*rows)[0][i].Bool();
    // Checks that the field could be read as a boolean, not that it is true; its value is compared
    // next.
    ASSERT_TRUE(stored_null);
    // The right side is true when the record encodes NULL. Asking the database catches what
    // ExpectStoredEqual can miss: if NULL and an empty value both decode to the same member value,
    // encoding that member again hides which one was stored.
    EXPECT_EQ(*stored_null, !param->text().has_value())
        << table.name() << "." << checked[i]->name << (*stored_null ? " is NULL" : " is not NULL");
  }
}

// `where` must match exactly one row visible to `q`. An empty string is enough while the table
// holds just this record; tests that add a second row or meet seeded ones narrow it. `rec` is a
// copy, so whatever the insert fills in does not reach the caller's object: a test that needs a
// key later sets it beforehand or reads it back from the table.
template <typename T, typename... Args>
void RoundTrip(db::Querier& q, const tvorm::Table<T>& table, T rec, std::string_view where, const Args&... args) {
  SCOPED_TRACE(table.name());
  // Types with this hook have it run before `want` is copied, so the values it fills in are part
  // of the expectation. For other types the branch is dropped at compile time.
  if constexpr (requires { rec.BeforeCreate(); }) {
    ASSERT_TRUE(rec.BeforeCreate());
  }
  // Has to stay between the hook and Insert: Insert is given the non-const `rec`, and comparing
  // with a record changed by the write would prove less.
  const T want = rec;
  auto st = tvorm::Insert(q, table, rec);
  ASSERT_TRUE(st) << st.error().message();
  auto got = tvorm::Find(q, table, where, args...);
  ASSERT_TRUE(got) << got.error().message();
  // Guards front() below and also catches a `where` that matches more than the new row.
  ASSERT_EQ(got->size(), 1u);
  ExpectStoredEqual(table, want, got->front());
  ExpectNullsAsWritten(q, table, want, where, args...);
}

// Comes to 2024-02-29 23:59:00.123456. The leap day and the fraction expose a conversion that
// miscounts days or drops microseconds, and six digits are as fine as PostgreSQL timestamps go, so
// nothing is rounded on the way in.
const Time kWhen = Time{sys_days{2024y / 2 / 29}} + hours{23} + minutes{59} + microseconds{123456};
// Has a single quote, double quotes, a comma and one backslash, which break SQL literals, JSON or
// array text when they are not escaped.
const std::string kTricky = "it's \"quoted\", with\\backslash";

TEST_F(RoundTripTest, UsersGroupsRolesAndProfiles) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  User u;
  u.id = tvorm::NewUuid();
  u.username = "ann";
  u.applied_policy_id = tvorm::NewUuid();
  u.must_change_password = true;
  u.quick_start = true;
  u.status = "active";
  u.ad_logon_name = kTricky;
  RoundTrip(*tx, UserTable(), u, "WHERE username = 'ann'");
  Group g;
  g.id = tvorm::NewUuid();
  g.name = kTricky;
  g.type = "custom";
  // kTricky is bound as $1 because its single quote would end a literal in the SQL text. RoundTrip
  // passes the same argument to both of its reads.
  RoundTrip(*tx, GroupTable(), g, "WHERE name = $1", kTricky);
  RoundTrip(*tx, GroupsUsersTable(), GroupsUsers{{kWhen, kWhen}, g.id, u.id}, "");
  RoundTrip(*tx, GroupsDrivesRolesTable(), GroupsDrivesRoles{{}, g.id, u.id, "usb", kViewerRoleID}, "");
  RoundTrip(*tx, GroupGidTable(), GroupGid{g.id, 100001, "staff"}, "");
  // The second row in this table, so an empty `where` would find two and fail the size check. It
  // also covers the optional name left unset.
  RoundTrip(*tx, GroupGidTable(), GroupGid{u.id, 100002, std::nullopt}, "WHERE gid = 100002");
  RoundTrip(*tx, GroupRidTable(), GroupRid{g.id, 513}, "");
  // The migrations seed roles of their own, so the read has to pick this one by name.
  RoundTrip(*tx, RoleTable(), Role{tvorm::NewUuid(), "custom"}, "WHERE name = 'custom'");
  Policy p = GenUserPolicy("p", -1);
  p.storage_pool_id = "pool-1";
  p.disabled_at = kWhen;
  RoundTrip(*tx, PolicyTable(), p, "WHERE id = $1", p.id);
  RoundTrip(*tx, PoliciesUsersTable(), PoliciesUsers{{}, p.id, u.id}, "");
  RoundTrip(*tx, PoliciesGroupsTable(), PoliciesGroups{{}, p.id, g.id}, "");
}

TEST_F(RoundTripTest, DrivesRetentionAndServices) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  SharedDrive d;
  d.id = tvorm::NewUuid();
  d.quota = -1;
  d.storage_pool_id = "pool";
  d.type = "usb";
  d.name = kTricky;
  d.on_disk_name = "disk";
  d.deactivated_at = kWhen;
  // 1ull << 62 is 4611686018427387904, far beyond 32 bits but still within a signed 64-bit
  // integer.
  d.usb = DriveUSBInfo{"S", "V", "exfat", 1ull << 62, "rw"};
  d.rbac_projected_at = kWhen;
  d.acl_type = "acl";
  // The two retentions cover both forms: the first holds a duration of 3 months, the second no
  // duration but the `forever` flag.
  d.worm = WormDriveConfig{"compliance", AutoWriteLock{"appendOnly", {.duration = WormDuration{3, "month"}}, {.forever = true}}};
  RoundTrip(*tx, SharedDriveTable(), d, "WHERE id = $1", d.id);
  // A drive without USB details, retention or projection: those columns are NULL and read
  // back absent.
  SharedDrive plain;
  plain.id = tvorm::NewUuid();
  plain.name = "plain";
  RoundTrip(*tx, SharedDriveTable(), plain, "WHERE id = $1", plain.id);
  RoundTrip(*tx, SharedDrivesUsersRolesTable(), SharedDrivesUsersRoles{{}, d.id, tvorm::NewUuid(), kOwnerRoleID}, "");
  // 1ll << 40 is 1099511627776; cut to 32 bits it would read back as 0. The last member stays
  // absent while the time before it is set.
  RoundTrip(*tx, WormFileTable(), WormFile{{}, d.id, 1ll << 40, "/a/b", "immutable", kWhen, std::nullopt}, "");
  RoundTrip(*tx, WormAncestorTable(), WormAncestor{d.id, 2, 1ll << 40, kWhen}, "");
  // The second time is an hour later, 00:59 on 1 March, so the two columns can't be swapped
  // unnoticed.
  RoundTrip(*tx, WormPendingTable(), WormPending{{}, d.id, 3, "/c", kWhen, kWhen + hours{1}}, "");
  RoundTrip(*tx, ServiceTable(), Service{kNFSService.id, "nfs", true}, "");
  RoundTrip(*tx, UsersServicesTable(), UsersServices{{}, tvorm::NewUuid(), kNFSService.id, true}, "");
  // A bare literal would deduce Args as a char array; the wrapper hands the queries a std::string.
  RoundTrip(*tx, RsyncServiceSettingsTable(), RsyncServiceSettings{tvorm::NewUuid(), "rsyncer"}, "WHERE username = $1",
            std::string("rsyncer"));
  RoundTrip(*tx, SambaRecycleMigrationFailureTable(), SambaRecycleMigrationFailure{{}, d.id, "shared"}, "");
  FileTypeStat stat;
  // Five different numbers reveal two swapped fields, and 1500 ms would lose half a second if it
  // were kept in whole seconds.
  stat.record = {{1, 2, 3, 4, 5}, {milliseconds{1500}}};
  RoundTrip(*tx, FileTypeStatTable(), stat, "");
}

TEST_F(RoundTripTest, SnapshotsAndBackups) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  PersonalDriveSnapshot ps;
  ps.id = tvorm::NewUuid();
  ps.name = kTricky;
  ps.locked = true;
  ps.user_id = tvorm::NewUuid();
  RoundTrip(*tx, PersonalDriveSnapshotTable(), ps, "");
  SharedDriveSnapshot ss;
  ss.id = tvorm::NewUuid();
  ss.name = "s";
  ss.worm = SnapshotWormConfig{
      .lock_kind = "immutable", .retention = WormRetention{.duration = WormDuration{1, "year"}}, .expires_at = kWhen};
  RoundTrip(*tx, SharedDriveSnapshotTable(), ss, "");
  PersonalDriveSnapshotSetting pset;
  pset.schedule = {30, "", "1,15,L", "00:00", "23:59", true};
  pset.paused = true;
  pset.max_snapshots = 64;
  pset.user_id = ps.user_id;
  RoundTrip(*tx, PersonalDriveSnapshotSettingTable(), pset, "");
  SharedDriveSnapshotSetting sset;
  // Only the drive is set, so the other columns go through with the values a new setting starts
  // with, in contrast to `pset` above.
  sset.shared_drive_id = tvorm::NewUuid();
  RoundTrip(*tx, SharedDriveSnapshotSettingTable(), sset, "");
  PersonalDriveSnapshotRun prun;
  prun.trigger = "manual";
  prun.status = "failed";
  // The second code contains a comma. If the list were joined with plain commas, these two entries
  // would read back as three: E_ONE, E and TWO.
  prun.error_codes = {{"E_ONE", "E,TWO"}};
  prun.started_at = kWhen;
  prun.user_id = ps.user_id;
  prun.snapshot_id = ps.id;
  RoundTrip(*tx, PersonalDriveSnapshotRunTable(), prun, "");
  // The sparse counterpart to `prun`: no times, snapshot or error codes are set.
  SharedDriveSnapshotRun srun;
  srun.status = "pending";
  srun.shared_drive_id = sset.shared_drive_id;
  RoundTrip(*tx, SharedDriveSnapshotRunTable(), srun, "");
  RoundTrip(*tx, PersonalDriveSnapshotRemovalTable(), PersonalDriveSnapshotRemoval{{ps.id}, ps.user_id}, "");
  RoundTrip(*tx, SharedDriveSnapshotRemovalTable(), SharedDriveSnapshotRemoval{{ss.id}, sset.shared_drive_id}, "");

  // A task's account must exist (the link is a foreign key).
  const Uuid account_id = tvorm::NewUuid();
  // Written in the same transaction as the task, so the foreign key check finds the account
  // without a commit. `account_id` is used again in task.remote.
  ASSERT_TRUE(tx->Query("INSERT INTO remote_backup_accounts (id, account, user_id, remote_type, remote_account, credential) "
                        "VALUES ($1, 'a', $2, 'googleDrive', 'a', 'sealed')",
                        tvorm::Bind(account_id), tvorm::Bind(tvorm::NewUuid())));
  RemoteBackupTask task;
  task.id = tvorm::NewUuid();
  task.name = kTricky;
  task.remote = {.type = "rsync",
                 .ip = "10.0.0.2",
                 .port = 873,
                 .username = "u",
                 .transport = "daemon",
                 .oauth2_account = "acc",
                 .account_id = account_id,
                 .encrypted_secret = "sealed"};
  task.schedule = {60, "*", "", "01:00", "02:00", true};
  // The comma and space inside the second path must not split it into two entries.
  task.source_dirs = {{"/mydrive/a", "/shared/b, c"}};
  task.bw_limit = 1024;
  // RoundTrip still expects one row, so Find must return a record whose deletion time is set
  // instead of filtering it out.
  task.deleted_at = kWhen;
  RoundTrip(*tx, RemoteBackupTaskTable(), task, "");
  RemoteBackupTaskRun run;
  run.task_id = task.id;
  run.status = "partially-successful";
  run.report = tvorm::Json{boost::json::parse(R"({"jobs":{"a":{"started":true,"success":false,"errorCodes":["E"]}}})")};
  RoundTrip(*tx, RemoteBackupTaskRunTable(), run, "");
  RoundTrip(*tx, RemoteBackupTavixDeviceTable(), RemoteBackupTavixDevice{"dev", "Name", "Model"}, "");
  RemoteBackupRestoration r;
  r.task_id = task.id;
  // This is 2^64 - 1, while a PostgreSQL bigint ends at 9223372036854775807. Passing through a
  // signed 64-bit type would turn it into -1.
  r.source_version_id = 18446744073709551615ull;
  r.source_snapshot_id = tvorm::NewUuid();
  r.scope_type = "items";
  r.scope_json = {R"({"items": ["/a"]})"};
  r.conflict_resolution = "skip";
  r.status = "inProgress";
  r.progress_total = 10;
  r.error_log_path = "/tmp/x.log";
  r.started_at = kWhen;
  RoundTrip(*tx, RemoteBackupRestorationTable(), r, "");
  RoundTrip(*tx, XQSStateTable(), XQSState{true, ""}, "");
}

// Which of the named columns of the row with this id are NULL, as "column=null|set" words.
std::string NullColumns(db::Querier& q, std::string_view table, const std::vector<std::string>& columns, Uuid id) {
  // Table and column names go into the statement as they are, without the Quote call used in
  // ExpectNullsAsWritten, so callers must pass plain identifiers.
  std::string sql;
  for (const auto& c : columns) sql += (sql.empty() ? "SELECT " : ", ") + c + " IS NULL";
  sql += " FROM " + std::string(table) + " WHERE id = $1";
  auto rows = q.Exec(sql, tvorm::Params(id));
  // A failure is returned as text: it can't equal the expected words, so the caller's EXPECT_EQ
  // fails and shows the reason.
  if (!rows) return rows.error().message();
  if (rows->size() != 1) return "no row";
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // With started_at NULL and finished_at filled, the result is "started_at=null
    // finished_at=set".
    out += (out.empty() ? "" : " ") + columns[i] + ((*rows)[0][i].Bool().value_or(false) ? "=null" : "=set");
  }
  return out;
}

// A run starts without start, end or snapshot: those columns stay NULL until set, read
// back as the zero values, and return to NULL when a save clears them.
template <typename R>
void RunLeavesDefaultNullColumnsNull(db::Querier& q, const tvorm::Table<R>& table, R run, const std::vector<std::string>& columns,
                                     std::function<void(R&)> fill, std::function<void(R&)> clear) {
  SCOPED_TRACE(table.name());
  // Builds what NullColumns returns when all the columns share one state, with the same order and
  // spacing, so a plain string comparison shows which column is off.
  auto words = [&](std::string_view state) {
    std::string out;
    for (const auto& c : columns) out += (out.empty() ? "" : " ") + c + "=" + std::string(state);
    return out;
  };
  // The callers set no id, so after this call `run` itself has to carry the key that the lookups
  // below use.
  ASSERT_TRUE(tvorm::Insert(q, table, run));
  EXPECT_EQ(NullColumns(q, table.name(), columns, run.id), words("null"));
  auto fresh = tvorm::First(q, table, "WHERE id = $1", run.id);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(tvorm::IsZero(fresh->started_at));
  EXPECT_TRUE(tvorm::IsZero(fresh->finished_at));

  // Changes the record just read, not `run`, so Save is tried on a record that came from the
  // database.
  fill(*fresh);
  ASSERT_TRUE(tvorm::Save(q, table, *fresh));
  EXPECT_EQ(NullColumns(q, table.name(), columns, run.id), words("set"));
  auto filled = tvorm::First(q, table, "WHERE id = $1", run.id);
  ASSERT_TRUE(filled);
  // Only the times are compared by value, because the backup run is used without a snapshot
  // column; where snapshot_id is listed, the NULL check above covers it.
  EXPECT_EQ(filled->started_at, fresh->started_at);
  EXPECT_EQ(filled->finished_at, fresh->finished_at);

  // The zero values must be written as NULL. An update that left zero fields out, or stored the
  // zero time as a real timestamp, would leave the columns set and fail the last check.
  clear(*filled);
  ASSERT_TRUE(tvorm::Save(q, table, *filled));
  EXPECT_EQ(NullColumns(q, table.name(), columns, run.id), words("null"));
}

TEST_F(RoundTripTest, RunsLeaveDefaultNullColumnsNull) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  const Uuid snapshot = tvorm::NewUuid();
  PersonalDriveSnapshotRun personal;
  personal.status = "pending";
  personal.user_id = tvorm::NewUuid();
  // The record type is spelled out because R can't be deduced from a lambda passed as
  // std::function; once it is given, the lambdas convert.
  RunLeavesDefaultNullColumnsNull<PersonalDriveSnapshotRun>(
      *tx, PersonalDriveSnapshotRunTable(), personal, {"started_at", "finished_at", "snapshot_id"},
      [&](auto& r) { r.started_at = kWhen, r.finished_at = kWhen + hours{1}, r.snapshot_id = snapshot; },
      [](auto& r) { r.started_at = r.finished_at = kZeroTime, r.snapshot_id = tvorm::kNilUuid; });
  SharedDriveSnapshotRun shared;
  shared.status = "pending";
  shared.shared_drive_id = tvorm::NewUuid();
  RunLeavesDefaultNullColumnsNull<SharedDriveSnapshotRun>(
      *tx, SharedDriveSnapshotRunTable(), shared, {"started_at", "finished_at", "snapshot_id"},
      [&](auto& r) { r.started_at = kWhen, r.finished_at = kWhen + hours{1}, r.snapshot_id = snapshot; },
      [](auto& r) { r.started_at = r.finished_at = kZeroTime, r.snapshot_id = tvorm::kNilUuid; });
  RemoteBackupTaskRun backup;
  backup.status = "pending";
  backup.task_id = tvorm::NewUuid();
  RunLeavesDefaultNullColumnsNull<RemoteBackupTaskRun>(
      *tx, RemoteBackupTaskRunTable(), backup, {"started_at", "finished_at"},
      [](auto& r) { r.started_at = kWhen, r.finished_at = kWhen + hours{1}; },
      [](auto& r) { r.started_at = r.finished_at = kZeroTime; });
}

TEST_F(RoundTripTest, SharingNfsEncryptionAndSystemRecords) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  FileSharing link;
  link.token = "tok";
  link.type = "users-only";
  link.expires_at = kWhen;
  link.access_limit = 3;
  link.password = "$argon2id$...";
  link.created_by = tvorm::NewUuid();
  link.storage_profile_id = tvorm::NewUuid();
  link.resource_path = "/a b/c";
  link.upload_enabled = true;
  // 1ll << 33 is 8589934592, which needs more than 32 bits.
  link.max_upload_file_size = 1ll << 33;
  link.size_limit_mode = "custom";
  RoundTrip(*tx, FileSharingTable(), link, "");
  // RoundTrip stored a copy of `link`, so the id has to be read from the table before a user can
  // be attached to it.
  auto ids = tvorm::Pluck<Uuid>(*tx, "SELECT id FROM file_sharings");
  ASSERT_TRUE(ids);
  RoundTrip(*tx, FileSharingUserTable(), FileSharingUser{ids->front(), tvorm::NewUuid()}, "");
  RoundTrip(*tx, FileSharingSettingsTable(), FileSharingSettings{true, true}, "");

  RoundTrip(*tx, NFSSettingsRowTable(), NFSSettingsRow{true, "4.1", "example.org"}, "");
  RoundTrip(*tx, NFSClientTable(), NFSClient{"10.0.0.9", {{"E_RESOLVE_HOSTNAME_FAILED"}}}, "");
  // The options are held as JSON text. Building it from NFSRuleOptions keeps the keys equal to
  // those its own conversion writes, which a literal typed here might not.
  RoundTrip(*tx, NFSSharedDriveRuleTable(),
            NFSSharedDriveRule{{},
                               tvorm::NewUuid(),
                               "10.0.0.9",
                               {boost::json::serialize(boost::json::value_from(NFSRuleOptions{"rw", true, true}))},
                               {},
                               {}},
            "");

  PersonalDriveEncryption pe;
  pe.status = "encrypting";
  pe.error = {"E_X", JSONMap{boost::json::object{{"path", "/a"}}}};
  // This record keeps policy_id as text, hence the conversion; the failed migration below has a
  // Uuid member of the same name.
  pe.policy_id = tvorm::ToString(tvorm::NewUuid());
  RoundTrip(*tx, PersonalDriveEncryptionTable(), pe, "");
  SharedDriveEncryption se;
  se.status = "encrypted";
  se.shared_drive_id = "d";
  RoundTrip(*tx, SharedDriveEncryptionTable(), se, "");
  EncryptedPersonalDriveFailedMigration pf;
  pf.policy_id = tvorm::NewUuid();
  pf.error_code = "E";
  RoundTrip(*tx, EncryptedPersonalDriveFailedMigrationTable(), pf, "");
  EncryptedSharedDriveFailedMigration sf;
  sf.shared_drive_id = tvorm::NewUuid();
  RoundTrip(*tx, EncryptedSharedDriveFailedMigrationTable(), sf, "");
  DriveSecret secret;
  secret.id = tvorm::NewUuid();
  // The zero bytes would cut the value short if it were handled as a C string, and 0xfe never
  // occurs in valid UTF-8, so the message survives only as binary.
  secret.message = {std::byte{0}, std::byte{1}, std::byte{0}, std::byte{0xfe}};
  // The schema seeds the shared backup account's row; the round trip reads its own.
  RoundTrip(*tx, DriveSecretTable(), secret, "WHERE id = $1", secret.id);
  RoundTrip(*tx, ShadowUserSecretTable(), ShadowUserSecret{{}, tvorm::NewUuid(), secret.id}, "");
  // The schema seeds the one schedule row; the round trip writes its own.
  ASSERT_TRUE(tx->Exec("DELETE FROM encrypted_drive_migration_schedules", {}));
  RoundTrip(*tx, EncryptedDriveMigrationScheduleTable(), EncryptedDriveMigrationSchedule{true}, "");

  DataScrubbingConfig scrub;
  scrub.pool_id = "pool";
  scrub.schedule = {true, 3, "1,L", "2024-01-01", "03:00"};
  RoundTrip(*tx, DataScrubbingConfigTable(), scrub, "");
  ZFSDeduplicationRatioEstimation est{.id = "task",
                                      .drive_id = "drive",
                                      .status = "running",
                                      .finished_at = kWhen,
                                      .estimated_savings = 1 << 20,
                                      .deduplication_ratio = 1.25};
  RoundTrip(*tx, ZFSDeduplicationRatioEstimationTable(), est, "");
  Cleanup cleanup;
  cleanup.finished_at = kWhen;
  RoundTrip(*tx, CleanupTable(), cleanup, "");
  SystemRestoreResult restore;
  restore.is_success = true;
  restore.error_message = kTricky;
  RoundTrip(*tx, SystemRestoreResultTable(), restore, "");
  RoundTrip(*tx, StorageTable(), Storage{{}, "storage-1"}, "");
  // 1.5, 2.25 and 0.125 are exact in binary, so rounding can't upset the comparison of encoded
  // texts.
  RoundTrip(*tx, IOStatTable(), IOStat{1.5, 2.25, kWhen, 100, 0.125}, "");
  SysLog log;
  log.category = "storage";
  log.event = tvorm::Json{boost::json::parse(R"({"type":"storagePoolFailed","data":{"pool":"p"}})")};
  log.template_revision = 2;
  log.message = kTricky;
  RoundTrip(*tx, SysLogTable(), log, "");
  RoundTrip(*tx, SysLogTemplateTable(), SysLogTemplate{"storagePoolFailed", "Pool {pool} failed", 2}, "");
  RoundTrip(*tx, SysLogKeywordTable(), SysLogKeyword{"pool"}, "");
  RoundTrip(*tx, OngoingAlertTable(), OngoingAlert{"ad-smb-setup-notified", kWhen}, "");
  // The boolean column is the condition itself, so only a row that holds true is found.
  RoundTrip(*tx, PreferenceTable(), Preference{true}, "WHERE show_hidden_files");
  RoundTrip(*tx, AnalyticsDriveRecordTable(), AnalyticsDriveRecord{{boost::json::parse(R"({"failures":2})")}}, "");
  RoundTrip(*tx, ConnectionTable(), Connection{{boost::json::parse(R"({"smb":1})")}}, "");
  auto notif = UserNotificationConfig::Default(tvorm::NewUuid());
  notif.sets[55] = 3;
  RoundTrip(*tx, UserNotificationConfigTable(), notif, "");
}

// A second upsert with the same policy_id must change the existing row and not add one. `again`
// carries no error, so E_OLD survives only if the update keeps to the listed columns.
TEST_F(RoundTripTest, EncryptionStateUpsertsOnTheDriveKey) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  PersonalDriveEncryption first;
  first.status = "encrypting";
  first.error = {"E_OLD", JSONMap{boost::json::object{{"k", 1}}}};
  first.policy_id = "p1";
  // The first list names the key that decides whether a row exists, the second the columns an
  // existing row takes over. No row for p1 exists yet, so this call inserts.
  ASSERT_TRUE(tvorm::Upsert(*tx, PersonalDriveEncryptionTable(), first, {"policy_id"}, {"status", "updated_at"}));
  PersonalDriveEncryption again;
  again.status = "encrypted";
  again.policy_id = "p1";
  ASSERT_TRUE(tvorm::Upsert(*tx, PersonalDriveEncryptionTable(), again, {"policy_id"}, {"status", "updated_at"}));
  auto rows = tvorm::Find(*tx, PersonalDriveEncryptionTable(), "WHERE policy_id = 'p1'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row must keep the id of the first write, although `again` is a separate record.
  EXPECT_EQ(rows->front().id, first.id);
  EXPECT_EQ(rows->front().status, "encrypted");
  EXPECT_EQ(rows->front().error.code, "E_OLD") << "only the status changes";
}

}  // namespace
}  // namespace tavix::model
