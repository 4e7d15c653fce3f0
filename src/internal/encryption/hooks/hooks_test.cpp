#include "internal/encryption/hooks/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "internal/snapshot/errors/errors.h"
#include "internal/streaming/streaming.h"
#include "internal/thumbnail/thumbnail.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/matchers.h"

namespace tavix::encryption::hooks {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;

constexpr std::string_view kPool = "3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";
const std::string kSrv = "/volume/3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10/.srv/.tavix-drive";
const model::Uuid kAnnID = boost::uuids::string_generator()("5b0e3a3c-1f27-4d7e-9a5e-2f6a9b1c0d11");
const model::Uuid kTeamID = boost::uuids::string_generator()("8c2d4e6f-0a1b-4c3d-8e5f-6a7b8c9d0e22");
const model::Uuid kCrewID = boost::uuids::string_generator()("9d3e5f70-1b2c-4d4e-9f60-7b8c9d0e1f33");
const model::Uuid kGoneID = boost::uuids::string_generator()("ae4f6081-2c3d-4e5f-a071-8c9d0e1f2a44");
const std::string kAnn = boost::uuids::to_string(kAnnID);
const std::string kTeam = boost::uuids::to_string(kTeamID);
const std::string kCrew = boost::uuids::to_string(kCrewID);
const std::string kGone = boost::uuids::to_string(kGoneID);

const pellix::Sentinel kBoom{"boom"};
using Events = std::vector<std::string>;

// Every collaborator writes what it was asked into one list, in call order.
struct Recorder {
  Events events;
  std::map<std::string, std::string, std::less<>> fail;  // event → failure text
  pellix::Status Call(std::string event) {
    auto it = fail.find(event);
    events.push_back(std::move(event));
    if (it != fail.end()) return pellix::Fail(pellix::Error(kBoom, it->second));
    return pellix::Ok();
  }
};

struct FakeUsers final : PersonalDriveShares {
  Recorder* r;
  explicit FakeUsers(Recorder* rec) : r(rec) {}
  pellix::Status EnableSambaConnection(const std::string& u) override { return r->Call("smb on " + u); }
  pellix::Status DisableSambaConnection(const std::string& u) override { return r->Call("smb off " + u); }
};

struct FakeShared final : SharedDriveShares {
  Recorder* r;
  explicit FakeShared(Recorder* rec) : r(rec) {}
  pellix::Status EnableSambaConnection(const pellix::Context&, const std::string& n) override { return r->Call("smb on " + n); }
  pellix::Status DisableSambaConnection(const pellix::Context&, const std::string& n) override { return r->Call("smb off " + n); }
  pellix::Status DisableNFSConnection(const pellix::Context&, const std::string& n) override { return r->Call("nfs off " + n); }
};

struct FakeLocks final : EncryptionLocks {
  Recorder* r;
  explicit FakeLocks(Recorder* rec) : r(rec) {}
  pellix::Status AddEncryptionLock(const pellix::Context&, const std::string& p) override {
    return r->Call("encryption lock " + p);
  }
  pellix::Status AddDecryptionLock(const pellix::Context&, const std::string& p) override {
    return r->Call("decryption lock " + p);
  }
};

struct FakeGate final : drivegate::Blocker {
  Recorder* r;
  std::string what;
  FakeGate(Recorder* rec, std::string w) : r(rec), what(std::move(w)) {}
  void CancelAndLockProcessingByDrive(const tvpath::DrivePath& d, std::string_view reason) override {
    (void)r->Call(fmt::format("{} lock {} ({})", what, d.String(), reason));
  }
  void UnlockProcessingByDrive(const tvpath::DrivePath& d) override {
    (void)r->Call(fmt::format("{} unlock {}", what, d.String()));
  }
};

// Snapshots by drive ("personal ann", "shared Team"): the setting, and how often the
// snapshots were removed.
struct SnapshotState {
  std::optional<model::SnapshotSetting> setting;
  int deletes = 0;
};

struct FakeSnapshots final : SnapshotControllers {
  Recorder* r;
  std::map<std::string, SnapshotState, std::less<>> drives;
  explicit FakeSnapshots(Recorder* rec) : r(rec) {}

