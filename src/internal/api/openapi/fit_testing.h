// What the document's tests share: a shell command's status and output, the document the
// code makes and the checked-in one, the legacy envelopes, and the check that answers fit
// the schemas the document gives their rows, by our validator (Validate) and by the
// standard one (Ajv, scripts/openapi-answers.mjs). Only the test program includes it (it
// needs TAVIX_SOURCE_DIR, which the folder's CMakeLists.txt gives that program alone).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/api/openapi/openapi.h"
#include "pellix/http/responses/responses.h"

namespace tavix::api::openapi::fit_testing {

namespace json = boost::json;

inline std::filesystem::path SourceDir() { return TAVIX_SOURCE_DIR; }

// A shell command's exit status (-1 when it did not exit) and what it wrote to stdout.
struct ShellRun {
  int status = -1;
  std::string out;
};
inline ShellRun Shell(const std::string& cmd) {
  ShellRun r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file's text; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source's facts, as scripts/api-doc reads them (once a test program).
inline const Facts& SourceFacts() {
  static const Facts facts = [] {
    ShellRun r = Shell(fmt::format("python3 {}/scripts/api-doc --facts", SourceDir().string()));
    EXPECT_EQ(r.status, 0) << r.out;
    auto parsed = ParseFacts(r.out);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : Facts{};
  }();
  return facts;
}

// The document the code makes now.
inline const json::object& Doc() {
  static const json::object doc = Document(SourceFacts());
  return doc;
}

// The checked-in docs/openapi.json (OpenAPIDocument.CheckedInDocumentIsCurrent holds it to
// the code).
inline const json::object& CheckedInDoc() {
  static const json::object doc = [] {
    const std::string text = ReadFile(SourceDir() / "docs" / "openapi.json");
    EXPECT_FALSE(text.empty()) << "docs/openapi.json is missing: run scripts/openapi";
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    EXPECT_TRUE(!ec && v.is_object()) << "docs/openapi.json is not a JSON object: " << ec.message();
    return v.is_object() ? std::move(v.as_object()) : json::object{};
  }();
  return doc;
}

// The npm tools scripts/setup installs from docs/examples' lock file. Missing, a test that
// needs them is skipped on a developer's machine and fails in CI, which installs them.
inline std::string NpmTool(std::string_view name) {
  const auto path = SourceDir() / "docs" / "examples" / "node_modules" / ".bin" / std::string(name);
  return std::filesystem::exists(path) ? path.string() : "";
}
#define TAVIX_NEED_NPM_TOOL(var, name)                                                                       \
  const std::string var = ::tavix::api::openapi::fit_testing::NpmTool(name);                                 \
  if (var.empty()) {                                                                                         \
    if (std::getenv("CI") != nullptr) {                                                                      \
      FAIL() << name << " is not installed: scripts/setup installs it";                                      \
    }                                                                                                        \
    GTEST_SKIP() << name << " is not installed (scripts/setup installs it from docs/examples' lock file)"; \
  }

// A fresh folder of the test's own, gone with it.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(std::string_view what)
      : path(std::filesystem::temp_directory_path() / fmt::format("openapi-{}-{}", what, ::getpid())) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// `data` in the legacy envelope of a single answer, {"err": null, "type": "single", "data": …}.
inline json::value Single(json::value data) {
  return pellix::http::responses::ToJSON(pellix::http::responses::NewSingleArbitraryResponse(std::move(data)));
}
// `data` in the legacy envelope of a collection, with its total.
inline json::value Collection(json::array data) {
  return pellix::http::responses::ToJSON(pellix::http::responses::NewCollectionArbitraryResponse(std::move(data)));
}

// The answers (as scripts/openapi-answers.mjs reads them) fit the document at `document`
// by the standard validator (Ajv). Without node or Ajv the check is skipped, but in CI
// (which installs them) that fails.
inline void ExpectAjvFits(const json::array& answers, const std::filesystem::path& document) {
  const auto modules = SourceDir() / "docs" / "examples" / "node_modules";
  if (Shell("command -v node >/dev/null 2>&1").status != 0 || !std::filesystem::exists(modules / "ajv") ||
      !std::filesystem::exists(modules / "ajv-formats")) {
    if (std::getenv("CI") != nullptr) FAIL() << "node or Ajv is not installed: scripts/setup installs them";
    GTEST_SKIP() << "node or Ajv is not installed (scripts/setup installs them): only our validator's word";
  }
  TempDir dir("ajv");
  { std::ofstream(dir.path / "answers.json") << json::serialize(answers); }
  ShellRun r = Shell(fmt::format("node {}/scripts/openapi-answers.mjs {} {} 2>&1", SourceDir().string(),
                                 (dir.path / "answers.json").string(), document.string()));
  EXPECT_EQ(r.status, 0) << r.out;
}

// An answer: its name in a failure, its row (method and the document's path), its status and
// its JSON body.
struct Rendered {
  std::string name, method, operation;
  int status;
  json::value body;
};

// Each answer fits the schema `doc` gives its operation's status (the code's own answer, else
// its range's, "2XX", a shared answer by its reference), by our validator and then, all at
// once, by Ajv. Without node or Ajv the standard validator's half is skipped, but in CI (which
// installs them) that fails.
inline void ExpectRenderedFit(const json::object& doc, const std::vector<Rendered>& cases) {
  json::array answers;
  for (const auto& c : cases) {
    std::string m = c.method;
    for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto* path = doc.at("paths").as_object().if_contains(c.operation);
    ASSERT_NE(path, nullptr) << c.name << ": " << c.operation << " is not in the document";
    const auto* op = path->as_object().if_contains(m);
    ASSERT_NE(op, nullptr) << c.name << ": " << c.method << " " << c.operation << " is not in the document";
    const auto& responses = op->at("responses").as_object();
    const std::string code = std::to_string(c.status);
    const json::value* response = responses.if_contains(code);
    if (response == nullptr) response = responses.if_contains(code.substr(0, 1) + "XX");
    ASSERT_NE(response, nullptr) << c.name << ": status " << code << " is not documented";
    if (const auto* ref = response->as_object().if_contains("$ref")) {
      const std::string r(ref->as_string());
      response = doc.at("components").at("responses").as_object().if_contains(r.substr(r.rfind('/') + 1));
      ASSERT_NE(response, nullptr) << c.name << ": " << r << " is not in the document";
    }
    const auto* content = response->as_object().if_contains("content");
    ASSERT_NE(content, nullptr) << c.name << ": the document gives " << c.status << " no body";
    const auto* media = content->as_object().if_contains("application/json");
    ASSERT_NE(media, nullptr) << c.name << ": the document gives " << c.status << " no JSON body";
    auto fits = Validate(media->at("schema"), c.body, doc);
    EXPECT_TRUE(fits) << c.name << ": " << (fits ? "" : fits.error().message()) << "\n" << json::serialize(c.body);
    answers.push_back(json::object{{"name", c.name},
                                   {"method", c.method},
                                   {"operation", c.operation},
                                   {"status", c.status},
                                   {"contentType", "application/json"},
                                   {"body", json::serialize(c.body)}});
  }
  TempDir dir("rendered");
  { std::ofstream(dir.path / "openapi.json") << Pretty(doc); }
  ExpectAjvFits(answers, dir.path / "openapi.json");
}

}  // namespace tavix::api::openapi::fit_testing
