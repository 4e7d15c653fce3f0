// The answers of the storage routes, as the handlers write them (the API document's schemas
// are made from these records): the storage overview with its pools, disks, cache slots and
// enclosures, a pool's scrubbing state, space breakdown and restore source, the SMART
// self-test history, the expansion enclosures, the console's storage status and the
// snapshot coverage figures.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/api/users/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::storage {

using pellix::http::router::Nullable;

// ---- the storage overview (GET /api/v2/storage) ----

struct RaidGroupAnswer {
  // The same record serves a pool's data groups, its metadata groups and its cache's groups. Every
  // member has a default, so a field a handler does not set goes out as 0, false or an empty text,
  // never as an undefined value.
  int number = 0;
  std::string id;
  std::string remnantReason;
  bool isSSDCache = false;
  std::string currentLevel;
  // Read together with the protection counts: a raid5 group on its way to raid6 has currentLevel
  // "raid5" and configLevel "raid6", with currentProtection 1 and expectedProtection 2, as raid5
  // survives the loss of one disk and raid6 of two.
  std::string configLevel;
  std::uint32_t currentProtection = 0;
  std::uint32_t expectedProtection = 0;
  std::uint64_t recommendedDiskSize = 0;
  // Neither progress nor estimate has a null or left-out state, so a 0 here does not by itself
  // tell an idle group from work that has just begun.
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
  // The names are plain strings that the compiler does not compare with the members. Renaming a
  // member means renaming its entry here as well.
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"remnantReason", "what left the group behind (\"creation\", \"removal\", \"expansion\"); empty for a sound group"},
                      {"currentLevel", "the RAID level the group has now (\"raid5\", \"raidz1\", \"mirror\" …)"},
                      {"configLevel", "the RAID level the group is being moved to; empty when none"},
                      {"currentProtection", "how many disks the group may lose now"},
                      {"expectedProtection", "how many it may lose once its work is done"},
                      {"recommendedDiskSize", "bytes: the size a disk added to the group should have"},
                      {"progress", "percent done of the group's running work"},
                      {"estimate", "seconds the running work still takes"}}};
  }
};
// Boost.Describe sees only what is listed here. A new member has to be added to this list too, or
// code that walks the record through its description passes over it. The macro has to stand in the
// namespace of the struct.
BOOST_DESCRIBE_STRUCT(RaidGroupAnswer, (),
                      (number, id, remnantReason, isSSDCache, currentLevel, configLevel, currentProtection,
                       expectedProtection, recommendedDiskSize, progress, estimate))

// A SMART self-test of a disk: its history row, or the test a disk runs now.
struct SmartTestAnswer {
  // One record for two uses: a finished row of the history and, inside DiskAnswer, the test that
  // runs now. For a running test the result is empty and finishedAt is null.
  std::int64_t id = 0;
  std::string type;
  std::string status;
  std::string result;
  // A std::optional member is left out of the answer when it is empty, so a client has to expect
  // the key to be missing.
  std::optional<std::string> errorCode;
  std::optional<std::string> abortedBy;
  std::string createdAt;
  // Nullable differs from std::optional: the key stays in the answer and holds null. Swapping one
  // for the other changes what clients receive.
  Nullable<std::string> finishedAt;
  // Left out at 0, so a test that has just started shows "inProgress" without a progress key.
  // Clients should decide by the status, not by whether this key is there.
  std::optional<int> progress;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"type", "\"quick\" or \"extended\""},
                      {"status", "\"inProgress\", \"successful\", \"failed\" or \"cancelled\""},
                      {"result", "\"optimal\", \"attentionRequired\", \"extendedTestRecommended\", \"interrupted\", \"aborted\", \"failed\"; empty while it runs"},
                      {"errorCode", "left out when the test gave none"},
                      {"abortedBy", "the full name of who cancelled it; left out otherwise"},
                      {"createdAt", "RFC 3339"},
                      {"finishedAt", "RFC 3339; null while it runs"},
                      {"progress", "percent done while it runs; left out at 0"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SmartTestAnswer, (), (id, type, status, result, errorCode, abortedBy, createdAt, finishedAt, progress))

