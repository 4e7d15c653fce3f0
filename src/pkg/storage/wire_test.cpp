// The JSON forms of the storage records and pool events, byte for byte: each row is a
// value and the exact text it travels as.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "pkg/storage/events.h"
#include "pkg/storage/records.h"

namespace tavix::pkg::storage {
namespace {

// The text a value travels as, through its tag_invoke.
template <typename T>
std::string Wire(const T& v) {
  // value_from picks the conversion by the static type of v, so each record goes through its own
  // overload. Boost.JSON objects keep their insertion order and serialize adds no spaces, so the
  // comparison also pins the order in which a conversion writes its keys: moving a field there
  // breaks a row even though the JSON means the same.
  return boost::json::serialize(boost::json::value_from(v));
}

// The value is wrapped in a function returning text so that records of unrelated types can share
// one table. It is built and serialized only when the loop calls it, and the name is what
// identifies the row when the texts differ.
struct Case {
  std::string name;
  std::function<std::string()> text;
  std::string want;
};

// 1700000000 s after the epoch is 2023-11-14T22:13:20Z, and the 250000 microseconds add a quarter
// of a second. The text form is "2023-11-14T22:13:20.25Z": the fraction is written without
// trailing zeros, and it is absent altogether for a whole second, as in the epoch time of the
// running test.
const Time kAt = Time{} + std::chrono::seconds(1700000000) + std::chrono::microseconds(250000);

// A disk with its optional parts set, to be read against the bare Disk row: lifeSpan and smartTest
// appear in the text only when they have a value, while plain strings, numbers and flags are
// written even when empty, zero or false.
Disk FullDisk() {
  Disk d;
  d.slot_id = "3";
  d.location = "main";
  d.pool_id = "p1";
  d.raid_group_id = "rg1";
  d.is_local_hot_spare = true;
  d.type = "HDD";
  d.state = "normal";
  d.rpm = 7200;
  d.model = "M";
  d.size = 4000;
  d.serial = "S";
  d.temperature = 31;
  // Zero on purpose: a life span that is set to 0 is still written as "lifeSpan":0, whereas one
  // that was never set leaves no key. A conversion that tested for a non-zero number would lose
  // this difference.
  d.life_span = 0;
  d.risk_reasons = {"r1"};
  d.read_kbps = 1.5;
  // No finish time is given, so the nested test carries "finishedAt":null; the key stays, unlike
  // those of the optional error and progress fields.
  d.smart_test = SmartTestDB{.id = 4, .type = "quick", .status = "done", .result = "pass", .created_at = kAt};
  d.health_score = 5;
  // Set but absent from the expected text: the device path stays inside the program. The raid
  // group row does the same with its device, "md1".
  d.device = "/dev/sda";
  return d;
}

// Many rows come in pairs, one bare and one filled, because the difference between them shows how
// a field behaves when it has no value. There are three outcomes: the key is written with an empty
// value, it is written as null, or it is left out. Most empty lists here become null and not [],
// so a reader of this JSON has to accept null for them. Numbers held as doubles use Boost.JSON's
// exponent form, so 0 is written 0E0 while an integer zero is just 0.
TEST(StorageWireForms, RecordsAndEvents) {
  std::
      vector<Case>
          cases =
              {
                  {"raid group",
                   [] { return Wire(RaidGroup{.number = 1, .id = "rg1", .current_level = "raid1", .device = "md1"}); },
                   R"({"number":1,"id":"rg1","remnantReason":"","isSSDCache":false,"currentLevel":"raid1","configLevel":"","currentProtection":0,"expectedProtection":0,"recommendedDiskSize":0,"progress":0,"estimate":0})"},
                  {"pool, bare", [] { return Wire(Pool{.number = 1, .id = "p"}); },
                   R"({"number":1,"id":"p","preferLevel":"","type":"","status":"","capacity":0,"usage":0,"activeCacheRaidGroupId":"","activeRaidGroupId":"","raidGroups":null,"metadataGroups":null})"},
                  {"pool",
                   [] {
                     // The bare pool has no "cache" key at all; it appears here because a cache is
                     // set. Its size stays an integer, 10, as capacity is not a floating-point
                     // field.
                     Pool p{.number = 2, .id = "p2", .prefer_level = "raid5", .capacity = 10, .usage = 3};
                     // The cache's keys begin with a capital, "Type" or "ReadHitRate", unlike
                     // those of the records around it, and must stay so for the text to match. A
                     // hit rate of 0.5 is written as 5E-1.
                     p.cache = Cache{.type = "lvm", .mode = "readOnly", .size = 5, .read_hit_rate = 0.5};
                     p.raid_groups = {RaidGroup{.number = 1, .id = "rg1"}};
                     // Set to show that it does not travel: no key for the mount point is in the
                     // expected text.
                     p.mount_point = "/m";
                     return Wire(p);
                   },
                   R"({"number":2,"id":"p2","preferLevel":"raid5","type":"","status":"","capacity":10,"usage":3,"cache":{"Type":"lvm","Status":"","Mode":"readOnly","ConfiguredMode":"","Size":5,"UsedSize":0,"DirtySize":0,"ReadHitRate":5E-1,"WriteHitRate":0E0},"activeCacheRaidGroupId":"","activeRaidGroupId":"","raidGroups":[{"number":1,"id":"rg1","remnantReason":"","isSSDCache":false,"currentLevel":"","configLevel":"","currentProtection":0,"expectedProtection":0,"recommendedDiskSize":0,"progress":0,"estimate":0}],"metadataGroups":null})"},
                  {"smart test, running", [] { return Wire(SmartTestDB{.id = 4, .type = "quick", .status = "inProgress"}); },
                   R"({"id":4,"type":"quick","status":"inProgress","result":"","createdAt":"1970-01-01T00:00:00Z","finishedAt":null})"},
                  {"smart test, finished",
                   [] {
                     // Here errorCode, abortedBy and progress have values and are written; the
                     // running test above has none of them and its text lacks the keys. The slot
                     // is set to "1" but is never part of the text. The status and result keys are
                     // there either way, the result as an empty string.
                     return Wire(SmartTestDB{.id = 5,
                                             .slot_id = "1",
                                             .type = "full",
                                             .status = "aborted",
                                             .error_code = "E",
                                             .aborted_by = "Ann",
                                             .created_at = kAt,
                                             .finished_at = kAt,
                                             .progress = 40});
                   },
                   R"({"id":5,"type":"full","status":"aborted","result":"","errorCode":"E","abortedBy":"Ann","createdAt":"2023-11-14T22:13:20.25Z","finishedAt":"2023-11-14T22:13:20.25Z","progress":40})"},
                  {"disk, bare", [] { return Wire(Disk{}); },
                   R"({"slotId":"","location":"","poolId":"","raidGroupId":"","metadataGroupId":"","isGlobalHotSpare":false,"isLocalHotSpare":false,"type":"","state":"","rpm":0,"model":"","size":0,"sata":"","ata":"","nvmeVersion":"","firmware":"","sectorFormat":"","serial":"","temperature":0,"powerOnHours":0,"badSectorCount":0,"uncorrectableSectorCount":0,"readErrorRate":0,"smartReadErrorCount":0,"riskReasons":null,"incompatibleReasons":null,"readKBPS":0E0,"writeKBPS":0E0,"smartTestSupported":false,"healthScore":0})"},
                  {"disk",
                   [] { return Wire(FullDisk()); }, R"({"slotId":"3","location":"main","poolId":"p1","raidGroupId":"rg1","metadataGroupId":"","isGlobalHotSpare":false,"isLocalHotSpare":true,"type":"HDD","state":"normal","rpm":7200,"model":"M","size":4000,"sata":"","ata":"","nvmeVersion":"","firmware":"","sectorFormat":"","serial":"S","temperature":31,"powerOnHours":0,"badSectorCount":0,"uncorrectableSectorCount":0,"lifeSpan":0,"readErrorRate":0,"smartReadErrorCount":0,"riskReasons":["r1"],"incompatibleReasons":null,"readKBPS":1.5E0,"writeKBPS":0E0,"smartTest":{"id":4,"type":"quick","status":"done","result":"pass","createdAt":"2023-11-14T22:13:20.25Z","finishedAt":null},"smartTestSupported":false,"healthScore":5})"},
                  {"cache slot",
                   [] {
                     // A cache slot is written flat: the disk's keys come first, then its own two
                     // at the end, with no nested disk object.
                     CacheSlot c;
                     c.slot_id = "1";
                     // Unlike the other lists, this one is left out when empty: the default slot
                     // in the storage row below has pairFormat but no poolIds key.
                     c.pool_ids = {"p1", "p2"};
                     c.pair_format = true;
                     return Wire(c);
                   },
                   R"({"slotId":"1","location":"","poolId":"","raidGroupId":"","metadataGroupId":"","isGlobalHotSpare":false,"isLocalHotSpare":false,"type":"","state":"","rpm":0,"model":"","size":0,"sata":"","ata":"","nvmeVersion":"","firmware":"","sectorFormat":"","serial":"","temperature":0,"powerOnHours":0,"badSectorCount":0,"uncorrectableSectorCount":0,"readErrorRate":0,"smartReadErrorCount":0,"riskReasons":null,"incompatibleReasons":null,"readKBPS":0E0,"writeKBPS":0E0,"smartTestSupported":false,"healthScore":0,"poolIds":["p1","p2"],"pairFormat":true})"},
                  {"expansion, empty", [] { return Wire(Expansion{.index = 1, .status = "ready"}); },
                   R"({"index":1,"status":"ready","disks":null})"},
                  {"expansion", [] { return Wire(Expansion{.index = 2, .disks = {Disk{.slot_id = "9"}}}); },
                   R"({"index":2,"status":"","disks":[{"slotId":"9","location":"","poolId":"","raidGroupId":"","metadataGroupId":"","isGlobalHotSpare":false,"isLocalHotSpare":false,"type":"","state":"","rpm":0,"model":"","size":0,"sata":"","ata":"","nvmeVersion":"","firmware":"","sectorFormat":"","serial":"","temperature":0,"powerOnHours":0,"badSectorCount":0,"uncorrectableSectorCount":0,"readErrorRate":0,"smartReadErrorCount":0,"riskReasons":null,"incompatibleReasons":null,"readKBPS":0E0,"writeKBPS":0E0,"smartTestSupported":false,"healthScore":0}]})"},
                  {"storage, empty", [] { return Wire(Storage{}); },
                   R"({"pools":null,"disks":null,"cacheSlots":null,"expansions":null})"},
                  {"storage",
                   [] {
                     // Disks and expansions are left unset and come out as null next to two filled
                     // lists, so each list is decided by itself.
                     Storage s;
                     s.pools = {Pool{.id = "p"}};
                     s.cache_slots = {CacheSlot{}};
                     return Wire(s);
                   },
                   R"({"pools":[{"number":0,"id":"p","preferLevel":"","type":"","status":"","capacity":0,"usage":0,"activeCacheRaidGroupId":"","activeRaidGroupId":"","raidGroups":null,"metadataGroups":null}],"disks":null,"cacheSlots":[{"slotId":"","location":"","poolId":"","raidGroupId":"","metadataGroupId":"","isGlobalHotSpare":false,"isLocalHotSpare":false,"type":"","state":"","rpm":0,"model":"","size":0,"sata":"","ata":"","nvmeVersion":"","firmware":"","sectorFormat":"","serial":"","temperature":0,"powerOnHours":0,"badSectorCount":0,"uncorrectableSectorCount":0,"readErrorRate":0,"smartReadErrorCount":0,"riskReasons":null,"incompatibleReasons":null,"readKBPS":0E0,"writeKBPS":0E0,"smartTestSupported":false,"healthScore":0,"pairFormat":false}],"expansions":null})"},
                  {"pool added, empty", [] { return Wire(PoolAddedEvent{}); },
                   R"({"poolNumber":0,"poolId":"","successfulRaidGroups":null,"failedRaidGroups":null,"successfulMetadataGroups":null,"failedMetadataGroups":null,"status":""})"},
                  {"pool added",
                   [] {
                     // Only the lists that hold group numbers become arrays, [1,2] and [3]; the
                     // two left empty stay null.
                     return Wire(PoolAddedEvent{.pool_number = 1,
                                                .pool_id = "p",
                                                .successful_raid_groups = {1, 2},
                                                .failed_metadata_groups = {3},
                                                .status = "successful"});
                   },
                   R"({"poolNumber":1,"poolId":"p","successfulRaidGroups":[1,2],"failedRaidGroups":null,"successfulMetadataGroups":null,"failedMetadataGroups":[3],"status":"successful"})"},
                  {"pool updated",
                   [] {
                     return Wire(PoolUpdatedEvent{.pool_number = 1,
                                                  .pool_id = "p",
                                                  .failed_raid_groups = {4},
                                                  .status = "failed",
                                                  .partially_successful_type = "raidGroup",
                                                  .prefer_level = "raid6"});
                   },
                   R"({"poolNumber":1,"poolId":"p","successfulRaidGroups":null,"failedRaidGroups":[4],"successfulMetadataGroups":null,"failedMetadataGroups":null,"status":"failed","partiallySuccessfulType":"raidGroup","preferLevel":"raid6"})"},
                  {"pool removed",
                   [] {
                     // The cache flag is set to true and still has no key in the text, so a
                     // receiver of this event cannot learn from it that the pool had a cache.
                     return Wire(PoolRemovedEvent{.pool_number = 2,
                                                  .pool_id = "p",
                                                  .pool_old_status = "failed",
                                                  .status = "successful",
                                                  .has_cache = true});
                   },
                   R"({"poolNumber":2,"poolId":"p","poolOldStatus":"failed","status":"successful"})"},
              };
  // EXPECT and not ASSERT, so one changed form does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.text(), c.want) << c.name;
}

}  // namespace
}  // namespace tavix::pkg::storage
