/*
 * Holds the OpenAPI document made from the source to the code it describes: route rows, record
 * schemas, refusals, parameters, examples and answers. Many tests read Doc(), which is built once
 * from SourceFacts() and shared, so a test that needs a changed document works on a copy. Others
 * feed small records or hand-made JSON to the schema makers, the two listings and Validate. Tests
 * that need outside tools work in a TempDir, run them through Shell and judge exit status and
 * output. The rendered tests build a full and a bare model, wrap both in the legacy envelope and
 * hand them to ExpectRenderedFit.
 */
#include "internal/api/openapi/openapi.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include <boost/describe.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/internal/core/tavcore_api.h"
#include "internal/api/openapi/fit_testing.h"
#include "internal/api/routes/routes.h"
#include "internal/api/openapi/records.h"
#include "internal/api/shareddrive/shareddrive.h"
#include "internal/model/file_sharing.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "pellix/http/router/answer.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
using namespace fit_testing;

using RowKey = std::tuple<std::string, std::string, std::string, std::string>;  // table, mount, method, path

// Every row of the three tables is in exactly one operation, and the document holds no other.
TEST(OpenAPIDocument, HoldsEveryRouteRowOnce) {
  // Multisets, not sets: a row that a table lists twice must be in the document twice, and one
  // that two operations claim shows as a count of 2 against 1. A set would hide both.
  std::multiset<RowKey> want;
  for (const auto& r : routes::LegacyRows()) {
    // A legacy row carries no mount of its own, so it is derived from is_public: a public row
    // "/v1/x" is keyed with "/public/api", another with "/api". The table name is part of the key
    // too, so equal paths in two tables stay apart.
    want.insert({"legacy", r.is_public ? "/public/api" : "/api", std::string(r.method), std::string(r.path)});
  }
  for (const auto& r : routes::TreeRows()) want.insert({"tree", "", std::string(r.method), std::string(r.path)});
  for (const auto& r : brevane::core::TavcoreRows()) want.insert({"console", "", std::string(r.method), std::string(r.path)});
  std::multiset<RowKey> got;
  // Walks each operation of each path; an operation can list several route rows, and each of them
  // is collected.
  for (const auto& [path, item] : Doc().at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      for (const auto& row : op.at("x-route-rows").as_array()) {
        const auto& o = row.as_object();
        // The document's key is the lower-case method ("get") and the row holds the upper-case
        // one, so the key is raised before the two are compared. The cast to unsigned char is
        // needed because toupper is undefined for negative values.
        EXPECT_EQ(std::string(o.at("method").as_string()), [&] {
          std::string m(method);
          for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return m;
        }()) << path;
        // Tree and console rows went into `want` with an empty mount, so a row object without
        // "mount" has to read as empty here or it would match nothing.
        const auto* mount = o.if_contains("mount");
        got.insert({std::string(o.at("table").as_string()), mount ? std::string(mount->as_string()) : "",
                    std::string(o.at("method").as_string()), std::string(o.at("path").as_string())});
      }
    }
  }
  // Compares counts, so this finds rows that are missing as well as rows that are held too often.
  // A row the document invents is not in `want` and is left to the next loop.
  for (const auto& k : want) {
    EXPECT_EQ(got.count(k), want.count(k)) << "row " << std::get<0>(k) << " " << std::get<2>(k) << " " << std::get<1>(k)
                                           << std::get<3>(k);
  }
  // Asks for presence alone, since the loop above has already compared the counts of the rows that
  // are known.
  for (const auto& k : got) EXPECT_TRUE(want.contains(k)) << "not a row: " << std::get<2>(k) << " " << std::get<3>(k);
  EXPECT_EQ(got.size(), want.size());
}

// The checked-in document is what the code makes now.
TEST(OpenAPIDocument, CheckedInDocumentIsCurrent) {
  // Read as text and not through CheckedInDoc(): the comparison is byte for byte, so indentation
  // and key order count as well as the values. Comparing inside EXPECT_TRUE keeps a mismatch from
  // printing both documents in full.
  const std::string checked = ReadFile(std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "openapi.json");
  ASSERT_FALSE(checked.empty()) << "docs/openapi.json is missing: run scripts/openapi";
  EXPECT_TRUE(checked == Pretty(Doc())) << "docs/openapi.json differs from what the code makes: run scripts/openapi";
}

// The standard linter passes it without an error or a warning.
TEST(OpenAPIDocument, LintsClean) {
  // TAVIX_TOOLS names the folder of the installed tools; with it unset the path falls back to
  // /opt/tavix/tools. The linter's folder name holds its version, so moving to another one means
  // changing it here and in WorksOfflineOnTheRunsPorts.
  const char* tools = std::getenv("TAVIX_TOOLS");
  const std::string redocly = fmt::format("{}/redocly-cli-2.83.0/node_modules/.bin/redocly", tools ? tools : "/opt/tavix/tools");
  if (!std::filesystem::exists(redocly)) GTEST_SKIP() << redocly << " is not installed (scripts/setup installs it)";
  // The stream below is a temporary that dies at the end of its statement, which flushes and
  // closes the file before the linter opens it.
  TempDir dir("lint");
  { std::ofstream(dir.path / "openapi.json") << Pretty(Doc()); }
  // Runs inside the temporary folder so that the document is given by its bare name, while the
  // configuration comes from the source tree. Shell captures stdout alone, so "2>&1" is what
  // brings the tool's error text into a failure message.
  ShellRun r = Shell(fmt::format("cd {} && {} lint --config {}/redocly.yaml --format=stylish openapi.json 2>&1", dir.path.string(), redocly,
                            TAVIX_SOURCE_DIR));
  // The exit status is not trusted alone: the text is searched as well, so a reported warning
  // fails the test even when the linter ends with 0. The two spaces are part of the search, so a
  // sentence with "warning" followed by a single space does not match.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("warning  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("error  "), std::string::npos) << r.out;
}

// A record's members, their types and its rules are the body's schema.
struct Inner {
  std::string mode;
};
// The schema is made from the members listed here, not from the struct itself: a member added to
// the struct but not to this list would be absent from the schema.
BOOST_DESCRIBE_STRUCT(Inner, (), (mode))
struct Outer {
  // The members' spellings exercise the naming rule: the expected schema has "name" for Name and
  // "maxCount" for MaxCount.
  std::string Name;
  // An optional is described by the type it holds: the schema says a plain int64 integer and does
  // not add null.
  std::optional<std::int64_t> MaxCount;
  bool Enable = false;
  std::vector<Inner> Items;
  // A leading run of capitals is lowered as one word, up to the capital that starts the next:
  // URLPath becomes "urlPath", not "uRLPath".
  std::string URLPath;
  // The rules are keyed by the JSON names, not the C++ ones: "urlPath" here, although the member
  // is URLPath. `required` fills the schema's "required", `allowed` becomes an "enum" and `about`
  // a "description".
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"name"}, .allowed = {{"urlPath", {"a", "b"}}}, .about = {{"maxCount", "how many"}}};
  }
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Name, MaxCount, Enable, Items, URLPath))

TEST(OpenAPIDocument, RecordSchemaFollowsTheRecord) {
  // For a request record, "required" comes from the rules alone: Enable and Items are not optional
  // in C++ and still may be left out of a body, so the expected list holds just "name".
  const json::object s = pellix::http::router::SchemaOf<Outer>();
  const json::value want = json::parse(R"({"type": "object", "properties": {
      "name": {"type": "string"},
      "maxCount": {"type": "integer", "format": "int64", "description": "how many"},
      "enable": {"type": "boolean"},
      "items": {"type": "array", "items": {"type": "object", "properties": {"mode": {"type": "string"}}}},
      "urlPath": {"type": "string", "enum": ["a", "b"]}},
    "required": ["name"]})");
  // Boost.JSON compares objects without regard to key order but arrays in order, so the properties
  // may come in another order while the values of the "enum" may not.
  EXPECT_EQ(json::value(s), want) << json::serialize(s);
}