  struct Drive final : SnapshotDrive {
    FakeSnapshots* s;
    std::string key;
    Drive(FakeSnapshots* snaps, std::string k) : s(snaps), key(std::move(k)) {}
    pellix::Status DeleteSnapshots(const pellix::Context&) override {
      auto st = s->r->Call("delete snapshots " + key);
      if (st) ++s->drives[key].deletes;
      return st;
    }
    pellix::Result<model::SnapshotSetting> GetSnapshotSetting(const pellix::Context&) override {
      PX_TRY(s->r->Call("get setting " + key));
      const auto& setting = s->drives[key].setting;
      if (!setting) return pellix::Fail(pellix::Wrap(snapshot::errors::kErrNotFound, "snapshot setting"));
      return *setting;
    }
    pellix::Status UpsertSnapshotSetting(const pellix::Context&, const model::SnapshotSetting& setting) override {
      PX_TRY(s->r->Call(fmt::format("upsert setting {} enable={}", key, setting.schedule.enable)));
      s->drives[key].setting = setting;
      return pellix::Ok();
    }
  };

  pellix::Result<SnapshotDrivePtr> Open(const drivepath::PathHelper& ph, std::string_view what) {
    std::string key;
    if (ph.location() == drivepath::Location::kMyDriveSnapshotRoot) key = "personal " + ph.Username();
    if (ph.location() == drivepath::Location::kSharedDriveSnapshotRoot) key = "shared " + ph.SharedDriveName();
    PX_TRY(r->Call(fmt::format("{} {}", what, key.empty() ? "?" : key)));
    if (key.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid drive path"));
    return std::make_shared<Drive>(this, key);
  }
  pellix::Result<SnapshotDrivePtr> DriveController(const drivepath::PathHelper& ph) override { return Open(ph, "controller"); }
  pellix::Result<SnapshotDrivePtr> DriveSettingController(const drivepath::PathHelper& ph) override {
    return Open(ph, "setting controller");
  }
};

model::SnapshotSetting Setting(bool enable) {
  model::SnapshotSetting s;
  s.max_snapshots = 30;
  s.schedule = {.interval = 60, .weekdays = "1,2,3", .first_run_time = "01:00", .enable = enable};
  return s;
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot("/");
    auto db = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    db->shared = {{"Team", {std::string(kPool), "team-dir"}}, {"Crew", {std::string(kPool), "crew-dir"}}};
    db->users = {{"ann", std::string(kPool)}, {"anna", std::string(kPool)}};
    db->policies = {{"gone", std::string(kPool)}};
    lookups_ = db;
    tvpath::InitMultiPool(db, [] { return pellix::Result<std::string>(std::string(kPool)); });
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  Deps MakeDeps() {
    return {.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer_),
            .personal_drives = std::make_shared<FakeUsers>(&rec_),
            .shared_drives = std::make_shared<FakeShared>(&rec_),
            .snapshots = snapshots_,
            .thumbnails = std::make_shared<FakeGate>(&rec_, "thumbnail"),
            .streaming = std::make_shared<FakeGate>(&rec_, "streaming"),
            .encryptor = std::make_shared<FakeLocks>(&rec_),
            .settle = [this] { rec_.events.push_back("pause"); }};
  }

  static drivepath::PathHelper Personal(std::string_view user) {
    auto ph = drivepath::NewPathHelperFromMyDrive(user, "/");
    EXPECT_TRUE(ph) << ph.error().message();
    return *ph;
  }
  static drivepath::PathHelper Shared(std::string_view name) {
    auto ph = drivepath::NewPathHelperFromSharedDrive(name, "/");
    EXPECT_TRUE(ph) << ph.error().message();
    return *ph;
  }
  static drivepath::PathHelper Trash(std::string_view name) {
    auto ph = drivepath::NewPathHelperFromRemovedPersonalDrive(name, kPool, "");
    EXPECT_TRUE(ph) << ph.error().message();
    return *ph;
  }

  // Log lines as "<level> <message>".
  Events Logged() const {
    Events out;
    for (auto line : writer_->Lines()) {
      auto open = line.find('[');
      auto close = line.find("] - ");
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line.substr(open + 1, close - open - 1) + " " + line.substr(close + 4));
    }
    return out;
  }
  Events Take() { return std::exchange(rec_.events, {}); }

  Recorder rec_;
  std::shared_ptr<FakeSnapshots> snapshots_ = std::make_shared<FakeSnapshots>(&rec_);
  std::shared_ptr<pellix::logger::MemoryWriter> writer_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<tvpath::tvpathtest::FakeLookups> lookups_;
};