// A disk as the storage service reports it.
struct DiskAnswer {
  // Texts without a value stay empty here rather than null: a disk in no pool has poolId "" and
  // still carries the key.
  std::string slotId;
  std::string location;
  std::string poolId;
  std::string raidGroupId;
  std::string metadataGroupId;
  bool isGlobalHotSpare = false;
  bool isLocalHotSpare = false;
  std::string type;
  std::string state;
  std::uint32_t rpm = 0;
  std::string model;
  std::uint64_t size = 0;
  std::string sata;
  std::string ata;
  std::string nvmeVersion;
  std::string firmware;
  std::string sectorFormat;
  std::string serial;
  std::uint32_t temperature = 0;
  std::uint32_t powerOnHours = 0;
  std::uint32_t badSectorCount = 0;
  std::uint32_t uncorrectableSectorCount = 0;
  // Optional because 0 is a real reading: a disk with no life left reports 0, while one that does
  // not tell has no key.
  std::optional<std::uint32_t> lifeSpan;
  std::uint32_t readErrorRate = 0;
  std::uint32_t smartReadErrorCount = 0;
  // Null stands for a disk that is not at risk; the reasons are a list, as several can hold at
  // once.
  Nullable<std::vector<std::string>> riskReasons;
  Nullable<std::vector<std::string>> incompatibleReasons;
  double readKBPS = 0;
  double writeKBPS = 0;
  // Left out when the disk runs no test. Whether the disk can be tested at all is told apart from
  // that by smartTestSupported.
  std::optional<SmartTestAnswer> smartTest;
  bool smartTestSupported = false;
  // 0 lies outside the 1 to 5 scale and means there is no score. Sorting by the bare number would
  // put an empty slot below a disk with the worst score of 1.
  int healthScore = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"poolId", "the pool the disk belongs to; empty when none"},
                      {"type", "\"HDD\" or \"SSD\""},
                      {"state", "\"optimal\", \"atRisk\", \"failed\", \"empty\" …"},
                      {"size", "bytes"},
                      {"sectorFormat", "\"512E\", \"512N\" or \"4KN\"; empty when unknown"},
                      {"temperature", "degrees Celsius"},
                      {"lifeSpan", "percent of the disk's life left; left out when the disk does not tell"},
                      {"riskReasons", "why the disk is at risk; null when it is not"},
                      {"incompatibleReasons", "why the disk cannot serve here; null when it can"},
                      {"smartTest", "the SMART self-test it runs now; left out when none runs"},
                      {"healthScore", "0 for an empty or failed disk or one whose SMART figures are missing; otherwise 1 (worst) to 5 (best)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DiskAnswer, (),
                      (slotId, location, poolId, raidGroupId, metadataGroupId, isGlobalHotSpare, isLocalHotSpare, type, state,
                       rpm, model, size, sata, ata, nvmeVersion, firmware, sectorFormat, serial, temperature, powerOnHours,
                       badSectorCount, uncorrectableSectorCount, lifeSpan, readErrorRate, smartReadErrorCount, riskReasons,
                       incompatibleReasons, readKBPS, writeKBPS, smartTest, smartTestSupported, healthScore))

// An SSD cache slot: a disk's keys, then the cache's own.
struct CacheSlotAnswer : DiskAnswer {
  // Optional around the list, so a slot that caches no pool has no key instead of an empty list.
  std::optional<std::vector<std::string>> poolIds;
  bool pairFormat = false;
  // This hides the base's static function of the same name, so the disk's rules are fetched by
  // calling DiskAnswer::Rules() and extended. Without that call the texts of all disk keys would
  // be lost for cache slots.
  static pellix::http::router::BodyRules Rules() {
    auto r = DiskAnswer::Rules();
    r.about.push_back({"poolIds", "the pools the slot caches (ZFS consoles); left out when none"});
    return r;
  }
};
// Names DiskAnswer as the base and lists only the slot's own members; the disk's keys come in
// through the base's description.
BOOST_DESCRIBE_STRUCT(CacheSlotAnswer, (DiskAnswer), (poolIds, pairFormat))