// Integers as the standard validator reads them: an unsigned 32-bit value (a folder's mode
// with its high bits, a progress count) passes 2^31, so it is documented as int64, never
// negative; the signed ones keep their width.
TEST(OpenAPIDocument, IntegersAreDocumentedByTheirRange) {
  namespace router = pellix::http::router;
  // The format follows the largest value a type can hold. A uint16_t ends at 65535 and fits int32;
  // a uint32_t reaches 4294967295, past int32's 2147483647, and so needs int64. The unsigned types
  // also get "minimum": 0, which the signed ones do not have.
  const std::vector<std::pair<json::object, std::string>> cases{
      {router::SchemaOf<std::int32_t>(), R"({"type": "integer", "format": "int32"})"},
      {router::SchemaOf<std::int64_t>(), R"({"type": "integer", "format": "int64"})"},
      {router::SchemaOf<std::uint16_t>(), R"({"type": "integer", "minimum": 0, "format": "int32"})"},
      {router::SchemaOf<std::uint32_t>(), R"({"type": "integer", "minimum": 0, "format": "int64"})"},
      {router::SchemaOf<std::uint64_t>(), R"({"type": "integer", "minimum": 0, "format": "int64"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(json::value(got), json::parse(want)) << json::serialize(got);
  // A mode above 2^31 fits; a negative value does not.
  EXPECT_TRUE(Validate(router::SchemaOf<std::uint32_t>(), json::value(std::uint64_t{2147500000}), Doc()));
}

// An answer record: what it writes and its schema agree, keys always there are required,
// an empty optional is left out (not null).
struct PartAnswer {
  // In an answer a plain member is always written, so Id is "required" in the expected schema,
  // while the optional size beside it is not.
  std::string Id;
  std::optional<std::int64_t> size;
};
BOOST_DESCRIBE_STRUCT(PartAnswer, (), (Id, size))
struct WholeAnswer {
  // An empty list is still written, as "parts":[], which is why "parts" can be required.
  std::vector<PartAnswer> parts;
  std::optional<bool> done;
  bool sealed = false;
  std::optional<json::object> extra;
  // `names` maps the name derived from the member to the one that is written: done is sent as
  // "isDone", in the schema and in the answer alike. The designators have to follow the order in
  // which BodyRules declares its fields, or this does not compile.
  static pellix::http::router::BodyRules Rules() { return {.about = {{"sealed", "whether it is sealed"}}, .names = {{"done", "isDone"}}}; }
};
BOOST_DESCRIBE_STRUCT(WholeAnswer, (), (parts, done, sealed, extra))

TEST(OpenAPIDocument, AnswerRecordSchemaFollowsTheRecord) {
  namespace router = pellix::http::router;
  // Unlike RecordSchemaFollowsTheRecord, nothing in the rules says "required" here: the list
  // follows from which members are optional, at the outer level (parts, sealed) and again within
  // each part (id).
  const json::value want = json::parse(R"({"type": "object", "properties": {
      "parts": {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "string"},
                 "size": {"type": "integer", "format": "int64"}}, "required": ["id"]}},
      "isDone": {"type": "boolean"},
      "sealed": {"type": "boolean", "description": "whether it is sealed"},
      "extra": {"type": "object"}},
    "required": ["parts", "sealed"]})");
  const json::object schema = router::AnswerSchemaOf<WholeAnswer>();
  EXPECT_EQ(json::value(schema), want) << json::serialize(schema);
  struct Case {
    const char* name;
    WholeAnswer value;
    const char* text;
  };
  // The two cases are the extremes. A default value writes the two required members alone; in the
  // full one, the part "b" has no size and comes out as {"id":"b"}, without a "size": null.
  const Case cases[] = {
      {"nothing optional", {}, R"({"parts":[],"sealed":false})"},
      {"every member", {{{"a", 3}, {"b", std::nullopt}}, true, true, json::object{{"k", 1}}},
       R"({"parts":[{"id":"a","size":3},{"id":"b"}],"isDone":true,"sealed":true,"extra":{"k":1}})"},
  };
  // Validate needs a document to look references up in. This schema spells its parts out in place
  // and holds no $ref, so empty components are enough.
  json::object doc{{"components", json::object{{"schemas", json::object{}}}}};
  for (const auto& c : cases) {
    const json::value written = router::ToAnswer(c.value);
    // This compares text, so the order of the written members is checked too; the schema
    // comparison above leaves order open.
    EXPECT_EQ(json::serialize(written), c.text) << c.name;
    EXPECT_TRUE(Validate(schema, written, doc)) << c.name;
  }
  // The drive list and detail rows answer their records.
  const auto& paths = Doc().at("paths").as_object();
  // The row must refer to the shared schema by name. The same members written out in place would
  // fail here, even though they would describe the same answers.
  EXPECT_EQ(paths.at("/api/v2/drives").at("get").at("responses").at("200").at("content").at("application/json").at("schema"),
            json::parse(R"({"$ref": "#/components/schemas/DrivesAnswer"})"));
  const auto& drive = Doc().at("components").at("schemas").at("DriveAnswer").as_object();
  // The name is searched with its quotes, so a longer name that contains it does not count.
  EXPECT_NE(json::serialize(drive.at("required")).find("\"storagePoolId\""), std::string::npos);
  // A drive's "worm" may be left out of an answer, so it must not be listed as required.
  EXPECT_EQ(json::serialize(drive.at("required")).find("\"worm\""), std::string::npos);
}

// The records the handlers bind are in the document as they are declared.
// Each row's status is said by one record: a second would silently replace the first.
TEST(OpenAPIDocument, AnswerRecordsSayEachRowsStatusOnce) {
  // Maps family, handler and status to the first record that claims them. try_emplace leaves an
  // existing entry as it is, so `it` still names the earlier record and a failure can report both.
  std::map<std::tuple<std::string, std::string, int>, std::string> seen;
  for (const auto& a : AnswerRecords()) {
    for (const auto& h : a.handlers) {
      auto [it, fresh] = seen.try_emplace({std::string(a.family), std::string(h), a.status}, std::string(a.name));
      EXPECT_TRUE(fresh) << a.family << " " << h << " " << a.status << ": " << it->second << " and " << a.name;
    }
  }
}

// One name in the document's schemas is one schema: a record of another shape under a name
// already given would take that name's place in every row that refers to it.
TEST(OpenAPIDocument, AnswerRecordNamesAreOneSchemaEach) {
  // Holds pointers into the range being looped over. That is enough because they are used inside
  // the loop alone, for which the language keeps the range alive.
  std::map<std::string, const AnswerRecord*> named;
  for (const auto& a : AnswerRecords()) {
    // A record without a name takes no place among the named schemas, so two of them cannot
    // collide.
    if (a.name.empty()) continue;
    auto [it, fresh] = named.try_emplace(std::string(a.name), &a);
    if (fresh) continue;
    // Sharing a name is allowed as long as the schemas are the same. Their texts are compared, so
    // two schemas that differ just in key order also count as different.
    EXPECT_EQ(json::serialize(it->second->schema), json::serialize(a.schema))
        << a.name << " names two schemas: " << it->second->family << " " << it->second->handlers.front() << " and " << a.family
        << " " << a.handlers.front();
  }
}

// Follows three rows and one path from operation to shared schema or parameter. The lookups use
// at(), which throws on a missing key, and GoogleTest reports that as a failure of the test; a
// renamed path or member shows up that way.
TEST(OpenAPIDocument, BoundRecordsAreTheBodies) {
  const auto& paths = Doc().at("paths").as_object();
  const auto& put = paths.at("/api/v1/snapshot-settings/shared/{sharedDriveName}").at("put").as_object();
  const json::value& schema = put.at("requestBody").at("content").at("application/json").at("schema");
  // Searches the schema's text, so the reference counts whether it is the whole schema or sits
  // inside an "allOf".
  EXPECT_NE(json::serialize(schema).find("#/components/schemas/SnapshotSettingReq"), std::string::npos);
  const auto& rec = Doc().at("components").at("schemas").at("SnapshotSettingReq").at("properties").as_object();
  EXPECT_EQ(rec.at("maxSnapshots").at("type"), "integer");
  // The nested record is reached straight through "properties", so it has to be written out in
  // place here; a reference to a component would make this lookup throw.
  EXPECT_EQ(rec.at("schedule").at("properties").at("firstRunTime").at("type"), "string");
  const auto& folder = paths.at("/api/v2/photo-backup/{deviceId}/folder").at("post").as_object();
  EXPECT_NE(json::serialize(folder.at("requestBody")).find("BackupFolderReq"), std::string::npos);
  const auto& exported = paths.at("/api/tavcore/backup/export").at("post").as_object();
  EXPECT_NE(json::serialize(exported.at("requestBody")).find("BackupBody"), std::string::npos);
  // In OpenAPI an empty "security" list lifts the document-wide requirement from one operation. A
  // missing key would mean the opposite, that the requirement is inherited, and at() would then
  // throw.
  EXPECT_EQ(exported.at("security"), json::array{});
  // The in-drive path is described once and referred to.
  const auto& file = paths.at("/api/v2/drives/{driveId}/files/{filePath}").as_object();
  // Looks through the whole path item because a parameter may stand on the path or on each of its
  // operations.
  EXPECT_NE(json::serialize(file).find("#/components/parameters/filePath"), std::string::npos);
}

// A drive that reads locked refuses its files' reads and writes with 423 "E_DRIVE_LOCKED":
// the rows behind the file permission filters and the batch and upload rows say so, and
// rows on no drive's files do not.
TEST(OpenAPIDocument, DriveLockedAnswersAreDocumented) {
  const auto& paths = Doc().at("paths").as_object();
  struct Case {
    const char* path;
    const char* method;
    bool locked;
  };
  // The last two rows are the counterexamples: without them, a document that gave 423 to each
  // operation would pass.
  const Case cases[] = {
      {"/api/v2/drives/{driveId}/files/{filePath}", "post", true},
      {"/api/v2/drives/{driveId}/files/{filePath}", "get", true},
      {"/api/v2/drives/{driveId}/files/{filePath}", "delete", true},
      {"/api/v2/file-batch-operation", "post", true},
      {"/api/v1/files", "post", true},
      {"/api/v2/groups", "get", false},
      {"/api/v2/iscsi/luns", "post", false},
  };
  for (const auto& c : cases) {
    const auto& responses = paths.at(c.path).at(c.method).at("responses").as_object();
    // Compares presence with the flag, so a missing 423 and a surplus one both fail.
    EXPECT_EQ(responses.contains("423"), c.locked) << c.method << " " << c.path;
  }
  const auto& locked = Doc().at("components").at("responses").at("DriveLocked").at("content").at("application/json").as_object();
  // The documented example is held to the documented schema, so the two cannot drift apart.
  EXPECT_TRUE(Validate(locked.at("schema"), locked.at("example"), Doc()));
  // The locked drive's own body is exact; the status's other refusals come in an error body.
  const auto& own = locked.at("schema").at("anyOf").at(0);
  // `own` is the first branch of the "anyOf", so the order of the branches matters to this test.
  // With that branch alone E_OTHER is turned away, while the whole schema takes E_WORM_FILE_LOCKED
  // through another branch.
  EXPECT_TRUE(Validate(own, locked.at("example"), Doc()));
  EXPECT_FALSE(Validate(own, json::parse(R"({"err": {"msg": "x", "code": "E_OTHER"}})"), Doc()));
  EXPECT_TRUE(Validate(locked.at("schema"), json::parse(R"({"err": {"msg": "file is locked", "code": "E_WORM_FILE_LOCKED"}})"), Doc()));
}

// A row's refusals come in the body its handler writes them in: the resumable upload's own
// in plain text (also where a row hands its request to the upload's creation), the legacy
// file rows' file-system refusals with the body null, the others in an error body.
TEST(OpenAPIDocument, RefusalBodiesAreTheRowsOwn) {
  const auto& paths = Doc().at("paths").as_object();
  // The three shapes a refusal can take in the document: a reference to the shared Error response,
  // one to ErrorOrNull, or a response written out in place with a text/plain body.
  enum class Body { kError, kErrorOrNull, kPlainText };
  struct Case {
    const char* path;
    const char* method;
    Body refusal;
  };
  const Case cases[] = {
      {"/api/v1/files", "post", Body::kPlainText},
      {"/api/v1/files/{uploadID}", "patch", Body::kPlainText},
      {"/api/v1/file-sharing/public/uploads", "post", Body::kPlainText},
      {"/api/v1/drives/{driveId}/files/{filePath}/thumbnail", "post", Body::kPlainText},
      {"/api/v2/drives/{driveId}/files/{filePath}/thumbnail", "post", Body::kPlainText},
      {"/api/v1/trash-resources/{urlPath}", "get", Body::kErrorOrNull},
      {"/api/v1/archives", "post", Body::kErrorOrNull},
      {"/api/v2/groups", "get", Body::kError},
      {"/api/v2/drives/{driveId}/files/{filePath}", "get", Body::kError},
  };
  for (const auto& c : cases) {
    const auto& responses = paths.at(c.path).at(c.method).at("responses").as_object();
    // Looks at the range "4XX", the entry that answers for the client errors without a code of
    // their own.
    const auto& refusal = responses.at("4XX").as_object();
    // A response that is a reference has no "content" beside it, so a null pointer here simply
    // means that it is not plain text.
    const auto* content = refusal.if_contains("content");
    const bool plain = content != nullptr && content->as_object().contains("text/plain");
    EXPECT_EQ(plain, c.refusal == Body::kPlainText) << c.method << " " << c.path;
    const auto* ref = refusal.if_contains("$ref");
    // The plain-text rows end here. They hold no reference to compare, and their "5XX" is not
    // looked at.
    if (c.refusal == Body::kPlainText) continue;
    ASSERT_NE(ref, nullptr) << c.method << " " << c.path;
    const char* want = c.refusal == Body::kErrorOrNull ? "#/components/responses/ErrorOrNull" : "#/components/responses/Error";
    EXPECT_EQ(ref->as_string(), want) << c.method << " " << c.path;
    // The server errors must refer to the same shared response as the client errors. at("$ref")
    // throws, and so fails the test, when the "5XX" is written out in place.
    EXPECT_EQ(responses.at("5XX").at("$ref").as_string(), want) << c.method << " " << c.path;
  }
}

// Every body example of the document fits its schema (the walk-through's and the made ones).
TEST(OpenAPIDocument, ExamplesFitTheirSchemas) {
  // Counts the examples that were validated. Without the check at the end, a document with no JSON
  // bodies would pass with nothing tested.
  int seen = 0;
  for (const auto& [path, item] : Doc().at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      const auto* body = op.as_object().if_contains("requestBody");
      if (body == nullptr) continue;
      const auto& content = body->at("content").as_object();
      // A body with no JSON form has nothing to hold to a JSON Schema, so its examples need only
      // be strings.
      if (!content.contains("application/json")) {
        // Bytes as they are: a text example.
        for (const auto& [_, m] : content) EXPECT_TRUE(m.at("example").is_string()) << method << " " << path;
        continue;
      }
      const auto& media = content.at("application/json").as_object();
      // OpenAPI lets a body give a single "example", whose value stands bare, or a map of
      // "examples", where each entry wraps its value in "value". Both forms are gathered so that
      // the check below sees plain values.
      std::vector<json::value> examples;
      if (const auto* e = media.if_contains("example")) examples.push_back(*e);
      if (const auto* es = media.if_contains("examples")) {
        for (const auto& [_, e] : es->as_object()) examples.push_back(e.at("value"));
      }
      EXPECT_FALSE(examples.empty()) << method << " " << path << " has a body and no example";
      for (const auto& e : examples) {
        ++seen;
        // The message after EXPECT_TRUE is evaluated on failure alone, so error() is not called on
        // a status that holds none.
        auto st = Validate(media.at("schema"), e, Doc());
        EXPECT_TRUE(st) << method << " " << path << ": " << st.error().message();
      }
    }
  }
  EXPECT_GT(seen, 0);
}