// The whole life of a shared drive under encryption: SMB share and NFS export go before
// its task is queued, only the SMB share comes back after it.
TEST_F(HooksTest, EncryptedSharedDriveLosesSmbAndNfsAndGetsOnlySmbBack) {
  snapshots_->drives["shared Team"].setting = Setting(true);
  auto hook = NewEncryptHook(MakeDeps());
  const auto ph = Shared("Team");
  const std::string dir = kSrv + "/team-dir";

  hook->PreQueue(kTeamID, ph);
  EXPECT_THAT(Take(), ElementsAre("smb off Team", "nfs off Team", "thumbnail lock " + dir + " (encrypting drive)",
                                  "streaming lock " + dir + " (encrypting drive)", "pause", "encryption lock " + dir));

  hook->PreRun(kTeamID, ph);
  EXPECT_THAT(Take(), ElementsAre("controller shared Team", "delete snapshots shared Team", "setting controller shared Team",
                                  "get setting shared Team", "upsert setting shared Team enable=false",
                                  "thumbnail lock " + dir + " (encrypting drive)",
                                  "streaming lock " + dir + " (encrypting drive)", "pause"));

  hook->PostRun(kTeamID, ph);
  EXPECT_THAT(Take(),
              ElementsAre("smb on Team", "thumbnail unlock " + dir, "streaming unlock " + dir, "delete snapshots shared Team",
                          "get setting shared Team", "upsert setting shared Team enable=true"));
  EXPECT_EQ(snapshots_->drives["shared Team"].setting, Setting(true));

  EXPECT_THAT(Logged(), ElementsAre("info cancel thumbnail generation of drive " + kTeam + " in pre-queue successfully",
                                    "info cancel streaming generation of drive " + kTeam + " in pre-queue successfully",
                                    "info delete snapshots of shared drive " + kTeam + " in pre hook successfully",
                                    "info cancel thumbnail generation of drive " + kTeam + " in pre-run successfully",
                                    "info cancel streaming generation of drive " + kTeam + " in pre-run successfully",
                                    "info continue thumbnail generation of drive " + kTeam + " in post-run successfully",
                                    "info continue streaming generation of drive " + kTeam + " in post-run successfully",
                                    "info delete snapshots of shared drive " + kTeam + " in post hook successfully"));
}

TEST_F(HooksTest, DecryptedSharedDriveKeepsItsNfsExport) {
  auto hook = NewDecryptHook(MakeDeps());
  const auto ph = Shared("Team");
  const std::string dir = kSrv + "/team-dir";

  hook->PreQueue(kTeamID, ph);
  EXPECT_THAT(Take(), ElementsAre("smb off Team", "thumbnail lock " + dir + " (decrypting drive)",
                                  "streaming lock " + dir + " (decrypting drive)", "pause", "decryption lock " + dir));
  hook->PreRun(kTeamID, ph);
  EXPECT_THAT(Take(), IsSupersetOf({"thumbnail lock " + dir + " (decrypting drive)"}));
  hook->PostRun(kTeamID, ph);
  EXPECT_THAT(Take(),
              ElementsAre("smb on Team", "thumbnail unlock " + dir, "streaming unlock " + dir, "delete snapshots shared Team"));
  for (const auto& e : rec_.events) EXPECT_THAT(e, Not(::testing::StartsWith("nfs"))) << e;
}

// A personal drive is handled by its owner's user name through the user service.
TEST_F(HooksTest, PersonalDriveIsHandledByItsOwnersName) {
  snapshots_->drives["personal ann"].setting = Setting(false);
  auto hook = NewEncryptHook(MakeDeps());
  const auto ph = Personal("ann");
  const std::string dir = kSrv + "/homes/ann";

  hook->PreQueue(kAnnID, ph);
  EXPECT_THAT(Take(), ElementsAre("smb off ann", "thumbnail lock " + dir + " (encrypting drive)",
                                  "streaming lock " + dir + " (encrypting drive)", "pause", "encryption lock " + dir));
  hook->PreRun(kAnnID, ph);
  EXPECT_THAT(Take(), ElementsAre("controller personal ann", "delete snapshots personal ann", "setting controller personal ann",
                                  "get setting personal ann", "thumbnail lock " + dir + " (encrypting drive)",
                                  "streaming lock " + dir + " (encrypting drive)", "pause"));
  hook->PostRun(kAnnID, ph);
  EXPECT_THAT(Take(),
              ElementsAre("smb on ann", "thumbnail unlock " + dir, "streaming unlock " + dir, "delete snapshots personal ann"));
}

