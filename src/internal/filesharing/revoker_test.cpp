#include "internal/filesharing/revoker.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::filesharing {
namespace {

using pellix::testing::Eventually;

// The console's token service: refuses the tokens in `refused` (every token while
// `refuse_all`), and counts the accepted revocations of each token.
class FakeTokens final : public brevane::sharedtoken::Manager {
 public:
  pellix::Result<std::string> Create(const pellix::Context&, const brevane::sharedtoken::Config&) override {
    return std::string("unused");
  }
  pellix::Status Revoke(const pellix::Context&, const std::string& token) override {
    const std::lock_guard lock(mu_);
    ++attempts_;
    if (refuse_all_ || refused_.contains(token)) return pellix::Fail(pellix::Error("core service refused"));
    ++revoked_[token];
    return {};
  }
  void RefuseAll(bool on) {
    const std::lock_guard lock(mu_);
    refuse_all_ = on;
  }
  void Refuse(std::set<std::string> tokens) {
    const std::lock_guard lock(mu_);
    refused_ = std::move(tokens);
  }
  std::map<std::string, int> Revoked() const {
    const std::lock_guard lock(mu_);
    return revoked_;
  }
  int Attempts() const {
    const std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  bool refuse_all_ = false;
  std::set<std::string> refused_;
  std::map<std::string, int> revoked_;
  int attempts_ = 0;
};

std::vector<std::string> Tokens(int n, const std::string& prefix = "tok-") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class RevokerTest : public ::testing::Test {
 protected:
  void Open() {
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_);
    stream_ = tvstream::NewStream((root_ / "store").string(), log_, [](const std::string&) {});
    ASSERT_TRUE(stream_->Persistent());
    // A fake clock: the back-off inside one delivery passes at once, the stream's own
    // pause before a redelivery stays.
    revoker_ = std::make_unique<TokenRevoker>(tokens_, *stream_, log_, RevokerOptions{.clock = &clock_});
  }
  void Close() {
    revoker_->Stop();
    stream_->Shutdown();
    revoker_.reset();
    stream_.reset();
  }
  void TearDown() override {
    if (stream_) Close();
  }
  std::vector<std::string> Lines(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  pellix::testing::TempDir root_{"revoker"};
  pellix::clock::FakeClock clock_;
  FakeTokens tokens_;
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  pellix::logger::LoggerPtr log_;
  std::unique_ptr<tvstream::Stream> stream_;
  std::unique_ptr<TokenRevoker> revoker_;
};

TEST_F(RevokerTest, TokensGoInRequestsOfAHundredInOrder) {
  Open();
  const auto all = Tokens(250);
  revoker_->Revoke(pellix::Context::Background(), all);
  ASSERT_TRUE(Eventually([&] { return tokens_.Revoked().size() == 250; }));
  const auto handled = Lines("revoking ");
  ASSERT_EQ(handled.size(), 3U);
  EXPECT_NE(handled[0].find("revoking 100 shared tokens"), std::string::npos);
  EXPECT_NE(handled[1].find("revoking 100 shared tokens"), std::string::npos);
  EXPECT_NE(handled[2].find("revoking 50 shared tokens"), std::string::npos);
  for (const auto& [token, n] : tokens_.Revoked()) EXPECT_EQ(n, 1) << token;
  revoker_->Revoke(pellix::Context::Background(), {});
  EXPECT_EQ(Lines("revoking ").size(), 3U);
}

TEST_F(RevokerTest, RefusedTokensAreRetriedUntilTheConsoleAccepts) {
  Open();
  tokens_.RefuseAll(true);
  revoker_->Revoke(pellix::Context::Background(), {"a", "b", "c"});
  // Refused through the retries of one delivery and handed back to the stream.
  ASSERT_TRUE(Eventually([&] { return !Lines("left in the stream").empty(); }));
  EXPECT_TRUE(tokens_.Revoked().empty());
  tokens_.RefuseAll(false);
  ASSERT_TRUE(Eventually([&] { return tokens_.Revoked().size() == 3; }));
  // Tokens are never written to the log.
  for (const auto& l : logs_->Lines()) {
    EXPECT_EQ(l.find("\"a\""), std::string::npos) << l;
    EXPECT_EQ(l.find("'b'"), std::string::npos) << l;
  }
}

TEST_F(RevokerTest, OnlyTheRefusedOnesAreAskedForAgain) {
  Open();
  tokens_.Refuse({"b"});
  revoker_->Revoke(pellix::Context::Background(), {"a", "b", "c"});
  ASSERT_TRUE(Eventually([&] { return !Lines("1 of 3 shared tokens not revoked yet").empty(); }));
  const int before = tokens_.Attempts();
  ASSERT_TRUE(Eventually([&] { return tokens_.Attempts() > before; }));
  tokens_.Refuse({});
  ASSERT_TRUE(Eventually([&] { return tokens_.Revoked().size() == 3; }));
  EXPECT_EQ(tokens_.Revoked(), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
}

TEST_F(RevokerTest, QueuedRevocationsSurviveARestart) {
  Open();
  tokens_.RefuseAll(true);
  revoker_->Revoke(pellix::Context::Background(), {"x", "y"});
  ASSERT_TRUE(Eventually([&] { return tokens_.Attempts() >= 2; }));
  Close();
  EXPECT_TRUE(tokens_.Revoked().empty());
  tokens_.RefuseAll(false);
  Open();
  ASSERT_TRUE(Eventually([&] { return tokens_.Revoked().size() == 2; }));
}

}  // namespace
}  // namespace tavix::filesharing
