/*
 * Exercises the manager and the disk detector together, with issues going through a real migrated
 * database. Time, mails, storage and tools are replaced: ManagerTest supplies a fake clock and a
 * sender that records, and DetectorTest builds on it with a disk list and a command runner that
 * tests change between checks. Most detector tests call Tick directly, so they need no thread and
 * no waiting; one runs the watch loop, and one runs the child-process runner against the
 * simulator's tools. Expected results are read from the table's rows, the recorded mails and the
 * log lines, so the wording of log messages is part of what is tested.
 */
#include "internal/instantsupport/instantsupport.h"

#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/instantsupport/diskcompat.h"
#include "internal/model/modeltest/modeltest.h"
#include "sim/testing/sim.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pellix/testing/matchers.h"
#include "pellix/required.h"

namespace tavix::instantsupport {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A detector whose answers the test sets.
class FakeDetector final : public Detector {
 public:
  // Gives the three possible answers: an error, nothing for an empty object, or the row's
  // parameters wrapped under "seen", which shows that they arrived unchanged.
  pellix::Result<std::optional<IssueDTO>> Enrich(const pellix::Context&, const IssueRecord& r) override {
    if (enrich_fails) return pellix::Fail(pellix::Errorf("enrich broke"));
    if (r.parameters.is_object() && r.parameters.as_object().empty()) return std::optional<IssueDTO>();
    return std::optional<IssueDTO>(IssueDTO{r.key, {{"seen", r.parameters}}});
  }
  // Fails as many times as the test asked and then gives the fixed answer, which lets a test count
  // the manager's retries.
  pellix::Result<bool> IsEligible(const pellix::Context&) override {
    if (eligibility_failures > 0) {
      --eligibility_failures;
      return pellix::Fail(pellix::Errorf("tool missing"));
    }
    return eligible;
  }
  void Start() override { ++started; }
  void Stop() override { ++stopped; }

  // Atomic, as are the counters below, because the manager calls the detector from its own threads
  // while the test looks on.
  std::atomic<int> eligibility_failures{0};
  bool eligible = true;
  bool enrich_fails = false;
  std::atomic<int> started{0}, stopped{0};
};

struct Mail {
  std::vector<std::string> to;
  std::string type;
};

// The manager over the migrated database, a fake clock and a mail sender that records.
class ManagerTest : public model::modeltest::MigratedTest {
 protected:
  // Clears the table so that counts and listings see only the test's own rows. Of the four users
  // just one address may result: bob lacks the scope, one administrator has no id, and sso-ann
  // appears twice.
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM instant_support_issues");
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    users_ = {Admin("sso-ann"), model::TavosUser{.username = "bob", .sso_id = "sso-bob"}, Admin(""), Admin("sso-ann")};
  }
  static model::TavosUser Admin(std::string sso) {
    model::TavosUser u;
    u.sso_id = std::move(sso);
    // A second scope stands in front, so the administrators' scope has to be found among several.
    u.scopes = {"identity:view", std::string(kAdminScope)};
    return u;
  }
  // The callbacks read mail_fails and users_ through the fixture at each call, so a test may
  // change them after the manager is made. The manager must therefore not outlive the fixture.
  std::unique_ptr<Manager> Make() {
    return std::make_unique<Manager>(ManagerOptions{
        .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .db = Db(),
        .clock = &clock_,
        .send_email = [this](const pellix::Context&, const std::vector<std::string>& to, const std::string& type,
                             const std::map<std::string, std::string>&) -> pellix::Status {
          std::lock_guard lock(mu_);
          if (mail_fails) return pellix::Fail(pellix::Errorf("mail service down"));
          mails_.push_back({to, type});
          return pellix::Ok();
        },
        .users = [this]() -> pellix::Result<std::vector<model::TavosUser>> { return users_; }});
  }
  // Finds a part of any line written so far. Detectors built by the tests log to the same writer,
  // so their lines are found as well.
  bool Logged(std::string_view text) const {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Gives one text per row: the parameters, then the notified and submitted marks, as in "{} true
  // false". No row gives an empty list. The database prints the JSON with a space after colons and
  // commas, unlike json::serialize.
  std::vector<std::string> Row(const std::string& key) {
    return Strings("SELECT concat_ws(' ', parameters::text, notified::text, submitted::text) FROM instant_support_issues WHERE issue_key = '" +
                   key + "'");
  }

  pellix::clock::FakeClock clock_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::vector<model::TavosUser> users_;
  std::mutex mu_;
  std::vector<Mail> mails_;
  bool mail_fails = false;
};

// The wait is 30 s times 2 to the power n: n = 5 gives 16 minutes, and n = 6 would give 32 and is
// held at 30. The call with 1000 shows that the doubling does not overflow for a large count.
TEST(RetryDelay, DoublesFrom30sUpTo30min) {
  using std::chrono::minutes, std::chrono::seconds;
  const std::vector<pellix::clock::Duration> want{seconds(30), minutes(1), minutes(2), minutes(4),
                                                  minutes(8),  minutes(16), minutes(30), minutes(30)};
  for (int n = 0; n < static_cast<int>(want.size()); ++n) EXPECT_EQ(RetryDelay(n), want[n]) << n;
  EXPECT_EQ(RetryDelay(1000), minutes(30));
}

// Five failures and then a success make six attempts with five waits between them.
TEST_F(ManagerTest, AFailingStartIsRetriedWithGrowingDelays) {
  auto m = Make();
  auto d = std::make_shared<FakeDetector>();
  d->eligibility_failures = 5;
  m->Register("wd_drive_compatibility", d);
  m->Start();
  // The waits add up to 15.5 minutes, yet the start is seen within 10 s of real time, because the
  // fake clock stands in for them.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return d->started.load() == 1; }, std::chrono::seconds(10)));
  using std::chrono::minutes, std::chrono::seconds;
  // Exactly five entries: nothing is waited for after the start that worked.
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(seconds(30), minutes(1), minutes(2), minutes(4), minutes(8)));
  for (const char* delay : {"(retry in 30s)", "(retry in 1m0s)", "(retry in 2m0s)", "(retry in 4m0s)", "(retry in 8m0s)"}) {
    EXPECT_TRUE(Logged(delay)) << delay;
  }
  EXPECT_TRUE(Logged("instant-support: detector wd_drive_compatibility startup failed (retry in 30s): eligibility check: tool missing"));
  EXPECT_TRUE(Logged("instant-support: detector wd_drive_compatibility started"));
  m->Stop();
  EXPECT_EQ(d->stopped.load(), 1);
}

