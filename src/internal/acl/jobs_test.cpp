/*
 * Runs the service's subtree ACL writes from request to finished job, with fakes as collaborators
 * and real files in a temporary folder. A call to UpdateChildren or ReplaceChildren returns a job
 * id, a worker then writes through TreeSMB, and the tests read the outcome from the store's job
 * row, the recorded writes and the collected events. Because the job runs on another thread, a
 * test prepares the fakes before the call and waits with Await before it looks at the result. The
 * store, TreeSMB and the fixture's event list each have a mutex of their own for what both sides
 * touch.
 */
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/acl/fake_test.h"
#include "internal/acl/service.h"
#include "internal/acl/subtree.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl {
namespace {

using pellix::testing::ErrorIs;
namespace fs = std::filesystem;

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kCaller = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");

// The parse result is dereferenced at once, so the SID text must be valid.
ntacl::ACE Allow(std::string_view sid, std::uint32_t mask, std::uint8_t flags = 0) {
  ntacl::ACE a;
  a.type = ntacl::kAccessAllowed;
  a.flags = flags;
  a.mask = mask;
  a.sid = *ntacl::ParseSID(sid);
  return a;
}

// Files take an entry through the first flag and folders through the second, so an entry with both
// reaches either kind of child.
constexpr std::uint8_t kOICI = ntacl::kObjectInherit | ntacl::kContainerInherit;

// The SMB side as the job sees it: descriptors by path, and a propagating write that
// walks the real folder below the drive's data root, reporting each item and failing the
// items listed in `failing` (as the retention of a WORM drive would).
class TreeSMB : public Cmdable {
 public:
  // One call of Set as it arrived; it is kept even when the call then fails.
  struct Write {
    std::string rel;
    ntacl::SecurityDescriptor sd;
    bool propagate = false;
    bool replace = false;
  };
  // The folder on disk from which the walk starts; SetUp can fill it only after the drive has been
  // resolved.
  std::string data_root;
  // Guards sds, writes and blocked while a job runs. The walk takes it per item, after the
  // callbacks, so progress and on_fail run without it.
  std::mutex mu;
  std::map<std::string, ntacl::SecurityDescriptor> sds;
  // Paths in the form the walk reports, with a leading slash, such as "/docs/f00001". It is read
  // without the mutex, so a test fills it before the job starts.
  std::set<std::string> failing;
  std::vector<Write> writes;
  // When set, every write fails with it, whether it propagates or not, and leaves sds as it was.
  std::optional<pellix::Error> set_error;
  // While closed, propagating writes wait.
  std::condition_variable_any cv;
  bool blocked = false;
  // Counts the propagating writes that have reached the closed gate; it is never lowered. Being
  // atomic, it can be polled by a test that does not hold the mutex.
  std::atomic<int> waiting{0};

