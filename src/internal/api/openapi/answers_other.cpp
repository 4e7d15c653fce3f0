// The answer records of the remaining families: files, trash, resources, uploads, shared drives, events, the document, routes, user state, sign-in services, alarms, access, notifications.
#include <string>

#include <boost/json.hpp>

#include "internal/api/instantsupport/answers.h"
#include "internal/api/item_answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "internal/api/qvid/answers.h"
#include "internal/api/rboauth/answers.h"
#include "internal/api/shareddrive/answers.h"
#include "internal/api/testingapi/answers.h"
#include "internal/api/trashroutes/answers.h"
#include "internal/api/uploads/answers.h"
#include "internal/api/userstate/answers.h"
#include "internal/model/notification.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace {

namespace json = boost::json;
namespace router = pellix::http::router;

// How many of a legacy batch's pairs were tried and how many failed.
struct LegacyBatchCountsAnswer {
  // Boost.JSON needs no hand-written writer for this type: the BOOST_DESCRIBE_STRUCT line below
  // exposes the member names, and those names are the keys of the JSON body. Renaming a member
  // therefore changes the answer clients read.
  std::int64_t totalCnt = 0;
  // Stays below totalCnt in the 207 answer this type serves: a batch of 5 pairs with 2 failures
  // reads totalCnt 5, failedCnt 2, while a batch without failures is answered by the 200 record
  // with "OK" instead.
  std::int64_t failedCnt = 0;
  static router::BodyRules Rules() {
    // The keys of "about" are plain strings that repeat the member names. The compiler does not
    // tie them to the struct, so a renamed member has to be renamed here too.
    return {.about = {{"totalCnt", "the pairs of the batch"}, {"failedCnt", "the pairs that failed (fewer than all)"}}};
  }
};
// Must stay in the same namespace as the struct, since Boost.Describe finds the description
// through argument-dependent lookup. A member left out of this list would not be part of the
// described type.
BOOST_DESCRIBE_STRUCT(LegacyBatchCountsAnswer, (), (totalCnt, failedCnt))

// The mismatches a resolve dismissed.
struct MismatchesResolvedAnswer {
  // The zero is just the starting value; by the rule text below, a successful resolve reports 1 or
  // more.
  std::int64_t resolved = 0;
  static router::BodyRules Rules() { return {.about = {{"resolved", "how many pending mismatches were dismissed (at least one)"}}}; }
};
BOOST_DESCRIBE_STRUCT(MismatchesResolvedAnswer, (), (resolved))

