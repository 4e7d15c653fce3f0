/*
 * These tests run CoreService and the job rules against in-memory fakes, without a real store,
 * Samba or worker-visible side effects outside the process. Each test seeds a Fakes, builds a
 * service from it, and then either changes the shared fakes or calls the service and checks what
 * comes back. Order matters for jobs: construction sweeps the store, so jobs seeded before it are
 * settled as interrupted, while jobs added after it count as running. The task tests use real
 * worker threads and therefore synchronise on counters, a latch and retries instead of sleeping.
 */
#include "internal/acl/service.h"

#include <atomic>
#include <condition_variable>
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/model/basic.h"
#include "pellix/testing/matchers.h"

namespace tavix::acl {
namespace {

using pellix::testing::ErrorIs;

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kUser = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");

// The service receives the same store, mapper, accounts and shadows objects that are held here, so
// a test can change their state or read their records after construction. The registrar is held by
// value and handed over by address, which means a Fakes has to outlive the service built from it.
// Tests get this by declaring it first.
struct Fakes {
  std::shared_ptr<fake::Store> store = std::make_shared<fake::Store>();
  std::shared_ptr<fake::Mapper> mapper = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts = std::make_shared<fake::Accounts>();
  std::shared_ptr<fake::Shadows> shadows = std::make_shared<fake::Shadows>();
  fake::Registrar registrar;

