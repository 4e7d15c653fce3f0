#include "internal/acl/cache/cache.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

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

ntacl::SecurityDescriptor Granting(std::uint32_t rid) {
  ntacl::SecurityDescriptor sd = SD(4);
  sd.dacl.aces.push_back({.mask = 0x1301BF, .sid = *ntacl::ParseSID("S-1-5-21-1-2-3-" + std::to_string(rid))});
  return sd;
}

TEST(ACLDescriptorCache, AReaderSeesEveryChangeAsGetDoes) {
  pellix::clock::FakeClock clock;
  Cache c(WithTTL(seconds(300), Options{.clock = &clock}));
  for (auto p : {"/d/a", "/d/b", "/d/sub/x", "/e/a", "/"}) c.Put(p, Granting(1));
  Cache::Reader in(c);
  ASSERT_TRUE(in.Get("/d/a"));  // the reader now holds "/d"
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* path;  // asked through the reader afterwards
  } cases[] = {
      {"invalidated item", [&] { c.Invalidate("/d/a"); }, "/d/a"},
      {"invalidated folder subtree", [&] { c.InvalidateSubtree("/d"); }, "/d/b"},
      {"invalidated subtree below", [&] { c.InvalidateSubtree("/d/sub"); }, "/d/sub/x"},
      {"invalidated root", [&] { c.InvalidateSubtree("/"); }, "/e/a"},
  };
  for (auto& tc : cases) {
    for (auto p : {"/d/a", "/d/b", "/d/sub/x", "/e/a", "/"}) c.Put(p, Granting(1));
    auto before = in.Get(tc.path);
    ASSERT_TRUE(before) << tc.name;
    ASSERT_EQ(*before->sd, Granting(1)) << tc.name;
    tc.change();
    EXPECT_FALSE(in.Get(tc.path)) << tc.name << ": the old descriptor is gone";
    EXPECT_FALSE(c.Get(tc.path)) << tc.name;
    c.Put(tc.path, Granting(2));  // the changed descriptor, read again
    auto hit = in.Get(tc.path);
    ASSERT_TRUE(hit) << tc.name;
    EXPECT_EQ(*hit->sd, Granting(2)) << tc.name << ": the changed descriptor is seen";
  }
  // What the reader stores is what Get finds, and the other way round, in any spelling.
  in.Keep("/f/./g/", Granting(3));
  ASSERT_TRUE(c.Get("/f/g"));
  EXPECT_EQ(*c.Get("/f/g")->sd, Granting(3));
  c.Put("/f//h", Granting(4));
  ASSERT_TRUE(in.Get("/f/g/../h"));
  EXPECT_EQ(*in.Get("/f/g/../h")->sd, Granting(4));
  ASSERT_TRUE(in.Get("/f/h"));
  EXPECT_EQ(*in.Get("/f/h")->sd, Granting(4));
  EXPECT_FALSE(in.Get("/")) << "the root went with the last subtree";
  c.Put("/", Granting(5));
  ASSERT_TRUE(in.Get("/"));
  EXPECT_EQ(*in.Get("/")->sd, Granting(5));
  EXPECT_FALSE(in.Get("/f"));
  // An entry that outlived its time is gone for the reader as well.
  clock.Advance(seconds(300));
  EXPECT_FALSE(in.Get("/f/h"));
  EXPECT_FALSE(c.Get("/f/g"));
}

