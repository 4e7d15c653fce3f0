#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/service/service_test_fixture.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::service {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using testing::FacadeTest;

class FacadeTaskTest : public FacadeTest {
 protected:
  // The task's cloud copy has run for one user.
  void GiveCloudState(const M365BackupTask& t) {
    Exec("INSERT INTO m365_task_service_cloud_backup_states (task_id, entity_type, entity_id, service, status) "
         "VALUES ($1::uuid, 1, 'u1', 1, 1)",
         tvorm::ToString(t.id));
  }
  std::int64_t Rows(const M365BackupTask& t) {
    return Count("SELECT count(*) FROM m365_backup_tasks WHERE id = '" + tvorm::ToString(t.id) + "'");
  }
};

TEST_F(FacadeTaskTest, CreateLaysOutTheTaskOnItsPool) {
  auto t = CreateTask("t1");
  const auto dir = PoolDir("pool-1") / ".m365_backups" / "tasks" / tvorm::ToString(t.id);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "users"));
  EXPECT_TRUE(std::filesystem::exists(PoolDir("pool-1") / ".m365_backups" / "volume.db"));
  EXPECT_THAT(svc_->GetTask(tvorm::ToString(t.id)), IsOk());
}

TEST_F(FacadeTaskTest, CreateWhoseDirectoryCannotBeMadeLeavesNoRow) {
  fail_create_ = true;
  M365BackupTask t;
  t.name = "Daily";
  t.tenant_id = "t1";
  t.storage_pool_id = "pool-1";
  t.services.items = {1};
  auto st = svc_->CreateTask(Ctx(), t);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("initialize task failed: "));
  EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("rollback failed")));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 0);
}

TEST_F(FacadeTaskTest, EncryptionChangeOnALockedPoolIsRefusedOtherChangesPass) {
  auto t = CreateTask("t1");
  keys_->Lock("pool-1");
  auto renamed = t;
  renamed.name = "Renamed";
  auto ok = svc_->UpdateTask(Ctx(), renamed, false);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->encryption_changed);
  EXPECT_EQ(ok->migration_result, nullptr);

  auto encrypted = renamed;
  encrypted.encryption_enabled = true;
  encrypted.name = "Should not be saved";
  EXPECT_THAT(svc_->UpdateTask(Ctx(), encrypted, false), ErrorIs(kErrStoragePoolIsLocked));
  EXPECT_THAT(svc_->UpdateTaskEncryptionOnly(encrypted), ErrorIs(kErrStoragePoolIsLocked));
  auto stored = svc_->GetTask(tvorm::ToString(t.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Renamed");
  EXPECT_FALSE(stored->encryption_enabled);
}

TEST_F(FacadeTaskTest, SwitchingEncryptionOnCancelsThePoolsDecryptionWait) {
  ASSERT_THAT(Store().CreateApplication(App("t1", "app-1")), IsOk());
  auto t = CreateTask("t1");
  svc_->Locker()->StartDecryption("other-task", "pool-1");
  auto waiter = svc_->Locker()->WaitForDecryption("pool-1");
  ASSERT_NE(waiter, nullptr);
  t.encryption_enabled = true;
  auto r = svc_->UpdateTask(Ctx(), t, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->encryption_changed);
  EXPECT_TRUE(r->target_encrypted);
  ASSERT_NE(r->migration_result, nullptr);
  auto got = waiter->TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ErrorIs(kErrDecryptionWaitAborted));
  // The migration's outcome arrives on its queue.
  auto [ctx, cancel] = pellix::WithTimeout(Ctx(), std::chrono::seconds(60));
  auto outcome = r->migration_result->Receive(ctx);
  cancel();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->succeeded.size() + outcome->failed.size(), 1u);
}

TEST_F(FacadeTaskTest, UpdateOfALocallyDeletedTaskIsNotFound) {
  auto t = CreateTask("t1");
  GiveCloudState(t);
  ASSERT_THAT(svc_->DeleteTask(tvorm::ToString(t.id), false), IsOkAndHolds(XQSDataOutcome::kKept));
  auto st = svc_->UpdateTask(Ctx(), t, false);
  ASSERT_THAT(st, ErrorIs(tvorm::kRecordNotFound));
  EXPECT_THAT(st.error().message(), HasSubstr("get existing task: "));
}

