// The OpenAPI document's walk-through sent to the built daemon: each request of
// "x-walkthrough", in order, gets the documented status and an answer that fits the
// documented response schema. Every answer is then judged by a standard JSON Schema
// validator (Ajv, scripts/openapi-answers.mjs): its status, its media type and its body
// must be what the document says.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "internal/api/openapi/openapi.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/unseal.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;

// The value at a JSON pointer whose segments may be "[name=value]": the first element of
// a list whose member "name" is the text "value".
const json::value* Pick(const json::value& root, std::string_view pointer) {
  const json::value* at = &root;
  std::size_t i = 1;
  while (at != nullptr && i <= pointer.size()) {
    std::size_t next = pointer.find('/', i);
    if (next == std::string_view::npos) next = pointer.size();
    const std::string part(pointer.substr(i, next - i));
    i = next + 1;
    if (part.size() > 2 && part.front() == '[' && part.back() == ']') {
      const auto eq = part.find('=');
      const std::string key = part.substr(1, eq - 1), want = part.substr(eq + 1, part.size() - eq - 2);
      const json::value* found = nullptr;
      if (const auto* list = at->if_array()) {
        for (const auto& e : *list) {
          const auto* o = e.if_object();
          const auto* k = o ? o->if_contains(key) : nullptr;
          if (k != nullptr && k->is_string() && k->as_string() == want) {
            found = &e;
            break;
          }
        }
      }
      at = found;
    } else if (const auto* o = at->if_object()) {
      at = o->if_contains(part);
    } else if (const auto* a = at->if_array()) {
      const std::size_t n = std::strtoul(part.c_str(), nullptr, 10);
      at = n < a->size() ? &(*a)[n] : nullptr;
    } else {
      at = nullptr;
    }
  }
  return at;
}

// An answer of the daemon, as the standard validator reads it.
json::object AnswerOf(std::string_view name, std::string_view method, std::string_view operation,
                    const pellix::http::httptest::ClientResponse& r) {
  return {{"name", name}, {"method", method}, {"operation", operation}, {"status", static_cast<int>(r.status)},
          {"contentType", r.headers.Get("Content-Type")}, {"body", r.body}};
}

// The answers judged by the standard validator against the checked-in document. The
// validator comes from scripts/setup's npm install: missing, the judgement is skipped on a
// developer's machine and fails in CI.
void JudgeAnswers(const json::array& answers, const std::filesystem::path& dir) {
  const auto ajv = std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "examples" / "node_modules" / "ajv";
  if (!std::filesystem::exists(ajv) || std::system("command -v node >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) {
      ADD_FAILURE() << "node or Ajv is missing: scripts/setup installs them";
    } else {
      GTEST_SKIP() << "node or Ajv is missing (scripts/setup installs them): the answers were not judged";
    }
    return;
  }
  ASSERT_FALSE(answers.empty());
  const auto file = dir / "answers.json";
  { std::ofstream(file) << json::serialize(answers); }
  const std::string cmd =
      fmt::format("node {}/scripts/openapi-answers.mjs {} {}/docs/openapi.json 2>&1", TAVIX_SOURCE_DIR, file.string(), TAVIX_SOURCE_DIR);
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int st = ::pclose(f);
  EXPECT_EQ(st, 0) << "the standard validator finds answers that do not fit the document:\n" << out;
}

