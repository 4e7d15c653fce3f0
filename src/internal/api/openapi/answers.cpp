// What the document says of rows beyond their records: the answers of the rows that send a
// file's bytes, the query parameters a handler reads, the sentences a client needs to use
// a row right, and the answer schemas of the walk-through made general (an example's values
// are examples, not the only values a client may get).
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "internal/api/acl/answers.h"
#include "internal/api/drivesapi/answers.h"
#include "internal/api/events/requests.h"
#include "internal/api/filebatch/answers.h"
#include "internal/api/files/activity_answers.h"
#include "internal/api/files/answers.h"
#include "internal/api/filesharing/answers.h"
#include "internal/api/photobackup/answers.h"
#include "internal/api/rsyncsettings/answers.h"
#include "internal/api/shareddrive/answers.h"
#include "internal/api/users/answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "internal/api/openapi/records.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace json = boost::json;

namespace {

// Gives the JSON Schema type name of a value. Boost.JSON keeps whole numbers as int64 or, when
// they are too large for that, as uint64, and both are "integer"; a number written as 1.0 is held
// as a double and so gives "number".
std::string_view TypeOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
      return "integer";
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "";
}

}  // namespace

// Rebuilds the schema recursively and leaves its argument as it was. {"const": 5} becomes {"type":
// "integer", "examples": [5]}, so a value seen once no longer reads as the only one allowed, while
// {"const": null} becomes {"type": "null"}.
json::value GeneralAnswer(const json::value& schema) {
  // Arrays that get here, such as the parts of an "allOf", hold schemas, so each element is made
  // general and the order is kept.
  if (const auto* a = schema.if_array()) {
    json::array out;
    for (const auto& e : *a) out.push_back(GeneralAnswer(e));
    return out;
  }
  const auto* o = schema.if_object();
  // Plain values such as the "string" of {"type": "string"} end the recursion and are returned
  // unchanged.
  if (o == nullptr) return schema;
  json::object out;
  for (const auto& [k, v] : *o) {
    if (k == "const") {
      // A null answer is the only one of its kind; any other value is one example.
      const std::string_view type = TypeOf(v);
      // The source object is asked, not the result, because "type" may come after "const" in key
      // order. A type the schema states itself is copied by the last line of the loop and wins
      // over the derived one.
      if (!o->contains("type")) out["type"] = type;
      if (type != "null") out["examples"] = json::array{v};
      continue;
    }
    // Names of members (properties) and examples are not schemas.
    if (k == "properties" && v.is_object()) {
      // Only the values are made general here. A property that happens to be called "const" or
      // "required" would otherwise be taken for the keyword and lose its schema.
      json::object props;
      for (const auto& [name, s] : v.as_object()) props[name] = GeneralAnswer(s);
      out[k] = std::move(props);
      continue;
    }
    // These hold data or names and are copied as they stand. An example value that itself has a
    // "const" key must not be rewritten, and an "enum" remains a real limit on the values.
    if (k == "examples" || k == "example" || k == "required" || k == "enum") {
      out[k] = v;
      continue;
    }
    // The remaining keywords, such as "items" or "additionalProperties", may hold schemas and are
    // walked; plain values among them come back unchanged.
    out[k] = GeneralAnswer(v);
  }
  return out;
}

// Wraps the schema of "data" in the legacy envelope by reference. The result already requires
// "data", so passing it through EnvelopeAnswer changes nothing.
json::object Enveloped(json::object data) {
  return {{"allOf", json::array{json::object{{"$ref", "#/components/schemas/LegacyEnvelope"}},
                                json::object{{"properties", json::object{{"data", std::move(data)}}}, {"required", json::array{"data"}}}}}};
}

