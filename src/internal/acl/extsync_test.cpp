/*
 * Checks how access entries of users are copied to their shadow accounts, first as a pure function
 * over entry lists, then in the queue of changed paths, then in the syncer that joins the two. The
 * fixture connects a syncer to in-memory fakes, a temporary folder and a fake clock, so due times
 * move only when a test advances that clock. Some tests hand an entry straight to Process, others
 * send a path through NotifyACLChanged and let the queue or the workers carry it on. Results are
 * read from the recorded SMB writes, the descriptor cache, the projected roots and the captured
 * log lines.
 */
#include "internal/acl/extsync.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/acl/errors.h"
#include "internal/acl/fake_test.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::acl {
namespace {

using namespace std::chrono_literals;

// The first three SIDs share the machine part S-1-5-21-100-200-300, which is also the machine SID
// of fake::Mapper; kOther has a different one.
constexpr const char* kU = "S-1-5-21-100-200-300-1001";
constexpr const char* kS = "S-1-5-21-100-200-300-2001";  // U's shadow
constexpr const char* kV = "S-1-5-21-100-200-300-1002";  // a user without a shadow
constexpr const char* kOther = "S-1-5-21-9-9-9-500";

// The flags come from fake::Allow and are the same for each entry built here, so two entries
// differ in mask, SID or type alone. The type is overwritten afterwards, which is how a deny entry
// is made.
ntacl::ACE Ace(std::uint32_t mask, const char* sid, std::uint8_t type = ntacl::kAccessAllowed) {
  auto a = fake::Allow(mask, sid);
  a.type = type;
  return a;
}

// The pair is entered from both sides: the map leads from the user's SID text to the shadow SID to
// add, and the set recognises a shadow entry even when its user has none in the list. kV is in
// neither, so its entries must pass through untouched.
SyncSnapshot Index() {
  SyncSnapshot s;
  s.primary_to_shadow[kU] = *ntacl::ParseSID(kS);
  s.shadows.insert(kS);
  return s;
}

// The entries are compared in order, but the changed flag ignores order. When shadow then user
// comes in, the result lists user then shadow and still reports no change, so a mere reordering
// causes no write.
TEST(ConvergeShadowMirrors, Cases) {
  struct Case {
    const char* name;
    std::vector<ntacl::ACE> in;
    std::vector<ntacl::ACE> out;
    bool changed;
  };
  // In the first row the shadow's own mask 0x1200A9 disappears and the mirror takes 0x1301BF from
  // the user. In the row with two equal user entries the mirror stands behind the first of them
  // and is not repeated behind the second, so two entries become three.
  const std::vector<Case> cases = {
      {"an old shadow entry is replaced by the mirror",
       {Ace(0x1301BF, kU), Ace(0x1200A9, kS)},
       {Ace(0x1301BF, kU), Ace(0x1301BF, kS)},
       true},
      {"already mirrored: unchanged", {Ace(0x1301BF, kU), Ace(0x1301BF, kS)}, {Ace(0x1301BF, kU), Ace(0x1301BF, kS)}, false},
      {"mirrored in another order: unchanged",
       {Ace(0x1301BF, kS), Ace(0x1301BF, kU)},
       {Ace(0x1301BF, kU), Ace(0x1301BF, kS)},
       false},
      {"two identical user entries give one mirror",
       {Ace(0x1301BF, kU), Ace(0x1301BF, kU)},
       {Ace(0x1301BF, kU), Ace(0x1301BF, kS), Ace(0x1301BF, kU)},
       true},
      {"a deny entry is mirrored as a deny",
       {Ace(0x1200A9, kU, ntacl::kAccessDenied)},
       {Ace(0x1200A9, kU, ntacl::kAccessDenied), Ace(0x1200A9, kS, ntacl::kAccessDenied)},
       true},
      {"users without shadows and other principals stay alone",
       {Ace(0x1F01FF, kOther), Ace(0x1200A9, kV)},
       {Ace(0x1F01FF, kOther), Ace(0x1200A9, kV)},
       false},
      {"a lone shadow entry goes", {Ace(0x1200A9, kS)}, {}, true},
  };
  for (const auto& c : cases) {
    auto got = ConvergeShadowMirrors(c.in, Index());
    EXPECT_EQ(got.aces, c.out) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
  }
}

// Paths are compared by whole segments: "a/b" and "ab/c" both start with the letter a but share no
// folder, so the result is "", the drive root. A root on either side also gives the root.
TEST(DirtyQueue, CommonAncestors) {
  EXPECT_EQ(DirtyQueue::CommonAncestor("a/b/c", "a/b/d"), "a/b");
  EXPECT_EQ(DirtyQueue::CommonAncestor("a/x", "a/b"), "a");
  EXPECT_EQ(DirtyQueue::CommonAncestor("a/b", "ab/c"), "");
  EXPECT_EQ(DirtyQueue::CommonAncestor("", "a"), "");
  EXPECT_EQ(DirtyQueue::CommonAncestor("a/b", "a/b"), "a/b");
}

// Fills the queue to its soft limit with entries of a filler drive, then adds `queued`
// entries of drive D (replacing fillers).
DirtyQueue Full(const std::vector<std::string>& queued, pellix::clock::TimePoint t) {
  // The entries of D go in first and the fillers only make up the difference, so the queue ends
  // exactly at the limit whatever the number of queued paths.
  DirtyQueue q;
  for (const auto& p : queued) q.Enqueue("D", p, t);
  q.Enqueue("DX", "keep", t);  // a drive whose name begins like D's
  // The counter starts at the current length and also names the filler, so each filler path is
  // distinct and adds one entry. With two paths of D and the "keep" entry, the fillers run from
  // "3" up to the limit less one.
  for (std::size_t i = q.Len(); i < DirtyQueue::kSoftLimit; ++i) q.Enqueue("filler", std::to_string(i), t);
  return q;
}

// At the limit a new path no longer gets an entry of its own. The entries of its drive are folded
// into one subtree entry at the folder common to them and the new path, and Enqueue returns that
// folder.
TEST(DirtyQueue, AFullQueueEscalatesTheDriveToItsCommonAncestor) {
  pellix::clock::FakeClock clock;
  struct Case {
    std::vector<std::string> queued;
    std::string added;
    std::string subtree_at;
  };
  // First row traced: "a/b/c" and "a/b/d" meet at "a/b", and that meets "a/x" at "a". With nothing
  // queued for the drive, the added path itself becomes the subtree; adding the root "" gives the
  // root.
  for (const auto& c : std::vector<Case>{{{"a/b/c", "a/b/d"}, "a/x", "a"},
                                         {{"a/b/c", "z/y"}, "a/x", ""},
                                         {{}, "a/x", "a/x"},
                                         {{"a/b"}, "", ""}}) {
    auto q = Full(c.queued, clock.Now());
    ASSERT_EQ(q.Len(), DirtyQueue::kSoftLimit);
    // An empty optional would mean that no escalation took place. The returned path can itself be
    // "", so presence and value are checked separately.
    auto escalated = q.Enqueue("D", c.added, clock.Now() + 2s);
    ASSERT_TRUE(escalated) << c.added;
    EXPECT_EQ(*escalated, c.subtree_at);
    auto e = q.Find("D", c.subtree_at);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->subtree);
    for (const auto& p : c.queued) {
      // A queued path that is itself the common ancestor would stay findable as the subtree entry,
      // so it is exempt from the check.
      if (p != c.subtree_at) {
        EXPECT_FALSE(q.Find("D", p)) << p;
      }
    }
    EXPECT_TRUE(q.Find("DX", "keep")) << "another drive's entries stay";
    // The drive's entries go and one comes in: two queued paths leave the queue one below the
    // limit, while none queued leaves it one above. The limit is therefore soft and can be passed
    // by an escalation.
    EXPECT_EQ(q.Len(), DirtyQueue::kSoftLimit - c.queued.size() + 1);
  }
}