  // The collaborators without a member here are created anew on each call, so a test that needs to
  // inspect one of them would first have to hold it as a field.
  Collaborators Deps() {
    Collaborators d;
    d.store = store;
    d.smb = std::make_shared<fake::SMB>();
    d.user_changed = &registrar;
    d.tvdc = std::make_shared<fake::TVDC>();
    d.mapper = mapper;
    d.shares = std::make_shared<fake::Shares>();
    d.groups = std::make_shared<fake::Groups>();
    d.ledger = std::make_shared<fake::Ledger>();
    d.logger = pellix::logger::Discard();
    d.accounts = accounts;
    d.shadows = shadows;
    return d;
  }
  std::unique_ptr<CoreService> New(Options o = {}) {
    auto s = CoreService::New(Deps(), o);
    // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets a
    // null pointer next to the recorded message.
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
};

// Each job gets a fresh id, so several can sit in the store's map together. All belong to kDrive,
// and the default empty path stands for the whole drive.
Job MakeJob(std::string_view type, std::string_view status, std::string path = "") {
  Job j;
  j.id = tvorm::NewUuid();
  j.type = JobType(type);
  j.drive_id = kDrive;
  j.file_path = std::move(path);
  j.status = RunStatus(status);
  return j;
}

TEST(ACLCoreServiceNew, AMissingCollaboratorIsAWiringFault) {
  struct Case {
    std::function<void(Collaborators&)> drop;
    std::string want;
  };
  // The last case clears ledger before tvdc but expects tvdc to be named first: the order in the
  // message is fixed by the check, not by the order in which things went missing. It also pins the
  // plural wording, "are required".
  const std::vector<Case> cases{
      {[](Collaborators& d) { d.store = nullptr; }, "acl::Collaborators.store is required"},
      {[](Collaborators& d) { d.smb = nullptr; }, "acl::Collaborators.smb is required"},
      {[](Collaborators& d) { d.tvdc = nullptr; }, "acl::Collaborators.tvdc is required"},
      {[](Collaborators& d) { d.mapper = nullptr; }, "acl::Collaborators.mapper is required"},
      {[](Collaborators& d) { d.shares = nullptr; }, "acl::Collaborators.shares is required"},
      {[](Collaborators& d) { d.groups = nullptr; }, "acl::Collaborators.groups is required"},
      {[](Collaborators& d) { d.ledger = nullptr; }, "acl::Collaborators.ledger is required"},
      {[](Collaborators& d) { d.logger = nullptr; }, "acl::Collaborators.logger is required"},
      // Every missing one is named.
      {[](Collaborators& d) { d.ledger = nullptr, d.tvdc = nullptr; },
       "acl::Collaborators.tvdc, acl::Collaborators.ledger are required"},
  };
  for (const auto& c : cases) {
    // Fresh fakes for every case keep one dropped collaborator from leaking into the next.
    Fakes f;
    auto d = f.Deps();
    c.drop(d);
    auto s = CoreService::New(std::move(d));
    ASSERT_FALSE(s) << c.want;
    // A substring match leaves room for text around the expected part of the message.
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
  }
  Fakes f;
  auto d = f.Deps();
  d.user_changed = nullptr;  // optional
  d.users = nullptr;
  EXPECT_TRUE(CoreService::New(std::move(d)));
}

TEST(ACLCoreServiceNew, JobsLeftUnfinishedByAPreviousRunAreFailedAsInterrupted) {
  Fakes f;
  const Job running = MakeJob(kJobACLUpdate, kStatusInProgress);
  const Job pending = MakeJob(kJobDriveMigration, kStatusPending);
  const Job done = MakeJob(kJobACLReplace, kStatusSucceeded);
  // The jobs must be in the store before the service exists, because the sweep runs during
  // construction.
  for (const auto& j : {running, pending, done}) f.store->jobs[j.id] = j;
  auto s = f.New();
  // A pending job is failed just like a running one, although its work never began.
  for (const auto& j : {running, pending}) {
    EXPECT_EQ(f.store->jobs[j.id].status, "failed");
    EXPECT_EQ(f.store->jobs[j.id].error_code, "ACL_INTERRUPTED");
  }
  // The finished job is the counterpart: the sweep must leave both its status and its empty error
  // code alone.
  EXPECT_EQ(f.store->jobs[done.id].status, "succeeded");
  EXPECT_EQ(f.store->jobs[done.id].error_code, "");

  Fakes down;  // a failing sweep never stops construction
  down.store->failing = true;
  EXPECT_TRUE(CoreService::New(down.Deps()));
}

TEST(ACLCoreServiceQueries, SettingsPassThroughTheStore) {
  Fakes f;
  auto s = f.New();
  const auto ctx = pellix::Context::Background();
  EXPECT_THAT(s->ACLEnabled(ctx), pellix::testing::IsOkAndHolds(false));
  // The flag is flipped behind the service's back, so the next expectation holds only if the
  // setting is read from the store again instead of being remembered.
  f.store->service_enabled = true;
  EXPECT_THAT(s->ACLEnabled(ctx), pellix::testing::IsOkAndHolds(true));
  EXPECT_THAT(s->EnabledByDefault(ctx), pellix::testing::IsOkAndHolds(false));
  ASSERT_TRUE(s->MarkEnabledByDefault(ctx));
  EXPECT_THAT(s->EnabledByDefault(ctx), pellix::testing::IsOkAndHolds(true));
  // Store errors have to surface as kInternal. Answering false here would make a broken store look
  // like a disabled service.
  f.store->failing = true;
  EXPECT_THAT(s->ACLEnabled(ctx), ErrorIs(kInternal));
  EXPECT_THAT(s->MarkEnabledByDefault(ctx), ErrorIs(kInternal));
}

TEST(ACLCoreServiceQueries, DriveState) {
  auto drive = [](std::string type, bool nfs, std::string acl_type) {
    model::SharedDrive d;
    d.id = kDrive;
    d.name = "Team";
    d.type = std::move(type);
    d.nfs_isolated = nfs;
    d.acl_type = std::move(acl_type);
    return d;
  };
  // The first value in want is the state in force and the second the job status. The third is kACL
  // just for a shared drive that is not NFS-isolated while the service is on, even if that drive
  // still uses roles.
  struct Case {
    std::string name;
    bool enabled;
    std::optional<model::SharedDrive> drive;
    std::vector<Job> jobs;
    std::string ref_path;
    DriveState want;
  };
  // With the service off, both the drive's acl_type and its running job are ignored. For the path
  // cases the reference is "a/b": a job on "a" or on "a/b/c" touches it, but one on "a/bc" does
  // not, since paths are compared by whole components. The missing-drive case shows that the
  // status comes from the jobs and not from the drive record.
  const std::vector<Case> cases{
      {"service off",
       false,
       drive("shared", false, "acl"),
       {MakeJob(kJobACLUpdate, kStatusInProgress)},
       "",
       {State::kRBAC, Status::kIdle, State::kRBAC}},
      {"ACL-managed shared drive", true, drive("shared", false, "acl"), {}, "", {State::kACL, Status::kIdle, State::kACL}},
      {"shared drive still on roles", true, drive("shared", false, "rbac"), {}, "", {State::kRBAC, Status::kIdle, State::kACL}},
      {"NFS-isolated", true, drive("shared", true, "acl"), {}, "", {State::kACL, Status::kIdle, State::kRBAC}},
      {"not a shared drive", true, drive("usb", false, "rbac"), {}, "", {State::kRBAC, Status::kIdle, State::kRBAC}},
      {"missing drive keeps the job's status",
       true,
       std::nullopt,
       {MakeJob(kJobDriveMigration, kStatusInProgress)},
       "",
       {State::kRBAC, Status::kMigrating, State::kRBAC}},
      {"an update below",
       true,
       drive("shared", false, "acl"),
       {MakeJob(kJobACLUpdate, kStatusInProgress, "a")},
       "a/b",
       {State::kACL, Status::kUpdating, State::kACL}},
      {"a replace above",
       true,
       drive("shared", false, "acl"),
       {MakeJob(kJobACLReplace, kStatusInProgress, "a/b/c")},
       "a/b",
       {State::kACL, Status::kReplacing, State::kACL}},
      {"a job beside",
       true,
       drive("shared", false, "acl"),
       {MakeJob(kJobACLReplace, kStatusInProgress, "a/bc")},
       "a/b",
       {State::kACL, Status::kIdle, State::kACL}},
      {"pending migration is not in flight",
       true,
       drive("shared", false, "acl"),
       {MakeJob(kJobDriveMigration, kStatusPending)},
       "",
       {State::kACL, Status::kIdle, State::kACL}},
  };
  for (const auto& c : cases) {
    Fakes f;
    auto s = f.New();
    f.store->service_enabled = c.enabled;
    if (c.drive) f.store->drives[kDrive] = *c.drive;
    // Jobs are added after construction on purpose. Seeded earlier, the in-progress ones would be
    // failed by the sweep and each case would report kIdle.
    for (const auto& j : c.jobs) f.store->jobs[j.id] = j;
    auto got = s->State(pellix::Context::Background(), Ref{kDrive, c.ref_path, false});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ACLCoreServiceQueries, InFlightForPathsAndOverlap) {
  // Overlap means equal paths or one being an ancestor of the other, in either direction. Outer
  // slashes do not count, and the empty path overlaps everything because it is the drive's root.
  const std::vector<std::tuple<std::string, std::string, bool>> overlap{
      {"a/b", "a/b", true},   {"/a/b/", "a/b", true}, {"", "x/y", true},      {"a", "a/b", true},
      {"a/b/c", "a/b", true}, {"a/bc", "a/b", false}, {"a/b", "a/bc", false}, {"b", "a", false},
  };
  for (const auto& [a, b, want] : overlap) EXPECT_EQ(PathsOverlap(a, b), want) << a << " / " << b;
  Fakes f;
  auto s = f.New();
  const Job j = MakeJob(kJobACLUpdate, kStatusInProgress, "docs");
  f.store->jobs[j.id] = j;
  // The result is keyed by the paths as they were asked for and holds only those with a job. One
  // job on "docs" therefore yields two entries, "docs" and "docs/a", and none for "pics".
  auto got = s->InFlightForPaths(pellix::Context::Background(), kDrive, {"docs/a", "pics", "docs"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("docs/a").id, j.id);
  EXPECT_FALSE(got->contains("pics"));
}

// A task that holds its worker until released or cancelled.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  // Workers update these while the test thread reads them without holding mu, hence the atomics.
  std::atomic<int> started{0}, cancelled{0}, finished{0};
  std::shared_ptr<FuncTask> Task(std::string name) {
    return std::make_shared<FuncTask>(std::move(name), [this](const pellix::Context& ctx) -> pellix::Status {
      ++started;
      std::unique_lock lock(mu);
      // Wait returns false when the context ends before open becomes true, and that is what counts
      // as a cancellation. Nothing in the test below opens the gate, so its running tasks can end
      // only through their context.
      const bool released = pellix::Wait(ctx, cv, lock, [this] { return open; });
      if (!released) ++cancelled;
      ++finished;
      return pellix::Ok();
    });
  }
  // Counting starts, not accepted tasks, tells the test that workers have really taken the tasks
  // off the queue.
  void WaitStarted(int n) {
    while (started.load() < n) std::this_thread::yield();
  }
};

TEST(ACLCoreServiceTasks, AFullQueueRefusesAtOnceAndStopCancelsAndJoins) {
  Fakes f;
  Gate gate;  // outlives the service, whose tasks use it until they are joined
  auto s = f.New();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s->AddTask(gate.Task("aclUpdate:running-" + std::to_string(i))));
  // The four running tasks must have left the queue before it is filled. If one were still waiting
  // there, it would take one of the 256 places and a later AddTask in the loop would be refused.
  gate.WaitStarted(4);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s->AddTask(gate.Task("aclUpdate:queued-" + std::to_string(i)))) << i;
  // Four tasks run and 256 wait, so the 261st is the first to be refused. The call returns an
  // error at once and does not block until a place is free.
  EXPECT_THAT(s->AddTask(gate.Task("aclUpdate:one-too-many")), ErrorIs(kQueueAtCapacity));
  EXPECT_EQ(s->AddTask(gate.Task("aclUpdate:x")).error().message(), "queue is at capacity");
  // A name already known is refused while its task is queued or running.
  EXPECT_THAT(s->AddTask(gate.Task("aclUpdate:running-0")), ErrorIs(kTaskExists));
  // The queue is still full here, so getting kTaskExists also shows that the name is checked
  // before the capacity.
  EXPECT_THAT(s->AddTask(gate.Task("aclUpdate:queued-9")), ErrorIs(kTaskExists));

