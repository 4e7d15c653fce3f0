// The task store's restorations through a real PostgreSQL.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_testing.h"

namespace tavix::m365backup {
namespace {

using testing::StoreTest;

class RestorationStoreTest : public StoreTest {
 protected:
  Restoration Make(const Uuid& task, std::string id, std::string source, std::string target,
                   M365Service service = M365Service::kDrive) {
    Restoration r;
    r.id = std::move(id);
    r.task_id = task;
    r.source_user_id = std::move(source);
    r.target_user_id = std::move(target);
    r.service = service;
    r.items.items = {"item-1", "item-2"};
    r.conflict_resolution = "rename";
    r.status = RestorationStatus::kIdle;
    auto st = Store().CreateRestoration(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }
  void Age(std::string_view id, int seconds_ago) {
    Exec("UPDATE m365_restorations SET created_at = now() - make_interval(secs => $1) WHERE id = $2", seconds_ago,
         std::string(id));
  }
};

TEST_F(RestorationStoreTest, ReadsCarryUserNamesAndNeedTheirTask) {
  auto task = MakeTask("t1");
  auto gone_task = MakeTask("t1");
  InsertUser(MakeUser("t1", "target", "target@x"));
  InsertUser(MakeUser("t2", "source", "other-tenant@x"));  // same id in another tenant
  auto r = Make(task.id, "r1", "source", "target", M365Service::kMailbox);
  Make(gone_task.id, "r2", "source", "target");
  ASSERT_TRUE(Store().DeleteTask(tvorm::ToString(gone_task.id)));

  auto got = Store().GetRestoration(Ctx(), "r1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->source_user_principal_name, "");
  EXPECT_EQ(got->target_user_principal_name, "target@x");
  EXPECT_EQ(got->target_display_name, "target@x");
  EXPECT_EQ(got->items.items, (std::vector<std::string>{"item-1", "item-2"}));
  EXPECT_EQ(static_cast<const Restoration&>(*got), r);

  auto orphan = Store().GetRestoration(Ctx(), "r2");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(pellix::Is(orphan.error(), tvorm::kRecordNotFound));
  auto all = Store().ListRestorations(Ctx());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  auto drive = Store().ListRestorationsByTask(Ctx(), task.id, M365Service::kDrive);
  ASSERT_TRUE(drive);
  EXPECT_TRUE(drive->empty());
  auto mailbox = Store().ListRestorationsByTask(Ctx(), task.id, M365Service::kMailbox);
  ASSERT_TRUE(mailbox);
  EXPECT_EQ(mailbox->size(), 1u);
}

TEST_F(RestorationStoreTest, ListsAreNewestFirstAndClaimsOldestFirst) {
  auto task = MakeTask("t1");
  Make(task.id, "old", "u", "u");
  Make(task.id, "new", "u", "u");
  Make(task.id, "mid", "u", "u");
  Age("old", 300);
  Age("mid", 200);
  Age("new", 100);
  auto listed = Store().ListRestorationsByTaskAllServices(Ctx(), task.id);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));

  std::vector<std::string> claimed;
  for (;;) {
    auto r = Store().FetchIdleRestoration(Ctx());
    if (!r) {
      EXPECT_TRUE(pellix::Is(r.error(), tvorm::kRecordNotFound));
      break;
    }
    EXPECT_EQ(r->status, RestorationStatus::kInProgress);
    EXPECT_TRUE(r->started_at.has_value());
    claimed.push_back(r->id);
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{"old", "mid", "new"}));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_restorations WHERE status = 2 AND started_at IS NOT NULL"), 3);
}

TEST_F(RestorationStoreTest, EachIdleRestorationIsClaimedOnce) {
  auto task = MakeTask("t1");
  for (int i = 0; i < 10; ++i) Make(task.id, "r" + std::to_string(i), "u", "u");
  auto claimed = ClaimConcurrently([&]() -> std::optional<std::string> {
    auto r = Store().FetchIdleRestoration(Ctx());
    return r ? std::optional<std::string>(r->id) : std::nullopt;
  });
  EXPECT_EQ(claimed.size(), 10u);
  EXPECT_EQ(std::unique(claimed.begin(), claimed.end()), claimed.end());
}

TEST_F(RestorationStoreTest, StatusStampsProgressAndError) {
  auto task = MakeTask("t1");
  Make(task.id, "r1", "u", "u");
  ASSERT_TRUE(Store().UpdateRestoreStatus(Ctx(), "r1", RestorationStatus::kInProgress));
  auto r = Store().GetRestoration(Ctx(), "r1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->started_at.has_value());
  EXPECT_FALSE(r->completed_at.has_value());

  ASSERT_TRUE(Store().UpdateRestoreStatus(Ctx(), "r1", RestorationStatus::kCancelled));
  ASSERT_TRUE(Store().UpdateRestoreProgress(Ctx(), "r1", 10, 0, 2));
  ASSERT_TRUE(Store().UpdateRestoreError(Ctx(), "r1", "quota"));
  r = Store().GetRestoration(Ctx(), "r1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, RestorationStatus::kCancelled);
  EXPECT_TRUE(r->completed_at.has_value());
  EXPECT_EQ(r->progress, (RestorationProgress{10, 0, 2}));
  EXPECT_EQ(r->error, "quota");

  ASSERT_TRUE(Store().UpdateRestoreStatus(Ctx(), "missing", RestorationStatus::kFailed));
  ASSERT_TRUE(Store().DeleteRestoration("r1"));
  ASSERT_TRUE(Store().DeleteRestoration("r1"));
  EXPECT_FALSE(Store().GetRestoration(Ctx(), "r1"));
}

TEST_F(RestorationStoreTest, RestartFailsOnlyTheTasksWaitingAndRunningRestorations) {
  auto task = MakeTask("t1");
  auto other = MakeTask("t1");
  Make(task.id, "waiting", "u", "u");
  Make(task.id, "running", "u", "u");
  Make(task.id, "done", "u", "u");
  Make(other.id, "elsewhere", "u", "u");
  ASSERT_TRUE(Store().UpdateRestoreStatus(Ctx(), "running", RestorationStatus::kInProgress));
  ASSERT_TRUE(Store().UpdateRestoreStatus(Ctx(), "done", RestorationStatus::kSucceeded));

  ASSERT_TRUE(Store().FailStaleRestorations(task.id));
  EXPECT_EQ(Strings("SELECT id || ':' || status || ':' || COALESCE(error, '') || ':' || (completed_at IS NOT NULL) "
                    "FROM m365_restorations ORDER BY id"),
            (std::vector<std::string>{"done:3::true", "elsewhere:1::false",
                                      "running:4:restoration interrupted by service restart:true",
                                      "waiting:4:restoration interrupted by service restart:true"}));
}

}  // namespace
}  // namespace tavix::m365backup
