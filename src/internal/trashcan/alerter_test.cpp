/*
 * Tests the alerter end to end against a database, with drives, used space, users, mail and the
 * clock replaced by fixture members that the lambdas read on each call. A test adds drives, then
 * calls Sweep to advance the clock, set trash sizes and run one sweep; it then checks the captured
 * mails, the log lines and the rows left in the tables. Flagging takes two samples, so most
 * scenarios start with a baseline sweep. The last test calls the store directly.
 */
#include "internal/trashcan/alerter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::trashcan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Decimal, like kGrowthThreshold, so 30 * kGB is exactly the threshold.
constexpr std::int64_t kGB = 1'000'000'000;

struct Mail {
  std::vector<std::string> to;
  std::string type;
  std::string names;
  // ElementsAre compares whole mails with this, recipients included.
  bool operator==(const Mail&) const = default;
};
// GoogleTest finds this by argument lookup and uses it in failure messages. Recipients are not
// printed, so two mails that differ only there look alike.
void PrintTo(const Mail& m, std::ostream* os) { *os << m.type << " [" << m.names << "]"; }

// The alerter over the real alert tables, a trash manager whose walks answer the bytes
// the test sets per trash root, and a clock the test moves.
class GrowthTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // RunOnce acts on whatever rows it finds, so each test has to start with empty tables: a
    // leftover pause would hold back its mails.
    Exec("DELETE FROM trash_usage_samples");
    Exec("DELETE FROM trash_alert_pending");
    Exec("DELETE FROM trash_alert_cooldowns");
    // Drive paths resolve below the temporary directory. The setting outlives the fixture object,
    // which is why TearDown puts "/" back.
    tvpath::SetHostRoot(tmp_.path().string());
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    // Whole seconds survive the conversion to the database's time resolution unchanged.
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
    trash_ = New({.drives = [](const pellix::Context&) -> pellix::Result<std::vector<drives::Drive>> { return std::vector<drives::Drive>{}; },  // no drive is listed
                  .now = [this] { return now_; },
                  .walk = [this](const std::string& root) -> pellix::Result<dirusage::WalkResult> {
                    // operator[] gives 0 for a root whose size no test has set.
                    return dirusage::WalkResult{.usage = {.on_disk_bytes = bytes_[root]}};
                  }});
    store_ = std::make_shared<UsageAlertStore>(Db());
    // Only the first user qualifies: the second lacks the scope and the third has no
    // single-sign-on id. Expected mails therefore go to "sso-1" alone.
    users_ = {model::TavosUser{.username = "root", .sso_id = "sso-1", .scopes = {"manage:controller:drive"}},
              model::TavosUser{.username = "viewer", .sso_id = "sso-2", .scopes = {"view"}},
              model::TavosUser{.username = "nosso", .scopes = {"manage:controller:drive"}}};
    alerter_ = std::make_unique<UsageAlerter>(AlerterDeps{
        .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .trash = trash_,
        .drives = [this](const pellix::Context&) -> pellix::Result<std::vector<drives::Drive>> { return drives_; },
        .used = [this](const std::string& dir) -> pellix::Result<std::int64_t> {
          // A drive without an entry has 100 GB used, so its share limit is 20 GB, and any growth
          // above 30 GB also passes the share test.
          auto it = used_.find(dir);
          if (it == used_.end()) return 100 * kGB;
          return it->second;
        },
        .personal_enabled = [this](const pellix::Context&) -> pellix::Result<bool> { return personal_on_; },
        .store = store_,
        .users = [this]() -> pellix::Result<std::vector<model::TavosUser>> { return users_; },
        .mail =
            [this](const pellix::Context&, const std::vector<std::string>& to, std::string_view type,
                   const std::map<std::string, std::string>& params) -> pellix::Status {
          if (mail_fails_) return pellix::Failf("mail relay down");
          mails_.push_back({to, std::string(type), params.at("drive_names")});
          return pellix::Ok();
        },
        .locked = [this](const drives::Drive& d) -> pellix::Result<bool> { return locked_.count(d.name) > 0; },
        .now = [this] { return now_; }});
  }
  void TearDown() override {
    trash_->Stop();
    tvpath::SetHostRoot("/");
  }

  // The reference points into drives_, and a further Add may reallocate the vector; change the
  // drive before adding another.
  drives::Drive& Add(const std::string& name, std::string type = "shared", bool recycle = true) {
    drives_.push_back(drives::Drive{.id = tvorm::ToString(tvorm::NewUuid()),
                                    .type = std::move(type),
                                    .name = name,
                                    .volume_uuid = "pool1",
                                    .status = "active",
                                    .samba_recycle_enabled = recycle});
    return drives_.back();
  }
  // Builds the path the same way Candidates does, so the result matches the stored root. An
  // unknown name gives an empty string.
  std::string Root(const std::string& name) {
    for (auto& d : drives_) {
      if (d.name == name) return d.DrivePath()->GetTrashPath("").RootDir();
    }
    return {};
  }
  std::string Dir(const std::string& name) {
    for (auto& d : drives_) {
      if (d.name == name) return d.DrivePath()->String();
    }
    return {};
  }
  // One sweep at now + `after` with the trash of `name` at `bytes`.
  void Sweep(std::chrono::hours after, const std::map<std::string, std::int64_t>& bytes) {
    now_ += after;
    for (const auto& [name, b] : bytes) bytes_[Root(name)] = b;
    alerter_->RunOnce(pellix::Context::Background());
  }
  bool Logged(std::string_view text) {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Pending() { return Strings("SELECT scope || ' ' || root FROM trash_alert_pending ORDER BY root"); }
  std::vector<std::string> Cooldowns() { return Strings("SELECT scope FROM trash_alert_cooldowns ORDER BY scope"); }

  pellix::testing::TempDir tmp_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  Clock::time_point now_;
  std::map<std::string, std::int64_t> bytes_;
  std::map<std::string, std::int64_t> used_;
  std::set<std::string> locked_;
  std::vector<drives::Drive> drives_;
  std::vector<model::TavosUser> users_;
  std::vector<Mail> mails_;
  bool personal_on_ = true;
  bool mail_fails_ = false;
  std::shared_ptr<Manager> trash_;
  std::shared_ptr<UsageAlertStore> store_;
  std::unique_ptr<UsageAlerter> alerter_;
};