// The listing of bodies the document leaves undescribed: no schema, or key names only; a
// described body, a GET, a bodiless DELETE and a row said to take no body are not in it; sorted by the handler's folder.
TEST(OpenAPIDocument, ListsUndocumentedBodiesByFolder) {
  // Seven operations, of which three belong in the listing. The two request bodies both have an
  // empty "content" and differ in their description, and the row that takes no body is marked by
  // the "Body: none" line of its own description, so the wording of these texts matters here.
  const json::object doc = json::parse(R"({"paths": {
    "/api/v1/a": {
      "post": {"operationId": "fa.described", "x-route-rows": [{"table": "legacy", "path": "/v1/a"}],
               "requestBody": {"description": "The record R the handler binds.", "content": {}}},
      "put": {"operationId": "fa.bare", "x-route-rows": [{"table": "legacy", "path": "/v1/a"}]},
      "get": {"operationId": "fa.read", "x-route-rows": [{"table": "legacy", "path": "/v1/a"}]},
      "delete": {"operationId": "fa.remove", "x-route-rows": [{"table": "legacy", "path": "/v1/a"}]}},
    "/api/v2/b/{id}": {
      "patch": {"operationId": "fb.keys", "x-route-rows": [{"table": "tree", "path": "/api/v2/b/:id"}],
                "requestBody": {"description": "The keys the handler reads itself; their types are the handler's own checks.",
                                "content": {}}}},
    "/api/v2/d": {
      "post": {"operationId": "fd.bodiless", "x-route-rows": [{"table": "tree", "path": "/api/v2/d"}],
               "description": "Who may call it: anyone.\n\nBody: none: the handler reads no body."}},
    "/api/tavcore/c": {
      "post": {"operationId": "console.c", "x-route-rows": [{"table": "console", "path": "/tavcore/c"}]}}}})")
                                .as_object();
  // The facts are keyed by method and full path with the parameters as the row spells them: ":id"
  // here, where the document's path has "{id}". The legacy row "/v1/a" is found under its mounted
  // path "/api/v1/a".
  Facts facts;
  facts["PUT /api/v1/a"].dir = "src/internal/api/zeta";
  facts["PATCH /api/v2/b/:id"].dir = "src/internal/api/alpha";
  const auto got = UndocumentedBodies(doc, facts);
  // Stops the test on a wrong count, since the lines below index the first three elements.
  ASSERT_EQ(got.size(), 3u);
  // The folders sort as "src/brevane/…", "src/internal/api/alpha", "src/internal/api/zeta", which
  // is the reverse of the order in the document above, so the sorting is really exercised. The
  // console row has no entry in the facts and still gets a folder.
  EXPECT_EQ(got[0].operation_id, "console.c");
  EXPECT_EQ(got[0].dir, "src/brevane/internal/core");
  EXPECT_EQ(got[1].operation_id, "fb.keys");
  EXPECT_EQ(got[1].method, "PATCH");
  // Tells the two reasons for being listed apart: this row has a body schema made of key names,
  // while fa.bare has no request body at all.
  EXPECT_TRUE(got[1].keys_only);
  EXPECT_EQ(got[2].operation_id, "fa.bare");
  EXPECT_EQ(got[2].dir, "src/internal/api/zeta");
  EXPECT_FALSE(got[2].keys_only);
}