  pellix::Status DisableInheritance(const pellix::Context&, const Target&) override { return pellix::Ok(); }
  pellix::Status EnableInheritance(const pellix::Context&, const Target&) override { return pellix::Ok(); }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context&, const Target& t) override {
    std::lock_guard lock(mu);
    auto it = sds.find(t.rel_path);
    // An unknown path answers with an empty DACL instead of an error, so a test seeds only the
    // descriptors it cares about.
    if (it == sds.end()) return DACLOnly({});
    return it->second;
  }
  // Works in two stages: the target's own descriptor is stored under the mutex, then, for a
  // propagating write, the folder is walked and each item updated. The caller hears of single
  // failures through on_fail and of their number through the returned error.
  pellix::Status Set(const pellix::Context& ctx, const Target& t, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>& opts) override {
    const SetOptions o = ResolveSetOptions(opts);
    {
      std::unique_lock lock(mu);
      // Recorded before the error check and before the gate, so a test can see a write that failed
      // or is still waiting.
      writes.push_back({t.rel_path, sd, o.propagate, o.replace});
      if (set_error) return pellix::Fail(*set_error);
      sds[t.rel_path] = sd;
      // The wait gives up the mutex, so Get and other writes go on while this one is held. The
      // target's descriptor is already stored by then; only its children are still to come.
      if (o.propagate && blocked) {
        ++waiting;
        (void)pellix::Wait(ctx, cv, lock, [this] { return !blocked; });
      }
    }
    if (!o.propagate) return pellix::Ok();
    auto tree = WalkSubtreeAt(data_root, t.rel_path);
    if (!tree) return pellix::Fail(tree.error());
    std::int64_t processed = 0, failed = 0;
    tree->each([&](const SubtreeNode& n) {
      ++processed;
      if (o.progress) o.progress(processed);
      if (failing.contains(n.rel)) {
        // The callback decides whether the item counts: true adds it to failed, false leaves it
        // out. With no callback every failure counts. Either way the item keeps its old descriptor
        // and the walk goes on.
        if (!o.on_fail || o.on_fail(n.rel, NewError(kWormRetention, "file is under retention"))) ++failed;
        return true;
      }
      std::lock_guard lock(mu);
      // A replace leaves the item with no entries of its own, while an update copies the target's
      // descriptor to it.
      sds[n.rel] = o.replace ? DACLOnly({}) : sd;
      return true;
    });
    // One counted failure is enough to turn the whole write into an error, which carries both
    // counts so that the job can tell a partial result from a fatal one.
    if (failed > 0) return pellix::Fail(NewError(kInternal, "not all updated", NewPartialWriteError(failed, processed)));
    return pellix::Ok();
  }
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context&) override {
    return pellix::Fail(NewError(kNotSupported, "no sessions here"));
  }
  // The flag changes under the mutex, so a writer that is just testing it cannot miss the wake-up.
  // Calling this with the gate already open does no harm, which TearDown relies on.
  void Release() {
    {
      std::lock_guard lock(mu);
      blocked = false;
    }
    cv.notify_all();
  }
};

