// The walk-through of the first steps on a fresh console: each request is an example of
// the document and each answer's schema its documented answer. The contract test sends
// them in this order to a running daemon.
#include "internal/api/openapi/openapi.h"

namespace tavix::api::openapi {

namespace {

// A refusal in the legacy envelope with exactly this message.
#define TAVIX_LEGACY_REFUSAL(msg)                                                                                          \
  R"({"allOf": [{"$ref": "#/components/schemas/LegacyError"}, {"properties": {"err": {"properties": {"msg": {"const": )" \
  msg R"(}}}}}]})"
// A 400 "Bad Request" in the legacy envelope whose cause ("metadata.error") is this text.
#define TAVIX_LEGACY_BAD_REQUEST(cause)                                                                                    \
  R"({"allOf": [{"$ref": "#/components/schemas/LegacyError"}, {"properties": {"err": {"properties": {"msg": {"const": "Bad Request"}, "metadata": {"type": "object", "properties": {"error": {"const": )" \
  cause R"(}}, "required": ["error"]}}}}}]})"
// A refusal in the daemon's own error body with exactly this message.
#define TAVIX_DAEMON_REFUSAL(msg)                                                                                          \
  R"({"allOf": [{"$ref": "#/components/schemas/DaemonError"}, {"properties": {"err": {"properties": {"msg": {"const": )" \
  msg R"(}}}}}]})"

// Sent by two steps, first by an ordinary user (403) and then by a manager (201), so that the
// caller is the only difference between the refusal and the success. Its values are repeated as
// literals further down and must change together with them: the name "Team" in the answer's schema
// and in later paths such as /api/v1/shared/Team, the member's id in the path and schemas of the
// user steps, and the pool's id in the other drive bodies. The member is an editor because a later
// step has that user upload into the drive.
constexpr std::string_view kTeam =
    R"({"name": "Team", "quota": 5, "storagePoolId": "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10", "members": [{"id": "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a", "role": "editor"}]})";

// The members createSharedDrive reads (it reads them itself).
constexpr std::string_view kCreateSharedDrive = R"({"type": "object",
  "properties": {
    "name": {"type": "string", "description": "1 to 80 bytes, no blank or punctuation of the name checker, no \"..\", no leading \".\", not reserved"},
    "quota": {"type": "integer", "description": "GiB; -1: the pool's size"},
    "storagePoolId": {"type": "string", "format": "uuid"},
    "members": {"type": "array", "description": "users (not managers) and their roles", "items": {"type": "object",
      "properties": {"id": {"type": "string", "format": "uuid"}, "role": {"type": "string", "enum": ["owner", "editor", "viewer"]}}, "required": ["id"]}},
    "groups": {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "role": {"type": "string"}}, "required": ["id"]}},
    "security": {"type": "string", "description": "\"encryption\": an encrypted drive, made by the console's owner with the pool's encryption token — Authorization: Bearer …"},
    "worm": {"type": "object", "description": "a WORM drive, made by the console's owner", "properties": {"mode": {"type": "string", "enum": ["enterprise", "compliance"]}}, "required": ["mode"]},
    "sambaRecycleEnabled": {"type": "boolean", "description": "not on a WORM drive"},
    "dataSync": {"type": "string"}, "recordSize": {"type": "string"}, "compressionLevel": {"type": "string"}, "deduplication": {"type": "string"},
    "acl": {"type": "object", "description": "explicit ACL entries (\"aces\") for a console with advanced ACLs on"},
    "isDuplicate": {"type": "boolean"}
  },
  "required": ["name", "quota", "storagePoolId", "members"]})";

// The members createPersonalDrive reads (it reads them itself).
constexpr std::string_view kPersonalDrive = R"({"type": "object",
  "properties": {"storageProfile": {"type": "object", "properties": {
    "id": {"type": "string", "format": "uuid", "description": "the user's storage profile: appliedStorageProfile.id of the user"},
    "quota": {"type": "integer", "description": "GiB; -1: the pool's size"},
    "storagePoolId": {"type": "string", "format": "uuid"},
    "dataSync": {"type": "string"}, "recordSize": {"type": "string"}, "compressionLevel": {"type": "string"}},
    "required": ["id", "storagePoolId"]}},
  "required": ["storageProfile"]})";

// The members createLink reads (it reads them itself).
constexpr std::string_view kCreateLink = R"({"type": "object",
  "properties": {
    "type": {"type": "string", "enum": ["public", "users-only"], "description": "public: anyone with the token; users-only: the users of sharedWith"},
    "path": {"type": "string", "description": "the item: \"/mydrive/<path>\" or \"/shared/<drive name>/<path>\""},
    "sharedWith": {"type": "array", "items": {"type": "string", "format": "uuid"}, "description": "users-only links: the users"},
    "password": {"type": "string", "description": "public links: a password the guest signs in with"},
    "expiresAt": {"type": "string", "format": "date-time"},
    "accessLimit": {"type": "integer", "description": "public links: how many sign-ins; 0 no limit"},
    "uploadEnabled": {"type": "boolean", "description": "public links on a folder: guests may upload"},
    "maxUploadFileSize": {"type": "integer"},
    "sizeLimitMode": {"type": "string", "enum": ["custom", "preset", "unlimited"]}
  },
  "required": ["type", "path"]})";

