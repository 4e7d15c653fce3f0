// The answer records of snapshots, photo backup, groups, users and file batches (src/internal/api/snapshots…, photobackup, groups, users, filebatch).
#include "internal/api/filebatch/answers.h"
#include "internal/api/groups/answers.h"
#include "internal/api/item_answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "internal/api/photobackup/answers.h"
#include "internal/api/snapshots/answers.h"
#include "internal/api/snapshots/resources/answers.h"
#include "internal/api/snapshots/restore/answers.h"
#include "internal/api/snapshots/settings/answers.h"
#include "internal/api/users/answers.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace json = boost::json;

namespace {

// A snapshot with its WORM lock's retention: "forever", a duration, or null.
json::object SnapshotSchema() {
  namespace router = pellix::http::router;
  json::object s = router::AnswerSchemaOf<tavix::api::snapshots::SnapshotAnswer>();
  auto& retention = s["properties"].as_object()["worm"].as_object()["properties"].as_object()["retention"].as_object();
  json::object duration{{"type", "object"},
                        {"properties", json::object{{"value", json::object{{"type", "integer"}}},
                                                    {"unit", json::object{{"type", "string"},
                                                                          {"enum", json::array{"minute", "hour", "day", "month", "year"}}}}}},
                        {"required", json::array{"value", "unit"}}};
  const json::value about = retention["description"];
  retention = json::object{{"anyOf", json::array{json::object{{"type", "string"}, {"enum", json::array{"forever"}}}, std::move(duration),
                                                 json::object{{"type", "null"}}}},
                           {"description", about}};
  return s;
}

}  // namespace