// Both limits are strict, so the cases sit on and just beside them. From 10 to 40 GB is exactly 30
// GB and stays quiet; one byte more is mailed. With 200 GB used, a fifth is 40 GB and 40 GB of
// trash stays quiet; with one byte less used the limit falls just below 40 GB and the mail goes
// out.
TEST_F(GrowthTest, TheThresholdsDecideWhatIsFlagged) {
  struct Case {
    std::string name;
    std::int64_t from, to;  // trash bytes at the two sweeps
    std::int64_t used;      // the drive's used bytes
    bool mailed;
    std::string log;  // a line the sweep logs, when one matters
  } cases[] = {
      {"exactly the threshold", 10 * kGB, 40 * kGB, 100 * kGB, false, ""},
      {"one byte more", 10 * kGB, 40 * kGB + 1, 100 * kGB, true, "trash filling fast on shared drive"},
      {"a fifth of the used space or less", 0, 40 * kGB, 200 * kGB, false, ""},
      {"just above a fifth", 0, 40 * kGB, 200 * kGB - 1, true, ""},
      {"used space reported as zero", 0, 40 * kGB, 0, false, "used space reported as 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture. A mailed case starts a 72-hour pause, which would silence the
    // cases after it if the row stayed.
    Exec("DELETE FROM trash_usage_samples");
    Exec("DELETE FROM trash_alert_cooldowns");
    drives_.clear();
    mails_.clear();
    Add(c.name);
    used_[Dir(c.name)] = c.used;
    Sweep(4h, {{c.name, c.from}});
    Sweep(4h, {{c.name, c.to}});
    if (c.mailed) {
      EXPECT_THAT(mails_, ElementsAre(Mail{{"sso-1"}, "drive-app-smb-trash-growth-shared-drives", c.name}));
    } else {
      EXPECT_TRUE(mails_.empty());
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log));
    }
  }
}