TEST(DirtyQueue, EntriesComeOutByDueTime) {
  pellix::clock::FakeClock clock;
  const auto t0 = clock.Now();
  DirtyQueue q;
  // Entry pN is due N seconds after t0 and the pushes are out of order, so the expected sequence
  // can't come from insertion order.
  for (int i : {5, 1, 4, 2, 3}) q.Enqueue("D", "p" + std::to_string(i), t0 + std::chrono::seconds(i));
  // Queuing a path again moves the existing entry instead of adding a second one: p5 goes from t0
  // + 5 s to t0, and five entries come out, not six.
  q.Enqueue("D", "p5", t0);  // pushed to the front by a new time
  // One second before the earliest due time nothing may be handed out, even though the queue is
  // not empty.
  EXPECT_FALSE(q.PopDue(t0 - 1s));
  std::vector<std::string> order;
  while (auto e = q.PopDue(t0 + 10s)) order.push_back(e->rel);
  EXPECT_EQ(order, (std::vector<std::string>{"p5", "p1", "p2", "p3", "p4"}));
}

// The members are what the syncer works on, so a test prepares a case by changing them before or
// after Make() and reads the outcome from the same objects. The syncer is a local of the test body
// and is destroyed before them.
class ExternalSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default helper is shared by the whole process, so the previous one is kept here and put
    // back in TearDown; otherwise later tests would run with this one's single pool.
    saved_helper_ = tvpath::DefaultHelper();
    tvpath::SetDefaultHelper(std::make_shared<tvpath::ServicePathHelper>(
        tvpath::NewDummyServicePathDB(), tvpath::NewMultiPoolVolumePaths("/volume"),
        [] { return pellix::Result<std::string>("p1"); }));
    store->service_enabled = true;
    // The last value tells whether the drive is under ACL management: Team is processed, Plain is
    // known to the store but its entries are dropped.
    store->active = {{drive_id, "Team", true}, {other_id, "Plain", false}};
    // The syncer has to derive the user-to-shadow pair through several lookups: user_id gives
    // "alice", uid 1001 and kU, while the shadow name generated from the same id gives uid 2001
    // and kS. If one link is missing, no mirror can be built.
    store->drive_users = {{user_id, "alice"}};
    accounts->users = {{"alice", 1001}, {model::GenShadowUsername(user_id), 2001}};
    mapper->uid_to_sid = {{1001, *ntacl::ParseSID(kU)}, {2001, *ntacl::ParseSID(kS)}};
    // The file has to exist on disk as well as on the SMB side, because an item missing from the
    // folder is dropped before its descriptor is read.
    std::ofstream(dir.path() / "doc.txt") << "x";
    std::filesystem::create_directories(dir.path() / "folder");
  }
  void TearDown() override { tvpath::SetDefaultHelper(saved_helper_); }
  std::shared_ptr<const tvpath::ServicePathHelper> saved_helper_;

  // Items of a drive live in the temporary folder; their SMB targets are their paths.
  class Resolver final : public DriveResolver {
   public:
    explicit Resolver(std::filesystem::path root) : root_(std::move(root)) {}
    // The two lookups not needed here return an error, so code that came to depend on them would
    // show up as a failing item.
    pellix::Result<Resolved> Resolve(const pellix::Context&, const Ref&) override { return pellix::Failf("unused"); }
    pellix::Result<std::vector<ResolvedPath>> ResolveBatch(const pellix::Context&, const Uuid&,
                                                           const std::vector<std::string>&, bool) override {
      return pellix::Failf("unused");
    }
    ResolvedPath ResolveNamed(const pellix::Context&, std::string_view drive, const Uuid&, std::string_view path) override {
      // An empty path gives the target "/", which is the key under which tests store the
      // descriptor of a drive root. The drive name does not enter the local path, so "doc.txt" of
      // any drive is the same file in the temporary folder.
      return ResolvedPath{(root_ / std::string(path)).string(), Target{"localhost", std::string(drive), "/" + std::string(path)},
                          std::nullopt};
    }

   private:
    std::filesystem::path root_;
  };

  std::unique_ptr<ExternalSyncer> Make() { return std::make_unique<ExternalSyncer>(Deps()); }
  // Returns a complete set over the fixture's members, with the path parser left at its default.
  // The resolver, cache and clock are passed as plain pointers and the callback captures the
  // fixture, so a syncer must not outlive the test object.
  ExternalSyncDeps Deps() {
    ExternalSyncDeps deps;
    deps.store = store;
    deps.smb = smb;
    deps.mapper = mapper;
    deps.accounts = accounts;
    deps.drives = &resolver;
    deps.sd_cache = &cache;
    // Called with the root's entries and the drive id; the pairs are kept so that a test can tell
    // how often a root was projected and for which drive.
    deps.project_root = [this](const std::vector<ntacl::ACE>& aces, const Uuid& id) {
      projected.push_back({aces, id});
    };
    deps.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
    deps.clock = &clock;
    return deps;
  }
  // Builds an entry that is not in the queue, for handing directly to Process. The key is computed
  // from the stored fields because the parameters have been moved from by then.
  std::shared_ptr<DirtyEntry> Entry(std::string drive, std::string rel) {
    auto e = std::make_shared<DirtyEntry>();
    e->drive = std::move(drive);
    e->rel = std::move(rel);
    e->key = DirtyQueue::Key(e->drive, e->rel);
    return e;
  }
  // Looks for a part of a line, so an expected text can end before the error text, which depends
  // on the failing collaborator.
  bool Logged(std::string_view text) const {
    for (const auto& l : lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pellix::testing::TempDir dir{"extsync"};
  pellix::clock::FakeClock clock;
  Uuid drive_id = *tvorm::ParseUuid("11111111-1111-1111-1111-111111111111");
  Uuid other_id = *tvorm::ParseUuid("22222222-2222-2222-2222-222222222222");
  Uuid user_id = *tvorm::ParseUuid("33333333-3333-3333-3333-333333333333");
  std::shared_ptr<fake::Store> store = std::make_shared<fake::Store>();
  std::shared_ptr<fake::RecordingSMB> smb = std::make_shared<fake::RecordingSMB>();
  std::shared_ptr<fake::Mapper> mapper = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts = std::make_shared<fake::Accounts>();
  // Initialised from the folder's path, so it has to be declared after the folder; the cache
  // likewise follows the clock it points to.
  Resolver resolver{dir.path()};
  cache::Cache cache{{.clock = &clock}};
  std::vector<std::pair<std::vector<ntacl::ACE>, Uuid>> projected;
  std::shared_ptr<pellix::logger::MemoryWriter> lines = std::make_shared<pellix::logger::MemoryWriter>();
};

// Notifications at 0, 1 and 2 seconds leave a single entry due at 4 seconds, since each one moves
// the due time on. The spelling with a trailing slash must reach the same entry.
TEST_F(ExternalSyncTest, NotificationsAreDebouncedUntilQuiet) {
  auto s = Make();
  const std::string path = "/volume/p1/.srv/.tavix-drive/Team/.data/docs/a.txt";
  s->NotifyACLChanged(path);
  clock.Advance(1s);
  s->NotifyACLChanged(path + "/");
  clock.Advance(1s);
  s->NotifyACLChanged(path);
  ASSERT_EQ(s->Pending(), 1u);
  auto e = s->PendingEntry("Team", "docs/a.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->not_before, clock.Now() + 2s) << "due 2 s after the last notification";
  EXPECT_FALSE(e->subtree);
}

// Checking the queue after each path names the one that got in. The list covers a trash folder, a
// snapshot, a home drive, a USB volume, an unrelated path and a relative one.
TEST_F(ExternalSyncTest, OnlyItemsOfASharedDrivesDataTreeAreQueued) {
  auto s = Make();
  for (const char* path : {"/volume/p1/.srv/.tavix-drive/Team/.trashcan/a.txt",
                           "/volume/p1/.srv/.tavix-drive/.snapshot/Team/snap1/.data/a.txt",
                           "/volume/p1/.srv/.tavix-drive/homes/alice/.data/a.txt", "/usbvolume/1234-ABCD/a.txt",
                           "/somewhere/else", "relative/path"}) {
    s->NotifyACLChanged(path);
    EXPECT_EQ(s->Pending(), 0u) << path;
  }
  s->NotifyACLChanged("/volume/p1/.srv/.tavix-drive/Team/.data");
  EXPECT_TRUE(s->PendingEntry("Team", "")) << "the drive root";
}

// "Teamwork" begins with "Team", so deleting by a bare name prefix would lose its entry as well.
// It is not in the store either, which shows that queuing does not ask whether a drive exists.
TEST_F(ExternalSyncTest, DeletingADriveClearsOnlyItsQueue) {
  auto s = Make();
  s->NotifyACLChanged("/volume/p1/.srv/.tavix-drive/Team/.data/a");
  s->NotifyACLChanged("/volume/p1/.srv/.tavix-drive/Team/.data/b");
  s->NotifyACLChanged("/volume/p1/.srv/.tavix-drive/Teamwork/.data/a");
  s->OnDriveDeleted("Team");
  EXPECT_EQ(s->Pending(), 1u);
  EXPECT_TRUE(s->PendingEntry("Teamwork", "a"));
}

TEST_F(ExternalSyncTest, AnItemGetsItsShadowMirrorsWrittenBack) {
  auto s = Make();
  ntacl::SecurityDescriptor sd;
  sd.revision = 1;
  // The two values combine to 0x9004, and the write must carry the same bits.
  sd.control = ntacl::SDControl(0x8004 | 0x1000);  // protected
  sd.owner = *ntacl::ParseSID(kOther);
  sd.dacl.revision = 2;
  sd.dacl.aces = {Ace(0x1301BF, kU), Ace(0x1200A9, kS)};
  // The fake stores descriptors under the target's path, which for this entry is "/" plus its
  // relative path.
  smb->sds["/doc.txt"] = sd;
  EXPECT_EQ(s->Process(*smb, Entry("Team", "doc.txt")), ExternalSyncer::Outcome::kDone);
  ASSERT_EQ(smb->writes.size(), 1u);
  const auto& w = smb->writes[0];
  EXPECT_EQ(w.target.rel_path, "/doc.txt");
  EXPECT_FALSE(w.opts.propagate) << "nothing is propagated to children";
  EXPECT_EQ(w.sd.control.bits, 0x9004) << "still protected";
  EXPECT_TRUE(w.sd.owner.IsZero()) << "owner and group are not written";
  EXPECT_TRUE(ACEsEqual(w.sd.dacl.aces, {Ace(0x1301BF, kU), Ace(0x1301BF, kS)}));
  EXPECT_FALSE(cache.Get((dir.path() / "doc.txt").string())) << "the written item's cache entry goes";
  EXPECT_TRUE(projected.empty()) << "not the root";

  // Converged now: read again, not written, and its descriptor lands in the cache.
  EXPECT_EQ(s->Process(*smb, Entry("Team", "doc.txt")), ExternalSyncer::Outcome::kDone);
  // The fake keeps what was written, so the second pass reads the mirrored list, finds nothing to
  // change and leaves the count at one.
  EXPECT_EQ(smb->writes.size(), 1u);
  EXPECT_TRUE(cache.Get((dir.path() / "doc.txt").string()));
}

// A root's entries are handed on through project_root whether or not the descriptor had to be
// written; an unchanged root that was skipped would leave the callback uninformed.
TEST_F(ExternalSyncTest, TheDriveRootIsProjectedEvenWhenUnchanged) {
  auto s = Make();
  ntacl::SecurityDescriptor sd;
  sd.dacl.aces = {Ace(0x1F01FF, kOther)};
  smb->sds["/"] = sd;
  EXPECT_EQ(s->Process(*smb, Entry("Team", "")), ExternalSyncer::Outcome::kDone);
  EXPECT_TRUE(smb->writes.empty());
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0].second, drive_id);
}

