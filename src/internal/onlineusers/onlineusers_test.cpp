#include "internal/onlineusers/onlineusers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/required.h"
#include "pellix/testing/eventually.h"
#include "sim/testing/sim.h"

namespace tavix::onlineusers {
namespace {

namespace json = boost::json;
using pellix::testing::Eventually;
using ::testing::UnorderedElementsAre;

// Web clients by their keys ("<user id>_<forwarded for>_<platform>_<time>").
class FakeWeb final : public brevane::notification::Manager {
 public:
  void Set(std::vector<std::string> keys) {
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
  }
  std::vector<std::string> Clients() const override {
    std::lock_guard lock(mu_);
    return keys_;
  }
  pellix::Result<brevane::ws::ClientInfo> GetClientInfoFromKey(std::string_view key) const override {
    return brevane::ws::GetClientInfoFromKey(key);
  }
  pellix::Result<std::string> GetUserIDFromKey(std::string_view key) const override {
    PX_ASSIGN_OR_RETURN(auto info, brevane::ws::GetClientInfoFromKey(key));
    return info.user_id;
  }
  bool KeyBelongsToUser(std::string_view, std::string_view) const override { return false; }
  void Notify(const std::string&, std::string_view) override {}
  void NotifyAll(std::string_view) override {}

 private:
  mutable std::mutex mu_;
  std::vector<std::string> keys_;
};

std::string Key(const std::string& user, const std::string& from = "10.0.0.5") {
  return user + "_" + from + "_web_2026-01-02T03:04:05.000000001Z";
}

constexpr const char* kAnn = "0b8a3c1e-5b7d-4c1a-9f2e-3d4c5b6a7980";
constexpr const char* kBob = "1c9b4d2f-6c8e-4d2b-8a3f-4e5d6c7b8a91";
constexpr const char* kCid = "2dac5e30-7d9f-4e3c-9b40-5f6e7d8c9ba2";

// The tracker over a migrated database with the users ann, bob and cid, tavsim's file
// service as the SMB source, and web clients of our own.
class OnlineUsersTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM users");
    for (auto [id, name] : {std::pair{kAnn, "ann"}, {kBob, "bob"}, {kCid, "cid"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active')", std::string(id), std::string(name));
    }
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    fileservice::Settings s;
    s.address = std::string(sim_->Ctl({{"cmd", "filesvc.info"}})->at("address").as_string());
    files_ = fileservice::NewManager(pellix::logger::Discard(), s);
    files_->Connect();
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    online_ = New({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                   .db = Db(),
                   .web = web_,
                   .smb = std::shared_ptr<const fileservice::SambaSessionService>(files_.get(), [](auto*) {}),
                   .interval = std::chrono::milliseconds(20)});
  }
  void TearDown() override {
    if (online_) online_->Stop();
    if (files_) files_->Disconnect();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  void Sessions(const json::array& sessions) { ASSERT_TRUE(sim_->Ctl({{"cmd", "filesvc.sessions"}, {"sessions", sessions}})); }
  bool Online(std::vector<std::string> want) {
    auto got = online_->OnlineUsers();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    return got == want;
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::unique_ptr<fileservice::Manager> files_;
  std::shared_ptr<FakeWeb> web_ = std::make_shared<FakeWeb>();
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::unique_ptr<Manager> online_;
};

TEST_F(OnlineUsersTest, WebClientsAndSMBSessionsPutTheirUsersOnTheListOnce) {
  online_->Start();
  EXPECT_TRUE(online_->OnlineUsers().empty());
  web_->Set({Key(kAnn), Key("unknown"), Key("not a key at all"), Key(kBob, "10.0.0.6"), Key(kAnn, "10.0.0.7")});
  ASSERT_TRUE(Eventually([&] { return Online({kAnn, kBob}); }));
  // ann over SMB as well counts once; a session of a user the console does not know adds nothing.
  Sessions({{{"user", "ann"}, {"machine", "pc1"}}, {{"user", "cid"}, {"machine", "pc2"}}, {{"user", "zed"}}});
  ASSERT_TRUE(Eventually([&] { return Online({kAnn, kBob, kCid}); }));
  web_->Set({});
  Sessions({});
  ASSERT_TRUE(Eventually([&] { return Online({}); }));
}

TEST_F(OnlineUsersTest, ABurstOfSnapshotsEndsWithItsLastUsersAndNeverGoesBack) {
  // Shared with the subscriber, which the tracker keeps and may call after this test's end:
  // the list is stored before its subscribers are told.
  struct Seen {
    std::mutex mu;
    std::vector<std::size_t> sizes;
  };
  auto seen = std::make_shared<Seen>();
  online_->Start();
  online_->Observable().Register(pellix::observer::subscriber::New<UserIDs>([seen](const UserIDs& ids) {
    std::lock_guard lock(seen->mu);
    seen->sizes.push_back(ids.size());
  }));
  const json::array names = {"ann", "bob", "cid"};
  json::array sessions;
  for (const auto& n : names) {
    sessions.push_back(json::object{{"user", n}, {"machine", "pc"}});
    Sessions(sessions);
  }
  ASSERT_TRUE(Eventually([&] { return Online({kAnn, kBob, kCid}); }));
  std::lock_guard lock(seen->mu);
  for (std::size_t i = 1; i < seen->sizes.size(); ++i) EXPECT_LT(seen->sizes[i - 1], seen->sizes[i]);
}

TEST_F(OnlineUsersTest, AFailedLookUpKeepsTheListAndIsTriedAgain) {
  online_->Start();
  web_->Set({Key(kAnn)});
  ASSERT_TRUE(Eventually([&] { return Online({kAnn}); }));
  Exec("ALTER TABLE users RENAME COLUMN username TO username_gone");
  web_->Set({Key(kAnn), Key(kBob)});
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : lines_->Lines()) {
      if (l.find("failed to resolve user identifiers") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_TRUE(Online({kAnn}));
  Exec("ALTER TABLE users RENAME COLUMN username_gone TO username");
  EXPECT_TRUE(Eventually([&] { return Online({kAnn, kBob}); }));
}

TEST_F(OnlineUsersTest, StopWithoutStartReturnsAtOnce) {
  online_->Stop();
  EXPECT_TRUE(online_->OnlineUsers().empty());
}

// A tracker without its database, its web clients or its SMB sessions is refused where it
// is made, naming the member left unset.
TEST_F(OnlineUsersTest, ATrackerMissingASourceIsRefused) {
  const Options full{.db = Db(),
                     .web = web_,
                     .smb = std::shared_ptr<const fileservice::SambaSessionService>(files_.get(), [](auto*) {})};
  const std::vector<std::pair<std::string, std::function<void(Options&)>>> cases = {
      {"db", [](Options& o) { o.db = nullptr; }},
      {"web", [](Options& o) { o.web = nullptr; }},
      {"smb", [](Options& o) { o.smb = nullptr; }},
  };
  for (const auto& [member, drop] : cases) {
    Options o = full;
    drop(o);
    try {
      (void)New(std::move(o));
      ADD_FAILURE() << "made without " << member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("onlineusers::Options." + member + " is required"));
    }
  }
  EXPECT_NE(New(full), nullptr);
}

}  // namespace
}  // namespace tavix::onlineusers
