// The data-scrubbing routes against a stand-in scrubbing manager: schedule requests and
// their refusals, the state as the routes show it, the acting user of each action, the
// manager's refusals and the error-list download.
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/api/storage/pools.h"
#include "internal/api/tree/tree.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/storage/storagetest/fake.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::storage {
namespace {

namespace ds = datascrubbing;

// The pool rows' collaborators the scrubbing routes do not reach: no write-once drive, no
// owner to re-authenticate, no hardware id, nobody by name.
struct NoWormDrives final : WormStates {
  pellix::Result<std::vector<WormDriveState>> InPool(const pellix::Context&, const std::string&) const override {
    return std::vector<WormDriveState>{};
  }
};
// Password checks fail for everyone, and the user list is empty but not a null pointer.
struct NoOwner final : OwnerAuthenticator {
  pellix::Result<zulmgo::helper::UserList> Users() const override {
    return std::make_shared<const std::vector<model::TavosUser>>();
  }
  pellix::Status VerifyPassword(const std::string&, const std::string&) const override { return pellix::Failf("no owner"); }
};

// One user with a full name and one without, so that both ways of choosing the recorded name are
// run.
constexpr std::string_view kOlive = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr std::string_view kNoFullName = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";

// Works from plain maps that a test fills and lists that it reads back. Actions do not change
// infos, so the state read after an action equals the one before it, which is the very case in
// which the handler answers with the state the action leads to.
class FakeManager final : public ds::Manager {
 public:
  pellix::Status CancelScrub(const pellix::Context&, const std::string& pool, const std::string& id,
                             const std::string& name) override {
    return Record("Cancel", pool, id, name);
  }
  pellix::Result<ds::Info> GetDataScrubbing(const pellix::Context&, const std::string& pool) override {
    // Fails the reads before and after an action alike, while the actions themselves still
    // succeed.
    if (fail_state) return pellix::Failf("database away");
    auto it = infos.find(pool);
    // An unknown pool is idle and has no schedule, so tests enter only the pools that differ from
    // that.
    return it == infos.end() ? ds::Info{.schedule_status = "idle"} : it->second;
  }
  pellix::Result<std::optional<ds::ErrorListInfo>> GetErrorListInfo(const std::string& pool, const std::string& run,
                                                                    const std::string& file) override {
    // The one run id that gives an error, which the route answers with 400. Other unknown keys
    // give an empty optional and so a 404.
    if (run == "bad") return pellix::Failf("invalid run ID: bad");
    auto it = lists.find(pool + "/" + run + "/" + file);
    if (it == lists.end()) return std::optional<ds::ErrorListInfo>{};
    return std::optional<ds::ErrorListInfo>{it->second};
  }
  pellix::Status PauseScrub(const pellix::Context&, const std::string& pool, const std::string& id,
                            const std::string& name) override {
    return Record("Pause", pool, id, name);
  }
  pellix::Status ResumeScrub(const pellix::Context&, const std::string& pool, const std::string& id,
                             const std::string& name) override {
    return Record("Resume", pool, id, name);
  }
  pellix::Status StartScrub(const pellix::Context&, const std::string& pool, const std::string& trigger,
                            const std::string& id, const std::string& name) override {
    // The trigger is folded into the recorded operation, as in "Start:manual(p1,...)", so the
    // comparison of calls covers it too.
    return Record("Start:" + trigger, pool, id, name);
  }
  pellix::Result<ds::Info> UpdateSchedule(const pellix::Context&, const std::string& pool,
                                          const model::DataScrubbingSchedule& s) override {
    // Recorded before the pool is looked at, so a schedule the manager goes on to refuse is listed
    // as well.
    schedules.push_back(s);
    // The sentinel is wrapped in further text, so the route has to recognise it beneath the
    // wrapping.
    if (pool == "found") return pellix::Fail(pellix::Wrapf(pellix::Error(pkg::storage::ErrPoolReadOnly), "pool {}", pool));
    // A pool in infos answers with its prepared info, not with the schedule just sent; other pools
    // echo the new schedule.
    if (auto it = infos.find(pool); it != infos.end()) return it->second;
    ds::Info info{.schedule_status = "idle", .schedule = s, .schedule_enabled = s.enable};
    return info;
  }
  // The rest of the interface, which the scrubbing routes do not call.
  pellix::Status Init() override { return pellix::Ok(); }
  void OnTimezoneChanged() override {}
  void ReapplySchedules() override {}
  void FireScheduled(const std::string&) override {}

