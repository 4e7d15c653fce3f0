#include "internal/group/cache.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/group/fake_test.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group {
namespace {

using grouptest::FakeSource;
using grouptest::G;
using grouptest::U;
using grouptest::kA;
using grouptest::kB;
using grouptest::kAlice;
using grouptest::kBob;
using grouptest::kCarol;

using model::Uuid;

class CacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  Cache cache_{source_, pellix::logger::Discard()};
  pellix::Context ctx_ = pellix::Context::Background();

  std::vector<Uuid> Members(const Uuid& group) {
    auto g = cache_.GetGroup(group);
    EXPECT_TRUE(g) << g.error().message();
    return g ? g->user_ids.value_or(std::vector<Uuid>{}) : std::vector<Uuid>{};
  }
};

TEST_F(CacheTest, EmptyUntilTheFirstReloadThenInTheIdentityServicesOrder) {
  EXPECT_TRUE(cache_.GetAllGroups()->empty());
  auto miss = cache_.GetGroup(kA);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(pellix::Is(miss.error(), kGroupNotFound));

  source_->Set({G(kB, "sales", {kAlice}), G(kA, "eng", {kBob, kAlice})});
  auto got = cache_.RefreshCache(ctx_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ((*got)->size(), 2u);
  EXPECT_EQ((**got)[0].name, "sales");
  EXPECT_EQ((**got)[1].type, "tavos");
  EXPECT_EQ(Members(kA), (std::vector<Uuid>{kBob, kAlice}));
  EXPECT_EQ(cache_.GetGroup(kA)->member_count, 2);
}

TEST_F(CacheTest, TwentyConcurrentReloadsMakeOneIdentityCall) {
  source_->Set({G(kA, "eng", {kAlice})});
  source_->Gate(false);
  std::vector<std::future<pellix::Result<std::shared_ptr<const GroupList>>>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(std::async(std::launch::async, [&] { return cache_.RefreshCache(ctx_); }));
  // Hold the first listing until the other 19 wait for it, however slow the machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cache_.ReloadWaiters() < 19 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(cache_.ReloadWaiters(), 19u);
  source_->Gate(true);
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)->size(), 1u);
  }
  EXPECT_EQ(source_->all_calls.load(), 1);
}

TEST_F(CacheTest, AFailedReloadKeepsTheCache) {
  source_->Set({G(kA, "eng", {kAlice})});
  ASSERT_TRUE(cache_.RefreshCache(ctx_));
  source_->fail = true;
  auto got = cache_.RefreshCache(ctx_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("get groups failed"), std::string::npos);
  EXPECT_EQ(cache_.GetAllGroups()->size(), 1u);
}

TEST_F(CacheTest, AReaderKeepsItsSnapshotAcrossChanges) {
  source_->Set({G(kA, "eng", {kAlice}), G(kB, "sales", {})});
  ASSERT_TRUE(cache_.RefreshCache(ctx_));
  auto before = cache_.GetAllGroups();
  cache_.SetUserGroups(kAlice, {kB});
  cache_.RemoveGroup(kA);
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0].user_ids->size(), 1u);
  EXPECT_TRUE((*before)[1].user_ids->empty());
  EXPECT_EQ(cache_.GetAllGroups()->size(), 1u);
}

TEST_F(CacheTest, AddGroupFetchesOnceAndKnowsVanishedGroups) {
  source_->Set({G(kA, "eng", {kAlice})});
  ASSERT_TRUE(cache_.AddGroup(ctx_, kA));
  EXPECT_EQ(Members(kA), std::vector<Uuid>{kAlice});
  // Already cached: no change, even when the service now says otherwise.
  source_->Set({G(kA, "renamed", {kBob})});
  ASSERT_TRUE(cache_.AddGroup(ctx_, kA));
  EXPECT_EQ(cache_.GetGroup(kA)->name, "eng");
  auto missing = cache_.AddGroup(ctx_, kB);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kGroupNotFound));
  EXPECT_EQ(cache_.GetAllGroups()->size(), 1u);
}

TEST_F(CacheTest, RefreshGroupReplacesInPlaceAndKeepsAGroupTheServiceLost) {
  source_->Set({G(kA, "eng", {kAlice}), G(kB, "sales", {})});
  ASSERT_TRUE(cache_.RefreshCache(ctx_));
  source_->Set({G(kA, "engineering", {kBob}), G(kB, "sales", {})});
  ASSERT_TRUE(cache_.RefreshGroup(ctx_, kA));
  auto all = cache_.GetAllGroups();
  EXPECT_EQ((*all)[0].name, "engineering");
  EXPECT_EQ(Members(kA), std::vector<Uuid>{kBob});
  source_->Set({});
  ASSERT_TRUE(cache_.RefreshGroup(ctx_, kB));
  EXPECT_TRUE(cache_.GetGroup(kB));
}

TEST_F(CacheTest, UpdateGroupUsersReadsTheMembersOfCachedGroupsOnly) {
  source_->Set({G(kA, "eng", {kAlice})});
  ASSERT_TRUE(cache_.RefreshCache(ctx_));
  source_->Set({G(kA, "eng", {kAlice, kBob, kCarol})});
  ASSERT_TRUE(cache_.UpdateGroupUsers(ctx_, kA));
  EXPECT_EQ(Members(kA), (std::vector<Uuid>{kAlice, kBob, kCarol}));
  EXPECT_EQ(cache_.GetGroup(kA)->member_count, 3);
  const int calls = source_->member_calls.load();
  ASSERT_TRUE(cache_.UpdateGroupUsers(ctx_, kB));
  EXPECT_EQ(source_->member_calls.load(), calls);
  source_->fail = true;
  EXPECT_FALSE(cache_.UpdateGroupUsers(ctx_, kA));
  EXPECT_EQ(Members(kA).size(), 3u);
}

TEST_F(CacheTest, SetUserGroupsMovesAUserAndReportsTheFormerGroups) {
  source_->Set({G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kCarol})});
  ASSERT_TRUE(cache_.RefreshCache(ctx_));
  EXPECT_EQ(cache_.SetUserGroups(kAlice, {kB}), std::vector<Uuid>{kA});
  EXPECT_EQ(Members(kA), std::vector<Uuid>{kBob});
  EXPECT_EQ(Members(kB), (std::vector<Uuid>{kCarol, kAlice}));
  EXPECT_EQ(cache_.GetGroup(kA)->member_count, 1);
  EXPECT_EQ(cache_.GetGroup(kB)->member_count, 2);

  auto before = cache_.GetAllGroups();
  EXPECT_EQ(cache_.SetUserGroups(kAlice, {kB, U("99999999-0000-0000-0000-000000000009")}), std::vector<Uuid>{kB});
  EXPECT_EQ(cache_.GetAllGroups(), before) << "no change, no new snapshot";
}

TEST_F(CacheTest, UserGroupMapOfEveryoneOrOfTheNamedUsers) {
  source_->Set({G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kAlice})});
  ASSERT_TRUE(cache_.RefreshCache(ctx_));
  const std::string a = tvorm::ToString(kA), b = tvorm::ToString(kB);
  const std::string alice = tvorm::ToString(kAlice), bob = tvorm::ToString(kBob);
  EXPECT_EQ(cache_.GetUserGroupMap({}), (UserGroupMap{{alice, {a, b}}, {bob, {a}}}));
  EXPECT_EQ(cache_.GetUserGroupMap({bob, tvorm::ToString(kCarol)}), (UserGroupMap{{bob, {a}}}));
}

}  // namespace
}  // namespace tavix::group