TEST_F(ExternalSyncTest, DroppedWithoutRetry) {
  auto s = Make();
  // A drive that is not ACL-managed, one unknown, an item deleted before processing.
  EXPECT_EQ(s->Process(*smb, Entry("Plain", "doc.txt")), ExternalSyncer::Outcome::kDone);
  EXPECT_EQ(s->Process(*smb, Entry("Nowhere", "doc.txt")), ExternalSyncer::Outcome::kDone);
  EXPECT_EQ(s->Process(*smb, Entry("Team", "gone.txt")), ExternalSyncer::Outcome::kDone);
  // All three are dropped before the SMB side is asked. They count as done, so none of them is
  // queued again.
  EXPECT_EQ(smb->gets, 0);
  EXPECT_EQ(s->Pending(), 0u);
  // A known drive outside ACL management and an unknown name are logged with different reasons.
  EXPECT_TRUE(Logged("acl external sync: drop \"Plain\"/\"doc.txt\": drive not in acl state"));
  EXPECT_TRUE(Logged("acl external sync: drop \"Nowhere\"/\"doc.txt\": not an ACL-managed drive"));
}

TEST_F(ExternalSyncTest, AFailedItemIsTriedThreeTimesTenSecondsApart) {
  auto s = Make();
  // The attempt count starts at 0 and goes up with the failure, so the entry comes back into the
  // queue with 1.
  auto e = Entry("Team", "doc.txt");  // no descriptor on the SMB side: every read fails
  EXPECT_EQ(s->Process(*smb, e), ExternalSyncer::Outcome::kFailed);
  auto queued = s->PendingEntry("Team", "doc.txt");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->attempts, 1);
  EXPECT_EQ(queued->not_before, clock.Now() + 10s);
  EXPECT_TRUE(Logged("acl external sync: \"Team\"/\"doc.txt\" attempt 1 failed, retrying: "));

  // A newer notification already queued for the item covers it: no second entry.
  EXPECT_EQ(s->Process(*smb, Entry("Team", "doc.txt")), ExternalSyncer::Outcome::kFailed);
  EXPECT_EQ(s->Pending(), 1u);

  // Empties the queue first, so that a count of 0 further down can only mean that the last failure
  // queued nothing.
  s->OnDriveDeleted("Team");
  // Stands for two failures already behind it; the next one makes three and ends the retries.
  e->attempts = 2;
  EXPECT_EQ(s->Process(*smb, e), ExternalSyncer::Outcome::kFailed);
  EXPECT_EQ(s->Pending(), 0u) << "the third failure drops it";
  EXPECT_TRUE(Logged("acl external sync: giving up on \"Team\"/\"doc.txt\" (subtree=false) after 3 attempts: "));
}