// A reader walking a folder's entries in the order they were stored (a warm listing)
// finds each one, and sees every change made between two of its lookups: the next entry
// invalidated, stored again, replaced, evicted or expired, and entries stored since.
TEST(ACLDescriptorCache, AReaderWalkingInStoreOrderSeesEveryChange) {
  pellix::clock::FakeClock clock;
  Cache c(WithTTL(seconds(300), Options{.max_entries = 12, .clock = &clock}));
  auto path = [](int i) { return "/w/f" + std::to_string(i); };
  for (int i = 0; i < 10; ++i) {
    c.Put(path(i), Granting(static_cast<std::uint32_t>(i)));
    if (i == 4) c.Put("/w/cold", Granting(99));  // stored among them, never asked for
  }
  Cache::Reader in(c);
  for (int i = 0; i < 10; ++i) {
    auto hit = in.Get(path(i));
    ASSERT_TRUE(hit) << i;
    EXPECT_EQ(*hit->sd, Granting(static_cast<std::uint32_t>(i))) << i;
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(in.Get(path(i))) << "again from the start, " << i;
  c.Invalidate(path(3));
  EXPECT_FALSE(in.Get(path(3))) << "invalidated";
  EXPECT_EQ(*in.Get(path(4))->sd, Granting(4));
  c.Put(path(5), Granting(50));
  EXPECT_EQ(*in.Get(path(5))->sd, Granting(50)) << "replaced";
  c.Put(path(3), Granting(30));  // stored again: now after the last one
  c.Put("/w/new", Granting(11));
  EXPECT_EQ(*in.Get(path(6))->sd, Granting(6));
  c.Put("/w/other", Granting(12));  // the thirteenth entry: the least recently used goes
  EXPECT_EQ(c.Len(), 12u);
  EXPECT_FALSE(in.Get("/w/cold")) << "evicted";
  EXPECT_EQ(*in.Get(path(7))->sd, Granting(7));
  EXPECT_EQ(*in.Get(path(8))->sd, Granting(8));
  EXPECT_EQ(*in.Get(path(3))->sd, Granting(30));
  clock.Advance(seconds(200));
  c.Put(path(9), Granting(9));  // renewed
  clock.Advance(seconds(100));
  EXPECT_TRUE(in.Get(path(9))) << "renewed, so still alive";
  EXPECT_FALSE(in.Get("/w/new")) << "expired";
  EXPECT_FALSE(in.Get(path(0))) << "expired";
  c.Put(path(0), Granting(100));
  EXPECT_EQ(*in.Get(path(0))->sd, Granting(100)) << "stored again after it expired";
  in.Keep(path(1), Granting(101));
  EXPECT_EQ(*c.Get(path(1))->sd, Granting(101));
  EXPECT_EQ(*in.Get(path(0))->sd, Granting(100));
  EXPECT_EQ(*in.Get(path(1))->sd, Granting(101));
  EXPECT_FALSE(in.Get(path(2)));
}

TEST(ACLDescriptorCache, TheMemoryBoundHolds) {
  Cache c(Options{.max_bytes = kMinMaxBytes});
  ASSERT_EQ(c.MaxBytes(), kMinMaxBytes);
  // Distinct descriptors and long names, in many folders: far more than the bound holds.
  const std::string tail(100, 'n');
  std::size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    c.Put("/pool/d" + std::to_string(i % 37) + "/" + tail + std::to_string(i), Granting(static_cast<std::uint32_t>(i)));
    ASSERT_LE(c.Bytes(), c.MaxBytes()) << "after " << i + 1 << " entries";
    most = std::max(most, c.Len());
  }
  EXPECT_LT(c.Len(), 20000u);
  EXPECT_GT(most, 1000u) << "the bound is used, not left empty";
  // The newest entries are the ones kept.
  EXPECT_TRUE(c.Get("/pool/d" + std::to_string(19999 % 37) + "/" + tail + "19999"));
  EXPECT_FALSE(c.Get("/pool/d0/" + tail + "0"));
  // Dropping everything gives the memory back.
  c.InvalidateSubtree("/");
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Bytes(), 0u);
}

// Listings and readers hold the descriptors they were handed for as long as they run;
// what they hold is theirs to bound, and evicting entries could not free it anyway.
TEST(ACLDescriptorCache, DescriptorsHeldOutsideTheCacheDoNotEmptyIt) {
  Cache c(Options{.max_bytes = kMinMaxBytes});
  std::vector<std::shared_ptr<const ntacl::SecurityDescriptor>> held;
  // A listing of a folder of distinct descriptors keeping every one it read: far more than
  // the whole bound, held outside the cache.
  for (int i = 0; i < 20000; ++i) {
    const std::string p = "/pool/big/f" + std::to_string(i);
    held.push_back(c.Keep(p, Granting(static_cast<std::uint32_t>(i))));
    ASSERT_TRUE(c.Get(p)) << "the entry just stored stays, after " << i + 1;
    ASSERT_LE(c.Bytes(), c.MaxBytes()) << "after " << i + 1 << " entries";
  }
  EXPECT_GT(c.Len(), 1000u) << "the bound is used, not emptied at every store";
  // The other folders keep their entries while the listing runs.
  c.Put("/pool/other/a", Granting(1));
  for (int i = 0; i < 100; ++i) c.Put("/pool/big/g" + std::to_string(i), Granting(static_cast<std::uint32_t>(i)));
  EXPECT_TRUE(c.Get("/pool/other/a"));
  // Dropping every entry gives back all the cache counts, though the listing still holds
  // its descriptors.
  c.InvalidateSubtree("/");
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Bytes(), 0u);
  EXPECT_EQ(*held[7], Granting(7));
}