TEST_F(ManagerTest, NotEligibleOrSubmittedDetectorsAreNotStarted) {
  auto m = Make();
  auto ineligible = std::make_shared<FakeDetector>();
  ineligible->eligible = false;
  auto submitted = std::make_shared<FakeDetector>();
  m->Register("a", ineligible);
  m->Register("b", submitted);
  ASSERT_TRUE(m->SaveParameters(pellix::Context::Background(), "b", json::object{{"x", 1}}));
  // Set in SQL, because Manager::MarkSubmitted would also stop the detector and so disturb what is
  // counted here.
  Exec("UPDATE instant_support_issues SET submitted = true WHERE issue_key = 'b'");
  m->Start();
  // The manager decides in the background. Without this wait, the zero starts below would hold
  // simply because nothing had happened yet.
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return Logged("detector a not eligible, skipping") && Logged("detector b already submitted, skipping"); },
      std::chrono::seconds(10)));
  m->Stop();
  EXPECT_EQ(ineligible->started.load(), 0);
  EXPECT_EQ(submitted->started.load(), 0);
  // Neither case is a failure, so neither may lead to another attempt.
  EXPECT_TRUE(clock_.Sleeps().empty()) << "no retry";
  EXPECT_EQ(ineligible->stopped.load(), 1) << "every detector is stopped, started or not";
}

// The detector saves again whenever it flags another disk. If that reset the notified mark, the
// administrators would be mailed for each one.
TEST_F(ManagerTest, SavingParametersKeepsTheMarks) {
  auto m = Make();
  const auto ctx = pellix::Context::Background();
  ASSERT_TRUE(m->SaveParameters(ctx, "k", json::object{{"serials", json::array{"S1"}}}));
  Exec("UPDATE instant_support_issues SET notified = true WHERE issue_key = 'k'");
  ASSERT_TRUE(m->SaveParameters(ctx, "k", json::object{{"serials", json::array{"S1", "S2"}}}));
  EXPECT_THAT(Row("k"), ElementsAre(R"({"serials": ["S1", "S2"]} true false)"));
  // An empty key is refused as invalid input.
  EXPECT_THAT(m->SaveParameters(ctx, "", json::object{}), pellix::testing::KindIs(pellix::Kind::kInvalid));
}

// Follows one issue through the four states that matter: no row, a mail that fails, a mail that is
// sent, and a repeated call.
TEST_F(ManagerTest, TheAdministratorsAreMailedOnce) {
  auto m = Make();
  const auto ctx = pellix::Context::Background();
  // The mark lives in the row, so mailing needs one. This is why the detector saves its parameters
  // before it mails.
  EXPECT_THAT(m->SendAdminEmailOnce(ctx, "k", "t", {}).error().message(), HasSubstr("issue row k not found"));
  ASSERT_TRUE(m->SaveParameters(ctx, "k", json::object{}));
  mail_fails = true;
  EXPECT_FALSE(m->SendAdminEmailOnce(ctx, "k", "t", {}));
  EXPECT_THAT(Row("k"), ElementsAre("{} false false")) << "a failed mail leaves the row unnotified";
  mail_fails = false;
  ASSERT_TRUE(m->SendAdminEmailOnce(ctx, "k", "t", {}));
  // Succeeds without sending, which lets the detector call it at every check.
  ASSERT_TRUE(m->SendAdminEmailOnce(ctx, "k", "t", {}));
  ASSERT_EQ(mails_.size(), 1u);
  // The fixture's four users come down to a single recipient.
  EXPECT_THAT(mails_[0].to, ElementsAre("sso-ann")) << "administrators with an id, each once";
  EXPECT_EQ(mails_[0].type, "t");
  EXPECT_THAT(Row("k"), ElementsAre("{} true false"));
}

