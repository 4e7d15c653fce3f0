#include "internal/acl/cache/cache.h"

#include <thread>

#include <gtest/gtest.h>

namespace tavix::acl::cache {
namespace {

using std::chrono::seconds;

ntacl::SecurityDescriptor SD(std::uint16_t control) {
  ntacl::SecurityDescriptor sd;
  sd.control = control;
  return sd;
}

TEST(ACLDescriptorCache, EntriesLiveForTheirTimeToLive) {
  pellix::clock::FakeClock clock;
  Cache c(WithTTL(seconds(300), Options{.clock = &clock}));
  c.Put("/pool/d/a", SD(4));
  const auto stored = clock.Now();
  clock.Advance(seconds(299));
  auto hit = c.Get("/pool/d/a");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->sd->control, ntacl::SDControl(4));
  EXPECT_EQ(hit->fetched_at, stored);
  clock.Advance(seconds(1));
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_FALSE(c.Get("/pool/d/a"));
  EXPECT_EQ(c.Len(), 0u);  // the expired read removed it
}

TEST(ACLDescriptorCache, TimeToLiveDefaultsAndZeroKeepsTheDefault) {
  for (auto ttl : {seconds(0), seconds(-5)}) {
    pellix::clock::FakeClock clock;
    Cache c(WithTTL(ttl, Options{.clock = &clock}));
    c.Put("/x", SD(1));
    clock.Advance(seconds(9));
    EXPECT_TRUE(c.Get("/x")) << ttl.count();
    clock.Advance(seconds(1));
    EXPECT_FALSE(c.Get("/x")) << ttl.count();
  }
}

TEST(ACLDescriptorCache, KeysAreCleanedPaths) {
  Cache c;
  c.Put("/x/", SD(1));
  EXPECT_TRUE(c.Get("/x"));
  c.Put("/a//b", SD(2));
  EXPECT_EQ(c.Get("/a/c/../b")->sd->control, ntacl::SDControl(2));
  c.Invalidate("/a/b/");
  EXPECT_FALSE(c.Get("/a/b"));
}

TEST(ACLDescriptorCache, SubtreeInvalidationDropsExactlyThePathAndWhatIsBelowIt) {
  Cache c;
  for (auto p : {"/a", "/a/b", "/a/b/c", "/a/b/c/d", "/a/bc", "/a/b.x", "/b/a/b", "/ab"}) c.Put(p, SD(1));
  c.InvalidateSubtree("/a/b/");
  for (auto gone : {"/a/b", "/a/b/c", "/a/b/c/d"}) EXPECT_FALSE(c.Get(gone)) << gone;
  for (auto kept : {"/a", "/a/bc", "/a/b.x", "/b/a/b", "/ab"}) EXPECT_TRUE(c.Get(kept)) << kept;
  c.InvalidateSubtree("/");
  EXPECT_EQ(c.Len(), 0u);
}

TEST(ACLDescriptorCache, TheLeastRecentlyUsedEntryMakesRoom) {
  Cache c(Options{.max_entries = 10000});
  for (int i = 0; i < 10000; ++i) c.Put("/p/" + std::to_string(i), SD(1));
  EXPECT_TRUE(c.Get("/p/0"));  // read: now the most recent
  c.Put("/p/10000", SD(1));    // the 10001st path
  EXPECT_EQ(c.Len(), 10000u);
  EXPECT_TRUE(c.Get("/p/0"));
  EXPECT_FALSE(c.Get("/p/1"));
  EXPECT_TRUE(c.Get("/p/10000"));
  c.Put("/p/2", SD(3));  // overwriting keeps the count
  EXPECT_EQ(c.Len(), 10000u);
}

TEST(ACLDescriptorCache, EqualDescriptorsAreHandedOutAsOneSharedValue) {
  Cache c;
  ntacl::SecurityDescriptor a = SD(4);
  a.dacl.aces.push_back({.mask = 0x1301BF, .sid = *ntacl::ParseSID("S-1-5-21-1-2-3-1001")});
  ntacl::SecurityDescriptor b = a;
  b.dacl.aces[0].mask = 0x1200A9;
  c.Put("/d/x", a);
  c.Put("/d/y", a);
  c.Put("/d/z", b);
  auto x = c.Get("/d/x"), y = c.Get("/d/y"), z = c.Get("/d/z");
  ASSERT_TRUE(x && y && z);
  EXPECT_EQ(x->sd.get(), y->sd.get()) << "equal descriptors share one value";
  EXPECT_NE(x->sd.get(), z->sd.get());
  EXPECT_EQ(*x->sd, a);
  EXPECT_EQ(*z->sd, b);
  // A value handed out stays as it was when its entry is replaced or dropped.
  c.Put("/d/x", b);
  c.InvalidateSubtree("/d");
  EXPECT_EQ(*y->sd, a);
  EXPECT_FALSE(c.Get("/d/y"));
  EXPECT_EQ(c.Keep("/d/w", a).get(), y->sd.get()) << "still held, so still shared";
}

TEST(ACLDescriptorCache, SafeFromManyThreads) {
  Cache c(Options{.max_entries = 64});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string p = "/d/" + std::to_string((i * 7 + t) % 100);
        c.Put(p, SD(static_cast<std::uint16_t>(t)));
        (void)c.Get(p);
        if (i % 50 == 0) c.InvalidateSubtree("/d");
      }
    });
  }
  threads.clear();
  EXPECT_LE(c.Len(), 64u);
}

}  // namespace
}  // namespace tavix::acl::cache