// Adds the requirement only to a schema of exactly the shape below and hands back anything else
// untouched, so it can be called on answers that have no envelope.
json::value EnvelopeAnswer(json::value schema) {
  // {"allOf": [{"$ref": …LegacyEnvelope}, {"properties": {"data": …}}]}: the envelope always
  // carries "data", so the part that says what it holds requires it too.
  auto* o = schema.if_object();
  // The pointer leads into the by-value parameter, so the edit further down happens in place in
  // the very schema that is returned.
  auto* all = o != nullptr ? o->if_contains("allOf") : nullptr;
  if (all == nullptr || !all->is_array() || all->as_array().size() != 2) return schema;
  auto& parts = all->as_array();
  // The position of the parts counts: the reference to the envelope must be the first and the
  // description of "data" the second. The same parts the other way round are returned unchanged.
  const auto* ref = parts[0].is_object() ? parts[0].as_object().if_contains("$ref") : nullptr;
  if (ref == nullptr || *ref != "#/components/schemas/LegacyEnvelope" || !parts[1].is_object()) return schema;
  auto& data_part = parts[1].as_object();
  const auto* props = data_part.if_contains("properties");
  // A "required" list that is already there is left alone, even if it names other keys. That also
  // makes a second call on the same schema do nothing.
  if (props == nullptr || !props->as_object().contains("data") || data_part.contains("required")) return schema;
  data_part["required"] = json::array{"data"};
  return schema;
}

// `text` with each "%XX" decoded once: the value a client passes for a path parameter
// whose URL form a step shows (the client encodes it again as it sends it).
std::string DecodeOnce(std::string_view text) {
  std::string out;
  // Goes through the text once and does not look at its own output again, so "a%2520b" becomes
  // "a%20b" and not "a b".
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Gives a meaningful number only for hex digits: '7' gives 7, and 'f' or 'F' gives 15. The
    // isxdigit tests below guard each use.
    auto hex = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    };
    // Both digits must lie inside the text, so a trailing "%" or "%2" is copied as it stands, as
    // is "%zz". The casts to unsigned char are needed because the character functions are
    // undefined for negative values.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // For "%2F" this is 2 * 16 + 15 = 47, the character '/'.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Skips the two digits; the loop's own increment then steps past the percent sign's place.
      i += 2;
    } else {
      // A plus sign stays a plus sign: this is path decoding, not the decoding of form data.
      out += text[i];
    }
  }
  return out;
}

// Decides from the handler's name alone, and the first test that matches wins, so the order of the
// tests is part of the rule. Methods other than GET count as sending no file, whatever the handler
// is called.
ContentKind ContentOf(std::string_view method, std::string_view handler) {
  if (method != "GET") return ContentKind::kNone;
  // The search respects case, which is why several words below are tried in two spellings. The
  // error lists must be tested before the plain "List": a name with "ErrorList" contains both and
  // would otherwise count as a JSON answer.
  auto has = [&](std::string_view w) { return handler.find(w) != std::string_view::npos; };
  // A task's error list is a file of its own (a CSV or text file, by its name).
  if (has("ErrorList") || has("ErrList")) return ContentKind::kFile;
  // A restoration's error log is a text file.
  if (has("RestorationErrors")) return ContentKind::kFile;
  // Lists and states of downloads, and a preview of what a protection would lock, answer JSON.
  if (has("Status") || has("List") || has("Protection")) return ContentKind::kNone;
  if (has("Streaming") || has("streaming")) return ContentKind::kStream;
  // Tested before "Download", so a name that holds both words, such as "DownloadThumbnail", counts
  // as a thumbnail.
  if (has("Thumbnail") || has("thumbnail") || has("Preview") || has("preview")) return ContentKind::kThumbnail;
  // "downloadArchive" contains "download" as well; because the archive test comes first, it is
  // reported as an archive and not as a plain file.
  if (has("Archive") || has("archive")) return ContentKind::kArchive;
  if (has("Download") || has("download")) return ContentKind::kFile;
  // A GET handler with none of these words in its name answers no file. A new handler that does
  // send bytes needs a name that matches above, or a test of its own.
  return ContentKind::kNone;
}