// The listing of successes given as JSON of any shape: rows whose handler writes an answer
// record, or whose walk-through step gives the answer's types, are not in it.
TEST(OpenAPIDocument, ListsUntypedAnswersByFolder) {
  const auto untyped = UntypedAnswers(Doc(), SourceFacts());
  // Matches the path as the document writes it, with "{name}" parameters.
  auto listed = [&](std::string_view method, std::string_view path) {
    return std::any_of(untyped.begin(), untyped.end(), [&](const UndocumentedBody& u) { return u.method == method && u.path == path; });
  };
  EXPECT_FALSE(listed("GET", "/api/v2/drives"));
  EXPECT_FALSE(listed("GET", "/api/v2/services/rsync/settings"));
  EXPECT_FALSE(listed("GET", "/api/v2/drives/{driveId}/files/{filePath}/content"));
  EXPECT_FALSE(listed("GET", "/api/v1/users/me"));
  EXPECT_FALSE(listed("GET", "/api/v1/encryption/lock"));
  EXPECT_FALSE(listed("GET", "/api/v2/remote-backup/archives"));
  // The same key as the listing of bodies: folder first, then method, then path. Comparing tied
  // references gives that order without copying the strings.
  EXPECT_TRUE(std::is_sorted(untyped.begin(), untyped.end(), [](const UndocumentedBody& a, const UndocumentedBody& b) {
    return std::tie(a.dir, a.method, a.path) < std::tie(b.dir, b.method, b.path);
  }));
  // Each listed row names the folder of its handler's package.
  for (const auto& u : untyped) EXPECT_TRUE(u.dir.starts_with("src/")) << u.method << " " << u.path << ": " << u.dir;
}

// Every row that takes a POST, PUT or PATCH says what its body is: a schema with types, or
// bytes, or none. A handler that reads a new body by hand without a record shows here.
TEST(OpenAPIDocument, EveryBodyIsDescribed) {
  // ADD_FAILURE does not end the test, so one run names each row that still lacks a description.
  for (const auto& u : UndocumentedBodies(Doc(), SourceFacts())) {
    ADD_FAILURE() << u.method << " " << u.path << " (" << u.operation_id << ", " << u.dir
                                                  << "): " << (u.keys_only ? "only key names" : "no body") << " in the reference";
  }
}

// The facts carry each handler's package folder.
TEST(OpenAPIDocument, FactsNameTheHandlersFolder) {
  auto parsed = ParseFacts(R"({"POST /api/v2/x": {"keys": ["a"], "manager": true, "dir": "src/internal/api/acl"}})");
  // Stops here when the text does not parse, because the next line reads through the result.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->at("POST /api/v2/x").dir, "src/internal/api/acl");
  // What api-doc finds for a row the route table serves.
  EXPECT_EQ(SourceFacts().at("PUT /api/v1/snapshot-settings/shared/{sharedDriveName}").dir, "src/internal/api/snapshots/settings");
}