  // Writes the call down before looking for a refusal, so refused actions appear in calls too. A
  // pause by the user without a full name reads "Pause(p1,<id>,nina)".
  pellix::Status Record(const std::string& op, const std::string& pool, const std::string& id,
                        const std::string& name) {
    calls.push_back(op + "(" + pool + "," + id + "," + name + ")");
    if (auto it = refusals.find(pool); it != refusals.end()) return pellix::Fail(pellix::Error(*it->second));
    return pellix::Ok();
  }

  std::map<std::string, ds::Info> infos;
  std::map<std::string, ds::ErrorListInfo> lists;
  std::map<std::string, const pellix::Sentinel*> refusals;  // by pool id
  std::vector<model::DataScrubbingSchedule> schedules;
  std::vector<std::string> calls;
  bool fail_state = false;
};

// Sends requests through a real route engine and the real pool handlers; only the services behind
// them are fakes. Googletest builds a new fixture for each test, so recorded calls and prepared
// states never carry over.
class ScrubbingRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storage overview lists its pools from this service, so p1 is needed there. The scrubbing
    // routes ask only the manager, and their tests use pool ids that are not listed here.
    svc->SetStorage({.pools = {{.number = 1, .id = "p1", .status = "fullyOperational"}}});
    PoolDeps d{.log = pellix::logger::Discard(), .storage = svc};
    d.sys_id = []() -> std::optional<std::int64_t> { return std::nullopt; };
    d.worm_states = std::make_shared<NoWormDrives>();
    d.owner_auth = std::make_shared<NoOwner>();
    d.provision_states = [] { return std::map<std::string, multipool::ProvisionState>{}; };
    d.user_full_name = [](const std::string& id) -> pellix::Result<std::string> { return pellix::Failf("no user {}", id); };
    d.all_pools = []() -> pellix::Result<std::vector<multipool::StoragePool>> { return pellix::Failf("no pool list"); };
    d.pool_drives = [](const pellix::Context&, const std::string& id) -> pellix::Result<std::vector<drives::DriveQueryResult>> {
      return pellix::Failf("no drives of {}", id);
    };
    d.scrubbing = mgr;
    // The first value is the full name, the second the account name. Any other id fails, which an
    // action answers with 500 before it reaches the manager.
    d.user_names = [](const std::string& id) -> pellix::Result<UserNames> {
      if (id == kOlive) return UserNames{"Olive Owner", "olive"};
      if (id == kNoFullName) return UserNames{"", "nina"};
      return pellix::Failf("no user {}", id);
    };
    // The dependencies become const here. Tests still steer the handlers afterwards through mgr,
    // which both sides share.
    auto h = PoolHandlers(std::make_shared<const PoolDeps>(std::move(d)));
    engine = std::make_shared<tree::Engine>();
    // The parameter names in these paths must match those the handlers ask for: poolId, runId and
    // filename.
    const std::string base = "/api/v2/storage/pools/:poolId/data-scrubbing";
    engine->AddRoute("PUT", base, {}, h.at({"storage", "updateDataScrubbing"}));
    // Path and handler key are built from the same word: "start" serves ".../start" with
    // "startDataScrubbing".
    for (std::string a : {"start", "pause", "resume", "cancel"})
      engine->AddRoute("POST", base + "/" + a, {}, h.at({"storage", a + "DataScrubbing"}));
    engine->AddRoute("GET", base + "/error-lists/:runId/:filename", {}, h.at({"storage", "getDataScrubbingErrorList"}));
    engine->AddRoute("GET", "/api/v2/storage", {}, h.at({"storage", "getStorage"}));
  }
  // Plays the requests of one text file and compares the answers. Each mismatch becomes its own
  // non-fatal failure, so one run shows them all and the checks after it still happen. The
  // variables stand for the two user ids.
  void RunFile(const std::string& name) {
    const auto folder = std::filesystem::path(TAVIX_STORAGE_TESTDATA) / "scrubbing";
    const std::map<std::string, std::string> vars = {{"olive", std::string(kOlive)}, {"nina", std::string(kNoFullName)}};
    for (const auto& f : apitest::RunFileOf(folder, name, vars, engine->AsHandler()))
      ADD_FAILURE() << f;
  }

  // Created with the fixture, before SetUp hands them to the dependencies.
  std::shared_ptr<pkg::storage::storagetest::FakeService> svc =
      std::make_shared<pkg::storage::storagetest::FakeService>();
  std::shared_ptr<FakeManager> mgr = std::make_shared<FakeManager>();
  std::shared_ptr<tree::Engine> engine;
};

