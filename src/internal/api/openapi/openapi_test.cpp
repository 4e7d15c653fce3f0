#include "internal/api/openapi/openapi.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include <boost/describe.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/internal/core/tavcore_api.h"
#include "internal/api/routes/routes.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;

struct ShellRun {
  int status = -1;
  std::string out;
};
ShellRun Shell(const std::string& cmd) {
  ShellRun r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const Facts& SourceFacts() {
  static const Facts facts = [] {
    ShellRun r = Shell(fmt::format("python3 {}/scripts/api-doc --facts", TAVIX_SOURCE_DIR));
    EXPECT_EQ(r.status, 0) << r.out;
    auto parsed = ParseFacts(r.out);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : Facts{};
  }();
  return facts;
}

const json::object& Doc() {
  static const json::object doc = Document(SourceFacts());
  return doc;
}

using RowKey = std::tuple<std::string, std::string, std::string, std::string>;  // table, mount, method, path

// Every row of the three tables is in exactly one operation, and the document holds no other.
TEST(OpenAPIDocument, HoldsEveryRouteRowOnce) {
  std::multiset<RowKey> want;
  for (const auto& r : routes::LegacyRows()) {
    want.insert({"legacy", r.is_public ? "/public/api" : "/api", std::string(r.method), std::string(r.path)});
  }
  for (const auto& r : routes::TreeRows()) want.insert({"tree", "", std::string(r.method), std::string(r.path)});
  for (const auto& r : brevane::core::TavcoreRows()) want.insert({"console", "", std::string(r.method), std::string(r.path)});
  std::multiset<RowKey> got;
  for (const auto& [path, item] : Doc().at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      for (const auto& row : op.at("x-route-rows").as_array()) {
        const auto& o = row.as_object();
        EXPECT_EQ(std::string(o.at("method").as_string()), [&] {
          std::string m(method);
          for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return m;
        }()) << path;
        const auto* mount = o.if_contains("mount");
        got.insert({std::string(o.at("table").as_string()), mount ? std::string(mount->as_string()) : "",
                    std::string(o.at("method").as_string()), std::string(o.at("path").as_string())});
      }
    }
  }
  for (const auto& k : want) {
    EXPECT_EQ(got.count(k), want.count(k)) << "row " << std::get<0>(k) << " " << std::get<2>(k) << " " << std::get<1>(k)
                                           << std::get<3>(k);
  }
  for (const auto& k : got) EXPECT_TRUE(want.contains(k)) << "not a row: " << std::get<2>(k) << " " << std::get<3>(k);
  EXPECT_EQ(got.size(), want.size());
}

// The checked-in document is what the code makes now.
TEST(OpenAPIDocument, CheckedInDocumentIsCurrent) {
  const std::string checked = ReadFile(std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "openapi.json");
  ASSERT_FALSE(checked.empty()) << "docs/openapi.json is missing: run scripts/openapi";
  EXPECT_TRUE(checked == Pretty(Doc())) << "docs/openapi.json differs from what the code makes: run scripts/openapi";
}

// The standard linter passes it without an error or a warning.
TEST(OpenAPIDocument, LintsClean) {
  const char* tools = std::getenv("TAVIX_TOOLS");
  const std::string redocly = fmt::format("{}/redocly-cli-2.83.0/node_modules/.bin/redocly", tools ? tools : "/opt/tavix/tools");
  if (!std::filesystem::exists(redocly)) GTEST_SKIP() << redocly << " is not installed (scripts/setup installs it)";
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("openapi-lint-{}", ::getpid());
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "openapi.json") << Pretty(Doc()); }
  ShellRun r = Shell(fmt::format("cd {} && {} lint --config {}/redocly.yaml --format=stylish openapi.json 2>&1", dir.string(), redocly,
                            TAVIX_SOURCE_DIR));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("warning  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("error  "), std::string::npos) << r.out;
}

// A record's members, their types and its rules are the body's schema.
struct Inner {
  std::string mode;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (mode))
struct Outer {
  std::string Name;
  std::optional<std::int64_t> MaxCount;
  bool Enable = false;
  std::vector<Inner> Items;
  std::string URLPath;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"name"}, .allowed = {{"urlPath", {"a", "b"}}}, .about = {{"maxCount", "how many"}}};
  }
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Name, MaxCount, Enable, Items, URLPath))

TEST(OpenAPIDocument, RecordSchemaFollowsTheRecord) {
  const json::object s = pellix::http::router::SchemaOf<Outer>();
  const json::value want = json::parse(R"({"type": "object", "properties": {
      "name": {"type": "string"},
      "maxCount": {"type": "integer", "format": "int64", "description": "how many"},
      "enable": {"type": "boolean"},
      "items": {"type": "array", "items": {"type": "object", "properties": {"mode": {"type": "string"}}}},
      "urlPath": {"type": "string", "enum": ["a", "b"]}},
    "required": ["name"]})");
  EXPECT_EQ(json::value(s), want) << json::serialize(s);
}

