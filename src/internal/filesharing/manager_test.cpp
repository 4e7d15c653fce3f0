#include "internal/filesharing/manager.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/filesharing/errors.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {
namespace {

using model::FileSharing;
using model::Uuid;
using std::chrono::seconds;

class FakeTokens final : public brevane::sharedtoken::Manager {
 public:
  pellix::Result<std::string> Create(const pellix::Context&, const brevane::sharedtoken::Config& c) override {
    const std::lock_guard lock(mu_);
    if (refuse) return pellix::Fail(pellix::Error("core service down"));
    configs.push_back(c);
    return "token-" + std::to_string(configs.size());
  }
  pellix::Status Revoke(const pellix::Context&, const std::string&) override { return {}; }
  std::mutex mu_;
  bool refuse = false;
  std::vector<brevane::sharedtoken::Config> configs;
};

class RecordingRevoker final : public Revoker {
 public:
  void Revoke(const pellix::Context&, const std::vector<std::string>& tokens) override {
    const std::lock_guard lock(mu_);
    revoked.insert(revoked.end(), tokens.begin(), tokens.end());
  }
  std::mutex mu_;
  std::vector<std::string> revoked;
};

class ManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM file_sharings_users; DELETE FROM file_sharings; DELETE FROM users; DELETE FROM policies; "
               "DELETE FROM shared_drives;");
    manager_ = std::make_unique<Manager>(pellix::logger::Discard(), Db(), tokens_, revoker_, ManagerSettings{},
                                         [this] { return now_; });
    alice_ = tvorm::NewUuid();
    Exec("INSERT INTO users (id, username, status) VALUES ($1, 'alice', 'active')", tvorm::ToString(alice_));
  }
  FileSharing Link(const std::string& path) const {
    FileSharing l;
    l.type = "public";
    l.created_by = alice_;
    l.storage_profile_id = tvorm::NewUuid();
    l.resource_path = path;
    return l;
  }

  model::Time now_ = tvorm::Now();
  FakeTokens tokens_;
  RecordingRevoker revoker_;
  std::unique_ptr<Manager> manager_;
  Uuid alice_{};
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(ManagerTest, TokensLiveAsLongAsTheirLinks) {
  const struct {
    const char* name;
    model::Time expires_at;
    std::int64_t ttl;  // -1: refused
  } cases[] = {
      {"no expiry", model::kZeroTime, 315360000},
      {"tomorrow", now_ + seconds(86400), 86410},
      {"5 s ago", now_ - seconds(5), 5},
      {"11 s ago", now_ - seconds(11), -1},
  };
  for (const auto& c : cases) {
    tokens_.configs.clear();
    auto token = manager_->CreateSharedToken(ctx_, c.expires_at);
    if (c.ttl < 0) {
      ASSERT_FALSE(token) << c.name;
      EXPECT_TRUE(pellix::Is(token.error(), kErrInvalidExpireDate)) << c.name;
      EXPECT_TRUE(tokens_.configs.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(token) << c.name;
    ASSERT_EQ(tokens_.configs.size(), 1U);
    EXPECT_EQ(tokens_.configs[0].TTL, c.ttl) << c.name;
    EXPECT_EQ(tokens_.configs[0].MaxConnections, 6) << c.name;
  }
  tokens_.refuse = true;
  auto refused = manager_->CreateSharedToken(ctx_, model::kZeroTime);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrInternalError));
}

TEST_F(ManagerTest, NewLinksTakeTheDefaultsAndLoad) {
  auto link = manager_->StoreNewLink(ctx_, Link("docs"), {});
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->token, "token-1");
  EXPECT_EQ(link->max_upload_file_size, 1'000'000'000);
  EXPECT_EQ(link->size_limit_mode, "preset");
  EXPECT_EQ(link->accessed_times, 0);
  ASSERT_TRUE(link->created_by_user);
  EXPECT_EQ(link->created_by_user->username, "alice");
  auto creator = manager_->GetLinkCreatorID(ctx_, tvorm::ToString(link->id));
  ASSERT_TRUE(creator);
  EXPECT_EQ(*creator, tvorm::ToString(alice_));
  EXPECT_TRUE(revoker_.revoked.empty());

  auto bad = manager_->GetLinkCreator(ctx_, "not-an-id");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(R"(invalid link id "not-an-id")")) << bad.error().message();
  auto missing = manager_->GetLinkCreator(ctx_, tvorm::ToString(tvorm::NewUuid()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrFileSharingNotFound));
}

TEST_F(ManagerTest, ASecondLinkOnTheItemIsRefusedBeforeAnyToken) {
  ASSERT_TRUE(manager_->StoreNewLink(ctx_, Link("docs"), {}));
  auto again = manager_->StoreNewLink(ctx_, Link("docs"), {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kErrDuplicatedFileSharing));
  EXPECT_EQ(tokens_.configs.size(), 1U);
  EXPECT_TRUE(revoker_.revoked.empty());
}

TEST_F(ManagerTest, ConcurrentCreatesOnOneItemGiveOneLinkAndOneDuplicate) {
  const Uuid drive = tvorm::NewUuid();
  Exec("INSERT INTO shared_drives (id, name, quota) VALUES ($1, 'team', 5)", tvorm::ToString(drive));
  auto on_drive = [&] {
    auto l = Link("docs");
    l.storage_profile_id.reset();
    l.shared_drive_id = drive;
    return l;
  };
  for (int round = 0; round < 5; ++round) {
    Exec("DELETE FROM file_sharings");
    revoker_.revoked.clear();
    std::promise<void> go;
    auto start = go.get_future().share();
    auto create = [&] {
      start.wait();
      return manager_->StoreNewLink(ctx_, on_drive(), {});
    };
    auto a = std::async(std::launch::async, create);
    auto b = std::async(std::launch::async, create);
    go.set_value();
    auto ra = a.get(), rb = b.get();
    ASSERT_NE(ra.has_value(), rb.has_value());
    const auto& lost = ra ? rb : ra;
    EXPECT_TRUE(pellix::Is(lost.error(), kErrDuplicatedFileSharing)) << lost.error().message();
    EXPECT_EQ(Strings("SELECT count(*)::text FROM file_sharings"), std::vector<std::string>{"1"});
    // A loser that got as far as a token hands it back.
    for (const auto& t : revoker_.revoked) EXPECT_NE(t, (ra ? ra->token : rb->token));
  }
}

TEST_F(ManagerTest, AFailedInsertHandsItsTokenToTheRevoker) {
  // The insert fails after the token was issued: the token is taken by another link.
  Exec("INSERT INTO file_sharings (token, type, resource_path) VALUES ('token-1', 'public', 'elsewhere')");
  auto link = manager_->StoreNewLink(ctx_, Link("docs"), {});
  ASSERT_FALSE(link);
  EXPECT_TRUE(pellix::Is(link.error(), kErrDuplicatedFileSharing));
  EXPECT_EQ(revoker_.revoked, std::vector<std::string>{"token-1"});
  EXPECT_EQ(Strings("SELECT count(*)::text FROM file_sharings WHERE resource_path = 'docs'"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tavix::filesharing
