// The task store's applications, tenants and users through a real PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/store_testing.h"

namespace tavix::m365backup {
namespace {

using testing::StoreTest;

class TenantStoreTest : public StoreTest {
 protected:
  // Runs `hold` in a transaction that stays open while `contender` runs on a thread of its
  // own, until the contender has finished or waits on a lock; then the transaction
  // commits. Gives whether the contender finished without waiting.
  static bool ContendWithOpenTx(const std::function<pellix::Status(pellix::database::Tx&)>& hold,
                                const std::function<void()>& contender) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread holder([&] {
      auto st = Db()->WithTx(Ctx(), [&](pellix::database::Tx& tx) -> pellix::Status {
        PX_TRY(hold(tx));
        std::unique_lock lock(mu);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return pellix::Ok();
      });
      EXPECT_TRUE(st) << st.error().message();
      if (!st) {  // the contender must not wait for a hold that never came
        std::lock_guard lock(mu);
        held = true;
        cv.notify_all();
      }
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return held; });
    }
    std::atomic<bool> done = false;
    std::thread second([&] {
      contender();
      done = true;
    });
    while (!done && Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                          "wait_event_type = 'Lock'") == 0) {
      std::this_thread::yield();
    }
    const bool finished_early = done;
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    holder.join();
    second.join();
    return finished_early;
  }
};

TEST_F(TenantStoreTest, OneTenantPerConsoleAndReRegistrationReplacesInPlace) {
  ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));
  auto first = Store().GetTenantApplication("tenant-a");
  ASSERT_TRUE(first);

  auto refused = Store().CreateApplication(App("tenant-b", "app-2"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrMultipleApplicationsNotAllowed));
  EXPECT_EQ(refused.error().message(), "multiple applications not allowed");
  auto all = Store().ListApplications();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), *first);

  auto again = App("tenant-a", "app-3");
  again.application_object_id = "obj-3";
  again.users_delta_link = "";
  ASSERT_TRUE(Store().CreateApplication(again));
  auto replaced = Store().GetTenantApplication("tenant-a");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->application_id, "app-3");
  EXPECT_EQ(replaced->application_object_id, "obj-3");
  EXPECT_EQ(replaced->created_at, first->created_at);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);

  auto gone = Store().GetApplicationByID("app-1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  auto missing = Store().GetTenantApplication("tenant-x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), tvorm::kRecordNotFound));
}

// Tenant ids no row can hold (not UTF-8, or with a NUL) name no tenant: the look-up is
// not found and the removal has nothing to remove, and neither touches "t1".
TEST_F(TenantStoreTest, TenantIdsNoRowCanHoldNameNoTenant) {
  ASSERT_TRUE(Store().CreateApplication(App("t1", "app-1")));
  InsertUser(MakeUser("t1", "u1", "u1@x"));
  for (const std::string& id : {std::string("\xff"), std::string("t1\0", 3), std::string("t1\0x", 4)}) {
    auto got = Store().GetTenantApplication(id);
    ASSERT_FALSE(got) << ::testing::PrintToString(id);
    EXPECT_TRUE(pellix::Is(got.error(), tvorm::kRecordNotFound)) << got.error().message();
    auto removed = Store().DeleteTenantRecords(id);
    EXPECT_TRUE(removed) << ::testing::PrintToString(id) << ": " << removed.error().message();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 1);
}

// Two tenants registering side by side on an empty console: the second waits for the
// first and is then refused, so one application remains.
TEST_F(TenantStoreTest, ConcurrentRegistrationsOfTwoTenantsLeaveOne) {
  pellix::Status second = pellix::Ok();
  const bool finished_early = ContendWithOpenTx(
      [](pellix::database::Tx& tx) {
        auto app = App("tenant-a", "app-1");
        return TaskStore::CreateApplicationTx(tx, app);
      },
      [&] { second = Store().CreateApplication(App("tenant-b", "app-2")); });
  EXPECT_FALSE(finished_early) << "the second registration did not wait for the first";
  ASSERT_FALSE(second);
  EXPECT_TRUE(pellix::Is(second.error(), kErrMultipleApplicationsNotAllowed));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);
}

