// End to end: the console owner switches share links on; a member of a shared drive
// shares a folder of it by a public link with a password, whose token the core service
// holds for ten years; the link is listed, found by its item and given an access limit;
// the drive's manager deletes it and the core service no longer holds its token; switching
// share links off takes the next link and its token. The creator of a link is mailed when
// it is made and when someone else removes it.
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "cmd/tavix-drive/e2e/notifications_fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

using e2e::kMona;
using e2e::kOwner;
using e2e::kUna;

class SharingE2E : public e2e::DrivesE2E {
 protected:
  SharingE2E() : DrivesE2E("e2e_sharing") {}
  // The tokens the core service holds now.
  json::array Tokens() {
    auto t = sim_->Ctl({{"cmd", "tavcore.tokens"}});
    return t ? t->at("tokens").as_array() : json::array();
  }
};

// The creator of a link hears of it being made and of someone else removing it, by its
// single-sign-on id; removing one's own link mails nothing; a mail the core service
// refuses is logged and the link stays made.
TEST_F(SharingE2E, TheCreatorIsMailedOfItsLinksMadeAndRemovedByOthers) {
  const std::string pool = "2c4e6a80-1b3d-4f5a-8c7e-9d0f1a2b3c4d";
  // Remote access is on: the console has a device id.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "deviceId"}, {"value", "dev-e2e"}}));
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  for (const char* dir : {"proj", "plan", "old"}) fs::create_directories(ServiceFolder(pool) / "Team/.data" / dir);
  // Una gets a single-sign-on id.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.update"}, {"id", kUna}, {"fields", {{"sso_uuid", "sso-una"}}}}));
  auto enabled = Http("POST", "/v1/file-sharing/enable", kOwner);
  ASSERT_TRUE(enabled && enabled->status == 204) << (enabled ? enabled->body : enabled.error().message());
  const auto log = [&] { return ReadFile(dir_ / "logs" / "fileSharing.log"); };
  const auto create = [&](const std::string& folder) -> std::string {
    auto created = Http("POST", "/v1/file-sharing/links", kUna,
                        R"({"type": "public", "path": "/shared/Team/)" + folder + R"("})");
    if (!created || created->status != 200) return "";
    return std::string(json::parse(created->body).at("data").at("id").as_string());
  };

  // Made by una: una is mailed with the item's path on disk.
  const std::string proj = create("proj");
  ASSERT_FALSE(proj.empty()) << log();
  ASSERT_TRUE(Eventually([&] { return Mails("share-link-created").size() == 1; }, 60s)) << log();
  const auto made = Mails("share-link-created").front();
  EXPECT_EQ(made.at("to"), json::array{"sso-una"});
  EXPECT_TRUE(std::string_view(made.at("vars").at("resource_path").as_string()).ends_with("/Team/.data/proj"))
      << json::serialize(made);
  EXPECT_EQ(made.at("vars").at("device_id"), "dev-e2e");

  // Removed by the drive's manager: una is told which item it shared.
  auto removed = Http("DELETE", "/v1/file-sharing/links/" + proj, kMona);
  ASSERT_TRUE(removed && removed->status == 200) << (removed ? removed->body : removed.error().message());
  ASSERT_TRUE(Eventually([&] { return Mails("share-link-removed-by-admin").size() == 1; }, 60s)) << log();
  const auto gone = Mails("share-link-removed-by-admin").front();
  EXPECT_EQ(gone.at("to"), json::array{"sso-una"});
  EXPECT_EQ(gone.at("vars").at("resource_path"), made.at("vars").at("resource_path"));

  // Removed by una herself: no removal mail.
  const std::string plan = create("plan");
  ASSERT_FALSE(plan.empty()) << log();
  auto own = Http("DELETE", "/v1/file-sharing/links/" + plan, kUna);
  ASSERT_TRUE(own && own->status == 200) << (own ? own->body : own.error().message());
  ASSERT_TRUE(Eventually([&] { return Mails("share-link-created").size() == 2; }, 60s)) << log();
  EXPECT_EQ(Mails("share-link-removed-by-admin").size(), 1U);

  // The core service refuses the next mail: the link is made all the same.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.fault"}, {"action", "sendEmail"}, {"error", "mail service away"}}));
  const std::string old = create("old");
  ASSERT_FALSE(old.empty()) << log();
  ASSERT_TRUE(Eventually([&] { return log().find("failed to send share link creation email for user") != std::string::npos; },
                         60s)) << log();
  auto listed = Http("GET", "/v1/file-sharing/links/" + old, kUna);
  ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : listed.error().message());
}

