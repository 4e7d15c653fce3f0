#include "internal/filesharing/repairs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {
namespace {

class OrderedTokens final : public brevane::sharedtoken::Manager {
 public:
  pellix::Result<std::string> Create(const pellix::Context&, const brevane::sharedtoken::Config&) override { return ""; }
  pellix::Status Revoke(const pellix::Context&, const std::string& token) override {
    asked.push_back(token);
    if (refused.contains(token)) return pellix::Fail(pellix::Error("refused by the core service"));
    return {};
  }
  std::vector<std::string> asked;
  std::set<std::string> refused;
};

class RepairsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM file_sharings_migrate_single_link_per_file; "
               "DELETE FROM file_sharings_users_migrate_single_link_per_file; DELETE FROM file_sharings; "
               "DELETE FROM users;");
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_);
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  pellix::logger::LoggerPtr log_;
  OrderedTokens tokens_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(RepairsTest, HeldLinksAreRevokedInOrderAndTheTablesEmptied) {
  for (const char* t : {"h1", "h2", "h3"}) {
    Exec("INSERT INTO file_sharings_migrate_single_link_per_file (id, token) VALUES (gen_random_uuid(), $1)",
         std::string(t));
  }
  for (int i = 0; i < 2; ++i) {
    Exec("INSERT INTO file_sharings_users_migrate_single_link_per_file (file_sharing_id, user_id) "
         "VALUES (gen_random_uuid(), gen_random_uuid())");
  }
  tokens_.refused = {"h2"};
  SingleLinkPerFileMigration(ctx_, log_, *Db(), tokens_);
  EXPECT_EQ(tokens_.asked, (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(Strings("SELECT count(*)::text FROM file_sharings_migrate_single_link_per_file"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Strings("SELECT count(*)::text FROM file_sharings_users_migrate_single_link_per_file"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(Logged("token 2 of 3: refused by the core service"));
  for (const auto& l : logs_->Lines()) EXPECT_EQ(l.find("h2"), std::string::npos) << l;
  // A second run finds nothing.
  tokens_.asked.clear();
  SingleLinkPerFileMigration(ctx_, log_, *Db(), tokens_);
  EXPECT_TRUE(tokens_.asked.empty());
}

TEST_F(RepairsTest, LinksWithoutACreatorGoToTheOwner) {
  const std::string owner = tvorm::ToString(tvorm::NewUuid()), alice = tvorm::ToString(tvorm::NewUuid());
  Exec("INSERT INTO users (id, username, status) VALUES ($1, 'alice', 'active'), ($2, 'owner', 'active')", alice, owner);
  Exec("INSERT INTO file_sharings (token, created_by, updated_at) VALUES "
       "('kept', $1::uuid, '2020-01-01'), ('gone', gen_random_uuid(), '2020-01-01'), ('null', NULL, '2020-01-01')",
       alice);
  OrphanedCreatorMigration(ctx_, log_, *Db(), "");
  EXPECT_TRUE(Logged("orphaned creator migration skipped: owner ID is empty"));
  OrphanedCreatorMigration(ctx_, log_, *Db(), owner);
  EXPECT_EQ(Strings("SELECT token || ' ' || created_by::text || ' ' || (updated_at > '2021-01-01')::text "
                    "FROM file_sharings ORDER BY token"),
            (std::vector<std::string>{"gone " + owner + " true", "kept " + alice + " false",
                                      "null " + owner + " true"}));
  EXPECT_TRUE(Logged("migrated 2 file sharings with orphaned creators to console owner " + owner));
  OrphanedCreatorMigration(ctx_, log_, *Db(), owner);
  EXPECT_TRUE(Logged("orphaned creator migration completed, no orphaned file sharings found"));
}

// A repair cut short by the daemon's stop (its context ended) is told as a warning: a
// stop during the start is no failure for the error log.
TEST_F(RepairsTest, ARepairStoppedWithTheDaemonLogsNoError) {
  auto [stopped, cancel] = pellix::WithCancel(ctx_);
  cancel();
  SingleLinkPerFileMigration(stopped, log_, *Db(), tokens_);
  OrphanedCreatorMigration(stopped, log_, *Db(), tvorm::ToString(tvorm::NewUuid()));
  EXPECT_TRUE(Logged("failed to migrate database for single-link-per-file"));
  EXPECT_TRUE(Logged("failed to migrate file_sharings with orphaned creator"));
  for (const auto& l : logs_->Lines()) EXPECT_EQ(l.find("[error]"), std::string::npos) << l;
}

}  // namespace
}  // namespace tavix::filesharing