void AddSnapshotAndAccountAnswers(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  const json::object kNull = NullSchema();
  // "data" "OK" and "Accepted" of the legacy envelope (Context::Ok, Context::Accepted).
  const json::object kDone = DoneSchema();
  const json::object kAccepted = AcceptedSchema();

  namespace st = tavix::api::snapshots::settings;
  namespace sr = tavix::api::snapshots::resources;
  r.push_back({"snapshots", {"getSnapshots"}, 200, "SnapshotListAnswer", ArrayOf(SnapshotSchema()),
               "A page of the drive's snapshots (\"offset\", \"limit\"); \"total\" counts them all. A shared drive's snapshots "
               "also name the drive, and on a WORM drive carry their lock.",
               true});
  r.push_back({"snapshots", {"takeSnapshot", "deleteSnapshots", "deleteUserSnapshots"}, 200, "DoneAnswer", kDone,
               "Done: \"data\" is \"OK\".", true});
  r.push_back({"snapshots", {"restoreSnapshot"}, 200, "DoneAnswer", kDone,
               "On Btrfs: the drive is restored, \"data\" is \"OK\".", true});
  r.push_back({"snapshots", {"restoreSnapshot"}, 202, "AcceptedAnswer", kAccepted,
               "On ZFS: the restore was started and ends after the answer; \"data\" is \"Accepted\".", true});
  r.push_back({"snapshots", {"updateSnapshotLock"}, 200, "SnapshotLockAnswer",
               json::object{{"anyOf", json::array{kDone, SnapshotSchema()}}},
               "With \"locked\": done, \"data\" is \"OK\". With \"worm\" (a WORM shared drive's snapshot): the snapshot "
               "as it now is.",
               true});

  r.push_back({"snapshots", {"getSnapshotSetting", "getUserSnapshotSetting"}, 200, "SnapshotSettingAnswer",
               router::AnswerSchemaOf<st::SnapshotSettingAnswer>(),
               "The drive's snapshot setting as stored; a personal drive's names its user, a shared drive's its drive.", true});
  r.push_back({"snapshots", {"getUsersSnapshotSettings", "getSnapshotSettings"}, 200, "SnapshotSettingListAnswer",
               ArrayOf(json::object{{"$ref", "#/components/schemas/SnapshotSettingAnswer"}}),
               "The stored snapshot settings of every personal drive (or of every shared drive).", true});
  r.push_back({"snapshots",
               {"updateSnapshotSetting", "upsertSnapshotSetting", "upsertUserSnapshotSetting", "updateUserSnapshotSetting",
                "deleteSnapshotSetting", "deleteUserSnapshotSetting"},
               200, "DoneAnswer", kDone, "Done: \"data\" is \"OK\".", true});
  r.push_back({"snapshots", {"getSnapshotOverview"}, 200, "SnapshotOverviewAnswer", router::AnswerSchemaOf<st::SnapshotOverviewAnswer>(),
               "Every personal and shared drive's snapshot figures.", true});
  r.push_back({"snapshots", {"getPersonalDriveSnapshotSummary"}, 200, "PersonalSnapshotSummaryAnswer",
               router::AnswerSchemaOf<st::PersonalSnapshotSummaryAnswer>(), "The caller's personal drive's snapshot figures.", true});
  r.push_back({"snapshots", {"getSnapshotScheduleOverview"}, 200, "SnapshotScheduleOverviewAnswer",
               router::AnswerSchemaOf<st::ScheduleOverviewAnswer>(),
               "The snapshot runs of the past days (\"pastDays\") and those planned for the days ahead (\"futureDays\").", true});
  r.push_back({"snapshots", {"getSnapshotScheduleBusyDays"}, 200, "BusyDayListAnswer", ArrayOf(router::AnswerSchemaOf<st::BusyDayAnswer>()),
               "The days ahead (\"futureDays\", 30 by default) on which snapshots are planned, with their counts.", true});

  r.push_back({"snapshots", {"getResources"}, 200, "ResourceAnswer", router::AnswerSchemaOf<tavix::api::ResourceAnswer>(),
               "The snapshot's file or folder, a folder with its entries.", true});
  r.push_back({"snapshots", {"getDeletion"}, 200, "SnapshotDeletionAnswer", router::AnswerSchemaOf<sr::SnapshotDeletionAnswer>(),
               "The snapshot deletions under way and how far each has come.", true});
  r.push_back({"restore", {"GetMismatches"}, 200, "MismatchListAnswer",
               ArrayOf(router::AnswerSchemaOf<tavix::api::snapshots::restore::MismatchAnswer>()),
               "The drives whose snapshots no longer fit their settings after a configuration restore (empty: none)."});

  namespace fb = tavix::api::filebatch;
  r.push_back({"files", {"ListFileBatchOperations"}, 200, "FileTasksAnswer", router::AnswerSchemaOf<fb::FileTasksAnswer>(),
               "The caller's background batch tasks in progress (\"status=in_progress\")."});
  r.push_back({"files", {"CancelFileBatchOperations"}, 200, "NullAnswer", kNull,
               "The batches (\"asyncIds\") or tasks (\"taskIds\") named are cancelled (ids not found are passed over); the "
               "answer is null."});
  r.push_back({"files", {"CancelFileOperation", "CancelFileOperation2"}, 200, "NullAnswer", kNull,
               "The background operation is cancelled; the answer is null."});
  r.push_back({"files", {"DriveContentCopy"}, 200, "NullAnswer", kNull,
               "Without \"asyncId\": every top-level entry was copied inside the request; the answer is null."});
  r.push_back({"files", {"DriveContentCopy"}, 207, "BatchCountsAnswer", router::AnswerSchemaOf<fb::BatchCountsAnswer>(),
               "Without \"asyncId\": some entries were copied, others failed: how many."});
  r.push_back({"files", {"DriveContentCopy"}, 202, "NullAnswer", kNull,
               "With \"asyncId\": the copy was started; its progress comes on the event stream and from GET "
               "/api/v2/drive-content-copy. The answer is null."});
  r.push_back({"files", {"ListDriveContentCopyOperations"}, 200, "ContentCopiesAnswer", router::AnswerSchemaOf<fb::ContentCopiesAnswer>(),
               "The caller's drive content copies in progress (\"status=in_progress\")."});
  r.push_back({"files", {"CopySnapshotItems"}, 202, "SnapshotCopyAnswer", router::AnswerSchemaOf<fb::SnapshotCopyAnswer>(),
               "The copy was started: the items go into a new folder of the destination drive; their progress comes on the event "
               "stream."});

  namespace pb = tavix::api::photobackup;
  r.push_back({"photos", {"getPreferences", "putPreferences"}, 200, "PhotoPreferencesAnswer",
               router::AnswerSchemaOf<pb::PhotoPreferencesAnswer>(), "The device's photo backup preferences."});
  r.push_back({"photos", {"triggerOrganize"}, 202, "OrganizeProgressAnswer", router::AnswerSchemaOf<pb::OrganizeProgressAnswer>(),
               "The organizing of the device's backup folder into year and month folders was started: how far it has come."});
  r.push_back({"photos", {"getOrganizeProgress"}, 200, "OrganizeProgressAnswer", router::AnswerSchemaOf<pb::OrganizeProgressAnswer>(),
               "How far the organizing of the device's backup folder has come."});
  r.push_back({"photos", {"stopOrganize"}, 204, "", {}, "The organizing is stopped; no body."});
  r.push_back({"photos", {"isScanReady"}, 200, "NullAnswer", kNull,
               "The first scan of the device's backup folder is done; the answer is null (403 with null while it is not)."});
  r.push_back({"photos", {"batchQueryFiles"}, 200, "PhotoBatchAnswer",
               json::object{{"type", "object"},
                            {"properties", json::object{{"results", json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/FoundPhotosAnswer"}}}}}}},
                            {"required", json::array{"results"}}},
               "One map of found photos a lookup, in the lookups' order, each as GET /api/v2/photo-backup/{deviceId}/query-files "
               "answers it (an empty map: none found)."});
  r.push_back({"photos", {"UploadPairedVideo", "UploadPairedVideo2"}, 201, "", {},
               "A resumable (tus 1.0.0) upload of the photo's paired video is made; \"Location\" is its address. No body."});

  namespace us = tavix::api::users;
  r.push_back({"users", {"getUsers"}, 200, "UserListAnswer",
               ArrayOf(json::object{{"anyOf", json::array{json::object{{"$ref", "#/components/schemas/UserDetailAnswer"}},
                                                          router::AnswerSchemaOf<us::UserBriefAnswer>()}}}),
               "A page of the console's users (\"offset\", \"limit\"; all without a limit), those \"query\" finds: each user's "
               "detail with \"type=detail\" (managers only), else the brief form. \"total\" counts them all.",
               true});
  r.push_back({"users", {"removeUser", "sendUserInvitation", "validateUserActivationToken"}, 200, "DoneAnswer", kDone,
               "Done: \"data\" is \"OK\".", true});
  r.push_back({"users", {"createPersonalInfo"}, 201, "", {}, "The caller's own user is made (or refreshed); no body."});
  r.push_back({"users", {"updateAvatar"}, 200, "AvatarAnswer", router::AnswerSchemaOf<us::AvatarAnswer>(),
               "The picture is stored: where it is."});
  r.push_back({"users", {"getPolicies"}, 200, "StorageProfileListAnswer",
               ArrayOf(json::object{{"$ref", "#/components/schemas/StorageProfileAnswer"}}),
               "Every storage profile, oldest first; \"total\" counts them.", true});
  r.push_back({"users", {"getPolicy"}, 200, "StorageProfileAnswer", router::AnswerSchemaOf<us::StorageProfileAnswer>(),
               "The storage profile, with the users and groups it is assigned to.", true});

  namespace gr = tavix::api::groups;
  r.push_back({"groups", {"getGroups"}, 200, "GroupsAnswer", router::AnswerSchemaOf<gr::GroupsAnswer>(),
               "Every group the console knows, each with the roles it has on drives."});
  r.push_back({"groups", {"getGroup"}, 200, "GroupAnswer", router::AnswerSchemaOf<gr::GroupAnswer>(),
               "The group and the roles it has on drives."});
  r.push_back({"groups", {"updateGroupDrivePermissions"}, 204, "", {}, "The group's roles on the drives are changed; no body."});
  r.push_back({"drives", {"UpdateGroupPermissions", "UpdateGroupPermissions2"}, 204, "", {},
               "The groups' roles on the drive are changed; no body."});
  r.push_back({"users", {"getGroups"}, 200, "LegacyGroupListAnswer",
               json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/LegacyGroupAnswer"}}}},
               "Every group, oldest first, each with its members; \"total\" counts them.", true});
  r.push_back({"users", {"createGroup"}, 201, "LegacyGroupAnswer", router::AnswerSchemaOf<gr::LegacyGroupAnswer>(),
               "The group is made: its detail.", true});
  r.push_back({"users", {"editGroup", "deleteGroup"}, 200, "NullAnswer", kNull, "Done; the answer is null."});
}

}  // namespace tavix::api::openapi