TEST_F(FacadeTaskTest, SwitchingCloudCopyOffWithDeletionMarksTheTask) {
  auto t = CreateTask("t1");
  GiveCloudState(t);
  t.cloud_backup_enabled = false;
  auto r = svc_->UpdateTask(Ctx(), t, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks WHERE xqs_data_deleting_at IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_task_service_cloud_backup_states WHERE data_deleting_at IS NOT NULL"), 1);
  EXPECT_THAT(svc_->GetTask(tvorm::ToString(t.id)), IsOk());  // still live
}

TEST_F(FacadeTaskTest, DeletionKeepsTheRowOnlyWhileCloudDataMayExist) {
  // Never copied to the cloud: the row goes.
  auto plain = CreateTask("t1", "pool-1", "Plain");
  const auto plain_dir = PoolDir("pool-1") / ".m365_backups" / "tasks" / tvorm::ToString(plain.id);
  ASSERT_THAT(svc_->DeleteTask(tvorm::ToString(plain.id), false), IsOkAndHolds(XQSDataOutcome::kAbsent));
  EXPECT_EQ(Rows(plain), 0);
  EXPECT_FALSE(std::filesystem::exists(plain_dir));

  // Copied: the row stays, locally deleted, visible with WithLocalDeleted only.
  auto copied = CreateTask("t1", "pool-1", "Copied");
  GiveCloudState(copied);
  const auto id = tvorm::ToString(copied.id);
  ASSERT_THAT(svc_->DeleteTask(id, false), IsOkAndHolds(XQSDataOutcome::kKept));
  EXPECT_EQ(Rows(copied), 1);
  EXPECT_THAT(svc_->GetTask(id), ErrorIs(tvorm::kRecordNotFound));
  EXPECT_THAT(svc_->GetTask(id, {WithLocalDeleted()}), IsOk());

  // Deleting again with its cloud data: the row stays but no read sees it.
  ASSERT_THAT(svc_->DeleteTask(id, true), IsOkAndHolds(XQSDataOutcome::kDeleting));
  EXPECT_EQ(Rows(copied), 1);
  EXPECT_THAT(svc_->GetTask(id, {WithLocalDeleted()}), ErrorIs(tvorm::kRecordNotFound));
}

TEST_F(FacadeTaskTest, LocallyDeletedTaskDeletedAgainLosesItsRow) {
  auto t = CreateTask("t1");
  GiveCloudState(t);
  const auto id = tvorm::ToString(t.id);
  ASSERT_THAT(svc_->DeleteTask(id, false), IsOkAndHolds(XQSDataOutcome::kKept));
  ASSERT_THAT(svc_->DeleteTask(id, false), IsOkAndHolds(XQSDataOutcome::kAbsent));
  EXPECT_EQ(Rows(t), 0);
}

TEST_F(FacadeTaskTest, TaskWhoseCloudDataIsBeingDeletedKeepsItsRowWithoutTheFlag) {
  auto t = CreateTask("t1");
  ASSERT_THAT(Store().MarkTaskXQSDataDeleting(t.id), IsOk());
  ASSERT_THAT(svc_->DeleteTask(tvorm::ToString(t.id), false), IsOkAndHolds(XQSDataOutcome::kDeleting));
  EXPECT_EQ(Rows(t), 1);
}

TEST_F(FacadeTaskTest, DeletingAMissingTaskNamesTheStep) {
  auto st = svc_->DeleteTask("6b1f2a4e-8c2d-4d0e-9a51-3c7e2f1b0a99", false);
  ASSERT_THAT(st, ErrorIs(tvorm::kRecordNotFound));
  EXPECT_THAT(st.error().message(), HasSubstr("get task failed: "));
}

// ---- Tenants ---------------------------------------------------------------------------

TEST_F(FacadeTaskTest, TenantRemovalDeletesItsTasksApplicationAndUsers) {
  ASSERT_THAT(Store().CreateApplication(App("t1", "app-1")), IsOk());
  InsertUser(MakeUser("t1", "u1", "a@contoso"));
  auto plain = CreateTask("t1", "pool-1", "Plain");
  auto copied = CreateTask("t1", "pool-1", "Copied");
  GiveCloudState(copied);
  auto foreign = MakeTask("t2", "Other tenant");

  ASSERT_THAT(svc_->DeleteTenant("t1"), IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 0);
  EXPECT_EQ(Rows(plain), 0);
  // The copied task's row stays while its cloud data is deleted, hidden from every read.
  EXPECT_EQ(Rows(copied), 1);
  EXPECT_THAT(svc_->GetTask(tvorm::ToString(copied.id), {WithLocalDeleted()}), ErrorIs(tvorm::kRecordNotFound));
  EXPECT_EQ(Rows(foreign), 1);
  EXPECT_EQ(LogCount("deleted M365 tenant t1"), 1u);
}

TEST_F(FacadeTaskTest, TenantRemovalStopsAtATaskThatCannotBeDeleted) {
  ASSERT_THAT(Store().CreateApplication(App("t1", "app-1")), IsOk());
  InsertUser(MakeUser("t1", "u1", "a@contoso"));
  auto t = CreateTask("t1");
  // Its pool's task directory cannot be removed.
  const auto dir = PoolDir("pool-1") / ".m365_backups" / "tasks" / tvorm::ToString(t.id);
  svc_->RegisterDeletePathFunc([](const std::filesystem::path&) -> pellix::Status {
    return pellix::Failf("dataset busy");
  });
  auto st = svc_->DeleteTenant("t1");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("delete task " + tvorm::ToString(t.id) + ": delete task data failed: "));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 1);
  EXPECT_EQ(Rows(t), 1);
  EXPECT_TRUE(std::filesystem::exists(dir));
}