// A path parameter's value as a generated client sends it: encoded once as one segment.
std::string EncodeSegment(std::string_view v) {
  std::string out;
  for (const char ch : v) {
    const auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || std::string_view("-_.!~*'()").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

class OpenAPIContractE2E : public e2e::DrivesE2E {
 protected:
  OpenAPIContractE2E() : DrivesE2E("e2e_openapi_contract") {}

  // Every answer the test got, for the standard validator.
  json::array answers_;

  // As in the local run, the console's exchange folder lies in its sandbox, where the
  // configuration service writes its part of an export.
  void Configure(boost::json::object& config) override {
    exchange_ = std::filesystem::path(sim_->sandbox()) / "exchange";
    config["tavcore"].as_object()["exchangeRoot"] = exchange_.string();
  }
  std::filesystem::path exchange_;

  // Sends the walk-through's steps for `console` ("" the plain one) in order; each must get
  // its documented answer. `replace` holds this console's values for the examples' ones.
  void Walk(const json::object& doc, std::string_view console, std::vector<std::pair<std::string, std::string>> replace) {
    auto fill = [&](std::string text) {
      for (const auto& [from, to] : replace) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    int sent = 0;
    for (const auto& v : doc.at("x-walkthrough").as_array()) {
      const auto& step = v.as_object();
      const auto* on = step.if_contains("console");
      if ((on != nullptr ? std::string_view(on->as_string()) : std::string_view()) != console) continue;
      ++sent;
      const std::string name(step.at("name").as_string());
      const std::string method(step.at("method").as_string());
      const std::string path(step.at("path").as_string());
      const std::string caller(step.at("caller").as_string());
      const int status = static_cast<int>(step.at("status").to_number<std::int64_t>());
      SCOPED_TRACE(fmt::format("{}: {} {} as {}", name, method, path, caller));
      std::string m = method;
      for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto& op = doc.at("paths").at(step.at("operation").as_string()).at(m).as_object();
      const auto* documented = op.at("responses").as_object().if_contains(std::to_string(status));
      ASSERT_TRUE(documented != nullptr) << "no documented answer " << status;

      // One request and what does not fit in its answer (empty: all fits); the values the
      // step captures go to `captured`.
      std::vector<std::pair<std::string, std::string>> captured;
      json::object last;
      auto attempt = [&]() -> std::string {
        captured.clear();
        pellix::http::httptest::ClientOptions o;
        bool typed = false;
        if (const auto* headers = step.if_contains("headers")) {
          for (const auto& [k, hv] : headers->as_object()) {
            o.headers.push_back({std::string(k), fill(std::string(hv.as_string()))});
            typed = typed || k == "Content-Type";
          }
        }
        if (!typed) o.headers.push_back({"Content-Type", "application/json"});
        if (caller == "manager") o.headers.push_back({"X-UserId", e2e::kMona});
        if (caller == "user") o.headers.push_back({"X-UserId", e2e::kUna});
        if (caller == "owner") o.headers.push_back({"X-UserId", e2e::kOwner});
        if (const auto* body = step.if_contains("body")) o.body = fill(json::serialize(*body));
        if (const auto* raw = step.if_contains("raw")) o.body = std::string(raw->as_string());
        auto r = pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}{}", http_port_, fill(path)), o);
        if (!r) return r.error().message();
        last = AnswerOf(name, method, std::string(step.at("operation").as_string()), *r);
        if (static_cast<int>(r->status) != status) return fmt::format("status {}, not {}: {}", r->status, status, r->body);
        if (const auto* want = step.if_contains("answerHeaders")) {
          for (const auto& [k, hv] : want->as_object()) {
            const std::string expected = fill(std::string(hv.as_string()));
            if (r->headers.Get(k) != expected) return fmt::format("{} is {:?}, not {:?}", std::string_view(k), r->headers.Get(k), expected);
            const auto* hs = documented->as_object().if_contains("headers");
            if (hs == nullptr || !hs->as_object().contains(k)) return fmt::format("the header {} is not documented", std::string_view(k));
          }
        }
        boost::system::error_code ec;
        json::value answer;
        if (const auto* media = step.if_contains("media")) {
          // An answer that is not JSON: its exact text, where the step gives one.
          const std::string text(step.at("text").as_string());
          if (!text.empty()) {
            if (r->body != text) return fmt::format("the answer is {:?}, not {:?}", r->body, text);
            const auto* content = documented->as_object().if_contains("content");
            const std::string type(media->as_string());
            const bool documented_type = content != nullptr && (content->as_object().contains(type) ||
                                                                content->as_object().contains(type.substr(0, type.find('/')) + "/*") ||
                                                                content->as_object().contains("*/*"));
            if (!documented_type) return "its media type is not documented";
          }
        } else {
          // The step's own schema, or (where the handler writes a record) the answer's.
          const json::value* step_schema = doc.at("components").at("schemas").as_object().if_contains(name);
          if (step_schema != nullptr &&
              json::serialize(*documented).find("\"#/components/schemas/" + name + "\"") == std::string::npos) {
            return "the documented answer does not name the step's schema";
          }
          const auto* content = documented->as_object().if_contains("content");
          const auto* json_media = content != nullptr ? content->as_object().if_contains("application/json") : nullptr;
          if (step_schema == nullptr && json_media != nullptr) step_schema = json_media->as_object().if_contains("schema");
          if (step_schema == nullptr) return "the documented answer has no JSON schema";
          answer = r->body.empty() ? json::value() : json::parse(r->body, ec);
          if (ec) return "the answer is not JSON: " + r->body;
          // The answer as the document writes it: this console's values in the examples' places.
          std::string documented_text = r->body;
          for (const auto& [from, to] : replace) {
            for (std::size_t at = documented_text.find(to); at != std::string::npos;
                 at = documented_text.find(to, at + from.size())) {
              documented_text.replace(at, to.size(), from);
            }
          }
          json::value as_documented = r->body.empty() ? json::value() : json::parse(documented_text, ec);
          auto fits = api::openapi::Validate(*step_schema, as_documented, doc);
          if (!fits) return fits.error().message() + "\nanswer: " + r->body;
        }
        if (const auto* capture = step.if_contains("capture")) {
          for (const auto& c : capture->as_array()) {
            const std::string from(c.at("from").as_string());
            std::string got;
            if (from.starts_with("header:")) {
              got = r->headers.Get(from.substr(7));
              // An absolute address stands for its path.
              if (auto scheme = got.find("://"); scheme != std::string::npos) {
                auto slash = got.find('/', scheme + 3);
                got = slash == std::string::npos ? "/" : got.substr(slash);
              }
            } else if (const json::value* at = Pick(answer, from); at != nullptr && at->is_string()) {
              got = std::string(at->as_string());
            }
            if (got.empty()) return fmt::format("no {} in the answer: {}", from, r->body);
            captured.emplace_back(std::string(c.at("standsFor").as_string()), got);
          }
        }
        return "";
      };
      std::string why;
      if (step.contains("retry")) {
        // Generous: the suite runs beside other daemons on a loaded machine.
        const bool fitted = pellix::testing::Eventually([&] { return (why = attempt()).empty(); }, std::chrono::seconds(150));
        ASSERT_TRUE(fitted) << why;
      } else {
        why = attempt();
        ASSERT_TRUE(why.empty()) << why;
      }
      answers_.push_back(std::move(last));
      for (auto& c : captured) replace.push_back(std::move(c));
    }
    EXPECT_GT(sent, 0) << "no step for the console " << console;
  }

  static json::object Document() {
    std::ifstream in(std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "openapi.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str()).as_object();
  }
};

TEST_F(OpenAPIContractE2E, TheWalkthroughGetsTheDocumentedAnswers) {
  const json::object doc = Document();
  ASSERT_TRUE(doc.contains("x-walkthrough")) << "docs/openapi.json has no walk-through";
  ASSERT_EQ(std::string(api::openapi::kManagerId), e2e::kMona);
  ASSERT_EQ(std::string(api::openapi::kUserId), e2e::kUna);
  ASSERT_EQ(std::string(api::openapi::kOwnerId), e2e::kOwner);
  for (const auto& v : doc.at("x-walkthrough").as_array()) {
    const auto* on = v.as_object().if_contains("console");
    EXPECT_TRUE(on == nullptr || *on == "worm") << "a step for a console no test makes: " << json::serialize(v);
  }
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(std::string(api::openapi::kPoolId)));
  // As in the local run, the console's exchange folder lies in its sandbox.
  std::filesystem::create_directories(exchange_ / "backup-1");
  ASSERT_NO_FATAL_FAILURE(Walk(doc, "", {{std::string(api::openapi::kExchangeRoot), exchange_.string()}}));
  JudgeAnswers(answers_, dir_);
}

// Operations whose documented example is not sent: each would end or replace the run itself.
// The operation id and why.
const std::vector<std::pair<std::string, std::string>> kNotSent = {};

// Operations whose answer to their documented example does not fit yet: the operation id
// and why. Each is a gap of the document or the daemon still to mend.
const std::vector<std::pair<std::string, std::string>> kKnownGaps = {};

// Whether `status` is one the document lists for `op`: the code itself, its range ("4XX")
// or "default". The documented answer, or null.
const json::value* DocumentedAnswer(const json::object& op, int status, const json::object& doc) {
  const auto& responses = op.at("responses").as_object();
  const json::value* at = responses.if_contains(std::to_string(status));
  if (at == nullptr) at = responses.if_contains(fmt::format("{}XX", status / 100));
  if (at == nullptr) at = responses.if_contains("default");
  if (at != nullptr) {
    if (const auto* ref = at->as_object().if_contains("$ref")) {
      const std::string_view r = ref->as_string();
      at = doc.at("components").at("responses").as_object().if_contains(r.substr(r.rfind('/') + 1));
    }
  }
  return at;
}

// A made-up value of a path parameter's form: the document's example where it gives one,
// the console's own ids for its pool and users, otherwise an id that names nothing.
std::string PathValue(const json::object& param, const json::object& doc) {
  const json::object* p = &param;
  if (const auto* ref = param.if_contains("$ref")) {
    const std::string_view r = ref->as_string();
    p = &doc.at("components").at("parameters").at(r.substr(r.rfind('/') + 1)).as_object();
  }
  if (const auto* ex = p->if_contains("example")) {
    return ex->is_string() ? std::string(ex->as_string()) : json::serialize(*ex);
  }
  const std::string name(p->at("name").as_string());
  if (name == "poolId") return std::string(api::openapi::kPoolId);
  if (name == "userId") return std::string(api::openapi::kUserId);
  const auto* schema = p->if_contains("schema");
  const auto* format = schema != nullptr ? schema->as_object().if_contains("format") : nullptr;
  if ((format != nullptr && *format == "uuid") || name.ends_with("Id") || name.ends_with("ID")) {
    return "9b2f4c1e-6a3d-4e8f-b175-2c9d0e8a4f61";
  }
  return "nothing-here";
}

// Every request-body example the document offers, sent as documented: the answer's status is
// one the document lists for its operation, never 500, and its body fits the schema the
// document gives for that status. Destructive operations go last.
TEST_F(OpenAPIContractE2E, EveryDocumentedBodyExampleGetsADocumentedAnswer) {
  const json::object doc = Document();
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(std::string(api::openapi::kPoolId)));
  std::filesystem::create_directories(exchange_ / "backup-1");
  auto listed = [](const std::vector<std::pair<std::string, std::string>>& list, const std::string& id) {
    for (const auto& [op, why] : list) {
      if (op == id) return true;
    }
    return false;
  };
  struct Call {
    std::string id, method, path, media, body;
    std::vector<std::pair<std::string, std::string>> headers;
    const json::object* op;
    bool destructive;
  };
  std::vector<Call> calls;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, v] : item.as_object()) {
      const auto* op = v.if_object();
      if (op == nullptr || !op->contains("requestBody")) continue;
      const std::string id(op->at("operationId").as_string());
      if (listed(kNotSent, id)) continue;
      std::string url(path);
      std::vector<std::pair<std::string, std::string>> headers;
      std::string query;
      if (const auto* params = op->if_contains("parameters")) {
        for (const auto& pv : params->as_array()) {
          const auto& p = pv.as_object();
          const json::object& real = p.contains("$ref")
                                         ? doc.at("components").at("parameters").at(p.at("$ref").as_string().subview(
                                               p.at("$ref").as_string().rfind('/') + 1)).as_object()
                                         : p;
          const std::string name(real.at("name").as_string()), in(real.at("in").as_string());
          const std::string value = in == "path" ? EncodeSegment(PathValue(real, doc)) : PathValue(real, doc);
          if (in == "path") {
            const std::string hole = "{" + name + "}";
            if (auto at = url.find(hole); at != std::string::npos) url.replace(at, hole.size(), value);
          } else if (in == "header" && (real.contains("example") || real.contains("required"))) {
            headers.emplace_back(name, value);
          } else if (in == "query" && real.contains("required") && real.at("required").as_bool()) {
            query += (query.empty() ? "?" : "&") + name + "=" + value;
          }
        }
      }
      std::string upper(method);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const bool destructive = upper == "DELETE" || id.find("delete") != std::string::npos ||
                               id.find("Delete") != std::string::npos || id.find("format") != std::string::npos ||
                               id.find("Format") != std::string::npos;
      for (const auto& [media, mv] : op->at("requestBody").at("content").as_object()) {
        std::vector<const json::value*> examples;
        if (const auto* ex = mv.as_object().if_contains("example")) examples.push_back(ex);
        if (const auto* exs = mv.as_object().if_contains("examples")) {
          for (const auto& [name, e] : exs->as_object()) examples.push_back(&e.at("value"));
        }
        for (const auto* ex : examples) {
          const bool is_json = media == "application/json";
          std::string body = is_json ? json::serialize(*ex) : (ex->is_string() ? std::string(ex->as_string()) : json::serialize(*ex));
          calls.push_back({id, upper, url + query, std::string(media), std::move(body), headers, op, destructive});
        }
      }
    }
  }
  ASSERT_GT(calls.size(), 100u) << "the document offers few body examples";
  std::stable_partition(calls.begin(), calls.end(), [](const Call& c) { return !c.destructive; });

  std::vector<std::string> misfits;
  for (const auto& call : calls) {
    pellix::http::httptest::ClientOptions o;
    o.headers.push_back({"Content-Type", call.media});
    for (const auto& h : call.headers) o.headers.push_back(h);
    const std::string security = json::serialize(call.op->at("security"));
    const std::string role = call.op->contains("x-role") ? std::string(call.op->at("x-role").as_string()) : "";
    if (security.find("userId") != std::string::npos) {
      o.headers.push_back({"X-UserId", role.find("owner") != std::string::npos ? e2e::kOwner : e2e::kMona});
    }
    // The examples' exchange folder is this console's.
    o.body = call.body;
    const std::string root(api::openapi::kExchangeRoot);
    for (auto at = o.body.find(root); at != std::string::npos; at = o.body.find(root, at + exchange_.string().size())) {
      o.body.replace(at, root.size(), exchange_.string());
    }
    auto r = pellix::http::httptest::Do(call.method, fmt::format("http://127.0.0.1:{}{}", http_port_, call.path), o);
    std::string why;
    if (!r) {
      why = "no answer: " + r.error().message();
    } else {
      const int status = static_cast<int>(r->status);
      const json::value* documented = DocumentedAnswer(*call.op, status, doc);
      const auto& responses = call.op->at("responses").as_object();
      if (status == 500 && !responses.contains("500")) {
        why = "500: " + r->body;
      } else if (documented == nullptr) {
        why = fmt::format("status {} is not documented: {}", status, r->body);
      } else {
        // The body and its media type: the standard validator's, below.
        std::string operation;
        for (const auto& [path, item] : doc.at("paths").as_object()) {
          for (const auto& [m, v] : item.as_object()) {
            if (&v.as_object() == call.op) operation = std::string(path);
          }
        }
        if (!listed(kKnownGaps, call.id)) answers_.push_back(AnswerOf(call.id, call.method, operation, *r));
      }
    }
    if (why.empty() || listed(kKnownGaps, call.id)) continue;
    misfits.push_back(fmt::format("{} ({} {}): {}", call.id, call.method, call.path, why.substr(0, 400)));
  }
  std::string all;
  for (const auto& m : misfits) all += m + "\n";
  EXPECT_TRUE(misfits.empty()) << misfits.size() << " of " << calls.size() << " examples did not fit:\n" << all;
  JudgeAnswers(answers_, dir_);
}