// A web client on the event channel hears of the links made and removed on a drive it may
// view, each once, and of share links being switched off, but not of each link the switch
// took; a client that asked for the switch only hears of the switch.
TEST_F(SharingE2E, TheEventChannelTellsOfLinkChangesAndOfTheSwitch) {
  const std::string pool = "7a1d3c5e-2b4f-4a6c-8e0d-1f3b5d7e9a2c";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  fs::create_directories(ServiceFolder(pool) / "Team/.data/proj");
  fs::create_directories(ServiceFolder(pool) / "Team/.data/plan");
  auto enabled = Http("POST", "/v1/file-sharing/enable", kOwner);
  ASSERT_TRUE(enabled && enabled->status == 204) << (enabled ? enabled->body : enabled.error().message());

  e2e::WebClient una(http_port_, kUna, "/api/v2/events/ws");
  e2e::WebClient owner(http_port_, kOwner, "/api/v2/events/ws");
  const auto session = [](const e2e::WebClient& c) -> std::string {
    auto got = c.Inbox().Named("session_created");
    if (got.empty()) return "";
    return std::string(got.front().body.at("payload").at("sessionId").as_string());
  };
  ASSERT_TRUE(Eventually([&] { return !session(una).empty() && !session(owner).empty(); }, 60s));
  const auto subscribe = [&](const e2e::WebClient& c, const char* user, const char* type) {
    auto r = Http("POST", "/v2/events/sessions/" + session(c) + "/subscriptions", user,
                  fmt::format(R"({{"type":"{}","condition":{{}}}})", type));
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  };
  subscribe(una, kUna, "file.shareLink.change");
  subscribe(una, kUna, "fileSharing.feature.change");
  subscribe(owner, kOwner, "fileSharing.feature.change");
  const auto events = [](const e2e::WebClient& c, const char* type) {
    std::vector<json::value> out;
    for (const auto& g : c.Inbox().Named("event")) {
      if (g.body.at("payload").at("event_type") == type) out.push_back(g.body.at("payload").at("payload"));
    }
    return out;
  };

  const auto create = [&](const char* folder) -> std::string {
    auto created = Http("POST", "/v1/file-sharing/links", kUna,
                        fmt::format(R"({{"type": "public", "path": "/shared/Team/{}"}})", folder));
    EXPECT_TRUE(created && created->status == 200) << (created ? created->body : created.error().message());
    if (!created || created->status != 200) return "";
    return std::string(json::parse(created->body).at("data").at("id").as_string());
  };
  const auto links = [&] {
    std::vector<std::string> out;
    for (const auto& e : events(una, "file.shareLink.change")) out.push_back(json::serialize(e));
    return out;
  };
  const auto told = [&](std::vector<std::string> paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(json::serialize(json::object{{"path", p}}));
    return out;
  };

  const std::string proj = create("proj");
  ASSERT_FALSE(proj.empty());
  ASSERT_TRUE(Eventually([&] { return links().size() == 1; }, 60s));
  EXPECT_EQ(links(), told({"/proj"}));

  // Removed by the drive's manager: told once. The link made next is told after it (one
  // session's events of a type keep their order), so nothing more of the removal follows.
  auto removed = Http("DELETE", "/v1/file-sharing/links/" + proj, kMona);
  ASSERT_TRUE(removed && removed->status == 200) << (removed ? removed->body : removed.error().message());
  ASSERT_TRUE(Eventually([&] { return links().size() >= 2; }, 60s)) << ReadFile(dir_ / "logs" / "events.log");
  ASSERT_FALSE(create("plan").empty());
  ASSERT_TRUE(Eventually([&] { return links().size() >= 3 && links().back() == told({"/plan"}).front(); }, 60s))
      << fmt::format("{}", fmt::join(links(), " "));
  EXPECT_EQ(links(), told({"/proj", "/proj", "/plan"}));

  // Switching off: both are told of the switch, and nobody of the links it took.
  auto off = Http("DELETE", "/v1/file-sharing/disable", kOwner);
  ASSERT_TRUE(off && off->status == 204) << (off ? off->body : off.error().message());
  for (const auto* c : {&una, &owner}) {
    ASSERT_TRUE(Eventually([&] { return events(*c, "fileSharing.feature.change").size() == 1; }, 60s));
    EXPECT_EQ(events(*c, "fileSharing.feature.change").front(), json::parse(R"({"enabled":false})"));
  }
  auto on = Http("POST", "/v1/file-sharing/enable", kOwner);
  ASSERT_TRUE(on && on->status == 204) << (on ? on->body : on.error().message());
  ASSERT_FALSE(create("proj").empty());
  ASSERT_TRUE(Eventually([&] { return links().size() >= 4; }, 60s)) << fmt::format("{}", fmt::join(links(), " "));
  EXPECT_EQ(links(), told({"/proj", "/proj", "/plan", "/proj"}));
  EXPECT_TRUE(events(owner, "file.shareLink.change").empty());
}