TEST_F(ScrubbingRoutes, ScheduleRequestsAreCheckedAndStored) {
  // The values below are, in order, enable, months, days, start date and time. The empty entry
  // comes from a disabled request, and in the 3, 6 and 12 month entries the day is taken from the
  // date, as "17" is from 2027-02-17.
  RunFile("schedule.txt");
  // Only the accepted requests reached the manager, in this stored form.
  EXPECT_EQ(mgr->schedules, (std::vector<model::DataScrubbingSchedule>{
                                {},
                                {true, 1, "1,15,L", "", "03:30"},
                                {true, 3, "17", "2027-02-17", ""},
                                {true, 12, "5", "2027-03-05", "23:59"},
                                {true, 6, "1", "2027-01-01", ""},
                                {true, 1, "2", "", ""},
                            }));
}

TEST_F(ScrubbingRoutes, StateIsShownAsStored) {
  ds::TaskRun run;
  run.id = tvorm::ParseUuid("0b6f7f3a-2f0e-4a4e-9b53-9f3b5a8f0c11").value();
  // 03:00 UTC on 1 December 2026.
  run.finished_at = model::Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}} + std::chrono::hours{3};
  run.scrub_status = "critical";
  // Has a list path but sets no inconsistency_bytes, so the answer's report should hold the path
  // alone; discovered_mismatch_bytes is not something the answer reads.
  run.SetReport(ds::Report{.discovered_mismatch_bytes = 9, .error_list_path = "0b6f7f3a-2f0e-4a4e-9b53-9f3b5a8f0c11/e.json"});
  // A copy, so it keeps the id and finish time; only the status and the report are replaced.
  ds::TaskRun clean = run;
  clean.scrub_status = "optimal";
  // Without a list path nothing is left to show, and the run should appear with no report.
  clean.SetReport(ds::Report{.discovered_mismatch_bytes = 9});
  // Fills every optional part of the answer, and its 12 months should come out as one year.
  mgr->infos["yearly"] = {.schedule_status = "inProgress",
                          .schedule = {true, 12, "5", "2027-03-05", "02:00"},
                          .schedule_enabled = true,
                          .last_finished_run = run,
                          .next_run = model::Time{std::chrono::sys_days{std::chrono::year{2027} / 3 / 5}},
                          .progress = 42,
                          .estimate = 600};
  // Six months with day "9": the start date should be shown but no dayOfMonth. Progress, estimate
  // and next run stay unset.
  mgr->infos["half"] = {.schedule_status = "paused",
                        .schedule = {true, 6, "9", "2027-01-09", ""},
                        .schedule_enabled = true,
                        .last_finished_run = clean};
  // The monthly case, the only one in which the stored days are shown as dayOfMonth.
  mgr->infos["monthly"] = {.schedule_status = "idle", .schedule = {true, 1, "1,L", "", ""}, .schedule_enabled = true};
  // Disabled but with a frequency and a day still stored, neither of which may show up in the
  // answer.
  mgr->infos["off"] = {.schedule_status = "idle", .schedule = {false, 1, "1", "", ""}, .schedule_enabled = false};
  RunFile("state.txt");
}

TEST_F(ScrubbingRoutes, ActionsNameTheActingUser) {
  // As the fake never moves on, p1 reads "inProgress" before and after each action. A pause must
  // still be answered as paused and a cancel as idle.
  mgr->infos["p1"] = {.schedule_status = "inProgress"};
  // The same for a resume: "paused" is read both times, yet the answer has to be in progress.
  mgr->infos["zfspaused"] = {.schedule_status = "paused"};
  // The keys are pool ids, so "idle" below names a pool and not a state. Each one stands for a
  // different refusal that the routes have to translate.
  mgr->refusals["busy"] = &ds::ErrScrubAlreadyInProgress;
  mgr->refusals["raid1"] = &ds::ErrPoolNotEligible;
  mgr->refusals["idle"] = &ds::ErrNoActiveRun;
  mgr->refusals["pending"] = &ds::ErrInvalidScrubState;
  mgr->refusals["risky"] = &pkg::storage::ErrPoolHasUnrecoverableRaidBadBlocks;
  mgr->refusals["queue"] = &pkg::storage::ErrTaskIsProcessing;
  RunFile("actions.txt");
  // The order is that of the requests in the file. Pools from "busy" on are refused and still
  // listed, because the fake records a call before refusing it.
  EXPECT_EQ(mgr->calls, (std::vector<std::string>{
                            "Start:manual(p1," + std::string(kOlive) + ",Olive Owner)",
                            "Pause(p1," + std::string(kNoFullName) + ",nina)",
                            "Resume(p1," + std::string(kOlive) + ",Olive Owner)",
                            "Cancel(p1," + std::string(kOlive) + ",Olive Owner)",
                            "Start:manual(zfsidle," + std::string(kOlive) + ",Olive Owner)",
                            "Resume(zfspaused," + std::string(kOlive) + ",Olive Owner)",
                            "Start:manual(busy," + std::string(kOlive) + ",Olive Owner)",
                            "Start:manual(raid1," + std::string(kOlive) + ",Olive Owner)",
                            "Pause(idle," + std::string(kOlive) + ",Olive Owner)",
                            "Resume(pending," + std::string(kOlive) + ",Olive Owner)",
                            "Start:manual(risky," + std::string(kOlive) + ",Olive Owner)",
                            "Cancel(queue," + std::string(kOlive) + ",Olive Owner)",
                        }));
  // The action is carried out even when the state cannot be read afterwards.
  mgr->fail_state = true;
  // Emptied so that the comparison below sees only the second file's call. The read before the
  // action fails here too, and must not keep the action from running.
  mgr->calls.clear();
  RunFile("actions_state_failed.txt");
  EXPECT_EQ(mgr->calls, (std::vector<std::string>{"Start:manual(p1," + std::string(kOlive) + ",Olive Owner)"}));
}

