// The LVM/Btrfs translator: each storage event published on a bus of the LVM/Btrfs
// subjects, and every hand-over it gives, whole and in order.
#include <gtest/gtest.h>

#include "internal/storageevent/testing_test.h"
#include "internal/storageevent/translator.h"

namespace tavix::storageevent {
namespace {

namespace st = pkg::storage;
namespace ev = pkg::storage::events;
using namespace testing;

// Checks the translator with tables of cases: each has a name, a function that publishes on the
// bus, and the hand-overs expected from it. Pair expects a legacy event together with a new one,
// while Alone expects a new one without a legacy partner. Expected fields are flat maps with
// dotted paths, such as panel_data.drives.drives.0.id, and With lays extra fields over a shared
// base. One parameterised test at the end runs the rows of all three tables and compares the full
// list, so a missing, extra or reordered hand-over fails, and an empty list means silence.
std::vector<Case> PoolCases() {
  return {
      {"pool added successfully names its disks on their enclosure",
       [](const st::EventBus& b) {
         // The legacy side lists the disks without a location and adds disks.sub, where each piece
         // between bars is an id, a text and a last part: `exp-2-5:HDD 5:` is a disk, and `: and
         // :` is joining text with no id. The new side puts one location after the whole list and
         // numbers the panel entries from 0 in the order of the event's disks.
         b.Publish(ev::kPoolAdded, st::PoolAddedEvent{.pool_number = 7, .pool_id = "p7", .status = "successful",
                                                      .disks = {kExp25, kHdd1}});
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolCreated"},
                                               {"disks", "HDD 5 and HDD 1"},
                                               {"disks.sub", "exp-2-5:HDD 5:|: and :|1:HDD 1:"}})),
             "StoragePoolCreatedV1",
             With(kPool7Fields, {{"data.drives", "HDD 5 and HDD 1 on enclosure 2"},
                                 {"panel_data.drives.drives.0.name", "HDD 5"},
                                 {"panel_data.drives.drives.0.id", "exp-2-5"},
                                 {"panel_data.drives.drives.1.name", "HDD 1"},
                                 {"panel_data.drives.drives.1.id", "1"}}))}},
      {"pool added without success gives nothing",
       [](const st::EventBus& b) {
         // Creation is announced for full success alone: a partial success is as silent as a
         // failure, even though disks are given.
         b.Publish(ev::kPoolAdded, st::PoolAddedEvent{.pool_number = 7, .pool_id = "p7", .status = "failed", .disks = {kHdd1}});
         b.Publish(ev::kPoolAdded,
                   st::PoolAddedEvent{.pool_number = 7, .pool_id = "p7", .status = "partiallySuccessful", .disks = {kHdd1}});
       },
       {}},
      {"pool updated to a preferred level",
       [](const st::EventBus& b) {
         // The level id raid10 becomes the text RAID 10, the same on both sides, under `raid` in
         // the legacy event and data.raidType in the new one.
         b.Publish(ev::kPoolUpdated,
                   st::PoolUpdatedEvent{.pool_number = 7, .pool_id = "p7", .status = "successful", .prefer_level = "raid10"});
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolRAIDTypeUpdated"}, {"raid", "RAID 10"}})),
             "StoragePoolUpdatedRaidTypeV1", With(kPool7Fields, {{"data.raidType", "RAID 10"}}))}},
      {"pool updated without a preferred level gives nothing",
       [](const st::EventBus& b) {
         // Success is not enough here. With no preferred level there is no RAID change to tell, so
         // the update passes silently.
         b.Publish(ev::kPoolUpdated, st::PoolUpdatedEvent{.pool_number = 7, .pool_id = "p7", .status = "successful"});
       },
       {}},
      {"level done, expansion partly: still the level change",
       [](const st::EventBus& b) {
         // A partial success counts as a level change when its type says the level part succeeded.
         // The unfinished expansion is not mentioned in either event.
         b.Publish(ev::kPoolUpdated, st::PoolUpdatedEvent{.pool_number = 7,
                                                          .pool_id = "p7",
                                                          .status = "partiallySuccessful",
                                                          .partially_successful_type = "levelSuccessfulExpandPartiallySuccessful",
                                                          .prefer_level = "raid5"});
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolRAIDTypeUpdated"}, {"raid", "RAID 5"}})),
             "StoragePoolUpdatedRaidTypeV1", With(kPool7Fields, {{"data.raidType", "RAID 5"}}))}},
      {"expansion partly done gives nothing",
       [](const st::EventBus& b) {
         // Same status and same preferred level as the case before; only partially_successful_type
         // differs. That field therefore decides, and a preferred level by itself does not bring
         // out the event.
         b.Publish(ev::kPoolUpdated, st::PoolUpdatedEvent{.pool_number = 7,
                                                          .pool_id = "p7",
                                                          .status = "partiallySuccessful",
                                                          .partially_successful_type = "expandPartiallySuccessful",
                                                          .prefer_level = "raid5"});
       },
       {}},
      {"a level outside the RAID table leaves the RAID text empty",
       [](const st::EventBus& b) {
         // An unknown level does not suppress the event. The legacy map keeps its `raid` key with
         // an empty text, whereas the new event is expected without data.raidType at all, so the
         // two sides must be checked differently.
         b.Publish(ev::kPoolUpdated,
                   st::PoolUpdatedEvent{.pool_number = 7, .pool_id = "p7", .status = "successful", .prefer_level = "raid50"});
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolRAIDTypeUpdated"}, {"raid", ""}})),
             "StoragePoolUpdatedRaidTypeV1", kPool7Fields)}},
      {"pool removed with and without cache, whatever its status",
       [](const st::EventBus& b) {
         // has_cache picks the event, and the failed status does not hold it back. The second
         // publish leaves has_cache unset and gets the plain removal.
         b.Publish(ev::kPoolRemoved, st::PoolRemovedEvent{.pool_number = 7, .pool_id = "p7", .status = "failed", .has_cache = true});
         b.Publish(ev::kPoolRemoved, st::PoolRemovedEvent{.pool_number = 7, .pool_id = "p7", .status = "successful"});
       },
       {Pair(With(kPool7Legacy, {{"type", "storagePoolCacheRemoved"}}), "StoragePoolAndSsdCacheRemovedV1", kPool7Fields),
        Pair(With(kPool7Legacy, {{"type", "storagePoolRemoved"}}), "StoragePoolRemovedV1", kPool7Fields)}},
      {"at risk with no failed disk names an affected drive",
       [](const st::EventBus& b) {
         b.Publish(ev::kPoolStatusChanged, st::PoolStatusChangedEvent{.pool_number = 7, .pool_id = "p7", .status = "atRisk"});
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolAtRisk"}, {"disks", "An affected drive"}})),
             "StoragePoolArrayAtRiskSingleV1", With(kPool7Fields, {{"data.drive", "An affected drive"}}))}},
      {"at risk with one failed disk points at it",
       [](const st::EventBus& b) {
         // One disk keeps the singular event and adds its id to the panel data. The text is the
         // bare HDD 2, without the location that the drive events put after a name.
         b.Publish(ev::kPoolStatusChanged,
                   st::PoolStatusChangedEvent{.pool_number = 7, .pool_id = "p7", .status = "atRisk", .failed_disks = {kHdd2}});
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolAtRisk"}, {"disks", "HDD 2"}})),
             "StoragePoolArrayAtRiskSingleV1",
             With(kPool7Fields, {{"data.drive", "HDD 2"}, {"panel_data.drive.id", "2"}}))}},
      {"at risk with two failed disks is plural",
       [](const st::EventBus& b) {
         // From two disks on, the event name changes to the Multiple form, the field changes from
         // data.drive to data.drives, and the legacy map gains isPlural. The panel data becomes a
         // numbered list in place of a single drive.
         b.Publish(ev::kPoolStatusChanged, st::PoolStatusChangedEvent{
                                               .pool_number = 7, .pool_id = "p7", .status = "atRisk", .failed_disks = {kHdd1, kHdd2}});
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolAtRisk"}, {"disks", "HDD 1 and HDD 2"}, {"isPlural", "true"}})),
             "StoragePoolArrayAtRiskMultipleV1",
             With(kPool7Fields, {{"data.drives", "HDD 1 and HDD 2"},
                                 {"panel_data.drives.drives.0.name", "HDD 1"},
                                 {"panel_data.drives.drives.0.id", "1"},
                                 {"panel_data.drives.drives.1.name", "HDD 2"},
                                 {"panel_data.drives.drives.1.id", "2"}}))}},
      {"failed, back to at risk, then healthy",
       [](const st::EventBus& b) {
         // Three names are joined with commas and a final ", and", giving HDD 1, HDD 2, and SSD 3,
         // while two names take a plain "and".
         b.Publish(ev::kPoolStatusChanged, st::PoolStatusChangedEvent{.pool_number = 7,
                                                                      .pool_id = "p7",
                                                                      .status = "failed",
                                                                      .failed_disks = {kHdd1, kHdd2, kSsd3}});
         b.Publish(ev::kPoolStatusChanged, st::PoolStatusChangedEvent{.pool_number = 7, .pool_id = "p7", .status = "atRisk"});
         // The return to full operation is silent, which is why three publishes have two
         // hand-overs in the list.
         b.Publish(ev::kPoolStatusChanged,
                   st::PoolStatusChangedEvent{.pool_number = 7, .pool_id = "p7", .status = "fullyOperational"});
       },
       {Pair(With(kPool7Legacy,
                  With(kAction, {{"type", "storagePoolFailed"}, {"disks", "HDD 1, HDD 2, and SSD 3"}, {"isPlural", "true"}})),
             "StoragePoolArrayFailedMultipleV1",
             With(kPool7Fields, {{"data.drives", "HDD 1, HDD 2, and SSD 3"},
                                 {"panel_data.drives.drives.0.name", "HDD 1"},
                                 {"panel_data.drives.drives.0.id", "1"},
                                 {"panel_data.drives.drives.1.name", "HDD 2"},
                                 {"panel_data.drives.drives.1.id", "2"},
                                 {"panel_data.drives.drives.2.name", "SSD 3"},
                                 {"panel_data.drives.drives.2.id", "3"}})),
        Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolAtRisk"}, {"disks", "An affected drive"}})),
             "StoragePoolArrayAtRiskSingleV1", With(kPool7Fields, {{"data.drive", "An affected drive"}}))}},
      {"the other statuses of either stack",
       [](const st::EventBus& b) {
         // Five statuses give three hand-overs, in the order of this list: the first and third
         // come with a legacy event, knavStorageFound is a new event alone, and korvStorageFound
         // and suspended give nothing on this translator. Changing the order here means changing
         // the expected list too.
         for (const char* s : {"storageNotFound", "knavStorageFound", "noDataProtectionYet", "korvStorageFound", "suspended"}) {
           b.Publish(ev::kPoolStatusChanged, st::PoolStatusChangedEvent{.pool_number = 7, .pool_id = "p7", .status = s});
         }
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolNotFound"}})), "StoragePoolNotFoundV1", kPool7Fields),
        Alone("KnavStoragePoolFoundV1", kPool7Fields),
        Pair(With(kPool7Legacy, {{"type", "storagePoolNoDataProtection"}}), "StoragePoolLacksDataProtectionV1", kPool7Fields)}},
      {"bad blocks: never a legacy event",
       [](const st::EventBus& b) {
         using E = st::PoolBadBlocksSeverityIncreasedEvent;
         // no_data_protection selects the single-drive variant and adds mail_data.is_single_drive.
         // The pool name is given again under mail_data, apart from the fields shared with other
         // pool events.
         b.Publish(ev::kPoolBadBlocksSeverityIncreased,
                   E{.pool_number = 7, .pool_id = "p7", .status = "raidBadBlocksAtRisk", .no_data_protection = true});
         // Same status without the flag: the general event, with is_single_drive left out rather
         // than set to false.
         b.Publish(ev::kPoolBadBlocksSeverityIncreased, E{.pool_number = 7, .pool_id = "p7", .status = "raidBadBlocksAtRisk"});
         b.Publish(ev::kPoolBadBlocksSeverityIncreased, E{.pool_number = 7, .pool_id = "p7", .status = "raidBadBlocksDetected"});
         // The None severity ends the series without a hand-over, so four publishes give three
         // events.
         b.Publish(ev::kPoolBadBlocksSeverityIncreased, E{.pool_number = 7, .pool_id = "p7", .status = "raidBadBlocksNone"});
       },
       {Alone("StoragePoolBadBlocksAtRiskSingleDriveV1",
              With(kPool7Fields, {{"mail_data.pool_name", "Storage Pool 7"}, {"mail_data.is_single_drive", "true"}})),
        Alone("StoragePoolBadBlocksAtRiskV1", With(kPool7Fields, {{"mail_data.pool_name", "Storage Pool 7"}})),
        Alone("StoragePoolBadBlocksDetectedV1", With(kPool7Fields, {{"mail_data.pool_name", "Storage Pool 7"}}))}},
      {"expanded by one disk and then by two",
       [](const st::EventBus& b) {
         // The place is written in two ways: data.drives joins it to the name as "HDD 5 on
         // enclosure 2", while the mail data splits it into the names and a capitalised "Enclosure
         // 2".
         b.Publish(ev::kPoolActionCompleted,
                   st::PoolActionCompletedEvent{.pool_number = 7, .pool_id = "p7", .pool_action = 4, .disks = {kExp25}});
         // With two disks the mail data gains is_plural; for the single disk above the key is
         // absent, not false. Both disks share one location text, "Console".
         b.Publish(ev::kPoolActionCompleted,
                   st::PoolActionCompletedEvent{.pool_number = 7, .pool_id = "p7", .pool_action = 4, .disks = {kHdd1, kHdd2}});
       },
       {Alone("StoragePoolExpandedV1", With(kPool7Fields, {{"data.drives", "HDD 5 on enclosure 2"},
                                                           {"panel_data.drives.drives.0.name", "HDD 5"},
                                                           {"panel_data.drives.drives.0.id", "exp-2-5"},
                                                           {"mail_data.pool_name", "Storage Pool 7"},
                                                           {"mail_data.disk_names", "HDD 5"},
                                                           {"mail_data.location", "Enclosure 2"}})),
        Alone("StoragePoolExpandedV1", With(kPool7Fields, {{"data.drives", "HDD 1 and HDD 2 on console"},
                                                           {"panel_data.drives.drives.0.name", "HDD 1"},
                                                           {"panel_data.drives.drives.0.id", "1"},
                                                           {"panel_data.drives.drives.1.name", "HDD 2"},
                                                           {"panel_data.drives.drives.1.id", "2"},
                                                           {"mail_data.pool_name", "Storage Pool 7"},
                                                           {"mail_data.disk_names", "HDD 1 and HDD 2"},
                                                           {"mail_data.location", "Console"},
                                                           {"mail_data.is_plural", "true"}}))}},
      {"synced and repaired come with their legacy events; other actions are silent",
       [](const st::EventBus& b) {
         // Six actions on the same pool and disk give two hand-overs, so four of the values must
         // stay silent. Since only pool_action changes between publishes, nothing else can explain
         // the difference.
         for (int a : {0, 1, 5, 6, 2, 3}) {
           b.Publish(ev::kPoolActionCompleted,
                     st::PoolActionCompletedEvent{.pool_number = 7, .pool_id = "p7", .pool_action = a, .disks = {kHdd1}});
         }
       },
       {Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolSynced"}, {"disks", "HDD 1"}, {"disks.sub", "1:HDD 1:"}})),
             "StoragePoolSyncedV1",
             With(kPool7Fields, {{"data.drives", "HDD 1 on console"},
                                 {"panel_data.drives.drives.0.name", "HDD 1"},
                                 {"panel_data.drives.drives.0.id", "1"}})),
        Pair(With(kPool7Legacy, With(kAction, {{"type", "storagePoolRepaired"}, {"disks", "HDD 1"}, {"disks.sub", "1:HDD 1:"}})),
             "StoragePoolRepairedV1",
             With(kPool7Fields, {{"data.drives", "HDD 1 on console"},
                                 {"panel_data.drives.drives.0.name", "HDD 1"},
                                 {"panel_data.drives.drives.0.id", "1"}}))}},
      {"a repeated identical value is delivered once",
       [](const st::EventBus& b) {
         // Two equal events in a row come out as one hand-over. A case that expects two must
         // therefore change some field between its publishes, as the expansion case does with its
         // disks.
         const st::PoolActionCompletedEvent e{.pool_number = 7, .pool_id = "p7", .pool_action = 4, .disks = {kHdd1}};
         b.Publish(ev::kPoolActionCompleted, e);
         b.Publish(ev::kPoolActionCompleted, e);
       },
       {Alone("StoragePoolExpandedV1", kExpandedByHdd1)}},
  };
}