// Each descriptor is counted once while any entry refers to it, and given back when the
// last one lets go of it, whoever else still holds it.
TEST(ACLDescriptorCache, TheBoundCountsEachDescriptorEntriesReferOnce) {
  Cache c;
  c.Put("/d/a", Granting(1));
  const std::size_t one = c.Bytes();
  c.Put("/d/b", Granting(1));
  const std::size_t entry = c.Bytes() - one;  // an entry of the same folder, sharing
  c.Put("/d/c", Granting(2));
  EXPECT_EQ(c.Bytes(), one + 2 * entry + BytesOf(*c.Get("/d/c")->sd)) << "a new descriptor adds itself once";
  c.Put("/d/c", Granting(1));  // overwritten: the second descriptor is let go
  EXPECT_EQ(c.Bytes(), one + 2 * entry);
  c.Invalidate("/d/a");  // another entry still refers to the first descriptor
  EXPECT_EQ(c.Bytes(), one + entry);
  auto kept = c.Keep("/d/e", Granting(3));
  EXPECT_EQ(c.Bytes(), one + 2 * entry + BytesOf(*kept));
  c.Invalidate("/d/e");  // held outside only: no longer counted
  EXPECT_EQ(c.Bytes(), one + entry);
  c.Invalidate("/d/b");
  EXPECT_EQ(c.Bytes(), one);
  c.Invalidate("/d/c");
  EXPECT_EQ(c.Bytes(), 0u);
  EXPECT_EQ(*kept, Granting(3));
}

TEST(ACLDescriptorCache, TheMemoryBoundIsKeptWithinItsLimits) {
  struct Case {
    std::size_t asked, got;
  } cases[] = {{0, kDefaultMaxBytes}, {1, kMinMaxBytes}, {kMinMaxBytes + 1, kMinMaxBytes + 1},
               {std::size_t{64} << 30, kMaxMaxBytes}};
  for (const auto& tc : cases) EXPECT_EQ(Cache(Options{.max_bytes = tc.asked}).MaxBytes(), tc.got) << tc.asked;
}

TEST(ACLDescriptorCache, AFolderOfManyItemsFitsTheDefaultBound) {
  // A listing of 10,000 files below a few folders, as the drive files route reads it.
  Cache c;
  const std::string dir = "/volume/pool/shared/.tavix-drives/Drive/data/a/b";
  for (auto p : {"/volume/pool/shared/.tavix-drives/Drive/data", "/volume/pool/shared/.tavix-drives/Drive/data/a",
                 "/volume/pool/shared/.tavix-drives/Drive/data/a/b"}) {
    c.Put(p, Granting(1));
  }
  for (int i = 0; i < 10000; ++i) c.Put(dir + "/report-" + std::to_string(i) + ".pdf", Granting(1));
  EXPECT_EQ(c.Len(), 10003u);
  Cache::Reader in(c);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(in.Get(dir + "/report-" + std::to_string(i) + ".pdf")) << i;
}

TEST(ACLDescriptorCache, AnEntryUsedInAnotherFolderOutlivesAnOlderUnusedOne) {
  Cache c(Options{.max_entries = 3});
  c.Put("/a/1", SD(1));
  c.Put("/b/1", SD(1));
  c.Put("/a/2", SD(1));
  Cache::Reader in(c);
  EXPECT_TRUE(in.Get("/a/1"));  // the oldest, used again
  c.Put("/c/1", SD(1));
  EXPECT_TRUE(c.Get("/a/1"));
  EXPECT_FALSE(c.Get("/b/1")) << "the least recently used entry made room";
  EXPECT_TRUE(c.Get("/a/2"));
  EXPECT_TRUE(c.Get("/c/1"));
  EXPECT_EQ(c.Len(), 3u);
}