// Returns references to function-local statics, so the lists are built once and stay valid for the
// caller. A row without documented parameters gets the shared empty list, which can be looped over
// without a check.
const std::vector<QueryParam>& QueryParamsOf(std::string_view family, std::string_view handler) {
  static const std::vector<QueryParam> none;
  // The third field is a JSON text inside a raw string, so its quotes need no escaping; the
  // compiler does not check that it is valid JSON.
  static const std::vector<QueryParam> batch = {
      {"action", true,
       R"({"type": "string", "enum": ["copy", "move", "rename", "delete", "delete-trash", "lock", "extend-retention", "convert-immutable"]})",
       "What the batch does to its paths: \"copy\", \"move\" or \"rename\" (\"from\" and \"to\" of each path), \"delete\" "
       "(into the drive's trash) or \"delete-trash\" (from it), and on a WORM drive \"lock\", \"extend-retention\" and "
       "\"convert-immutable\" (the body's \"worm\" says how). Another value is refused 400 \"invalid action\"."},
      {"override", false, R"({"type": "boolean"})",
       "copy and move: a file of the same name at the target is replaced; \"true\" or \"false\", another text is refused 400."},
      {"rename", false, R"({"type": "boolean"})",
       "copy and move: a file of the same name at the target is kept and the new one gets a free name."},
      {"asyncId", false, R"({"type": "string", "format": "uuid"})",
       "The caller's id for a batch run in the background (its progress comes on the event stream); left out, the batch "
       "runs inside the request. Not for the WORM actions, which always run inside it."},
      {"uiAction", false, R"({"type": "string"})", "The action as the caller's interface names it, for the activity log."},
  };
  // No parameter is marked true here, because a photo can be named in two ways, by file name, size
  // and time or by hash alone, and so none of them is needed in each request.
  static const std::vector<QueryParam> photo_query = {
      {"filename", false, R"({"type": "string"})", "The photo's file name; with \"size\" and \"mtime\", or \"hash\" alone, it names the photo."},
      {"size", false, R"({"type": "integer", "format": "int64"})", "The photo's size in bytes."},
      {"mtime", false, R"({"type": "integer", "format": "int64"})",
       "The photo's time in seconds since 1970; within a second of the upload's \"modify-time\"."},
      {"hash", false, R"({"type": "string"})", "The photo's hash, as the answer of an earlier query gives it."},
      {"path", false, R"({"type": "string"})", "A folder beneath the device's backup folder to look in."},
      {"recursive", false, R"({"type": "boolean"})", "Whether the folders beneath it are looked in too."},
  };
  // Family and handler must both match: the same handler name under another family gets the empty
  // list.
  if (family == "files" && handler == "FileBatchOperation") return batch;
  if (family == "photos" && handler == "queryFiles") return photo_query;
  return none;
}