TEST_F(GrowthTest, ASingleSampleOrALockedDriveIsNeverFlagged) {
  Add("one");
  Add("locked");
  locked_.insert("locked");
  Sweep(4h, {{"one", 100 * kGB}, {"locked", 0}});
  // "one" keeps its 100 GB, so it now has two samples but no growth; the locked drive jumps by 100
  // GB but has no samples at all.
  Sweep(4h, {{"locked", 100 * kGB}});
  EXPECT_TRUE(mails_.empty());
  EXPECT_EQ(Strings("SELECT count(*)::text FROM trash_usage_samples"), std::vector<std::string>{"2"})
      << "two of the one drive, none of the locked one";
  // The samples of "one" age out of the window after 24 hours: growth needs two in it.
  Sweep(25h, {{"one", 200 * kGB}});
  EXPECT_TRUE(mails_.empty());
}

TEST_F(GrowthTest, OnlyDrivesWithTheirRecycleBinOnAreWatched) {
  Add("off", "shared", false);
  Add("ann", "personal");
  auto& inactive = Add("inactive");
  inactive.status = "inactive";
  personal_on_ = false;
  Sweep(4h, {{"off", 0}, {"ann", 0}, {"inactive", 0}});
  Sweep(4h, {{"off", 100 * kGB}, {"ann", 100 * kGB}, {"inactive", 100 * kGB}});
  EXPECT_TRUE(mails_.empty());
  personal_on_ = true;
  // Nothing was recorded for "ann" while the switch was off, so this sweep sets her baseline and
  // the next one shows the growth. The other two drives stay unwatched throughout.
  Sweep(4h, {{"ann", 0}});
  Sweep(4h, {{"ann", 100 * kGB}});
  EXPECT_THAT(mails_, ElementsAre(Mail{{"sso-1"}, "drive-app-smb-trash-growth-personal-drives", "ann"}));
}

TEST_F(GrowthTest, OneMailPerScopeListsTheDrivesSortedAndStartsAPause) {
  Add("zeta");
  Add("Alpha");
  Add("beta");
  Sweep(4h, {{"zeta", 0}, {"Alpha", 0}, {"beta", 0}});
  // This mail goes out at hour 8, so the pause ends at hour 80. "beta" has not grown yet and is
  // missing from the mail.
  Sweep(4h, {{"zeta", 50 * kGB}, {"Alpha", 50 * kGB}});
  EXPECT_THAT(mails_, ElementsAre(Mail{{"sso-1"}, "drive-app-smb-trash-growth-shared-drives", "Alpha\nzeta"}));
  EXPECT_THAT(Cooldowns(), ElementsAre("shared"));
  EXPECT_TRUE(Pending().empty());

  // During the pause: beta is held, beside the two still growing within the window.
  Sweep(4h, {{"beta", 60 * kGB}});
  EXPECT_EQ(mails_.size(), 1u);
  EXPECT_THAT(Pending(), ElementsAre("shared " + Root("Alpha"), "shared " + Root("beta"), "shared " + Root("zeta")));
  EXPECT_TRUE(Logged("holding trash usage alerts for 3 shared drives until "));
  // The first sweep after the pause mails them, though none grew within its window.
  Sweep(68h, {});
  ASSERT_EQ(mails_.size(), 2u);
  EXPECT_EQ(mails_[1].names, "Alpha\nbeta\nzeta");
  EXPECT_TRUE(Pending().empty());
}

TEST_F(GrowthTest, PendingDrivesThatAreNoLongerWatchedAreDropped) {
  Add("a");
  Add("b");
  // A long pause set by hand keeps "b" in the pending table instead of mailing it.
  Exec("INSERT INTO trash_alert_cooldowns (scope, until) VALUES ('shared', now() + interval '1000 hours')");
  Sweep(4h, {{"a", 0}, {"b", 0}});
  Sweep(4h, {{"b", 50 * kGB}});
  EXPECT_TRUE(mails_.empty());
  EXPECT_THAT(Pending(), ElementsAre("shared " + Root("b")));
  drives_.pop_back();  // b deleted
  Exec("DELETE FROM trash_alert_cooldowns");
  // The pause is gone, so the only thing stopping a mail is that the pending root no longer
  // matches a watched drive.
  Sweep(4h, {});
  EXPECT_TRUE(mails_.empty());
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(Cooldowns().empty()) << "no mail, no pause";
}

