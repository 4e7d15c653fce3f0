// The ZFS translator: its own names (disks brought online or offline, replaced or removed
// from a pool, cache assigned to pools, enclosures) and where it differs from the
// LVM/Btrfs one.
#include <gtest/gtest.h>

#include "internal/storageevent/testing_test.h"
#include "internal/storageevent/translator.h"

namespace tavix::storageevent {
namespace {

using namespace testing;

// What both ZFS cache messages for pools 1 and 2 must carry: the names joined by "and" for the
// sentence, then one name and id per pool for the panel. Numbers and ids are matched by position,
// so pool_numbers {1, 2} with pool_ids {"p1", "p2"} puts "Storage Pool 2" and "p2" together under
// index 1.
const Flat kPools12{{"data.storagePools", "Storage Pool 1 and Storage Pool 2"},
                    {"panel_data.storagePools.storagePools.0.name", "Storage Pool 1"},
                    {"panel_data.storagePools.storagePools.0.id", "p1"},
                    {"panel_data.storagePools.storagePools.1.name", "Storage Pool 2"},
                    {"panel_data.storagePools.storagePools.1.id", "p2"}};

// Each case holds a title, a function that publishes events on the bus, and the hand-overs
// expected from them in order. Alone expects a catalogue message without a legacy event, Pair
// expects both. An event that must be ignored has no entry, so it shows up as a surplus hand-over
// if it ever gets through.
std::vector<Case> ZfsCases() {
  const Flat hdd1{{"data.drive", "HDD 1 on console"}, {"panel_data.drive.id", "1"}};
  return {
      {"a disk brought online or taken offline, only when it succeeded",
       [](const st::EventBus& b) {
         // The failed events name HDD 2 and the successful ones HDD 1. Four events go out and two
         // messages are expected, both for HDD 1.
         b.Publish(ev::kDiskOnlined, st::DiskOnlinedEvent{.pool_id = "p7", .disk_name = kHdd1, .status = "successful"});
         b.Publish(ev::kDiskOnlined, st::DiskOnlinedEvent{.pool_id = "p7", .disk_name = kHdd2, .status = "failed"});
         b.Publish(ev::kDiskOfflined, st::DiskOfflinedEvent{.pool_id = "p7", .disk_name = kHdd1, .status = "successful"});
         b.Publish(ev::kDiskOfflined, st::DiskOfflinedEvent{.pool_id = "p7", .disk_name = kHdd2, .status = "failed"});
       },
       {Alone("DriveOnlinedV1", hdd1), Alone("DriveOfflinedV1", hdd1)}},
      {"replacements: one event per successful pair, in order, whatever the overall status",
       [](const st::EventBus& b) {
         // The overall status is "failed", yet the first and third pairs must still be reported,
         // so the decision falls on each pair's own status. The replaced disk is named without its
         // place ("HDD 5"), the new one with it ("HDD 1 on console"), and the panel id belongs to
         // the new disk: "exp-2-5" for HDD 5 on enclosure 2.
         b.Publish(ev::kDiskReplaced,
                   st::DiskReplacedEvent{.replaces = {{"p7", kExp25, kHdd1, "successful"},
                                                      {"p7", kHdd2, kSsd3, "failed"},
                                                      {"p7", kHdd3, kExp25, "successful"}},
                                         .status = "failed"});
       },
       {Alone("DriveReplacedV1", {{"data.drive", "HDD 5"}, {"data.newDrive", "HDD 1 on console"}, {"panel_data.drive.id", "1"}}),
        Alone("DriveReplacedV1",
              {{"data.drive", "HDD 3"}, {"data.newDrive", "HDD 5 on enclosure 2"}, {"panel_data.drive.id", "exp-2-5"}})}},
      {"a disk removed from its pool by erasing it",
       [](const st::EventBus& b) {
         // The pool's name in the message comes from pool_number, 7 giving "Storage Pool 7"; the
         // id "p7" is not among the expected fields.
         b.Publish(ev::kDiskRemovedFromPool,
                   st::DiskRemovedFromPoolEvent{.pool_id = "p7", .pool_number = 7, .disk_name = kHdd1, .status = "successful"});
         b.Publish(ev::kDiskRemovedFromPool,
                   st::DiskRemovedFromPoolEvent{.pool_id = "p7", .pool_number = 7, .disk_name = kHdd2, .status = "failed"});
       },
       {Alone("DriveRemovedFromPoolV1", With(hdd1, {{"data.pool", "Storage Pool 7"}}))}},
      {"cache assigned on ZFS: one slot, two, and none",
       [](const st::EventBus& b) {
         // One slot picks the one-slot message; two slots and an empty list both end in the
         // two-slot message. The last of the three expected messages therefore belongs to the
         // empty list.
         for (std::vector<std::string> slots : std::vector<std::vector<std::string>>{{"m1"}, {"m1", "m2"}, {}}) {
           b.Publish(ev::kCacheAdded, st::CacheAddedEvent{.pool_numbers = {1, 2}, .pool_ids = {"p1", "p2"}, .mode = "readOnly",
                                                          .status = "successful", .slot_ids = slots});
         }
         // Had this failed assignment been translated, a fourth message would follow, naming pool
         // 1 alone.
         b.Publish(ev::kCacheAdded, st::CacheAddedEvent{.pool_numbers = {1}, .pool_ids = {"p1"}, .mode = "readOnly",
                                                        .status = "failed", .slot_ids = {"m1"}});
       },
       {Alone("SSDCacheAssignedOneSlotZFSV1", kPools12), Alone("SSDCacheAssignedTwoSlotsZFSV1", kPools12),
        Alone("SSDCacheAssignedTwoSlotsZFSV1", kPools12)}},
      {"cache removed on ZFS whatever the status; reassigned when it succeeded",
       [](const st::EventBus& b) {
         // A failed removal must still give a pair. The event sets no mode, yet the legacy event
         // is expected to say "read-only", and its pool.id holds just the first id, "p1", although
         // its pool text names both pools.
         b.Publish(ev::kCacheRemoved, st::CacheRemovedEvent{.pool_numbers = {1, 2}, .pool_ids = {"p1", "p2"}, .status = "failed"});
         b.Publish(ev::kCacheUpdated, st::CacheUpdatedEvent{.pool_numbers = {1, 2}, .pool_ids = {"p1", "p2"}, .status = "successful"});
         // Unlike a removal, a reassignment depends on its status: this one adds nothing to the
         // expected list.
         b.Publish(ev::kCacheUpdated, st::CacheUpdatedEvent{.pool_numbers = {1}, .pool_ids = {"p1"}, .status = "failed"});
       },
       {Pair({{"type", "storageCacheRemoved"},
              {"pool", "Storage Pool 1 and Storage Pool 2"},
              {"pool.id", "p1"},
              {"mode", "read-only"},
              {"mode.id", "read-only"},
              {"action", "Control Plane / Storage"}},
             "SSDCacheRemovedZFSV1", kPools12),
        Alone("SSDCachePoolAssignmentChangedV1", kPools12)}},
      {"cache not found falls back to the single pool fields",
       [](const st::EventBus& b) {
         // The lists of pool numbers and ids are left unset here, so the text "Storage Pool 4" can
         // come just from pool_number. The catalogue message is expected without fields; the pool
         // is named in the legacy event alone.
         b.Publish(ev::kCacheStatusChanged,
                   st::CacheStatusChangedEvent{.pool_number = 4, .pool_id = "p4", .old_status = "", .status = "storageNotFound"});
       },
       {Pair({{"type", "storageCacheNotFound"},
              {"pool", "Storage Pool 4"},
              {"pool.id", "p4"},
              {"mode", "read-only"},
              {"mode.id", "read-only"},
              {"action", "Control Plane / Storage"}},
             "SSDCacheNotFoundV1", {})}},
      {"enclosures connected and lost, index 0 as it comes",
       [](const st::EventBus& b) {
         // Both events share one time, and no expected field shows it. Index 0 must stay
         // "Enclosure 0" rather than be counted from one. Connecting gives a message alone, while
         // losing the enclosure also gives a legacy event.
         const st::Time at{std::chrono::seconds(1'766'102'400)};
         b.Publish(ev::kExpansionConnected, st::ExpansionConnectedEvent{.expansion_index = 0, .timestamp = at});
         b.Publish(ev::kExpansionDisconnected, st::ExpansionDisconnectedEvent{.expansion_index = 0, .timestamp = at});
       },
       {Alone("DiskEnclosureConnectedV1", {{"data.diskEnclosure", "Enclosure 0"}, {"panel_data.diskEnclosure.index", "0"}}),
        Pair({{"type", "storageDiskEnclosureDisconnected"}, {"diskEnclosure", "Enclosure 0"}}, "DiskEnclosureDisconnectedV1",
             {{"data.diskEnclosure", "Enclosure 0"}, {"panel_data.diskEnclosure.index", "0"}})}},
      {"pool statuses of the ZFS stack",
       [](const st::EventBus& b) {
         // Four statuses go out and two messages come back: "knavStorageFound" and "scrubbing"
         // must stay silent. The suspended message needs the pool's name a second time under
         // mail_data, which the other message does not have.
         for (const char* s : {"suspended", "korvStorageFound", "knavStorageFound", "scrubbing"}) {
           b.Publish(ev::kPoolStatusChanged, st::PoolStatusChangedEvent{.pool_number = 7, .pool_id = "p7", .status = s});
         }
       },
       {Alone("StoragePoolSuspendedV1", With(kPool7Fields, {{"mail_data.pool_name", "Storage Pool 7"}})),
        Alone("KorvStoragePoolFoundV1", kPool7Fields)}},
      {"only the end of an expansion is reported",
       [](const st::EventBus& b) {
         // The three events differ in pool_action alone, so a single expected message means that
         // the other two actions were dropped.
         for (int a : {2, 3, 4}) {
           b.Publish(ev::kPoolActionCompleted,
                     st::PoolActionCompletedEvent{.pool_number = 7, .pool_id = "p7", .pool_action = a, .disks = {kHdd1}});
         }
       },
       {Alone("StoragePoolExpandedV1", kExpandedByHdd1)}},
      {"self-tests come with an empty legacy event, a failed test included",
       [](const st::EventBus& b) {
         // The status decides the message: "successful" gives the completed one, "failed" the
         // failed one, and "running" none. Both expected messages carry the same drive fields.
         b.Publish(ev::kDiskSmartTestUpdated, Smart("successful", ""));
         b.Publish(ev::kDiskSmartTestUpdated, Smart("failed", "failed"));
         b.Publish(ev::kDiskSmartTestUpdated, Smart("running", ""));
       },
       {Pair({}, "SmartTestCompletedV1", kSmartHdd3), Pair({}, "SmartTestFailedV1", kSmartHdd3)}},
      {"disk states as on LVM/Btrfs",
       [](const st::EventBus& b) {
         // One change of state gives two pairs. The new state "failed" is reported first; coming
         // from "scanning" also marks the disk as inserted with errors. Swapping the two would
         // break the expected order.
         auto e = Disk(kHdd3, "scanning", "failed");
         b.Publish(ev::kDiskStateChanged, e);
       },
       {Pair(With(kHdd3Legacy, With(kAction, {{"type", "storageDriveFailed"}})), "DriveFailedV1", kDriveHdd3),
        Pair(With(kHdd3Legacy, With(kAction, {{"type", "storageDriveInsertedHasErrors"}})), "DriveInsertedContainsErrorsV1",
             kDriveHdd3)}},
      {"names the ZFS translator does not follow",
       [](const st::EventBus& b) {
         // These two events carry a complete payload, so the empty list of expectations rests on
         // their names and not on missing data.
         b.Publish(ev::kPoolUpdated,
                   st::PoolUpdatedEvent{.pool_number = 7, .pool_id = "p7", .status = "successful", .prefer_level = "raid1"});
         b.Publish(ev::kPoolBadBlocksSeverityIncreased,
                   st::PoolBadBlocksSeverityIncreasedEvent{.pool_number = 7, .pool_id = "p7", .status = "raidBadBlocksDetected"});
       },
       {}},
  };
}

class ZfsTranslation : public ::testing::TestWithParam<Case> {};

// The second argument selects the ZFS translator. Comparing the whole list catches surplus and
// misplaced hand-overs as well as missing ones.
TEST_P(ZfsTranslation, HandsOverWhatTheEventMeans) { EXPECT_EQ(Translate(GetParam(), true), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Zfs, ZfsTranslation, ::testing::ValuesIn(ZfsCases()), CaseName);

// A name whose subject carries another payload type never reaches the translator: the
// bus holds that value back, and nothing is handed over for it.
TEST(Translation, AnotherPayloadTypeUnderANameHandsNothingOver) {
  // The name is tied to PoolUpdatedEvent before AddLvmSubjects adds the usual subjects; the order
  // matters, because the test needs the unusual type to hold the name.
  st::EventBus::Builder b;
  b.Add<st::PoolUpdatedEvent>("pool.added");
  auto bus = st::AddLvmSubjects(b).Build();
  auto rec = std::make_shared<RecordingReporter>();
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  // This test uses the LVM/Btrfs translator. The log goes to memory at debug level so that its
  // lines can be searched below.
  OnStorageV2Changed({.reporter = rec, .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines)},
                     *bus);
  // This value fits the subject's type but not the translator's, and the next one fits the
  // translator's type but not the subject's. Neither may reach the recorder.
  bus->Publish<st::PoolUpdatedEvent>("pool.added", st::PoolUpdatedEvent{.pool_number = 1, .status = "successful"});
  bus->Publish(ev::kPoolAdded, st::PoolAddedEvent{.pool_number = 1, .status = "successful", .disks = {kHdd1}});
  EXPECT_TRUE(rec->Take().empty());
  // Some log line has to mention the name; its wording and level are left open.
  bool said = false;
  for (const auto& l : lines->Lines()) said = said || l.find("pool.added") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace tavix::storageevent