const std::vector<AnswerRecord>& AnswerRecords() {
  // The lambda runs once, on the first call, and C++ makes other threads wait until it is done.
  // Later calls return the same vector, which does not change again, so pointers to its records
  // stay valid.
  static const std::vector<AnswerRecord> records = [] {
    namespace router = pellix::http::router;
    namespace da = tavix::api::drivesapi;
    std::vector<AnswerRecord> r;
    // "data" "OK" of the legacy envelope (Context::Ok), and a null answer.
    const json::object kDone = DoneSchema();
    const json::object kNull = NullSchema();
    // The fields are positional: family, handler names, status, schema name, schema and the
    // sentence for the reader. The family and handler strings must equal what the lookup is given,
    // letter for letter, since a misspelt one simply finds nothing.
    r.push_back({"drives", {"GetDrives"}, 200, "DrivesAnswer", router::AnswerSchemaOf<da::DrivesAnswer>(),
                 "The drives the caller may see (a manager: all of them), by kind, then name; \"expand\" (default \"*\": "
                 "role, protections, memberCount, owner, usage) says which of the keys that may be absent are filled."});
    r.push_back({"drives", {"GetDrive"}, 200, "DriveAnswer", router::AnswerSchemaOf<da::DriveAnswer>(),
                 "The drive's detail; \"role\" and \"capabilities\" are always there."});
    r.push_back({"drives", {"CreateDeduplicationRatioEstimation"}, 200, "DedupTaskAnswer", router::AnswerSchemaOf<da::DedupTaskAnswer>(),
                 "The estimation was started."});
    // One record may serve several handlers. The lookup searches this list, so both names lead to
    // the same schema and sentence.
    r.push_back({"drives", {"GetDeduplicationRatioEstimations", "GetDeduplicationRatioEstimationsByDriveID"}, 200,
                 "DedupEstimationsAnswer", router::AnswerSchemaOf<da::DedupEstimationsAnswer>(),
                 "The estimations (of every drive, or of the path's), \"status\" and \"limit\" (100 by default) choosing them."});
    // An answer without a body has an empty schema name and an empty schema; the other rows
    // without a body below are written the same way.
    r.push_back({"drives", {"DeleteDeduplicationRatioEstimation"}, 204, "", {}, "The estimation is deleted; no body."});
    r.push_back({"files", {"GetFileInfo"}, 200, "FileDetailAnswer", router::AnswerSchemaOf<tavix::api::files::FileDetailAnswer>(),
                 "The item's detail; what only some items have (the trash's, a locked file's lock, a folder's counts) is "
                 "left out where it does not apply."});
    r.push_back({"files", {"ListChildren", "ListChildren2"}, 200, "ListingAnswer",
                 router::AnswerSchemaOf<tavix::api::files::ListingAnswer>(),
                 "A page of the folder's entries (\"limit\" of them; all without it), in \"orderBy\" order; \"nextToken\" "
                 "asks for the next page."});
    // Both outcomes come with status 200, so one record has to allow either form: the object that
    // names the place in the trash, or null.
    r.push_back({"files", {"DeleteFile", "DeleteFile2"}, 200, "DeletedFileAnswer",
                 json::object{{"anyOf", json::array{router::AnswerSchemaOf<tavix::api::files::TrashedAnswer>(),
                                                    kNull}}},
                 "The item is deleted: into the drive's trash, the answer naming its place there; null where it goes for good "
                 "(a USB drive's item, an unlocked item of a WORM drive, an item the trash has no room left for)."});
    r.push_back({"files", {"ListFileActivities", "ListFileActivities2"}, 200, "FileActivitiesAnswer",
                 router::AnswerSchemaOf<tavix::api::files::FileActivitiesAnswer>(),
                 "A page of the item's history (a folder's: its own and its direct children's), newest first; runs of like "
                 "records are one activity with a time range."});
    r.push_back({"files", {"GetFolderSize", "GetFolderSize2"}, 200, "FolderSizeAnswer",
                 router::AnswerSchemaOf<tavix::api::filebatch::FolderSizeAnswer>(), "The folder's size, measured in the request."});
    // The same handlers as in the record before, with another status. The two do not replace each
    // other: a lookup of "GetFolderSize" returns both, 200 for the direct answer and 202 for the
    // one with "asyncId".
    r.push_back({"files", {"GetFolderSize", "GetFolderSize2"}, 202, "NullAnswer", kNull,
                 "With \"asyncId\": the measuring started; its progress and its size come on the event stream. The answer "
                 "is null."});
    r.push_back({"files", {"PostFile", "PostFile2"}, 200, "NullAnswer", kNull,
                 "With \"newFolder=true\": the folder is made (\"X-File-Sync-Id\" names it); the answer is null."});
    // The second record of the same handlers: 200 is the new folder and 201 the upload that was
    // made, so a client tells the two cases apart by the status.
    r.push_back({"files", {"PostFile", "PostFile2"}, 201, "", {},
                 "Without it: a resumable (tus 1.0.0) upload of the file is made, as POST /api/v1/files makes one; "
                 "\"Location\" is its address. No body."});
    r.push_back({"files", {"CheckFilenames"}, 200, "ExistingFilenamesAnswer",
                 router::AnswerSchemaOf<tavix::api::files::ExistingFilenamesAnswer>(), "Which of the names the folder holds."});
    r.push_back({"events", {"CreateSubscription"}, 200, "SubscriptionAnswer",
                 router::AnswerSchemaOf<tavix::api::events::SubscriptionAnswer>(), "The subscription is made."});
    namespace acl = tavix::api::acl;
    r.push_back({"drives", {"putDriveACL"}, 202, "ACLJobAnswer", router::AnswerSchemaOf<acl::ACLJobAnswer>(),
                 "The job that writes the entries was started."});
    // Several records share the name "ACLJobAnswer" and build it from the same type. Records that
    // share a schema name should keep the same schema, or the name would mean two things.
    r.push_back({"files", {"putFileACL"}, 202, "ACLJobAnswer", router::AnswerSchemaOf<acl::ACLJobAnswer>(),
                 "The job that writes the entries was started."});
    r.push_back({"acl", {"postACLMigration"}, 202, "ACLJobAnswer", router::AnswerSchemaOf<acl::ACLJobAnswer>(),
                 "The migration job was started (or is running already: its id)."});
    r.push_back({"acl", {"batchDeleteACLJobs"}, 200, "ACLJobsDeletedAnswer", router::AnswerSchemaOf<acl::ACLJobsDeletedAnswer>(),
                 "The jobs were deleted."});
    namespace rs = tavix::api::rsyncsettings;
    r.push_back({"rsync", {"getSettings"}, 200, "RsyncSettingsAnswer", router::AnswerSchemaOf<rs::RsyncSettingsAnswer>(),
                 "Whether the rsync server runs, and its account."});
    r.push_back({"rsync", {"updateSettings", "patchSettings"}, 204, "", {}, "Done; no body."});
    namespace pb = tavix::api::photobackup;
    r.push_back({"photos", {"getBackupFolder", "createBackupFolder", "changeBackupFolder"}, 200, "BackupFolderAnswer",
                 router::AnswerSchemaOf<pb::BackupFolderAnswer>(), "The device's backup folder."});
    namespace fs = tavix::api::filesharing;
    r.push_back({"filesharing", {"fileSharingInfo"}, 200, "SharingInfoAnswer", router::AnswerSchemaOf<fs::SharingInfoAnswer>(),
                 "Whether file sharing is on."});
    r.push_back({"filesharing", {"getFileSharingSettings"}, 200, "SharingSettingsAnswer",
                 router::AnswerSchemaOf<fs::SharingSettingsAnswer>(), "The file-sharing settings."});
    namespace sd = tavix::api::shareddrive;
    r.push_back({"drives", {"createSharedDrive"}, 201, "SharedDriveAnswer", router::AnswerSchemaOf<sd::SharedDriveAnswer>(),
                 "The shared drive is made: its detail.", true});
    r.push_back({"drives", {"getSharedDrive"}, 200, "SharedDriveWithCapabilitiesAnswer",
                 router::AnswerSchemaOf<sd::SharedDriveWithCapabilitiesAnswer>(),
                 "The drive's detail, and whether its permissions can be managed now.", true});
    // The items point to a schema by its name, the one the record just above gives. Renaming it
    // there without changing this text would leave the reference leading nowhere.
    r.push_back({"drives", {"getSharedDrives"}, 200, "SharedDriveListAnswer",
                 json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/SharedDriveWithCapabilitiesAnswer"}}}},
                 "The shared drives the caller reaches (a manager: all of them), each as GET /api/v1/shared/{sharedDriveName} "
                 "answers it; \"total\" counts them.",
                 true});
    r.push_back({"drives", {"PatchDrive", "PatchDrive2", "UpdateDriveMembers", "UpdateDriveMembers2", "FormatDrive", "FormatDrive2"},
                 200, "NullAnswer", kNull, "Done; the answer is null."});
    r.push_back({"drives", {"EjectDrive", "EjectDrive2"}, 204, "", {}, "The disk is ejected; no body."});
    // The rows whose sentence speaks of "data" end with true; the null answers such as the
    // "NullAnswer" rows leave that last field out.
    r.push_back({"drives", {"editSharedDrive", "addUserSharedDrives", "updateUserSharedDrives"}, 200, "DoneAnswer",
                 kDone, "Done: \"data\" is \"OK\".", true});
    // Stands under the family "storage" although it deals with shared drives. The lookup compares
    // the family too, so under "drives" it would not be found for this row.
    r.push_back({"storage", {"operateBatchSharedDrives"}, 200, "DoneAnswer",
                 kDone,
                 "Every drive named is done: \"data\" is \"OK\" (a batch that fails for some names them in "
                 "\"err.metadata.failedNames\").",
                 true});
    namespace us = tavix::api::users;
    r.push_back({"users", {"getPersonalInfo"}, 200, "UserDetailAnswer", router::AnswerSchemaOf<us::UserDetailAnswer>(),
                 "The caller's own detail.", true});
    r.push_back({"users", {"getUser"}, 200, "ManagedUserAnswer", router::AnswerSchemaOf<us::ManagedUserAnswer>(),
                 "The user's detail, and whether the user is in step with the identity service.", true});
    r.push_back({"users", {"updateUser", "updateUserStatus", "updatePersonalInfo", "updatePersonalQuickStart", "activateUser"}, 200,
                 "DoneAnswer", kDone, "Done: \"data\" is \"OK\".", true});
    r.push_back({"users", {"createUser"}, 201, "UserDetailAnswer", router::AnswerSchemaOf<us::UserDetailAnswer>(),
                 "The user is made: its detail.", true});
    r.push_back({"filesharing", {"createLink", "updateLink"}, 200, "LinkAnswer", router::AnswerSchemaOf<fs::LinkAnswer>(),
                 "The link as its owner sees it.", true});
    r.push_back({"filesharing", {"getLink"}, 200, "LinkWithResourceAnswer", router::AnswerSchemaOf<fs::LinkWithResourceAnswer>(),
                 "The link and its item.", true});
    // As with the list of shared drives, the items refer by name to the schema of the record just
    // above, so the two names have to change together.
    r.push_back({"filesharing", {"getAllLinks", "getLinksSharedWithUser", "getLinksByURLPath"}, 200, "LinkListAnswer",
                 json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/LinkWithResourceAnswer"}}}},
                 "The links, each with its item.", true});
    r.push_back({"filesharing", {"deleteLink"}, 200, "DoneAnswer", kDone,
                 "The link is gone: \"data\" is \"OK\".", true});
    // The guests' rows form a family of their own; a lookup under "filesharing" does not return
    // this record.
    r.push_back({"filesharing-public", {"auth"}, 200, "GuestTokenAnswer", router::AnswerSchemaOf<fs::GuestTokenAnswer>(),
                 "The guest is signed in: \"data.accessToken\" goes in the JWT header of the link's other guest rows.", true});
    // A batch of several items, some of which failed.
    r.push_back({"files", {"FileBatchOperation"}, 207, "PartlyDoneAnswer",
                 json::object{{"type", "object"},
                              {"properties", json::object{{"totalCnt", json::object{{"type", "integer"}}},
                                                          {"failedCnt", json::object{{"type", "integer"}}}}},
                              {"required", json::array{"totalCnt", "failedCnt"}}},
                 "Some of the items failed, the others are done: \"totalCnt\" items, \"failedCnt\" of them failed (each "
                 "failure is told on the event stream). When every item failed, the batch answers the failure's status."});
    // The photos found, by their path beneath the device's backup folder.
    json::object found = router::AnswerSchemaOf<tavix::api::files::FileEntryAnswer>();
    // Extends a copy of the file entry's schema, so the other answers built from that type do not
    // gain these two properties. Neither is added to "required", so a client may not count on
    // them.
    found["properties"].as_object()["localId"] =
        json::object{{"type", "string"}, {"description", "the device's own id of the photo, as its upload gave it"}};
    found["properties"].as_object()["hash"] = json::object{{"type", "string"}, {"description", "the photo's hash, as asked"}};
    // The keys of this object are paths that cannot be listed in advance, so the schema describes
    // the values through "additionalProperties". The entry schema is moved in, and "found" must
    // not be used after this.
    r.push_back({"photos", {"queryFiles"}, 200, "FoundPhotosAnswer",
                 json::object{{"type", "object"}, {"additionalProperties", std::move(found)}},
                 "The photos that match, each under its path beneath the device's backup folder (404 \"file not found\" when "
                 "none does)."});
    // The daemon's health, for a load balancer or a monitor.
    const json::object health{
        {"type", "object"},
        {"properties",
         json::object{{"status", json::object{{"type", "string"}, {"enum", json::array{"ok", "degraded"}}}},
                      {"checks", json::object{{"type", "object"},
                                              {"properties", json::object{{"database", json::object{{"type", "string"},
                                                                                                      {"enum", json::array{"ok", "unavailable"}}}},
                                                                          {"storage", json::object{{"type", "string"},
                                                                                                     {"enum", json::array{"ok", "not ready"}}}}}},
                                              {"required", json::array{"database", "storage"}}}}}},
        {"required", json::array{"status", "checks"}}};
    // Both statuses use one schema, whose enums already hold the good and the bad values. A body
    // with "status" "degraded" is therefore valid under the same "HealthAnswer" name in the 503
    // record below.
    r.push_back({"system", {"healthCheck"}, 200, "HealthAnswer", health, "The database answers and the storage is ready."});
    r.push_back({"system", {"healthCheck"}, 503, "HealthAnswer", health,
                 "The database does not answer (within 5 s) or the storage is not ready: \"checks\" says which."});
    // Each group appends to the same vector, so its records follow the ones above, and the lookup
    // returns them in that order. These functions run while the static is being initialized:
    // calling AnswerRecords() from one of them would be undefined behaviour.
    AddMicrosoftBackupAnswers(r);
    AddStorageAnswers(r);
    AddEncryptionAndCloudAnswers(r);
    AddSystemAnswers(r);
    AddSharingAnswers(r);
    AddSnapshotAndAccountAnswers(r);
    AddOtherAnswers(r);
    return r;
  }();
  return records;
}