// The schedule across one drive's task: what the post step finds decides what it does.
TEST_F(HooksTest, SnapshotScheduleIsPausedForTheTaskAndResumedOnlyWhenStillOff) {
  struct Case {
    std::string name;
    std::optional<model::SnapshotSetting> before;
    // What someone else does to the setting while the task runs.
    std::function<void(std::optional<model::SnapshotSetting>&)> meanwhile;
    std::optional<bool> during, after;  // the schedule's switch; nullopt: no setting
    int upserts;
  };
  const std::vector<Case> cases = {
      {"no setting", std::nullopt, nullptr, std::nullopt, std::nullopt, 0},
      {"enabled", Setting(true), nullptr, false, true, 2},
      {"enabled again meanwhile", Setting(true), [](auto& s) { s->schedule.enable = true; }, true, true, 1},
      {"setting removed meanwhile", Setting(true), [](auto& s) { s.reset(); }, std::nullopt, std::nullopt, 1},
      {"disabled", Setting(false), nullptr, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots_->drives.clear();
    snapshots_->drives["personal ann"].setting = c.before;
    auto hook = NewEncryptHook(MakeDeps());
    const auto ph = Personal("ann");
    hook->PreQueue(kAnnID, ph);
    hook->PreRun(kAnnID, ph);
    auto& state = snapshots_->drives["personal ann"];
    if (c.meanwhile) c.meanwhile(state.setting);
    auto during = state.setting ? std::optional(state.setting->schedule.enable) : std::nullopt;
    EXPECT_EQ(during, c.during);
    hook->PostRun(kAnnID, ph);
    auto after = state.setting ? std::optional(state.setting->schedule.enable) : std::nullopt;
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(state.deletes, 2);  // before the task and after it
    auto events = Take();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.starts_with("upsert"); }), c.upserts);
    if (state.setting) {
      // Nothing but the switch changes.
      auto want = *c.before;
      want.schedule.enable = state.setting->schedule.enable;
      EXPECT_EQ(*state.setting, want);
    }
    for (const auto& line : Logged()) EXPECT_THAT(line, Not(::testing::StartsWith("error"))) << line;
  }
}

// A removed user's drive in the system trash: no share handling, no snapshot step after
// the task, but its generation is still stopped and resumed.
TEST_F(HooksTest, SystemTrashDriveGetsOnlyGenerationBlockAndLock) {
  auto hook = NewEncryptHook(MakeDeps());
  const auto ph = Trash("gone");
  ASSERT_TRUE(ph.IsSystemTrash());
  const std::string gate = kSrv + "/.trashcan";  // the trash drive as a path parses

  hook->PreQueue(kGoneID, ph);
  EXPECT_THAT(Take(),
              ElementsAre("thumbnail lock " + gate + " (encrypting drive)", "streaming lock " + gate + " (encrypting drive)",
                          "pause", "encryption lock " + ph.DriveFullPath()));
  hook->PreRun(kGoneID, ph);
  EXPECT_THAT(Take(), ElementsAre("controller ?", "thumbnail lock " + gate + " (encrypting drive)",
                                  "streaming lock " + gate + " (encrypting drive)", "pause"));
  hook->PostRun(kGoneID, ph);
  EXPECT_THAT(Take(), ElementsAre("thumbnail unlock " + gate, "streaming unlock " + gate));
  EXPECT_THAT(Logged(),
              Contains("error failed to create drive controller of  drive " + kGone + " in pre hook, err: invalid drive path"));
}