// The call reports success although nobody could be mailed, and the mark stays false, so a later
// call can still reach an administrator who has an id by then.
TEST_F(ManagerTest, WithoutRecipientsNothingIsSentNorMarked) {
  users_ = {Admin("")};
  auto m = Make();
  const auto ctx = pellix::Context::Background();
  ASSERT_TRUE(m->SaveParameters(ctx, "k", json::object{}));
  ASSERT_TRUE(m->SendAdminEmailOnce(ctx, "k", "t", {}));
  EXPECT_TRUE(mails_.empty());
  EXPECT_THAT(Row("k"), ElementsAre("{} false false"));
}

// One row has a detector and one has none. The second is logged and left out, and the listing as a
// whole still succeeds.
TEST_F(ManagerTest, ListingLeavesOutOrphansFailuresAndEmptyIssues) {
  auto m = Make();
  auto d = std::make_shared<FakeDetector>();
  m->Register("known", d);
  const auto ctx = pellix::Context::Background();
  ASSERT_TRUE(m->SaveParameters(ctx, "known", json::object{{"serials", json::array{"S1"}}}));
  ASSERT_TRUE(m->SaveParameters(ctx, "orphan", json::object{{"x", 1}}));
  auto got = m->ListIssues(ctx);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(json::serialize(json::value_from((*got)[0])), R"({"key":"known","parameters":{"seen":{"serials":["S1"]}}})");
  EXPECT_TRUE(Logged("instant-support: no detector registered for issue_key \"orphan\" (orphan row), skipping"));
  // A failing Enrich costs only its own issue: the result is an empty list and a log line, not an
  // error.
  d->enrich_fails = true;
  got = m->ListIssues(ctx);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(Logged("instant-support: enrich known failed: enrich broke"));
}

// Marking works in either order: with no row yet it succeeds and still stops the detector, and
// once a row exists it hides that row from the listing.
TEST_F(ManagerTest, MarkingSubmittedStopsTheDetectorAndHidesTheIssue) {
  auto m = Make();
  auto d = std::make_shared<FakeDetector>();
  m->Register("known", d);
  const auto ctx = pellix::Context::Background();
  EXPECT_THAT(m->MarkSubmitted(ctx, ""), pellix::testing::KindIs(pellix::Kind::kInvalid));
  ASSERT_TRUE(m->MarkSubmitted(ctx, "known")) << "no row yet is no failure";
  EXPECT_EQ(d->stopped.load(), 1);
  // The earlier call left no mark behind for this key to inherit, so the row is created here and
  // has to be marked by the next call.
  ASSERT_TRUE(m->SaveParameters(ctx, "known", json::object{{"serials", json::array{"S1"}}}));
  ASSERT_TRUE(m->MarkSubmitted(ctx, "known"));
  EXPECT_TRUE(m->ListIssues(ctx)->empty());
}

// ---- the disk-compatibility detector ----

TEST(DiskCompat, AffectedModels) {
  struct Case {
    std::string model;
    bool affected;
  };
  // Covers a prefix and a suffix, a space inside the code, white space at the ends, a code in the
  // wrong case, a similar code that is not in the table, an empty text and another maker's model.
  const std::vector<Case> cases{{"WDC WD120EFGX-68", true}, {"WD 120EFGX", true},     {" WUS721204BLE6L4 ", true},
                                {"WD120efgx", false},       {"WD140EFGX", false},     {"", false},
                                {"WD8003FFBX\t", true},     {"ST12000VN0008", false}};
  for (const auto& c : cases) EXPECT_EQ(IsAffectedDiskModel(c.model), c.affected) << c.model;
}

