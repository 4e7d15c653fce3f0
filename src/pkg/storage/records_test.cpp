/*
 * Pins the observable values of the storage records: slot and location strings, display names,
 * expansion layouts, health scores, error matching and JSON output. Everything runs on in-memory
 * values, so no disk or external command is involved and the tests share no state. Most tests walk
 * a table of inputs and expected results. The literals are the contract, so a changed key,
 * separator or score boundary shows up here as a failed comparison.
 */
#include "pkg/storage/records.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "pkg/storage/events.h"

namespace tavix::pkg::storage {
namespace {

namespace json = boost::json;

// The index is printed as given, without shifting: 0 stays "0". An expansion enclosure adds the
// prefix exp-<enclosure>-, so index 16 in enclosure 2 becomes "exp-2-16". An empty enclosure type
// behaves like "main", which the last row holds in place.
TEST(Records, SlotIDsAndLocations) {
  struct Case {
    std::uint32_t index;
    std::string enclosure_type;
    std::uint32_t enclosure_index;
    std::string slot_id, location;
  };
  const std::vector<Case> cases = {
      {3, "main", 0, "3", "main"}, {3, "expansion", 1, "exp-1-3", "exp-1"},
      {0, "main", 0, "0", "main"}, {16, "expansion", 2, "exp-2-16", "exp-2"},
      {7, "", 0, "7", "main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlotID(c.index, c.enclosure_type, c.enclosure_index), c.slot_id);
    EXPECT_EQ(Location(c.enclosure_type, c.enclosure_index), c.location);
  }
}

// An empty type falls back to the word "Bay". The enclosure prefix is cut from the slot id only
// when it agrees with the other fields: "exp-2-5" in expansion 2 gives "Bay 5", but with enclosure
// index 1, or with type "main", the whole id is kept.
TEST(Records, DiskDisplayNames) {
  const std::vector<std::pair<DiskName, std::string>> cases = {
      {{"HDD", "3", "main", 0}, "HDD 3"},
      {{"SSD", "12", "main", 0}, "SSD 12"},
      {{"", "4", "main", 0}, "Bay 4"},
      {{"", "exp-2-5", "expansion", 2}, "Bay 5"},
      {{"", "exp-2-5", "expansion", 1}, "Bay exp-2-5"},
      {{"HDD", "exp-1-3", "main", 1}, "HDD exp-1-3"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(name.String(), want);

  DiskStateChangedEvent e{.slot_id = "exp-1-2", .enclosure_type = "expansion", .enclosure_index = 1, .type = "SSD"};
  EXPECT_EQ(e.ToDiskName(), (DiskName{"SSD", "exp-1-2", "expansion", 1}));
  EXPECT_FALSE(e.HasInvestigationNeeded());
  // The wanted reason stands second, so a check that looked only at the first entry would fail
  // here.
  e.risk_reasons = {"DISK_RISK_REASON_SMART_CHECK_FAILED", "DISK_RISK_REASON_INVESTIGATION_NEEDED"};
  EXPECT_TRUE(e.HasInvestigationNeeded());
}

TEST(Records, ExpansionLayouts) {
  auto layout = GenerateDefaultExpansionDeviceLayout(2);
  EXPECT_EQ(layout.version, "v1");
  EXPECT_EQ(layout.slot_count, 16u);
  // ASSERT leaves the test on a mismatch, so front() and back() below are never called on an empty
  // vector; the size check on data does the same for its row indexes.
  ASSERT_EQ(layout.slot_ids.size(), 16u);
  EXPECT_EQ(layout.slot_ids.front(), "exp-2-1");
  EXPECT_EQ(layout.slot_ids.back(), "exp-2-16");
  ASSERT_EQ(layout.data.size(), 4u);
  // Cells fill row by row, four to a row, and slots count from 1: row 1, column 0 is 1*4+0+1 = 5,
  // and row 3, column 3 is 3*4+3+1 = 16.
  EXPECT_EQ(layout.data[1][0].slot_id, "exp-2-5");
  EXPECT_EQ(layout.data[3][3].slot_id, "exp-2-16");
  EXPECT_EQ(layout.data[3][3].type, "slot");
  EXPECT_EQ(GenerateDefaultExpansionDeviceLayout(0).slot_ids.front(), "exp-0-1");

  // With no slots there are no rows either, and the version comes from the layout passed in rather
  // than the "v1" of the default one.
  auto empty = TransformExpansionDeviceLayout(1, ExpansionDeviceLayout{.version = "v2", .slot_count = 0});
  EXPECT_EQ(empty.version, "v2");
  EXPECT_TRUE(empty.slot_ids.empty());
  EXPECT_TRUE(empty.data.empty());
}

// Scores run from 0 to 5 in these cases. A "failed" or "empty" state gives 0 even with healthy
// readings, and so does a disk without SMART attributes. A healthy disk of unknown type stops at
// 3, and a missing SSD life span costs nothing.
TEST(Records, DiskHealthScores) {
  HealthInputs healthy{.has_smart_attributes = true, .smart_self_assessment = true};
  struct Case {
    std::string what, state, type;
    HealthInputs in;
    int score;
  };
  // Takes a copy of the healthy readings and lets the callback spoil some of them, so each row
  // names just what differs and healthy itself stays unchanged for the other rows.
  auto with = [&](auto f) {
    HealthInputs in = healthy;
    f(in);
    return in;
  };
  const std::vector<Case> cases = {
      {"healthy HDD", "optimal", "HDD", healthy, 5},
      {"failed disk", "failed", "HDD", healthy, 0},
      {"empty slot", "empty", "HDD", healthy, 0},
      {"no SMART attributes", "optimal", "HDD", HealthInputs{}, 0},
      {"HDD with 12 bad sectors", "optimal", "HDD", with([](auto& i) { i.hdd_bad_sector_count = 12; }), 2},
      {"HDD with 5 bad sectors", "optimal", "HDD", with([](auto& i) { i.hdd_bad_sector_count = 5; }), 4},
      {"SSD at 20% with a failed self-assessment", "optimal", "SSD", with([](auto& i) {
         // Two problems at once: low remaining life and a failed self-assessment bring the score
         // to 1, while 50% life alone leaves 4.
         i.ssd_life_span = 20;
         i.smart_self_assessment = false;
       }),
       1},
      {"SSD without a life span", "optimal", "SSD", healthy, 5},
      {"SSD at 50%", "atRisk", "SSD", with([](auto& i) { i.ssd_life_span = 50; }), 4},
      {"unknown type", "optimal", "", healthy, 3},
      {"everything critical", "atRisk", "HDD", with([](auto& i) {
         // Every HDD reading is bad at once, yet the result is 1 and not 0; 0 is kept for disks
         // that are failed, absent or unreadable.
         i.hdd_bad_sector_count = 99;
         i.uncorrectable_sector_count = 9;
         i.smart_self_assessment = false;
         i.failed_smart_request_count = 60;
       }),
       1},
      {"3 uncorrectable sectors", "optimal", "HDD", with([](auto& i) { i.uncorrectable_sector_count = 3; }), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskHealthScore(c.state, c.type, c.in), c.score) << c.what;
}

TEST(Records, NotFoundValuesMatchTheirKindAndTheBase) {
  pellix::Error disk = pellix::Wrapf(pellix::Error(ErrDiskNotFound), "smart test");
  disk = pellix::Error(ErrDiskNotFound, "disk not found: 7");
  EXPECT_EQ(disk.message(), "disk not found: 7");
  EXPECT_TRUE(pellix::Is(disk, ErrDiskNotFound));
  EXPECT_FALSE(pellix::Is(disk, ErrPoolNotFound));
  // Wrapping must not hide the kind: the check has to see through the added context to the
  // sentinel beneath. The base ErrNotFound counts as well, while an unrelated sentinel does not.
  EXPECT_TRUE(IsNotFound(pellix::Wrap(disk, "create smart test")));
  EXPECT_TRUE(IsNotFound(pellix::Error(ErrNotFound)));
  EXPECT_FALSE(IsNotFound(pellix::Error(ErrTaskIsProcessing)));
  EXPECT_EQ(pellix::Error(ErrPoolNotFound).message(), "pool not found");
  EXPECT_EQ(pellix::Error(ErrCacheSlotNotFound).message(), "cache slot not found");

  // A missing object named by its id: the value's text first, its kind not found.
  for (const pellix::Sentinel* what : {&ErrPoolNotFound, &ErrRaidGroupNotFound, &ErrDiskNotFound, &ErrCacheSlotNotFound}) {
    // Names the sentinel in any failure message, since the same expectations run once for each of
    // the four.
    SCOPED_TRACE(std::string(what->text()));
    auto named = pellix::Wrap(NotFoundError(*what, "g9"), "update raid group");
    // Parts are joined outermost first: the wrapping context, the sentinel's text, then the id.
    EXPECT_EQ(named.message(), "update raid group: " + std::string(what->text()) + ": g9");
    EXPECT_TRUE(pellix::Is(named, *what));
    EXPECT_TRUE(IsNotFound(named));
    EXPECT_EQ(pellix::KindOf(named), pellix::Kind::kNotFound);
  }
  // What the caller could have known: an operation of the pool under way, one the backend lacks.
  EXPECT_EQ(pellix::KindOf(pellix::Error(ErrPoolOperationInProgress)), pellix::Kind::kConflict);
  for (const pellix::Sentinel* lacks : {&ErrReplaceDiskUnsupported, &ErrOfflineDiskUnsupported, &ErrOnlineDiskUnsupported}) {
    EXPECT_EQ(pellix::KindOf(pellix::Error(*lacks)), pellix::Kind::kInvalid) << lacks->text();
  }

  auto invalid = ValidationFailed("pool is not healthy");
  EXPECT_EQ(invalid.message(), "validation failed: pool is not healthy");
  EXPECT_TRUE(pellix::Is(invalid, ErrValidationFailed));
}

// Fixes which members vanish when unset and which stay as null. Readers of the JSON can tell these
// apart, so moving a member from one group to the other changes the format.
TEST(Records, JsonForms) {
  CacheSlot slot;
  slot.slot_id = "1";
  slot.type = "SSD";
  slot.life_span = 80;
  slot.pair_format = true;
  auto o = json::value_from(slot).as_object();
  EXPECT_EQ(o.at("slotId"), "1");
  EXPECT_EQ(o.at("lifeSpan"), 80);
  EXPECT_EQ(o.at("pairFormat"), true);
  // Unset members are left out altogether rather than written as empty values.
  EXPECT_FALSE(o.contains("poolIds"));
  EXPECT_FALSE(o.contains("smartTest"));
  EXPECT_FALSE(o.contains("device"));
  slot.pool_ids = {"p1"};
  EXPECT_EQ(json::value_from(slot).as_object().at("poolIds"), json::array({"p1"}));

  SmartTestDB test{.id = 4, .type = "quick", .status = "inProgress", .progress = 0};
  auto t = json::value_from(test).as_object();
  EXPECT_FALSE(t.contains("errorCode"));
  EXPECT_FALSE(t.contains("abortedBy"));
  // A progress of 0 is dropped like an unset one, even though the status is "inProgress";
  // finishedAt, by contrast, stays present as null until a time is set.
  EXPECT_FALSE(t.contains("progress"));
  EXPECT_FALSE(t.contains("slotId"));
  EXPECT_TRUE(t.at("finishedAt").is_null());
  test.aborted_by = "Ann Admin";
  test.progress = 40;
  // Time counts from the Unix epoch here, so 1700000000 seconds must print as
  // 2023-11-14T22:13:20Z, in UTC and without fractions.
  test.finished_at = Time{} + std::chrono::seconds(1700000000);
  t = json::value_from(test).as_object();
  EXPECT_EQ(t.at("abortedBy"), "Ann Admin");
  EXPECT_EQ(t.at("progress"), 40);
  EXPECT_EQ(t.at("finishedAt"), "2023-11-14T22:13:20Z");

  Pool pool{.number = 1, .id = "p"};
  auto p = json::value_from(pool).as_object();
  EXPECT_FALSE(p.contains("cache"));
  EXPECT_FALSE(p.contains("mountPoint"));
  pool.cache = Cache{.type = "lvm", .mode = "readOnly"};
  // The member inside cache is spelled "Mode" with a capital, unlike the lower camel case keys
  // checked elsewhere in this test.
  EXPECT_EQ(json::value_from(pool).as_object().at("cache").at("Mode"), "readOnly");

  PoolRemovedEvent removed{
      .pool_number = 2, .pool_id = "p", .pool_old_status = "failed", .status = "successful", .has_cache = true};
  auto r = json::value_from(removed).as_object();
  // Five fields are set above but the object has four members, so not every field reaches the
  // JSON; the count also catches a member added by accident.
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(r.at("poolOldStatus"), "failed");
  // An event with nothing filled in still carries the key, with null as its value.
  EXPECT_TRUE(json::value_from(PoolAddedEvent{}).as_object().at("successfulRaidGroups").is_null());
}

}  // namespace
}  // namespace tavix::pkg::storage