// A console whose model makes WORM drives: a ZFS console of that model, its zpool, and an
// owner who is a manager too.
class OpenAPIWormContractE2E : public OpenAPIContractE2E {
 protected:
  // The lock is made for real: the sealed files are let go so that the sandbox can be removed.
  void TearDown() override {
    StopDaemon();
    if (sim_) tavsim::testing::Unseal(sim_->sandbox());
    OpenAPIContractE2E::TearDown();
  }
  void Configure(boost::json::object& config) override {
    OpenAPIContractE2E::Configure(config);
    config["storage"].as_object()["forceZFS"] = true;
    config["console"] = {{"modelSystemIds", {{"M6", 42738}}}};
  }
};

TEST_F(OpenAPIWormContractE2E, TheWormWalkthroughGetsTheDocumentedAnswers) {
  using brevane::application::testing::ReadFile;
  using pellix::testing::Eventually;
  const json::object doc = Document();
  const std::string zpool(api::openapi::kWormPoolId);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "stack"}, {"value", "zfs"}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "sysid"}, {"value", 42738}}));
  json::array members;
  for (int i = 1; i <= 3; ++i) {
    const auto by_id = "ata-WD40EFRX_SIM-" + std::to_string(i);
    members.push_back(json::value(by_id));
    ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.add"},
                           {"disk",
                            {{"id", "disk" + std::to_string(i)}, {"slot", i}, {"device", "sd" + std::string(1, 'a' + i - 1)},
                             {"serial", "SIM-" + std::to_string(i)}, {"size", 4000787030016}, {"type", "HDD"}, {"byId", by_id}}}}));
  }
  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"},
                         {"pool",
                          {{"id", zpool}, {"fsType", "zfs"}, {"guid", 5000}, {"totalBytes", 8000000000}, {"usedBytes", 4096},
                           {"vdevs", {{"data", json::array{json::object{{"type", "raidz1"}, {"guid", 5001}, {"disks", members}}}}}}}}}));
  ASSERT_NO_FATAL_FAILURE(SeedPoolRow(zpool));
  ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                          "UPDATE storage_pools SET storage_type = 'zfs', prefer_raid_level = 'raidz1' WHERE id = $1", zpool));
  ASSERT_NO_FATAL_FAILURE(Spawn());
  // Generous: the whole suite runs beside these daemons on a loaded machine.
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir_ / "logs" / "storageManager.log").find("provisioned storage pool " + zpool + " successfully") !=
           std::string::npos;
  }, std::chrono::seconds(150))) << ReadFile(dir_ / "logs" / "storageManager.log");
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "app.log").find("console setup finished") != std::string::npos; },
                         std::chrono::seconds(150)));
  // The owner olga, a manager too, and the editor una.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", e2e::kOwner}, {"username", "olga"}, {"first_name", "Olga"}, {"credential", "Olga-Pass-123"},
                                   {"isOwner", true}, {"roles", json::array{json::object{{"system_key", "owner"}}}},
                                   {"scopes", json::array{"manage:controller:drive"}}}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.add"},
                         {"user", {{"id", e2e::kUna}, {"username", "una"}, {"first_name", "Una"}, {"credential", "Una-Pass-123"}}}}));
  ASSERT_TRUE(Eventually([&] { return Users(e2e::kOwner) == 1 && Users(e2e::kUna) == 1; }, std::chrono::seconds(150)))
      << ReadFile(dir_ / "logs" / "userService.log");
  // olga is a manager once the daemon has put her in its managers group (its fixed id).
  ASSERT_TRUE(Eventually([&] {
    auto row = sql_->QueryRow(pellix::Context::Background(),
                              "SELECT count(*) FROM groups_users WHERE group_id = $1::uuid AND user_id = $2::uuid",
                              std::string("26e6e0b2-53fc-4b59-a5a3-01f644778383"), std::string(e2e::kOwner));
    return row && *row && *(**row)[0].Int() == 1;
  }, std::chrono::seconds(150))) << ReadFile(dir_ / "logs" / "userService.log");
  ASSERT_NO_FATAL_FAILURE(Walk(doc, "worm", {}));
  JudgeAnswers(answers_, dir_);
}

}  // namespace
}  // namespace tavix::cmd
