/*
 * Tests the link store against a migrated database: loading with relations, the answers for
 * missing links, the one-link-per-item rule and the row lock. The fixture clears the tables and
 * offers helpers that add users and drives and build a link without storing it; a test passes that
 * link to Insert. Two tests use a second thread, one to race two inserts and one to show a locked
 * read waiting, so they depend on real transactions on separate connections.
 */
#include "internal/filesharing/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <future>
#include <thread>

#include "internal/filesharing/errors.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {
namespace {

using model::FileSharing;
using model::Uuid;

class StoreTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Rows that refer to others are deleted before the rows they refer to: shared-with rows before
    // links, and users before their policies.
    ExecScript("DELETE FROM file_sharings_users; DELETE FROM file_sharings; DELETE FROM users; DELETE FROM policies; "
               "DELETE FROM shared_drives;");
    store_ = std::make_unique<Store>(pellix::logger::Discard(), Db());
  }

  // Gives the user a policy row of the same name and remembers its id in profiles_, where Link
  // finds it for personal-drive links.
  Uuid AddUser(const std::string& name) {
    const Uuid user = tvorm::NewUuid(), profile = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) VALUES ($1, $2, 5, 'p1', true, 'user')",
         tvorm::ToString(profile), name);
    Exec("INSERT INTO users (id, username, applied_policy_id, status) VALUES ($1, $2, $3, 'active')",
         tvorm::ToString(user), name, tvorm::ToString(profile));
    profiles_[tvorm::ToString(user)] = profile;
    return user;
  }
  Uuid AddDrive(const std::string& name) {
    const Uuid drive = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, name, quota) VALUES ($1, $2, 5)", tvorm::ToString(drive), name);
    return drive;
  }
  // A link as creation makes it: on a shared drive, or on the creator's personal drive.
  FileSharing Link(const Uuid& creator, std::optional<Uuid> drive, const std::string& path, const std::string& token) {
    // Without a drive the creator must come from AddUser; for an unknown one the map lookup would
    // give a nil profile id. The link's own id is left for Insert to fill in.
    FileSharing l;
    l.token = token;
    l.type = "public";
    l.created_by = creator;
    l.shared_drive_id = drive;
    if (!drive) l.storage_profile_id = profiles_[tvorm::ToString(creator)];
    l.resource_path = path;
    l.max_upload_file_size = 1'000'000'000;
    l.size_limit_mode = "preset";
    return l;
  }

  pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<Store> store_;
  std::map<std::string, Uuid> profiles_;
};

TEST_F(StoreTest, StoredLinksLoadWithTheirRelations) {
  const Uuid alice = AddUser("alice"), bob = AddUser("bob"), carol = AddUser("carol");
  const Uuid drive = AddDrive("team");
  auto link = Link(alice, drive, "docs/plan", "tok-1");
  link.type = "users-only";
  // The users are given as carol, bob and expected back as bob, carol: the order is by username,
  // not by insertion.
  auto id = store_->Insert(ctx_, link, {carol, bob});
  ASSERT_TRUE(id) << id.error().message();

  auto got = store_->GetByID(ctx_, *id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->token, "tok-1");
  EXPECT_EQ(got->resource_path, "docs/plan");
  EXPECT_EQ(got->accessed_times, 0);
  ASSERT_TRUE(got->created_by_user);
  EXPECT_EQ(got->created_by_user->username, "alice");
  ASSERT_TRUE(got->created_by_user->applied_policy);
  ASSERT_TRUE(got->shared_drive);
  EXPECT_EQ(got->shared_drive->name, "team");
  ASSERT_EQ(got->shared_with_users.size(), 2U);
  EXPECT_EQ(got->shared_with_users[0].username, "bob");
  EXPECT_EQ(got->shared_with_users[1].username, "carol");

  auto by_token = store_->GetByToken(ctx_, "tok-1");
  ASSERT_TRUE(by_token);
  EXPECT_EQ(by_token->id, *id);
}

TEST_F(StoreTest, MissingLinksAreNotFound) {
  auto by_id = store_->GetByID(ctx_, tvorm::NewUuid());
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(pellix::Is(by_id.error(), kErrFileSharingNotFound));
  auto by_token = store_->GetByToken(ctx_, "nope");
  ASSERT_FALSE(by_token);
  EXPECT_TRUE(pellix::Is(by_token.error(), kErrFileSharingNotFound));
  auto locked = store_->LockByID(ctx_, tvorm::NewUuid());
  ASSERT_FALSE(locked);
  EXPECT_TRUE(pellix::Is(locked.error(), kErrFileSharingNotFound));
}