// An expansion enclosure and its disks.
struct EnclosureAnswer {
  std::uint32_t index = 0;
  std::string status;
  // Holds full disk records, the same type as the overview's own list of disks. An enclosure
  // without disks gives null, not an empty list.
  Nullable<std::vector<DiskAnswer>> disks;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"status", "\"online\", \"offline\" or \"updating\""}, {"disks", "null when it holds none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(EnclosureAnswer, (), (index, status, disks))

struct CacheCompositionAnswer {
  std::uint64_t used = 0;
  // Dirty bytes exist only in the cache until they are written out, so the pool's disks alone do
  // not hold the newest data while this is above 0.
  std::uint64_t dirty = 0;
  double readHitRate = 0;
  double writeHitRate = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"used", "bytes of the cache in use"}, {"dirty", "bytes not yet written to the pool's disks"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CacheCompositionAnswer, (), (used, dirty, readHitRate, writeHitRate))

struct TransferProgressAnswer {
  std::int64_t estimate = 0;
  std::int64_t progress = 0;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"estimate", "always 0: no progress is reported"}}}; }
};
BOOST_DESCRIBE_STRUCT(TransferProgressAnswer, (), (estimate, progress))

// A pool's SSD cache with its own RAID groups.
struct PoolCacheAnswer {
  // The pool holds this record as an optional, so a pool without a cache shows none of these keys.
  // Once a cache exists, the composition and transfer progress are there too, being plain members.
  std::string status;
  std::string mode;
  std::string configuredMode;
  std::uint64_t size = 0;
  // The cache's groups are kept here and not in the pool's raidGroups; a client that wants every
  // group of a pool has to read both lists and the metadata groups.
  std::vector<RaidGroupAnswer> raidGroups;
  CacheCompositionAnswer composition;
  TransferProgressAnswer transferProgress;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"mode", "\"readOnly\" or \"readWrite\""}, {"size", "bytes"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PoolCacheAnswer, (), (status, mode, configuredMode, size, raidGroups, composition, transferProgress))

struct BadBlocksAnswer {
  // The pool leaves the whole record out when it has no bad blocks, so there is no severity for a
  // sound pool.
  std::string severity;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"severity", "\"warning\" or \"atRisk\""}}}; }
};
BOOST_DESCRIBE_STRUCT(BadBlocksAnswer, (), (severity))

// What a pool's iSCSI LUNs take of it.
struct ISCSIInfoAnswer {
  // Used in two places, the storage overview's pool and the space breakdown, so a change here
  // shows in both answers. Only thick LUNs have a reserved figure beside the used one.
  std::int64_t usedByIscsiThin = 0;
  std::int64_t usedByIscsiThick = 0;
  std::uint64_t reservedByIscsiThick = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"usedByIscsiThin", "bytes the thin LUNs use"},
                      {"usedByIscsiThick", "bytes the thick LUNs use"},
                      {"reservedByIscsiThick", "bytes the thick LUNs reserve"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ISCSIInfoAnswer, (), (usedByIscsiThin, usedByIscsiThick, reservedByIscsiThick))

// A ZFS pool's deduplication table.
struct DedupInfoAnswer {
  std::uint64_t dedupTableSize = 0;
  // Signed, unlike the table size, because -1 marks a table without a limit. Check for it before
  // working out how full the table is: a size of 500 against a quota of -1 is not over the limit.
  std::int64_t dedupTableQuota = 0;
  double dedupTableThresholdRatio = 0;
  // The figures of the metadata groups are optional, so a pool without such groups is not mistaken
  // for one whose groups are empty.
  std::optional<std::uint64_t> metadataGroupAllocated;
  std::optional<std::uint64_t> metadataGroupSize;
  std::optional<double> metadataGroupThresholdRatio;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"dedupTableSize", "bytes"},
                      {"dedupTableQuota", "bytes; -1: no limit"},
                      {"metadataGroupAllocated", "bytes of the metadata groups in use; left out without metadata groups"},
                      {"metadataGroupSize", "bytes; left out without metadata groups"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DedupInfoAnswer, (),
                      (dedupTableSize, dedupTableQuota, dedupTableThresholdRatio, metadataGroupAllocated, metadataGroupSize,
                       metadataGroupThresholdRatio))

// ---- a pool's scrubbing state ----