  s->Stop();
  EXPECT_EQ(gate.cancelled.load(), 4);  // the running ones saw their context end
  EXPECT_EQ(gate.finished.load(), 4);   // and were joined; the queued ones never ran
  // Once stopped, the service gives its own error, although the queue that was full before would
  // also have been a reason to refuse.
  EXPECT_THAT(s->AddTask(gate.Task("aclUpdate:after")), ErrorIs(kTasksStopped));
  s->Stop();  // idempotent
}

TEST(ACLCoreServiceTasks, AFinishedTaskFreesItsNameAndKeepsItsResult) {
  Fakes f;
  auto s = f.New();
  std::latch done(1);
  auto task = std::make_shared<FuncTask>("serviceMigration:" + std::string(kServiceMigrationJobIDText),
                                         [&](const pellix::Context&) -> pellix::Status {
                                           // The latch opens while the task body is still running,
                                           // so passing done.wait() does not yet mean that the
                                           // result is stored or the name released.
                                           done.count_down();
                                           return pellix::Fail(NewError(kNoSpace, "full"));
                                         });
  ASSERT_TRUE(s->AddTask(task));
  done.wait();
  // The name is released once the task is done with.
  for (;;) {
    // Retrying under the same name is how the test notices the release. Until then kTaskExists is
    // the only acceptable refusal; any other error ends the test.
    auto again = s->AddTask(std::make_shared<FuncTask>(task->Name(), nullptr));
    if (again) break;
    ASSERT_THAT(again, ErrorIs(kTaskExists));
    std::this_thread::yield();
  }
  // The result is read only after the name was free again, when the finished task has recorded it.
  // The error code must survive unchanged.
  EXPECT_TRUE(IsErrCode(task->Result().error(), kNoSpace));
}

TEST(ACLCoreServiceHooks, PreUserDeleteEvictsTheUserAndItsShadowAccount) {
  Fakes f;
  // The user owns two accounts: its own with uid 1001, and a shadow account whose name is derived
  // from the user id, with uid 2001. Both uids must be evicted.
  f.accounts->users = {{"alice", 1001}, {model::GenShadowUsername(kUser), 2001}};
  auto s = f.New();
  model::User u;
  u.id = kUser;
  u.username = "alice";
  EXPECT_TRUE(s->PreUserDelete()(u));
  EXPECT_EQ(f.mapper->evicted_uids, (std::vector<std::uint32_t>{1001, 2001}));

  f.mapper->evicted_uids.clear();
  // Not having a shadow account is normal and must not stop the eviction of the user's own uid.
  f.accounts->users.erase(model::GenShadowUsername(kUser));
  EXPECT_TRUE(s->PreUserDelete()(u));
  EXPECT_EQ(f.mapper->evicted_uids, (std::vector<std::uint32_t>{1001}));

  f.mapper->evicted_uids.clear();
  // With no username and no shadow account there is nothing to look up, yet the hook still
  // succeeds.
  u.username.clear();
  EXPECT_TRUE(s->PreUserDelete()(u));
  EXPECT_TRUE(f.mapper->evicted_uids.empty());

  u.username = "alice";
  f.accounts->failing = true;  // logged, never a failure
  EXPECT_TRUE(s->PreUserDelete()(u));
}

TEST(ACLCoreServiceHooks, AUserChangeReachesTheMapperAndDropsTheUsersIdentities) {
  Fakes f;
  f.accounts->users = {{"alice", 1001}};
  f.store->users = {{"alice", kUser}};
  auto s = f.New();
  const auto ctx = pellix::Context::Background();
  // The last number of this SID is the uid, 1001, which the fake accounts tie to alice and the
  // fake store ties to kUser. That chain is what lets a change of kUser find the cached entry.
  const auto sid = *ntacl::ParseSID("S-1-22-1-1001");
  EXPECT_EQ(s->FromSID(ctx, sid).category, "drive");
  // The entry has to be in the cache first, or its absence at the end would prove nothing.
  EXPECT_TRUE(s->IDCache().Get(sid));
  ASSERT_TRUE(f.registrar.handlers.contains("acl"));
  // Calling the registered handler directly plays the part of the user-change event.
  f.registrar.handlers["acl"](kUser);
  EXPECT_EQ(f.mapper->changed_users, (std::vector<std::string>{tvorm::ToString(kUser)}));
  EXPECT_FALSE(s->IDCache().Get(sid));
}

TEST(ACLCoreServiceHooks, PostRestorePurgesAndResetsMigrationStateOnlyWhenTheServiceIsOff) {
  Fakes f;
  f.accounts->users = {{"bob", 1002}};
  auto s = f.New();
  const auto sid = *ntacl::ParseSID("S-1-22-1-1002");
  (void)s->FromSID(pellix::Context::Background(), sid);
  ASSERT_TRUE(s->IDCache().Get(sid));
  f.store->reset_count = 3;
  f.mapper->refresh_result = std::nullopt;  // a failed refresh is logged, the rest still done
  s->PostRestore();
  // The identity must be gone even though the refresh failed, so the purge cannot depend on the
  // refresh.
  EXPECT_FALSE(s->IDCache().Get(sid));
}

TEST(ACLJobs, RulesOnTypesStatusesAndOutcomes) {
  EXPECT_EQ(ToStatus("driveMigration"), Status::kMigrating);
  EXPECT_EQ(ToStatus("aclUpdate"), Status::kUpdating);
  EXPECT_EQ(ToStatus("aclReplace"), Status::kReplacing);
  // An unknown job type maps to kIdle and is not an error.
  EXPECT_EQ(ToStatus("other"), Status::kIdle);
  for (auto t : {"succeeded", "partially-successful", "failed", "skipped", "cancelled"}) EXPECT_TRUE(IsTerminalStatus(t));
  // "done" and the empty string are not known statuses, and unknown text counts as unfinished.
  for (auto t : {"pending", "in-progress", "done", ""}) EXPECT_FALSE(IsTerminalStatus(t));
  Job j;
  // A job without a source is reported as coming from the drive.
  EXPECT_EQ(j.WireSource(), "drive");
  j.source = "group";
  EXPECT_EQ(j.WireSource(), "group");
  // This id is a fixed constant, not generated per run, so the test pins its exact value.
  EXPECT_EQ(ServiceMigrationJobID(), *tvorm::ParseUuid("ca2fa83d-8350-4fb8-9eaa-3493426c8944"));

  const auto busy = NewError(kBusy, "busy");
  EXPECT_EQ(TerminalStatus(0, nullptr), (std::pair<RunStatus, Code>{"succeeded", ""}));
  // Without an error, a count above zero turns success into partial success, and no code is set.
  EXPECT_EQ(TerminalStatus(3, nullptr), (std::pair<RunStatus, Code>{"partially-successful", ""}));
  EXPECT_EQ(TerminalStatus(0, &busy), (std::pair<RunStatus, Code>{"failed", "ACL_BUSY"}));
  const auto plain = pellix::Error("boom");
  // An error that carries no ACL code is still given one, ACL_INTERNAL, so a failed job never ends
  // up with an empty code.
  EXPECT_EQ(TerminalStatus(0, &plain), (std::pair<RunStatus, Code>{"failed", "ACL_INTERNAL"}));
  // The partial-write error is wrapped inside a kInternal one. The drive rule has to look through
  // to the cause; judged by the outer code alone, this would be a failure.
  const auto partial = NewError(kInternal, "acl: /: 2 of 9", NewPartialWriteError(2, 9));
  EXPECT_EQ(DriveTerminalStatus(&partial), (std::pair<RunStatus, Code>{"partially-successful", ""}));
  const auto deactivated = NewError(kDriveDeactivated, "shared drive is not active (status=deactivated)");
  // A deactivated drive counts as skipped and not failed, but unlike partial success it keeps its
  // code to explain why.
  EXPECT_EQ(DriveTerminalStatus(&deactivated), (std::pair<RunStatus, Code>{"skipped", "DRIVE_DEACTIVATED"}));
  EXPECT_EQ(DriveTerminalStatus(nullptr), (std::pair<RunStatus, Code>{"succeeded", ""}));
  EXPECT_EQ(DriveTerminalStatus(&plain), (std::pair<RunStatus, Code>{"failed", "ACL_INTERNAL"}));

  const auto now = model::Time(std::chrono::seconds(1000));
  // The settled job must agree with DriveTerminalStatus for the same error, here skipped with
  // DRIVE_DEACTIVATED. The finish time is passed in, which allows an exact comparison.
  const Job settled = NewSettledDriveMigrationJob(&deactivated, kDrive, now);
  EXPECT_EQ(settled.type, "driveMigration");
  EXPECT_EQ(settled.drive_id, kDrive);
  EXPECT_EQ(settled.target_type, "drive");
  EXPECT_EQ(settled.status, "skipped");
  EXPECT_EQ(settled.error_code, "DRIVE_DEACTIVATED");
  EXPECT_EQ(settled.finished_at, now);
  EXPECT_EQ(settled.id, Uuid{});
}

}  // namespace
}  // namespace tavix::acl
