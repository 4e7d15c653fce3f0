// The answer records of the storage routes: pools, disks, volumes, drives' storage (src/internal/api/storage).
#include "internal/api/openapi/answer_groups.h"
#include "internal/api/storage/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

void AddStorageAnswers(std::vector<AnswerRecord>& r) {
  namespace json = boost::json;
  namespace router = pellix::http::router;
  namespace st = tavix::api::storage;
  const json::object kNull = NullSchema();
  const json::object kDone = DoneSchema();

  // The pools, their groups, disks and cache: the storage service takes the change and
  // reports its outcome as events.
  r.push_back({"storage", {"getStorage"}, 200, "StorageAnswer", router::AnswerSchemaOf<st::StorageAnswer>(),
               "The pools (their data RAID groups, SSD cache and readiness), the disks, the SSD cache slots and the "
               "expansion enclosures, as the storage service reports them."});
  r.push_back({"storage",
               {"createPool", "updatePool", "deletePool", "deleteRaidGroup", "replaceDisks", "assignHotspare", "removeHotspare",
                "convertHotspare", "createCache", "updateCache", "removeCache", "createDiskSmartTest", "createCacheSlotSmartTest"},
               202, "NullAnswer", kNull,
               "The storage service took the change; its progress and outcome come as events. The answer is null."});
  r.push_back({"storage",
               {"updateRaidGroup", "offlineDisk", "onlineDisk", "eraseDisk", "eraseCacheSlot", "cancelDiskSmartTest",
                "cancelCacheSlotSmartTest"},
               200, "NullAnswer", kNull, "Done; the answer is null."});
  r.push_back({"storage", {"getDiskSmartTestHistory", "getCacheSlotSmartTestHistory"}, 200, "SmartTestHistoryAnswer",
               json::object{{"type", "array"}, {"items", router::AnswerSchemaOf<st::SmartTestAnswer>()}},
               "The slot's SMART self-tests, newest first: \"limit\" of them (5 by default), of the disk \"serial\" names "
               "when given."});

  // Scrubbing.
  r.push_back({"storage", {"updateDataScrubbing"}, 200, "DataScrubbingAnswer", router::AnswerSchemaOf<st::DataScrubbingAnswer>(),
               "The pool's scrubbing state with its new schedule."});
  r.push_back({"storage", {"startDataScrubbing", "pauseDataScrubbing", "resumeDataScrubbing", "cancelDataScrubbing"}, 200,
               "ScrubActionAnswer", router::AnswerSchemaOf<st::ScrubActionAnswer>(), "The state the action led the pool's scrubbing to."});

  // Space and the restore source.
  r.push_back({"storage", {"getPoolUsage"}, 200, "PoolUsagesAnswer",
               json::object{{"type", "object"}, {"additionalProperties", router::AnswerSchemaOf<st::PoolUsageAnswer>()}},
               "What takes the space of each pool, by pool id; a pool whose figures cannot be read is left out."});
  r.push_back({"storage", {"getPoolRestoreSource"}, 200, "RestoreSourceAnswer", router::AnswerSchemaOf<st::RestoreSourceAnswer>(),
               "Which console last backed its configuration up onto the pool; \"known\" false (and \"backupCount\" 0) "
               "when no backup is found there."});
  r.push_back({"expansion", {"getExpansionsInfo"}, 200, "ExpansionsAnswer", router::AnswerSchemaOf<st::ExpansionsAnswer>(),
               "The expansion enclosures as the storage service knows them, in its order."});

  // The legacy rows.
  r.push_back({"storage", {"getStorageInfo"}, 200, "StorageStatusAnswer", router::AnswerSchemaOf<st::StorageStatusAnswer>(),
               "The console's storage status; with \"type=detail\" its capacity and how it is used.", true});
  r.push_back({"storage", {"setupStorage"}, 501, "StorageSetupNotOfferedAnswer",
               json::object{{"$ref", "#/components/schemas/Error"}},
               "Setting storage up is not offered here: the legacy error answer \"unimplemented\". The row never succeeds."});
  r.push_back({"storage", {"getSnapshotStorageInfo"}, 501, "NullAnswer", kNull,
               "The whole system's snapshot coverage is not offered: the answer is null. The row never succeeds."});
  r.push_back({"storage",
               {"getPersonalDriveSnapshotStorageInfo", "getUserPersonalDriveSnapshotStorageInfo",
                "getSharedDriveSnapshotStorageInfo", "getDriveSingleSnapshotStorageInfo"},
               200, "SnapshotCoverageAnswer", router::AnswerSchemaOf<st::SnapshotCoverageAnswer>(),
               "How much of the drive (or of the one snapshot) its snapshots cover.", true});

  r.push_back({"storage", {"getSharedDrives"}, 200, "StorageSharedDriveListAnswer",
               json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/SharedDriveAnswer"}}}},
               "Every shared drive, deactivated and NFS-isolated ones too, with its usage, snapshot summary, remote backup "
               "tasks and encryption state (members are not listed: \"members\" is empty); \"total\" counts them.",
               true});

  // Personal drives.
  r.push_back({"storage", {"getPersonalDrive"}, 200, "PersonalDriveAnswer", router::AnswerSchemaOf<st::PersonalDriveAnswer>(),
               "The personal drive's detail.", true});
  r.push_back({"storage", {"getPersonalDrives"}, 200, "PersonalDriveListAnswer",
               json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/PersonalDriveAnswer"}}}},
               "Every personal drive (with \"noPersonalDrive=true\" also the users' profiles that give none); \"total\" "
               "counts them.",
               true});
  r.push_back({"storage", {"createPersonalDrive", "updatePersonalDrive", "transferPersonalDrive", "operateBatchPersonalDrives"},
               200, "DoneAnswer", kDone, "Done: \"data\" is \"OK\".", true});

  // The archives of unused drives, built in the background.
  r.push_back({"storage", {"createPersonalDriveArchive", "createSharedDriveArchive"}, 202, "NullAnswer", kNull,
               "The archive is being built; \"Location\" is where it is fetched (and deleted), and the owner's clients hear "
               "\"ARCHIVE_CREATE_PROGRESS\", then \"ARCHIVE_CREATED\" or \"ARCHIVE_CREATE_FAILED\". The answer is null."});
  r.push_back({"storage", {"downloadPersonalDriveArchive", "downloadSharedDriveArchive"}, 202, "NullAnswer", kNull,
               "The archive is still being built: ask again later. The answer is null."});
  r.push_back({"storage", {"deletePersonalDriveArchive", "deleteSharedDriveArchive"}, 200, "NullAnswer", kNull,
               "The archive is deleted; the answer is null."});
}

}  // namespace tavix::api::openapi
