/*
 * Checks how remote-backup records are rendered, joined with related rows and kept in the
 * database. The plain tests build objects in memory and look at derived values and JSON. The
 * database tests each open a transaction on a migrated schema, insert rows, then read them back
 * through the table helpers, which also load the creator, the peer console and the newest run. The
 * credential test depends on a process-wide cryptor, so it runs first without one, then registers
 * a fake, and the fixture clears it afterwards.
 */
#include "internal/model/remote_backup.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include <boost/json/serialize.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/counting_querier.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {
namespace {

using namespace std::chrono;

// Seals by prefixing; opens only what it sealed.
class FakeCryptor : public AccountCredentialCryptor {
 public:
  pellix::Result<std::string> Encrypt(std::string_view text) override { return "sealed:" + std::string(text); }
  pellix::Result<std::string> Decrypt(std::string_view text) override {
    // Empty input gets its own message, apart from the one for a missing prefix, so a test can
    // tell that an empty stored value reached this point.
    if (text.empty()) return pellix::Failf("empty secret");
    if (!text.starts_with("sealed:")) return pellix::Failf("decrypt secret failed");
    // The prefix is 7 characters long, so "sealed:token" opens to "token". The two must change
    // together.
    return std::string(text.substr(7));
  }
};

// Builds an unsaved task. The name carries a fresh UUID, so tasks differ unless the caller renames
// them; user, schedule and device stay at their defaults.
RemoteBackupTask Task(std::string type, std::string dest) {
  RemoteBackupTask t;
  t.name = "task-" + tvorm::ToString(tvorm::NewUuid());
  t.remote.type = std::move(type);
  t.destination_dir = std::move(dest);
  return t;
}

TEST(RemoteBackup, DestinationRules) {
  struct Case {
    std::string type, dest, health;
  } cases[] = {
      {"s3", "bucket/path/x", "bucket"}, {"s3", "bucket", "bucket"}, {"b2", "b/", "b"}, {"wasabi", "w/a", "w"},
      {"smb", "share/a/b", "share/a/b"},
  };
  // Object stores are probed at the part before the first slash, so "bucket/path/x" gives "bucket"
  // and "b/" gives "b". An smb destination keeps its whole path.
  for (const auto& c : cases) EXPECT_EQ(Task(c.type, c.dest).RemoteDirForHealthCheck(), c.health) << c.type << c.dest;

  auto rsync = Task("rsync", "d");
  rsync.remote.transport = "sshPath";
  // The "sshPath" transport is shown to clients as plain "ssh"; the stored field is a separate
  // value.
  EXPECT_EQ(rsync.RemoteMap().at("transport").as_string(), "ssh");
  auto smb = Task("smb", "d");
  // Two kinds of absence matter here: for smb the transport key is left out altogether, while
  // deviceId stays present with a null value.
  EXPECT_FALSE(smb.RemoteMap().contains("transport"));
  EXPECT_TRUE(smb.RemoteMap().at("deviceId").is_null());

  auto xqs = Task("xqs", "d");
  xqs.schedule.enable = true;
  xqs.xqs_inheritance_pending = true;
  // While inheritance is pending, the rendering reports the schedule as disabled, but the field
  // itself must stay true so that the setting reappears once the flag is cleared.
  EXPECT_FALSE(xqs.ToDetail()->as_object().at("schedule").as_object().at("enable").as_bool());
  EXPECT_TRUE(xqs.schedule.enable);
  xqs.xqs_inheritance_pending = false;
  EXPECT_TRUE(xqs.ToDetail()->as_object().at("schedule").as_object().at("enable").as_bool());

  RemoteBackupTask sched;
  EXPECT_FALSE(sched.HasRecurringSchedule());
  // A month-day entry alone is enough to count as recurring; no other schedule field is set here.
  sched.schedule.monthdays = "L";
  EXPECT_TRUE(sched.HasRecurringSchedule());

  EXPECT_EQ(SMBServerConfig{.tavix_device_id = "x"}.ServerType(), "knav");
  EXPECT_EQ(SMBServerConfig{}.ServerType(), "smb");
  EXPECT_EQ(OAuth2ServerConfig{.type = "googledrive"}.ServerType(), "googleDrive");
  EXPECT_EQ(OAuth2ServerConfig{.type = "box"}.ServerType(), "unknown");
  // 1500 ms is 1.5 s, which Boost.JSON writes as a double in exponent form.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(DurationSec{milliseconds{1500}})), "1.5E0");
}

TEST(RemoteBackup, RunObject) {
  EXPECT_TRUE(FormatLastTaskRun(std::nullopt).is_null());
  RemoteBackupTaskRun run;
  run.status = "in-progress";
  run.progress = RemoteBackupTaskRunProgress{.eta = std::nullopt, .progress = 0.5};
  // An unknown eta becomes null, whereas an empty item list drops its key. Without a report
  // errorCodes is null, and a run that is not a deletion has no deletedAt.
  auto o = FormatLastTaskRun(run).as_object();
  EXPECT_EQ(o.at("progress").as_double(), 0.5);
  EXPECT_TRUE(o.at("eta").is_null());
  EXPECT_FALSE(o.contains("currentItems"));
  EXPECT_TRUE(o.at("errorCodes").is_null());
  EXPECT_FALSE(o.contains("deletedAt"));
}

class RemoteBackupDbTest : public modeltest::MigratedTest {
 protected:
  // The cryptor outlives a test, so leaving it registered would break the check that an insert
  // without one fails, depending on test order.
  void TearDown() override { SetAccountCredentialCryptor(nullptr); }
};

TEST_F(RemoteBackupDbTest, TaskLoadsCreatorDeviceAndNewestRun) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  User creator;
  creator.username = "ann";
  creator.status = "deactivated";
  ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), creator));
  RemoteBackupTavixDevice dev{.id = "dev-1", .name = "Office", .model = "N4"};
  ASSERT_TRUE(tvorm::Insert(*tx, RemoteBackupTavixDeviceTable(), dev));

  auto task = Task("knav", "backups");
  task.user_id = creator.id;
  task.remote.tavix_device_id = "dev-1";
  // The comma, space and quotes in these paths must survive the trip through the array column
  // unchanged.
  task.source_dirs = {{"/mydrive/a,b", "/shared/x \"y\""}};
  ASSERT_TRUE(tvorm::Insert(*tx, RemoteBackupTaskTable(), task));
  ASSERT_TRUE(task.JoinData(*tx));
  EXPECT_FALSE(task.last_task_run);
  EXPECT_TRUE(task.ToDetail()->as_object().at("lastTaskRun").is_null());

  // The deletion run is deliberately the older one, at 3 hours against 1. A live task must
  // therefore pick "succeeded", and after deletion the choice must go by status and not just by
  // age.
  for (auto [status, age] : {std::pair{"deleted", 3}, std::pair{"succeeded", 1}}) {
    RemoteBackupTaskRun run;
    run.task_id = task.id;
    run.status = status;
    run.created_at = tvorm::Now() - hours{age};
    ASSERT_TRUE(tvorm::Insert(*tx, RemoteBackupTaskRunTable(), run));
  }
  // JoinData is not called here: the read itself has to fill in the joined fields.
  auto got = tvorm::First(*tx, RemoteBackupTaskTable(), "WHERE id = $1", task.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->source_dirs, task.source_dirs);
  EXPECT_EQ(got->remote.tavix_device_name, "Office");
  EXPECT_EQ(got->remote.tavix_device_model, "N4");
  EXPECT_TRUE(got->DoesUserExist());
  EXPECT_TRUE(got->IsUserDeactivated());
  ASSERT_TRUE(got->last_task_run);
  EXPECT_EQ(got->last_task_run->status, "succeeded");
  EXPECT_FALSE(got->storage_usage);

  // A deleted task only shows its newest "deleted" run.
  ASSERT_TRUE(tvorm::Exec(*tx, "UPDATE remote_backup_tasks SET deleted_at = now(), storage_usage = 42 WHERE id = $1", task.id));
  // The usage was set by raw SQL because the model reads that column but never writes it.
  got = tvorm::First(*tx, RemoteBackupTaskTable(), "WHERE id = $1", task.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->last_task_run->status, "deleted");
  EXPECT_EQ(got->storage_usage, std::optional<std::int64_t>(42));
}

