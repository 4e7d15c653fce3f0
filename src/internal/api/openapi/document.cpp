/*
 * Builds the daemon's OpenAPI document out of three route tables, and lists the operations whose
 * bodies or answers it can only describe loosely. Table rows are first brought into one common
 * form, then grouped by path shape and method, and filled in from the bound records, the parsed
 * facts and the walk-through's steps. The listings work on a finished document and recognise gaps
 * by marks left in it: fixed body sentences and an empty schema under 2XX. Component schemas have
 * to be in place before the rows are walked, because generated body examples follow references
 * into them.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "brevane/internal/core/tavcore_api.h"
#include "internal/api/openapi/openapi.h"
#include "internal/api/openapi/records.h"
#include "internal/api/routes/routes.h"

namespace tavix::api::openapi {

namespace json = boost::json;

namespace {

// Throws on malformed text, since no error code is passed. It is meant for the literals here and
// the JSON texts of records and steps, where a mistake should stop the build of the document;
// ParseFacts reports its errors another way.
json::value Parse(std::string_view text) { return json::parse(text); }

// How an operation is described whose handler reads no body.
constexpr std::string_view kBodiless = "none: the handler reads no body.";
// How an operation's body is described when only its key names are known.
constexpr std::string_view kKeysOnly = "The keys the handler reads itself; their types are the handler's own checks.";

// One row of any of the three tables, in the document's words.
struct Row {
  std::string table;  // "legacy", "tree" or "console"
  // Kept in the table's spelling: the facts keys, the steps' keys and the tests against "GET" and
  // "DELETE" compare with it. Document lower-cases a copy for the path item's member.
  std::string method;
  std::string raw;   // the path as its table writes it
  std::string path;  // the document's path ("{name}" parameters)
  // The pair of family and handler is the key for records, query parameters, answers and notes,
  // and together they form the operationId. The condition is filled from tree rows and stays empty
  // for the other two tables.
  std::string family, handler, condition;
  // Filled from tree rows alone; it feeds the role text and decides whether a 423 answer is added.
  std::vector<std::string> filters;
  // Set from legacy rows; tree and console rows leave it false.
  bool is_public = false;
  struct Param {
    std::string name;
    std::string kind;  // "uuid", "rest", "segment", "filePath"
  };
  // In the order the parameters stand in the path, which is also their order in the operation.
  std::vector<Param> params;
};

// Console rows take the document's path as well. A key that finds no entry is no error: the row
// then simply has no facts.
std::string FactsKey(const Row& r) {
  // api-doc writes tree rows with their own ":name" / "*name" and legacy rows with "{name}".
  return r.method + " " + (r.table == "tree" ? r.raw : r.path);
}

// Rewrites "{name:pattern}" to "{name}" and reads the parameter's kind off the pattern, then adds
// the mount. For example "/drives/{id:%s}/files/{path:.*}" becomes "/api/drives/{id}/files/{path}"
// with the kinds uuid and rest.
Row FromLegacy(const routes::LegacyRow& l) {
  Row r;
  r.table = "legacy";
  r.method = std::string(l.method);
  r.raw = std::string(l.path);
  r.family = std::string(l.family);
  r.handler = std::string(l.handler);
  r.is_public = l.is_public;
  // Group 1 is the name and group 2 the optional pattern after the colon. The pattern ends at the
  // first closing brace, so it can hold none of its own.
  static const std::regex param(R"(\{(\w+)(?::([^}]*))?\})");
  std::string out;
  std::string rest = r.raw;
  std::smatch m;
  while (std::regex_search(rest, m, param)) {
    // The prefix is the literal text since the previous parameter, because rest has already lost
    // everything handled before.
    out += m.prefix().str() + "{" + m[1].str() + "}";
    // A bare "{name}" leaves group 2 unmatched, which gives an empty pattern and the kind segment.
    const std::string pattern = m[2].matched ? m[2].str() : "";
    r.params.push_back({m[1].str(), pattern == "%s" ? "uuid" : pattern == ".*" ? "rest" : "segment"});
    // str() makes a new string before rest is overwritten. The match still points into the old
    // text, so nothing may be read from m between this assignment and the next search.
    rest = m.suffix().str();
  }
  // What follows the last parameter, or the whole path when there is none.
  out += rest;
  r.path = (l.is_public ? "/public/api" : "/api") + out;
  return r;
}

Row FromTree(const routes::TreeRow& t) {
  Row r;
  r.table = "tree";
  r.method = std::string(t.method);
  r.raw = std::string(t.path);
  r.family = std::string(t.family);
  r.handler = std::string(t.handler);
  r.condition = std::string(t.condition);
  for (auto f : t.filters) r.filters.emplace_back(f);
  std::string out;
  std::string_view p = t.path;
  std::size_t i = 0;
  while (i < p.size()) {
    // The marker counts at the start of a segment only, so a colon or star inside one, as in
    // "/files:copy", is copied as plain text.
    if ((p[i] == ':' || p[i] == '*') && (i == 0 || p[i - 1] == '/')) {
      std::size_t j = i + 1;
      while (j < p.size() && p[j] != '/') ++j;
      std::string name(p.substr(i + 1, j - i - 1));
      out += "{" + name + "}";
      // The star is tested before the name: a "*filePath" is the rest of the path and not the
      // single encoded segment.
      r.params.push_back({name, p[i] == '*' ? "rest" : name == "filePath" ? "filePath" : "segment"});
      // Leaves i on the slash or at the end; the slash is then copied by the other branch.
      i = j;
    } else {
      out += p[i++];
    }
  }
  r.path = out;
  return r;
}

// The path is taken over as it stands, with no search for parameters, and the filters stay empty.
// KindOf recognises these rows by the table's name.
Row FromConsole(const brevane::core::TavcoreRow& c) {
  Row r;
  r.table = "console";
  r.method = std::string(c.method);
  r.raw = std::string(c.path);
  r.path = "/api" + r.raw;
  r.family = "console";
  r.handler = std::string(c.handler);
  return r;
}

const std::map<std::string_view, std::string_view>& FilterText() {
  // Keys and texts are views of literals, which live as long as the program. A filter missing from
  // this map is no error: RoleOf then shows the filter's own name.
  static const std::map<std::string_view, std::string_view> m = {
      {"manager", "manager"},
      {"owner", "the console's owner"},
      {"iscsi", "iSCSI-capable console"},
      {"device-id", "the device's user"},
      {"sharing-enabled", "file sharing on"},
      {"pool-write", "pool writable"},
      {"not-acl-managed", "drive not ACL-managed"},
      {"limit50", "at most 50 at once"},
      {"task-pool-ready", "the task's pool ready"},
      {"perm:view", "drive permission: view files"},
      {"perm:upload", "drive permission: upload"},
      {"perm:delete", "drive permission: delete"},
      {"perm:members", "drive permission: edit members"},
      {"perm:settings", "drive permission: edit settings"},
      {"perm:group-permissions", "drive permission: edit group permissions"},
  };
  return m;
}

// The kind of caller decides the role text, the security requirement and whether the link's token
// is added as a query parameter.
enum class Kind { kUser, kPublic, kGuest, kConsole };

// The table's name alone does not settle it: rows of the other tables count as the console's when
// they lie beneath /api/tavcore/ or are the alarm notification.
Kind KindOf(const Row& r) {
  if (r.table == "console" || r.path.starts_with("/api/tavcore/") || r.path == "/api/v2/alarms/actions/notify") {
    return Kind::kConsole;
  }
  if (r.is_public) return Kind::kPublic;
  if (r.path.starts_with("/api/v1/file-sharing/public/")) return Kind::kGuest;
  return Kind::kUser;
}

// Console, public and guest rows have fixed texts; a user row lists what its filters ask for. The
// filters "manager" and "perm:view" give "a signed-in console user; manager, drive permission:
// view files". facts may be null.
std::string RoleOf(const Row& r, const RowFacts* facts) {
  switch (KindOf(r)) {
    case Kind::kConsole:
      return "the console itself: a loopback caller without X-UserId and X-Forwarded-For";
    case Kind::kPublic:
      return "anyone (public)";
    case Kind::kGuest:
      return "a share-link guest: the link's token, and the access token of its sign-in";
    case Kind::kUser:
      break;
  }
  std::vector<std::string> parts;
  for (const auto& f : r.filters) {
    auto it = FilterText().find(f);
    parts.push_back(it != FilterText().end() ? std::string(it->second) : f);
  }
  // The facts' manager flag is a fallback: it is read when the row has no filter at all, so a row
  // with filters is described by those alone.
  if (parts.empty() && facts != nullptr && facts->manager) parts.emplace_back("manager (checked by the handler)");
  if (parts.empty()) return "a signed-in console user";
  std::string out = "a signed-in console user; ";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

// Works in two passes: the first puts a space before each new word, the second lower-cases the
// words after the first.
std::string Summary(const Row& r) {
  // "createSharedDrive" -> "Create shared drive"; "UploadPairedVideo" -> "Upload paired video".
  std::string out;
  for (std::size_t i = 0; i < r.handler.size(); ++i) {
    const char c = r.handler[i];
    // A capital starts a word when the letter before it is no capital, or when a lower-case letter
    // follows. In "ListSMBShares" the first S follows "t" and the last S stands before "h", so the
    // result is "List SMB Shares"; M and B meet neither test.
    if (std::isupper(static_cast<unsigned char>(c)) && i > 0 &&
        (!std::isupper(static_cast<unsigned char>(r.handler[i - 1])) ||
         (i + 1 < r.handler.size() && std::islower(static_cast<unsigned char>(r.handler[i + 1]))))) {
      out += ' ';
    }
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c)) : c);
  }
  // Lower-case the words after the first, keeping abbreviations ("SMB", "NFS").
  std::string result;
  std::size_t start = 0;
  bool first = true;
  // The last word puts start one past the size, which ends the loop. An empty handler makes one
  // pass with an empty word and gives an empty summary.
  while (start <= out.size()) {
    std::size_t end = out.find(' ', start);
    if (end == std::string::npos) end = out.size();
    std::string word = out.substr(start, end - start);
    // An abbreviation has at least two characters, all capitals or digits, so "V2" stays as it is
    // while a lone "A" after the first word becomes "a".
    const bool abbrev = word.size() > 1 && std::all_of(word.begin(), word.end(), [](char ch) {
      return std::isupper(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch));
    });
    if (!first && !abbrev && !word.empty()) word[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
    result += (first ? "" : " ") + word;
    first = false;
    start = end + 1;
  }
  return result;
}

// The path with its parameters unnamed: rows equal by it are one path of the document.
std::string Shape(const std::string& path) {
  // "/api/v1/drives/{id}/files" and "/api/v1/drives/{driveId}/files" both become
  // "/api/v1/drives/{}/files" and so count as the same path.
  static const std::regex param(R"(\{\w+\})");
  return std::regex_replace(path, param, "{}");
}

// Describes one path parameter, inline or by reference. The reference has no "name" member, which
// matters to code that later looks parameters up by name.
json::object ParamOf(const Row::Param& p) {
  if (p.kind == "filePath") return {{"$ref", "#/components/parameters/filePath"}};
  json::object schema{{"type", "string"}};
  std::string about = "one path segment";
  if (p.kind == "uuid") {
    schema["format"] = "uuid";
    about = "a UUID";
  } else if (p.kind == "rest") {
    about = "the rest of the path, its slashes included, encoded once";
  }
  // OpenAPI demands that a path parameter be required, so this is not taken from the table.
  return {{"name", p.name}, {"in", "path"}, {"required", true}, {"description", about}, {"schema", std::move(schema)}};
}

// Makes a sample value by walking the schema: an object with an integer "n" and a boolean "on"
// gives {"n": 1, "on": false}. The tests run from the most specific to the plain type. doc must
// already hold components and schemas, because at() throws without them.
json::value Example(const json::value& schema, const json::object& doc, int depth = 0) {
  const auto* s = schema.if_object();
  // The depth limit ends schemas that refer to themselves: the call starts at 0, and a nested call
  // at depth 9 answers "value" in place of going on. A schema that is no object, such as a missing
  // "items", takes the same way out.
  if (s == nullptr || depth > 8) return "value";
  if (const auto* ref = s->if_contains("$ref")) {
    std::string_view r = ref->as_string();
    // "#/components/schemas/Error" gives "Error". Without a slash rfind returns npos, npos + 1 is
    // 0, and the whole text is the name.
    const std::string name(r.substr(r.rfind('/') + 1));
    const auto& schemas = doc.at("components").at("schemas").as_object();
    if (const auto* target = schemas.if_contains(name)) return Example(*target, doc, depth + 1);
    return "value";
  }
  if (const auto* all = s->if_contains("allOf")) {
    json::object merged;
    for (const auto& part : all->as_array()) {
      json::value e = Example(part, doc, depth + 1);
      // Parts that yield no object are left out. Document's own {"required": [...]} part has no
      // type and yields the text "value", which must not replace the members merged so far. When
      // two parts share a key, the later one wins.
      if (e.is_object()) {
        for (const auto& [k, v] : e.as_object()) merged[k] = v;
      }
    }
    return merged;
  }
  // const and enum come before the type, because the type's general sample could lie outside the
  // values they allow.
  if (const auto* c = s->if_contains("const")) return *c;
  if (const auto* e = s->if_contains("enum")) return e->as_array().front();
  // The first alternative stands for the whole list; an empty list falls through to the type.
  for (const char* alt : {"anyOf", "oneOf"}) {
    if (const auto* list = s->if_contains(alt); list != nullptr && !list->as_array().empty()) {
      return Example(list->as_array().front(), doc, depth + 1);
    }
  }
  const auto* t = s->if_contains("type");
  // A type may also be an array in JSON Schema. It is then read as no type at all, and the result
  // is "value".
  const std::string_view type = t && t->is_string() ? t->as_string() : std::string_view("");
  if (type == "object") {
    json::object o;
    if (const auto* props = s->if_contains("properties")) {
      for (const auto& [k, v] : props->as_object()) o[k] = Example(v, doc, depth + 1);
    }
    return o;
  }
  // One element is enough to show the form. Without "items" a null schema is passed on, which
  // gives ["value"].
  if (type == "array") return json::array{Example(s->contains("items") ? s->at("items") : json::value(), doc, depth + 1)};
  if (type == "string") {
    const auto* format = s->if_contains("format");
    if (format != nullptr && *format == "uuid") return json::value(kUserId);
    if (format != nullptr && *format == "date-time") return "2027-01-01T12:00:00Z";
    return "text";
  }
  if (type == "integer") return 1;
  if (type == "number") return 1.5;
  if (type == "boolean") return false;
  return "value";
}

// The answers of a row that sends a file's bytes, by what it sends.
void ContentAnswers(ContentKind kind, json::object& responses) {
  // at() throws for a kind without an entry, so a new content kind needs its text here. Document
  // does not call this function for kNone.
  static const std::map<ContentKind, std::string_view> about = {
      {ContentKind::kFile, "The file's bytes, in the file's own media type (Content-Type as its name and content tell it; "
                           "application/octet-stream when neither does). A Range header (\"bytes=0-99\") gets 206 with that part."},
      {ContentKind::kArchive, "The archive's bytes (a zip file, application/zip, or the type its name tells)."},
      {ContentKind::kThumbnail, "The image, in its own media type (image/jpeg, image/png, image/webp …)."},
      {ContentKind::kStream, "The stream's manifest (application/vnd.apple.mpegurl) or its media (video/mp4 …); the "
                             "media answers a Range header with 206."},
  };
  const json::object bytes{{"schema", json::object{{"type", "string"}, {"format", "binary"}}}};
  // Points into responses, so description and headers have to be copied out before the member is
  // replaced below. The 200's former content is dropped in favour of the bytes; a former
  // description is kept and the kind's text added after a blank line.
  auto ok = responses.if_contains("200");
  json::object answer{{"description", ok != nullptr && ok->as_object().contains("description") &&
                                              !ok->as_object().at("description").as_string().empty()
                                          ? std::string(ok->as_object().at("description").as_string()) + "\n\n" +
                                                std::string(about.at(kind))
                                          : std::string(about.at(kind))},
                      {"content", json::object{{"*/*", bytes}}}};
  if (ok != nullptr && ok->as_object().contains("headers")) answer["headers"] = ok->as_object().at("headers");
  responses["200"] = std::move(answer);
  // Archives and thumbnails get no range answers.
  if (kind == ContentKind::kFile || kind == ContentKind::kStream) {
    const json::object range_headers{
        {"Content-Range", json::object{{"description", "the part sent and the whole size: \"bytes 0-99/1048576\""},
                                       {"schema", json::object{{"type", "string"}}}}}};
    // An existing 206 keeps its description alone; its headers and content are replaced by
    // Content-Range and the bytes.
    auto partial = responses.if_contains("206");
    responses["206"] = json::object{
        {"description", partial != nullptr && partial->as_object().contains("description")
                            ? std::string(partial->as_object().at("description").as_string())
                            : std::string("The part of the bytes the Range header asked for, in the file's own media type.")},
        {"headers", range_headers},
        {"content", json::object{{"*/*", bytes}}}};
    // A 416 that steps or records have already described is left whole.
    if (!responses.contains("416")) {
      responses["416"] = json::object{
          {"description", "The Range header asks for bytes the file does not have; \"Content-Range: bytes */SIZE\" tells its size."},
          {"headers", json::object{{"Content-Range", json::object{{"schema", json::object{{"type", "string"}}}}}}},
          {"content", json::object{{"application/json", json::object{{"schema", json::object{{"$ref", "#/components/schemas/Error"}}}}}}}};
    }
  }
}

