// The storage-core documents and the pure rules of the pool picture: what the tool prints
// parses into the records (and what it must not print fails), member states, protection,
// health and active group, progress and estimates, the cache summary and the kernel files.
#include "pkg/storage/zfs/status.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tavix::pkg::storage::zfs {
namespace {

// Walks one document from the pool down to a member disk, mixing present, absent and unknown keys.
// The member and the spare carry no "name" key, so they are found by the key of the enclosing map
// alone.
TEST(PoolStatusDocument, ParsesTheVdevTreeAndItsStatistics) {
  auto got = ParseTavstgcorePoolStatus(R"({
    "tank": {"name": "tank", "state": "DEGRADED", "pool_guid": 18446744073709551615, "txg": 7,
             "scan_stats": {"function": "RESILVER", "state": "SCANNING", "issued": 10, "to_examine": 100},
             "vdevs": {"tank": {"name": "tank", "vdev_type": "root",
                                "vdevs": {"raidz1-0": {"name": "raidz1-0", "vdev_type": "raidz1", "guid": 42,
                                                       "state": "DEGRADED", "def_space": 300,
                                                       "vdevs": {"ata-A-part5": {"vdev_type": "disk", "state": "FAULTED",
                                                                                  "aux": "EXTERNAL", "path": "/dev/x"}}}}}},
             "spares": {"ata-S-part5": {"state": "AVAIL"}},
             "l2cache": {"nvme-C-part1": {"state": "ONLINE", "rep_dev_size": 5}},
             "unknown_key": [1, 2, {"deep": true}]}
  })");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const auto& p = got->at("tank");
  EXPECT_EQ(p.state, "DEGRADED");
  // The largest 64-bit value shows that the number is read as an integer from end to end; passing
  // through a double would round it, since a double holds only 53 bits of precision.
  EXPECT_EQ(p.pool_guid, 18446744073709551615ull);
  EXPECT_EQ(p.txg, 7u);
  ASSERT_TRUE(p.scan_stats);
  EXPECT_EQ(p.scan_stats->function, "RESILVER");
  EXPECT_EQ(p.scan_stats->to_examine, 100u);
  // The document has no expansion section, and the optional must stay empty instead of holding an
  // all-zero record, because callers tell "no expansion" from "expansion at zero" by its presence.
  EXPECT_FALSE(p.raidz_expand_stats);
  const auto& g = p.vdevs.at("tank").vdevs.at("raidz1-0");
  EXPECT_EQ(g.guid, 42u);
  EXPECT_EQ(g.def_space, 300u);
  const auto& d = g.vdevs.at("ata-A-part5");
  EXPECT_EQ(d.state, "FAULTED");
  EXPECT_EQ(d.aux, "EXTERNAL");
  EXPECT_EQ(d.path, "/dev/x");
  EXPECT_EQ(p.spares.at("ata-S-part5").state, "AVAIL");
  EXPECT_EQ(p.l2cache.at("nvme-C-part1").rep_dev_size, 5u);
}

// An empty object is a valid answer meaning no pools, while empty output is an error, so a tool
// that printed nothing is not mistaken for a machine without pools.
TEST(PoolStatusDocument, RefusesWhatIsNotTheDocument) {
  auto empty = ParseTavstgcorePoolStatus("{}");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  const std::vector<std::string> bad = {
      R"({"tank": {"pool_guid": "123"}})",                                    // a number written as a string
      R"({"tank": {"vdevs": {"tank": {"guid": "7"}}}})",                      // the same, deep in the tree
      R"({"tank": {"txg": -1}})",                                             // not unsigned
      R"({"tank": {"txg": 1.5}})",                                            // not whole
      R"({"tank": {"state": 3}})",                                            // a text written as a number
      R"({"tank": []})",                                                      // a pool that is not an object
      R"([])",                                                                // not an object at all
      "warning: something\n{}",                                               // text besides the JSON
      "",                                                                     // nothing
  };
  for (const auto& text : bad) {
    auto got = ParseTavstgcorePoolStatus(text);
    ASSERT_FALSE(got) << text;
    // rfind with position 0 can only match at the start, so this is a prefix test; the text after
    // the prefix is left free to differ by parser and by input.
    EXPECT_EQ(got.error().message().rfind("failed to unmarshal tavstgcore pool status: ", 0), 0u)
        << got.error().message();
  }
}