// Wires a CoreService to the fakes, with one managed shared drive in pool "p1" and one drive user.
// Each test gets a fresh service, store and folder.
class ACLWriteJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the drive is resolved below, because the resolved path is where the test
    // files are then created.
    tvpath::SetHostRoot(dir_.path().string());
    fake::ManageDrive(*store_, kDrive, "Team");
    store_->drives[kDrive].storage_pool_id = "p1";
    store_->drives[kDrive].type = model::kDriveTypeShared;
    // One drive user, "alice" (uid 2001), whose entries the service manages.
    auto accounts = std::make_shared<fake::Accounts>();
    accounts->users["alice"] = 2001;
    store_->users["alice"] = kCaller;
    // Both directions are needed for the service to recognise an entry of this SID as one of its
    // own; SIDs without a mapping play the unmanaged principals.
    mapper_->uid_to_sid[2001] = *ntacl::ParseSID(fake::UserSID(0));
    mapper_->sid_to_uid[fake::UserSID(0)] = 2001;
    Collaborators c = fake::Wire(store_, smb_, mapper_, accounts, shares_,
                                 std::make_shared<fake::Groups>());
    auto made = CoreService::New(std::move(c));
    ASSERT_TRUE(made) << made.error().message();
    svc_ = std::move(*made);
    // The handler is called from the job's thread, hence the mutex around the list.
    svc_->OnJobEvent([this](const JobEvent& e) {
      std::lock_guard lock(events_mu_);
      events_.push_back(e);
    });
    auto root = svc_->Drives().Resolve(pellix::Context::Background(), Ref{kDrive, "", false});
    ASSERT_TRUE(root) << root.error().message();
    smb_->data_root = root->fs_path;
    fs::create_directories(smb_->data_root);
  }
  void TearDown() override {
    // Opens the gate before stopping, so that no worker is left waiting in Set when a test ended
    // early.
    smb_->Release();
    // The pointer is null when SetUp failed before the service was made.
    if (svc_) svc_->Stop();
    // The host root is shared by the whole process, so it is put back for the tests that follow.
    tvpath::SetHostRoot("/");
  }

  // Names are padded to five digits, f00000 upwards. With n of 0 only the folder is made.
  void Files(const std::string& folder, int n) {
    fs::create_directories(fs::path(smb_->data_root) / folder);
    for (int i = 0; i < n; ++i) std::ofstream(fs::path(smb_->data_root) / folder / fmt::format("f{:05}", i)) << "x";
  }
  // Polls every 2 ms until the row is terminal and the newest event is the terminal one, then
  // returns a copy of the row. Waiting for both lets a caller check Kinds right afterwards. The
  // locks are taken in the order store, then events.
  Job Await(const Uuid& id) {
    for (;;) {
      {
        std::lock_guard lock(store_->mu);
        const Job& j = store_->jobs.at(id);
        if (j.IsTerminal()) {
          // The terminal event follows the final status.
          std::lock_guard ev(events_mu_);
          if (!events_.empty() && events_.back().kind == JobEvent::Kind::kTerminal) return j;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::vector<JobEvent::Kind> Kinds() {
    std::lock_guard lock(events_mu_);
    std::vector<JobEvent::Kind> out;
    for (const auto& e : events_) out.push_back(e.kind);
    return out;
  }
  // Gives the first write that propagates, skipping a target's own write before it. It reads the
  // list without the mutex, so call it after Await.
  const TreeSMB::Write& PropagatedWrite() {
    for (const auto& w : smb_->writes) {
      if (w.propagate) return w;
    }
    ADD_FAILURE() << "no propagating write";
    return smb_->writes.front();
  }

  pellix::testing::TempDir dir_;
  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<TreeSMB> smb_ = std::make_shared<TreeSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Shares> shares_ = std::make_shared<fake::Shares>();
  std::unique_ptr<CoreService> svc_;
  // Destroyed before svc_, since it is declared after it; the handler uses both members, so the
  // service has to be stopped in TearDown, before destruction begins.
  std::mutex events_mu_;
  std::vector<JobEvent> events_;
};

using K = JobEvent::Kind;

// 2500 is not a multiple of 1000, so the third progress event can only come from the flush at the
// end of the walk.
TEST_F(ACLWriteJobs, ProgressIsFlushedEveryThousandItemsAndAtTheEnd) {
  Files("docs", 2500);
  const auto ctx = pellix::Context::Background();
  auto id = svc_->ReplaceChildren(ctx, Ref{kDrive, "docs", false}, {Allow("S-1-1-0", ntacl::kMaskRead, kOICI)}, kCaller);
  ASSERT_TRUE(id) << id.error().message();
  Job j = Await(*id);
  EXPECT_EQ(j.status, kStatusSucceeded);
  EXPECT_EQ(j.type, kJobACLReplace);
  EXPECT_EQ(j.target_type, kTargetFolder);
  EXPECT_EQ(j.created_by, kCaller);
  EXPECT_EQ(j.WireSource(), "drive");
  EXPECT_EQ(j.processed, 2500);
  EXPECT_EQ(j.total, 2500);
  // A replace job reports at 1000, 2000 and 2500, then ends.
  EXPECT_THAT(Kinds(), ::testing::ElementsAre(K::kProgress, K::kProgress, K::kProgress, K::kTerminal));
  EXPECT_TRUE(PropagatedWrite().replace);
}

// An update first writes the folder itself without propagation, then lets the entries spread. The
// folder's inherited entries and its protected bit must survive that first write, or the change
// would quietly alter what the parent grants.
TEST_F(ACLWriteJobs, AnUpdateWritesTheTargetFirstKeepingWhatItInheritsAndItsProtection) {
  Files("docs", 1);
  const ntacl::ACE inherited = Allow("S-1-5-32-545", ntacl::kMaskRead, kOICI | ntacl::kInherited);
  auto protected_sd = DACLOnly({inherited});
  // The OR of two 16-bit values yields an int, hence the cast back before the control word is
  // rebuilt.
  protected_sd.control = ntacl::SDControl(static_cast<std::uint16_t>(protected_sd.control.bits | ntacl::kDACLProtected));
  smb_->sds["/docs"] = protected_sd;
  const ntacl::ACE wanted = Allow("S-1-1-0", ntacl::kMaskRead, kOICI);
  auto id = svc_->UpdateChildren(pellix::Context::Background(), Ref{kDrive, "docs", false}, {wanted}, kCaller);
  ASSERT_TRUE(id) << id.error().message();
  Job j = Await(*id);
  EXPECT_EQ(j.status, kStatusSucceeded);
  ASSERT_FALSE(smb_->writes.empty());
  const auto& first = smb_->writes.front();
  EXPECT_FALSE(first.propagate);
  EXPECT_EQ(first.rel, "/docs");
  // Explicit entries stand before inherited ones, the usual order of a Windows DACL.
  EXPECT_THAT(first.sd.dacl.aces, ::testing::ElementsAre(wanted, inherited));
  EXPECT_TRUE(first.sd.control.Has(ntacl::SDControl(ntacl::kDACLProtected)));
  EXPECT_FALSE(PropagatedWrite().replace);
  // The target's write, the end of the walk, the end of the job.
  EXPECT_THAT(Kinds(), ::testing::ElementsAre(K::kProgress, K::kProgress, K::kTerminal));
}

// The second of three files fails. The job still ends as done, with an empty error code and a list
// file naming that item.
TEST_F(ACLWriteJobs, AFailedItemGivesAPartialSuccessWithOneErrorListRow) {
  Files("docs", 3);
  smb_->failing.insert("/docs/f00001");
  std::atomic<int> succeeded{0};
  auto id = svc_->UpdateChildren(pellix::Context::Background(), Ref{kDrive, "docs", false},
                                 {Allow("S-1-1-0", ntacl::kMaskRead, kOICI)}, kCaller,
                                 {OnSucceeded([&](const Ref& r) {
                                   EXPECT_EQ(r.file_path, "docs");
                                   ++succeeded;
                                 })});
  ASSERT_TRUE(id) << id.error().message();
  Job j = Await(*id);
  EXPECT_EQ(j.status, kStatusPartiallySuccessful);
  EXPECT_EQ(j.error_code, "");
  ASSERT_EQ(j.error_list_path, ErrorListRelPath(*id));
  // The row holds a path relative to the pool, so the pool id from SetUp is needed to find the
  // file.
  std::ifstream in(ErrorListPath("p1", j.error_list_path));
  std::vector<std::string> lines;
  // Reading all lines lets the count prove that the two good files left no row.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);  // the header and the one item
  EXPECT_THAT(lines[1], ::testing::HasSubstr("/docs/f00001"));
  // A partial success still counts as done; the hook runs once the job reads finished.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return succeeded.load() == 1; }));
}

// The injected error strikes the first write, the one on the target, so no walk begins and there
// is no item to list. The error's code reaches the row with its "ACL_" prefix.
TEST_F(ACLWriteJobs, AFatalWriteFailsTheJobWithItsCodeAndNoHook) {
  Files("docs", 2);
  smb_->set_error = NewError(kNoSpace, "pool full");
  std::atomic<int> succeeded{0};
  auto id = svc_->UpdateChildren(pellix::Context::Background(), Ref{kDrive, "docs", false},
                                 {Allow("S-1-1-0", ntacl::kMaskRead, kOICI)}, kCaller,
                                 {OnSucceeded([&](const Ref&) { ++succeeded; })});
  ASSERT_TRUE(id) << id.error().message();
  Job j = Await(*id);
  EXPECT_EQ(j.status, kStatusFailed);
  EXPECT_EQ(j.error_code, "ACL_NO_SPACE");
  EXPECT_EQ(j.error_list_path, "");
  EXPECT_EQ(succeeded.load(), 0);
  // A job that fails on its target reports only its end.
  EXPECT_THAT(Kinds(), ::testing::ElementsAre(K::kTerminal));
}

// Only principals known to the mapper are replaced by the request; entries of others must be
// carried over, or a replace would drop rights that the service does not manage.
TEST_F(ACLWriteJobs, EntriesOfUnmanagedPrincipalsStayAndARemovalDropsExactlyOne) {
  Files("docs", 0);
  const ntacl::ACE users = Allow("S-1-5-32-545", ntacl::kMaskRead, kOICI);
  const ntacl::ACE everyone = Allow("S-1-1-0", ntacl::kMaskRead, kOICI);
  const ntacl::ACE managed = Allow(fake::UserSID(0), ntacl::kMaskChange, kOICI);
  const ntacl::ACE inherited = Allow("S-1-5-32-544", ntacl::kMaskChange, kOICI | ntacl::kInherited);
  // The "users" entry is there twice on purpose: with a single one, removing one match and
  // removing all matches would look the same.
  smb_->sds["/docs"] = DACLOnly({users, everyone, managed, users, inherited});
  const ntacl::ACE wanted = Allow(fake::UserSID(0), ntacl::kMaskRead, kOICI);
  // Traced: the unmanaged explicit entries are users, everyone, users; the removal takes the first
  // match, leaving everyone, users behind the requested entry. Had the second match gone, the
  // order would be users, everyone.
  auto id = svc_->ReplaceChildren(pellix::Context::Background(), Ref{kDrive, "docs", false}, {wanted}, kCaller,
                                  {WithRemovals({users})});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(Await(*id).status, kStatusSucceeded);
  // The requested entry, then the unmanaged explicit ones on disk less one "users" entry;
  // the managed principal's old entry and the inherited one are not carried.
  EXPECT_THAT(PropagatedWrite().sd.dacl.aces, ::testing::ElementsAre(wanted, everyone, users));
}

// A root left with no entries would shut everybody out, so the empty request is turned into one
// administrators' entry.
TEST_F(ACLWriteJobs, AnEmptyListOnTheRootBecomesTheAdministratorsFloor) {
  auto id = svc_->ReplaceChildren(pellix::Context::Background(), Ref{kDrive, "", false}, {}, kCaller);
  ASSERT_TRUE(id) << id.error().message();
  Job j = Await(*id);
  EXPECT_EQ(j.status, kStatusSucceeded);
  EXPECT_EQ(j.target_type, kTargetDrive);
  EXPECT_THAT(PropagatedWrite().sd.dacl.aces, ::testing::ElementsAre(AdminFloorACE()));
}

// A write is refused when its path equals, contains or lies below that of a running one, as each
// would touch the same items.
TEST_F(ACLWriteJobs, AdmissionRefusesOverlappingPathsAndLockedDrives) {
  Files("a/b", 0);
  Files("a/bc", 0);
  // A row in the store is enough to hold the path; no task runs behind it.
  fake::AddRunningUpdate(*store_, kDrive, "a/b");
  const auto ctx = pellix::Context::Background();
  struct Case {
    std::string path;
    bool busy;
  };
  // "a/b/c" and "a" cover both directions and "" is the root above everything. "a/bc" shares the
  // text "a/b" but is a sibling, so the comparison has to go by whole components.
  for (const Case& c : {Case{"a/b", true}, Case{"a/b/c", true}, Case{"a", true}, Case{"", true}, Case{"a/bc", false}}) {
    SCOPED_TRACE(c.path);
    auto id = svc_->UpdateChildren(ctx, Ref{kDrive, c.path, false}, {}, kCaller);
    if (c.busy) {
      ASSERT_THAT(id, ErrorIs(kBusy));
      EXPECT_EQ(id.error().message(), "another ACL write is already in progress for this path");
    } else {
      ASSERT_TRUE(id) << id.error().message();
      // Lets the accepted job end, so that it cannot be what refuses the request on the same path
      // below.
      Await(*id);
    }
  }
  // The path is free at this point, so the refusal can only come from the state of the drive.
  shares_->available = false;
  auto locked = svc_->ReplaceChildren(ctx, Ref{kDrive, "a/bc", false}, {}, kCaller);
  ASSERT_THAT(locked, ErrorIs(kDriveUnavailable));
  EXPECT_EQ(locked.error().message(), "drive is locked or unavailable");
}

// Here the path is held by a real job, stopped in the middle of its propagating write, and has to
// be free again once that job has ended.
TEST_F(ACLWriteJobs, AJobInFlightHoldsItsPathUntilItEnds) {
  Files("docs", 1);
  // Set before the job exists, so its first propagating write is sure to stop. The loop below then
  // waits until it has.
  smb_->blocked = true;
  const auto ctx = pellix::Context::Background();
  auto first = svc_->UpdateChildren(ctx, Ref{kDrive, "docs", false}, {}, kCaller);
  ASSERT_TRUE(first) << first.error().message();
  while (smb_->waiting.load() == 0) std::this_thread::yield();
  EXPECT_THAT(svc_->ReplaceChildren(ctx, Ref{kDrive, "docs/f00000", false}, {}, kCaller), ErrorIs(kBusy));
  smb_->Release();
  Await(*first);
  // The same request that was refused a moment ago is now accepted.
  auto second = svc_->ReplaceChildren(ctx, Ref{kDrive, "docs/f00000", false}, {}, kCaller);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Await(*second).target_type, kTargetFile);
}

// The row is stored before the task is queued, so a refusal by the queue has to settle the row as
// well as fail the call.
TEST_F(ACLWriteJobs, AFullQueueFailsTheNewJobsRow) {
  // The blockers outlive this body until the service is stopped: their gate is shared.
  struct Gate {
    std::mutex mu;
    std::condition_variable_any cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto blocker = [gate, started](const pellix::Context& ctx) -> pellix::Status {
    ++*started;
    std::unique_lock lock(gate->mu);
    (void)pellix::Wait(ctx, gate->cv, lock, [&] { return gate->open; });
    return pellix::Ok();
  };
  // Every worker busy (the default four) and every place of the queue taken.
  int n = 0;
  // Adds blockers until the queue refuses one. The counter lives outside, so the second call goes
  // on with new names.
  auto fill = [&] {
    for (;; ++n) {
      auto st = svc_->AddTask(std::make_shared<FuncTask>(fmt::format("block:{}", n), blocker));
      if (!st) {
        EXPECT_THAT(st, ErrorIs(kQueueAtCapacity));
        return;
      }
    }
  };
  // Once is not enough: a worker may take a task after the queue was found full, which frees a
  // place. When all four workers are known to be blocked, the second fill closes those places for
  // good.
  fill();
  while (started->load() < 4) std::this_thread::yield();
  fill();
  auto id = svc_->UpdateChildren(pellix::Context::Background(), Ref{kDrive, "", false}, {}, kCaller);
  ASSERT_THAT(id, ErrorIs(kQueueAtCapacity));
  {
    std::lock_guard lock(store_->mu);
    // One row and no more: the blockers are plain tasks and leave none.
    ASSERT_EQ(store_->jobs.size(), 1u);
    const Job& j = store_->jobs.begin()->second;
    EXPECT_EQ(j.status, kStatusFailed);
    EXPECT_EQ(j.error_code, "ACL_INTERNAL");
  }
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // Stopping before the check leaves no worker that could still add an event.
  svc_->Stop();
  EXPECT_THAT(Kinds(), ::testing::IsEmpty());  // a refused job reports nothing
}

}  // namespace
}  // namespace tavix::acl