TEST_F(TenantStoreTest, RefusedServiceIsMergedIntoTheAuthorisationStatus) {
  auto app = App("tenant-a", "app-1");
  app.service_auth_status.entries = {{"onedrive", "succeeded"}, {"exchange", "succeeded"}};
  ASSERT_TRUE(Store().CreateApplication(app));

  auto bad = Store().SetServiceAuthFailed("app-1", M365Service::kSharePoint);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported service for auth status: sharepoint");

  ASSERT_TRUE(Store().SetServiceAuthFailed("app-1", M365Service::kMailbox));
  auto got = Store().GetApplicationByID("app-1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->service_auth_status.entries,
            (std::map<std::string, std::string>{{"onedrive", "succeeded"}, {"exchange", "failed"}}));

  // A status stored as the JSON null takes the entry as a fresh object.
  Exec("UPDATE m365_applications SET service_auth_status = 'null'::jsonb WHERE application_id = 'app-1'");
  ASSERT_TRUE(Store().SetServiceAuthFailed("app-1", M365Service::kDrive));
  auto from_null = Store().GetApplicationByID("app-1");
  ASSERT_TRUE(from_null && from_null->has_value()) << (from_null ? "" : from_null.error().message());
  EXPECT_EQ((*from_null)->service_auth_status.entries, (std::map<std::string, std::string>{{"onedrive", "failed"}}));
}

TEST_F(TenantStoreTest, SyncedPageSortsUsersAndEnablesNewOnes) {
  auto task = MakeTask("t1", "Auto", {1, 2}, /*auto_enable=*/true);
  auto manual = MakeTask("t1", "Manual", {1}, /*auto_enable=*/false);
  InsertUser(MakeUser("t1", "same", "same@x"));
  InsertUser(MakeUser("t1", "back", "back@x", "Member", /*deleted=*/true));
  InsertUser(MakeUser("t1", "guest-back", "guest@x", "Guest", /*deleted=*/true));
  InsertUser(MakeUser("t1", "leaving", "leaving@x"));
  InsertUser(MakeUser("t1", "renamed", "old@x"));
  InsertState(task.id, "leaving", M365Service::kDrive);
  // An existing state of a returning user keeps its run state when it is enabled again.
  InsertState(task.id, "back", M365Service::kDrive, /*enabled=*/false, Status::kFailed);
  const auto same_version = Strings("SELECT change_version FROM m365_users WHERE user_id = 'same'");

  std::vector<User> page{
      MakeUser("t1", "same", "same@x"),                   // only synced_at differs
      MakeUser("t1", "back", "back@x"),                    // listed again
      MakeUser("t1", "guest-back", "guest@x", "Guest"),    // a guest listed again
      MakeUser("t1", "leaving", "leaving@x", "Member", true),
      MakeUser("t1", "renamed", "new@x"),
      MakeUser("t1", "never", "never@x", "Member", true),  // removed and never stored
      MakeUser("t1", "fresh", "fresh@x"),
  };
  ASSERT_TRUE(Store().SyncUsers("t1", page, /*skip_auto_enable=*/false));

  EXPECT_EQ(Strings("SELECT change_version FROM m365_users WHERE user_id = 'same'"), same_version);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users WHERE user_id = 'never'"), 0);
  EXPECT_EQ(Strings("SELECT deleted::text FROM m365_users WHERE user_id IN ('back', 'guest-back') ORDER BY user_id"),
            (std::vector<std::string>{"false", "false"}));
  EXPECT_EQ(Strings("SELECT user_principal_name FROM m365_users WHERE user_id = 'renamed'"),
            (std::vector<std::string>{"new@x"}));
  EXPECT_EQ(Strings("SELECT deleted::text FROM m365_users WHERE user_id = 'leaving'"),
            (std::vector<std::string>{"true"}));

  std::vector<std::string> got;
  for (const auto& s : States(task.id)) {
    got.push_back(s.entity_id + "/" + String(s.service) + "/" + (s.enabled ? "on" : "off") + "/" +
                  std::string(String(s.status)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"back/drive/on/failed", "back/mailbox/on/idle", "fresh/drive/on/idle",
                                           "fresh/mailbox/on/idle", "leaving/drive/off/idle"}));
  EXPECT_TRUE(States(manual.id).empty());
}

TEST_F(TenantStoreTest, AUserListedTwiceInOnePageIsEnabledOnce) {
  auto task = MakeTask("t1", "Auto", {1}, true);
  ASSERT_TRUE(Store().SyncUsers("t1", {MakeUser("t1", "u1", "u1@x"), MakeUser("t1", "u1", "u1@x")}, false));
  auto states = States(task.id);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].entity_id, "u1");
}