// Each round opens two objects, so the text nests 200000 levels deep and never closes. A parser
// that recursed once per level without a limit could exhaust the stack; the test demands an
// ordinary error from the call instead.
TEST(PoolStatusDocument, DeepNestingIsRefusedNotOverflowed) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"vdevs":{"x":)";
  auto got = ParseTavstgcorePoolStatus(deep);
  EXPECT_FALSE(got);
}

// The type rule of the pool document holds here too: a size written as a string fails the whole
// parse. Only the prefix of the message differs, which tells a reader which of the two documents
// was refused.
TEST(CachePartitionDocument, ParsesAndRefuses) {
  auto got = ParseCachePartitions(R"({"p1": {"part_label": "l2arc-a", "size": 1024, "dev_name": "nvme0n1p1"}})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->at("p1"), (CachePartitionInfo{"l2arc-a", 1024, "nvme0n1p1"}));
  auto bad = ParseCachePartitions(R"({"p1": {"size": "1024"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to unmarshal cache partitions: ", 0), 0u);
}

// Pins the order in which the inputs are looked at: resilvering first, then expanding, and the
// disk's own state text last.
TEST(MemberState, Table) {
  struct Case {
    std::string state;
    bool expanding, resilvering;
    std::string health, want;
  };
  // While resilvering, the pool's health picks the word: "atRisk" or "repairing" gives
  // "repairing", and "online" gives "syncing". The expanding row with a FAULTED disk shows that
  // the flag hides the disk's own state. An unknown text gives an empty string, not an error.
  const std::vector<Case> cases = {
      {"ONLINE", false, false, "online", "online"},
      {"online", false, false, "online", "online"},
      {"REMOVED", false, false, "", "removed"},
      {"UNAVAIL", false, false, "", "unavail"},
      {"FAULTED", false, false, "", "faulted"},
      {"OFFLINE", false, false, "", "offline"},
      {"DEGRADED", false, false, "", "degraded"},
      {"CANT_OPEN", false, false, "", "cannotOpen"},
      {"SOMETHING", false, false, "", ""},
      {"ONLINE", false, true, "atRisk", "repairing"},
      {"ONLINE", false, true, "repairing", "repairing"},
      {"ONLINE", false, true, "online", "syncing"},
      {"FAULTED", true, false, "online", "expanding"},
      {"ONLINE", true, true, "online", "syncing"},  // resilvering wins
  };
  for (const auto& c : cases)
    EXPECT_EQ(MapZFSDiskStateToPoolDiskState(c.state, c.expanding, c.resilvering, c.health), c.want)
        << c.state << " " << c.expanding << c.resilvering << " " << c.health;
}

// The partition list is an in-out argument: the sorted order appears both in the returned text and
// in the caller's vector, so a caller that needs its original order must keep a copy.
TEST(VdevSpec, SortsThePartitionsAndRefusesOtherLevels) {
  std::vector<std::string> parts = {"sdc5", "sda5", "sdb5"};
  auto got = GetVdevSpecFromRaidLevel("raidz3", parts);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "raidz3:sda5 sdb5 sdc5");
  EXPECT_EQ(parts, (std::vector<std::string>{"sda5", "sdb5", "sdc5"}));
  std::vector<std::string> two = {"c", "a", "b"};
  EXPECT_EQ(*GetVdevSpecFromRaidLevel("raidz1", two), "raidz1:a b c");
  auto bad = GetVdevSpecFromRaidLevel("raid5", two);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid raid level: raid5");
}