TEST_F(SharingE2E, AMemberSharesAFolderThatTheManagerRemovesWithItsToken) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  fs::create_directories(ServiceFolder(pool) / "Team/.data/proj");
  fs::create_directories(ServiceFolder(pool) / "Team/.data/plan");

  auto info = Http("GET", "/v1/file-sharing/info", kUna);
  ASSERT_TRUE(info && info->status == 200) << (info ? info->body : info.error().message());
  EXPECT_EQ(json::parse(info->body), json::parse(R"({"enabled":false})"));
  auto refused = Http("POST", "/v1/file-sharing/enable", kUna);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  auto enabled = Http("POST", "/v1/file-sharing/enable", kOwner);
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->status, 204) << enabled->body;

  auto created = Http("POST", "/v1/file-sharing/links", kUna,
                      R"({"type": "public", "path": "/shared/Team/proj", "password": "s3cret-pw"})");
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(created->status, 200) << created->body << ReadFile(dir_ / "logs" / "fileSharing.log");
  const json::value link = json::parse(created->body).at("data");
  EXPECT_EQ(link.at("hasPassword"), true);
  const std::string id(link.at("id").as_string()), token(link.at("token").as_string());
  auto held = Tokens();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.at(0).at("token").as_string(), token);
  EXPECT_EQ(held.at(0).at("ttl"), 315360000);

  auto all = Http("GET", "/v1/file-sharing/links", kUna);
  ASSERT_TRUE(all && all->status == 200) << (all ? all->body : all.error().message());
  EXPECT_EQ(json::parse(all->body).at("total"), 1) << all->body;
  auto by_item = Http("GET", "/v1/file-sharing/resource-links/shared/Team/proj", kUna);
  ASSERT_TRUE(by_item && by_item->status == 200) << (by_item ? by_item->body : by_item.error().message());
  EXPECT_EQ(json::parse(by_item->body).at("data").at(0).at("id").as_string(), id) << by_item->body;
  auto limited = Http("PATCH", "/v1/file-sharing/links/" + id, kUna, R"({"accessLimit": 3})");
  ASSERT_TRUE(limited && limited->status == 200) << (limited ? limited->body : limited.error().message());
  EXPECT_EQ(json::parse(limited->body).at("data").at("accessLimit"), 3);

  auto removed = Http("DELETE", "/v1/file-sharing/links/" + id, kMona);
  ASSERT_TRUE(removed) << removed.error().message();
  ASSERT_EQ(removed->status, 200) << removed->body << ReadFile(dir_ / "logs" / "fileSharing.log");
  EXPECT_EQ(json::parse(removed->body).at("data"), "OK");
  EXPECT_TRUE(Eventually([&] { return Tokens().empty(); }, 60s)) << ReadFile(dir_ / "logs" / "fileSharing.log");

  // Off: the next link goes with its token.
  auto next = Http("POST", "/v1/file-sharing/links", kUna, R"({"type": "public", "path": "/shared/Team/plan"})");
  ASSERT_TRUE(next && next->status == 200) << (next ? next->body : next.error().message());
  ASSERT_EQ(Tokens().size(), 1u);
  auto off = Http("PATCH", "/v1/file-sharing/settings", kOwner, R"({"enabled": false})");
  ASSERT_TRUE(off && off->status == 204) << (off ? off->body : off.error().message());
  EXPECT_TRUE(Eventually([&] { return Tokens().empty(); }, 60s)) << ReadFile(dir_ / "logs" / "fileSharing.log");
  auto guarded = Http("GET", "/v1/file-sharing/links", kUna);
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 403) << guarded->body;
  // No token reached a log line.
  EXPECT_EQ(ReadFile(dir_ / "logs" / "fileSharing.log").find(token), std::string::npos);
}