TEST_F(TenantStoreTest, FirstSynchronisationEnablesNobody) {
  auto task = MakeTask("t1", "Auto", {1}, true);
  ASSERT_TRUE(Store().SyncUsers("t1", {MakeUser("t1", "u1", "u1@x")}, /*skip_auto_enable=*/true));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 1);
  EXPECT_TRUE(States(task.id).empty());
}

TEST_F(TenantStoreTest, MarkingUsersDeletedDisablesTheirStatesInEveryTaskOfTheTenant) {
  auto a = MakeTask("t1");
  auto b = MakeTask("t1");
  auto other = MakeTask("t2");
  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(b.id), false));
  InsertUser(MakeUser("t1", "u1", "u1@x"));
  InsertState(a.id, "u1", M365Service::kDrive);
  InsertState(other.id, "u1", M365Service::kDrive);

  ASSERT_TRUE(Store().MarkUsersDeleted("t1", {}));
  EXPECT_TRUE(States(a.id).front().enabled);

  ASSERT_TRUE(Store().MarkUsersDeleted("t1", {"u1"}));
  EXPECT_FALSE(States(a.id).front().enabled);
  EXPECT_TRUE(States(other.id).front().enabled);
  EXPECT_EQ(Strings("SELECT deleted::text FROM m365_users WHERE user_id = 'u1'"), (std::vector<std::string>{"true"}));
  auto active = Store().GetActiveUserIDsForTenant("t1");
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
  auto n = Store().CountUsersForTenant("t1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(TenantStoreTest, TenantWithAnActiveTaskIsKept) {
  ASSERT_TRUE(Store().CreateApplication(App("t1", "app-1")));
  InsertUser(MakeUser("t1", "u1", "u1@x"));
  auto task = MakeTask("t1");

  auto held = Store().DeleteTenantRecords("t1");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "tenant still has 1 task(s)");
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);

  ASSERT_TRUE(Store().MarkTaskLocalDeleted(tvorm::ToString(task.id), false));
  ASSERT_TRUE(Store().DeleteTenantRecords("t1"));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM m365_backup_tasks"), 1);
}

// A tenant removal that meets an import creating a task under the tenant's locked
// application waits for it and then keeps the tenant.
TEST_F(TenantStoreTest, TenantRemovalWaitsForAnImportHoldingTheApplication) {
  ASSERT_TRUE(Store().CreateApplication(App("t1", "app-1")));
  pellix::Status removal = pellix::Ok();
  ContendWithOpenTx(
      [](pellix::database::Tx& tx) -> pellix::Status {
        PX_TRY(tvorm::Exec(tx, "SELECT 1 FROM m365_applications WHERE tenant_id = 't1' FOR UPDATE"));
        M365BackupTask t;
        t.name = "Imported";
        t.tenant_id = "t1";
        t.storage_pool_id = "pool-1";
        t.services.items = {1};
        return tvorm::Insert(tx, M365BackupTaskTable(), t);
      },
      [&] { removal = Store().DeleteTenantRecords("t1"); });
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().message(), "tenant still has 1 task(s)");
  EXPECT_EQ(Count("SELECT count(*) FROM m365_applications"), 1);
}

TEST_F(TenantStoreTest, DeltaLinkAndUserIDs) {
  ASSERT_TRUE(Store().CreateApplication(App("t1", "app-1")));
  ASSERT_TRUE(Store().UpdateTenantDeltaLink("t1", "https://graph/delta?token=1"));
  auto app = Store().GetTenantApplication("t1");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->users_delta_link, "https://graph/delta?token=1");

  InsertUser(MakeUser("t1", "u1", "u1@x"));
  InsertUser(MakeUser("t1", "u2", "u2@x", "Member", true));
  InsertUser(MakeUser("t2", "u3", "u3@x"));
  auto ids = Store().ListUserIDsByTenant(Ctx(), "t1");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<std::string>{"u1", "u2"}));
  ASSERT_TRUE(Store().DeleteUsersByTenant("t1"));
  EXPECT_EQ(Count("SELECT count(*) FROM m365_users"), 1);
}

}  // namespace
}  // namespace tavix::m365backup