struct ScrubFrequencyAnswer {
  // The unit and the interval are read as a pair: "month" with 3 is a run every three months,
  // "year" with 1 a run once a year.
  std::string unit;
  std::int32_t interval = 0;
  // A text and not a number, since it may name more than one day: "1,15" stands for two runs in a
  // month.
  std::optional<std::string> dayOfMonth;
  static pellix::http::router::BodyRules Rules() {
    // Only the unit has its values listed under allowed; the values of the interval depend on the
    // unit and are told in words.
    return {.allowed = {{"unit", {"month", "year"}}},
            .about = {{"interval", "month: 1, 3 or 6; year: 1"},
                      {"dayOfMonth", "monthly runs: the days of the month, such as \"1\" or \"1,15\"; left out otherwise"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScrubFrequencyAnswer, (), (unit, interval, dayOfMonth))

struct ScrubTimeAnswer {
  // A bare clock time without a zone, unlike nextRun of the scrubbing state, which is RFC 3339 and
  // so carries its offset.
  std::string at;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"at", "the local time of day it starts, \"HH:MM\""}}}; }
};
BOOST_DESCRIBE_STRUCT(ScrubTimeAnswer, (), (at))

struct ScrubScheduleAnswer {
  // A schedule that is off may consist of this flag alone, as the other three members are
  // optional. Even an enabled one may lack the start date or the time.
  bool enabled = false;
  std::optional<ScrubFrequencyAnswer> frequency;
  std::optional<std::string> startDate;
  std::optional<ScrubTimeAnswer> time;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"frequency", "there when enabled"},
                      {"startDate", "the first run's day, \"YYYY-MM-DD\"; left out when none was given"},
                      {"time", "left out when no time was given"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScrubScheduleAnswer, (), (enabled, frequency, startDate, time))