// A success's schema names no single value: an example's values are examples.
TEST(OpenAPIDocument, SuccessSchemasGiveTypesNotOneAnswersValues) {
  // Covers each kind of "const" an example can leave behind: a string, a number, one in a nested
  // object and a null. They sit inside an "allOf" beside a reference, so the rewriting has to go
  // down through both kinds of nesting.
  const json::value made = GeneralAnswer(json::parse(R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"},
      {"properties": {"data": {"type": "object", "properties": {"name": {"const": "Team"}, "size": {"const": 16},
       "worm": {"type": "object", "properties": {"mode": {"const": "enterprise"}}}, "gone": {"const": null}}, "required": ["name"]}}}]})"));
  // A "const" turns into its type, with the old value kept under "examples": 16 becomes an integer
  // with the example 16. A null becomes type "null" with no example. The reference and the inner
  // "required" stay as they were.
  const json::value want = json::parse(R"({"allOf": [{"$ref": "#/components/schemas/LegacyEnvelope"},
      {"properties": {"data": {"type": "object", "properties": {"name": {"type": "string", "examples": ["Team"]},
       "size": {"type": "integer", "examples": [16]},
       "worm": {"type": "object", "properties": {"mode": {"type": "string", "examples": ["enterprise"]}}}, "gone": {"type": "null"}},
       "required": ["name"]}}}]})");
  EXPECT_EQ(made, want) << json::serialize(made);
  // EnvelopeAnswer adds "required": ["data"] to the second part of the "allOf". That part of
  // `made` had no such list; the one in the input belongs to the object inside "data".
  EXPECT_EQ(EnvelopeAnswer(made).at("allOf").at(1).at("required"), json::array{"data"});

  // In the document: no success answer carries a "const", and every operation says what
  // its success answers.
  const auto& doc = Doc();
  // Tells whether a schema, or a "step…" schema it refers to, holds a "const". The text of such a
  // schema is appended to the text being searched, so the same loop also finds the references
  // inside it. Other shared schemas are not opened. Names already opened are not remembered, so
  // this relies on step schemas not referring to each other in a circle.
  auto mentions_const = [&](const json::value& schema) {
    std::string text = json::serialize(schema);
    for (std::size_t at = text.find("\"$ref\":\"#/components/schemas/"); at != std::string::npos;
         at = text.find("\"$ref\":\"#/components/schemas/", at + 1)) {
      // The name runs from the end of the prefix to the next quote: "#/components/schemas/step3"
      // gives "step3".
      const auto start = at + std::strlen("\"$ref\":\"#/components/schemas/");
      const std::string name = text.substr(start, text.find('"', start) - start);
      if (name.starts_with("step")) text += json::serialize(doc.at("components").at("schemas").at(name));
    }
    // The quotes make this the keyword itself and not a word inside a description.
    return text.find("\"const\"") != std::string::npos;
  };
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      // Set by the first success status found, so an operation that documents nothing but refusals
      // fails after the loop.
      bool success = false;
      for (const auto& [status, answer] : op.at("responses").as_object()) {
        // A websocket's upgrade (101) is its success.
        if (status.empty() || (status[0] != '2' && status != "101")) continue;
        success = true;
        // Searches the whole answer, description included, for the words "not described"; a
        // success that carries them fails.
        EXPECT_EQ(json::serialize(answer).find("not described"), std::string::npos) << method << " " << path;
        const auto* content = answer.as_object().if_contains("content");
        // A success without a body, such as an upgrade, has no schema to look into, but it has
        // already counted as a success.
        if (content == nullptr) continue;
        for (const auto& [media, m] : content->as_object()) {
          if (const auto* schema = m.as_object().if_contains("schema")) {
            EXPECT_FALSE(mentions_const(*schema)) << method << " " << path << " " << status << " " << media;
          }
        }
      }
      EXPECT_TRUE(success) << method << " " << path << " documents no success";
    }
  }
}

// What a generated client needs to send a request as the daemon reads it: the in-drive
// path as a value its client encodes once more, the link token of the guest rows, the batch
// route's action; and the rows that send bytes say that they do.
TEST(OpenAPIDocument, ParametersAreWhatAClientSends) {
  const auto& doc = Doc();
  const auto& file_path = doc.at("components").at("parameters").at("filePath").as_object();
  // The value is the path "/docs/report 1.txt" encoded once. A client that encodes its parameters
  // sends it as "%252Fdocs%252Freport%25201.txt", so the example must not be the bare path.
  EXPECT_EQ(file_path.at("example"), "%2Fdocs%2Freport%201.txt");
  // Finds a parameter of an operation by its name, or gives null when there is none. A parameter
  // given by reference has no "name" and is passed over. The pointer leads into the document that
  // Doc() keeps for the whole run, so it stays valid after the return.
  auto param = [&](const char* path, const char* method, std::string_view name) -> const json::object* {
    const auto& op = doc.at("paths").at(path).at(method).as_object();
    if (!op.contains("parameters")) return nullptr;
    for (const auto& p : op.at("parameters").as_array()) {
      if (p.as_object().contains("name") && p.at("name").as_string() == name) return &p.as_object();
    }
    return nullptr;
  };
  struct Case {
    const char* path;
    const char* method;
    const char* name;
    const char* in;
    bool required;
  };
  // Holds optional parameters as well as required ones: a document that marked them all as
  // required would fail on asyncId and mtime.
  const Case cases[] = {
      {"/api/v1/file-sharing/public/auth", "post", "token", "query", true},
      {"/api/v1/file-sharing/public/files/{resourcePath}", "get", "token", "query", true},
      {"/api/v2/file-batch-operation", "post", "action", "query", true},
      {"/api/v2/file-batch-operation", "post", "asyncId", "query", false},
      {"/api/v2/photo-backup/{deviceId}/query-files", "get", "mtime", "query", false},
  };
  for (const auto& c : cases) {
    const auto* p = param(c.path, c.method, c.name);
    ASSERT_NE(p, nullptr) << c.method << " " << c.path << " " << c.name;
    EXPECT_EQ(p->at("in"), c.in);
    EXPECT_EQ(p->at("required").as_bool(), c.required) << c.path << " " << c.name;
  }
  // The pointer can be followed without a check because the loop above has already asserted that
  // this very parameter exists.
  EXPECT_NE(json::serialize(*param("/api/v2/file-batch-operation", "post", "action")).find("\"lock\""), std::string::npos);
  // The walk-through's URL "…/files/%252Fcontract.txt" is the value "%2Fcontract.txt".
  EXPECT_EQ(DecodeOnce("%252Fdocs%252Fa%2520b.txt"), "%2Fdocs%2Fa%20b.txt");

  // A file's content answers in the file's own type, its parts with 206, a range it does
  // not have with 416.
  const auto& content = doc.at("paths").at("/api/v2/drives/{driveId}/files/{filePath}/content").at("get").at("responses").as_object();
  for (const char* status : {"200", "206"}) EXPECT_TRUE(content.at(status).at("content").as_object().contains("*/*")) << status;
  EXPECT_TRUE(content.at("206").at("headers").as_object().contains("Content-Range"));
  EXPECT_TRUE(content.contains("416"));
  // The kind depends on the method and the handler's name together. "Archive" in a name is not
  // enough: asking for a task's status, listing archives and creating one with a POST give none,
  // while downloadArchive gives an archive.
  EXPECT_EQ(ContentOf("GET", "checkArchiveTaskStatus"), ContentKind::kNone);
  EXPECT_EQ(ContentOf("GET", "ListArchives"), ContentKind::kNone);
  EXPECT_EQ(ContentOf("GET", "PreviewProtectionLock"), ContentKind::kNone);
  // An error list counts as a file whether its handler is named "get…" or "download…".
  EXPECT_EQ(ContentOf("GET", "getACLJobErrorList"), ContentKind::kFile);
  EXPECT_EQ(ContentOf("GET", "downloadPDEncryptionErrList"), ContentKind::kFile);
  EXPECT_EQ(ContentOf("GET", "DownloadOneDriveThumbnail"), ContentKind::kThumbnail);
  EXPECT_EQ(ContentOf("POST", "createArchive"), ContentKind::kNone);
  EXPECT_EQ(ContentOf("GET", "downloadArchive"), ContentKind::kArchive);

  // The ACL rows say what they do to a drive's entries and members.
  const std::string acl(doc.at("paths").at("/api/v2/drives/{driveId}/acl").at("put").at("description").as_string());
  // Looks for short phrases and not the full sentence, so the description may be reworded around
  // them; the phrases themselves have to stay.
  EXPECT_NE(acl.find("complete set"), std::string::npos);
  EXPECT_NE(acl.find("no longer a member"), std::string::npos);
  const std::string migration(doc.at("paths").at("/api/v1/services/acl/migration").at("post").at("description").as_string());
  EXPECT_NE(migration.find("Advanced ACL service (the file service \"acl\""), std::string::npos);
}

