#include "internal/api/names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/migration/migration.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api {
namespace {

class Users : public zulmgo::helper::UsersGetter {
 public:
  pellix::Result<zulmgo::helper::UserList> GetAllUsersWithCache() const override { return GetUsers(""); }
  pellix::Result<zulmgo::helper::UserList> GetUsers(std::string_view) const override {
    ++asked;
    std::unique_lock lock(mu);
    if (held) {
      ++waiting;
      cv.wait(lock, [&] { return !held; });
      --waiting;
    }
    return std::make_shared<const std::vector<model::TavosUser>>(users);
  }
  // Calls wait from Hold until Release.
  void Hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool held = false;
  mutable std::atomic<int> waiting{0};
  std::vector<model::TavosUser> users;
  mutable std::atomic<int> asked{0};
};

class OwnerNames : public model::modeltest::MigratedTest {};

// The NFS account is named "NFS User" with the nil id, whatever identity users exist, and
// even when an identity user had taken that account name.
TEST_F(OwnerNames, HoldTheNFSUser) {
  Exec("DELETE FROM users");
  const model::Uuid ann = tvorm::NewUuid();
  Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'ann-sys')", tvorm::ToString(ann));
  Users identity;
  identity.users.push_back(
      model::TavosUser{.id = ann, .username = "ann", .first_name = "Ann", .full_name = "Ann Lee", .last_name = "Lee"});
  identity.users.push_back(model::TavosUser{
      .id = tvorm::NewUuid(), .username = "nfsnobody", .first_name = "Not", .full_name = "Not Me", .last_name = "Me"});
  auto names = UserFullNameMap(pellix::Context::Background(), identity, *Db(), "nfsnobody");
  ASSERT_TRUE(names) << names.error().message();
  const model::UserFullName nfs{.id = tvorm::kNilUuid, .first_name = "NFS", .last_name = "User", .full_name = "NFS User"};
  EXPECT_EQ(names->at("nfsnobody"), nfs);
  EXPECT_EQ(names->at("ann").full_name, "Ann Lee");
  EXPECT_EQ(names->at("ann-sys").full_name, "Ann Lee");

  auto without = UserFullNameMap(pellix::Context::Background(), identity, *Db(), "");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->at("nfsnobody").full_name, "Not Me");
}

// The names map kept between requests: what a user feed report, a change of the users
// table and a feed that is down each do to it.
class OwnerNameCacheTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM users");
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'ann-sys'), ($2::uuid, 'bo-sys')", tvorm::ToString(ann_),
         tvorm::ToString(bo_));
    identity_->users = {
        model::TavosUser{.id = ann_, .username = "ann", .first_name = "Ann", .full_name = "Ann Lee", .last_name = "Lee"},
        model::TavosUser{.id = bo_, .username = "bo", .first_name = "Bo", .full_name = "Bo Rae", .last_name = "Rae"}};
    auto db = pellix::database::Open({.dsn = Dsn(), .change_channel = std::string(migration::kDriveAccessChannel)});
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    reads_ = std::make_shared<pellix::database::ReadCache>(db_, pellix::database::ReadCacheOptions{});
    ASSERT_TRUE(pellix::testing::Eventually([&] { return db_->Changes().live; }));
    names_ = std::make_shared<OwnerNameCache>(
        identity_, db_, reads_,
        [this] {
          std::lock_guard lock(mu_);
          return feed_;
        },
        [this] {
          std::lock_guard lock(mu_);
          return nfs_;
        });
  }
  void TearDown() override { names_.reset(); }  // its refresher reads the members below

  std::string FullName(const std::string& account) {
    auto names = names_->Get();
    EXPECT_TRUE(names) << names.error().message();
    if (!names) return "<error>";
    auto it = names->find(account);
    return it == names->end() ? "<none>" : it->second.full_name;
  }
  // Whether a call soon gives `want` for the account (the map is made again beside the calls).
  bool Shows(const std::string& account, const std::string& want) {
    return pellix::testing::Eventually([&] { return FullName(account) == want; });
  }
  void Rename(const model::Uuid& id, std::string full) {
    std::lock_guard lock(identity_->mu);
    for (auto& u : identity_->users) {
      if (u.id == id) u.full_name = std::move(full);
    }
  }
  void Feed(std::function<void(brevane::service::http::auth::tavos::FeedState&)> change) {
    std::lock_guard lock(mu_);
    change(feed_);
  }
  void Nfs(std::string account) {
    std::lock_guard lock(mu_);
    nfs_ = std::move(account);
  }

  const model::Uuid ann_ = tvorm::NewUuid();
  const model::Uuid bo_ = tvorm::NewUuid();
  std::shared_ptr<Users> identity_ = std::make_shared<Users>();
  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<pellix::database::ReadCache> reads_;
  std::mutex mu_;
  brevane::service::http::auth::tavos::FeedState feed_{.live = true, .epoch = 1};  // guarded by mu_
  std::string nfs_ = "nfsnobody";                                                 // guarded by mu_
  std::shared_ptr<OwnerNameCache> names_;
};

