// The OpenAPI document's walk-through sent to the built daemon: each request of
// "x-walkthrough", in order, gets the documented status and an answer that fits the
// documented response schema.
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

class OpenAPIContractE2E : public e2e::DrivesE2E {
 protected:
  OpenAPIContractE2E() : DrivesE2E("e2e_openapi_contract") {}

  // As in the local run, the console's exchange folder lies in its sandbox, where the
  // configuration service writes its part of an export.
  void Configure(boost::json::object& config) override {
    exchange_ = std::filesystem::path(sim_->sandbox()) / "exchange";
    config["tavcore"].as_object()["exchangeRoot"] = exchange_.string();
  }
  std::filesystem::path exchange_;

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
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(std::string(api::openapi::kPoolId)));

  // What the examples write in place of a value of this console: the exchange folder, and
  // the values earlier answers gave.
  std::vector<std::pair<std::string, std::string>> replace = {
      {std::string(api::openapi::kExchangeRoot), exchange_.string()}};
  std::filesystem::create_directories(exchange_ / "backup-1");
  auto fill = [&](std::string text) {
    for (const auto& [from, to] : replace) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };

  for (const auto& v : doc.at("x-walkthrough").as_array()) {
    const auto& step = v.as_object();
    const std::string name(step.at("name").as_string());
    const std::string method(step.at("method").as_string());
    const std::string path(step.at("path").as_string());
    const std::string caller(step.at("caller").as_string());
    const int status = static_cast<int>(step.at("status").to_number<std::int64_t>());
    SCOPED_TRACE(fmt::format("{}: {} {} as {}", name, method, path, caller));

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
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(static_cast<int>(r->status), status) << r->body;

    // The documented answer of that status.
    std::string m = method;
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& op = doc.at("paths").at(step.at("operation").as_string()).at(m).as_object();
    const auto* documented = op.at("responses").as_object().if_contains(std::to_string(status));
    ASSERT_TRUE(documented != nullptr) << "no documented answer " << status;
    if (const auto* want = step.if_contains("answerHeaders")) {
      for (const auto& [k, hv] : want->as_object()) {
        EXPECT_EQ(r->headers.Get(k), fill(std::string(hv.as_string()))) << k;
        EXPECT_TRUE(documented->as_object().contains("headers") && documented->at("headers").as_object().contains(k)) << k;
      }
    }
    boost::system::error_code ec;
    json::value answer;
    if (const auto* media = step.if_contains("media")) {
      // An answer that is not JSON: its exact text, where the step gives one.
      const std::string text(step.at("text").as_string());
      if (!text.empty()) {
        EXPECT_EQ(r->body, text);
        EXPECT_TRUE(documented->as_object().contains("content") && documented->at("content").as_object().contains(media->as_string()));
      }
    } else {
      EXPECT_NE(json::serialize(*documented).find("#/components/schemas/" + name), std::string::npos);
      answer = r->body.empty() ? json::value() : json::parse(r->body, ec);
      ASSERT_FALSE(ec) << "the answer is not JSON: " << r->body;
      // The answer as the document writes it: this console's values in the examples' places.
      std::string documented_text = r->body;
      for (const auto& [from, to] : replace) {
        for (std::size_t at = documented_text.find(to); at != std::string::npos;
             at = documented_text.find(to, at + from.size())) {
          documented_text.replace(at, to.size(), from);
        }
      }
      json::value as_documented = r->body.empty() ? json::value() : json::parse(documented_text, ec);
      auto fits = api::openapi::Validate(doc.at("components").at("schemas").at(name), as_documented, doc);
      EXPECT_TRUE(fits) << (fits ? "" : fits.error().message()) << "\nanswer: " << r->body;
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
        } else {
          const json::value* at = Pick(answer, from);
          ASSERT_TRUE(at != nullptr && at->is_string()) << "no " << from << " in " << r->body;
          got = std::string(at->as_string());
        }
        ASSERT_FALSE(got.empty()) << "no " << from;
        replace.emplace_back(std::string(c.at("standsFor").as_string()), got);
      }
    }
  }
}

}  // namespace
}  // namespace tavix::cmd