TEST_F(FacadeTaskTest, TenantWithoutTasksIsRemoved) {
  ASSERT_THAT(Store().CreateApplication(App("t1", "app-1")), IsOk());
  ASSERT_THAT(svc_->DeleteTenant("t1"), IsOk());
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 0);
}

TEST_F(FacadeTaskTest, TokenWithoutTenantIsRefusedBeforeAnyGraphCall) {
  // {"alg":"none"}.{"name":"Ann"}.
  const std::string token = "eyJhbGciOiJub25lIn0.eyJuYW1lIjoiQW5uIn0.";
  auto st = svc_->CreateApplicationWithOAuth(Ctx(), token);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing tenant ID");
  auto bad = svc_->CreateApplicationWithOAuth(Ctx(), "not a token");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("extract tenant ID from token: "));
}

TEST_F(FacadeTaskTest, GraphClientOfAnUnregisteredTenantFails) {
  auto st = svc_->GetGraphClient("t9");
  ASSERT_THAT(st, ErrorIs(tvorm::kRecordNotFound));
  EXPECT_THAT(st.error().message(), HasSubstr("get application failed: "));
}

// ---- Task users ------------------------------------------------------------------------

TEST_F(FacadeTaskTest, TaskUsersComeWithTheirOwnStatesOfThatTask) {
  ASSERT_THAT(Store().CreateApplication(App("t1", "app-1")), IsOk());
  InsertUser(MakeUser("t1", "u1", "a@contoso"));
  InsertUser(MakeUser("t1", "u2", "b@contoso"));
  InsertUser(MakeUser("t1", "u3", "c@contoso"));
  auto t = CreateTask("t1");
  auto other = CreateTask("t1", "pool-1", "Other");
  InsertState(t.id, "u1", M365Service::kDrive);
  InsertState(t.id, "u1", M365Service::kMailbox, false);
  InsertState(t.id, "u2", M365Service::kMailbox);
  InsertState(other.id, "u3", M365Service::kDrive);

  auto got = svc_->GetTaskUsersWithStates(Ctx(), tvorm::ToString(t.id));
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, std::set<std::pair<M365Service, bool>>> states;
  for (const auto& u : got->users) {
    auto& mine = states[u.user.user_id];
    for (const auto& s : u.states) {
      EXPECT_EQ(s.entity_id, u.user.user_id);
      EXPECT_EQ(s.task_id, t.id);
      mine.insert({s.service, s.enabled});
    }
  }
  using Set = std::set<std::pair<M365Service, bool>>;
  EXPECT_EQ(states["u1"], (Set{{M365Service::kDrive, true}, {M365Service::kMailbox, false}}));
  EXPECT_EQ(states["u2"], (Set{{M365Service::kMailbox, true}}));
  EXPECT_EQ(states["u3"], Set{});
  ASSERT_EQ(got->users.size(), 3u);
}