// The schema of an answer record's status: the record, or the legacy envelope whose
// "data" it is.
json::value AnswerRef(const AnswerRecord& a) {
  // The callers check that the name is not empty first: a record without a name means an answer
  // without a body, and there is no schema to refer to.
  json::object ref{{"$ref", fmt::format("#/components/schemas/{}", a.name)}};
  if (!a.envelope) return ref;
  return Enveloped(std::move(ref));
}

// The index counts from 0 and the name from 1: index 4 with status 201 and method POST gives
// "step05-201-POST". The index keeps names distinct when they serve as keys of schemas and
// examples.
std::string StepName(std::size_t i, const Step& s) {
  return fmt::format("step{:02}-{}-{}", i + 1, s.status, s.method);
}

// The fixed part of the components. Document adds the schemas of records and steps afterwards.
json::object Components() {
  json::object c;
  // These three names are the ones the operations' security requirements use; a renamed scheme has
  // to be renamed there too.
  c["securitySchemes"] = Parse(R"({
    "userId": {"type": "apiKey", "in": "header", "name": "X-UserId",
      "description": "The console user's id. The console's proxy sets it; the daemon refuses an id that is missing, is no UUID or names no console user (401 on the daemon's own rows, 403 \"invalid auth user ID\" on the legacy rows)."},
    "linkToken": {"type": "apiKey", "in": "query", "name": "token", "description": "A share link's token (\"token\" of the link)."},
    "guestJWT": {"type": "apiKey", "in": "header", "name": "JWT", "description": "The access token a guest's sign-in answers (\"data.accessToken\")."}
  })");
  // ParamOf refers to this entry by name, so its long explanation stands once in the document and
  // not at each operation.
  c["parameters"] = Parse(R"({
    "filePath": {"name": "filePath", "in": "path", "required": true,
      "description": "A path inside the drive as one segment: the path with its slashes (and every other character a URL reserves) percent-encoded once, as JavaScript's encodeURIComponent writes it. \"/docs/report 1.txt\" is the value \"%2Fdocs%2Freport%201.txt\"; the drive's root is \"%2F\". A client then encodes the value as it encodes every path parameter, so the request's URL carries it encoded twice, \"%252Fdocs%252Freport%25201.txt\" (the form curl and other hand-written URLs use, and the walk-through's paths show). A value whose slashes are not encoded reaches the router as several segments and answers 404 \"route not found\"; a value encoded twice by the caller is encoded a third time by its client and names no file (404).",
      "schema": {"type": "string"}, "example": "%2Fdocs%2Freport%201.txt"}
  })");
  // Records are added to this same object by assignment, so a record named like one of these
  // entries would replace it.
  c["schemas"] = Parse(R"({
    "LegacyEnvelope": {"type": "object", "description": "The envelope of the legacy rows and of several of the daemon's own: \"type\" \"single\" (or a collection), \"data\" the answer, \"err\" null on success.",
      "properties": {"type": {"type": "string"}, "data": {}, "err": {"anyOf": [{"type": "null"}, {"$ref": "#/components/schemas/LegacyErrorDetail"}]},
        "trace_id": {"type": "string"}, "offset": {"type": "integer"}, "limit": {"type": "integer"}, "total": {"type": "integer"}},
      "required": ["type", "data", "err"]},
    "LegacyErrorDetail": {"type": "object", "properties": {"msg": {"type": "string", "description": "the refusal's text"},
        "data": {"type": "array"}, "metadata": {"anyOf": [{"type": "null"}, {"type": "object", "description": "\"error\": the cause's text, \"code\": a code clients tell the refusal by"}]}},
      "required": ["msg"]},
    "LegacyError": {"type": "object", "description": "A refusal in the legacy envelope.",
      "properties": {"err": {"$ref": "#/components/schemas/LegacyErrorDetail"}, "type": {"type": "string"}, "data": {}}, "required": ["err"]},
    "DaemonError": {"type": "object", "description": "A refusal in the daemon's own error body.",
      "properties": {"err": {"type": "object", "properties": {"msg": {"type": "string", "description": "the refusal's text"},
        "code": {"type": "string", "description": "a code clients tell the refusal by (\"E_…\", or the status's own such as \"ErrBadRequest\")."},
        "meta": {"type": "object"}}, "required": ["msg", "code"]}}, "required": ["err"]},
    "WormDuration": {"type": "object", "description": "A WORM retention's length.",
      "properties": {"value": {"type": "integer"}, "unit": {"type": "string", "enum": ["minute", "hour", "day", "month", "year"]}},
      "required": ["value", "unit"]},
    "Error": {"description": "Either error body: rows answer in one of them.",
      "anyOf": [{"$ref": "#/components/schemas/LegacyError"}, {"$ref": "#/components/schemas/DaemonError"}]}
  })").as_object();
  // The 423, 4XX and 5XX answers refer to these entries by name. Document does not check
  // references, so a changed name must be changed in both places.
  c["responses"] = Parse(R"({
    "Error": {"description": "A refusal or a failure, in one of the two error bodies.",
      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
    "ErrorOrNull": {"description": "A refusal or a failure: in one of the two error bodies, or, where the row answers a refusal of the file system (an item that is not there, a path that leaves the drive, a step that failed) by its status alone, the body null.",
      "content": {"application/json": {"schema": {"anyOf": [{"$ref": "#/components/schemas/Error"}, {"type": "null"}]}}}},
    "DriveLocked": {"description": "The drive reads locked: it is encrypted and its pool's key is not loaded (after a restart, until the pool is unlocked with its password or recovery key). Its files can be neither read nor written until then; unlock the pool (POST /api/v1/encryption/storage/pools/{poolId}/unlock) and ask again. Other refusals of the status (a locked WORM file, a drive being migrated) answer in either error body with their own code.",
      "content": {"application/json": {"schema": {"anyOf": [{"type": "object", "description": "The daemon's own error body with the code E_DRIVE_LOCKED.",
          "properties": {"err": {"type": "object", "properties": {"msg": {"type": "string", "const": "drive is locked"},
            "code": {"type": "string", "const": "E_DRIVE_LOCKED"}, "meta": {"type": "object"}}, "required": ["msg", "code"]}},
          "required": ["err"]}, {"$ref": "#/components/schemas/Error"}]},
        "example": {"err": {"msg": "drive is locked", "code": "E_DRIVE_LOCKED"}}}}}
  })");
  return c;
}

}  // namespace