TEST_F(RemoteBackupDbTest, TaskListsJoinWithOneQueryPerRelation) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  User ann, bob;
  ann.username = "ann";
  bob.username = "bob";
  ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), ann));
  ASSERT_TRUE(tvorm::Insert(*tx, UserTable(), bob));
  RemoteBackupTavixDevice office{.id = "dev-1", .name = "Office", .model = "N4"};
  ASSERT_TRUE(tvorm::Insert(*tx, RemoteBackupTavixDeviceTable(), office));
  // Names start with a to e, so ordering by name returns tasks in table order and index i matches
  // on both sides. The rows cover a missing device row, an unknown user, a nil user and a deleted
  // task without runs.
  struct Case {
    std::string name;
    Uuid user;
    std::optional<std::string> device;
    bool deleted;
    std::vector<std::pair<std::string, int>> runs;  // status, age in hours
    std::string creator, device_name, last_run;
  } cases[] = {
      {"a-live", ann.id, "dev-1", false, {{"failed", 3}, {"succeeded", 1}}, "ann", "Office", "succeeded"},
      {"b-live-no-runs", bob.id, std::nullopt, false, {}, "bob", "", ""},
      {"c-deleted", ann.id, "dev-gone", true, {{"deleted", 5}, {"succeeded", 1}}, "ann", "", "deleted"},
      {"d-deleted-no-runs", tvorm::NewUuid(), std::nullopt, true, {}, "", "", "deleted"},
      {"e-no-creator", tvorm::kNilUuid, "dev-1", false, {{"in-progress", 0}}, "", "Office", "in-progress"},
  };
  for (const auto& c : cases) {
    auto task = Task("knav", c.name);
    task.name = c.name;
    task.user_id = c.user;
    task.remote.tavix_device_id = c.device;
    if (c.deleted) task.deleted_at = tvorm::Now();
    ASSERT_TRUE(tvorm::Insert(*tx, RemoteBackupTaskTable(), task));
    for (const auto& [status, age] : c.runs) {
      RemoteBackupTaskRun run;
      run.task_id = task.id;
      run.status = status;
      run.created_at = tvorm::Now() - hours{age};
      ASSERT_TRUE(tvorm::Insert(*tx, RemoteBackupTaskRunTable(), run));
    }
  }
  // Wrapped only after the inserts, so the count covers just the list read: one statement for the
  // tasks and one for each of three relations, however many tasks there are.
  pellix::testing::CountingQuerier counted(*tx);
  auto tasks = tvorm::Find(counted, RemoteBackupTaskTable(), "ORDER BY name");
  ASSERT_TRUE(tasks) << tasks.error().message();
  EXPECT_EQ(counted.statements, 4) << "tasks, creators, peer consoles, newest runs";
  ASSERT_EQ(tasks->size(), std::size(cases));
  for (std::size_t i = 0; i < tasks->size(); ++i) {
    const auto& got = (*tasks)[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.created_by.username, c.creator);
    EXPECT_EQ(got.remote.tavix_device_name, c.device_name);
    EXPECT_EQ(got.last_task_run ? got.last_task_run->status : "", c.last_run);
    // The same as joining the task on its own.
    RemoteBackupTask alone = got;
    // Joining a copy alone must agree with the batch result, which guards against rows being
    // matched to the wrong task.
    ASSERT_TRUE(alone.JoinData(*tx));
    EXPECT_EQ(alone.created_by.id, got.created_by.id);
    EXPECT_EQ(alone.remote, got.remote);
    EXPECT_EQ(alone.last_task_run.has_value(), got.last_task_run.has_value());
    if (alone.last_task_run && got.last_task_run) {
      EXPECT_EQ(alone.last_task_run->id, got.last_task_run->id);
    }
  }
}