TEST_F(OwnerNameCacheTest, AKeptMapAsksNobodyUntilSomethingChanges) {
  EXPECT_EQ(FullName("ann"), "Ann Lee");
  EXPECT_EQ(FullName("ann-sys"), "Ann Lee");
  EXPECT_EQ(FullName("nfsnobody"), "NFS User");
  const int asked = identity_->asked;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FullName("bo"), "Bo Rae");
  EXPECT_EQ(identity_->asked, asked);
  EXPECT_EQ(names_->Made(), 1u);
}

// Whatever changed, the new names are seen, and then kept: no map is made again while
// nothing else changes.
TEST_F(OwnerNameCacheTest, ChangesAreSeenAndThenKept) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string account;  // whose name is read after the change
    std::string want;
  };
  const Case cases[] = {
      {"renamed in the console, reported by the feed",
       [&] {
         Rename(ann_, "Ann Kim");
         names_->OnUserChanged();
       },
       "ann", "Ann Kim"},
      {"removed in the console, reported by the feed",
       [&] {
         {
           std::lock_guard lock(identity_->mu);
           std::erase_if(identity_->users, [&](const model::TavosUser& u) { return u.id == bo_; });
         }
         names_->OnUserChanged();
       },
       "bo", "<none>"},
      {"system account renamed in the users table",
       [&] {
         ASSERT_TRUE(db_->Query(pellix::Context::Background(), "UPDATE users SET username = 'ann-new' WHERE id = $1::uuid",
                                tvorm::ToString(ann_)));
       },
       "ann-new", "Ann Kim"},
      {"the feed came back after a stop",
       [&] {
         Rename(ann_, "Ann Park");
         Feed([](auto& f) { ++f.epoch; });
       },
       "ann", "Ann Park"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)FullName("ann");
    c.change();
    EXPECT_TRUE(Shows(c.account, c.want));
    // Once made under a quiet feed, the map is kept again.
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      const auto made = names_->Made();
      (void)FullName("ann");
      (void)FullName("ann");
      return names_->Made() == made;
    }));
  }
}

// A request never waits for the map to be made again: while the identity service is
// slow to answer, the map held before the change serves; once it answers, the new one.
// Requests share the map itself, so a map a request still holds reads as it did.
TEST_F(OwnerNameCacheTest, RequestsAreServedTheHeldMapWhileTheNextIsMade) {
  auto first = names_->Shared();
  ASSERT_TRUE(first) << first.error().message();
  auto again = names_->Shared();
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "nothing changed: the same map";

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string account;
    std::string before;  // in the map held from before the change
    std::string after;
  };
  const Case cases[] = {
      {"renamed in the console, reported by the feed",
       [&] {
         Rename(bo_, "Bo Kim");
         names_->OnUserChanged();
       },
       "bo", "Bo Rae", "Bo Kim"},
      {"another NFS account", [&] { Nfs("ann"); }, "ann", "Ann Lee", "NFS User"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = names_->Shared();
    ASSERT_TRUE(held);
    identity_->Hold();
    c.change();
    // The identity service is asked and has not answered: every call is served at once.
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      (void)names_->Shared();
      return identity_->waiting.load() > 0;
    }));
    for (int i = 0; i < 3; ++i) {
      auto now = names_->Shared();
      ASSERT_TRUE(now);
      EXPECT_EQ(now->get(), held->get());
    }
    identity_->Release();
    EXPECT_TRUE(Shows(c.account, c.after));
    EXPECT_EQ((*held)->at(c.account).full_name, c.before);
  }
}