// Turns text such as {"GET /api/x": {"keys": ["a"], "manager": true, "dir": "d"}} into a map by
// row. Text that is no JSON object, or an entry that is none, fails the whole parse. A missing
// member, or one of another type than expected, leaves that field at its default.
pellix::Result<Facts> ParseFacts(std::string_view text) {
  boost::system::error_code ec;
  // With an error code, malformed text comes back as a failed Result and not as an exception.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return pellix::Failf("facts: not a JSON object");
  Facts out;
  for (const auto& [k, e] : v.as_object()) {
    RowFacts f;
    const auto* o = e.if_object();
    if (o == nullptr) return pellix::Failf("facts: {} is not an object", std::string_view(k));
    if (const auto* keys = o->if_contains("keys"); keys && keys->is_array()) {
      for (const auto& x : keys->as_array()) f.keys.emplace_back(x.as_string());
    }
    if (const auto* m = o->if_contains("manager"); m && m->is_bool()) f.manager = m->as_bool();
    if (const auto* d = o->if_contains("dir"); d && d->is_string()) f.dir = std::string(d->as_string());
    // The key is taken as written and must equal what FactsKey builds: method, one space, path.
    out.emplace(std::string(k), std::move(f));
  }
  return out;
}

namespace {

// The package folder of an operation's first row's handler, as the facts tell it.
std::string DirOf(const json::object& op, const std::string& method, const std::string& path, const Facts& facts) {
  // Rows merged into an operation later are not considered. The method has to be in the facts'
  // spelling, which is why Listed upper-cases it before calling.
  const auto* rows = op.if_contains("x-route-rows");
  if (rows == nullptr || rows->as_array().empty()) return "";
  const auto& row = rows->as_array().front().as_object();
  // Console rows are not looked up in the facts; their folder is fixed.
  if (row.at("table") == "console") return "src/brevane/internal/core";
  const std::string raw(row.at("path").as_string());
  // The facts key legacy rows by the document's path, the others by their table's.
  auto it = facts.find(method + " " + (row.at("table") == "legacy" ? path : raw));
  return it != facts.end() ? it->second.dir : "";
}

// An operation as the listings name it.
UndocumentedBody Listed(const json::object& op, std::string_view method, std::string_view path, const Facts& facts) {
  // Needs an operation as Document makes it, since at() throws without an operationId. keys_only
  // stays at its default here and is set by UndocumentedBodies.
  UndocumentedBody u;
  u.method = std::string(method);
  for (char& c : u.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  u.path = std::string(path);
  u.operation_id = std::string(op.at("operationId").as_string());
  u.dir = DirOf(op, u.method, u.path, facts);
  return u;
}

// Orders by folder, then method, then path. Method and path together are unique within a document,
// so the order is the same on each run.
void SortByFolder(std::vector<UndocumentedBody>& list) {
  std::sort(list.begin(), list.end(), [](const UndocumentedBody& a, const UndocumentedBody& b) {
    return std::tie(a.dir, a.method, a.path) < std::tie(b.dir, b.method, b.path);
  });
}

}  // namespace

// Finds the operations for which Document had neither a successful step nor a record to go by, and
// so wrote its general 2XX answer with an empty schema. An operation with an exact success status
// has no such member and is passed over.
std::vector<UndocumentedBody> UntypedAnswers(const json::object& doc, const Facts& facts) {
  std::vector<UndocumentedBody> out;
  // The empty schema, which accepts any JSON value, is the mark searched for.
  const json::value any = json::object{};
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op_value] : item.as_object()) {
      const auto& op = op_value.as_object();
      // Each step of this chain may be absent. The 2XX of a row that does not succeed has a
      // description but no content, and ends as null here.
      const auto* success = op.at("responses").as_object().if_contains("2XX");
      const auto* content = success != nullptr ? success->as_object().if_contains("content") : nullptr;
      const auto* media = content != nullptr ? content->as_object().if_contains("application/json") : nullptr;
      if (media == nullptr || media->as_object().at("schema") != any) continue;
      out.push_back(Listed(op, method, path, facts));
    }
  }
  SortByFolder(out);
  return out;
}