// The records the handlers bind are in the document as they are declared.
TEST(OpenAPIDocument, BoundRecordsAreTheBodies) {
  const auto& paths = Doc().at("paths").as_object();
  const auto& put = paths.at("/api/v1/snapshot-settings/shared/{sharedDriveName}").at("put").as_object();
  const json::value& schema = put.at("requestBody").at("content").at("application/json").at("schema");
  EXPECT_NE(json::serialize(schema).find("#/components/schemas/SnapshotSettingReq"), std::string::npos);
  const auto& rec = Doc().at("components").at("schemas").at("SnapshotSettingReq").at("properties").as_object();
  EXPECT_EQ(rec.at("maxSnapshots").at("type"), "integer");
  EXPECT_EQ(rec.at("schedule").at("properties").at("firstRunTime").at("type"), "string");
  const auto& folder = paths.at("/api/v2/photo-backup/{deviceId}/folder").at("post").as_object();
  EXPECT_NE(json::serialize(folder.at("requestBody")).find("BackupFolderReq"), std::string::npos);
  const auto& exported = paths.at("/api/tavcore/backup/export").at("post").as_object();
  EXPECT_NE(json::serialize(exported.at("requestBody")).find("BackupBody"), std::string::npos);
  EXPECT_EQ(exported.at("security"), json::array{});
  // The in-drive path is described once and referred to.
  const auto& file = paths.at("/api/v2/drives/{driveId}/files/{filePath}").as_object();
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
    EXPECT_EQ(responses.contains("423"), c.locked) << c.method << " " << c.path;
  }
  const auto& locked = Doc().at("components").at("responses").at("DriveLocked").at("content").at("application/json").as_object();
  EXPECT_TRUE(Validate(locked.at("schema"), locked.at("example"), Doc()));
  EXPECT_FALSE(Validate(locked.at("schema"), json::parse(R"({"err": {"msg": "x", "code": "E_OTHER"}})"), Doc()));
}

// Every body example of the document fits its schema (the walk-through's and the made ones).
TEST(OpenAPIDocument, ExamplesFitTheirSchemas) {
  int seen = 0;
  for (const auto& [path, item] : Doc().at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      const auto* body = op.as_object().if_contains("requestBody");
      if (body == nullptr) continue;
      const auto& content = body->at("content").as_object();
      if (!content.contains("application/json")) {
        // Bytes as they are: a text example.
        for (const auto& [_, m] : content) EXPECT_TRUE(m.at("example").is_string()) << method << " " << path;
        continue;
      }
      const auto& media = content.at("application/json").as_object();
      std::vector<json::value> examples;
      if (const auto* e = media.if_contains("example")) examples.push_back(*e);
      if (const auto* es = media.if_contains("examples")) {
        for (const auto& [_, e] : es->as_object()) examples.push_back(e.at("value"));
      }
      EXPECT_FALSE(examples.empty()) << method << " " << path << " has a body and no example";
      for (const auto& e : examples) {
        ++seen;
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
  Facts facts;
  facts["PUT /api/v1/a"].dir = "src/internal/api/zeta";
  facts["PATCH /api/v2/b/:id"].dir = "src/internal/api/alpha";
  const auto got = UndocumentedBodies(doc, facts);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].operation_id, "console.c");
  EXPECT_EQ(got[0].dir, "src/brevane/internal/core");
  EXPECT_EQ(got[1].operation_id, "fb.keys");
  EXPECT_EQ(got[1].method, "PATCH");
  EXPECT_TRUE(got[1].keys_only);
  EXPECT_EQ(got[2].operation_id, "fa.bare");
  EXPECT_EQ(got[2].dir, "src/internal/api/zeta");
  EXPECT_FALSE(got[2].keys_only);
}

// Every row that takes a POST, PUT or PATCH says what its body is: a schema with types, or
// bytes, or none. A handler that reads a new body by hand without a record shows here.
TEST(OpenAPIDocument, EveryBodyIsDescribed) {
  for (const auto& u : UndocumentedBodies(Doc(), SourceFacts())) {
    ADD_FAILURE() << u.method << " " << u.path << " (" << u.operation_id << ", " << u.dir
                                                  << "): " << (u.keys_only ? "only key names" : "no body") << " in the reference";
  }
}

// The facts carry each handler's package folder.
TEST(OpenAPIDocument, FactsNameTheHandlersFolder) {
  auto parsed = ParseFacts(R"({"POST /api/v2/x": {"keys": ["a"], "manager": true, "dir": "src/internal/api/acl"}})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->at("POST /api/v2/x").dir, "src/internal/api/acl");
  // What api-doc finds for a row the route table serves.
  EXPECT_EQ(SourceFacts().at("PUT /api/v1/snapshot-settings/shared/{sharedDriveName}").dir, "src/internal/api/snapshots/settings");
}

TEST(OpenAPIValidate, TellsWhatDoesNotFit) {
  const json::object doc = {{"components", {{"schemas", {{"N", {{"type", "integer"}}}}}}}};
  struct Case {
    const char* schema;
    const char* value;
    bool fits;
  };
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
    EXPECT_EQ(static_cast<bool>(st), c.fits) << c.schema << " / " << c.value;
  }
}

}  // namespace
}  // namespace tavix::api::openapi