struct ScrubReportAnswer {
  // Left out at 0, so a report without this key means that no bytes were repaired.
  std::optional<std::int64_t> inconsistencyBytes;
  // The two parts fill the two parameters of the error list route: "run7/list.txt" gives runId
  // "run7" and filename "list.txt".
  std::optional<std::string> errorListPath;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"inconsistencyBytes", "bytes repaired; left out at 0"},
                      {"errorListPath", "\"<run id>/<file name>\" of the run's error list (GET …/data-scrubbing/error-lists/{runId}/{filename}); left out when none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScrubReportAnswer, (), (inconsistencyBytes, errorListPath))

struct ScrubRunAnswer {
  // Describes a run that is over; its status is an outcome. The state of a scrub that still runs
  // is in DataScrubbingAnswer, which has its own set of status words.
  std::string id;
  std::string finishedAt;
  std::string status;
  std::optional<ScrubReportAnswer> report;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"finishedAt", "RFC 3339"},
                      {"status", "the run's outcome: \"optimal\", \"repaired\", \"critical\", \"interrupted\", \"aborted_manual\", \"aborted_skipped\""},
                      {"report", "left out when the run found nothing to tell"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScrubRunAnswer, (), (id, finishedAt, status, report))

struct DataScrubbingAnswer {
  std::string status;
  ScrubScheduleAnswer schedule;
  // The two members treat a missing figure differently: progress loses its key at 0, while
  // estimate keeps its key and turns null when the time is unknown.
  std::optional<std::int64_t> progress;
  Nullable<std::int64_t> estimate;
  // Null until a first run has finished, so a pool in its first scrub shows "inProgress" with no
  // last run.
  Nullable<ScrubRunAnswer> lastTaskRun;
  Nullable<std::string> nextRun;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"status", "\"idle\", \"inProgress\" or \"paused\""},
                      {"progress", "percent done of the running scrub; left out at 0"},
                      {"estimate", "seconds the running scrub still takes; null when unknown"},
                      {"lastTaskRun", "the last finished run; null before the first"},
                      {"nextRun", "RFC 3339: when the schedule runs next; null without one"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DataScrubbingAnswer, (), (status, schedule, progress, estimate, lastTaskRun, nextRun))

// The state a scrub action led to.
struct ScrubActionAnswer {
  // Carries only the pool and its new state. After an action, the schedule and the progress have
  // to be read from the scrubbing state.
  std::string poolId;
  std::string status;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"status", "\"inProgress\" after a start or resume, \"paused\" after a pause, \"idle\" after a cancel"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScrubActionAnswer, (), (poolId, status))

// A pool of the overview: its data RAID groups, its SSD cache apart with its own groups,
// its readiness, and what the console adds where it can tell.
struct StoragePoolAnswer {
  // The nested records are defined above this one because a plain or std::optional member needs
  // its complete type.
  int number = 0;
  std::string id;
  std::string preferLevel;
  std::string type;
  std::string status;
  std::string dataStatus;
  std::uint64_t capacity = 0;
  std::uint64_t usage = 0;
  std::string activeRaidGroupId;
  std::vector<RaidGroupAnswer> raidGroups;
  std::string initializingStatus;
  // Optional, unlike raidGroups: a pool without metadata groups lacks the key, while the data
  // groups are always a list.
  std::optional<std::vector<RaidGroupAnswer>> metadataGroups;
  // Each of these optional parts appears on its own. A missing one means that it does not apply or
  // could not be read, so clients must not take it for a figure of 0.
  std::optional<PoolCacheAnswer> cache;
  std::optional<BadBlocksAnswer> raidBadBlocks;
  std::optional<ISCSIInfoAnswer> iscsiInfo;
  std::optional<DedupInfoAnswer> dedupInfo;
  std::optional<DataScrubbingAnswer> dataScrubbing;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"type", "\"lvm\", \"zpool\" or \"none\""},
                      {"status", "the pool's status (\"fullyOperational\", \"atRisk\", \"creating\" …)"},
                      {"capacity", "bytes"},
                      {"usage", "bytes used"},
                      {"raidGroups", "the data groups (the cache's are under \"cache\")"},
                      {"initializingStatus", "the pool's readiness (\"successful\", \"inProgress\", \"restricted\" …)"},
                      {"metadataGroups", "ZFS: the metadata groups; left out when none"},
                      {"cache", "left out without an SSD cache"},
                      {"raidBadBlocks", "left out when the pool has no RAID bad blocks"},
                      {"iscsiInfo", "ZFS, a provisioned pool with iSCSI LUNs"},
                      {"dedupInfo", "ZFS, a provisioned pool whose table the service tells"},
                      {"dataScrubbing", "the scrubbing state, where it can be read"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StoragePoolAnswer, (),
                      (number, id, preferLevel, type, status, dataStatus, capacity, usage, activeRaidGroupId, raidGroups,
                       initializingStatus, metadataGroups, cache, raidBadBlocks, iscsiInfo, dedupInfo, dataScrubbing))

struct StorageAnswer {
  // The disks stand beside the pools, not inside them. A client joins the two through the disk's
  // poolId and raidGroupId.
  std::vector<StoragePoolAnswer> pools;
  std::vector<DiskAnswer> disks;
  std::vector<CacheSlotAnswer> cacheSlots;
  std::vector<EnclosureAnswer> expansions;
};
BOOST_DESCRIBE_STRUCT(StorageAnswer, (), (pools, disks, cacheSlots, expansions))

// ---- the expansion enclosures (GET /api/v2/expansions/info) ----

struct ExpansionSlotAnswer {
  std::string slotId;
  // The type exists because a place in the layout need not hold a disk, so counting a row's
  // entries does not give its number of disk slots.
  std::string type;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"type", "\"slot\" for a disk slot"}}}; }
};
BOOST_DESCRIBE_STRUCT(ExpansionSlotAnswer, (), (slotId, type))

struct DeviceLayoutAnswer {
  std::string version;
  // The outer list is the rows, the inner one the places in a row: data[0][1] is the second entry
  // of the top row.
  std::vector<std::vector<ExpansionSlotAnswer>> data;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"data", "the enclosure's rows of slots, top first"}}}; }
};
BOOST_DESCRIBE_STRUCT(DeviceLayoutAnswer, (), (version, data))