// Returns all the records of a row, one for each outcome, not just the first: "PostFile" of
// "files" has one for 200 and one for 201. An unknown row gives an empty vector. The pointers lead
// into the static list and are not the caller's to delete.
std::vector<const AnswerRecord*> AnswerRecordsOf(std::string_view family, std::string_view handler) {
  std::vector<const AnswerRecord*> out;
  // The reference matters: with a copy as the loop variable, the address taken below would dangle
  // after each round.
  for (const auto& a : AnswerRecords()) {
    // Handler names are compared whole and with regard to case, so "ListChildren" does not find a
    // record that names only "ListChildren2".
    if (a.family == family && std::find(a.handlers.begin(), a.handlers.end(), handler) != a.handlers.end()) out.push_back(&a);
  }
  return out;
}

// The pair decides, not the handler alone: "createArchive" is listed for "files", "filesharing"
// and "filesharing-public", and under another family it gives false.
bool RefusesWithNull(std::string_view family, std::string_view handler) {
  // The size has to follow the list. One row too many does not compile, but a size larger than the
  // list leaves pairs of empty strings at the end, which would match an empty family with an empty
  // handler.
  static constexpr std::array<std::array<std::string_view, 2>, 19> kRows = {{
      {"drives", "getResources"},          {"drives", "deleteResource"},       {"drives", "getSharedResources"},
      {"drives", "deleteSharedResource"},  {"files", "getTrashResources"},     {"files", "restoreTrashResources"},
      {"files", "deleteTrashResources"},   {"snapshots", "getResources"},      {"files", "createArchive"},
      {"files", "deleteArchive"},          {"files", "downloadArchive"},       {"photos", "getStreaming"},
      {"filesharing", "deleteArchive"},    {"filesharing", "downloadArchive"}, {"photos", "isScanReady"},
      {"filesharing", "createArchive"},    {"filesharing-public", "createArchive"}, {"filesharing-public", "deleteArchive"},
      {"filesharing-public", "downloadArchive"},
  }};
  // Compares both names exactly; a row that is not in the table gives false, so a new one has to
  // be entered to count.
  return std::any_of(kRows.begin(), kRows.end(), [&](const auto& row) { return row[0] == family && row[1] == handler; });
}