TEST_F(RemoteBackupDbTest, DeletedTaskWithoutRunsAndMissingCreator) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  auto task = Task("smb", "x");
  task.user_id = tvorm::NewUuid();  // no such user
  task.deleted_at = tvorm::Now();
  ASSERT_TRUE(tvorm::Insert(*tx, RemoteBackupTaskTable(), task));
  auto got = tvorm::First(*tx, RemoteBackupTaskTable(), "WHERE id = $1", task.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->DoesUserExist());
  EXPECT_FALSE(got->IsUserDeactivated());
  auto o = got->ToDetail()->as_object();
  EXPECT_TRUE(o.at("createdBy").is_null());
  auto run = o.at("lastTaskRun").as_object();
  EXPECT_EQ(run.at("status").as_string(), "deleted");
  // With no stored run, one is made up from the deletion time: it supplies finishedAt and
  // deletedAt, the unknown times are null and the id is nil.
  EXPECT_EQ(run.at("finishedAt"), run.at("deletedAt"));
  EXPECT_EQ(run.at("deletedAt").as_string(), FormatRFC3339(*task.deleted_at));
  EXPECT_TRUE(run.at("createdAt").is_null());
  EXPECT_TRUE(run.at("startedAt").is_null());
  EXPECT_EQ(run.at("id").as_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(run.at("report").is_null());
}