// The members of a WORM action of the file batch route.
constexpr std::string_view kWormAction = R"({"type": "object",
  "properties": {
    "paths": {"type": "array", "items": {"type": "object", "properties": {
      "from": {"type": "object", "properties": {"driveId": {"type": "string", "format": "uuid"}, "path": {"type": "string", "description": "drive-relative, \"/docs/a.txt\""}}, "required": ["driveId", "path"]},
      "taskId": {"type": "string"}}, "required": ["from"]}},
    "worm": {"type": "object", "properties": {
      "lockStatus": {"type": "string", "enum": ["immutable", "appendOnly"], "description": "lock: how the file is locked"},
      "retention": {"description": "lock: how long, \"forever\" or a duration", "anyOf": [{"const": "forever"}, {"$ref": "#/components/schemas/WormDuration"}]},
      "extendBy": {"$ref": "#/components/schemas/WormDuration", "description": "extend-retention: the duration to add"},
      "expiresAt": {"type": "string", "format": "date-time"}}}
  },
  "required": ["paths", "worm"]})";

}  // namespace

// The steps form one story, so their order matters. A step may rely on what earlier ones made: the
// drive Team must exist before the upload into it, the personal drive before the photo backup and
// the folder docs, and the snapshot before b.txt is deleted and restored. Some refusals depend on
// coming early: the snapshot setting answers 404 only until the PUT gives one. The steps marked
// .console = "worm" stand together at the end and build on the drive Records, not on Team. Insert,
// move or remove a step only after checking what later ones use.
const std::vector<Step>& Walkthrough() {
  // A capture pairs a place in the answer with an example value, and later steps write that value
  // literally: Team's id begins 9d8c7b6a in its capture and again in the PATCH path, so both must
  // stay equal. Upload numbers must agree with the bytes: for a.txt the length is 11; "hello" at
  // offset 0 leaves 5, and " world" at offset 5 leaves 11. The photo's mtime 1780309230 is
  // 2026-06-01T10:20:30Z; 1780309235 is five seconds off, hence its 404. Designated initializers
  // must follow the order in which Step declares its members; those left out keep their defaults.
  static const std::vector<Step> steps = {
      {.method = "GET", .row = "/public/api/v1/health", .path = "/public/api/v1/health", .caller = Caller::kNone, .status = 200,
       .schema = R"({"type": "object", "properties": {"status": {"const": "ok"}, "checks": {"type": "object", "additionalProperties": {"type": "string"}}}, "required": ["status", "checks"]})",
       .about = "Anyone may ask whether the daemon is up: \"status\" and the state of each of its checks."},
      {.method = "GET", .row = "/api/v2/drives", .path = "/api/v2/drives", .caller = Caller::kUser, .status = 200,
       .schema = R"({"type": "object", "properties": {"drives": {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "name": {"type": "string"}, "type": {"type": "string"}}, "required": ["id", "type"]}}}, "required": ["drives"]})",
       .about = "A user's drives: none before a manager gives the user a drive."},
      {.method = "GET", .row = "/api/v2/drives", .path = "/api/v2/drives", .caller = Caller::kNone, .status = 401,
       .schema = R"({})",
       .about = "Without X-UserId (or with an id that names no console user) the daemon's own rows answer 401."},
      {.method = "POST", .row = "/api/v1/shared", .path = "/api/v1/shared", .caller = Caller::kUser, .body = kTeam, .status = 403,
       .schema = TAVIX_LEGACY_REFUSAL(R"("Forbidden")"),
       .about = "Shared drives are made by managers: another caller is refused 403 \"Forbidden\".",
       .body_schema = kCreateSharedDrive},
      {.method = "POST", .row = "/api/v1/shared", .path = "/api/v1/shared", .caller = Caller::kManager,
       .body = R"({"name": "Vault", "quota": 5, "storagePoolId": "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10", "members": [], "worm": {"mode": "enterprise"}})",
       .status = 403, .schema = TAVIX_LEGACY_REFUSAL(R"("no permission: operation is restricted to owner only")"),
       .about = "A WORM drive (\"worm\" present) or an encrypted one (\"security\": \"encryption\") is made by the console's owner "
                "(the console user with the role {\"system_key\": \"owner\"}); a manager who is not the owner is refused 403 "
                "\"no permission: operation is restricted to owner only\"."},
      {.method = "POST", .row = "/api/v1/shared", .path = "/api/v1/shared", .caller = Caller::kManager,
       .body = R"({"name": "Secret", "quota": 5, "storagePoolId": "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10", "members": [], "security": "encryption"})",
       .status = 403, .schema = TAVIX_LEGACY_REFUSAL(R"("no permission: operation is restricted to owner only")"),
       .about = "The same owner-only refusal for an encrypted drive asked by a manager who is not the owner."},
      {.method = "POST", .row = "/api/v1/shared", .path = "/api/v1/shared", .caller = Caller::kManager,
       .body = R"({"quota": 5, "storagePoolId": "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10", "members": []})", .status = 400,
       .schema = TAVIX_LEGACY_BAD_REQUEST(R"("invalid request body: name is required")"),
       .about = "A body without \"name\", \"quota\", \"storagePoolId\" or \"members\" is refused 400 \"Bad Request\"; "
                "\"metadata.error\" says which (\"invalid request body: name is required\")."},
      {.method = "POST", .row = "/api/v1/shared", .path = "/api/v1/shared", .caller = Caller::kManager, .body = kTeam, .status = 201,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "name": {"const": "Team"}}, "required": ["id", "name"]}}}]})",
       .about = "A manager makes the shared drive \"Team\" with una as its editor; the answer holds the drive's detail (its \"id\").",
       .capture = {{"/data/id", "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"}}},
      {.method = "GET", .row = "/api/v1/shared", .path = "/api/v1/shared", .caller = Caller::kManager, .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "name": {"type": "string"}}, "required": ["id", "name"]}}}}]})",
       .about = "The shared drives a manager sees: all of them, Team among them, each with its members and whether its "
                "permissions can be managed now (\"capabilities\")."},
      {.method = "GET", .row = "/api/v1/shared/{sharedDriveName}", .path = "/api/v1/shared/Team", .caller = Caller::kUser,
       .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"name": {"const": "Team"}}, "required": ["name"]}}}]})",
       .about = "One shared drive by its name, read by a member (una, its editor)."},
      {.method = "PATCH", .row = "/api/v2/drives/{driveId}", .path = "/api/v2/drives/9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a",
       .caller = Caller::kManager, .body = R"({"quota": 6})", .status = 200, .schema = R"({"type": "null"})",
       .about = "A drive's name and quota (GiB) change by its id; the answer is null."},
      {.method = "POST", .row = "/api/v1/files", .path = "/api/v1/files", .caller = Caller::kUser, .status = 201,
       .about = "An upload into the shared drive: \"shared-drive\" names it (here b.txt into Team, which una may edit).",
       .capture = {{"header:Location", "/api/v1/files/4d3e2f10-6b7c-4d8e-9fa0-1b2c3d4e5f60"}},
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "11"}, {"Upload-Metadata", "filename Yi50eHQ=,shared-drive VGVhbQ=="}},
       .media = "text/plain"},
      {.method = "PATCH", .row = "/api/v1/files/{uploadID}", .path = "/api/v1/files/4d3e2f10-6b7c-4d8e-9fa0-1b2c3d4e5f60",
       .caller = Caller::kUser, .status = 204, .about = "All of the upload's bytes at once.",
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}},
       .raw = "first draft", .media = "text/plain", .answer_headers = {{"Upload-Offset", "11"}}},
      {.method = "GET", .row = "/api/v1/users/{userId}", .path = "/api/v1/users/0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a",
       .caller = Caller::kManager, .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"id": {"const": "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a"}, "appliedStorageProfile": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}}, "required": ["id"]}}, "required": ["id", "appliedStorageProfile"]}}}]})",
       .about = "A user as the daemon knows it: \"appliedStorageProfile.id\" is the storage profile a personal drive is made from.",
       .capture = {{"/data/appliedStorageProfile/id", "8a1f2c3d-4e5f-4a6b-9c7d-1e2f3a4b5c6d"}}},
      {.method = "GET", .row = "/api/v1/users/me", .path = "/api/v1/users/me", .caller = Caller::kUser, .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"id": {"const": "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a"}}, "required": ["id"]}}}]})",
       .about = "A user reads her own detail: her names, her storage profile (\"appliedStorageProfile\"), the shared drives "
                "she is a member of and her roles."},
      {.method = "POST", .row = "/api/v1/systems/storage/personal", .path = "/api/v1/systems/storage/personal", .caller = Caller::kUser,
       .body = R"({"storageProfile": {"id": "8a1f2c3d-4e5f-4a6b-9c7d-1e2f3a4b5c6d", "quota": 5, "storagePoolId": "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10"}})",
       .status = 403, .schema = TAVIX_LEGACY_REFUSAL(R"("Forbidden")"),
       .about = "Personal drives are given by managers: another caller is refused 403 \"Forbidden\".",
       .body_schema = kPersonalDrive},
      {.method = "POST", .row = "/api/v1/systems/storage/personal", .path = "/api/v1/systems/storage/personal", .caller = Caller::kManager,
       .body = R"({"storageProfile": {"id": "8a1f2c3d-4e5f-4a6b-9c7d-1e2f3a4b5c6d"}})", .status = 400,
       .schema = TAVIX_LEGACY_BAD_REQUEST(R"("storageProfile.storagePoolId is required")"),
       .about = "A personal drive needs the profile's \"id\" and the pool (\"storagePoolId\"); without one it is refused 400, "
                "\"metadata.error\" naming it."},
      {.method = "POST", .row = "/api/v1/systems/storage/personal", .path = "/api/v1/systems/storage/personal", .caller = Caller::kManager,
       .body = R"({"storageProfile": {"id": "8a1f2c3d-4e5f-4a6b-9c7d-1e2f3a4b5c6d", "quota": 5, "storagePoolId": "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10"}})",
       .status = 200, .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"const": "OK"}}}]})",
       .about = "A manager gives una a personal drive of 5 GiB on the pool by enabling her storage profile there; "
                "the drive is \"mydrive\" to her."},
      {.method = "POST", .row = "/api/v2/photo-backup/{deviceId}/folder", .path = "/api/v2/photo-backup/phone-7f3a/folder",
       .caller = Caller::kUser, .body = R"({"folder": ""})", .status = 400, .schema = TAVIX_DAEMON_REFUSAL(R"("invalid request")"),
       .about = "A phone names its backup folder in the user's personal drive by \"folder\"; a body without it, or with "
                "an empty one, is refused 400 \"invalid request\"."},
      {.method = "POST", .row = "/api/v2/photo-backup/{deviceId}/folder", .path = "/api/v2/photo-backup/phone-7f3a/folder",
       .caller = Caller::kUser, .body = R"({"folder": "Phone"})", .status = 200,
       .schema = R"({"type": "object", "properties": {"folder": {"type": "string"}}, "required": ["folder"]})",
       .about = "The phone \"phone-7f3a\" of una backs up into the folder \"Phone\" of her personal drive; the answer "
                "names the folder made."},
      {.method = "GET", .row = "/api/v2/photo-backup/{deviceId}/folder", .path = "/api/v2/photo-backup/phone-7f3a/folder",
       .caller = Caller::kUser, .status = 200,
       .schema = R"({"type": "object", "properties": {"folder": {"const": "Phone"}}, "required": ["folder"]})",
       .about = "The device's backup folder."},
      {.method = "POST", .row = "/api/v1/files", .path = "/api/v1/files", .caller = Caller::kUser, .status = 201,
       .about = "The phone uploads a photo into its backup folder with the photo's own time in \"modify-time\" "
                "(RFC 3339, base64-encoded as every metadata value): here IMG_0001.jpg taken 2026-06-01T10:20:30Z.",
       .capture = {{"header:Location", "/api/v1/files/5e4f3a21-7c8d-4e9f-a0b1-2c3d4e5f6071"}},
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "16"},
                   {"Upload-Metadata", "filename SU1HXzAwMDEuanBn,dir UGhvbmU=,modify-time MjAyNi0wNi0wMVQxMDoyMDozMFo="}},
       .media = "text/plain"},
      {.method = "PATCH", .row = "/api/v1/files/{uploadID}", .path = "/api/v1/files/5e4f3a21-7c8d-4e9f-a0b1-2c3d4e5f6071",
       .caller = Caller::kUser, .status = 204, .about = "The photo's bytes.",
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}},
       .raw = "not really a jpg", .media = "text/plain", .answer_headers = {{"Upload-Offset", "16"}}},
      {.method = "GET", .row = "/api/v2/photo-backup/{deviceId}/query-files",
       .path = "/api/v2/photo-backup/phone-7f3a/query-files?filename=IMG_0001.jpg&size=16&mtime=1780309230", .caller = Caller::kUser,
       .status = 200,
       .schema = R"({"type": "object", "properties": {"/Phone/IMG_0001.jpg": {"type": "object", "properties": {"modifyTime": {"const": "2026-06-01T10:20:30Z"}, "size": {"const": 16}, "hash": {"type": "string"}}, "required": ["modifyTime", "size"]}}, "required": ["/Phone/IMG_0001.jpg"]})",
       .about = "The phone asks whether the console has a photo: by \"filename\", \"size\" and \"mtime\" (seconds since "
                "1970, within a second of the upload's \"modify-time\"), or by \"hash\". The answer is keyed by the "
                "file's place in the drive."},
      {.method = "GET", .row = "/api/v2/photo-backup/{deviceId}/query-files",
       .path = "/api/v2/photo-backup/phone-7f3a/query-files?filename=IMG_0001.jpg&size=16&mtime=1780309235", .caller = Caller::kUser,
       .status = 404, .schema = TAVIX_DAEMON_REFUSAL(R"("file not found")"),
       .about = "A photo of another time is not that one: 404 \"file not found\"."},
      {.method = "POST", .row = "/api/v1/resources/mydrive/{resourcePath}", .path = "/api/v1/resources/mydrive/docs",
       .caller = Caller::kUser, .status = 200, .schema = R"({"type": "null"})",
       .about = "Makes the folder \"docs\" in the caller's personal drive (and the folders above it that are missing); the answer is null."},
      {.method = "POST", .row = "/api/v1/files", .path = "/api/v1/files", .caller = Caller::kUser, .status = 201,
       .about = "Makes a resumable (tus 1.0.0) upload. \"Upload-Metadata\" names the file (\"filename\") and the folder "
                "of the personal drive (\"dir\"), or a shared drive (\"shared-drive\", its name), each value base64-encoded: "
                "here a.txt into docs. \"Location\" is the upload's address.",
       .capture = {{"header:Location", "/api/v1/files/3c2d1e0f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"}},
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "11"}, {"Upload-Metadata", "filename YS50eHQ=,dir ZG9jcw=="}},
       .media = "text/plain"},
      {.method = "PATCH", .row = "/api/v1/files/{uploadID}", .path = "/api/v1/files/3c2d1e0f-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
       .caller = Caller::kUser, .status = 204,
       .about = "Sends bytes of the upload from \"Upload-Offset\"; the answer's \"Upload-Offset\" is what is kept now.",
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}},
       .raw = "hello", .media = "text/plain", .answer_headers = {{"Upload-Offset", "5"}}},
      {.method = "HEAD", .row = "/api/v1/files/{uploadID}", .path = "/api/v1/files/3c2d1e0f-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
       .caller = Caller::kUser, .status = 200,
       .about = "How much of an unfinished upload is kept (\"Upload-Offset\"): a client whose upload broke off sends "
                "the rest from there. A finished upload is gone from these rows (404).",
       .headers = {{"Tus-Resumable", "1.0.0"}}, .media = "text/plain",
       .answer_headers = {{"Upload-Offset", "5"}, {"Upload-Length", "11"}}},
      {.method = "PATCH", .row = "/api/v1/files/{uploadID}", .path = "/api/v1/files/3c2d1e0f-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
       .caller = Caller::kUser, .status = 204,
       .about = "The rest of the bytes; with the last of them the file is in the drive (docs/a.txt).",
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "5"}},
       .raw = " world", .media = "text/plain", .answer_headers = {{"Upload-Offset", "11"}}},
      {.method = "GET", .row = "/api/v2/drives", .path = "/api/v2/drives", .caller = Caller::kUser, .status = 200,
       .schema = R"({"type": "object", "properties": {"drives": {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "type": {"enum": ["personal", "shared", "usb"]}}, "required": ["id", "type"]}}}, "required": ["drives"]})",
       .about = "The user's drives now: the personal drive (\"type\" \"personal\") and the shared drive Team; a drive's "
                "\"id\" names it in the file rows.",
       .capture = {{"/drives/[type=personal]/id", "6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a098"}}},
      {.method = "GET", .row = "/api/v2/drives/{driveId}/files/{filePath}/children",
       .path = "/api/v2/drives/6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a098/files/%252Fdocs/children?limit=100", .caller = Caller::kUser,
       .status = 200,
       .schema = R"({"type": "object", "properties": {"files": {"type": "array", "items": {"type": "object", "properties": {"name": {"const": "a.txt"}, "size": {"const": 11}}, "required": ["name", "size"]}}}, "required": ["files"]})",
       .about = "The folder docs of the personal drive, a page of up to 100 entries: a.txt, its size, times, owner and "
                "\"syncId\". A folder of more entries ends its page with \"nextToken\", which asks for the next one "
                "(\"?nextToken=…\"); an empty folder answers {}."},
      {.method = "GET", .row = "/api/v2/drives/{driveId}/files/{filePath}/content",
       .path = "/api/v2/drives/6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a098/files/%252Fdocs%252Fa.txt/content", .caller = Caller::kUser,
       .status = 206, .about = "A ranged download: bytes 0 to 4 of /docs/a.txt (its in-drive path encoded twice).",
       .headers = {{"Range", "bytes=0-4"}}, .media = "application/octet-stream", .text = "hello",
       .answer_headers = {{"Content-Range", "bytes 0-4/11"}}},
      {.method = "POST", .row = "/api/v1/file-sharing/enable", .path = "/api/v1/file-sharing/enable", .caller = Caller::kUser,
       .status = 403, .schema = R"({"$ref": "#/components/schemas/Error"})",
       .about = "File sharing is switched on by the console's owner: another caller is refused 403."},
      {.method = "POST", .row = "/api/v1/file-sharing/enable", .path = "/api/v1/file-sharing/enable", .caller = Caller::kOwner,
       .status = 204, .about = "The console's owner switches file sharing on; share links work from then on.",
       .media = "text/plain"},
      {.method = "POST", .row = "/api/v1/file-sharing/links", .path = "/api/v1/file-sharing/links", .caller = Caller::kUser,
       .body = R"({"type": "public", "path": "/mydrive/docs"})", .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "token": {"type": "string"}, "type": {"const": "public"}}, "required": ["id", "token"]}}}]})",
       .about = "A member makes a public link on the folder docs of her personal drive; \"token\" is what a guest needs.",
       .body_schema = kCreateLink,
       .capture = {{"/data/token", "T0kEnOfTheLink"}, {"/data/id", "4b3a2c1d-0e9f-4a8b-b7c6-d5e4f3a2b1c0"}}},
      {.method = "GET", .row = "/api/v1/file-sharing/links", .path = "/api/v1/file-sharing/links", .caller = Caller::kUser,
       .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "array"}}}]})",
       .about = "The caller's links, each with its item (\"resource\")."},
      {.method = "GET", .row = "/api/v1/file-sharing/links/{linkId}", .path = "/api/v1/file-sharing/links/4b3a2c1d-0e9f-4a8b-b7c6-d5e4f3a2b1c0",
       .caller = Caller::kUser, .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"path": {"const": "/mydrive/docs"}}, "required": ["path"]}}}]})",
       .about = "One link by its id, with its item."},
      {.method = "POST", .row = "/api/v1/file-sharing/public/auth", .path = "/api/v1/file-sharing/public/auth?token=T0kEnOfTheLink",
       .caller = Caller::kNone, .body = R"({"authType": "public"})", .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"accessToken": {"type": "string"}}, "required": ["accessToken"]}}}]})",
       .about = "A guest (no console user) signs in with the link's token; a link with a password takes "
                "{\"authType\": \"password\", \"password\": …}. \"accessToken\" goes in the \"JWT\" header.",
       .capture = {{"/data/accessToken", "GuEsTaCcEsStOkEn"}}},
      {.method = "GET", .row = "/api/v1/file-sharing/public/resources", .path = "/api/v1/file-sharing/public/resources?token=T0kEnOfTheLink",
       .caller = Caller::kNone, .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"items": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}, "path": {"type": "string"}}, "required": ["name", "path"]}}}, "required": ["items"]}}}]})",
       .about = "The guest lists the link's folder; each item's \"path\" is relative to the drive, the link's folder first "
                "(\"docs/a.txt\").",
       .headers = {{"JWT", "GuEsTaCcEsStOkEn"}}},
      {.method = "GET", .row = "/api/v1/file-sharing/public/files/{resourcePath}",
       .path = "/api/v1/file-sharing/public/files/docs/a.txt?token=T0kEnOfTheLink", .caller = Caller::kNone, .status = 200,
       .about = "The guest downloads a.txt by the path the listing gives it (\"docs/a.txt\", not \"a.txt\").",
       .headers = {{"JWT", "GuEsTaCcEsStOkEn"}}, .media = "application/octet-stream", .text = "hello world"},
      {.method = "GET", .row = "/api/v1/file-sharing/public/files/{resourcePath}",
       .path = "/api/v1/file-sharing/public/files/docs/a.txt?token=T0kEnOfTheLink", .caller = Caller::kNone, .status = 403,
       .schema = R"({"$ref": "#/components/schemas/Error"})",
       .about = "Without the sign-in's access token (\"JWT\") the guest gets nothing: 403."},
      {.method = "GET", .row = "/api/v1/snapshot-settings/shared/{sharedDriveName}", .path = "/api/v1/snapshot-settings/shared/Team",
       .caller = Caller::kManager, .status = 404, .schema = TAVIX_LEGACY_REFUSAL(R"("snapshot setting: not found")"),
       .about = "A drive takes snapshots once it has a snapshot setting; before one is given it answers 404 "
                "\"snapshot setting: not found\"."},
      {.method = "PUT", .row = "/api/v1/snapshot-settings/shared/{sharedDriveName}", .path = "/api/v1/snapshot-settings/shared/Team",
       .caller = Caller::kManager, .body = R"({"maxSnapshots": 10})", .status = 400,
       .schema = TAVIX_LEGACY_BAD_REQUEST(R"("invalid request body: missing fields")"),
       .about = "A full snapshot setting (PUT) needs both \"schedule\" and \"maxSnapshots\": without one it is refused 400, "
                "\"metadata.error\" \"invalid request body: missing fields\". PATCH changes either alone.",
       .required = {"schedule", "maxSnapshots"}},
      {.method = "PUT", .row = "/api/v1/snapshot-settings/shared/{sharedDriveName}", .path = "/api/v1/snapshot-settings/shared/Team",
       .caller = Caller::kManager,
       .body = R"({"maxSnapshots": 10, "schedule": {"enable": true, "interval": 60, "weekdays": "1,2,3,4,5", "firstRunTime": "08:00", "lastRunTime": "18:00"}})",
       .status = 200, .schema = R"({"$ref": "#/components/schemas/LegacyEnvelope"})",
       .about = "A snapshot setting of the drive: keep 10, one an hour from 08:00 to 18:00 on working days."},
      {.method = "GET", .row = "/api/v1/snapshot-settings/shared/{sharedDriveName}", .path = "/api/v1/snapshot-settings/shared/Team",
       .caller = Caller::kManager, .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"maxSnapshots": {"const": 10}}, "required": ["maxSnapshots"]}}}]})",
       .about = "The drive's snapshot setting as stored."},
      {.method = "POST", .row = "/api/v1/snapshots/shared/{sharedDriveName}", .path = "/api/v1/snapshots/shared/Team",
       .caller = Caller::kManager, .body = R"({"description": "before the clean-up"})", .status = 200,
       .schema = R"({"$ref": "#/components/schemas/LegacyEnvelope"})",
       .about = "Takes a snapshot of the drive now; the snapshot lists under GET of the same path."},
      {.method = "GET", .row = "/api/v1/snapshots/shared/{sharedDriveName}", .path = "/api/v1/snapshots/shared/Team",
       .caller = Caller::kManager, .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "description": {"type": "string"}}, "required": ["id"]}}}}]})",
       .about = "The drive's snapshots (the one just taken lists a moment later); a snapshot's id names it in the restore "
                "rows (\"/snapshot/shared/Team/<snapshot id>/<path>\").",
       .capture = {{"/data/[description=before the clean-up]/id", "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"}}, .retry = true},
      {.method = "DELETE", .row = "/api/v1/resources/shared/{sharedDriveName}/{resourcePath}", .path = "/api/v1/resources/shared/Team/b.txt",
       .caller = Caller::kUser, .status = 200, .schema = R"({"$ref": "#/components/schemas/LegacyEnvelope"})",
       .about = "una deletes b.txt from Team (it goes to the drive's trash)."},
      {.method = "GET", .row = "/api/v2/drives/{driveId}/files/{filePath}/content",
       .path = "/api/v2/drives/9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a/files/%252Fb.txt/content", .caller = Caller::kUser,
       .status = 404, .schema = R"({"$ref": "#/components/schemas/DaemonError"})",
       .about = "A file that is not there: 404 with the error body."},
      {.method = "POST", .row = "/api/v1/snapshot-resource-restorations", .path = "/api/v1/snapshot-resource-restorations",
       .caller = Caller::kManager, .body = R"({"urlPath": "/snapshot/shared/Team/0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0/b.txt"})",
       .status = 200, .schema = R"({"type": "null"})",
       .about = "A manager restores the one file from the snapshot into the live drive (a personal drive's user restores "
                "her own: \"/snapshot/mydrive/<snapshot id>/<path>\"); the answer is null."},
      {.method = "GET", .row = "/api/v2/drives/{driveId}/files/{filePath}/content",
       .path = "/api/v2/drives/9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a/files/%252Fb.txt/content", .caller = Caller::kUser,
       .status = 200, .about = "The restored file, as it was when the snapshot was taken.", .media = "application/octet-stream",
       .text = "first draft", .retry = true},
      {.method = "POST", .row = "/api/v1/snapshot-resource-restorations", .path = "/api/v1/snapshot-resource-restorations",
       .caller = Caller::kManager, .body = R"({})", .status = 400,
       .schema = TAVIX_LEGACY_BAD_REQUEST(R"("URLPath is required")"),
       .about = "A restoration names the item by its snapshot URL path (\"urlPath\"); without it the request is refused 400."},
      {.method = "POST", .row = "/api/v2/file-batch-operation", .path = "/api/v2/file-batch-operation?action=lock",
       .caller = Caller::kUser, .body = R"({"paths": [{"from": {"driveId": "2b0d5c1e-7a49-4f3e-8d21-6c5b4a392817"}}], "worm": {"lockStatus": "immutable", "retention": {"value": 30, "unit": "day"}}})",
       .status = 400, .schema = TAVIX_DAEMON_REFUSAL(R"("invalid parameters")"),
       .about = "A WORM action (\"action\" lock, extend-retention or convert-immutable) names each file by \"from\": "
                "{\"driveId\", \"path\"}; a body that does not bind (a path without \"path\" or \"driveId\", a \"retention\" "
                "that is neither \"forever\" nor a duration {\"value\", \"unit\"}) is refused 400 \"invalid parameters\"; "
                "a lock without \"lockStatus\" or \"retention\" is refused 400 naming what is missing.",
       .body_schema = kWormAction},
      {.method = "GET", .row = "/api/v1/encryption/drives", .path = "/api/v1/encryption/drives", .caller = Caller::kUser,
       .status = 403, .schema = TAVIX_LEGACY_REFUSAL(R"("no permission: operation is restricted to system managers only")"),
       .about = "The encryption rows that need a manager refuse another caller 403 "
                "\"no permission: operation is restricted to system managers only\"."},
      {.method = "POST", .row = "/api/tavcore/backup/export", .path = "/api/tavcore/backup/export", .caller = Caller::kManager,
       .body = R"({"dir": "/srv/exchange/backup-1", "withFullData": false})", .status = 403,
       .schema = TAVIX_LEGACY_REFUSAL(R"("Forbidden")"),
       .about = "The configuration export and import are the console's own: a request with X-UserId (or forwarded, or "
                "not from loopback) is refused 403 \"Forbidden\". The console calls them without X-UserId, with a "
                "\"dir\" beneath its exchange folder."},
      {.method = "POST", .row = "/api/tavcore/backup/export", .path = "/api/tavcore/backup/export", .caller = Caller::kConsole,
       .body = R"({"dir": "/srv/.tavix-drive/exchange/missing"})", .status = 400,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyError"}, {"properties": {"err": {"properties": {"metadata": {"type": "object", "properties": {"error": {"const": "stat /srv/.tavix-drive/exchange/missing: no such file or directory"}}, "required": ["error"]}}}}}]})",
       .about = "The export's folder must exist beneath the exchange folder: a folder that does not exist answers 400 with "
                "\"metadata.error\" \"stat <dir>: no such file or directory\", as a folder outside it, or not a folder, does."},
      {.method = "POST", .row = "/api/tavcore/backup/export", .path = "/api/tavcore/backup/export", .caller = Caller::kConsole,
       .body = R"({"dir": "/srv/.tavix-drive/exchange/backup-1", "withFullData": false})", .status = 200,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"const": "OK"}}}]})",
       .about = "The console exports the configuration into an existing folder beneath its exchange folder; "
                "POST /api/tavcore/backup/import with the same \"dir\" brings it back."},
      {.method = "POST", .row = "/api/tavcore/backup/import", .path = "/api/tavcore/backup/import", .caller = Caller::kConsole,
       .body = R"({"dir": "/srv/.tavix-drive/exchange/backup-1"})", .status = 200,
       .schema = R"({"$ref": "#/components/schemas/LegacyEnvelope"})",
       .about = "The console brings an export back from its folder; an import that could restore only a part answers "
                "200 with \"data\" {\"status\": \"partial\", \"error\": …}."},
      {.method = "PUT", .row = "/api/v1/services/{serviceName}/settings", .path = "/api/v1/services/nothing/settings",
       .caller = Caller::kManager, .body = R"({"enable": false})", .status = 501, .schema = R"({"type": "null"})",
       .about = "A service name the console does not run answers 501 with a null body."},
      {.method = "POST", .row = "/api/v2/m365-backup/tasks/encryption", .path = "/api/v2/m365-backup/tasks/encryption",
       .caller = Caller::kManager, .body = R"({"tasks": [{"taskId": "text", "encryptionEnabled": false}]})", .status = 400,
       .schema = R"({"type": "object", "properties": {"message": {"type": "string"}, "results": {"type": "array", "items": {"type": "object", "properties": {"taskId": {"type": "string"}, "success": {"type": "boolean"}, "error": {"type": "string"}}, "required": ["taskId", "success"]}}}, "required": ["message", "results"]})",
       .about = "A batch that updates no task answers 400 \"Failed to update any tasks\" with each task's result "
                "(\"task not found\" for an id that names no task); one that updates some answers 207 "
                "\"Partially started: …\", one that updates all 200, each with the same results."},
      {.method = "POST", .row = "/api/v2/drives/{driveId}/files/{filePath}/size",
       .path = "/api/v2/drives/6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a098/files/%252Fdocs/size", .caller = Caller::kUser, .status = 200,
       .schema = R"({"type": "object", "properties": {"size": {"type": "integer"}}, "required": ["size"]})",
       .about = "How much the folder docs takes on disk, measured now (with \"?asyncId=<uuid>\" in the background, its "
                "result on the event stream)."},
      {.method = "POST", .row = "/api/v2/drives/{driveId}/files/{filePath}",
       .path = "/api/v2/drives/6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a098/files/%252Fdocs%252Fdrafts?newFolder=true", .caller = Caller::kUser,
       .status = 200, .schema = R"({"type": "null"})",
       .about = "Makes the folder docs/drafts in the personal drive; the answer is null."},
      {.method = "GET", .row = "/api/v2/drives/{driveId}/files/{filePath}/activities",
       .path = "/api/v2/drives/6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a098/files/%252Fdocs%252Fa.txt/activities", .caller = Caller::kUser,
       .status = 200,
       .schema = R"({"type": "object", "properties": {"activities": {"type": "array"}}, "required": ["activities"]})",
       .about = "The history of docs/a.txt, newest first: who did what to it, from where and when (its upload, the share "
                "link's downloads …)."},
      {.method = "DELETE", .row = "/api/v2/drives/{driveId}/files/{filePath}",
       .path = "/api/v2/drives/6e5d4c3b-2a19-4807-b6f5-e4d3c2b1a098/files/%252Fdocs%252Fa.txt", .caller = Caller::kUser,
       .status = 200,
       .schema = R"({"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]})",
       .about = "una deletes docs/a.txt from her personal drive: it goes to the drive's trash, and the answer names its "
                "place there."},
      // A console whose model makes WORM drives.
      {.method = "POST", .row = "/api/v1/shared", .path = "/api/v1/shared", .caller = Caller::kOwner,
       .body = R"({"name": "Records", "quota": 5, "storagePoolId": "d3a8c1e2-5b4f-4a6e-9c7d-2e1f0a9b8c76", "members": [{"id": "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a", "role": "editor"}], "worm": {"mode": "enterprise"}})",
       .status = 201,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"}, {"properties": {"data": {"type": "object", "properties": {"id": {"type": "string", "format": "uuid"}, "name": {"const": "Records"}}, "required": ["id", "name"]}}}]})",
       .about = "The console's owner (also a manager) makes the WORM shared drive \"Records\" on a console whose model "
                "supports WORM (elsewhere: 400 \"WORM is not supported on this device\", code E_WORM_UNSUPPORTED).",
       .capture = {{"/data/id", "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d"}}, .console = "worm"},
      {.method = "POST", .row = "/api/v1/files", .path = "/api/v1/files", .caller = Caller::kUser, .status = 201,
       .about = "una, an editor of Records, uploads contract.txt into it.",
       .capture = {{"header:Location", "/api/v1/files/6f5a4b3c-2d1e-4f0a-8b9c-0d1e2f3a4b5c"}},
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "15"},
                   {"Upload-Metadata", "filename Y29udHJhY3QudHh0,shared-drive UmVjb3Jkcw=="}},
       .media = "text/plain", .console = "worm"},
      {.method = "PATCH", .row = "/api/v1/files/{uploadID}", .path = "/api/v1/files/6f5a4b3c-2d1e-4f0a-8b9c-0d1e2f3a4b5c",
       .caller = Caller::kUser, .status = 204, .about = "The contract's bytes.",
       .headers = {{"Tus-Resumable", "1.0.0"}, {"Content-Type", "application/offset+octet-stream"}, {"Upload-Offset", "0"}},
       .raw = "signed contract", .media = "text/plain", .answer_headers = {{"Upload-Offset", "15"}}, .console = "worm"},
      {.method = "POST", .row = "/api/v2/file-batch-operation", .path = "/api/v2/file-batch-operation?action=lock",
       .caller = Caller::kOwner,
       .body = R"({"paths": [{"from": {"driveId": "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d", "path": "/contract.txt"}}], "worm": {"lockStatus": "immutable", "retention": {"value": 1, "unit": "day"}}})",
       .status = 200, .schema = R"({"type": "null"})",
       .about = "A manager locks the file: immutable for a day. The drive's id and the in-drive path name each file; "
                "the answer is null when every file was locked, 207 {\"totalCnt\", \"failedCnt\"} when some were not.",
       .body_schema = kWormAction, .console = "worm"},
      {.method = "POST", .row = "/api/v2/file-batch-operation", .path = "/api/v2/file-batch-operation?action=lock",
       .caller = Caller::kOwner,
       .body = R"({"paths": [{"from": {"driveId": "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d", "path": "/contract.txt"}}], "worm": {"lockStatus": "immutable", "retention": {"value": 1, "unit": "day"}}})",
       .status = 422, .schema = TAVIX_DAEMON_REFUSAL(R"("worm action failed")"),
       .about = "A request whose one file cannot be locked (here: it is locked already) is refused 422 "
                "\"worm action failed\", \"code\" telling why.",
       .console = "worm"},
      {.method = "GET", .row = "/api/v2/drives/{driveId}/files/{filePath}",
       .path = "/api/v2/drives/7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d/files/%252Fcontract.txt", .caller = Caller::kUser, .status = 200,
       .schema = R"({"type": "object", "properties": {"worm": {"type": "object", "properties": {"lockStatus": {"const": "immutable"}, "expiresAt": {"type": "string"}}, "required": ["lockStatus", "expiresAt"]}}, "required": ["worm"]})",
       .about = "The file's detail tells its lock (\"worm\": \"lockStatus\" and \"expiresAt\").", .console = "worm"},
      {.method = "DELETE", .row = "/api/v2/drives/{driveId}/files/{filePath}",
       .path = "/api/v2/drives/7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d/files/%252Fcontract.txt", .caller = Caller::kUser, .status = 423,
       .schema = R"({"allOf": [{"$ref": "#/components/schemas/DaemonError"}, {"properties": {"err": {"properties": {"code": {"const": "E_WORM_FILE_LOCKED"}}}}}]})",
       .about = "A locked file is not deleted, by anyone, until its retention ends: 423, code E_WORM_FILE_LOCKED.",
       .console = "worm"},
      {.method = "POST", .row = "/api/v2/drives/{driveId}/deduplication-ratio-estimations",
       .path = "/api/v2/drives/7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d/deduplication-ratio-estimations", .caller = Caller::kOwner,
       .status = 200, .schema = R"({"type": "object", "properties": {"taskId": {"type": "string"}}, "required": ["taskId"]})",
       .about = "The console's owner starts an estimate of what deduplication would save on a shared drive of a ZFS pool.",
       .capture = {{"/taskId", "5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f"}}, .console = "worm"},
      {.method = "GET", .row = "/api/v2/drives/{driveId}/deduplication-ratio-estimations",
       .path = "/api/v2/drives/7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d/deduplication-ratio-estimations", .caller = Caller::kOwner,
       .status = 200,
       .schema = R"({"type": "object", "properties": {"estimations": {"type": "array", "items": {"type": "object", "properties": {"taskId": {"const": "5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f"}}, "required": ["taskId"]}}}, "required": ["estimations"]})",
       .about = "The drive's estimations, the one just started among them, with its state and, once done, its figures.",
       .console = "worm"},
      {.method = "DELETE", .row = "/api/v2/drives/{driveId}/deduplication-ratio-estimations/{taskId}",
       .path = "/api/v2/drives/7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d/deduplication-ratio-estimations/5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f",
       .caller = Caller::kOwner, .status = 204, .about = "The estimation is deleted; it no longer lists.",
       .media = "text/plain", .console = "worm"},
  };
  // The list is built once, on the first call, and every call returns that same object. It lives
  // until the program ends, so callers may keep references to its steps, and being const it reads
  // the same for each of them.
  return steps;
}

#undef TAVIX_LEGACY_REFUSAL
#undef TAVIX_LEGACY_BAD_REQUEST
#undef TAVIX_DAEMON_REFUSAL

}  // namespace tavix::api::openapi