// A store that can't be read is not the same as an unknown drive: the first fails the item, so it
// can be retried, while the second drops it as done.
TEST_F(ExternalSyncTest, AFailingIdentityIndexFailsTheItem) {
  auto s = Make();
  store->failing = true;
  EXPECT_EQ(s->Process(*smb, Entry("Team", "doc.txt")), ExternalSyncer::Outcome::kFailed);
  EXPECT_TRUE(Logged("resolve drive \"Team\": "));
}

TEST_F(ExternalSyncTest, ADriveCreatedAfterTheIndexIsFoundOnItsFirstNotification) {
  auto s = Make();
  // An empty descriptor can be read and has nothing to mirror, so the item ends as done without a
  // write.
  smb->sds["/doc.txt"] = {};
  EXPECT_EQ(s->Process(*smb, Entry("Team", "doc.txt")), ExternalSyncer::Outcome::kDone);  // index built
  store->active.push_back({*tvorm::ParseUuid("44444444-4444-4444-4444-444444444444"), "Fresh", true});
  clock.Advance(1s);
  // The reads are counted from here because a dropped item would also return kDone; only the
  // additional read proves that the new drive was found.
  const int gets = smb->gets;
  EXPECT_EQ(s->Process(*smb, Entry("Fresh", "doc.txt")), ExternalSyncer::Outcome::kDone);
  EXPECT_EQ(smb->gets, gets + 1) << "the index was rebuilt on the miss";
}