// A trashed item takes its links and those of everything below it, whichever route moved
// it into the trash, before the move is answered; a new item at the same path is not
// reachable through them, and a neighbour whose name merely starts alike keeps its link.
TEST_F(SharingE2E, TrashingAnItemRemovesItsLinksOnEveryRoute) {
  const std::string pool = "7a1c3e5f-2b4d-4e6f-8a0c-1d3f5b7d9e21";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  std::string team;
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool, &team));
  const fs::path data = ServiceFolder(pool) / "Team/.data";
  fs::create_directories(data / "docs/sub");
  fs::create_directories(data / "docs2");
  for (const char* f : {"tree.txt", "legacy.txt", "batch.txt", "docs/b.txt", "docs/sub/c.txt", "docs2/d.txt"}) {
    std::ofstream(data / f) << "x";
  }
  auto enabled = Http("POST", "/v1/file-sharing/enable", kOwner);
  ASSERT_TRUE(enabled && enabled->status == 204) << (enabled ? enabled->body : enabled.error().message());
  const auto log = [&] { return ReadFile(dir_ / "logs" / "fileSharing.log"); };
  const auto share = [&](const std::string& item) -> std::string {
    auto created = Http("POST", "/v1/file-sharing/links", kUna, R"({"type": "public", "path": "/shared/Team/)" + item + R"("})");
    if (!created || created->status != 200) return "";
    return std::string(json::parse(created->body).at("data").at("id").as_string());
  };
  const auto status_of = [&](const std::string& id) {
    auto got = Http("GET", "/v1/file-sharing/links/" + id, kUna);
    return got ? static_cast<int>(got->status) : -1;
  };
  const std::string batch_body =
      R"({"paths": [{"from": {"driveId": ")" + team + R"(", "path": "/batch.txt"}}]})";
  struct Case {
    std::string name;
    std::string method, path, body;
    std::vector<std::string> gone;  // the items whose links go
    std::vector<std::string> kept;  // the items whose links stay
    bool background = false;        // the batch answers once the operation is queued
  } cases[] = {
      {"tree route", "DELETE", "/v2/drives/" + team + "/files/tree.txt", "", {"tree.txt"}, {"legacy.txt"}},
      {"legacy route", "DELETE", "/v1/resources/shared/Team/legacy.txt", "", {"legacy.txt"}, {"batch.txt"}},
      {"batch operation", "POST", "/v2/file-batch-operation?action=delete", batch_body, {"batch.txt"}, {"docs"}, true},
      {"folder with links below it", "DELETE", "/v2/drives/" + team + "/files/docs", "",
       {"docs", "docs/b.txt", "docs/sub/c.txt"}, {"docs2", "docs2/d.txt"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> gone, kept;
    for (const auto& item : c.gone) gone.push_back(share(item));
    for (const auto& item : c.kept) kept.push_back(share(item));
    for (const auto& id : gone) ASSERT_FALSE(id.empty()) << c.name << log();
    for (const auto& id : kept) ASSERT_FALSE(id.empty()) << c.name << log();
    auto moved = Http(c.method, c.path, kUna, c.body);
    ASSERT_TRUE(moved && moved->status == 200) << c.name << ": " << (moved ? moved->body : moved.error().message());
    for (const auto& id : gone) {
      if (c.background) {
        EXPECT_TRUE(Eventually([&] { return status_of(id) == 404; }, 60s)) << c.name << log();
      } else {
        EXPECT_EQ(status_of(id), 404) << c.name << log();
      }
    }
    for (const auto& id : kept) EXPECT_EQ(status_of(id), 200) << c.name;
    // Something new at the trashed path is not reachable through the removed links.
    std::ofstream(data / c.gone.front()) << "new";
    for (const auto& id : gone) EXPECT_EQ(status_of(id), 404) << c.name;
    for (const auto& id : kept) {
      auto removed = Http("DELETE", "/v1/file-sharing/links/" + id, kUna);
      ASSERT_TRUE(removed && removed->status == 200) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavix::cmd