TEST(DiskCompat, BoardIdentifiers) {
  // The first of two matching lines wins, even though it is indented, and the spaces around its
  // value are dropped.
  EXPECT_EQ(BoardBOM("model=x\n  board.bom= 113-00412-07 \nboard.bom=1-1-1\n"), "113-00412-07");
  EXPECT_EQ(BoardBOM("model=x\nserial=y"), "");
  struct Case {
    std::string a, b;
    // CompareBOM itself returns only -1, 0 or 1, so 2 is free for this use.
    int want;  // 2: a parse error
  };
  // The pair 112-99999-99 and 113-00000-00 shows that the first segment outweighs the rest, and
  // 113-412-7 against 113-00412-07 that segments are compared as numbers and not as text.
  const std::vector<Case> cases{{"113-00412-07", "113-00412-07", 0}, {"113-00412-06", "113-00412-07", -1},
                                {"113-00413-00", "113-00412-07", 1},  {"112-99999-99", "113-00000-00", -1},
                                {"113-412-7", "113-00412-07", 0},     {"113-00412", "113-00412-07", 2},
                                {"113-0041a-07", "113-00412-07", 2},  {"113--07", "113-00412-07", 2}};
  for (const auto& c : cases) {
    auto got = CompareBOM(c.a, c.b);
    if (c.want == 2) {
      EXPECT_FALSE(got) << c.a;
    } else {
      ASSERT_TRUE(got) << c.a << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.a;
    }
  }
  EXPECT_THAT(CompareBOM("113-00412", "1-1-1").error().message(), HasSubstr("expected 3 dash-separated segments"));
  // Segments are numbered from 0, so the middle one is segment 1. The message names both the
  // segment and the character.
  EXPECT_THAT(CompareBOM("113-0041a-07", "1-1-1").error().message(), HasSubstr("segment 1: non-digit 'a'"));
}

TEST(DiskCompat, DeviceNames) {
  // "abcdefgh99" is the longest name allowed: eight letters and two digits.
  for (const char* ok : {"sda", "sdb1", "sdab12", "abcdefgh99"}) EXPECT_TRUE(ValidDeviceName(ok)) << ok;
  // Each name breaks the pattern in its own way: "abcdefghi" has nine letters, "sda123" three
  // digits, "nvme0n1" a letter after a digit, and "../sda" would lead out of /dev.
  for (const char* bad : {"", "nvme0n1", "../sda", "sda123", "SDA", "-sda", "sd a", "abcdefghi"}) {
    EXPECT_FALSE(ValidDeviceName(bad)) << bad;
  }
}

TEST(DiskCompat, RetractCountFromSmartJson) {
  // The wanted entry comes second, so the entry with id 9 has to be passed over and its 500 must
  // not be returned.
  const std::string table = R"({"ata_smart_attributes":{"table":[{"id":9,"name":"Power_On_Hours","raw":{"value":500}},)"
                            R"({"id":192,"name":"Power-Off_Retract_Count","raw":{"value":106,"string":"106"}}]}})";
  EXPECT_THAT(ParseRetractCount(table), pellix::testing::IsOkAndHolds(106u));
  // The id is 1 here, so only the name can match.
  EXPECT_THAT(ParseRetractCount(R"({"ata_smart_attributes":{"table":[{"id":1,"name":"Power-Off_Retract_Count","raw":{"value":7}}]}})"),
              pellix::testing::IsOkAndHolds(7u));
  // Without a name the id alone matches, and the empty raw object then gives its own error instead
  // of "not found".
  EXPECT_THAT(ParseRetractCount(R"({"ata_smart_attributes":{"table":[{"id":192,"raw":{}}]}})").error().message(),
              HasSubstr("raw.value missing"));
  EXPECT_THAT(ParseRetractCount(R"({"nvme_smart_health_information_log":{}})").error().message(), HasSubstr("attribute not found"));
  // A line of text before the JSON spoils the whole parse, which is why the tools' two output
  // streams are kept apart.
  EXPECT_THAT(ParseRetractCount("smartctl warning\n{}").error().message(), HasSubstr("smartctl parse"));
}