// Like the table above, this matches exact pairs: "UploadThumbnail" gives true under "files" and
// false under any other family.
bool HandsToResumableUpload(std::string_view family, std::string_view handler) {
  return (family == "filesharing-public" && handler == "createGuestUpload") || (family == "files" && handler == "UploadThumbnail");
}

// The returned view points into string literals, which live as long as the program, so the caller
// may keep it without a copy.
std::string_view AboutRow(std::string_view family, std::string_view handler) {
  // Each entry is family, handler and text. Adjacent literals are joined by the compiler, so a
  // line has to end with its own space where the sentence goes on, and a comma slipped between two
  // of them would split the text.
  static constexpr std::array<std::array<std::string_view, 3>, 6> kAbout = {{
      {"drives", "putDriveACL",
       "Writes the complete set of explicit entries of the drive's root, then of the items beneath as \"propagation.mode\" "
       "says (\"updateChildren\", the default, or \"replaceChildren\"); the answer is 202 with the job's id "
       "(GET /api/v2/acl/jobs/{jobId}). Every principal the body leaves out loses its entries on the root, and on an "
       "ACL-managed drive the root's entries are its members: a user or group left out is no longer a member (the drive's "
       "owner and editors included) and its SMB connection follows. To add one entry, read the root's entries first "
       "(\"acl\" of the root's detail, GET /api/v2/drives/{driveId}/files/{filePath} with the path \"/\"), add it and send "
       "them all. The drive must be ACL-managed (409 "
       "ACL_NOT_ENABLED otherwise; 423 DRIVE_MIGRATING while it is being migrated), and the caller the console's owner, "
       "a manager or one whose entries give the change-permissions right (403 ACL_DENIED)."},
      {"files", "putFileACL",
       "Writes the complete set of explicit entries of one file or folder of an ACL-managed drive (and of the items "
       "beneath as \"propagation.mode\" says): principals left out lose their explicit entries there; inherited ones stay. "
       "202 with the job's id."},
      {"acl", "postACLMigration",
       "Makes every shared drive that is not yet ACL-managed ACL-managed: their roles become ACL entries on each file and "
       "folder, in one background job (\"serviceMigration\", GET /api/v2/acl/jobs). The Advanced ACL service (the file "
       "service \"acl\", PUT /api/v1/services/acl/settings {\"enable\": true}) must be on; with it on, shared drives made "
       "afterwards are ACL-managed from the start. While a drive migrates, its ACL writes answer 423 DRIVE_MIGRATING."},
      {"services", "updateServiceSettings",
       "Switches a file service on or off by its name: \"samba\", \"time-machine\", \"nfs\", \"ad-integration\", "
       "\"samba-recycle-personal-drive\", \"acl\" (the Advanced ACL service: shared drives made while it is on are ACL-managed; POST "
       "/api/v1/services/acl/migration makes the existing ones so) or \"rsync\"."},
      {"acl", "getACLSettings",
       "Whether the Advanced ACL service (the file service \"acl\") is on, and so whether new shared drives are ACL-managed."},
      {"files", "FileBatchOperation",
       "The query's \"action\" says what the batch does; the body lists the paths (each a drive's id and an in-drive path) "
       "and, for the WORM actions, \"worm\"."},
  }};
  // The first entry that fits is returned, so a second text for the same pair would not be
  // reached.
  for (const auto& [f, h, about] : kAbout) {
    if (f == family && h == handler) return about;
  }
  // An empty view means that there is nothing to add for this row; callers test for it with
  // empty().
  return {};
}

}  // namespace tavix::api::openapi
