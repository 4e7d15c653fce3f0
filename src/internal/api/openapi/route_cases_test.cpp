// The route case files (request/answer blocks the route tests serve, see apitest.h) against
// the checked-in API document: every answer a case expects must be one the document
// promises for its operation — the status documented, the body fitting its schema, as our
// validator and the standard one (Ajv) read it. The route tests hold the daemon's answers
// to the cases, so this holds the daemon's answers to the document.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/api/openapi/fit_testing.h"
#include "internal/api/openapi/openapi.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using fit_testing::CheckedInDoc;
using fit_testing::ReadFile;
using fit_testing::SourceDir;

// An operation's path as a pattern of the concrete paths it serves. A parameter is one
// segment, but where a row of the operation takes the rest of the path ("*name" or
// "{name:.*}"), that parameter takes it too.
struct Operation {
  std::string path;
  std::string method;  // lower case, as the document keys it
  std::regex pattern;
  int literal = 0;  // characters outside parameters: the more, the more specific
};

std::vector<Operation> Operations(const json::object& doc) {
  std::vector<Operation> out;
  static const std::regex param(R"(\{([^}/]+)\})");
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      if (!op.is_object() || !op.as_object().contains("responses")) continue;
      std::vector<std::string> rest;  // parameters that take the rest of the path
      if (const auto* rows = op.as_object().if_contains("x-route-rows")) {
        for (const auto& row : rows->as_array()) {
          const std::string rp(row.as_object().at("path").as_string());
          static const std::regex star(R"(\*([A-Za-z0-9_]+)|\{([A-Za-z0-9_]+):\.\*\})");
          for (auto it = std::sregex_iterator(rp.begin(), rp.end(), star); it != std::sregex_iterator(); ++it) {
            rest.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
          }
        }
      }
      std::string re = "^";
      int literal = 0;
      std::size_t at = 0;
      const std::string p(path);
      for (auto it = std::sregex_iterator(p.begin(), p.end(), param); it != std::sregex_iterator(); ++it) {
        const std::string lit = p.substr(at, static_cast<std::size_t>(it->position()) - at);
        literal += static_cast<int>(lit.size());
        re += std::regex_replace(lit, std::regex(R"([.^$|()\[\]*+?\\])"), R"(\$&)");
        re += std::find(rest.begin(), rest.end(), (*it)[1].str()) != rest.end() ? "(.*)" : "([^/]+)";
        at = static_cast<std::size_t>(it->position() + it->length());
      }
      const std::string tail = p.substr(at);
      literal += static_cast<int>(tail.size());
      re += std::regex_replace(tail, std::regex(R"([.^$|()\[\]*+?\\])"), R"(\$&)") + "/?$";
      out.push_back({p, std::string(method), std::regex(re), literal});
    }
  }
  return out;
}

const Operation* Find(const std::vector<Operation>& ops, const std::string& method, const std::string& target) {
  std::string m = method;
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string path = target.substr(0, target.find('?'));
  const Operation* best = nullptr;
  for (const auto& op : ops) {
    if (op.method != m || !std::regex_match(path, op.pattern)) continue;
    if (best == nullptr || op.literal > best->literal) best = &op;
  }
  return best;
}

struct Expected {
  std::string where;
  const Operation* op;
  int status;
  std::optional<json::value> body;
};

// Every case of every route case file under src/internal/api, with the test's values of
// its "{{name}}"s made fixed (the document cannot tell one user's id from another's).
std::vector<Expected> ExpectedAnswers(const std::vector<Operation>& ops, std::vector<std::string>& unparsed) {
  std::vector<Expected> out;
  const fs::path api = SourceDir() / "src" / "internal" / "api";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(api)) {
    if (!e.is_regular_file() || e.path().extension() != ".txt") continue;
    if (e.path().string().find("/testdata/") == std::string::npos) continue;
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // A name standing for a whole JSON text is an id; one inside a longer text or unquoted
  // (a number of the test's) is 1.
  static const std::regex quoted(R"("\{\{[A-Za-z0-9_]+\}\}")");
  static const std::regex var(R"(\{\{[A-Za-z0-9_]+\}\})");
  for (const auto& f : files) {
    const std::string raw = ReadFile(f);
    if (raw.find("\n---\n") == std::string::npos) continue;  // not a file of cases
    const std::string text = std::regex_replace(std::regex_replace(raw, quoted, "\"5e1f0c0e-0000-4000-8000-00000000cafe\""), var, "1");
    const std::string name = fs::relative(f, api).string();
    auto cases = apitest::Parse(name, text, {});
    if (!cases) {
      unparsed.push_back(cases.error().message());
      continue;
    }
    for (const auto& c : *cases) {
      const Operation* op = Find(ops, c.method, c.target);
      if (op == nullptr) continue;  // a path no row serves: the case shows the router's own answer
      out.push_back({fmt::format("{}:{} ({} {})", c.file, c.line, c.method, c.target), op, c.status, c.json});
    }
  }
  return out;
}

TEST(OpenAPIDocument, RouteCasesFitTheDocument) {
  const auto& doc = CheckedInDoc();
  const auto ops = Operations(doc);
  std::vector<std::string> unparsed;
  const auto expected = ExpectedAnswers(ops, unparsed);
  ASSERT_FALSE(expected.empty()) << "no route case found under src/internal/api";
  json::array answers;
  for (const auto& e : expected) {
    const auto& responses = doc.at("paths").at(e.op->path).at(e.op->method).at("responses").as_object();
    const std::string code = std::to_string(e.status);
    const json::value* response = nullptr;
    for (const std::string& k : {code, code.substr(0, 1) + "XX", std::string("default")}) {
      if ((response = responses.if_contains(k)) != nullptr) break;
    }
    if (response == nullptr) {
      ADD_FAILURE() << e.where << ": " << e.status << " is not documented for " << e.op->method << " " << e.op->path;
      continue;
    }
    if (!e.body) continue;
    const json::value* resolved = response;
    if (const auto* ref = response->as_object().if_contains("$ref")) {
      const std::string r(ref->as_string());
      resolved = &doc.at("components").at("responses").at(r.substr(r.rfind('/') + 1));
    }
    const auto* content = resolved->as_object().if_contains("content");
    const json::value* schema = nullptr;
    if (content != nullptr) {
      if (const auto* media = content->as_object().if_contains("application/json")) schema = media->as_object().if_contains("schema");
    }
    if (content == nullptr) {
      ADD_FAILURE() << e.where << ": expects a JSON answer where the document says the status has no body";
      continue;
    }
    if (schema == nullptr) continue;  // bytes of the file's own type, not JSON
    auto fits = Validate(*schema, *e.body, doc);
    EXPECT_TRUE(fits) << e.where << ": " << (fits ? "" : fits.error().message()) << "\n" << json::serialize(*e.body);
    answers.push_back(json::object{{"name", e.where}, {"method", e.op->method}, {"operation", e.op->path}, {"status", e.status},
                                   {"contentType", "application/json"}, {"body", json::serialize(*e.body)}});
  }
  for (const auto& u : unparsed) ADD_FAILURE() << "a route case file that does not parse: " << u;

  // The same answers through the standard validator, where scripts/setup installed it.
  fit_testing::ExpectAjvFits(answers, SourceDir() / "docs" / "openapi.json");
}

}  // namespace
}  // namespace tavix::api::openapi