// Two drives of one batch: the second drive's post step never touches the first's
// snapshots or schedule, whatever stopped the second drive's pre-run step.
TEST_F(HooksTest, SecondDriveOfABatchNeverUndoesTheFirstDrivesSnapshots) {
  snapshots_->drives["personal ann"].setting = Setting(true);
  snapshots_->drives["shared Crew"].setting = Setting(true);
  auto hook = NewEncryptHook(MakeDeps());
  const auto ann = Personal("ann");
  const auto crew = Shared("Crew");
  hook->PreQueue(kAnnID, ann);
  hook->PreQueue(kCrewID, crew);

  hook->PreRun(kAnnID, ann);
  hook->PostRun(kAnnID, ann);
  EXPECT_EQ(snapshots_->drives["personal ann"].deletes, 2);
  EXPECT_TRUE(snapshots_->drives["personal ann"].setting->schedule.enable);

  // The second drive's controller is refused: it is owed nothing after its task.
  rec_.fail["controller shared Crew"] = "no such drive";
  snapshots_->drives["personal ann"].setting->schedule.enable = false;  // switched off by its owner since
  Take();
  hook->PreRun(kCrewID, crew);
  hook->PostRun(kCrewID, crew);
  for (const auto& e : Take()) EXPECT_THAT(e, Not(::testing::HasSubstr("ann"))) << e;
  EXPECT_EQ(snapshots_->drives["personal ann"].deletes, 2);
  EXPECT_FALSE(snapshots_->drives["personal ann"].setting->schedule.enable);
  EXPECT_EQ(snapshots_->drives["shared Crew"].setting, Setting(true));
}

// A pre-queue of a later drive may come while an earlier drive's task runs; a post-run
// of a drive that did not set the pending step leaves it to its owner.
TEST_F(HooksTest, PendingSnapshotStepBelongsToTheDriveThatSetIt) {
  snapshots_->drives["personal ann"].setting = Setting(true);
  snapshots_->drives["shared Team"].setting = Setting(true);
  auto hook = NewEncryptHook(MakeDeps());
  const auto ann = Personal("ann");
  const auto team = Shared("Team");
  hook->PreRun(kAnnID, ann);
  hook->PreQueue(kTeamID, team);  // touches no snapshot state
  hook->PostRun(kTeamID, team);   // not the owner of the pending step
  EXPECT_EQ(snapshots_->drives["personal ann"].deletes, 1);
  EXPECT_FALSE(snapshots_->drives["personal ann"].setting->schedule.enable);
  hook->PostRun(kAnnID, ann);
  EXPECT_EQ(snapshots_->drives["personal ann"].deletes, 2);
  EXPECT_TRUE(snapshots_->drives["personal ann"].setting->schedule.enable);
  EXPECT_EQ(snapshots_->drives["shared Team"].deletes, 0);
  hook->PostRun(kAnnID, ann);  // consumed once
  EXPECT_EQ(snapshots_->drives["personal ann"].deletes, 2);

  // The next drive's pre-run drops a step left behind, even when it stops early itself.
  hook->PreRun(kAnnID, ann);
  rec_.fail["controller shared Team"] = "no such drive";
  hook->PreRun(kTeamID, team);
  hook->PostRun(kAnnID, ann);
  EXPECT_EQ(snapshots_->drives["personal ann"].deletes, 3);
  EXPECT_FALSE(snapshots_->drives["personal ann"].setting->schedule.enable);
}