// Rows for disk state changes, where Disk takes the disk, the old state and the new one. Leaving
// "scanning" adds an insertion event after the one for the new state: scanning to failed gives
// DriveFailedV1 and then DriveInsertedContainsErrorsV1, and scanning to empty gives a removal and
// then a plain insertion. The same healthy-to-atRisk change can end in different events, depending
// on the spare flags and risk reasons that a row sets on the event before publishing it.
std::vector<Case> DiskCases() {
  return {
      {"scanning to at risk: the at-risk event, then inserted with errors",
       [](const st::EventBus& b) { b.Publish(ev::kDiskStateChanged, Disk(kHdd3, "scanning", "atRisk")); },
       {Pair(With(kHdd3Legacy, With(kAction, {{"type", "storageDriveAtRisk"}})), "DriveAtRiskV1", kDriveHdd3),
        Pair(With(kHdd3Legacy, With(kAction, {{"type", "storageDriveInsertedHasErrors"}})), "DriveInsertedContainsErrorsV1",
             kDriveHdd3)}},
      {"scanning to failed: failed, then inserted with errors",
       [](const st::EventBus& b) { b.Publish(ev::kDiskStateChanged, Disk(kHdd3, "scanning", "failed")); },
       {Pair(With(kHdd3Legacy, With(kAction, {{"type", "storageDriveFailed"}})), "DriveFailedV1", kDriveHdd3),
        Pair(With(kHdd3Legacy, With(kAction, {{"type", "storageDriveInsertedHasErrors"}})), "DriveInsertedContainsErrorsV1",
             kDriveHdd3)}},
      {"scanning to empty: removed, then inserted",
       [](const st::EventBus& b) { b.Publish(ev::kDiskStateChanged, Disk(kHdd3, "scanning", "empty")); },
       {Pair(With(kHdd3Legacy, {{"type", "storageDriveRemoved"}}), "DriveRemovedV1", kDriveHdd3),
        Pair(With(kHdd3Legacy, {{"type", "storageDriveInsertedOptimal"}}), "DriveInsertedV1", kDriveHdd3)}},
      {"a disk on an enclosure is named without its prefix and pointed at with it",
       [](const st::EventBus& b) { b.Publish(ev::kDiskStateChanged, Disk(kExp25, "healthy", "empty")); },
       {Pair({{"type", "storageDriveRemoved"}, {"disk", "HDD 5 on enclosure 2"}, {"disk.id", "exp-2-5"}}, "DriveRemovedV1",
             {{"data.drive", "HDD 5 on enclosure 2"}, {"panel_data.drive.id", "exp-2-5"}})}},
      {"repairing swipes in a spare even without spare flags",
       [](const st::EventBus& b) { b.Publish(ev::kDiskStateChanged, Disk(kHdd3, "healthy", "repairing")); },
       {Pair(With(kHdd3Legacy, With(kPool7Legacy, {{"type", "storageGlobalSpareSwipedIn"}})), "GlobalHotSpareSwipedInV1",
             With(kDriveHdd3, kPool7Fields))}},
      {"investigation needed in the drive branch: the mailed event alone",
       [](const st::EventBus& b) {
         // One investigation reason among several is enough to replace the usual at-risk event. It
         // also drops the legacy partner and gives the disk name, with its location, to the mail
         // data.
         auto e = Disk(kHdd3, "healthy", "atRisk");
         e.risk_reasons = {"DISK_RISK_REASON_SMART", "DISK_RISK_REASON_INVESTIGATION_NEEDED"};
         b.Publish(ev::kDiskStateChanged, e);
       },
       {Alone("DriveInvestigationNeededV1", With(kDriveHdd3, {{"mail_data.disk_name", "HDD 3 on console"}}))}},
      {"investigation needed on a spare: nothing when it was just added",
       [](const st::EventBus& b) {
         // The spare flag moves the event out of the drive branch, so the drive's investigation
         // event does not appear as a fallback. With investigation_needed_added set, the spare
         // branch has nothing to say either.
         auto e = Disk(kHdd3, "healthy", "atRisk");
         e.is_global_hot_spare = true;
         e.investigation_needed_added = true;
         e.risk_reasons = {"DISK_RISK_REASON_INVESTIGATION_NEEDED"};
         b.Publish(ev::kDiskStateChanged, e);
       },
       {}},
      {"a spare at risk names the size and type to replace it with",
       [](const st::EventBus& b) {
         // A spare at risk gets its own event in place of DriveAtRiskV1. This row sets no size or
         // type, so 4 TB and HDD rest on what Disk() fills in; changing those defaults changes
         // this expectation.
         auto e = Disk(kHdd3, "healthy", "atRisk");
         e.is_global_hot_spare = true;
         b.Publish(ev::kDiskStateChanged, e);
       },
       {Pair(With(kHdd3Legacy, {{"type", "storageGlobalSpareAtRisk"}, {"requiredDiskType", "HDD"}, {"requiredDiskSize", "4 TB"}}),
             "GlobalHotSpareAtRiskV1",
             With(kDriveHdd3, {{"data.requiredDiskSize", "4 TB"}, {"data.requiredDiskType", "HDD"}}))}},
      {"a spare removed while at risk: only the removal",
       [](const st::EventBus& b) {
         // Both spare flags are set and the state stays atRisk. The removal wins over the at-risk
         // event, and no replacement size is named because nothing has to be replaced.
         auto e = Disk(kHdd3, "atRisk", "atRisk");
         e.is_global_hot_spare = true;
         e.is_removed_global_hot_spare = true;
         b.Publish(ev::kDiskStateChanged, e);
       },
       {Pair(With(kHdd3Legacy, {{"type", "storageGlobalSpareRemoved"}}), "GlobalHotSpareRemovedV1", kDriveHdd3)}},
      {"a failed spare gets the spare event",
       [](const st::EventBus& b) {
         // The spare flag turns DriveFailedV1 into the spare's own failure event. Sizes are shown
         // in decimal units: 960,000,000,000 bytes are below one terabyte and read 960 GB.
         auto e = Disk(kHdd3, "healthy", "failed");
         e.is_global_hot_spare = true;
         e.recommended_disk_size = 960'000'000'000ULL;
         b.Publish(ev::kDiskStateChanged, e);
       },
       {Pair(With(kHdd3Legacy, {{"type", "storageGlobalSpareFailed"}, {"requiredDiskType", "HDD"}, {"requiredDiskSize", "960 GB"}}),
             "GlobalHotSpareFailedV1",
             With(kDriveHdd3, {{"data.requiredDiskSize", "960 GB"}, {"data.requiredDiskType", "HDD"}}))}},
      {"a new healthy spare: inserted, then assigned",
       [](const st::EventBus& b) {
         // Two things happen at once: the disk leaves scanning, which gives the insertion, and it
         // becomes a spare, which gives the assignment. The insertion must come first. A
         // limitation of "none" is what allows the plain assignment event.
         auto e = Disk(kHdd3, "scanning", "healthy");
         e.is_new_global_hot_spare = true;
         e.limited_global_hot_spare_type = "none";
         b.Publish(ev::kDiskStateChanged, e);
       },
       {Pair(With(kHdd3Legacy, {{"type", "storageDriveInsertedOptimal"}}), "DriveInsertedV1", kDriveHdd3),
        Pair(With(kHdd3Legacy, {{"type", "storageGlobalSpareAssigned"}}), "GlobalHotSpareAssignedV1", kDriveHdd3)}},
      {"a smaller new spare",
       [](const st::EventBus& b) {
         // Old and new state are equal, so no insertion is reported and the spare flag alone
         // brings the event. "smaller" replaces the assignment with the size warning.
         // 1,500,000,000,000 bytes read 1.50 TB with two decimals, while a whole size such as 4 TB
         // has none.
         auto e = Disk(kHdd3, "healthy", "healthy");
         e.is_new_global_hot_spare = true;
         e.limited_global_hot_spare_type = "smaller";
         e.recommended_disk_size = 1'500'000'000'000ULL;
         b.Publish(ev::kDiskStateChanged, e);
       },
       {Pair(With(kHdd3Legacy,
                  {{"type", "storageGlobalSpareSmaller"}, {"requiredDiskType", "HDD"}, {"requiredDiskSize", "1.50 TB"}}),
             "LimitedHotSpareCompatibilitySmallSizeV1",
             With(kDriveHdd3, {{"data.requiredDiskSize", "1.50 TB"}, {"data.requiredDiskType", "HDD"}}))}},
      {"a spare of another sector format lists the three compatible disks, the spare by its display name",
       [](const st::EventBus& b) {
         // The legacy map is written out because this event names the spare as bare HDD 3, whereas
         // the new event keeps the name with its location. The compatible disks are also bare,
         // even the one on an enclosure, whose id still carries the prefix. In disks.sub the
         // joining texts end in `plain`, unlike the pool events, where that last part is empty.
         auto e = Disk(kHdd3, "healthy", "healthy");
         e.is_new_global_hot_spare = true;
         e.limited_global_hot_spare_type = "sectorNotSupported";
         e.sector_format = "4KN";
         e.same_sector_format_disk_names = {kHdd1, kHdd2, kExp25};
         b.Publish(ev::kDiskStateChanged, e);
       },
       {Pair({{"type", "storageGlobalSpareSectorNotSupported"},
              {"disk", "HDD 3"},
              {"disk.id", "3"},
              {"sectorFormat", "4KN"},
                                {"disks", "HDD 1, HDD 2, and HDD 5"},
              {"disks.sub", "1:HDD 1:|:, :plain|2:HDD 2:|:, and :plain|exp-2-5:HDD 5:"}},
             "LimitedHotSpareCompatibilitySectorFormatV1",
             With(kDriveHdd3, {{"data.sectorFormat", "4KN"}, {"data.compatibleDrives", "HDD 1, HDD 2, and HDD 5"}}))}},
      {"another limitation of a new spare gives nothing",
       [](const st::EventBus& b) {
         // A limitation outside the handled ones silences the row completely: the spare is new and
         // healthy, yet no assignment event stands in for the missing warning.
         auto e = Disk(kHdd3, "healthy", "healthy");
         e.is_new_global_hot_spare = true;
         e.limited_global_hot_spare_type = "lowRPM";
         b.Publish(ev::kDiskStateChanged, e);
       },
       {}},
  };
}