// Current protection is the expected figure less the direct disks that are not online, but only
// once the vdev itself is no longer ONLINE.
TEST(Protection, OfAVdevThatIsNotWhole) {
  auto vdev = [](std::string state, std::vector<std::string> children) {
    TavstgcoreVdev v{.state = state};
    int i = 0;
    // The map needs distinct keys, so the children become d0, d1 and so on; the type "disk" is
    // what makes them count.
    for (auto& c : children) v.vdevs["d" + std::to_string(i++)] = TavstgcoreVdev{.state = c, .vdev_type = "disk"};
    return v;
  };
  // An ONLINE vdev returns the expected figure without looking at its children, so the FAULTED
  // disk changes nothing here.
  EXPECT_EQ(CalculateCurrentProtection(1, vdev("ONLINE", {"FAULTED"})), 1u);
  EXPECT_EQ(CalculateCurrentProtection(1, vdev("DEGRADED", {"ONLINE", "FAULTED"})), 0u);
  EXPECT_EQ(CalculateCurrentProtection(2, vdev("DEGRADED", {"ONLINE", "FAULTED"})), 1u);
  // Three lost disks against an expected 2 must stop at 0; a plain unsigned subtraction would wrap
  // round to a huge figure.
  EXPECT_EQ(CalculateCurrentProtection(2, vdev("DEGRADED", {"REMOVED", "FAULTED", "OFFLINE"})), 0u);
  // Only direct disk children count.
  auto nested = vdev("DEGRADED", {"ONLINE"});
  // The "replacing" child is DEGRADED but is not a disk, so it takes nothing away: the one real
  // disk is online and the protection stays at 1.
  nested.vdevs["r"] = TavstgcoreVdev{.state = "DEGRADED", .vdev_type = "replacing"};
  EXPECT_EQ(CalculateCurrentProtection(1, nested), 1u);
}