// Every failure is logged with its level and text, and the steps after it still run.
TEST_F(HooksTest, FailuresAreLoggedAndTheNextStepsRun) {
  struct Case {
    std::string name;
    bool encrypt;
    bool shared;
    std::vector<std::string> fail;  // events that fail with "boom"
    std::vector<std::string> logged;
    std::vector<std::string> still;  // events that still happen
    std::vector<std::string> never = {};
  };
  const std::string team = kSrv + "/team-dir";
  const std::string ann = kSrv + "/homes/ann";
  const std::vector<Case> cases = {
      {"personal smb off",
       true,
       false,
       {"smb off ann"},
       {"error failed to disable samba connection for drive ann in pre queue encrypt hook, err: boom"},
       {"encryption lock " + ann, "smb on ann"}},
      {"shared smb and nfs off",
       true,
       true,
       {"smb off Team", "nfs off Team"},
       {"error failed to disable samba connection for drive Team in pre queue encrypt hook, err: boom",
        "error failed to disable nfs connection for drive Team in pre queue encrypt hook, err: boom"},
       {"thumbnail lock " + team + " (encrypting drive)", "encryption lock " + team}},
      {"decrypt smb off",
       false,
       true,
       {"smb off Team"},
       {"error failed to disable samba connection for drive Team in pre queue decrypt hook, err: boom"},
       {"decryption lock " + team}},
      {"encryption lock",
       true,
       true,
       {"encryption lock " + team},
       {"warning failed to add encryption lock for drive " + team + ": boom"},
       {"controller shared Team"}},
      {"decryption lock",
       false,
       false,
       {"decryption lock " + ann},
       {"error failed to add decryption lock for drive " + ann + ": boom"},
       {"controller personal ann"}},
      {"smb on after encryption",
       true,
       true,
       {"smb on Team"},
       {"error failed to enable samba connection of drive Team in post encrypt hook, err: boom"},
       {"streaming unlock " + team, "upsert setting shared Team enable=true"}},
      {"smb on after decryption",
       false,
       false,
       {"smb on ann"},
       {"error failed to enable samba connection of drive ann in post decrypt hook, err: boom"},
       {"streaming unlock " + ann}},
      {"snapshot removal before and after",
       true,
       false,
       {"delete snapshots personal ann"},
       {"error failed to delete snapshots of personal drive " + kAnn + " in pre hook, err: boom",
        "error failed to delete snapshots of personal drive " + kAnn + " in post hook, err: boom"},
       {"upsert setting personal ann enable=false", "upsert setting personal ann enable=true"}},
      {"drive controller",
       true,
       true,
       {"controller shared Team"},
       {"error failed to create drive controller of shared drive " + kTeam + " in pre hook, err: boom"},
       {"thumbnail lock " + team + " (encrypting drive)", "smb on Team"},
       {"delete snapshots shared Team", "setting controller shared Team"}},
      {"setting controller",
       true,
       true,
       {"setting controller shared Team"},
       {"error failed to create drive setting controller of shared drive " + kTeam + " in pre hook, err: boom"},
       {"delete snapshots shared Team"},
       {"get setting shared Team"}},
      {"setting read",
       true,
       false,
       {"get setting personal ann"},
       {"error failed to get snapshot setting of personal drive " + kAnn + " in pre hook, err: boom"},
       {"delete snapshots personal ann"},
       {"upsert setting personal ann enable=false"}},
      {"schedule switched off",
       true,
       false,
       {"upsert setting personal ann enable=false"},
       {"error failed to disable snapshot schedule of personal drive " + kAnn + " in pre hook, err: boom"},
       {"delete snapshots personal ann"},
       {"upsert setting personal ann enable=true"}},
      {"schedule switched on",
       false,
       true,
       {"upsert setting shared Team enable=true"},
       {"error failed to re-enable snapshot schedule of shared drive " + kTeam + " in post hook, err: boom"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = {};
    writer_ = std::make_shared<pellix::logger::MemoryWriter>();
    snapshots_->drives.clear();
    snapshots_->drives["personal ann"].setting = Setting(true);
    snapshots_->drives["shared Team"].setting = Setting(true);
    for (const auto& f : c.fail) rec_.fail[f] = "boom";
    auto hook = c.encrypt ? NewEncryptHook(MakeDeps()) : NewDecryptHook(MakeDeps());
    const auto ph = c.shared ? Shared("Team") : Personal("ann");
    const auto id = c.shared ? kTeamID : kAnnID;
    hook->PreQueue(id, ph);
    hook->PreRun(id, ph);
    hook->PostRun(id, ph);
    Events errors;
    for (const auto& line : Logged()) {
      if (!line.starts_with("info")) errors.push_back(line);
    }
    EXPECT_THAT(errors, ElementsAreArray(c.logged));
    EXPECT_THAT(rec_.events, IsSupersetOf(c.still));
    for (const auto& e : c.never) EXPECT_THAT(rec_.events, Not(Contains(e)));
  }
}

// The post-run's failure line follows the lines of the resumed generation.
TEST_F(HooksTest, ShareReopenFailureIsLoggedAfterGenerationResumes) {
  rec_.fail["smb on ann"] = "boom";
  auto hook = NewEncryptHook(MakeDeps());
  hook->PostRun(kAnnID, Personal("ann"));
  EXPECT_THAT(Logged(), ElementsAre("info continue thumbnail generation of drive " + kAnn + " in post-run successfully",
                                    "info continue streaming generation of drive " + kAnn + " in post-run successfully",
                                    "error failed to enable samba connection of drive ann in post encrypt hook, "
                                    "err: boom"));
}

// A generator for a manager used only as a gate: it is never asked for a thumbnail.
class UnusedGenerator final : public pkg::thumbnail::Generator {
 public:
  pellix::Status Gen(const pellix::Context&, const pkg::thumbnail::Source&, const std::string&, std::int64_t) override {
    return pellix::Failf("no thumbnails in this test");
  }
  void SetMagickConfigDir(std::string) override {}
};

// With the real managers: generation running under the drive is cancelled with the
// hook's reason and refused until the task has ended; a neighbour is left alone.
TEST_F(HooksTest, RealGenerationManagersAreBlockedForTheTask) {
  auto thumbs = std::make_shared<thumbnail::Manager>(thumbnail::Options{.generator = std::make_shared<UnusedGenerator>()});
  auto streams = std::make_shared<streaming::Manager>();
  auto deps = MakeDeps();
  deps.thumbnails = thumbs;
  deps.streaming = streams;
  auto hook = NewDecryptHook(deps);
  const auto ph = Personal("ann");
  const std::string file = kSrv + "/homes/ann/.data/pics/a.jpg";
  const std::string neighbour = kSrv + "/homes/anna/.data/pics/a.jpg";

  auto running = thumbs->Register(pellix::Context::Background(), file);
  auto stream = streams->Register(pellix::Context::Background(), file);
  auto other = thumbs->Register(pellix::Context::Background(), neighbour);
  ASSERT_TRUE(running && stream && other);

  hook->PreQueue(kAnnID, ph);
  for (auto* job : {&*running, &*stream}) {
    EXPECT_TRUE(job->ctx().Done());
    ASSERT_TRUE(job->Cause());
    EXPECT_EQ(job->Cause()->message(), "blocked by system operation: decrypting drive");
  }
  EXPECT_FALSE(other->ctx().Done());
  EXPECT_THAT(thumbs->Register(pellix::Context::Background(), file), pellix::testing::ErrorIs(drivegate::kErrBlocked));
  hook->PreRun(kAnnID, ph);
  EXPECT_THAT(streams->Register(pellix::Context::Background(), file), pellix::testing::ErrorIs(drivegate::kErrBlocked));

  hook->PostRun(kAnnID, ph);
  EXPECT_THAT(thumbs->Register(pellix::Context::Background(), file), pellix::testing::IsOk());
  EXPECT_THAT(streams->Register(pellix::Context::Background(), file), pellix::testing::IsOk());
}

}  // namespace
}  // namespace tavix::encryption::hooks