TEST_F(RemoteBackupDbTest, AccountCredentialsAreEncryptedAtRest) {
  auto tx = Db()->Begin(pellix::Context::Background());
  ASSERT_TRUE(tx);
  RemoteBackupAccount acc;
  acc.account = "me@cloud";
  acc.user_id = tvorm::NewUuid();
  acc.remote_type = "googleDrive";
  acc.remote_account = "id-1";
  acc.credential.text = "token";
  auto st = tvorm::Insert(*tx, RemoteBackupAccountTable(), acc);
  ASSERT_FALSE(st);
  // The credential cannot be encoded without a cryptor. The transaction stays usable, as the next
  // insert shows without any savepoint.
  EXPECT_TRUE(pellix::Is(st.error(), kCryptorNotInitialized));

  SetAccountCredentialCryptor(std::make_shared<FakeCryptor>());
  ASSERT_TRUE(tvorm::Insert(*tx, RemoteBackupAccountTable(), acc));
  // Selects the bare column as a string, which skips decryption and shows what is really stored.
  auto stored = tvorm::Pluck<std::string>(*tx, "SELECT credential FROM remote_backup_accounts WHERE id = $1", acc.id);
  EXPECT_EQ(stored->front(), "sealed:token");
  auto got = tvorm::First(*tx, RemoteBackupAccountTable(), "WHERE id = $1", acc.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->credential.text, "token");
  auto o = got->ToBrief()->as_object();
  EXPECT_FALSE(o.contains("metadata"));
  EXPECT_FALSE(o.contains("credential"));
  EXPECT_FALSE(o.contains("remoteAccount"));

  // The same account of the same user again is refused by the unique index.
  {
    // A failed statement aborts a PostgreSQL transaction, so the expected violation is confined to
    // a savepoint and rolled back before the test goes on.
    auto sp = tx->BeginSavepoint();
    RemoteBackupAccount dup = acc;
    // A new id rules out a primary key clash, leaving the account's own unique index as the cause.
    dup.id = tvorm::NewUuid();
    auto again = tvorm::Insert(*tx, RemoteBackupAccountTable(), dup);
    ASSERT_FALSE(again);
    EXPECT_TRUE(tvorm::IsUniqueViolation(again.error()));
    ASSERT_TRUE(sp->Rollback());
  }
  {
    auto sp = tx->BeginSavepoint();
    RemoteBackupAccount empty = acc;
    empty.id = tvorm::NewUuid();
    // A different remote account avoids the unique index, so the refusal comes from the empty
    // credential, which is written as NULL into a NOT NULL column.
    empty.remote_account = "id-2";
    empty.credential.text.clear();
    auto refused = tvorm::Insert(*tx, RemoteBackupAccountTable(), empty);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(pellix::Is(refused.error(), db::kNotNullViolation));
    ASSERT_TRUE(sp->Rollback());
  }
  ASSERT_TRUE(
      tvorm::Exec(*tx, "UPDATE remote_backup_accounts SET credential = '', metadata = '{\"a\": 1}' WHERE id = $1", acc.id));
  // An empty string is not NULL, so it reaches Decrypt, and its error fails the whole read instead
  // of yielding an account with a blank credential.
  auto broken = tvorm::First(*tx, RemoteBackupAccountTable(), "WHERE id = $1", acc.id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "empty secret");
}

}  // namespace
}  // namespace tavix::model