// The detector over a fake storage picture and fake tools: the tools answer from the
// test's tables, the issue goes through the manager into the database.
class DetectorTest : public ManagerTest {
 protected:
  // The order matters: the base sets up the log writer and the users that Make relies on, and the
  // manager must exist before the detector, which keeps a plain pointer to it.
  void SetUp() override {
    ManagerTest::SetUp();
    manager_ = Make();
    disks_ = {Disk("1", "sda", "WDC WD120EFGX-68CPHN0", "S1"), Disk("2", "sdb", "ST12000VN0008", "S2")};
    // The tool folder: the programs are looked up there; the runner answers for them.
    for (const char* tool : {"sudo", "tsrn-tools", "smartctl"}) {
      const auto path = tools_.path() / tool;
      // If one of these files were ever run for real it would only fail; the answers come from the
      // runner below.
      std::ofstream(path) << "#!/bin/false\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    tool_dir_ = tools_.path().string();
    detector_ = std::make_shared<DiskCompatDetector>(DiskCompatOptions{
        .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .backend = manager_.get(),
        .storage = [this]() -> pellix::Result<pkg::storage::Storage> {
          // Hands out a copy of the current list, so a test can move, replace or remove disks
          // between two checks.
          std::lock_guard lock(mu_);
          pkg::storage::Storage s;
          s.disks = disks_;
          return s;
        },
        .subscribe = {},
        .sys_id = [this]() -> std::optional<std::int64_t> { return sys_id_; },
        .affected_sys_ids = {0xa1, 0xa2},
        .reference_bom = "113-00412-07",
        .tool_dirs = {tool_dir_},
        .run = [this](const pellix::Context&, const pellix::process::Command& cmd,
                      pellix::process::Streams streams) -> pellix::Result<pellix::process::Finished> {
          std::lock_guard lock(mu_);
          commands_.push_back(cmd);
          EXPECT_EQ(streams, pellix::process::Streams::kSeparate);
          pellix::process::Finished f;
          // The command's name is sudo for both tools, so they are told apart by the first
          // argument, which is the tool's absolute path.
          if (!cmd.args.empty() && cmd.args[0].ends_with("/tsrn-tools")) {
            f.status.code = 0;
            f.out = board_;
            return f;
          }
          // The last argument is the device path, such as "/dev/sda", and serves as the key into
          // counts_. A device with no count set answers 0.
          const std::string dev = cmd.args.back();
          f.status.code = smart_status_;
          // The doubled braces are fmt's way of writing a single one; only the innermost pair
          // takes the count.
          f.out = fmt::format(R"({{"ata_smart_attributes":{{"table":[{{"id":192,"name":"Power-Off_Retract_Count","raw":{{"value":{}}}}}]}}}})",
                              counts_[dev]);
          // Present in every smartctl answer, so a check would fail to parse if this text were
          // mixed into the output.
          f.err = "smartctl: warning: this text is on standard error";
          return f;
        }});
    // Registered so that the manager finds the detector when it lists issues or marks one as
    // submitted.
    manager_->Register(std::string(kDiskCompatKey), detector_);
  }
  static pkg::storage::Disk Disk(std::string slot, std::string dev, std::string model, std::string serial) {
    pkg::storage::Disk d;
    d.slot_id = std::move(slot);
    d.device = std::move(dev);
    d.model = std::move(model);
    d.serial = std::move(serial);
    d.type = "hdd";
    return d;
  }
  // Stores the count under the full path, because the runner looks it up by the argument it
  // receives.
  void Count(const std::string& dev, std::uint64_t v) {
    std::lock_guard lock(mu_);
    counts_["/dev/" + dev] = v;
  }
  // Records a test failure when the check ends in an error. The result is true only if the
  // detector found its issue submitted.
  bool Tick() {
    auto r = detector_->Tick(pellix::Context::Background());
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }

  pellix::testing::TempDir tools_;
  std::string tool_dir_;
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<DiskCompatDetector> detector_;
  std::vector<pkg::storage::Disk> disks_;
  // By default the console is an affected model with a board one step below the reference, so it
  // is eligible until a test changes something.
  std::optional<std::int64_t> sys_id_ = 0xa1;
  std::string board_ = "model=x\nboard.bom=113-00412-06\n";
  std::map<std::string, std::uint64_t> counts_;
  int smart_status_ = 0;
  std::vector<pellix::process::Command> commands_;
};

TEST_F(DetectorTest, Eligibility) {
  EXPECT_THAT(detector_->IsEligible(pellix::Context::Background()), pellix::testing::IsOkAndHolds(true));
  ASSERT_FALSE(commands_.empty());
  EXPECT_EQ(commands_[0].name, "sudo");
  // The tool is passed by its full path in the configured folder, and that folder is also the only
  // place where sudo is searched for.
  EXPECT_THAT(commands_[0].args, ElementsAre(tool_dir_ + "/tsrn-tools", "id"));
  EXPECT_THAT(commands_[0].search_dirs, ElementsAre(tool_dir_));
  board_ = "board.bom=113-00412-07";
  EXPECT_THAT(detector_->IsEligible(pellix::Context::Background()), pellix::testing::IsOkAndHolds(false)) << "equal: not affected";
  board_ = "model=x";
  EXPECT_THAT(detector_->IsEligible(pellix::Context::Background()).error().message(),
              HasSubstr("board.bom line absent from tsrn-tools id output"));
  board_ = "board.bom=113-00412";
  EXPECT_THAT(detector_->IsEligible(pellix::Context::Background()).error().message(), HasSubstr("parse board.bom \"113-00412\""));
  // Remembers how many commands have run, to show that a model outside the list is turned down
  // before any tool is started.
  const std::size_t runs = commands_.size();
  sys_id_ = 0xb7;
  EXPECT_THAT(detector_->IsEligible(pellix::Context::Background()), pellix::testing::IsOkAndHolds(false));
  EXPECT_EQ(commands_.size(), runs) << "another model runs no tool";
  sys_id_ = std::nullopt;
  // Unknown hardware is an error and not a "no", so the manager will ask again later.
  EXPECT_THAT(detector_->IsEligible(pellix::Context::Background()).error().message(), HasSubstr("hardware info not loaded"));
}

// The first reading of 100 becomes the baseline and stays. 103 and 105 are rises of 3 and 5, which
// are not above 5, and 106 is a rise of 6. Had the baseline followed each reading, the steps of 3,
// 2 and 1 would never be flagged.
TEST_F(DetectorTest, SmallRisesAddUpUntilTheThresholdIsPassed) {
  for (std::uint64_t v : {100u, 103u, 105u}) {
    Count("sda", v);
    EXPECT_FALSE(Tick());
  }
  EXPECT_TRUE(Strings("SELECT issue_key FROM instant_support_issues").empty()) << "a rise of 5 flags nothing";
  EXPECT_TRUE(mails_.empty());
  Count("sda", 106);
  EXPECT_FALSE(Tick());
  // The row and its notified mark both appear within the check that flags the disk.
  EXPECT_THAT(Row(std::string(kDiskCompatKey)), ElementsAre(R"({"serials": ["S1"]} true false)"));
  ASSERT_EQ(mails_.size(), 1u);
  EXPECT_EQ(mails_[0].type, "drive-app-potential-drive-compatibility-monitored");
  EXPECT_TRUE(Logged("flagging serial S1: baseline=100 current=106"));
  // A second rise sends no second mail.
  Count("sda", 200);
  EXPECT_FALSE(Tick());
  EXPECT_EQ(mails_.size(), 1u);
  // Only the affected disk was read, as "/dev/sda", without a shell.
  for (const auto& c : commands_) EXPECT_THAT(c.args, ElementsAre(tool_dir_ + "/smartctl", "-a", "-j", "/dev/sda"));
}

// The counter rises by 10 twice, which is above the threshold, but neither rise is flagged: the
// first comes with a new slot and the second after the slot was forgotten, so both readings become
// new baselines.
TEST_F(DetectorTest, ASlotChangeOrADiskEventSeedsAgain) {
  Count("sda", 100);
  EXPECT_FALSE(Tick());
  disks_[0].slot_id = "4";
  Count("sda", 110);
  EXPECT_FALSE(Tick());
  EXPECT_TRUE(Logged("seeding baseline for serial S1 slot 4: value=110"));
  detector_->ForgetSlot("4");
  Count("sda", 120);
  EXPECT_FALSE(Tick());
  EXPECT_TRUE(Logged("seeding baseline for serial S1 slot 4: value=120"));
  EXPECT_TRUE(mails_.empty());
}

TEST_F(DetectorTest, SmartExitBitsAndUnreadableDisks) {
  Count("sda", 100);
  // Bit 2 alone is set, and 4 & 3 is 0, so the reading counts.
  smart_status_ = 4;  // a disk condition: the output is complete
  EXPECT_FALSE(Tick());
  EXPECT_TRUE(Logged("seeding baseline for serial S1 slot 1: value=100"));
  // Bit 1 is set, so the output is not used although it holds a valid count.
  smart_status_ = 2;  // the device did not open
  Count("sda", 150);
  EXPECT_FALSE(Tick());
  EXPECT_TRUE(Logged("read retract count for S1 (sda) failed: smartctl exec: exit status 2"));
  smart_status_ = 0;
  EXPECT_FALSE(Tick());
  // The rise from 100 to 150 can be seen only if the failed check neither dropped nor replaced the
  // baseline.
  EXPECT_EQ(mails_.size(), 1u) << "the baseline of 100 was kept through the failed read";
  disks_[0].device = "nvme0n1";
  // A new serial is needed, because S1 is flagged by now and would be skipped before its device
  // name is looked at.
  disks_[0].serial = "S9";
  EXPECT_FALSE(Tick());
  EXPECT_TRUE(Logged("invalid device name \"nvme0n1\""));
}

// The second check finds the serial in the saved row and the disk already flagged. The third sends
// the mail although the counter has not moved since, because the mail depends on the stored
// serials and not on a new rise.
TEST_F(DetectorTest, AFailedMailIsRetriedAtTheNextCheck) {
  Count("sda", 100);
  EXPECT_FALSE(Tick());
  mail_fails = true;
  Count("sda", 107);
  EXPECT_FALSE(Tick());
  EXPECT_TRUE(Logged("email send failed (will retry next tick)"));
  mail_fails = false;
  EXPECT_FALSE(Tick());
  EXPECT_EQ(mails_.size(), 1u);
}

TEST_F(DetectorTest, TheListingShowsFlaggedDisksStillPresent) {
  const auto ctx = pellix::Context::Background();
  disks_.push_back(Disk("3", "sdc", "WD8003FFBX", "S3"));
  // Written straight to the row, so no check has to run first. S7 belongs to no disk and must be
  // missing from the listing, and the others keep the stored order, S3 before S1.
  ASSERT_TRUE(manager_->SaveParameters(ctx, std::string(kDiskCompatKey), json::object{{"serials", json::array{"S3", "S1", "S7"}}}));
  auto got = manager_->ListIssues(ctx);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(json::serialize(json::value_from((*got)[0])),
            R"({"key":"wd_drive_compatibility","parameters":{"disks":[{"slotId":"3","type":"hdd","serial":"S3"},)"
            R"({"slotId":"1","type":"hdd","serial":"S1"}]}})");
  disks_.clear();
  EXPECT_TRUE(manager_->ListIssues(ctx)->empty()) << "no flagged disk present: not listed";
  // The listing hides the issue but leaves its row, so the issue shows again if a flagged disk
  // comes back.
  EXPECT_EQ(Strings("SELECT issue_key FROM instant_support_issues").size(), 1u);
}

// True from Tick is what ends the watch loop, and it comes before any disk is read.
TEST_F(DetectorTest, ASubmittedIssueEndsTheChecks) {
  Count("sda", 100);
  EXPECT_FALSE(Tick());
  Count("sda", 107);
  EXPECT_FALSE(Tick());
  ASSERT_TRUE(manager_->MarkSubmitted(pellix::Context::Background(), std::string(kDiskCompatKey)));
  EXPECT_TRUE(Tick());
}

TEST_F(DetectorTest, TheWatchLoopChecksAtTheFirstDiskEvent) {
  std::function<void(const pkg::storage::DiskStateChangedEvent&)> publish;
  std::atomic<bool> unsubscribed{false};
  // A separate detector, because the fixture's own has no subscription. Its period of one hour
  // means that only the event can cause a check within the test's 10 s.
  auto d = std::make_shared<DiskCompatDetector>(DiskCompatOptions{
      .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
      .backend = manager_.get(),
      .storage = [this]() -> pellix::Result<pkg::storage::Storage> {
        pkg::storage::Storage s;
        std::lock_guard lock(mu_);
        s.disks = disks_;
        return s;
      },
      .subscribe = [&](std::function<void(const pkg::storage::DiskStateChangedEvent&)> f) {
        std::lock_guard lock(mu_);
        publish = std::move(f);
        // Stands for the unsubscription, and its flag shows whether the loop called it on the way
        // out.
        return std::function<void()>([&] { unsubscribed = true; });
      },
      .sys_id = []() -> std::optional<std::int64_t> { return std::nullopt; },  // the hardware not known yet
      .affected_sys_ids = {},
      .reference_bom = {},
      .tool_dirs = {tool_dir_},
      .run = [](const pellix::Context&, const pellix::process::Command&,
                pellix::process::Streams) -> pellix::Result<pellix::process::Finished> {
        pellix::process::Finished f;
        f.status.code = 0;
        f.out = R"({"ata_smart_attributes":{"table":[{"id":192,"raw":{"value":42}}]}})";
        return f;
      },
      .period = std::chrono::hours(1)});
  d->Start();
  // The subscription is made on the detector's thread, so the test has to wait for it before it
  // can publish.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard lock(mu_);
    return static_cast<bool>(publish);
  }, std::chrono::seconds(10)));
  pkg::storage::DiskStateChangedEvent e;
  // No disk is in slot 7: an event of any slot brings the first check forward.
  e.slot_id = "7";
  {
    std::lock_guard lock(mu_);
    publish(e);
  }
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Logged("seeding baseline for serial S1 slot 1: value=42"); },
                                          std::chrono::seconds(10)));
  d->Stop();
  // Already true when Stop returns, because the loop unsubscribes before it ends and Stop waits
  // for its end.
  EXPECT_TRUE(unsubscribed.load());
  d->Stop();  // a second stop returns at once
}