TEST_F(StoreTest, OneLinkPerItem) {
  const Uuid alice = AddUser("alice"), bob = AddUser("bob");
  const Uuid drive = AddDrive("team");
  ASSERT_TRUE(store_->Insert(ctx_, Link(alice, drive, "docs", "t1"), {}));
  ASSERT_TRUE(store_->Insert(ctx_, Link(alice, std::nullopt, "docs", "t2"), {}));
  // The rows run in order on one database, so each accepted link stays for the later checks: t7 is
  // what the last ByItem finds. The two links stored above take docs on the shared drive and docs
  // on alice's personal drive. The last row aims at a free item and is refused for its token
  // alone.
  const struct {
    const char* name;
    FileSharing link;
    bool duplicated;
  } cases[] = {
      {"shared drive item, another user", Link(bob, drive, "docs", "t3"), true},
      {"shared drive item, same user", Link(alice, drive, "docs", "t4"), true},
      {"other shared drive item", Link(bob, drive, "docs/a", "t5"), false},
      {"personal item, same user", Link(alice, std::nullopt, "docs", "t6"), true},
      {"personal item, another user", Link(bob, std::nullopt, "docs", "t7"), false},
      {"token taken", Link(bob, drive, "other", "t1"), true},
  };
  for (const auto& c : cases) {
    auto id = store_->Insert(ctx_, c.link, {});
    if (c.duplicated) {
      ASSERT_FALSE(id) << c.name;
      EXPECT_TRUE(pellix::Is(id.error(), kErrDuplicatedFileSharing)) << c.name << ": " << id.error().message();
    } else {
      EXPECT_TRUE(id) << c.name << ": " << id.error().message();
    }
  }
  // The key names bob while the link is alice's: on a shared drive the creator plays no part in
  // the lookup.
  auto on_item = store_->ByItem(ctx_, ItemKey{.shared_drive_id = drive, .creator = bob, .resource_path = "docs"});
  ASSERT_TRUE(on_item);
  ASSERT_EQ(on_item->size(), 1U);
  EXPECT_EQ(on_item->front().token, "t1");
  auto personal = store_->ByItem(ctx_, ItemKey{.creator = bob, .resource_path = "docs"});
  ASSERT_TRUE(personal);
  ASSERT_EQ(personal->size(), 1U);
  EXPECT_EQ(personal->front().token, "t7");
}

TEST_F(StoreTest, ConcurrentCreatesOnOneItemGiveOneLink) {
  const Uuid alice = AddUser("alice"), bob = AddUser("bob");
  const Uuid drive = AddDrive("team");
  // Both threads wait on one shared future so that the inserts start close together.
  std::promise<void> go;
  auto start = go.get_future().share();
  auto create = [&](Uuid who, std::string token) {
    start.wait();
    return store_->Insert(ctx_, Link(who, drive, "docs", token), {});
  };
  auto a = std::async(std::launch::async, create, alice, "ta");
  auto b = std::async(std::launch::async, create, bob, "tb");
  go.set_value();
  auto ra = a.get(), rb = b.get();
  // Exactly one insert succeeds, and which one is left open; the checks below pick the loser by
  // its result.
  EXPECT_NE(ra.has_value(), rb.has_value());
  const auto& lost = ra ? rb : ra;
  ASSERT_FALSE(lost);
  EXPECT_TRUE(pellix::Is(lost.error(), kErrDuplicatedFileSharing)) << lost.error().message();
  EXPECT_EQ(Strings("SELECT count(*)::text FROM file_sharings"), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, LockedReadsWaitForEachOther) {
  const Uuid alice = AddUser("alice");
  auto id = store_->Insert(ctx_, Link(alice, std::nullopt, "docs", "t1"), {});
  ASSERT_TRUE(id);
  auto first = store_->LockByID(ctx_, *id);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->link.created_by_user->username, "alice");
  std::atomic<bool> got{false};
  // The second lock needs its own thread, since it blocks until the first transaction ends. A
  // failed lock returns -1, which the final comparison with 1 cannot mistake for a count.
  auto second = std::async(std::launch::async, [&] {
    auto locked = store_->LockByID(ctx_, *id);
    got = true;
    if (!locked) return std::int32_t{-1};
    const auto seen = locked->link.accessed_times;
    (void)locked->tx.Commit();
    return seen;
  });
  // The second read waits on the counted access of the first and sees its result.
  EXPECT_TRUE(tvorm::Exec(first->tx, "UPDATE file_sharings SET accessed_times = accessed_times + 1 WHERE id = $1", *id));
  // 300 ms is far below the five seconds of kLockTimeout, so the second read is still waiting here
  // and has not given up. The commit has to follow within the rest of that time.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(got);
  ASSERT_TRUE(first->tx.Commit());
  EXPECT_EQ(second.get(), 1);
}

TEST_F(StoreTest, ALockHeldPastTheTimeOutIsAnInternalError) {
  const Uuid alice = AddUser("alice");
  auto id = store_->Insert(ctx_, Link(alice, std::nullopt, "docs", "t1"), {});
  ASSERT_TRUE(id);
  auto holder = Db()->Begin(ctx_);
  ASSERT_TRUE(holder);
  // The lock is taken by id and asked for below by token; both select the same row, so they
  // exclude each other.
  ASSERT_TRUE(tvorm::Exec(*holder, "SELECT id FROM file_sharings WHERE id = $1 FOR UPDATE", *id));
  // This call waits out the whole kLockTimeout, so the test takes about five seconds.
  auto locked = store_->LockByToken(ctx_, "t1");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(pellix::Is(locked.error(), kErrInternalError)) << locked.error().message();
  ASSERT_TRUE(holder->Rollback());
  // Once the holder is gone the same call succeeds, so the timed-out attempt left no lock of its
  // own behind.
  EXPECT_TRUE(store_->LockByToken(ctx_, "t1"));
}

}  // namespace
}  // namespace tavix::filesharing