// docs/examples/client-tour.ts, the README's tour through a client generated from the
// document, type-checks without a cast; a document that loses what the tour reads fails it.
TEST(OpenAPIClient, TheToursGeneratedClientTypeChecks) {
  // The macro declares the variable and returns from the test when the tool is missing, so it has
  // to stand in the test's own body and not in a helper.
  TAVIX_NEED_NPM_TOOL(tsc, "tsc");
  TAVIX_NEED_NPM_TOOL(generate, "openapi-typescript");
  const auto examples = std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "examples";
  const std::string tour = ReadFile(examples / "client-tour.ts");
  // An empty text would pass the search for casts below with nothing looked at.
  ASSERT_FALSE(tour.empty());
  {
    // No cast: no "as T", no "any", no "x!" that tells the compiler a value is there.
    const std::string code = std::regex_replace(tour, std::regex("//[^\n]*"), "");
    std::smatch m;
    // Three patterns: "as" followed by a type, the word "any", and a "!" straight after a name or
    // a closing bracket. So "x!.id" is found, while "a!=b" is spared by the look-ahead and "!x"
    // has nothing before the mark. Comments were stripped first, so the words may be used in
    // prose.
    EXPECT_FALSE(std::regex_search(code, m, std::regex(R"(\bas\s+[A-Za-z{\[(]|\bany\b|[\w)\]]!(?!=))"))) << "the tour casts: " << m.str();
  }
  // Gives a copy of the document in which `change` has altered one GET answer. Doc() is shared by
  // the whole program and must stay as it was made.
  auto without = [](std::string_view path, std::string_view status, auto change) {
    json::object doc = Doc();
    change(doc.at("paths").at(path).at("get").at("responses").at(status).as_object());
    return doc;
  };
  struct Case {
    const char* name;
    json::object doc;
    bool passes;
  };
  // The first case shows that the tour compiles. The other two each take away types the tour reads
  // and must break it, which shows that the check notices a loss.
  const Case cases[] = {
      {"the document", Doc(), true},
      {"a user's answer that says nothing of its members",
       without("/api/v1/users/{userId}", "200",
               [](json::object& a) { a["content"] = json::object{{"application/json", json::object{{"schema", json::object{}}}}}; }),
       false},
      {"a drive list without its drives' types",
       without("/api/v2/drives", "200", [](json::object& a) { a["content"].as_object()["application/json"].as_object()["schema"] = json::object{{"type", "object"}}; }),
       false},
  };
  for (const auto& c : cases) {
    TempDir dir("client");
    std::filesystem::copy_file(examples / "client-tour.ts", dir.path / "client-tour.ts");
    // As beside it in docs/examples: an ES module.
    std::filesystem::copy_file(examples / "package.json", dir.path / "package.json");
    // The link lets the compiler resolve packages from the installed folder without a copy. When
    // TempDir is removed, remove_all deletes the link and does not follow it into the real folder.
    std::filesystem::create_directory_symlink(examples / "node_modules", dir.path / "node_modules");
    { std::ofstream(dir.path / "openapi.json") << Pretty(c.doc); }
    { std::ofstream(dir.path / "tsconfig.json") << R"({"compilerOptions": {"strict": true, "noEmit": true, "module": "nodenext",
        "moduleResolution": "nodenext", "target": "es2022", "lib": ["es2022", "dom"], "types": []}, "files": ["client-tour.ts"]})"; }
    // The generator must run first, since it writes the api.d.ts that the type check then reads.
    // It is asserted for the broken documents too: a failure here would otherwise pass for the
    // type error that the case expects.
    ShellRun made = Shell(fmt::format("cd {} && {} openapi.json -o api.d.ts 2>&1", dir.path.string(), generate));
    ASSERT_EQ(made.status, 0) << c.name << ": " << made.out;
    ShellRun checked = Shell(fmt::format("cd {} && {} -p . 2>&1", dir.path.string(), tsc));
    EXPECT_EQ(checked.status == 0, c.passes) << c.name << ": " << checked.out;
    if (!c.passes) {
      // A compiler can fail for other reasons, such as its configuration. The error has to name
      // the tour before it counts as the expected failure.
      EXPECT_NE(checked.out.find("client-tour.ts"), std::string::npos) << c.name << ": " << checked.out;
    }
  }
}