TEST_F(OwnerNameCacheTest, WhileTheFeedIsDownTheMapIsStillMadeAgain) {
  EXPECT_EQ(FullName("ann"), "Ann Lee");
  Feed([](auto& f) { f.live = false; });
  Rename(ann_, "Ann Unheard");  // no report: the feed is down
  EXPECT_TRUE(Shows("ann", "Ann Unheard"));
  Rename(ann_, "Ann Later");
  EXPECT_TRUE(Shows("ann", "Ann Later"));
}

// The identity users by id, kept while the feed vouches for them: a kept map asks nobody;
// a reported change, a feed that restarted (a new epoch) or a feed that is down make the
// next call ask the identity service.
// Stopped (as the daemon stops it before the core client goes), the cache's own thread
// has ended and a change starts it no more: the feed and the identity service are asked
// nothing beside the callers, and the held map still serves.
TEST_F(OwnerNameCacheTest, StoppedItAsksNothingOfItsOwn) {
  EXPECT_EQ(FullName("ann"), "Ann Lee");
  Rename(ann_, "Ann Stone");
  names_->OnUserChanged();
  ASSERT_TRUE(Shows("ann", "Ann Stone"));  // the thread ran
  names_->Stop();
  names_->Stop();  // again: nothing more to end
  const int asked = identity_->asked;
  const auto made = names_->Made();
  Rename(ann_, "Ann Lake");
  for (int i = 0; i < 3; ++i) names_->OnUserChanged();
  EXPECT_EQ(FullName("ann"), "Ann Stone");
  EXPECT_EQ(identity_->asked, asked);
  EXPECT_EQ(names_->Made(), made);
}

TEST(UserMapCache, KeptUntilTheFeedReportsAChangeOrRestarts) {
  auto identity = std::make_shared<Users>();
  const model::Uuid ann = tvorm::NewUuid();
  identity->users = {model::TavosUser{.id = ann, .username = "ann", .full_name = "Ann Lee"}};
  brevane::service::http::auth::tavos::FeedState feed{.live = true, .epoch = 1};
  auto cache = std::make_shared<UserMapCache>(identity, [&] { return feed; });
  auto name = [&]() -> std::string {
    auto users = cache->Shared();
    EXPECT_TRUE(users) << users.error().message();
    if (!users) return "<error>";
    auto it = (*users)->find(ann);
    return it == (*users)->end() ? "<none>" : it->second.full_name;
  };
  auto rename = [&](std::string full) {
    std::lock_guard lock(identity->mu);
    identity->users[0].full_name = std::move(full);
  };
  EXPECT_EQ(name(), "Ann Lee");
  int asked = identity->asked;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(name(), "Ann Lee");
  EXPECT_EQ(identity->asked, asked) << "a kept map asks nobody";

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  const Case cases[] = {
      {"a change the feed reported", [&] { rename("Ann Kim"); cache->OnUserChanged(); }, "Ann Kim"},
      {"the feed restarted and may have missed changes", [&] { rename("Ann Ray"); ++feed.epoch; }, "Ann Ray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(name(), c.want);
    asked = identity->asked;
    EXPECT_EQ(name(), c.want);
    EXPECT_EQ(identity->asked, asked) << "kept again";
  }

  feed.live = false;
  rename("Ann Unheard");
  EXPECT_EQ(name(), "Ann Unheard");
  asked = identity->asked;
  EXPECT_EQ(name(), "Ann Unheard");
  EXPECT_GT(identity->asked, asked) << "nothing is kept while the feed is down";
}

}  // namespace
}  // namespace tavix::api