namespace tavix::encryption::hooks {
namespace {

// A helper whose drive path cannot be read skips only the generation calls, each with
// its line; the other steps run.
TEST_F(HooksTest, UnreadableDrivePathSkipsOnlyTheGenerationCalls) {
  auto root = drivepath::NewPathHelper("ann", "/");
  ASSERT_TRUE(root) << root.error().message();
  const auto full = root->DriveFullPath();
  auto hook = NewEncryptHook(MakeDeps());
  hook->PreQueue(kAnnID, *root);
  hook->PostRun(kAnnID, *root);
  EXPECT_THAT(Take(), ElementsAre("pause", "encryption lock " + full));
  const auto lines = Logged();
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto stage = i < 2 ? "pre-queue" : "post-run";
    EXPECT_THAT(lines[i],
                ::testing::StartsWith(fmt::format("error failed to get drive path in {}, full path: {}, err: ", stage, full)));
  }
}

// A hook made without one of the steps' collaborators is refused, naming the member, so a
// start wired without it fails instead of leaving drives open during their rewrite.
TEST_F(HooksTest, HookWithoutACollaboratorIsRefusedByName) {
  struct Case {
    std::string member;
    std::function<void(Deps&)> drop;
  };
  const std::vector<Case> cases = {
      {"personal_drives", [](Deps& d) { d.personal_drives.reset(); }},
      {"shared_drives", [](Deps& d) { d.shared_drives.reset(); }},
      {"snapshots", [](Deps& d) { d.snapshots.reset(); }},
      {"thumbnails", [](Deps& d) { d.thumbnails.reset(); }},
      {"streaming", [](Deps& d) { d.streaming.reset(); }},
      {"encryptor", [](Deps& d) { d.encryptor.reset(); }},
  };
  for (const auto& c : cases) {
    for (bool encrypt : {true, false}) {
      auto d = MakeDeps();
      c.drop(d);
      try {
        auto hook = encrypt ? NewEncryptHook(d) : NewDecryptHook(d);
        ADD_FAILURE() << c.member << ": hook made";
      } catch (const pellix::MissingDependency& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("encryption::hooks::Deps." + c.member)) << c.member;
      }
    }
  }
  // Without a logger or a pause the hook still works: both have their defaults.
  auto d = MakeDeps();
  d.log.reset();
  EXPECT_NE(NewEncryptHook(d), nullptr);
}

}  // namespace
}  // namespace tavix::encryption::hooks