// The standard validator (Ajv) that the contract tests send the daemon's answers to:
// a status, a media type or a body the document does not give is a misfit; a correct
// answer with other values than the example's fits.
TEST(OpenAPIClient, TheStandardValidatorTellsMisfits) {
  TAVIX_NEED_NPM_TOOL(tsc, "tsc");  // the same install brings Ajv
  if (Shell("command -v node >/dev/null 2>&1").status != 0) GTEST_SKIP() << "node is not installed";
  struct Case {
    const char* name;
    const char* method;
    const char* operation;
    int status;
    const char* type;
    const char* body;
    const char* misfit;  // empty: fits
  };
  const Case cases[] = {
      {"another drive's detail", "POST", "/api/v1/shared", 201, "application/json",
       R"({"type": "single", "data": {"snapshot": {}, "remoteBackupTasks": [], "security": "none", "id": "1c3e5a7b-2d4f-4a6b-8c9d-0e1f2a3b4c5d", "name": "Projects", "storagePoolId": "p", "status": "active", "members": [], "encryptionStatus": "unencrypted", "encryptionMigrating": false, "nfsIsolated": false, "sambaRecycleEnabled": true, "sambaRecycleStatus": ""}, "err": null})", ""},
      {"a detail without its id", "POST", "/api/v1/shared", 201, "application/json",
       R"({"type": "single", "data": {"snapshot": {}, "remoteBackupTasks": [], "security": "none", "name": "Projects", "storagePoolId": "p", "status": "active", "members": [], "encryptionStatus": "unencrypted", "encryptionMigrating": false, "nfsIsolated": false, "sambaRecycleEnabled": true, "sambaRecycleStatus": ""}, "err": null})", "must have required property 'id'"},
      {"a status the operation does not give", "POST", "/api/v1/shared", 202, "application/json", R"({})",
       "the status is not documented"},
      {"a refusal in an error body", "POST", "/api/v1/shared", 409, "application/json",
       R"({"type": "single", "data": null, "err": {"msg": "name taken"}})", ""},
      {"a file in its own type", "GET", "/api/v2/drives/{driveId}/files/{filePath}/content", 200, "image/jpeg", "bytes", ""},
      {"a drive list as text", "GET", "/api/v2/drives", 200, "text/plain", "drives", "is not documented"},
      {"a drive list whose drive has no type", "GET", "/api/v2/drives", 200, "application/json",
       R"({"drives": [{"id": "1c3e5a7b-2d4f-4a6b-8c9d-0e1f2a3b4c5d"}]})", "must have required property 'type'"},
  };
  TempDir dir("answers");
  json::array answers;
  for (const auto& c : cases) {
    // The same members as ExpectRenderedFit sends. The body travels as a string, which lets bodies
    // that are not JSON, "bytes" and "drives", go through the same list.
    answers.push_back(json::object{{"name", c.name}, {"method", c.method}, {"operation", c.operation}, {"status", c.status},
                                   {"contentType", c.type}, {"body", c.body}});
  }
  { std::ofstream(dir.path / "answers.json") << json::serialize(answers); }
  { std::ofstream(dir.path / "openapi.json") << Pretty(Doc()); }
  // Calls the script directly, because ExpectAjvFits demands exit status 0 and this list holds
  // misfits on purpose.
  ShellRun r = Shell(fmt::format("node {}/scripts/openapi-answers.mjs {} {} 2>&1", TAVIX_SOURCE_DIR, (dir.path / "answers.json").string(),
                                 (dir.path / "openapi.json").string()));
  // Status 1 says that misfits were found, however many: four of the seven cases are meant to be
  // misfits.
  EXPECT_EQ(r.status, 1) << r.out;
  for (const auto& c : cases) {
    // The script's output names a misfit as "<name>:". The search is over the whole text, so a
    // case's name must not be the ending of another one's, or the two could be confused.
    const auto line_at = r.out.find(std::string(c.name) + ":");
    if (std::string_view(c.misfit).empty()) {
      EXPECT_EQ(line_at, std::string::npos) << c.name << " should fit: " << r.out;
    } else {
      ASSERT_NE(line_at, std::string::npos) << c.name << " should not fit: " << r.out;
      // Cuts out this case's own line, so a message that belongs to another case cannot satisfy
      // the check. On a last line without a newline the length comes out very large, and substr
      // simply stops at the end of the text.
      const std::string line = r.out.substr(line_at, r.out.find('\n', line_at) - line_at);
      EXPECT_NE(line.find(c.misfit), std::string::npos) << line;
    }
  }
}

