/*
 * Runs scripted requests against the mismatch routes on a real router, with a real store and a
 * migrated database behind them. SetUp makes one manager and one ordinary user and wires the
 * store's methods into Deps as callbacks. Each test prepares the store, plays a request file from
 * the test data directory, then checks the audit lines and, where entries were set, that the store
 * ended up empty.
 */
#include "internal/api/snapshots/restore/restore_mismatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::restore {
namespace {

using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The mismatch routes on the daemon's router over a migrated database (the manager
// filter reads the managers group) and a real mismatch store.
class MismatchRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Both users are active, but only boss joins the managers group below, so the scripts can call
    // as a manager and as someone the filter should turn away.
    for (auto [id, name] : {std::pair{kBoss, "boss"}, {kAnn, "ann"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active') ON CONFLICT DO NOTHING",
           std::string(id), name);
    }
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
         S(model::kManagerGroupID), std::string(kBoss));
    audit_ = std::make_shared<pellix::logger::MemoryWriter>();
    // The filters log to a discarded logger while the handlers write to audit_, so lines the
    // filters log never reach the count of audit lines.
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    auto deps = std::make_shared<Deps>();
    deps->log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, audit_);
    // The callbacks hold the fixture by pointer, so entries a test puts in store_ after SetUp are
    // seen by the routes already built.
    deps->mismatches = [this] { return store_.GetAll(); };
    deps->dismiss = [this] { return store_.Dismiss(); };
    engine_ = NewTree(filters, {}, Handlers(deps));
  }

  std::vector<std::string> AuditLines() const {
    std::vector<std::string> out;
    for (const auto& l : audit_->Lines()) {
      if (l.find("security audit: ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  static constexpr std::string_view kBoss = "20000000-0000-4000-8000-000000000001";
  static constexpr std::string_view kAnn = "20000000-0000-4000-8000-000000000002";
  consolebackup::SnapshotMismatchStore store_;
  std::shared_ptr<pellix::logger::MemoryWriter> audit_;
  std::shared_ptr<tree::Engine> engine_;
};

TEST_F(MismatchRoutes, ListedThenResolvedOnce) {
  model::SnapshotMismatchDetails team{.drive_type = "shared",
                                      .drive_id = *tvorm::ParseUuid("30000000-0000-4000-8000-000000000001"),
                                      .drive_name = "Team",
                                      .snapshots = {}};
  // One snapshot, created 2026-03-04 at 05:00:00.250; the quarter second makes the formatted time
  // carry a fraction.
  team.snapshots.push_back({*tvorm::ParseUuid("40000000-0000-4000-8000-000000000001"),
                            model::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4)) +
                                std::chrono::hours(5) + std::chrono::milliseconds(250)});
  // This drive has no snapshots, which takes the path where the answer's list stays null.
  model::SnapshotMismatchDetails ann{.drive_type = "personal",
                                     .drive_id = *tvorm::ParseUuid("30000000-0000-4000-8000-000000000002"),
                                     .drive_name = "ann",
                                     .snapshots = {}};
  store_.Set("pool-a", consolebackup::kReasonRetentionLimitExceeded, {team});
  store_.Set("pool-b", consolebackup::kReasonRetentionLimitExceeded, {ann});
  auto all = store_.GetAll();
  ASSERT_EQ(all.size(), 2u);
  std::map<std::string, std::string> vars{{"boss", std::string(kBoss)}, {"ann", std::string(kAnn)}};
  // Entry ids are known only once the store holds the entries, so they are read back and told
  // apart by drive name before the script uses them.
  for (const auto& e : all) vars[e.details.drive_name == "Team" ? "teamEntry" : "annEntry"] = S(e.id);
  for (auto file : {"mismatches.txt"}) {
    for (const auto& failure :
         apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "restore", file, vars, engine_->AsHandler())) {
      ADD_FAILURE() << failure;
    }
  }
  // One audit line, for the one resolve that dismissed something.
  auto lines = AuditLines();
  // Two entries from two pools go in one dismissal, hence a single line with count 2.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("restore mismatches resolved, service: snapshot, action: dismiss, count: 2"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(store_.GetAll().empty());
}

TEST_F(MismatchRoutes, NothingPending) {
  std::map<std::string, std::string> vars{
      {"boss", std::string(kBoss)}, {"ann", std::string(kAnn)}, {"teamEntry", ""}, {"annEntry", ""}};
  for (const auto& failure : apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "restore", "empty.txt", vars,
                                                engine_->AsHandler())) {
    ADD_FAILURE() << failure;
  }
  // With nothing dismissed, the resolve ends in its 404 before the audit line is written.
  EXPECT_TRUE(AuditLines().empty());
}

}  // namespace
}  // namespace tavix::api::snapshots::restore