// Hits through Get and through a reader both count as uses: the entries not used since
// they were stored go first, oldest first, whichever folders they are in.
TEST(ACLDescriptorCache, EntriesGoInTheOrderOfTheirLastUse) {
  Cache c(Options{.max_entries = 4});
  for (auto p : {"/f/a", "/f/b", "/g/c", "/f/d"}) c.Put(p, SD(1));
  Cache::Reader in(c);
  EXPECT_TRUE(in.Get("/f/b"));
  EXPECT_TRUE(c.Get("/g/c"));
  c.Put("/f/e", SD(1));
  EXPECT_EQ(c.Len(), 4u);
  c.Put("/g/x", SD(1));
  EXPECT_EQ(c.Len(), 4u);
  for (auto gone : {"/f/a", "/f/d"}) EXPECT_FALSE(in.Get(gone)) << gone;
  for (auto kept : {"/f/b", "/g/c", "/f/e", "/g/x"}) EXPECT_TRUE(c.Get(kept)) << kept;
}

// Storing a key again replaces its descriptor and renews its time and its use, in place:
// the count stays, the old descriptor is no longer counted, and the entry outlives those
// stored before it.
TEST(ACLDescriptorCache, StoringAKeyAgainRenewsItInPlace) {
  pellix::clock::FakeClock clock;
  Cache c(WithTTL(seconds(100), Options{.max_entries = 3, .clock = &clock}));
  c.Put("/d/a", Granting(1));
  c.Put("/d/b", Granting(2));
  c.Put("/d/c", Granting(2));
  const std::size_t before = c.Bytes();
  clock.Advance(seconds(60));
  c.Put("/d/a", Granting(2));
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_EQ(c.Bytes(), before - BytesOf(Granting(1))) << "the replaced descriptor is let go";
  auto a = c.Get("/d/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->sd, Granting(2));
  EXPECT_EQ(a->sd.get(), c.Get("/d/b")->sd.get());
  EXPECT_EQ(a->fetched_at, clock.Now());
  // Of the three, /d/c is now the one unused for longest (/d/b was read just above).
  c.Put("/d/e", Granting(3));
  EXPECT_TRUE(c.Get("/d/a")) << "renewed: not the least recently used";
  EXPECT_FALSE(c.Get("/d/c"));
  clock.Advance(seconds(50));
  EXPECT_TRUE(c.Get("/d/a")) << "its time was renewed too";
  EXPECT_FALSE(c.Get("/d/b"));
}

// Many entries sharing one descriptor: it is counted once, each entry adds only itself,
// the bound holds with the entry just stored always kept, and the bound is used.
TEST(ACLDescriptorCache, EntriesSharingADescriptorCountItOnce) {
  Cache c(Options{.max_bytes = kMinMaxBytes});
  auto name = [](int i) {
    std::string n = std::to_string(100000 + i);  // one length for every name
    return "/pool/d/f" + n;
  };
  c.Put(name(0), Granting(1));
  const std::size_t one = c.Bytes();
  c.Put(name(1), Granting(1));
  const std::size_t entry = c.Bytes() - one;
  ASSERT_GT(one, entry + BytesOf(Granting(1))) << "the first entry adds its folder and the descriptor";
  const std::size_t folder = one - entry - BytesOf(Granting(1));
  for (int i = 2; i < 20000; ++i) {
    c.Put(name(i), Granting(1));
    ASSERT_TRUE(c.Get(name(i))) << "the entry just stored stays, after " << i + 1;
    ASSERT_LE(c.Bytes(), c.MaxBytes()) << "after " << i + 1 << " entries";
    ASSERT_EQ(c.Bytes(), folder + BytesOf(Granting(1)) + c.Len() * entry) << "after " << i + 1 << " entries";
  }
  EXPECT_EQ(c.Len(), (c.MaxBytes() - folder - BytesOf(Granting(1))) / entry) << "as many entries as the bound holds";
  EXPECT_FALSE(c.Get(name(0)));
  c.InvalidateSubtree("/pool");
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Bytes(), 0u);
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