TEST_F(ScrubbingRoutes, ErrorListsAreDownloadedUnderTheirRunsName) {
  pellix::testing::TempDir dir;
  const auto file = dir.path() / "errors.json";
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before any request reads it.
  std::ofstream(file) << R"({"errorCount": 1})";
  ds::TaskRun run;
  // The same instant as t further down; the two have to be changed together or the expected file
  // name no longer fits.
  run.created_at = model::Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}};
  mgr->lists["p1/r1/errors.json"] = {.abs_path = file.string(), .task_run = run};
  // The lookup finds this entry but the file does not exist, so the open fails with ENOENT and the
  // route answers 404.
  mgr->lists["p1/gone/errors.json"] = {.abs_path = (dir.path() / "gone.json").string(), .task_run = run};
  // A directory opens without error and is refused only by the regular-file check.
  mgr->lists["p1/dir/errors.json"] = {.abs_path = dir.path().string(), .task_run = run};
  // A link in the list's place is not followed.
  std::filesystem::create_symlink(file, dir / "link.json");
  // The link's target is a readable list, so a route that followed it would answer 200 and the
  // difference would show.
  mgr->lists["p1/link/errors.json"] = {.abs_path = (dir / "link.json").string(), .task_run = run};
  RunFile("error_lists.txt");

  // Requested here and not in the text file, because the expected name depends on the time zone of
  // the machine running the test.
  auto req = pellix::http::httptest::NewRequest("GET", "/api/v2/storage/pools/p1/data-scrubbing/error-lists/r1/errors.json");
  apitest::SignInFromHeader(req);
  pellix::http::httptest::ResponseRecorder resp;
  engine->AsHandler()(resp, req);
  EXPECT_EQ(resp.code(), 200);
  EXPECT_EQ(resp.body(), R"({"errorCount": 1})");
  // The creation time in the daemon's own zone.
  const std::time_t t = 1796083200;  // 2026-12-01 00:00:00 UTC
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  // The same pattern as the handler's own stamp, so the expected name holds in whatever zone the
  // test runs.
  std::strftime(stamp, sizeof stamp, "%b-%d-%Y_%H-%M-%S", &tm);
  EXPECT_EQ(resp.sent_headers().Get("Content-Disposition"),
            std::string("attachment; filename=\"DataScrubbing_p1_") + stamp + "_errors.json\"");
  EXPECT_EQ(resp.sent_headers().Get("Cache-Control"), "private");
}

TEST_F(ScrubbingRoutes, TheOverviewCarriesEachPoolsState) {
  // No schedule is set, so the overview has to show a disabled one next to the running scrub.
  mgr->infos["p1"] = {.schedule_status = "inProgress", .progress = 10};
  // Makes a new request on each call, so the second use sees the changed fail_state. The pool's
  // object is returned by value and outlives the parsed document it came from.
  auto overview = [&] {
    auto req = pellix::http::httptest::NewRequest("GET", "/api/v2/storage");
    apitest::SignInFromHeader(req);
    pellix::http::httptest::ResponseRecorder resp;
    engine->AsHandler()(resp, req);
    EXPECT_EQ(resp.code(), 200);
    return boost::json::parse(resp.body()).at("pools").at(0).as_object();
  };
  // Compared as JSON values, so the order of the keys does not matter. Progress is present because
  // it is above zero, while the unset parts must appear as null and not be missing.
  EXPECT_EQ(overview().at("dataScrubbing"),
            boost::json::parse(R"({"status": "inProgress", "progress": 10, "schedule": {"enabled": false},
                                   "estimate": null, "lastTaskRun": null, "nextRun": null})"));
  // A state that cannot be read leaves the key out; the overview still answers.
  mgr->fail_state = true;
  EXPECT_FALSE(overview().contains("dataScrubbing"));
}

}  // namespace
}  // namespace tavix::api::storage
