// The OpenAPI document's walk-through sent to the built daemon: each request of
// "x-walkthrough", in order, gets the documented status and an answer that fits the
// documented response schema.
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
    o.headers = {{"Content-Type", "application/json"}};
    if (caller == "manager") o.headers.push_back({"X-UserId", e2e::kMona});
    if (caller == "user") o.headers.push_back({"X-UserId", e2e::kUna});
    if (caller == "owner") o.headers.push_back({"X-UserId", e2e::kOwner});
    if (const auto* body = step.if_contains("body")) o.body = fill(json::serialize(*body));
    auto r = pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}{}", http_port_, fill(path)), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(static_cast<int>(r->status), status) << r->body;

    // The documented answer of that status names this step's schema.
    std::string m = method;
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto& op = doc.at("paths").at(step.at("operation").as_string()).at(m).as_object();
    const auto* documented = op.at("responses").as_object().if_contains(std::to_string(status));
    ASSERT_TRUE(documented != nullptr) << "no documented answer " << status;
    EXPECT_NE(json::serialize(*documented).find("#/components/schemas/" + name), std::string::npos);
    boost::system::error_code ec;
    json::value answer = r->body.empty() ? json::value() : json::parse(r->body, ec);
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
    if (const auto* capture = step.if_contains("capture")) {
      for (const auto& c : capture->as_array()) {
        const json::value* got = answer.find_pointer(c.at("from").as_string(), ec);
        ASSERT_TRUE(got != nullptr && got->is_string()) << "no " << c.at("from") << " in " << r->body;
        replace.emplace_back(std::string(c.at("standsFor").as_string()), std::string(got->as_string()));
      }
    }
  }
}

}  // namespace
}  // namespace tavix::cmd
