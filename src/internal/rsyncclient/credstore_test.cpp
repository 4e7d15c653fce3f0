#include "internal/rsyncclient/credstore.h"

#include <gtest/gtest.h>

#include <set>

#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"

namespace tavix::rsyncclient {
namespace {

using namespace std::chrono_literals;

RemoteConfig Login(std::string user = "alice") {
  return {.host = "nas.example", .port = 873, .user = std::move(user), .password = "s3cret", .transport = "daemon"};
}

TEST(RsyncCredentialStore, KeepsACopyUnderAFreshName) {
  pellix::clock::FakeClock clock;
  CredentialStore store(clock);
  auto a = store.Put(Login());
  auto b = store.Put(Login());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("rsync-tmp-"));
  EXPECT_EQ(a->size(), std::string("rsync-tmp-").size() + 36);
  EXPECT_EQ(a->at(10 + 14), '4');  // a version 4 UUID

  auto got = store.Get(*a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->password, "s3cret");
  got->password = "changed";
  EXPECT_EQ(store.Get(*a)->password, "s3cret");

  store.Delete(*a);
  EXPECT_FALSE(store.Get(*a));
  store.Delete("rsync-tmp-never-stored");
  EXPECT_TRUE(store.Get(*b));
  EXPECT_EQ(store.Size(), 1u);
}

TEST(RsyncCredentialStore, EntriesExpireAfterThirtyMinutes) {
  pellix::clock::FakeClock clock;
  CredentialStore store(clock);
  auto name = store.Put(Login());
  ASSERT_TRUE(name);
  clock.Advance(30min);
  EXPECT_TRUE(store.Get(*name));
  clock.Advance(1s);
  EXPECT_FALSE(store.Get(*name));
  EXPECT_EQ(store.Size(), 0u);  // dropped when it was asked for
}

TEST(RsyncCredentialStore, ExpiredEntriesGoWhenALoginIsPut) {
  pellix::clock::FakeClock clock;
  CredentialStore store(clock);
  auto old1 = store.Put(Login("old1"));
  auto old2 = store.Put(Login("old2"));
  ASSERT_TRUE(old1 && old2);
  clock.Advance(20min);
  auto recent = store.Put(Login("recent"));
  ASSERT_TRUE(recent);
  clock.Advance(10min + 1s);  // the first two have expired, the third has not
  auto fresh = store.Put(Login("fresh"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(store.Size(), 2u);
  EXPECT_FALSE(store.Get(*old1));
  EXPECT_FALSE(store.Get(*old2));
  EXPECT_EQ(store.Get(*recent)->user, "recent");
  EXPECT_EQ(store.Get(*fresh)->user, "fresh");
}

TEST(RsyncCredentialStore, FullStoreRefusesUntilAnEntryExpires) {
  pellix::clock::FakeClock clock;
  CredentialStore store(clock);
  auto first = store.Put(Login("first"));
  ASSERT_TRUE(first);
  clock.Advance(1min);
  for (std::size_t i = 1; i < kCredentialStoreMax; ++i) ASSERT_TRUE(store.Put(Login()));
  auto full = store.Put(Login());
  ASSERT_FALSE(full);
  EXPECT_TRUE(pellix::Is(full.error(), kCredentialStoreFull));
  EXPECT_EQ(full.error().message(), "credential store is full (max 128 entries)");

  clock.Advance(29min + 1s);  // only the first has expired
  auto again = store.Put(Login());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(store.Size(), kCredentialStoreMax);
  EXPECT_FALSE(store.Get(*first));
}

// A login tested and never used again still goes once it has expired: the sweep drops
// it without any later Put or Get, and no sweep runs once stopped.
TEST(RsyncCredentialStore, SweepsDropExpiredEntriesUntilStopped) {
  pellix::clock::FakeClock clock;
  CredentialStore store(clock);
  ASSERT_TRUE(store.Put(Login("unused")));
  store.StartSweeping(1min);  // each sweep's wait moves the fake clock a minute
  EXPECT_TRUE(pellix::testing::Eventually([&] { return store.Size() == 0; }));
  store.StopSweeping();
  for (auto d : clock.Sleeps()) EXPECT_EQ(d, pellix::clock::Duration(1min));

  ASSERT_TRUE(store.Put(Login("later")));
  clock.Advance(31min);
  EXPECT_EQ(store.Size(), 1u);  // stopped: only a Put or Get drops it now
  store.StopSweeping();         // a second stop is harmless
}

}  // namespace
}  // namespace tavix::rsyncclient