struct ExpansionInfoAnswer {
  // Tells about the enclosure and its layout only. The disks in it are in EnclosureAnswer, which
  // has an index and the same status words.
  bool isPresent = false;
  std::uint32_t index = 0;
  std::string status;
  std::string connectionState;
  DeviceLayoutAnswer deviceLayout;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"status", "\"online\", \"offline\" or \"updating\""},
                      {"connectionState", "\"connected\", \"disconnected\", \"linkNotDetected\", \"detecting\" or \"unknown\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(ExpansionInfoAnswer, (), (isPresent, index, status, connectionState, deviceLayout))

struct ExpansionsAnswer {
  std::vector<ExpansionInfoAnswer> expansions;
};
BOOST_DESCRIBE_STRUCT(ExpansionsAnswer, (), (expansions))

// ---- a pool's space breakdown and restore source ----

// What takes the space of one pool. A ZFS pool that ever had deduplication on shows no
// breakdown by drives.
struct PoolUsageAnswer {
  std::string poolId;
  std::uint64_t used = 0;
  std::uint64_t available = 0;
  std::uint64_t capacity = 0;
  std::optional<ISCSIInfoAnswer> iscsiInfo;
  // What a missing key means differs among these figures. Without usedBySnapshots or usedByM365
  // there is nothing to count, but usedByPersonalDrives and usedBySharedDrives are missing when
  // the split is not shown, although the drives may take space.
  std::optional<std::int64_t> usedBySnapshots;
  std::optional<std::int64_t> usedByPersonalDrives;
  std::optional<std::int64_t> usedBySharedDrives;
  std::optional<std::int64_t> usedByM365;
  // Three states: no key on a pool that is not ZFS, false when no drive ever had deduplication on,
  // and true when one did, even if it is off by now. True goes together with the missing drive
  // figures.
  std::optional<bool> deduplicationEverEnabled;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"used", "bytes"},
                      {"available", "bytes"},
                      {"capacity", "bytes"},
                      {"iscsiInfo", "ZFS, a pool with iSCSI LUNs"},
                      {"usedBySnapshots", "ZFS: bytes the drives' snapshots hold; left out at 0"},
                      {"usedByPersonalDrives", "bytes; left out on a ZFS pool that ever had deduplication on"},
                      {"usedBySharedDrives", "bytes; left out on a ZFS pool that ever had deduplication on"},
                      {"usedByM365", "bytes the Microsoft 365 backups hold; left out at 0"},
                      {"deduplicationEverEnabled", "ZFS only: whether a drive of the pool ever had deduplication on"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PoolUsageAnswer, (),
                      (poolId, used, available, capacity, iscsiInfo, usedBySnapshots, usedByPersonalDrives, usedBySharedDrives,
                       usedByM365, deduplicationEverEnabled))

// The console that last backed its configuration up onto the pool; only "known" and
// "backupCount" when no backup is found there.
struct RestoreSourceAnswer {
  // Check this first: when it is false, the optional members are left out and say nothing about
  // the console. When it is true, single texts may still be missing.
  bool known = false;
  std::optional<std::string> mac;
  std::optional<std::string> consoleDeviceId;
  std::optional<std::string> hardwareId;
  std::optional<std::string> consoleName;
  std::optional<std::string> consoleModel;
  std::optional<std::string> firmwareVersion;
  std::optional<std::string> appVersion;
  // A free JSON value, because the time format of the request decides its shape; a fixed text type
  // could not hold a format that writes a number.
  std::optional<boost::json::value> createdAt;
  std::optional<std::int64_t> tavcoreCreatedAt;
  std::uint64_t backupCount = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"known", "whether a configuration backup was found on the pool"},
                      {"mac", "each text of the console is left out when the backup does not name it"},
                      {"createdAt", "when the latest backup was made, as the request's time format writes it (RFC 3339 text by default)"},
                      {"tavcoreCreatedAt", "the same in the console's own figure; left out when it has none"},
                      {"backupCount", "the backups kept on the pool"}}};
  }
};
BOOST_DESCRIBE_STRUCT(RestoreSourceAnswer, (),
                      (known, mac, consoleDeviceId, hardwareId, consoleName, consoleModel, firmwareVersion, appVersion,
                       createdAt, tavcoreCreatedAt, backupCount))

// ---- the legacy rows' answers ("data" of the envelope) ----