// A caller's notification settings: "enable", then one switch a kind of event (the
// switches of the global hot spare and of the SSD cache only where the console has them).
json::object NotificationConfigSchema() {
  // Built by hand rather than from a described struct, because the set of switches is a list read
  // at run time from model::NotificationSwitches(). A switch added to that list shows up here
  // without further work, as a required one unless its key is named in the tests below.
  json::object props;
  json::array required;
  props["enable"] = json::object{{"type", "boolean"}, {"description", "whether the caller gets notifications at all"}};
  required.emplace_back("enable");
  // Template for one switch: an object whose single required member is the boolean "email". It
  // stays const and is copied for each switch, so a description added to one copy does not leak
  // into the next.
  const json::object method{{"type", "object"},
                            {"properties", json::object{{"email", json::object{{"type", "boolean"}}}}},
                            {"required", json::array{"email"}}};
  for (const auto& s : model::NotificationSwitches()) {
    const std::string key(s.key);
    json::object one = method;
    // These are exact matches on the key. If a key is renamed in the model and not here, its
    // switch falls through to the ordinary case and the schema then demands it even from consoles
    // that do not have it.
    const bool spare = key == "storageGlobalSpareAtRisk" || key == "storageGlobalSpareFailed" || key == "storageGlobalSpareRemoved";
    const bool cache = key == "storagePoolCacheRemoved" || key == "storageCacheRemoved";
    if (spare) one["description"] = "only on a console with a global hot spare";
    if (cache) one["description"] = "only on a console with an SSD cache";
    // A switch that depends on hardware is still listed under "properties" but is left out of
    // "required", so an answer without it still fits the schema. For example "storageCacheRemoved"
    // gets a description and no entry in "required", while a key matching neither test gets the
    // entry and no description.
    if (!spare && !cache) required.emplace_back(key);
    props[key] = std::move(one);
  }
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

// Ref("LegacyError") gives {"$ref": "#/components/schemas/LegacyError"}. The name is not checked
// here: it has to equal the schema name some record registers, or the reference points at nothing.
// The view is turned into a std::string first because a literal and a string_view do not
// concatenate with +.
json::object Ref(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

}  // namespace

// Appends to r and reads nothing from it. Each record gives the operation's family, the operations
// it covers, the status, the schema's name, the schema itself and the text, with an optional flag
// at the end. Answers without a body carry an empty name and an empty schema. The flag is set on
// answers whose text speaks of "data" or "total", the members of the legacy envelope, and left off
// for the bare ones such as NullAnswer. An operation with several outcomes gets one record a
// status.
void AddOtherAnswers(std::vector<AnswerRecord>& r) {
  // Both schemas are built once and copied into every record that needs them, so the names
  // "DoneAnswer" and "NullAnswer" stand for one and the same schema however many records repeat
  // them. A record that reuses a name with a different schema would break that.
  const json::object kDone = DoneSchema();
  const json::object kNull = NullSchema();

  // ---- user state ----
  namespace ust = tavix::api::userstate;
  r.push_back({"userstate", {"GetAllState"}, 200, "UserStatesAnswer", router::AnswerSchemaOf<ust::StatesAnswer>(),
               "Every value the caller has stored, by its key."});
  r.push_back({"userstate", {"GetState"}, 200, "UserStateAnswer", router::AnswerSchemaOf<ust::StateAnswer>(),
               "The value stored under the key."});
  r.push_back({"userstate", {"SetState", "DeleteState", "DeleteAllState"}, 200, "", {}, "Done; no body."});

  // ---- alarms, instant support, testing ----
  r.push_back({"alarms", {"resetAlarms", "notify"}, 200, "NullAnswer", kNull, "Done; the answer is null."});
  namespace is = tavix::api::instantsupport;
  r.push_back({"instantsupport", {"listIssues"}, 200, "InstantSupportIssuesAnswer", router::AnswerSchemaOf<is::IssuesAnswer>(),
               "The problems found and not yet marked submitted."});
  r.push_back({"instantsupport", {"markSubmitted"}, 204, "", {},
               "The issue is marked submitted and its detector stops for good; no body."});
  namespace ta = tavix::api::testingapi;
  r.push_back({"testing", {"GetAllFakeSystemEvents"}, 200, "FakeSystemEventsAnswer", router::AnswerSchemaOf<ta::FakeEventsAnswer>(),
               "One made-up event of each kind (of the severities asked for; all without \"severities\")."});
  r.push_back({"testing", {"PostSystemEvents"}, 204, "", {}, "Every event was reported; no body."});

  // ---- events ----
  r.push_back({"events", {"CreateConnection"}, 101, "", {},
               "The connection becomes a websocket (Switching Protocols; no body). Its first message is \"session_created\" "
               "with the session's id (\"sessionId\"), which the subscription rows name; the events subscribed to follow."});
  r.push_back({"events", {"DeleteSubscription"}, 204, "", {}, "The subscription is ended; no body."});

  // ---- a drive's items (the daemon's own rows) ----
  r.push_back({"files", {"RestoreFile"}, 200, "NullAnswer", kNull,
               "The item is restored from the snapshot into the drive (beside a live item of its name, under a free name); "
               "the answer is null."});
  // Same operation as the 200 record above; the status tells the client which case it got. Both
  // bodies are null, so a client that sent "asyncId" learns nothing of the result from the body
  // and has to follow the event stream.
  r.push_back({"files", {"RestoreFile"}, 202, "NullAnswer", kNull,
               "With \"asyncId\": the restore runs in the background, its outcome comes on the event stream; the answer is null."});
  r.push_back({"files", {"UploadThumbnail"}, 201, "", {},
               "A resumable (tus 1.0.0) upload of the picture's thumbnail is made; \"Location\" is its address, where its "
               "bytes go (PATCH /api/v1/files/{uploadID}). No body."});

  // ---- uploads ----
  namespace up = tavix::api::uploads;
  // One address serves two operations, told apart by what stands in the path: an upload's id or a
  // drive item's path. The schema covers the first case; the second is told in the text because
  // its answer is not JSON.
  r.push_back({"files", {"getUploadStatus"}, 200, "UploadStatusAnswer", router::AnswerSchemaOf<up::UploadStatusAnswer>(),
               "With an upload's id: where the caller's upload stands. With a drive item's path instead (the "
               "downloadFiles row), the answer is the file's bytes or a folder's archive, not JSON."});
  r.push_back({"files", {"deleteFile"}, 204, "", {}, "The upload is ended and its bytes are dropped; no body."});

  // ---- the legacy item rows: trash and resources ----
  namespace tr = tavix::api::trashroutes;
  // Two shapes share this answer, hence "anyOf": a trash folder with its entries, or a list of
  // shared drives for "/trash/shared". The second is a reference by name, so "SharedDriveAnswer"
  // has to be registered by another group of records; this function does not add it.
  r.push_back({"files", {"getTrashResources"}, 200, "LegacyTrashListingAnswer",
               json::object{{"anyOf", json::array{router::AnswerSchemaOf<tr::LegacyTrashAnswer>(), ArrayOf(Ref("SharedDriveAnswer"))}}},
               "A folder of a drive's trash (or an entry of it) with its entries; for \"/trash/shared\", the caller's "
               "shared drives whose trash holds something (\"type\" \"collection\", \"total\" counting them).",
               true});
  // This record is what puts "LegacyPathAnswer" among the named schemas. The two
  // LegacyTrashedAnswer records below refer to it by that name, so renaming it here means changing
  // both of them.
  r.push_back({"files", {"restoreTrashResources"}, 200, "LegacyPathAnswer", router::AnswerSchemaOf<tr::LegacyPathAnswer>(),
               "The entry is back in its drive: its place there.", true});
  r.push_back({"files", {"deleteTrashResources"}, 200, "NullAnswer", kNull,
               "The entry (the whole trash, for the trash's root) is gone for good; the answer is null."});
  // Shares its schema with getSharedResources but keeps a record of its own, since the meaning of
  // two members differs: here "quota" and "usage" are 0 and say nothing about the drive, there
  // they hold its real figures.
  r.push_back({"drives", {"getResources"}, 200, "ResourceAnswer", router::AnswerSchemaOf<tavix::api::ResourceAnswer>(),
               "The item and, for a folder, its entries; \"quota\" and \"usage\" are 0.", true});
  r.push_back({"drives", {"getSharedResources"}, 200, "ResourceAnswer", router::AnswerSchemaOf<tavix::api::ResourceAnswer>(),
               "The item and, for a folder, its entries (under advanced ACLs only those the caller may read), with the "
               "drive's quota and usage.",
               true});
  r.push_back({"drives", {"createResource", "createSharedResource"}, 200, "NullAnswer", kNull,
               "The folder is made, with its missing parents (one there already is no failure); the answer is null."});
  // The envelope is written into the schema with Enveloped() and the final flag is left off,
  // because just one of the two alternatives has it: a trashed item answers inside the envelope,
  // an item gone for good answers a bare null. Setting the flag would describe the null wrongly as
  // well. A client has to test for null before it reads "data.path".
  r.push_back({"drives", {"deleteResource"}, 200, "LegacyTrashedAnswer",
               json::object{{"anyOf", json::array{Enveloped(Ref("LegacyPathAnswer")), kNull}}},
               "The item is in the drive's trash: \"data.path\" is its place there. Where the trash has no room left, the "
               "item goes for good and the answer is null."});
  // Keeps the schema name and the schema of the deleteResource record above, so a change to one
  // has to be made to both. The text differs because a shared drive has one more way to the null
  // answer: the unlocked item of a WORM drive.
  r.push_back({"drives", {"deleteSharedResource"}, 200, "LegacyTrashedAnswer",
               json::object{{"anyOf", json::array{Enveloped(Ref("LegacyPathAnswer")), kNull}}},
               "The item is in the drive's trash: \"data.path\" is its place there. An unlocked item of a WORM drive, and "
               "an item the trash has no room left for, goes for good: the answer is null."});

  // The reference sits inside "allOf" because many OpenAPI readers ignore members placed beside a
  // "$ref"; wrapped this way, the description and the example survive. The example is a whole
  // body, envelope included, so the four records that use this schema leave the final flag off.
  const json::object not_found{
      {"allOf", json::array{Ref("LegacyError")}},
      {"description", "A refusal in the legacy envelope: \"err.msg\" \"not found\", \"err.metadata.code\" \"E_NOT_FOUND\"."},
      {"example", json::object{{"type", "single"},
                               {"err", json::object{{"msg", "not found"}, {"data", json::array{}},
                                                    {"metadata", json::object{{"code", "E_NOT_FOUND"}}}}},
                               {"data", nullptr}}}};
  r.push_back({"drives", {"getResources", "getSharedResources", "deleteResource", "deleteSharedResource"}, 404, "LegacyNotFoundAnswer",
               not_found,
               "The item is not in the drive: \"not found\", with the code E_NOT_FOUND (the drive itself not found, or not "
               "the caller's, answers in either error body)."});
  // Apart from the other 404 records because the cause differs: creating a folder also makes its
  // parents, so an absent parent does not lead here. It is the drive's own folder that is not
  // there.
  r.push_back({"drives", {"createResource", "createSharedResource"}, 404, "LegacyNotFoundAnswer", not_found,
               "The drive's folder is not on disk yet (a user who never signed in, a drive still being made): \"not "
               "found\", with the code E_NOT_FOUND; nothing is made."});
  r.push_back({"files", {"getTrashResources", "restoreTrashResources", "deleteTrashResources"}, 404, "LegacyNotFoundAnswer",
               not_found,
               "The entry is not in the trash (a delete: one of the entries named): \"not found\", with the code "
               "E_NOT_FOUND."});
  // "getResources" occurs under "drives" as well; the family is what keeps the two operations
  // apart, so it has to be right for the text to land on the proper one.
  r.push_back({"snapshots", {"getResources", "restoreResource"}, 404, "LegacyNotFoundAnswer", not_found,
               "The item is not in the snapshot: \"not found\", with the code E_NOT_FOUND."});

  // ---- the legacy batch rows ----
  r.push_back({"files", {"copyOrMoveResource"}, 200, "NullAnswer", kNull, "The item is copied or moved; the answer is null."});
  // The batch has three successful outcomes, each with its own record: 200 when every pair worked,
  // 207 with counts when some failed, and 202 when "asyncId" sent it to the background. A client
  // that treats any 2xx as full success would overlook the failures of a 207.
  r.push_back({"files", {"operateBatchResources"}, 200, "DoneAnswer", kDone,
               "Every pair is done, inside the request: \"data\" is \"OK\".", true});
  r.push_back({"files", {"operateBatchResources"}, 207, "LegacyBatchCountsAnswer", router::AnswerSchemaOf<LegacyBatchCountsAnswer>(),
               "Some pairs failed, not all: how many.", true});
  // An enum with a single value pins the string exactly, so "data" can be told from the "OK" of
  // the finished batch by schema as well as by status.
  r.push_back({"files", {"operateBatchResources"}, 202, "AcceptedAnswer", json::object{{"type", "string"}, {"enum", json::array{"Accepted"}}},
               "With \"asyncId\": the batch runs in the background and its outcome comes on the event stream; \"data\" is "
               "\"Accepted\".",
               true});
  r.push_back({"files", {"cancelResourceBatchOperation"}, 200, "DoneAnswer", kDone,
               "The batch is cancelled: \"data\" is \"OK\".", true});

  // ---- shared drives ----
  namespace sd = tavix::api::shareddrive;
  r.push_back({"drives", {"deleteSharedDrive"}, 200, "DoneAnswer", kDone, "The drive is deleted: \"data\" is \"OK\".", true});
  // The array schema describes "data" alone; "type" and "total" come from the envelope, which is
  // why the text explains them. The neighbouring getV2UserDrivePermissions answers a bare object
  // and has no flag.
  r.push_back({"drives", {"getUserSharedDrives"}, 200, "UserSharedDriveListAnswer",
               ArrayOf(router::AnswerSchemaOf<sd::UserSharedDriveAnswer>()),
               "The active shared drives the user holds a role on, by name (\"type\" \"collection\", \"total\" counting them).",
               true});
  r.push_back({"users", {"getV2UserDrivePermissions"}, 200, "UserDrivePermissionsAnswer",
               router::AnswerSchemaOf<sd::DrivePermissionsAnswer>(),
               "The active shared drives the user reaches by a role of its own (a manager: every one, as \"admin\")."});
  r.push_back({"users", {"postV2UserDrivePermissions"}, 204, "", {}, "Every change is made; no body."});

  // ---- the identity service ----
  namespace qv = tavix::api::qvid;
  r.push_back({"users", {"getUserCredentials"}, 200, "QvidUserCredentialsAnswer", router::AnswerSchemaOf<qv::UserCredentialsAnswer>(),
               "The credentials of the console users among the ids."});
  r.push_back({"users", {"rotateSMBCredential"}, 200, "DoneAnswer", kDone, "The SMB password is replaced: \"data\" is \"OK\".",
               true});
  // The entries are plain uuid strings rather than user objects, so the schema is written inline
  // and needs no described type.
  r.push_back({"users", {"getPendingUsers"}, 200, "PendingUserIdsAnswer",
               ArrayOf(json::object{{"type", "string"}, {"format", "uuid"}}),
               "The ids of the pending users who are no managers, in order.", true});
  r.push_back({"users", {"getGlobalCredentials"}, 200, "QvidGlobalCredentialsAnswer",
               router::AnswerSchemaOf<qv::GlobalCredentialsAnswer>(), "What the console offers the identity service."});
  r.push_back({"users", {"getKnavInfo"}, 200, "QvidKnavInfoAnswer", router::AnswerSchemaOf<qv::KnavInfoAnswer>(),
               "The console as the identity service knows it.", true});

  // ---- remote backup sign-in ----
  namespace rb = tavix::api::rboauth;
  r.push_back({"backup", {"startRemoteBackupDeviceAuth"}, 200, "DeviceAuthAnswer", router::AnswerSchemaOf<rb::DeviceAuthAnswer>(),
               "The sign-in is started: the user opens \"verificationURI\" and enters \"userCode\"; its outcome comes as a "
               "notification.",
               true});
  // Two steps of one sign-in: this answer hands out the address to visit, and
  // completeRemoteBackupDropboxCodeAuth below reports that the account was kept. The device
  // sign-in above has no such second call here; its outcome arrives as a notification.
  r.push_back({"backup", {"getRemoteBackupCodeAuthURL"}, 200, "CodeAuthURLAnswer", router::AnswerSchemaOf<rb::CodeAuthURLAnswer>(),
               "The address where the user allows the console.", true});
  r.push_back({"backup", {"completeRemoteBackupDropboxCodeAuth"}, 200, "CodeAuthDoneAnswer",
               router::AnswerSchemaOf<rb::CodeAuthDoneAnswer>(), "The account is kept.", true});

  // ---- access reports, notifications ----
  r.push_back({"users", {"handleAccess", "handleUnauthenticatedAccess"}, 200, "DoneAnswer", kDone,
               "The access is recorded: \"data\" is \"OK\".", true});
  // The one record here whose schema comes from a function of this file, as its members depend on
  // the model's list of switches.
  r.push_back({"users", {"getNotificationConfig"}, 200, "NotificationConfigAnswer", NotificationConfigSchema(),
               "The caller's notification settings.", true});
  r.push_back({"users", {"updateNotificationConfig"}, 200, "DoneAnswer", kDone, "The settings are kept: \"data\" is \"OK\".", true});

  // ---- snapshots, storage, system ----
  r.push_back({"snapshots", {"updateSnapshot", "deleteSnapshot"}, 200, "DoneAnswer", kDone,
               "Done: \"data\" is \"OK\".", true});
  r.push_back({"restore", {"Resolve"}, 200, "MismatchesResolvedAnswer", router::AnswerSchemaOf<MismatchesResolvedAnswer>(),
               "The pending mismatches are dismissed."});
  r.push_back({"speedtest", {"upload"}, 200, "NullAnswer", kNull, "Every byte sent was read; the answer is null."});
}

}  // namespace tavix::api::openapi