TEST_F(ExternalSyncTest, WorkersProcessDueItems) {
  auto s = Make();
  ntacl::SecurityDescriptor sd;
  sd.dacl.aces = {Ace(0x1301BF, kU)};
  smb->sds["/doc.txt"] = sd;
  s->Start();
  s->NotifyACLChanged("/volume/p1/.srv/.tavix-drive/Team/.data/doc.txt");
  // The entry becomes due 2 seconds after the notification, so without this step the worker would
  // hold it for good.
  clock.Advance(2s);
  // Waits in real time, since the worker is a thread of its own: at most 200 rounds of 10 ms,
  // about 2 seconds, and less once a write shows up.
  for (int i = 0; i < 200 && smb->writes.empty(); ++i) std::this_thread::sleep_for(10ms);
  s->Stop();
  std::lock_guard lock(smb->mu);
  ASSERT_EQ(smb->writes.size(), 1u);
  EXPECT_TRUE(ACEsEqual(smb->writes[0].sd.dacl.aces, {Ace(0x1301BF, kU), Ace(0x1301BF, kS)}));
}

TEST_F(ExternalSyncTest, WorkersStartWithItemsAndEndOnceNothingIsPending) {
  auto s = Make();
  ntacl::SecurityDescriptor sd;
  sd.dacl.aces = {Ace(0x1301BF, kU)};
  smb->sds["/doc.txt"] = sd;
  s->Start();
  EXPECT_EQ(s->Workers(), 0) << "no thread waits while nothing is pending";
  s->NotifyACLChanged("/volume/p1/.srv/.tavix-drive/Team/.data/doc.txt");
  // The worker is counted as soon as the notification returns, so no waiting is needed here.
  EXPECT_EQ(s->Workers(), 1) << "one item, one worker";
  clock.Advance(2s);
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard lock(smb->mu);
    return !smb->writes.empty();
  }));
  // Idle for 3 seconds with the set empty: the worker ends.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    // The clock moves in each round, because the worker measures its idle time on the fake clock
    // and would never end if time stood still.
    clock.Advance(1s);
    return s->Workers() == 0;
  }));
  // A later change starts a worker again.
  {
    std::lock_guard lock(smb->mu);
    // Puts the unmirrored list back. The first write left a converged descriptor, and a second
    // pass over that would write nothing, so the count would never reach two.
    smb->sds["/doc.txt"] = sd;
  }
  s->NotifyACLChanged("/volume/p1/.srv/.tavix-drive/Team/.data/doc.txt");
  EXPECT_EQ(s->Workers(), 1);
  clock.Advance(2s);
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard lock(smb->mu);
    return smb->writes.size() == 2;
  }));
  s->Stop();
  // Stop returns only after the workers have ended, including one that is still in its idle wait.
  EXPECT_EQ(s->Workers(), 0);
}