TEST_F(GrowthTest, AFailedMailKeepsThePendingDrivesForTheNextSweep) {
  Add("a");
  Sweep(4h, {{"a", 0}});
  mail_fails_ = true;
  // The flag is stored before the mail is tried, so the failure leaves the row in place and sets
  // no pause.
  Sweep(4h, {{"a", 50 * kGB}});
  EXPECT_TRUE(Logged("failed to alert on trash usage for shared drives: send shared trash usage alert mail: mail relay down"));
  EXPECT_THAT(Pending(), ElementsAre("shared " + Root("a")));
  EXPECT_TRUE(Cooldowns().empty());
  mail_fails_ = false;
  // Without any user SendAlert fails before it reaches the mail sender, and the pending row must
  // survive that too.
  users_ = {};
  Sweep(4h, {});
  EXPECT_TRUE(Logged("no admin has an sso id to mail"));
  users_ = {model::TavosUser{.sso_id = "sso-9", .scopes = {"manage:controller:drive"}}};
  Sweep(4h, {});
  EXPECT_THAT(mails_, ElementsAre(Mail{{"sso-9"}, "drive-app-smb-trash-growth-shared-drives", "a"}));
}

TEST_F(GrowthTest, ARestoreNeedsTwoNewSamplesBeforeAFlag) {
  Add("a");
  Sweep(4h, {{"a", 0}});
  // Without the reset, the next sweep would compare 50 GB with the baseline of 0 and send a mail.
  ASSERT_TRUE(alerter_->PostSnapshotRestore(pellix::Context::Background(), Root("a")));
  EXPECT_TRUE(Logged("reset trash usage baseline after snapshot restore: " + Root("a")));
  // The restore within the cached measurement's age: the cache is gone, a new walk runs.
  now_ += 1h;
  bytes_[Root("a")] = 50 * kGB;
  alerter_->RunOnce(pellix::Context::Background());
  EXPECT_TRUE(mails_.empty()) << "one sample since the restore";
  // The baseline is now the 50 GB sample: growth of 40 GB passes the threshold, and 90 GB is above
  // a fifth of the default 100 GB.
  Sweep(4h, {{"a", 90 * kGB}});
  EXPECT_EQ(mails_.size(), 1u);
}

TEST_F(GrowthTest, TheStoreKeepsTheFirstFlagAndOverwritesASample) {
  auto ctx = pellix::Context::Background();
  auto t = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  ASSERT_TRUE(store_->AddPending(ctx, "shared", {"/r2"}, t));
  // "/r2" is flagged again an hour later together with "/r1". Had its time been overwritten, the
  // two would tie and sort by root, with "/r1" first.
  ASSERT_TRUE(store_->AddPending(ctx, "shared", {"/r1", "/r2"}, t + 1h));
  auto pending = store_->ListPending(ctx, "shared");
  ASSERT_TRUE(pending);
  EXPECT_THAT(*pending, ElementsAre("/r2", "/r1"));
  ASSERT_TRUE(store_->AddSample(ctx, "/r", t, 1));
  ASSERT_TRUE(store_->AddSample(ctx, "/r", t, 2));
  // The sample lies exactly at the bound, which shows that the bound is inclusive.
  auto samples = store_->SamplesSince(ctx, t);
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1u);
  EXPECT_EQ((*samples)[0].on_disk_bytes, 2);
  EXPECT_EQ((*samples)[0].measured_at, t);
  auto none = store_->CooldownUntil(ctx, "personal");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Clock::time_point{});
  ASSERT_TRUE(store_->SetCooldown(ctx, "personal", t));
  ASSERT_TRUE(store_->SetCooldown(ctx, "personal", t + 72h));
  EXPECT_EQ(*store_->CooldownUntil(ctx, "personal"), t + 72h);
  // Pruning removes only samples older than the bound, so it has to lie after t to take the one at
  // t.
  auto pruned = store_->PruneSamples(ctx, t + 1s);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
}

}  // namespace
}  // namespace tavix::trashcan