// Lists operations that ought to have a body but have none described, or one known by its key
// names alone. A described body and a handler stated to read none both take the operation off the
// list.
std::vector<UndocumentedBody> UndocumentedBodies(const json::object& doc, const Facts& facts) {
  std::vector<UndocumentedBody> out;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op_value] : item.as_object()) {
      if (method != "post" && method != "put" && method != "patch") continue;
      const auto& op = op_value.as_object();
      const auto* body = op.if_contains("requestBody");
      // The description serves as a mark: Document writes the same constant when the key names
      // from the facts are all it has.
      const bool keys_only = body != nullptr && body->at("description") == json::string(kKeysOnly);
      if (body != nullptr && !keys_only) continue;
      // The sentence is looked for at the very end of the description, so text placed after it
      // would put the operation on the list.
      if (const auto* about = op.if_contains("description");
          body == nullptr && about != nullptr && std::string_view(about->as_string()).ends_with(std::string("Body: ") + std::string(kBodiless))) {
        continue;
      }
      UndocumentedBody u = Listed(op, method, path, facts);
      u.keys_only = keys_only;
      out.push_back(std::move(u));
    }
  }
  SortByFolder(out);
  return out;
}

// Goes through the rows once, building each operation completely before storing it, then checks
// the steps and writes out the walk-through. Missing facts only make the result poorer, but a JSON
// text that does not parse, or a step that fits no row, throws.
json::object Document(const Facts& facts) {
  json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = Parse(R"({
    "title": "tavix-drive HTTP API",
    "version": "1",
    "summary": "Every route of the daemon: its drives, files, share links, snapshots, WORM, backups, photo backup and console settings.",
    "description": "Made from the daemon's route tables and the request records its handlers bind; docs/api.md has the first steps. Every row but the public, guest and console ones needs X-UserId (the console's proxy sets it). The examples are a walk-through on a fresh console: the manager \"mona\" (7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6), the user \"una\" (0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a), the console's owner \"olga\" (5e8a2e60-7b4e-4c8a-9a57-0d6f3c1e2b11) and the pool 5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10; x-walkthrough lists them in order; where a step captures a value of its answer (\"capture\": a JSON pointer and the example value it stands for), the later examples carry that example value in its place. Steps with \"console\" \"worm\" run on a console whose model makes WORM drives (a ZFS console, the pool d3a8c1e2-5b4f-4a6e-9c7d-2e1f0a9b8c76), where the owner olga is a manager too. A step with \"retry\" reads what the steps before bring about in the background: a client asks again until the answer is the documented one. The configuration export's folders lie beneath the console's exchange folder, /srv/.tavix-drive/exchange in the examples.",
    "license": {"name": "Proprietary", "identifier": "LicenseRef-Proprietary"}
  })");
  doc["servers"] = Parse(R"([
    {"url": "http://127.0.0.1:16080", "description": "internal listener of the local run: loopback only; on a console, behind its proxy"},
    {"url": "https://127.0.0.1:16443", "description": "public listener of the local run, TLS with the run's own certificate: the public rows under /public/api only"}
  ])");
  doc["components"] = Components();
  // This reference points into doc, and adding members to a Boost.JSON object can move its values.
  // Tags, paths and the walk-through are therefore built apart and put into doc after the last use
  // of schemas.
  auto& schemas = doc["components"].as_object()["schemas"].as_object();
  for (const auto& r : Records()) schemas[r.name] = r.schema;
  for (const auto& a : AnswerRecords()) {
    // A record without a name describes an answer without a body, so there is no schema to add.
    if (!a.name.empty()) schemas[a.name] = a.schema;
  }

  // The order of the tables matters. The first row of a shape gives the path its parameter names,
  // and the first row of a method on it gives the operation; later ones are only noted there.
  std::vector<Row> rows;
  for (const auto& l : routes::LegacyRows()) rows.push_back(FromLegacy(l));
  for (const auto& t : routes::TreeRows()) rows.push_back(FromTree(t));
  for (const auto& c : brevane::core::TavcoreRows()) rows.push_back(FromConsole(c));

  // The walk-through's steps by the operation they call.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> steps_of;
  const auto& steps = Walkthrough();
  // The key's second half is compared with the document's path, so a step has to name the path as
  // the first row of its shape spells it. The indices stay in walk-through order.
  for (std::size_t i = 0; i < steps.size(); ++i) steps_of[{std::string(steps[i].method), std::string(steps[i].row)}].push_back(i);

  json::object paths;
  std::map<std::string, std::string> path_of_shape;  // rows equal in shape share the first one's path
  std::set<std::string> operation_ids;
  std::set<std::string> tags;
  std::set<std::pair<std::string, std::string>> used_steps;
  for (const auto& r : rows) {
    const std::string shape = Shape(r.path);
    // emplace leaves an existing entry alone. Once "/a/{id}" is in, a later "/a/{name}" of the
    // same shape is filed under "/a/{id}".
    auto [pit, fresh] = path_of_shape.emplace(shape, r.path);
    const std::string& path = pit->second;
    // A new path starts as null and becomes an object here. An existing one must not be emplaced
    // again, which would drop the methods stored by earlier rows.
    json::object& item = paths[path].is_object() ? paths[path].as_object() : paths[path].emplace_object();
    std::string method = r.method;
    // OpenAPI names the operations of a path item in lower case.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto fit = facts.find(FactsKey(r));
    const RowFacts* f = fit != facts.end() ? &fit->second : nullptr;
    // DirOf reads table and path back from this note, so the path has to be the table's own
    // spelling and not the document's.
    json::object row_note{{"table", r.table}, {"method", r.method}, {"path", r.raw}, {"family", r.family}, {"handler", r.handler}};
    if (r.table == "legacy") row_note["mount"] = r.is_public ? "/public/api" : "/api";
    if (!r.condition.empty()) row_note["condition"] = r.condition;
    if (auto* existing = item.if_contains(method)) {
      // A second row of the same method and shape: the first one that matches serves it.
      auto& op = existing->as_object();
      // The array is there, since it is set before an operation is stored. The later row adds its
      // note and a sentence; its own parameters, records and role do not enter the operation.
      op["x-route-rows"].as_array().push_back(row_note);
      op["description"] = json::string(std::string(op["description"].as_string()) +
                                       fmt::format("\n\nThe row {} {} ({}) has the same shape: with a UUID in that place "
                                                   "the row above serves the request, otherwise this one.",
                                                   r.method, r.path, r.handler));
      continue;
    }
    json::object op;
    // Reached only by rows that make an operation, so a family whose rows were all merged into
    // others gets no tag.
    tags.insert(r.family);
    op["tags"] = json::array{json::value(r.family)};
    op["summary"] = Summary(r);
    std::string id = r.family + "." + r.handler;
    // operationId must be unique in the document. A second "files.List" becomes "files.List2", a
    // third "files.List3".
    for (int n = 2; operation_ids.contains(id); ++n) id = fmt::format("{}.{}{}", r.family, r.handler, n);
    operation_ids.insert(id);
    op["operationId"] = id;
    const std::string role = RoleOf(r, f);
    const std::string listener = r.is_public ? "internal and public" : "internal";
    std::string about = fmt::format("Who may call it: {}.\n\nListener: {}.", role, listener);
    if (!r.condition.empty()) {
      static const std::map<std::string, std::string> cond = {
          {"testing", "only when the daemon runs with its testing routes on"},
          {"zfs", "only on consoles whose storage is ZFS"},
          {"not-zfs", "only on consoles whose storage is not ZFS"},
          {"instant-support", "only with an instant-support manager"}};
      auto it = cond.find(r.condition);
      // A condition without a text of its own is put into the sentence as the table writes it.
      about += fmt::format("\n\nThe row exists {}.", it != cond.end() ? it->second : r.condition);
    }
    if (r.table == "legacy") about += "\n\nA row of the legacy table: the first row that matches a request serves it.";
    op["x-role"] = role;
    op["x-listener"] = listener;
    op["x-route-rows"] = json::array{row_note};

    json::array params;
    for (const auto& p : r.params) params.push_back(ParamOf(p));
    if (KindOf(r) == Kind::kGuest && r.path != "/api/v1/file-sharing/public/auth/refresh") {
      // A generated client sends what its parameters say; the link's token is one of them.
      params.push_back(json::object{{"name", "token"}, {"in", "query"}, {"required", true},
                                    {"description", "The share link's token (\"token\" of the link, as POST /api/v1/file-sharing/links answers it)."},
                                    {"schema", json::object{{"type", "string"}}}});
    }
    for (const auto& q : QueryParamsOf(r.family, r.handler)) {
      params.push_back(json::object{{"name", q.name}, {"in", "query"}, {"required", q.required}, {"description", q.about},
                                    {"schema", Parse(q.schema)}});
    }
    {
      // Headers the steps send become optional parameters. The first value seen for a name is its
      // example, and repeats are skipped. Content-Type is left out because the request body's
      // media type already states it.
      std::set<std::string> seen_headers;
      const auto st_headers = steps_of.find({r.method, path});
      if (st_headers != steps_of.end()) {
        for (auto i : st_headers->second) {
          for (const auto& [k, v] : steps[i].headers) {
            if (k == "Content-Type" || !seen_headers.insert(std::string(k)).second) continue;
            params.push_back(json::object{{"name", k}, {"in", "header"}, {"required", false},
                                          {"schema", json::object{{"type", "string"}}}, {"example", v}});
          }
        }
      }
    }

    switch (KindOf(r)) {
      case Kind::kUser:
        op["security"] = json::array{json::object{{"userId", json::array{}}}};
        break;
      case Kind::kGuest:
        // The entries of the array are alternatives and the members of one entry are needed
        // together: a guest sends either token and JWT, or the token alone.
        op["security"] = json::array{json::object{{"linkToken", json::array{}}, {"guestJWT", json::array{}}},
                                     json::object{{"linkToken", json::array{}}}};
        break;
      case Kind::kPublic:
      case Kind::kConsole:
        // An empty list says that no credentials are needed, which differs from leaving the member
        // out.
        op["security"] = json::array{};
        break;
    }

    // The request body: the record the handler binds, or the keys it reads by hand.
    const Record* rec = RecordOf(r.family, r.handler);
    const auto st = steps_of.find({r.method, path});
    const std::vector<std::size_t> mine = st != steps_of.end() ? st->second : std::vector<std::size_t>{};
    json::value body_schema;
    std::vector<std::string_view> required;
    std::string_view step_body_schema;
    // When several steps give a body schema the last one stands, while their required keys are
    // gathered from all of them without repeats.
    for (auto i : mine) {
      if (!steps[i].body_schema.empty()) step_body_schema = steps[i].body_schema;
      for (auto q : steps[i].required) {
        if (std::find(required.begin(), required.end(), q) == required.end()) required.push_back(q);
      }
    }
    std::string body_about;
    // The sources are tried from the most exact to the weakest: the bound record, then a schema
    // written at a step, then bare key names from the facts. The first that applies is used and
    // the others are ignored.
    if (rec != nullptr) {
      body_schema = json::object{{"$ref", fmt::format("#/components/schemas/{}", rec->name)}};
      body_about = rec->exact_keys ? fmt::format("The record {} the handler reads; keys are matched as written.", rec->name)
                                   : fmt::format("The record {} the handler binds; keys are matched without regard to case.", rec->name);
    } else if (!step_body_schema.empty()) {
      body_schema = Parse(step_body_schema);
      body_about = "The handler reads these members itself.";
    } else if (f != nullptr && !f->keys.empty() && r.method != "GET") {
      json::object props;
      // An empty schema for each key says that the name is known and the type is not.
      for (const auto& k : f->keys) props[k] = json::object{};
      body_schema = json::object{{"type", "object"}, {"properties", std::move(props)}};
      body_about = std::string(kKeysOnly);
    }
    // Only a row without a schema can be called bodiless. The sentence ends up in the description,
    // where UndocumentedBodies looks for it.
    if (body_schema.is_null() && IsBodiless(r.family, r.handler)) body_about = std::string(kBodiless);
    std::string_view raw_type;
    std::string_view raw_example;
    // If several steps send raw bytes, the last one gives the example.
    for (auto i : mine) {
      if (steps[i].raw.empty()) continue;
      raw_example = steps[i].raw;
      for (const auto& [k, v] : steps[i].headers) {
        if (k == "Content-Type") raw_type = v;
      }
    }
    // Raw bytes are described only when no JSON schema was found; without a Content-Type among the
    // steps' headers they count as application/octet-stream.
    if (body_schema.is_null() && !raw_example.empty()) {
      op["requestBody"] = json::object{
          {"description", "The bytes of the request, as they are."},
          {"required", true},
          {"content", json::object{{raw_type.empty() ? "application/octet-stream" : raw_type,
                                    json::object{{"schema", json::object{{"type", "string"}}}, {"example", raw_example}}}}}};
    }
    // The last resort, asked when neither a schema nor a raw step exists, so the forms of a
    // request body exclude one another. RawBodyOf may give null, and then nothing is added.
    if (const RawBody* raw = body_schema.is_null() && raw_example.empty() ? RawBodyOf(r.family, r.handler) : nullptr) {
      body_about = std::string(raw->about);
      op["requestBody"] = json::object{
          {"description", raw->about},
          {"required", raw->required},
          {"content", json::object{{raw->media, json::object{{"schema", json::object{{"type", "string"}, {"format", "binary"}}},
                                                             {"example", "(the bytes)"}}}}}};
    }
    if (!body_schema.is_null() && !required.empty()) {
      json::array req;
      for (auto q : required) req.emplace_back(q);
      // The required keys are joined on by allOf, which leaves a shared record schema unchanged
      // for the other operations using it. With "name" required the body is the record's reference
      // together with {"required": ["name"]}.
      body_schema = json::object{{"allOf", json::array{body_schema, json::object{{"required", std::move(req)}}}}};
    }
    if (!body_schema.is_null()) {
      json::object media{{"schema", body_schema}};
      json::object examples;
      for (auto i : mine) {
        // Refused bodies are not examples of the schema: their answers show them.
        if (steps[i].body.empty() || steps[i].status / 100 != 2) continue;
        examples[StepName(i, steps[i])] = json::object{{"summary", steps[i].about}, {"value", Parse(steps[i].body)}};
      }
      if (examples.empty()) {
        // With no successful step to show, the example is made from the schema. doc already
        // contains the record schemas that the reference leads to.
        media["example"] = Example(body_schema, doc);
      } else {
        media["examples"] = std::move(examples);
      }
      // A DELETE's body is the caller's to add (its handler may share a row that needs one).
      op["requestBody"] = json::object{{"description", body_about}, {"required", r.method != "DELETE"},
                                       {"content", json::object{{"application/json", std::move(media)}}}};
    }

    // The answers: the walk-through's, then any other refusal.
    json::object responses;
    // Being a map, it puts the answers in rising order of status.
    std::map<int, std::vector<std::size_t>> by_status;
    for (auto i : mine) by_status[steps[i].status].push_back(i);
    // The records the handler writes: the schema of their status, whatever its steps show.
    std::map<int, const AnswerRecord*> written;
    for (const auto* a : AnswerRecordsOf(r.family, r.handler)) {
      // With two records for one status, the later one counts.
      written[a->status] = a;
      // Gives a status known only from a record an empty list of steps, so that the loop below
      // describes it too; a list already filled stays.
      by_status.try_emplace(a->status);
    }
    for (const auto& [status, list] : by_status) {
      // Collects the different schemas one status may answer with; several of them are joined
      // under anyOf further down.
      json::array alternatives;
      std::string text;
      json::object examples;
      json::object answer_headers;
      std::string_view media, answer_text;
      for (auto i : list) {
        const Step& s = steps[i];
        const std::string name = StepName(i, s);
        for (const auto& [k, v] : s.answer_headers) {
          answer_headers[k] = json::object{{"description", fmt::format("\"{}\" in the walk-through", v)},
                                           {"schema", json::object{{"type", "string"}}}};
        }
        for (const auto& [from, stands_for] : s.capture) {
          // A capture is taken either from the body, by a JSON pointer, or from a header.
          // "header:Location" loses its first 7 characters and documents the header Location; body
          // captures add nothing here.
          if (!from.starts_with("header:")) continue;
          answer_headers[from.substr(7)] = json::object{{"description", "used by the requests that follow"},
                                                        {"schema", json::object{{"type", "string"}}},
                                                        {"example", stands_for}};
        }
        // An answer that is not JSON gives its media type and text and no schema. The step has to
        // be marked as used right here, because continue skips the marking at the loop's end.
        if (!s.media.empty()) {
          media = s.media;
          answer_text = s.text;
          text += (text.empty() ? "" : "\n\n") + std::string(s.about);
          used_steps.insert({std::string(s.method), std::string(s.row)});
          continue;
        }
        json::value schema = s.schema.empty() ? json::value(json::object{{"$ref", "#/components/schemas/Error"}}) : Parse(s.schema);
        // A success's schema says what every such answer may hold; the step's values are examples.
        if (status / 100 == 2 && !s.schema.empty()) schema = EnvelopeAnswer(GeneralAnswer(schema));
        // With a record for the status, the steps add their texts but no schemas, and the record
        // is referred to once. Without one, each step's schema becomes a component under the
        // step's name.
        if (const auto w = written.find(status); w != written.end()) {
          // The record's schema stands for the step's (none: the answer has no body).
          if (alternatives.empty() && !w->second->name.empty()) alternatives.push_back(AnswerRef(*w->second));
        } else {
          schemas[name] = schema;
          alternatives.push_back(json::object{{"$ref", "#/components/schemas/" + name}});
        }
        text += (text.empty() ? "" : "\n\n") + std::string(s.about);
        if (status / 100 != 2 && !s.body.empty()) text += fmt::format(" For instance `{} {}` with `{}`.", s.method, s.path, s.body);
        used_steps.insert({std::string(s.method), std::string(s.row)});
      }
      // The record's own text goes before the steps'. The second test covers a status without
      // steps, or with non-JSON steps alone, where the loop has not added the record's schema.
      if (const auto w = written.find(status); w != written.end()) {
        text = std::string(w->second->about) + (text.empty() ? "" : "\n\n" + text);
        if (alternatives.empty() && !w->second->name.empty()) alternatives.push_back(AnswerRef(*w->second));
      }
      json::object response{{"description", text}};
      if (!answer_headers.empty()) response["headers"] = std::move(answer_headers);
      // A refusal the walk-through shows is one case of its status: the row's other
      // refusals of that status answer in either error body.
      const json::value error_ref = json::object{{"$ref", "#/components/schemas/Error"}};
      // What is compared is the reference itself. A step's own component is a different reference,
      // so Error is added beside it; where Error is already listed it is not doubled.
      if (status / 100 != 2 && !alternatives.empty() &&
          std::find(alternatives.begin(), alternatives.end(), error_ref) == alternatives.end()) {
        alternatives.push_back(error_ref);
      }
      if (!alternatives.empty()) {
        // A single schema stands by itself, since anyOf around one entry would say nothing more.
        json::value schema = alternatives.size() == 1 ? alternatives[0] : json::value(json::object{{"anyOf", alternatives}});
        response["content"] = json::object{{"application/json", json::object{{"schema", schema}}}};
      } else if (!media.empty() && !answer_text.empty()) {
        response["content"] = json::object{{media, json::object{{"schema", json::object{{"type", "string"}}}, {"example", answer_text}}}};
      }
      responses[std::to_string(status)] = std::move(response);
    }
    // A row that sends bytes has its 200 rewritten, whatever the steps showed. The general 2XX
    // answer is for rows without any known success.
    const ContentKind content = ContentOf(r.method, r.handler);
    if (content != ContentKind::kNone) {
      ContentAnswers(content, responses);
    } else if (!std::any_of(by_status.begin(), by_status.end(), [](const auto& e) { return e.first / 100 == 2; }) &&
               // A websocket's upgrade is its success.
               !std::any_of(written.begin(), written.end(), [](const auto& e) { return e.first / 100 == 2 || e.first == 101; })) {
      if (!written.empty()) {
        // A row with records says every answer it gives: one whose records are all
        // refusals never succeeds.
        responses["2XX"] = json::object{{"description", "None: this row does not succeed (its answers are listed beside)."}};
      } else {
        // The empty schema is what UntypedAnswers searches for. Giving it any member would make
        // these operations vanish from that list.
        responses["2XX"] = json::object{
            {"description", "Success: a JSON answer (its members are not listed here), or none."},
            {"content", json::object{{"application/json", json::object{{"schema", json::object{}}}}}}};
      }
    }
    // These three permissions concern the files themselves, which a locked drive cannot read or
    // write; the permissions for members and settings do not bring the 423.
    const bool file_filter = std::any_of(r.filters.begin(), r.filters.end(), [](const std::string& f) {
      return f == "perm:view" || f == "perm:upload" || f == "perm:delete";
    });
    // A 423 already described by a step or a record is kept.
    if (!responses.contains("423") && (file_filter || AnswersDriveLocked(r.family, r.handler))) {
      responses["423"] = json::object{{"$ref", "#/components/responses/DriveLocked"}};
    }
    // The tus rows' own refusals (an upload that is not there, a wrong offset) are plain text.
    const auto* body = op.if_contains("requestBody");
    // So are those of the rows that hand a request to the resumable upload's own creation.
    const bool tus = HandsToResumableUpload(r.family, r.handler) ||
                     (body != nullptr && body->at("content").as_object().contains("application/offset+octet-stream"));
    const bool or_null = RefusesWithNull(r.family, r.handler);
    // The upload's plain-text refusals are tested first, so such a row gets the mixed 4XX even
    // when it also refuses with null. The 5XX below depends on or_null alone.
    if (tus) {
      responses["4XX"] = json::object{
          {"description", "A refusal: the upload's own (\"upload not found\", a wrong Upload-Offset) in plain text, "
                          "the others in either error body."},
          {"content", json::object{{"application/json", json::object{{"schema", json::object{{"$ref", "#/components/schemas/Error"}}}}},
                                   {"text/plain", json::object{{"schema", json::object{{"type", "string"}}}}}}}};
    } else if (or_null) {
      responses["4XX"] = json::object{{"$ref", "#/components/responses/ErrorOrNull"}};
    } else {
      // An exact code takes precedence over a range in OpenAPI, so this covers the refusals that
      // are not listed one by one.
      responses["4XX"] = json::object{{"$ref", "#/components/responses/Error"}};
    }
    responses["5XX"] = json::object{
        {"$ref", or_null ? "#/components/responses/ErrorOrNull" : "#/components/responses/Error"}};
    // Adding a member can move the values of op, so body, which points into it, may not be read
    // after this line.
    op["responses"] = std::move(responses);
    if (!params.empty()) {
      // Parameter examples from the walk-through's request path.
      for (auto i : mine) {
        std::string_view sent = steps[i].path;
        // Drops the query. Without a question mark find gives npos and the whole path is kept.
        sent = sent.substr(0, sent.find('?'));
        std::size_t a = 0, b = 0;
        const std::string& tmpl = path;
        // Walks the template and the sent path side by side. With "/a/{id}/b" and "/a/42/b" the
        // brace is met at 3 in both; the next slash in the sent path is at 5, so "42" is the
        // value, and the walk goes on at 7 and 5. Keeping b within the size matters because substr
        // throws beyond it.
        while (a < tmpl.size() && b <= sent.size()) {
          if (tmpl[a] == '{') {
            const std::size_t close = tmpl.find('}', a);
            const std::string name = tmpl.substr(a + 1, close - a - 1);
            // The value ends at the character that follows the brace in the template. A parameter
            // at the template's end takes all that is left, slashes included, as a rest parameter
            // needs.
            std::size_t end = close + 1 < tmpl.size() ? sent.find(tmpl[close + 1], b) : sent.size();
            if (end == std::string_view::npos) end = sent.size();
            for (auto& p : params) {
              auto& po = p.as_object();
              // contains() has to come first, because the bracket operator would add an empty
              // "name" to a parameter that is only a reference, such as filePath.
              if (po.contains("name") && po["name"] == name.c_str()) po["example"] = DecodeOnce(sent.substr(b, end - b));
            }
            a = close + 1;
            b = end;
          } else {
            ++a;
            ++b;
          }
        }
        // The first step of the operation supplies the examples; the others are not read.
        break;
      }
      op["parameters"] = std::move(params);
    }
    if (const std::string_view more = AboutRow(r.family, r.handler); !more.empty()) about += "\n\n" + std::string(more);
    // The body sentence goes last because UndocumentedBodies tests the end of the description.
    op["description"] = about + (body_about.empty() ? "" : "\n\nBody: " + body_about);
    item[method] = std::move(op);
  }
  // Every step must call a row of the tables.
  for (const auto& s : steps) {
    // Steps are marked while the answers are built, so one whose method or path spelling fits no
    // operation is still missing here. If the document has "/a/{id}", a step for "/a/{name}" is
    // refused, and no document is returned.
    if (!used_steps.contains({std::string(s.method), std::string(s.row)})) {
      throw std::logic_error(fmt::format("walk-through step {} {} calls no route row", s.method, s.row));
    }
  }
  json::array walkthrough;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Indexed by the caller's numeric value without a check, so the names must follow that enum's
    // order and a new caller needs its name here.
    static const char* kCallers[] = {"none", "manager", "user", "owner", "console"};
    // The name is the same one used for the step's schema and examples, so a reader can go from
    // one to the other. "operation" is the document's path, "path" the one really sent.
    json::object o{{"name", StepName(i, s)},
                   {"method", s.method},
                   {"operation", s.row},
                   {"path", s.path},
                   {"caller", kCallers[static_cast<int>(s.caller)]},
                   {"status", s.status},
                   {"about", s.about}};
    // Parsed so that the body stands in the document as JSON and not as quoted text; the raw bytes
    // below stay text.
    if (!s.body.empty()) o["body"] = Parse(s.body);
    // Makes an object of a list of pairs; if a name occurs twice, the last value stays.
    auto pairs = [](const std::vector<std::pair<std::string_view, std::string_view>>& list) {
      json::object o;
      for (const auto& [k, v] : list) o[k] = v;
      return o;
    };
    if (!s.headers.empty()) o["headers"] = pairs(s.headers);
    if (!s.raw.empty()) o["raw"] = s.raw;
    if (!s.media.empty()) o["media"] = s.media;
    // Written whenever a media type is given, even if the text is empty.
    if (!s.media.empty()) o["text"] = s.text;
    if (!s.answer_headers.empty()) o["answerHeaders"] = pairs(s.answer_headers);
    if (s.retry) o["retry"] = true;
    if (!s.console.empty()) o["console"] = s.console;
    if (!s.capture.empty()) {
      json::array capture;
      for (const auto& [from, stands_for] : s.capture) capture.push_back(json::object{{"from", from}, {"standsFor", stands_for}});
      o["capture"] = std::move(capture);
    }
    walkthrough.push_back(std::move(o));
  }
  json::array tag_list;
  // The set yields the tags sorted and without repeats, whatever the order of the tables.
  for (const auto& t : tags) tag_list.push_back(json::object{{"name", t}, {"description", fmt::format("The {} rows.", t)}});
  doc["tags"] = std::move(tag_list);
  doc["paths"] = std::move(paths);
  doc["x-walkthrough"] = std::move(walkthrough);
  return doc;
}

}  // namespace tavix::api::openapi