// Rows for the SSD cache and for SMART self-tests. Cache rows come in pairs of legacy and new
// events, self-test rows as new events alone. Status counts differently from row to row: a failed
// add is silent, while a failed mode update or removal is still reported.
std::vector<Case> CacheAndTestCases() {
  // Legacy cache events name the pool under `pool` and `pool.id`, so they have their own base
  // here; the new events go on using the shared pool fields.
  const Flat pool{{"pool", "Storage Pool 7"}, {"pool.id", "p7"}};
  return {
      {"cache added with one slot asks for a second SSD",
       [](const st::EventBus& b) {
         // The number of slot ids chooses the event. With one slot the new event asks for a disk
         // of 1 TB and says nothing of the mode, which only the legacy side carries.
         b.Publish(ev::kCacheAdded, st::CacheAddedEvent{.pool_number = 7, .pool_id = "p7", .mode = "readOnly",
                                                        .status = "successful", .slot_ids = {"m1"}});
       },
       {Pair(With(pool, {{"type", "storageCacheAssignedWith1"}, {"mode", "read-only"}, {"mode.id", "read-only"}}),
             "SSDCacheAssignedOneSlotV1", With(kPool7Fields, {{"data.requiredDiskSize", "1 TB"}}))}},
      {"cache added with two slots names the mode",
       [](const st::EventBus& b) {
         // Two slots turn the message to the mode: readWrite becomes "read-write", and the new
         // event also carries a capitalised form for the start of a sentence.
         b.Publish(ev::kCacheAdded, st::CacheAddedEvent{.pool_number = 7, .pool_id = "p7", .mode = "readWrite",
                                                        .status = "successful", .slot_ids = {"m1", "m2"}});
         // One slot again, but a failed status, so the one-slot event must not appear.
         b.Publish(ev::kCacheAdded, st::CacheAddedEvent{.pool_number = 7, .pool_id = "p7", .mode = "readWrite",
                                                        .status = "failed", .slot_ids = {"m1"}});
       },
       {Pair(With(pool, {{"type", "storageCacheAssignedWith2"}, {"mode", "read-write"}, {"mode.id", "read-write"}}),
             "SSDCacheAssignedTwoSlotsV1",
             With(kPool7Fields, {{"data.mode", "read-write"}, {"data.capitalizedMode", "Read-write"}}))}},
      {"cache updated: an unchanged mode is silent whatever the status",
       [](const st::EventBus& b) {
         // Old and new mode are equal, so even a successful update has nothing to report.
         b.Publish(ev::kCacheUpdated, st::CacheUpdatedEvent{.pool_number = 7, .pool_id = "p7", .old_mode = "readOnly",
                                                            .mode = "readOnly", .status = "successful"});
         // Here the mode does change and the event goes out although the status is failed: the
         // comparison of the two modes decides, not the status.
         b.Publish(ev::kCacheUpdated, st::CacheUpdatedEvent{.pool_number = 7, .pool_id = "p7", .old_mode = "readOnly",
                                                            .mode = "readWrite", .status = "failed"});
       },
       {Pair(With(pool, With(kAction, {{"type", "storageCacheModeUpdated"}, {"mode", "read-write"}, {"mode.id", "read-write"}})),
             "SSDCacheUpdatedV1",
             With(kPool7Fields, {{"data.mode", "read-write"}, {"data.capitalizedMode", "Read-write"}}))}},
      {"cache removed whatever the status",
       [](const st::EventBus& b) {
         // A failed removal is handed over like a successful one, in contrast to a failed add.
         b.Publish(ev::kCacheRemoved, st::CacheRemovedEvent{.pool_number = 7, .pool_id = "p7", .status = "failed"});
       },
       {Pair(With(pool, With(kAction, {{"type", "storageCacheRemoved"}})), "SSDCacheRemovedV1", kPool7Fields)}},
      {"cache not found only on the change into it",
       [](const st::EventBus& b) {
         // The first publish enters storageNotFound and is reported. The second has it as both old
         // and new status and stays silent, so a missing cache is not announced again. The new
         // event is expected with no fields at all; the pool is named on the legacy side alone.
         b.Publish(ev::kCacheStatusChanged, st::CacheStatusChangedEvent{.pool_number = 7, .pool_id = "p7",
                                                                        .old_status = "normal", .status = "storageNotFound"});
         b.Publish(ev::kCacheStatusChanged,
                   st::CacheStatusChangedEvent{.pool_number = 7, .pool_id = "p7", .old_status = "storageNotFound",
                                               .status = "storageNotFound"});
       },
       {Pair(With(pool, With(kAction, {{"type", "storageCacheNotFound"}})), "SSDCacheNotFoundV1", {})}},
      {"self-test outcomes",
       [](const st::EventBus& b) {
         // All five expect the same fields, so the event name is the whole difference. Success
         // gives the completed event; the other four share the status failed and are told apart by
         // their result.
         b.Publish(ev::kDiskSmartTestUpdated, Smart("successful", "passed"));
         b.Publish(ev::kDiskSmartTestUpdated, Smart("failed", "failed"));
         b.Publish(ev::kDiskSmartTestUpdated, Smart("failed", "interrupted"));
         // The result picks the warning, not the kind of test: these are quick tests, yet
         // attentionRequired gives the Extended event, and extendedTestRecommended below gives the
         // Quick one.
         b.Publish(ev::kDiskSmartTestUpdated, Smart("failed", "attentionRequired"));
         b.Publish(ev::kDiskSmartTestUpdated, Smart("failed", "extendedTestRecommended"));
       },
       {Alone("SmartTestCompletedV1", kSmartHdd3), Alone("SmartTestFailedV1", kSmartHdd3),
        Alone("SmartTestInterruptedV1", kSmartHdd3), Alone("ExtendedSmartTestWarningDetectedV1", kSmartHdd3),
        Alone("QuickSmartTestWarningDetectedV1", kSmartHdd3)}},
      {"an aborted test without a name was aborted by the host admin; the admin panel stays empty",
       [](const st::EventBus& b) {
         // A cancelled test is recognised by its status, with an empty result. No name is set, so
         // data.admin falls back to "Host Admin".
         b.Publish(ev::kDiskSmartTestUpdated, Smart("cancelled", "", "extended"));
         auto e = Smart("cancelled", "", "extended");
         // A given name replaces the fallback word for word. It also makes this event differ from
         // the one before, which would otherwise count as a repeat.
         e.smart_test->aborted_by = "Ada Lovelace";
         b.Publish(ev::kDiskSmartTestUpdated, e);
       },
       {Alone("SmartTestAbortedV1", With(kSmartHdd3, {{"data.smartTestType", "Extended"}, {"data.admin", "Host Admin"}})),
        Alone("SmartTestAbortedV1", With(kSmartHdd3, {{"data.smartTestType", "Extended"}, {"data.admin", "Ada Lovelace"}}))}},
      {"statuses and results outside the rows, and an unknown test type",
       [](const st::EventBus& b) {
         // A test still running is not an outcome, and a failure with an unknown result is dropped
         // rather than reported as a general failure.
         b.Publish(ev::kDiskSmartTestUpdated, Smart("running", ""));
         b.Publish(ev::kDiskSmartTestUpdated, Smart("failed", "unknownResult"));
         // An unknown test type is treated more mildly than an unknown result: the completed event
         // still goes out, without the type text.
         b.Publish(ev::kDiskSmartTestUpdated, Smart("successful", "", "conveyance"));
       },
       {Alone("SmartTestCompletedV1", [] {
          // Works on a copy so that the shared fields stay whole for the other rows. The key is
          // erased, not blanked, because the maps are compared in full and an empty value would
          // not match a missing key.
          auto f = kSmartHdd3;
          f.erase("data.smartTestType");
          return f;
        }())}},
      {"an M.2 cache slot and a bay without a type",
       [](const st::EventBus& b) {
         // A cache slot is named by its form, type and slot number, here M.2 SSD 1. The slot id
         // and the cache flag travel beside the name in data._slotId and data._isCacheSlots.
         auto e = Smart("successful", "");
         e.type = "SSD";
         e.slot_id = "1";
         e.is_cache_slots = true;
         b.Publish(ev::kDiskSmartTestUpdated, e);
         // Without a type the name falls back to Bay 1, even though the cache flag is still set.
         // The other fields, including the panel id, stay as they were.
         e.type = "";
         b.Publish(ev::kDiskSmartTestUpdated, e);
       },
       {Alone("SmartTestCompletedV1", {{"data.drive", "M.2 SSD 1"},
                                       {"data.smartTestType", "Quick"},
                                       {"data._slotId", "1"},
                                       {"data._isCacheSlots", "true"},
                                       {"data._serial", "SN-9"},
                                       {"panel_data.drive.id", "1"}}),
        Alone("SmartTestCompletedV1", {{"data.drive", "Bay 1"},
                                       {"data.smartTestType", "Quick"},
                                       {"data._slotId", "1"},
                                       {"data._isCacheSlots", "true"},
                                       {"data._serial", "SN-9"},
                                       {"panel_data.drive.id", "1"}})}},
      {"names of the ZFS stack are not followed here",
       [](const st::EventBus& b) {
         // Neither event belongs to the subjects this translator follows. Publishing them must
         // pass quietly, so the expected list is empty even for an online that succeeded.
         b.Publish(ev::kExpansionDisconnected, st::ExpansionDisconnectedEvent{.expansion_index = 1});
         b.Publish(ev::kDiskOnlined, st::DiskOnlinedEvent{.pool_id = "p7", .disk_name = kHdd1, .status = "successful"});
       },
       {}},
  };
}

// The fixture holds no state of its own; everything a run needs comes from its Case.
class LvmTranslation : public ::testing::TestWithParam<Case> {};

// Translate runs the case's publishing function and returns the hand-overs it collected. One
// comparison of the whole list covers count, order, names and fields.
TEST_P(LvmTranslation, HandsOverWhatTheEventMeans) { EXPECT_EQ(Translate(GetParam(), false), GetParam().want); }

// Each table gets its own prefix, so a group can be run by itself with a test filter. CaseName
// makes the test names from the cases, and GoogleTest needs these to be unique within one
// instantiation, so two rows of a table must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Pools, LvmTranslation, ::testing::ValuesIn(PoolCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Disks, LvmTranslation, ::testing::ValuesIn(DiskCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(CacheAndSelfTests, LvmTranslation, ::testing::ValuesIn(CacheAndTestCases()), CaseName);

}  // namespace
}  // namespace tavix::storageevent
