/*
 * Drives the two handlers through a real engine and a real manager on a migrated database, with a
 * stub in place of a detector. The fixture registers the stub first and then mounts the handlers
 * under the paths the tests call. Each test sends requests through Serve and checks the status,
 * the body and how often the stub was stopped.
 */
#include "internal/api/instantsupport/instantsupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"

namespace tavix::api::instantsupport {
namespace {

namespace is = ::tavix::instantsupport;
namespace json = boost::json;

// Answers each record with one fixed disk, which differs from what the test saves. Saved
// {"serials": ["S1"]} therefore comes back as {"disks": [{"serial": "S1"}]}, which proves that the
// list shows the enriched parameters and not the stored ones.
class Listed final : public is::Detector {
 public:
  pellix::Result<std::optional<is::IssueDTO>> Enrich(const pellix::Context&, const is::IssueRecord& r) override {
    return std::optional<is::IssueDTO>(is::IssueDTO{r.key, {{"disks", json::array{json::object{{"serial", "S1"}}}}}});
  }
  pellix::Result<bool> IsEligible(const pellix::Context&) override { return false; }
  void Start() override {}
  void Stop() override { ++stops; }
  int stops = 0;
};

struct Answer {
  int code;
  std::string body;
};

// The two routes over a manager of the migrated database, as the router mounts them
// (the managers-only filter runs in front of them there).
class InstantSupportRoutesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The tests expect an empty list at the start, so rows already in the table have to go.
    Exec("DELETE FROM instant_support_issues");
    // The routes mail nobody and read no user: the manager gets stand-ins that do nothing.
    manager_ = std::make_shared<is::Manager>(is::ManagerOptions{
        .log = pellix::logger::Discard(),
        .db = Db(),
        .send_email = [](const pellix::Context&, const std::vector<std::string>&, const std::string&,
                         const std::map<std::string, std::string>&) { return pellix::Ok(); },
        .users = [] { return pellix::Result<std::vector<model::TavosUser>>(std::vector<model::TavosUser>{}); }});
    // The fixture keeps its own pointer, so a test can still read the stop count after the manager
    // has been given the detector.
    detector_ = std::make_shared<Listed>();
    manager_->Register("wd_drive_compatibility", detector_);
    auto h = Handlers(manager_);
    engine_.AddRoute("GET", "/api/v2/instant-support-issues", {}, h.at({"instantsupport", "listIssues"}));
    // The parameter has to be called key, since the handler reads it by that name.
    engine_.AddRoute("DELETE", "/api/v2/instant-support-issues/:key", {}, h.at({"instantsupport", "markSubmitted"}));
  }
  Answer Serve(const std::string& method, const std::string& target) {
    auto r = pellix::http::httptest::NewRequest(method, target);
    pellix::http::httptest::ResponseRecorder w;
    engine_.ServeHTTP(w, r);
    return {w.code(), w.body()};
  }
  std::shared_ptr<is::Manager> manager_;
  std::shared_ptr<Listed> detector_;
  tree::Engine engine_;
};

TEST_F(InstantSupportRoutesTest, ListAndMarkSubmitted) {
  auto got = Serve("GET", "/api/v2/instant-support-issues");
  ASSERT_EQ(got.code, 200) << got.body;
  // Both sides are parsed before they are compared, so spacing and the order of keys do not
  // matter.
  EXPECT_EQ(json::parse(got.body), json::parse(R"({"issues": []})")) << "an empty list, not null";
  // Saving parameters under the registered key is what makes the issue show up in the list.
  ASSERT_TRUE(manager_->SaveParameters(pellix::Context::Background(), "wd_drive_compatibility",
                                       json::object{{"serials", json::array{"S1"}}}));
  got = Serve("GET", "/api/v2/instant-support-issues");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(json::parse(got.body),
            json::parse(R"({"issues": [{"key": "wd_drive_compatibility", "parameters": {"disks": [{"serial": "S1"}]}}]})"));
  got = Serve("DELETE", "/api/v2/instant-support-issues/wd_drive_compatibility");
  EXPECT_EQ(got.code, 204);
  EXPECT_TRUE(got.body.empty());
  // Marking the issue submitted stops its detector exactly once, and the list below is empty
  // again.
  EXPECT_EQ(detector_->stops, 1);
  EXPECT_EQ(json::parse(Serve("GET", "/api/v2/instant-support-issues").body), json::parse(R"({"issues": []})"));
}

TEST_F(InstantSupportRoutesTest, KeysAreBounded) {
  // One character over kMaxKey, so the handler refuses it by itself.
  auto got = Serve("DELETE", "/api/v2/instant-support-issues/" + std::string(129, 'k'));
  EXPECT_EQ(got.code, 400);
  EXPECT_EQ(json::parse(got.body).at("err").at("msg"), "invalid issue key");
  // Exactly at the limit the key goes through to the manager, and a key with no registered
  // detector still answers 204.
  EXPECT_EQ(Serve("DELETE", "/api/v2/instant-support-issues/" + std::string(128, 'k')).code, 204);
  // Neither request named the registered detector, so it was not stopped.
  EXPECT_EQ(detector_->stops, 0);
}

}  // namespace
}  // namespace tavix::api::instantsupport