// Answers the models render (not the handlers' records): each fits the record the document
// gives its row, as the standard validator reads it and as our own does.
TEST(OpenAPIRendered, UserDetailsFitTheirRecords) {
  // `full` sets the members that are optional or empty by default and `bare` leaves them alone, so
  // the schema is tried with the most and the least that ToDetail writes. A member wrongly marked
  // as required fails on the bare user.
  model::User full;
  full.id = *tvorm::ParseUuid("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  full.username = full.tavos_username = "una";
  full.first_name = "Una";
  full.full_name = "Una";
  full.email = "una@example.com";
  full.onboard_time = 1780309230;
  full.group_ids = std::vector<model::Uuid>{*tvorm::ParseUuid("26e6e0b2-53fc-4b59-a5a3-01f644778383")};
  full.applied_policy = model::Policy{};
  full.applied_policy->quota = -1;
  full.applied_policy->enable = true;
  full.usage = 4096;
  full.sso_id = "sso-1";
  // The inner braces make one default element, which the next two lines then fill in.
  full.shared_drives = std::vector<model::UserSharedDrive>{{}};
  full.shared_drives->front().name = "Team";
  full.shared_drives->front().role = "editor";
  full.roles = {{.system_key = "owner", .level = 1}};
  full.ad_logon_name = "UNA";
  model::User bare;  // nothing read beyond its row
  std::vector<Rendered> cases;
  // Loops over pointers so that the address tells which of the two users is at hand, for the
  // case's name and for the flag below.
  for (const auto* u : {&full, &bare}) {
    auto detail = u->ToDetail();
    ASSERT_TRUE(detail);
    const std::string which = u == &full ? "a full user" : "a bare user";
    cases.push_back({which + "'s own detail", "GET", "/api/v1/users/me", 200, Single(*detail)});
    cases.push_back({which + " made", "POST", "/api/v1/users", 201, Single(*detail)});
    // The manager's row is tried with one member more than ToDetail gives, true for one user and
    // false for the other. It is set on a separate value, so the other two rows are checked
    // without it.
    json::value managed = *detail;
    managed.as_object()["isInSyncWithZULM"] = u == &full;
    cases.push_back({which + " read by a manager", "GET", "/api/v1/users/{userId}", 200, Single(managed)});
  }
  // Handed over in one call, since Ajv then runs once for the whole list. An ASSERT that fails
  // inside returns from the helper alone, so nothing that depends on it should follow.
  ExpectRenderedFit(Doc(), cases);
}

// Renders a filled and a bare drive with shareddrive::internal::Detail and holds the results to
// three rows: the drive made, the drive read and the list. The bare one shows which members the
// documented record must not require.
TEST(OpenAPIRendered, SharedDriveDetailsFitTheirRecords) {
  model::SharedDrive full;
  full.id = *tvorm::ParseUuid("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a");
  full.name = "Team";
  full.storage_pool_id = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  full.quota = -1;
  full.usage = 4096;
  full.encryption_status = "encrypted";
  full.samba_recycle_enabled = true;
  full.members = std::vector<model::Member>{{}};
  full.members->front().user.username = "una";
  full.members->front().role = "editor";
  full.groups = std::vector<model::SharedDriveGroup>{{}};
  full.groups->front().role = "viewer";
  model::SharedDrive bare;  // nothing read beyond its row
  std::vector<Rendered> cases;
  json::array listed;
  for (const auto* d : {&full, &bare}) {
    auto detail = shareddrive::internal::Detail(*d);
    ASSERT_TRUE(detail) << detail.error().message();
    const std::string which = d == &full ? "a drive with its members, groups and usage" : "a bare drive";
    cases.push_back({which + " made", "POST", "/api/v1/shared", 201, Single(*detail)});
    // The answer to a read has "capabilities" on top of the detail, so it is added to a copy,
    // after the plain detail has gone in as the answer to the creation.
    json::value with = *detail;
    // One drive gets the allowed form with an empty reason and the other the refused form with a
    // code, so the schema meets both.
    const drivesapi::Capabilities can = d == &full ? drivesapi::Capabilities{true, ""} : drivesapi::Capabilities{false, "E_DRIVE_ACL_BUSY"};
    with.as_object()["capabilities"] = can.Object();
    cases.push_back({which + " read", "GET", "/api/v1/shared/{sharedDriveName}", 200, Single(with)});
    // The same values are gathered for the list, which therefore holds a full and a bare drive
    // side by side in one collection.
    listed.push_back(with);
  }
  cases.push_back({"the list", "GET", "/api/v1/shared", 200, Collection(listed)});
  ExpectRenderedFit(Doc(), cases);
}

// Renders a filled and a bare link, with and without the item it points to, and holds them to the
// rows that make, change, read, list and delete links.
TEST(OpenAPIRendered, ShareLinksFitTheirRecords) {
  model::User una;
  una.id = *tvorm::ParseUuid("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  una.username = "una";
  model::FileSharing full;
  full.id = *tvorm::ParseUuid("7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d");
  full.token = "T0kEn";
  full.type = "users-only";
  full.resource_path = "docs";
  full.created_by_user = una;
  full.shared_with_users = {una};
  full.password = "hash";
  full.access_limit = 3;
  full.upload_enabled = true;
  full.max_upload_file_size = 1 << 20;
  full.size_limit_mode = "custom";
  // Left at its defaults but for the type and the creator; the creator is set on both links.
  model::FileSharing bare;  // its creator only
  bare.type = "public";
  bare.created_by_user = una;
  std::vector<Rendered> cases;
  json::array listed;
  for (const auto* l : {&full, &bare}) {
    const std::string which = l == &full ? "a users-only link with a password" : "a bare link";
    auto brief = l->ToBrief();
    ASSERT_TRUE(brief) << brief.error().message();
    // Making and changing a link are documented with the same shape, so one rendering serves both
    // rows.
    cases.push_back({which + " made", "POST", "/api/v1/file-sharing/links", 200, Single(*brief)});
    cases.push_back({which + " changed", "PATCH", "/api/v1/file-sharing/links/{linkId}", 200, Single(*brief)});
    model::FileSharingWithResource with{.link = *l};
    // The item is set for the full link alone, so the bare one also shows what is written when
    // there is no resource.
    if (l == &full) with.resource = model::Resource{};
    auto read = with.ToBrief();
    ASSERT_TRUE(read) << read.error().message();
    cases.push_back({which + " read", "GET", "/api/v1/file-sharing/links/{linkId}", 200, Single(*read)});
    listed.push_back(*read);
  }
  // One collection is checked against three rows, since each of them lists links in this form; a
  // row whose record drifts from the others fails by its own name.
  const json::value list = Collection(listed);
  cases.push_back({"the caller's links", "GET", "/api/v1/file-sharing/links", 200, list});
  cases.push_back({"the links shared with the caller", "GET", "/api/v1/file-sharing/links/me", 200, list});
  cases.push_back({"the links of an item", "GET", "/api/v1/file-sharing/resource-links/{urlPath}", 200, list});
  // A deletion answers with the text "OK" as its "data", not with an object.
  cases.push_back({"a link deleted", "DELETE", "/api/v1/file-sharing/links/{linkId}", 200, Single("OK")});
  ExpectRenderedFit(Doc(), cases);
}

// The browsable page works with no network: the viewer's script is in the page, nothing
// is loaded from elsewhere, telemetry is off, and its servers are the run's.
TEST(OpenAPIPage, WorksOfflineOnTheRunsPorts) {
  const char* tools = std::getenv("TAVIX_TOOLS");
  const std::string redocly = fmt::format("{}/redocly-cli-2.83.0/node_modules/.bin/redocly", tools ? tools : "/opt/tavix/tools");
  if (!std::filesystem::exists(redocly)) GTEST_SKIP() << redocly << " is not installed (scripts/setup installs it)";
  TempDir dir("page");
  const auto page = dir.path / "reference.html";
  // The offset is set for this one command, and the ports expected below, 16680 and 17043, are
  // those of a run with it.
  ShellRun r = Shell(fmt::format("TAVIX_RUN_PORT_OFFSET=600 {}/scripts/openapi --html {} 2>&1", TAVIX_SOURCE_DIR, page.string()));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string html = ReadFile(page);
  // The size is the sign that the viewer's script was put into the page: a page that merely
  // referred to it would stay far below this limit.
  ASSERT_GT(html.size(), 100000u) << "the viewer's script is not in the page";
  static const std::regex outside(R"re(<(script|link|img|iframe)[^>]*\b(src|href)\s*=\s*["']?(https?:)?//)re", std::regex::icase);
  std::smatch m;
  EXPECT_FALSE(std::regex_search(html, m, outside)) << "the page loads " << m.str();
  // Style sheets can load things too, through @import and url(…), which the pattern for tags does
  // not see. A "data:" address carries its content with it and does not match.
  static const std::regex imported(R"re((@import|url\()\s*["']?(https?:)?//)re", std::regex::icase);
  EXPECT_FALSE(std::regex_search(html, m, imported)) << "the page loads " << m.str();
  // The exact text, with no space after the colon, as the setting is written into the page.
  EXPECT_NE(html.find(R"("disableTelemetry":true)"), std::string::npos);
  EXPECT_NE(html.find("http://127.0.0.1:16680"), std::string::npos);
  const json::value beside = json::parse(ReadFile(dir.path / "reference.json"));
  // The order of the servers is part of the check: plain HTTP first, then HTTPS.
  EXPECT_EQ(beside.at("servers").at(0).at("url"), "http://127.0.0.1:16680");
  EXPECT_EQ(beside.at("servers").at(1).at("url"), "https://127.0.0.1:17043");
  // The run's ports may change the servers but not the operations: the paths must equal those of
  // the checked-in document.
  EXPECT_EQ(beside.at("paths"), json::parse(ReadFile(std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "openapi.json")).at("paths"));
}

TEST(OpenAPIValidate, TellsWhatDoesNotFit) {
  // Boost.JSON reads a list of pairs that begin with a string as an object, so this is
  // {"components": {"schemas": {"N": {"type": "integer"}}}}: one named schema for the "$ref" cases
  // to find.
  const json::object doc = {{"components", {{"schemas", {{"N", {{"type", "integer"}}}}}}}};
  struct Case {
    const char* schema;
    const char* value;
    bool fits;
  };
  // Cases at the edges of the rules: 2.0 is an integer because its fraction is zero; "required"
  // asks that a key is there, so {"x": null} fits; a reference to a schema that does not exist is
  // a misfit and not a pass; and 3 fails the "oneOf" because it fits both branches, where exactly
  // one may fit.
  const Case cases[] = {
      {R"({"type": "string"})", R"("a")", true},
      {R"({"type": "string"})", R"(1)", false},
      {R"({"type": "integer"})", R"(2.0)", true},
      {R"({"type": "integer"})", R"(2.5)", false},
      {R"({"const": "Forbidden"})", R"("Forbidden")", true},
      {R"({"const": "Forbidden"})", R"("forbidden")", false},
      {R"({"enum": [1, 2]})", R"(3)", false},
      {R"({"type": "object", "required": ["a"]})", R"({"b": 1})", false},
      {R"({"type": "object", "properties": {"a": {"$ref": "#/components/schemas/N"}}})", R"({"a": "x"})", false},
      {R"({"type": "object", "properties": {"a": {"$ref": "#/components/schemas/N"}}})", R"({"a": 4})", true},
      {R"({"$ref": "#/components/schemas/Missing"})", R"(1)", false},
      {R"({"type": "array", "items": {"type": "boolean"}})", R"([true, 1])", false},
      {R"({"allOf": [{"type": "object"}, {"required": ["x"]}]})", R"({"x": null})", true},
      {R"({"allOf": [{"type": "object"}, {"required": ["x"]}]})", R"({})", false},
      {R"({"anyOf": [{"type": "null"}, {"type": "string"}]})", R"(null)", true},
      {R"({"anyOf": [{"type": "null"}, {"type": "string"}]})", R"(3)", false},
      {R"({"oneOf": [{"type": "integer"}, {"type": "number"}]})", R"(3)", false},
      {R"({"type": "object", "additionalProperties": {"type": "string"}})", R"({"k": 1})", false},
  };
  for (const auto& c : cases) {
    auto st = Validate(json::parse(c.schema), json::parse(c.value), doc);
    // The status is turned into a bool explicitly so that it can be compared with the flag; a
    // failure then prints the schema and the value that disagree.
    EXPECT_EQ(static_cast<bool>(st), c.fits) << c.schema << " / " << c.value;
  }
}

}  // namespace
}  // namespace tavix::api::openapi