// The sizes are divided by their greatest common divisor: 400 and 600 share 200, which gives 2 and
// 3. A zero stays zero and does not disturb the divisor.
TEST(Ratios, Simplify) {
  using V = std::vector<std::uint64_t>;
  // With only zeros there is no divisor to use, and the result is a one for each entry, so {0, 0}
  // gives {1, 1}. An empty list stays empty, and a single size always reduces to 1.
  const std::vector<std::pair<V, V>> cases = {
      {{400, 0, 600}, {2, 0, 3}}, {{0, 0}, {1, 1}}, {{7}, {1}}, {{1000000, 1000000}, {1, 1}}, {{}, {}},
      {{6, 9, 15}, {2, 3, 5}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SimplifyRatios(in), want);
}

// A plain random UUID starts with a digit in 10 of 16 cases, so 2000 draws would almost surely
// expose a generator that skipped the letter rule.
TEST(PoolIDs, AlwaysStartWithALetterAndStayVersion4) {
  // The fixed 4 is the version digit and [89ab] the variant digit; the pattern checks that forcing
  // the first character to a letter leaves both where they belong.
  static const std::regex kForm("^[a-f][0-9a-f]{7}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = NewZFSPoolID();
    ASSERT_TRUE(std::regex_match(id, kForm)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 2000 means that no ID came up twice.
  EXPECT_EQ(seen.size(), 2000u);
}

// ---- groups, health and the active group ----

TavstgcoreVdev Raidz(std::uint64_t guid, std::vector<std::pair<std::string, std::string>> disks,
                     std::string type = "raidz1", std::string state = "ONLINE") {
  // The two space figures are arbitrary but distinct, so a test can tell which one was used: the
  // capacity expected later is the 90 of def_space, not the sum with alloc_space.
  TavstgcoreVdev v{.name = type + "-0", .state = state, .vdev_type = type, .guid = guid, .alloc_space = 10, .def_space = 90};
  for (auto& [k, s] : disks) v.vdevs[k] = TavstgcoreVdev{.name = k, .state = s, .vdev_type = "disk", .path = "/dev/" + k};
  return v;
}

// Covers the three running jobs a group can show, each with figures chosen so that the integer
// divisions come out even. The clock is passed in as a fixed number, which keeps the estimates
// repeatable.
TEST(Groups, ProgressAndEstimateFromTheScanFigures) {
  const std::int64_t now = 10000;
  // The bytes to handle are to_examine less skipped, here 100 − 0, so 25 issued is 25 percent.
  ScanStats resilver{.function = "RESILVER", .issued = 25, .pass_start = 9000, .scrub_spent_paused = 0,
                     .skipped = 0, .state = "SCANNING", .to_examine = 100};
  auto g = CreateRaidGroupFromVdev("raidz1-0", 1, std::nullopt, resilver, "atRisk",
                                   Raidz(7, {{"a", "ONLINE"}, {"b", "ONLINE"}, {"c", "ONLINE"}}), now, {});
  EXPECT_TRUE(g.is_resilver);
  EXPECT_EQ(g.progress, 25);
  // remaining 75, elapsed 1000, issued 25: 75 × 1000 / 25.
  EXPECT_EQ(g.estimate, 3000);

  // Time spent paused does not count as work: 10000 − 9000 − 500 leaves 500 seconds elapsed.
  // Counting the pause would double the estimate to 1000.
  ScanStats scrub{.function = "SCRUB", .issued = 50, .pass_start = 9000, .scrub_spent_paused = 500, .skipped = 20,
                  .state = "SCANNING", .to_examine = 120};
  g = CreateRaidGroupFromVdev("raidz1-0", 1, std::nullopt, scrub, "online", Raidz(7, {{"a", "ONLINE"}}), now, {});
  EXPECT_TRUE(g.is_scrubbing_active);
  EXPECT_EQ(g.progress, 50);    // 100 × 50 / (120 − 20)
  EXPECT_EQ(g.estimate, 500);   // remaining 50, elapsed 500: 50 × 500 / 50

  // A nonzero scrub_pause marks the pause while the state text still reads "SCANNING", so the
  // state alone cannot tell a running scrub from a paused one. The progress stays at its last
  // figure.
  scrub.scrub_pause = 1;
  g = CreateRaidGroupFromVdev("raidz1-0", 1, std::nullopt, scrub, "online", Raidz(7, {{"a", "ONLINE"}}), now, {});
  EXPECT_TRUE(g.is_scrubbing_paused);
  EXPECT_FALSE(g.is_scrubbing_active);
  EXPECT_EQ(g.progress, 50);
  EXPECT_EQ(g.estimate, 0);  // a paused scrub has no estimate

  // The run started at 9900, so 100 seconds have passed, and 40 of 200 reflowed is 20 percent.
  RaidzExpandStats expand{.name = "raidz1-0", .state = "SCANNING", .reflowed = 40, .start_time = 9900, .to_reflow = 200};
  g = CreateRaidGroupFromVdev("raidz1-0", 1, expand, std::nullopt, "online", Raidz(7, {{"a", "ONLINE"}}), now, {});
  EXPECT_TRUE(g.is_expanding);
  EXPECT_EQ(g.progress, 20);
  EXPECT_EQ(g.estimate, 400);  // elapsed 100 × remaining 160 / reflowed 40
  // Another vdev's expansion is not this group's.
  g = CreateRaidGroupFromVdev("raidz1-1", 2, expand, std::nullopt, "online", Raidz(7, {{"a", "ONLINE"}}), now, {});
  // Raidz returns the same vdev for both calls, so the groups can be told apart only by the
  // arguments passed beside it. Without that check every group of the pool would show the
  // expansion.
  EXPECT_FALSE(g.is_expanding);
  EXPECT_EQ(g.progress, 0);

  // Degenerate figures give 0, never a division by zero or a figure past 100.
  ScanStats odd{.function = "SCRUB", .issued = 500, .skipped = 100, .state = "SCANNING", .to_examine = 100};
  // All 100 bytes are skipped, so the divisor 100 − 100 is zero and the progress must be given as
  // 0 without dividing.
  g = CreateRaidGroupFromVdev("raidz1-0", 1, std::nullopt, odd, "online", Raidz(7, {{"a", "ONLINE"}}), now, {});
  EXPECT_EQ(g.progress, 0);
  // Now the divisor is 100 but 500 was issued, which would read 500 percent; the figure is capped
  // at 100. The remainder 100 − 500 would also wrap if it were taken as unsigned without a check.
  odd.skipped = 0;
  g = CreateRaidGroupFromVdev("raidz1-0", 1, std::nullopt, odd, "online", Raidz(7, {{"a", "ONLINE"}}), now, {});
  EXPECT_EQ(g.progress, 100);
}

// Builds one group holding every kind of child: plain disks, a pair under replacement and a disk
// covered by a hot spare. Each kind ends up in a different place in the result.
TEST(Groups, MembersLevelsProtectionAndSpares) {
  auto v = Raidz(99, {{"ata-A-part5", "ONLINE"}, {"ata-B-part5", "FAULTED"}}, "raidz2", "DEGRADED");
  // Both sides of a replacement are listed as members with their own states, so the outgoing disk
  // C stays visible until the replacement ends.
  v.vdevs["replacing-2"] = TavstgcoreVdev{.vdev_type = "replacing"};
  v.vdevs["replacing-2"].vdevs["ata-C-part5"] = TavstgcoreVdev{.state = "UNAVAIL", .vdev_type = "disk"};
  v.vdevs["replacing-2"].vdevs["ata-D-part5"] = TavstgcoreVdev{.state = "ONLINE", .vdev_type = "disk"};
  // A spare pair gives no member at all. It becomes one SpareReplacement, in which the child of
  // class "spare" is the replacement and the other child is the disk to detach.
  v.vdevs["spare-3"] = TavstgcoreVdev{.vdev_type = "spare"};
  v.vdevs["spare-3"].vdevs["ata-E-part5"] = TavstgcoreVdev{.state = "FAULTED", .vdev_type = "disk"};
  v.vdevs["spare-3"].vdevs["ata-S-part5"] = TavstgcoreVdev{.state = "ONLINE", .vdev_type = "disk", .vdev_class = "spare"};
  auto g = CreateRaidGroupFromVdev("raidz2-0", 3, std::nullopt, std::nullopt, "atRisk", v, 0,
                                   {{"ata-A-part5", 4000}, {"ata-D-part5", 3000}, {"other", 1}});
  EXPECT_EQ(g.id, "99");
  EXPECT_EQ(g.number, 3);
  EXPECT_EQ(g.current_level, "raidz2");
  EXPECT_EQ(g.config_level, "raidz2");
  EXPECT_EQ(g.expected_protection, 2u);
  // Two expected less one: B is the only direct disk that is not online. C and E are also lost but
  // sit one level deeper, so they do not count.
  EXPECT_EQ(g.current_protection, 1u);
  EXPECT_EQ(g.capacity, 90u);
  // The smallest known size among the members wins: 3000 for D against 4000 for A. The entry
  // "other" has size 1 but is not a member, so it must not pull the figure down, and members
  // without a size are passed over.
  EXPECT_EQ(g.recommended_disk_size, 3000u);
  // Collecting the members into a map makes the comparison independent of the order in which they
  // were extracted.
  std::map<std::string, std::string> members;
  for (const auto& m : g.members) members[m.name] = m.state;
  EXPECT_EQ(members, (std::map<std::string, std::string>{{"ata-A-part5", "online"}, {"ata-B-part5", "faulted"},
                                                         {"ata-C-part5", "unavail"}, {"ata-D-part5", "online"}}));
  ASSERT_EQ(g.spares.size(), 1u);
  EXPECT_EQ(g.spares[0], (SpareReplacement{"ata-E-part5", "ata-S-part5"}));
  // A failed pool keeps no protection.
  EXPECT_EQ(CreateRaidGroupFromVdev("raidz2-0", 1, std::nullopt, std::nullopt, "failed", v, 0, {}).current_protection, 0u);
  // A mirror protects against one failure fewer than it has sides.
  auto m = Raidz(5, {{"a", "ONLINE"}, {"b", "ONLINE"}, {"c", "ONLINE"}}, "mirror");
  EXPECT_EQ(CreateRaidGroupFromVdev("mirror-0", 1, std::nullopt, std::nullopt, "online", m, 0, {}).expected_protection, 2u);
}

// The pool's state text is judged first, and the groups matter only for a pool that is online or
// degraded.
TEST(Health, AndTheActiveGroupTable) {
  auto group = [](std::string id, bool resilver, bool expanding, bool scrub, bool paused) {
    ZfsRaidGroup g;
    g.id = id;
    g.is_resilver = resilver;
    g.is_expanding = expanding;
    g.is_scrubbing_active = scrub;
    g.is_scrubbing_paused = paused;
    return g;
  };
  // The table below stores the addresses of these groups, so they must outlive it; each one-letter
  // id shows which group was picked as active.
  const auto resilver = group("r", true, false, false, false);
  const auto expanding = group("e", false, true, false, false);
  const auto scrubbing = group("s", false, false, true, false);
  const auto paused = group("p", false, false, false, true);
  const auto idle = group("i", false, false, false, false);
  struct Case {
    std::vector<const ZfsRaidGroup*> data, meta;
    std::string state;
    bool investigation;
    std::string health, active;
  };
  // A needed investigation makes an ONLINE pool behave as a DEGRADED one: idle becomes "atRisk",
  // and a resilver reads "repairing" instead of "syncing". A resilver beats an expansion even when
  // listed after it. A running scrub beats a paused one, and neither names an active group. In a
  // degraded pool an expansion is not reported, so "atRisk" stays in view.
  const std::vector<Case> cases = {
      {{&idle, &resilver}, {}, "DEGRADED", false, "repairing", "r"},
      {{&resilver}, {}, "ONLINE", false, "syncing", "r"},
      {{&expanding, &idle}, {}, "ONLINE", false, "expanding", "e"},
      {{&expanding, &resilver}, {}, "ONLINE", false, "syncing", "r"},
      {{&scrubbing}, {}, "ONLINE", false, "scrubbing", ""},
      {{&paused}, {}, "ONLINE", false, "scrubbingPaused", ""},
      {{&paused, &scrubbing}, {}, "ONLINE", false, "scrubbing", ""},
      {{&idle}, {}, "ONLINE", false, "online", ""},
      {{&idle}, {}, "ONLINE", true, "atRisk", ""},
      {{&resilver}, {}, "ONLINE", true, "repairing", "r"},
      {{&expanding}, {}, "DEGRADED", false, "atRisk", ""},
      {{&resilver}, {}, "FAULTED", false, "failed", ""},
      {{&resilver}, {}, "UNAVAIL", false, "failed", ""},
      {{&resilver}, {}, "SUSPENDED", false, "suspended", ""},
      {{&resilver}, {}, "WHATEVER", false, "", ""},
      // Metadata groups count only when no data group is active, and never with scrubs.
      {{&idle}, {&expanding}, "ONLINE", false, "expanding", "e"},
      {{&scrubbing}, {&resilver}, "ONLINE", false, "scrubbing", ""},
      {{&idle}, {&scrubbing}, "ONLINE", false, "online", ""},
      {{}, {}, "online", false, "online", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = DeterminePoolStatusFromGroups(c.data, c.meta, c.state, c.investigation);
    EXPECT_EQ(got.health, c.health) << "case " << i;
    EXPECT_EQ(got.active_group_id, c.active) << "case " << i;
  }
}

TEST(CacheSummary, StatesSizesAndHitRate) {
  auto dev = [](std::string state, std::uint64_t size) { return TavstgcoreVdev{.state = state, .rep_dev_size = size}; };
  // Without a cache device the summary stays wholly empty, even though the statistics are nonzero.
  EXPECT_EQ(CreateZfsCacheFromL2Cache({}, {1, 1, 1}), ZfsCache{});
  // One working and one failed device give "atRisk", and both count towards the size: 10 + 5. The
  // used size comes from the statistics, not from the devices, and 900 hits of 1000 reads make 90
  // percent.
  auto c = CreateZfsCacheFromL2Cache({{"a", dev("ONLINE", 10)}, {"b", dev("FAULTED", 5)}}, {900, 100, 7});
  EXPECT_EQ(c.state_from_pool, "atRisk");
  EXPECT_EQ(c.type, "l2arc");
  EXPECT_EQ(c.size, 15u);
  EXPECT_EQ(c.used_size, 7u);
  EXPECT_DOUBLE_EQ(c.read_hit_rate, 90.0);
  EXPECT_EQ(CacheStatusOf(c), "atRisk");
  c = CreateZfsCacheFromL2Cache({{"a", dev("CANT_OPEN", 1)}, {"b", dev("CANT_OPEN", 1)}}, {});
  EXPECT_EQ(c.state_from_pool, "cannotOpen");
  EXPECT_EQ(CacheStatusOf(c), "storageNotFound");
  // No hits and no misses must give 0, not the NaN that 0 / 0 yields in floating point.
  EXPECT_DOUBLE_EQ(c.read_hit_rate, 0.0);
  // Devices lost in different ways give "failed"; "cannotOpen" is expected above, where both
  // devices are CANT_OPEN.
  EXPECT_EQ(CreateZfsCacheFromL2Cache({{"a", dev("FAULTED", 1)}, {"b", dev("REMOVED", 1)}}, {}).state_from_pool, "failed");
  EXPECT_EQ(CacheStatusOf(CreateZfsCacheFromL2Cache({{"a", dev("ONLINE", 1)}}, {})), "fullyOperational");
  // A running operation gives the public status directly, even with no state from the pool.
  EXPECT_EQ(CacheStatusOf(ZfsCache{.operation_status = "formatting"}), "formatting");
  EXPECT_EQ(CacheStatusOf(ZfsCache{}), "");
}

TEST(KernelFiles, ArcstatsAndTheMountTable) {
  // The value is the third column, after the name and the type. The last line repeats l2_hits
  // without a value and must leave the 900 already read untouched.
  auto s = ParseArcstats("9 1 0x01 100 4800 1 2\nname type data\nl2_hits 4 900\nl2_misses 4 100\nl2_size 4 x\nl2_hits\n");
  EXPECT_EQ(s.hits, 900u);
  EXPECT_EQ(s.misses, 100u);
  EXPECT_EQ(s.size, 0u);  // a value that does not parse reads as 0

  // The line of tank2 stands first and tank appears twice, so both a prefix match and a last-match
  // rule would give the wrong mount point.
  const std::string mounts = "proc /proc proc rw 0 0\ntank2 /volume/tank2 zfs rw 0 0\ntank /volume/tank zfs rw 0 0\n"
                             "tank /elsewhere zfs rw 0 0\n";
  EXPECT_EQ(MountPointFromProcMounts(mounts, "tank").mount_point, "/volume/tank");
  EXPECT_EQ(MountPointFromProcMounts(mounts, "tank").status, "mounted");
  // "tan" is only the beginning of a device name. The whole field must match, and a pool with no
  // line reads "unmounted", not the empty status that stands for unknown.
  auto none = MountPointFromProcMounts(mounts, "tan");
  EXPECT_EQ(none.mount_point, "");
  EXPECT_EQ(none.status, "unmounted");
}

// The capacity is not a property of its own but the sum of the two figures: 100 used and 300
// available make 400.
TEST(RootDataset, UsedAndAvailable) {
  auto got = ParseRootSpace("used\t100\navailable\t300\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->usage, 100u);
  EXPECT_EQ(got->capacity, 400u);
  EXPECT_EQ(ParseRootSpace("used 1\nused 5\navailable 5\nnoise line here\n")->usage, 5u);  // a later line wins
  // The cases are a missing figure, a value that is not a number, no output, and a sum past 64
  // bits, where the largest value plus 1 would wrap to 0. All share one message.
  for (std::string bad : {"used\t100\n", "used\tx\navailable\t1\n", "", "used\t18446744073709551615\navailable\t1\n"}) {
    auto r = ParseRootSpace(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "pool root dataset reported no usable used and available figures");
  }
}

// Checks the two figures one by one, because the quota has a special word and a sign while the
// size is a plain unsigned number.
TEST(DedupFigures, QuotaAndSizeFromThePoolsProperties) {
  struct Case {
    std::string name, output;
    bool metadata;
    std::uint64_t size;
    std::int64_t quota;
    std::string error;
  };
  // 4294967296 is 2 to the power of 32, so a quota cut to 32 bits would read 0. An absent quota
  // stays 0, which differs from the −1 of "auto", and "none" is refused rather than taken for
  // either. In the metadata group case the printed quota is valid but still gives way to −1.
  const std::vector<Case> cases = {
      {"numbers", "dedup_table_size\t1024\ndedup_table_quota\t4294967296\n", false, 1024, 4294967296, ""},
      {"auto", "dedup_table_size\t1024\ndedup_table_quota\tauto\n", false, 1024, -1, ""},
      {"AUTO in capitals", "dedup_table_quota\tAUTO\n", false, 0, -1, ""},
      {"a metadata group keeps the table", "dedup_table_size\t7\ndedup_table_quota\t4294967296\n", true, 7, -1, ""},
      {"short and unknown lines", "\n  junk\nother\t5\ndedup_table_size 9\n", false, 9, 0, ""},
      {"none", "dedup_table_quota\tnone\n", false, 0, 0, "failed to parse dedup table quota: invalid number, value: none"},
      {"size not a number", "dedup_table_size\t-1\n", false, 0, 0,
       "failed to parse dedup table size: invalid number, value: -1"},
      {"size past 64 bits", "dedup_table_size\t18446744073709551616\n", false, 0, 0,
       "failed to parse dedup table size: invalid number, value: 18446744073709551616"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDedupFigures(c.output, c.metadata);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A failed parse holds no value to look at, so the size and quota columns of the error cases
      // are never compared.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->dedup_table_size, c.size);
    EXPECT_EQ(got->dedup_table_quota, c.quota);
    EXPECT_EQ(got->dedup_table_threshold_ratio, 0.9);
    // Stays unset even in the case with a metadata group, so a caller can tell that the figure has
    // not been filled in yet.
    EXPECT_FALSE(got->metadata_group_size);
  }
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