struct StorageDiskInfoAnswer {
  // Untyped objects, so the description does not show what a slot would contain. The list is empty
  // on this console.
  std::vector<boost::json::object> slots;
  bool needMoreDisk = false;
  std::int64_t recommendedDiskSize = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"slots", "the disks' slots; this console lists none here (GET /api/v2/storage lists the disks)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageDiskInfoAnswer, (), (slots, needMoreDisk, recommendedDiskSize))

struct StorageUsageAnswer {
  // The four figures split the whole: personal drives 300, shared drives 200, system 50 and
  // unassigned 450 add up to a total of 1000.
  std::int64_t myDrives = 0;
  std::int64_t sharedDrives = 0;
  std::int64_t system = 0;
  std::int64_t unassigned = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"myDrives", "bytes the personal drives take"},
                      {"sharedDrives", "bytes the shared drives take"},
                      {"system", "bytes anything else takes"},
                      {"unassigned", "bytes free"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageUsageAnswer, (), (myDrives, sharedDrives, system, unassigned))

// The console's storage status; "?type=detail" adds its capacity and how it is used.
struct StorageStatusAnswer {
  std::string status;
  StorageDiskInfoAnswer diskInfo;
  std::int64_t estimate = 0;
  std::int64_t progress = 0;
  // Both optionals are filled only for the detailed form, so the short form lacks the keys rather
  // than showing zeros.
  std::optional<std::int64_t> totalQuota;
  std::optional<StorageUsageAnswer> usage;
  static pellix::http::router::BodyRules Rules() {
    // These words use underscores, as in "at_risk", while the storage overview writes "atRisk".
    // The two sets cannot be compared as text.
    return {.allowed = {{"status", {"healthy", "at_risk", "failed", "erasing", "syncing", "expanding", "repairing", "suspended",
                                    "formatting", "no_disk", "incompatible", "not_setup", "initializing"}}},
            .about = {{"status", "the status of the lowest-numbered pool; \"not_setup\" without one"},
                      {"totalQuota", "\"type=detail\" only: bytes (the sum of the usage figures where they were read)"},
                      {"usage", "\"type=detail\" only; all 0 unless the pool is healthy, at risk, syncing, expanding or repairing"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageStatusAnswer, (), (status, diskInfo, estimate, progress, totalQuota, usage))

// How much of a drive its snapshots cover.
struct SnapshotCoverageAnswer {
  // The trailing underscore is needed because "protected" is a C++ keyword and cannot name a
  // member.
  std::int64_t protected_ = 0;
  std::int64_t unprotected = 0;
  // The names entry maps the member to the key that goes out. The texts under about use the
  // outgoing name, "protected", and not the member's.
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"protected", "bytes of the drive that a snapshot holds"},
                      {"unprotected", "bytes no snapshot holds"}},
            .names = {{"protected_", "protected"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotCoverageAnswer, (), (protected_, unprotected))

// The user a personal drive belongs to (every text empty for a drive without one).
struct PersonalDriveUserAnswer {
  // A drive without a user still has this record, with empty texts; test the id to tell the two
  // apart.
  std::string id;
  std::string status;
  std::string firstName;
  std::string lastName;
};
BOOST_DESCRIBE_STRUCT(PersonalDriveUserAnswer, (), (id, status, firstName, lastName))

// A personal drive as the model renders it for managers (model::PersonalDrive::ToDetailMap);
// the list adds "transferTo" while the drive is being handed over.
struct PersonalDriveAnswer {
  users::StorageProfileBriefAnswer storageProfile;
  std::int64_t usage = 0;
  PersonalDriveUserAnswer user;
  // A free object, shaped by the model's rendering. Its keys are not described here, so changing
  // them in the model changes this answer without any compile error.
  boost::json::object snapshot;
  std::vector<boost::json::object> remoteBackupTasks;
  std::string encryptionStatus;
  bool encryptionMigrating = false;
  // Set by the list alone. Its absence in the answer for a single drive does not mean that no
  // handover is going on.
  std::optional<std::string> transferTo;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"storageProfile", "the storage profile the drive is made from"},
                      {"usage", "bytes used"},
                      {"snapshot", "the drive's snapshot summary: its setting's schedule, counts and the last snapshot's time"},
                      {"remoteBackupTasks", "the drive's remote backup tasks, in brief"},
                      {"encryptionStatus", "\"unencrypted\", \"encrypted\", \"encrypting\", \"decrypting\" …"},
                      {"transferTo", "the list only: the user (a UUID) the drive is being handed over to, while it is"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PersonalDriveAnswer, (),
                      (storageProfile, usage, user, snapshot, remoteBackupTasks, encryptionStatus, encryptionMigrating,
                       transferTo))

}  // namespace tavix::api::storage