// The detector against tavsim's stand-in tools: the board-identity tool answers from the
// console's facts, smartctl from the disk records (with a warning on standard error).
TEST_F(ManagerTest, TheDetectorReadsTheSimulatorsTools) {
  // The board is one step below the reference and the disk starts at a count of 100, so the whole
  // path from eligibility to the mail can run.
  json::object state{{"console", json::object{{"boardBom", "113-00412-06"}, {"model", "M8"}}},
                     {"disks", json::array{json::object{{"id", "d1"}, {"slot", 1}, {"device", "sda"}, {"model", "WDC WD120EFGX-68"},
                                                        {"retractCount", 100}, {"smartWarning", "smartctl: warning: firmware old"}}}}};
  auto sim = tavsim::testing::Sim::Start({.state = state});
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "tools.info"}});
  ASSERT_TRUE(info) << info.error().message();
  auto manager = Make();
  pkg::storage::Disk disk;
  disk.slot_id = "1";
  disk.device = "sda";
  disk.model = "WDC WD120EFGX-68";
  disk.serial = "WD-1";
  // With an empty run member the commands go through the child-process runner, using the programs
  // in the simulator's folder.
  auto detector = std::make_shared<DiskCompatDetector>(DiskCompatOptions{
      .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
      .backend = manager.get(),
      .storage = [&]() -> pellix::Result<pkg::storage::Storage> {
        pkg::storage::Storage s;
        s.disks = {disk};
        return s;
      },
      .subscribe = {},
      .sys_id = []() -> std::optional<std::int64_t> { return 0xa1; },
      .affected_sys_ids = {0xa1},
      .reference_bom = "113-00412-07",
      .tool_dirs = {std::string(info->at("folder").as_string())},
      .run = {}});
  const auto ctx = pellix::Context::Background();
  EXPECT_THAT(detector->IsEligible(ctx), pellix::testing::IsOkAndHolds(true));
  EXPECT_THAT(detector->ReadRetractCount(ctx, "sda"), pellix::testing::IsOkAndHolds(100u));
  // "sdz" is a well-formed name, so the refusal comes from the tool and not from the name check.
  EXPECT_FALSE(detector->ReadRetractCount(ctx, "sdz")) << "an unknown device: smartctl's exit status 2";
  ASSERT_THAT(detector->Tick(ctx), pellix::testing::IsOkAndHolds(false));
  // The check above took 100 as the baseline, and 106 is a rise of 6, just over the threshold.
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "disk.update"}, {"id", "d1"}, {"fields", {{"retractCount", 106}}}}));
  ASSERT_THAT(detector->Tick(ctx), pellix::testing::IsOkAndHolds(false));
  EXPECT_THAT(Row(std::string(kDiskCompatKey)), ElementsAre(R"({"serials": ["WD-1"]} true false)"));
  EXPECT_EQ(mails_.size(), 1u);
  EXPECT_TRUE((*sim)->Stop());
}