// A syncer made without one of the collaborators a mirrored change goes through is
// refused, naming the member, so a start wired without it fails.
TEST_F(ExternalSyncTest, SyncerWithoutACollaboratorIsRefusedByName) {
  struct Case {
    std::string member;
    // Removes one member from an otherwise complete set, so the refusal can only come from that
    // member.
    std::function<void(ExternalSyncDeps&)> drop;
  };
  const std::vector<Case> cases = {
      {"store", [](ExternalSyncDeps& d) { d.store.reset(); }},
      {"smb", [](ExternalSyncDeps& d) { d.smb.reset(); }},
      {"mapper", [](ExternalSyncDeps& d) { d.mapper.reset(); }},
      {"accounts", [](ExternalSyncDeps& d) { d.accounts.reset(); }},
      {"drives", [](ExternalSyncDeps& d) { d.drives = nullptr; }},
      {"sd_cache", [](ExternalSyncDeps& d) { d.sd_cache = nullptr; }},
      {"project_root", [](ExternalSyncDeps& d) { d.project_root = nullptr; }},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since the constructor takes the set by move and the previous row's
    // set has a member missing.
    auto d = Deps();
    c.drop(d);
    EXPECT_THROW(
        {
          try {
            ExternalSyncer s(std::move(d));
          } catch (const pellix::MissingDependency& e) {
            // The text is checked inside and the exception then thrown on, so that the outer check
            // still sees its type. A refusal naming another member fails here.
            EXPECT_NE(std::string(e.what()).find("acl::ExternalSyncDeps." + c.member + " is required"), std::string::npos)
                << e.what();
            throw;
          }
        },
        pellix::MissingDependency)
        << c.member;
  }
  // The logger, the clock and the path parser have their defaults.
  auto d = Deps();
  d.logger.reset();
  d.clock = nullptr;
  d.parse = nullptr;
  EXPECT_NO_THROW({ ExternalSyncer s(std::move(d)); });
}

}  // namespace
}  // namespace tavix::acl