TEST_F(FacadeTaskTest, LocallyDeletedTaskCannotListItsUsers) {
  auto t = CreateTask("t1");
  GiveCloudState(t);
  ASSERT_THAT(svc_->DeleteTask(tvorm::ToString(t.id), false), IsOkAndHolds(XQSDataOutcome::kKept));
  auto st = svc_->GetTaskUsersWithStates(Ctx(), tvorm::ToString(t.id));
  ASSERT_THAT(st, ErrorIs(tvorm::kRecordNotFound));
  EXPECT_THAT(st.error().message(), HasSubstr("get task config: "));
}

}  // namespace
}  // namespace tavix::m365backup::service

namespace tavix::m365backup::service {
namespace {

using pellix::testing::ErrorIs;
using ::testing::HasSubstr;

class FacadeErrorListTest : public testing::FacadeTest {
 protected:
  // A task with user u1 whose drive backup completed with item errors listed at `file`.
  std::string TaskWithErrorList(const std::string& file, Status status = Status::kSucceeded, int errors = 2) {
    EXPECT_THAT(Store().CreateApplication(App("t1", "app-1")), pellix::testing::IsOk());
    auto u = MakeUser("t1", "u-1-a", "ann@contoso");
    u.display_name = "Ann";
    InsertUser(u);
    auto t = CreateTask("t1");
    InsertState(t.id, "u-1-a", M365Service::kDrive, true, status);
    Exec("UPDATE m365_task_service_backup_states SET error_count = $1, error_file_path = $2, last_backup_time = now()",
         errors, file);
    return tvorm::ToString(t.id);
  }
  std::filesystem::path TaskDir(const std::string& id) { return PoolDir("pool-1") / ".m365_backups" / "tasks" / id; }
};

TEST_F(FacadeErrorListTest, ListInsideTheTaskIsOffered) {
  auto task = TaskWithErrorList("");  // the path is set below, once the id is known
  const auto file = (TaskDir(task) / "users" / ".." / "users" / "u-1-a-drive-errors.log").string();
  Exec("UPDATE m365_task_service_backup_states SET error_file_path = $1", file);
  auto got = svc_->GetErrorListByPath(Ctx(), task + "/u-1-a-drive.log");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->file_path, (TaskDir(task) / "users" / "u-1-a-drive-errors.log").string());
  EXPECT_EQ(got->user_name, "Ann");
  EXPECT_NE(got->completed_at, tvorm::kZeroTime);
}

TEST_F(FacadeErrorListTest, PathOutsideTheTaskIsRefused) {
  auto task = TaskWithErrorList("");
  const auto file = (TaskDir(task) / ".." / ".." / ".." / "etc-passwd").string();
  Exec("UPDATE m365_task_service_backup_states SET error_file_path = $1", file);
  auto got = svc_->GetErrorListByPath(Ctx(), task + "/u-1-a-drive.log");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("outside task base"));
}

TEST_F(FacadeErrorListTest, OnlyACompletedBackupWithErrorsHasAList) {
  struct Case {
    Status status;
    int errors;
    std::string file;
  };
  const Case cases[] = {{Status::kSucceeded, 0, "x.log"}, {Status::kSucceeded, 2, ""}, {Status::kFailed, 2, "x.log"},
                        {Status::kInProgress, 2, "x.log"}};
  auto task = TaskWithErrorList("x.log");
  for (const auto& c : cases) {
    Exec("UPDATE m365_task_service_backup_states SET status = $1, error_count = $2, error_file_path = $3",
         static_cast<int>(c.status), c.errors, c.file);
    EXPECT_THAT(svc_->GetErrorListByPath(Ctx(), task + "/u-1-a-drive.log"), ErrorIs(kErrErrorListNotFound))
        << static_cast<int>(c.status) << " " << c.errors << " " << c.file;
  }
}

}  // namespace
}  // namespace tavix::m365backup::service