// A manager without its database, its mail sender or the console's users, and a detector
// without its issue store, the disks or the hardware id, are refused where they are made,
// naming the member.
TEST_F(ManagerTest, AManagerOrDetectorMissingACollaboratorIsRefused) {
  // Passes only if the construction throws MissingDependency and names the member. A construction
  // that succeeds is recorded as a failure, and an exception of another type would leave the
  // helper and fail the test.
  auto refused = [](const std::function<void()>& make, const std::string& what) {
    try {
      make();
      ADD_FAILURE() << "made without " << what;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(what + " is required"));
    }
  };
  const ManagerOptions full{
      .db = Db(),
      .send_email = [](const pellix::Context&, const std::vector<std::string>&, const std::string&,
                       const std::map<std::string, std::string>&) { return pellix::Ok(); },
      .users = []() -> pellix::Result<std::vector<model::TavosUser>> { return std::vector<model::TavosUser>{}; }};
  // Each entry removes one member from an otherwise complete copy, so the member named in the
  // message can only be that one.
  const std::vector<std::pair<std::string, std::function<void(ManagerOptions&)>>> manager_drops = {
      {"db", [](ManagerOptions& o) { o.db = nullptr; }},
      {"send_email", [](ManagerOptions& o) { o.send_email = nullptr; }},
      {"users", [](ManagerOptions& o) { o.users = nullptr; }},
  };
  for (const auto& [member, drop] : manager_drops) {
    ManagerOptions o = full;
    drop(o);
    refused([&] { Manager m(std::move(o)); }, "instantsupport::ManagerOptions." + member);
  }
  // Gives the detector options below a backend that is not null.
  Manager manager(full);

  const DiskCompatOptions detector{
      .backend = &manager,
      .storage = []() -> pellix::Result<pkg::storage::Storage> { return pkg::storage::Storage{}; },
      .sys_id = []() -> std::optional<std::int64_t> { return std::nullopt; }};
  const std::vector<std::pair<std::string, std::function<void(DiskCompatOptions&)>>> detector_drops = {
      {"backend", [](DiskCompatOptions& o) { o.backend = nullptr; }},
      {"storage", [](DiskCompatOptions& o) { o.storage = nullptr; }},
      {"sys_id", [](DiskCompatOptions& o) { o.sys_id = nullptr; }},
  };
  for (const auto& [member, drop] : detector_drops) {
    DiskCompatOptions o = detector;
    drop(o);
    refused([&] { DiskCompatDetector d(std::move(o)); }, "instantsupport::DiskCompatOptions." + member);
  }
  // Made without a log, a subscription, a runner or tool folders, which shows that those may be
  // absent.
  EXPECT_NO_THROW(DiskCompatDetector d(detector));
}

}  // namespace
}  // namespace tavix::instantsupport
