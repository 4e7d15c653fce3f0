/*
 * Drives the archive manager through builds on a temporary tree, checking both its answers and
 * what it leaves on disk, then tests path parsing, password drawing and selection planning by
 * themselves. Builds run on the manager's own threads, so tests wait for an outcome through
 * Outcomes before they look at the disk, and Gate holds a build inside its folder filter when a
 * test must act in the middle of it. The encrypted stores are played by callbacks that record what
 * they were asked and encrypt nothing. Call order matters in several tests: a held build is
 * released before Stop, and data filled in by builds is read without its lock only once Stop has
 * joined them.
 */
#include "internal/archive/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/archive/download.h"
#include "internal/archive/store_pool_testing.h"
#include "internal/archive/testing.h"
#include "pellix/fileio/beneath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// What the builds told: the outcomes by id, awaited with a bound.
struct Outcomes {
  // Guards both containers below, which the callbacks fill from the build's thread. Tests read
  // them without it only after Manager::Stop, when no build is left to write.
  std::mutex mu;
  std::condition_variable cv;
  // An entry holding nullopt is a success and a missing entry means nothing was reported, so a
  // test for silence has to use contains().
  std::map<std::string, std::optional<pellix::Error>> done;
  std::vector<Progress> progress;

  void Complete(const std::string& id, const std::optional<pellix::Error>& err) {
    std::lock_guard l(mu);
    done[id] = err;
    cv.notify_all();
  }
  // The outcome of `id`; fails the test when it does not come within a minute.
  std::optional<pellix::Error> Await(const std::string& id) {
    std::unique_lock l(mu);
    // The predicate is looked at before sleeping, so an outcome that came before this call is
    // returned at once and no wake-up can be missed.
    const bool came = cv.wait_for(l, std::chrono::minutes(1), [&] { return done.contains(id); });
    EXPECT_TRUE(came) << "no outcome for " << id;
    // After a timeout done[id] must not be read: operator[] would insert a nullopt, which reads as
    // a success. The error returned instead also makes a caller comparing Msg() with "" fail.
    return came ? done[id] : std::optional<pellix::Error>(pellix::Error("timed out"));
  }
};

// The failure's text, or empty for none.
std::string Msg(const std::optional<pellix::Error>& err) { return err ? err->message() : ""; }

// Where a build is held in its walk: it waits there until released (or a minute passes).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags only ever go from false to true. Once released, the gate stays open, and a later
  // build that comes to it passes straight through.
  bool entered = false, released = false;

  // Called on the build's thread. The arrival is announced before the wait, since AwaitEntered
  // depends on it; the wait gives the mutex up, which lets Release in. The minute's bound keeps a
  // forgotten Release from hanging the run.
  void Enter() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::minutes(1), [&] { return released; });
  }
  // False when no build came to the gate within a minute; the caller decides how to fail.
  bool AwaitEntered() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::minutes(1), [&] { return entered; });
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

// Reads bytes unchanged, as an archive needs. A file that cannot be opened gives an empty string,
// so a missing file shows up as a mismatch with the expected contents and not as an error of its
// own.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tree "docs" with a file, a sub-folder, an empty folder and links planted to a file
// and a folder outside the tree; the store beside it.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("tree/docs/a.txt", "alpha");
    tmp_.Write("tree/docs/sub/b.txt", "beta");
    fs::create_directories(tmp_ / "tree/docs/empty");
    tmp_.Write("outside/secret.txt", "secret");
    fs::create_symlink(tmp_ / "outside/secret.txt", tmp_ / "tree/docs/link.txt");
    fs::create_symlink(tmp_ / "outside", tmp_ / "tree/docs/dirlink");
    // Resolves to docs/a.txt, inside the tree. Together with the two links leading outside, it
    // shows that links are left out for being links, not only for where they point.
    fs::create_symlink("../a.txt", tmp_ / "tree/docs/sub/inside.txt");
  }

  // Fills in the folder and the pool only where the test left them empty. The new manager is
  // constructed before the assignment destroys the previous one, and a reference from an earlier
  // call is dangling afterwards.
  Manager& M(ManagerOptions o = {}) {
    if (o.dir.empty()) o.dir = (tmp_ / "store").string();
    if (!o.store_pool) o.store_pool = NoStorePool();
    manager_ = std::make_unique<Manager>(std::move(o));
    return *manager_;
  }

  // A build of `selected` below the tree, reported to outcomes_.
  Build Of(std::vector<std::string> selected, std::string common = "/", std::string owner = "user:ann") {
    // Opened anew for each build because the descriptor is moved into it and stays there until the
    // build ends.
    auto root = pellix::fileio::OpenRoot((tmp_ / "tree").string());
    EXPECT_TRUE(root) << root.error().message();
    Build b;
    b.owner = std::move(owner);
    b.name = "docs.zip";
    b.root = std::move(*root);
    b.selection.common_dir = std::move(common);
    b.selection.selected = std::move(selected);
    b.source = "/docs";
    b.on_complete = [this](const ArchivePath&, const std::optional<pellix::Error>& err, const std::string& id) {
      outcomes_.Complete(id, err);
    };
    return b;
  }

  // Holds the build in its walk at "/docs" (the folder filter runs on the build's thread).
  void Hold(Build& b) {
    // Replaces any filter the build had. Only the call for "/docs" blocks; a call for another
    // folder returns at once, so the build stops at one known point, before it has read any file.
    b.selection.filter = [this](const std::string& folder, const std::vector<std::string>&) {
      if (folder == "/docs") gate_.Enter();
      return std::optional<std::set<std::string>>();
    };
  }
  // Starts a build of "/docs" and waits until it is held in its walk.
  std::optional<ArchivePath> StartHeld(Manager& m) {
    auto b = Of({"/docs"});
    // Must come before Create, which takes the build over and may start it on another thread
    // before returning.
    Hold(b);
    auto path = m.Create(std::move(b));
    EXPECT_TRUE(path) << path.error().message();
    if (!path) return std::nullopt;
    EXPECT_TRUE(gate_.AwaitEntered()) << "the build did not reach its walk";
    return *path;
  }
  // A build still held is let go before the manager joins it.
  void TearDown() override { gate_.Release(); }

  pellix::testing::TempDir tmp_{"archive-manager"};
  Outcomes outcomes_;  // outlives the manager, whose builds report into it
  Gate gate_;          // likewise
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, BuildsAnArchiveOfItsOwnThenRemovesIt) {
  auto& m = M();
  auto path = m.Create(Of({"/docs"}));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->name, "docs.zip");
  EXPECT_TRUE(VerifyArchivePath(path->Key())) << "the id is drawn as a UUID";
  // An empty text stands for the nullopt outcome, a complete archive. Without this wait the Check
  // below could still find the build running.
  EXPECT_EQ(Msg(outcomes_.Await(path->id)), "");

  auto ready = m.Check("user:ann", *path);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->state, State::kReady);
  const fs::path folder = tmp_ / "store" / path->id;
  EXPECT_EQ(m.FullPath(*path), (folder / "docs.zip").string());
  EXPECT_EQ(Slurp(folder / ".metadata"), "/docs");
  // Empty folders kept; links out of the tree left out; a link inside too (never followed).
  EXPECT_THAT(Decode(Slurp(folder / "docs.zip")),
              UnorderedElementsAre(Entry{"docs/", "/"}, Entry{"docs/empty/", "/"}, Entry{"docs/sub/", "/"},
                                   Entry{"docs/a.txt", "alpha"}, Entry{"docs/sub/b.txt", "beta"}));

  ASSERT_TRUE(m.Remove("user:ann", *path));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(pellix::Is(m.Check("user:ann", *path).error(), kArchiveUnavailable));
  // A second removal is told apart from the first: it answers as for an archive that never
  // existed, not with success.
  EXPECT_TRUE(pellix::Is(m.Remove("user:ann", *path).error(), kArchiveUnavailable));
}

TEST_F(ManagerTest, OnlyTheOwnerReachesAnArchiveByItsOwnName) {
  auto& m = M();
  auto path = m.Create(Of({"/docs"}));
  ASSERT_TRUE(path) << path.error().message();
  // The archive is finished first, so the refusals below can come only from the owner, name or id
  // and not from an unfinished build.
  outcomes_.Await(path->id);
  struct Case {
    std::string what;
    std::string owner;
    ArchivePath path;
  };
  // Each case spoils one part of a request that would otherwise succeed: the owner in the first
  // two, the name in the next two, the id in the last. The ".metadata" case matters because that
  // file really exists in the folder, yet must not be reachable as an archive.
  const std::vector<Case> cases{
      {"another user", "user:bob", *path},
      {"a guest of a link", "link:1/session:2", *path},
      {"another name in the same folder", "user:ann", {path->id, ".metadata"}},
      {"another name", "user:ann", {path->id, "other.zip"}},
      {"another id", "user:ann", {"0b7e0a6c-4f7e-4e49-8f0a-2b6a1d1c9e01", path->name}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(pellix::Is(m.Check(c.owner, c.path).error(), kArchiveUnavailable));
    EXPECT_TRUE(pellix::Is(m.Remove(c.owner, c.path).error(), kArchiveUnavailable));
  }
  EXPECT_TRUE(fs::exists(m.FullPath(*path))) << "nobody else removed it";
  EXPECT_TRUE(m.Check("user:ann", *path));
}

TEST_F(ManagerTest, AnIDIsUsedOnce) {
  auto& m = M();
  auto b = Of({"/docs"});
  // Given in capitals and expected back in small letters. With one spelling per UUID, the same id
  // in another case cannot make a second folder or slip past the check for a taken id.
  b.id = "0B7E0A6C-4F7E-4E49-8F0A-2B6A1D1C9E01";
  auto path = m.Create(std::move(b));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->id, "0b7e0a6c-4f7e-4e49-8f0a-2b6a1d1c9e01");
  outcomes_.Await(path->id);
  // Selects another file under another name, so the id is the only thing shared with the first
  // archive and is enough for the refusal, even though the first build is over.
  auto again = Of({"/docs/a.txt"});
  again.id = path->id;
  again.name = "other.zip";
  EXPECT_TRUE(pellix::Is(m.Create(std::move(again)).error(), kArchiveExists));

  struct Bad {
    std::string id, name;
  };
  // The first case has a bad id and a good name. The others leave the id empty, which is allowed
  // and means a random one, so they can fail on the name alone.
  for (const auto& bad : std::vector<Bad>{{"not-a-uuid", "x.zip"}, {"", "../x.zip"}, {"", ".metadata"}, {"", ".."}}) {
    auto b2 = Of({"/docs"});
    b2.id = bad.id;
    b2.name = bad.name;
    EXPECT_TRUE(pellix::Is(m.Create(std::move(b2)).error(), kInvalidResourcePath)) << bad.id << " " << bad.name;
  }
}

// The build is held in the walk's folder filter, which runs on the build's thread.
TEST_F(ManagerTest, ReadyOnlyOnceBuilt) {
  auto& m = M();
  auto path = StartHeld(m);
  ASSERT_TRUE(path);
  auto building = m.Check("user:ann", *path);
  ASSERT_TRUE(building) << building.error().message();
  EXPECT_EQ(building->state, State::kBuilding);
  EXPECT_FALSE(building->progress.has_value()) << "no speed is known before anything was read";
  gate_.Release();
  EXPECT_EQ(Msg(outcomes_.Await(path->id)), "");
  EXPECT_EQ(m.Check("user:ann", *path)->state, State::kReady);

  // A finished archive whose file is gone is no longer there.
  fs::remove(m.FullPath(*path));
  EXPECT_TRUE(pellix::Is(m.Check("user:ann", *path).error(), kArchiveUnavailable));
}

TEST_F(ManagerTest, AFailedBuildIsReportedAndKept) {
  auto& m = M();
  // The order of the selection matters: a.txt must have been found before the walk reaches
  // "/docs/sub", where the filter deletes it.
  auto b = Of({"/docs/a.txt", "/docs/sub"}, "/docs");
  // a.txt is found by the walk, then goes before it is written.
  b.selection.filter = [this](const std::string& folder, const std::vector<std::string>&) {
    if (folder == "/docs/sub") fs::remove(tmp_ / "tree/docs/a.txt");
    return std::optional<std::set<std::string>>();
  };
  auto path = m.Create(std::move(b));
  ASSERT_TRUE(path) << path.error().message();
  auto err = outcomes_.Await(path->id);
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->message(), ::testing::HasSubstr("a.txt"));
  auto failed = m.Check("user:ann", *path);
  // A failed build is still an answer, not an error: Check succeeds and carries the state and the
  // reason, while kArchiveUnavailable is kept for archives that are not there.
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->state, State::kFailed);
  ASSERT_TRUE(failed->err.has_value());
  EXPECT_TRUE(fs::exists(m.FullPath(*path))) << "kept until removed or expired";
  EXPECT_TRUE(m.Remove("user:ann", *path));
}

TEST_F(ManagerTest, RemovingWhileBuildingStopsTheBuild) {
  auto& m = M();
  auto path = StartHeld(m);
  ASSERT_TRUE(path);
  // Removal happens while the build is blocked at the gate, and the folder must be gone at once,
  // without waiting for the build to notice.
  ASSERT_TRUE(m.Remove("user:ann", *path));
  EXPECT_FALSE(fs::exists(tmp_ / "store" / path->id));
  // Released before Stop, because Stop waits for the build and would otherwise sit until the
  // gate's own minute ran out. The second look at the folder then shows that the resumed build did
  // not make it again.
  gate_.Release();
  m.Stop();  // waits for the build
  EXPECT_FALSE(outcomes_.done.contains(path->id)) << "a removed archive reports nothing";
  EXPECT_FALSE(fs::exists(tmp_ / "store" / path->id)) << "the stopped build left nothing behind";
}

// The build's context ends while it is held in its walk (as at the daemon's stop).
TEST_F(ManagerTest, ABuildWhoseContextEndsLeavesNothing) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  auto& m = M({.context = ctx});
  auto path = StartHeld(m);
  ASSERT_TRUE(path);
  cancel();
  // Cancelled first, released second: the build must find its context ended when it leaves the
  // gate. The other way round, so small a build might finish before the cancel.
  gate_.Release();
  // Unlike a removal by the owner, which reports nothing, an ended context is reported through
  // on_complete as a failure.
  EXPECT_NE(Msg(outcomes_.Await(path->id)), "") << "reported as not built";
  EXPECT_FALSE(fs::exists(tmp_ / "store" / path->id));
  m.Stop();
  EXPECT_TRUE(pellix::Is(m.Create(Of({"/docs"})).error(), kArchiveBusy)) << "a stopped manager builds nothing";
}

// Reads are timed on a clock that moves a second per look: five samples give a speed,
// reports begin after the delay and come no closer than the interval.
TEST_F(ManagerTest, ProgressIsReportedAfterTheDelayAtIntervals) {
  // Shared, because the clock function is kept by the manager, which lives until the fixture is
  // destroyed, after this body's locals are gone. Atomic, because threads of the manager may read
  // the clock.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto& m = M({.progress_delay = std::chrono::seconds(5),
               .progress_every = std::chrono::seconds(2),
               .now = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds((*now)++)); }});
  // 40 blocks of 64 KiB, 2,621,440 bytes, so one block is 2.5 percent of the whole. The bounds
  // below are counted in these blocks.
  tmp_.Write("tree/big/data.bin", std::string(40 * 64 * 1024, 'x'));
  auto b = Of({"/big"});
  b.on_progress = [this](const Progress& p, const std::string&) {
    std::lock_guard l(outcomes_.mu);
    outcomes_.progress.push_back(p);
  };
  auto path = m.Create(std::move(b));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(Msg(outcomes_.Await(path->id)), "");
  // Joins the builds, so the reports can be read below without the lock.
  m.Stop();
  const std::vector<Progress>& reports = outcomes_.progress;
  ASSERT_FALSE(reports.empty());
  // At one second per block the file takes 40 seconds, and a report at most every 2 seconds gives
  // no more than 20. The starting delay can only lower that.
  EXPECT_LE(reports.size(), 40u / 2);
  double last = 0;
  for (const auto& p : reports) {
    // Strictly greater, so the same progress is never reported twice; as last starts at 0, the
    // first report must also show some progress.
    EXPECT_GT(p.percent, last);
    EXPECT_LE(p.percent, 100.0);
    EXPECT_GT(p.speed, 0);
    EXPECT_GE(p.eta_seconds, 0);
    last = p.percent;
  }
  // Five blocks of 40 are 12.5 percent, the least that can have been read when the first speed is
  // known.
  EXPECT_GE(reports.front().percent, 5 * 100.0 / 40) << "none before five samples were taken";
}

// Bytes of an entry and everything below it, links not followed.
std::int64_t TreeSize(const fs::path& p) {
  // Worked out apart from the manager, to have something to compare its sizes with. A folder's own
  // st_size counts as well as its contents, and lstat gives a link the size of the link itself.
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  std::int64_t sum = st.st_size;
  if (!S_ISDIR(st.st_mode)) return sum;
  // By default this iterator lists a link to a folder but does not descend into it, which matches
  // the lstat calls.
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    sum += st.st_size;
  }
  return sum;
}

pellix::Result<std::string> PoolA() { return std::string("pool-a"); }

TEST_F(ManagerTest, RetentionKeepsYoungArchivesAndRemovesOldOnesAndStrayFiles) {
  auto& m = M({.retention = std::chrono::hours(72), .store_pool = PoolA});
  auto kept = m.Create(Of({"/docs"}));
  auto old = m.Create(Of({"/docs/a.txt"}));
  ASSERT_TRUE(kept && old);
  outcomes_.Await(kept->id);
  outcomes_.Await(old->id);
  // One byte long, which is the "+ 1" in the sums below. It was written just now, yet is due for
  // removal, since age protects only folders.
  tmp_.Write("store/stray.zip", "x");
  const auto now = std::chrono::system_clock::now();
  // Sets the modification time back by whole hours. Must run after the builds are over, because
  // creating files in a folder renews its time. A failed ASSERT in here leaves only the lambda,
  // not the test.
  auto age = [&](const std::string& id, std::chrono::hours h) {
    const auto t = std::chrono::system_clock::to_time_t(now - h);
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_ / "store" / id).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  // One hour either side of the 72 hour retention: 71 hours is kept, 73 hours is removed.
  age(kept->id, std::chrono::hours(71));
  age(old->id, std::chrono::hours(73));
  const std::int64_t kept_size = TreeSize(tmp_ / "store" / kept->id);
  const std::int64_t old_size = TreeSize(tmp_ / "store" / old->id);
  ASSERT_GT(old_size, 0);

  auto k = m.HouseKeeper({"pool-a", "pool-b"});
  EXPECT_EQ(k->Name(), "archive");
  auto usage = k->Usage();
  ASSERT_TRUE(usage) << usage.error().message();
  // "pool-b" was passed in but does not appear: the sizes are filed under the pool that store_pool
  // names, whatever list was given.
  EXPECT_EQ(*usage, (std::map<std::string, std::int64_t>{{"pool-a", kept_size + old_size + 1}}));
  auto [freed, st] = k->Clean();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(freed, (std::map<std::string, std::int64_t>{{"pool-a", old_size + 1}}));
  EXPECT_EQ(k->Prune("pool-a"), nullptr) << "archives are never optional";
  EXPECT_TRUE(m.Check("user:ann", *kept));
  EXPECT_TRUE(pellix::Is(m.Check("user:ann", *old).error(), kArchiveUnavailable));
  EXPECT_FALSE(fs::exists(tmp_ / "store/stray.zip"));

  // The next run finds only the young archive, and removes nothing.
  auto again = m.HouseKeeper({"pool-a"});
  ASSERT_TRUE(again->Usage());
  auto [none, ok] = again->Clean();
  EXPECT_TRUE(ok);
  // The pool is still listed with 0 freed, rather than missing from the map.
  EXPECT_EQ(none, (std::map<std::string, std::int64_t>{{"pool-a", 0}}));
  EXPECT_TRUE(m.Check("user:ann", *kept));
}

TEST_F(ManagerTest, RetentionListsNothingWithoutAStoreOrItsPool) {
  struct Case {
    const char* what;
    std::function<pellix::Result<std::string>()> pool;
    bool make_store;
  };
  const Case cases[] = {
      {"the pool cannot be told", [] { return pellix::Result<std::string>(pellix::Failf("no service folder")); }, true},
      {"the store is not set up", PoolA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path store = tmp_ / "store";
    // Both cases use the same folder, so it is cleared between them; the second depends on there
    // being no store at all. EnsureStore is not called, as it would empty the store and take the
    // stray file with it.
    fs::remove_all(store);
    if (c.make_store) tmp_.Write("store/stray.zip", "x");
    auto& m = M({.dir = store.string(), .store_pool = c.pool});
    auto k = m.HouseKeeper({"pool-a"});
    EXPECT_FALSE(k->Usage());
    auto [freed, st] = k->Clean();
    EXPECT_TRUE(freed.empty());
    if (c.make_store) {
      EXPECT_TRUE(fs::exists(store / "stray.zip")) << "nothing listed, nothing removed";
    }
  }
}

// Without the store's pool the archives would count towards no pool: such a manager is
// refused when made, naming the member.
TEST_F(ManagerTest, WithoutTheStorePoolTheManagerIsRefused) {
  try {
    // Constructed directly, because M() would supply the missing store_pool.
    Manager m({.dir = (tmp_ / "store").string()});
    ADD_FAILURE() << "made without store_pool";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("archive::ManagerOptions.store_pool is required"));
  }
}

TEST_F(ManagerTest, RetentionRemovesOnlyEntriesOfTheStore) {
  auto& m = M({.store_pool = PoolA});
  m.EnsureStore();
  tmp_.Write("store/keep/file", "k");
  // Names that are not one plain entry of the store: the empty name and "." would mean the store
  // itself, ".." and "../outside" climb out of it, "keep/file" reaches below an entry, and "/etc"
  // is absolute.
  for (const char* name : {"", ".", "..", "../outside", "keep/file", "/etc"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(m.RemoveRetained({.name = name, .size = 1}));
  }
  EXPECT_TRUE(fs::exists(tmp_ / "outside/secret.txt"));
  EXPECT_TRUE(fs::exists(tmp_ / "store/keep/file"));
  EXPECT_TRUE(m.RemoveRetained({.name = "keep", .size = 1}));
  EXPECT_FALSE(fs::exists(tmp_ / "store/keep"));
  // A link planted in the store goes as a link; what it points at stays.
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "store/planted");
  auto k = m.HouseKeeper({"pool-a"});
  auto usage = k->Usage();
  ASSERT_TRUE(usage);
  EXPECT_TRUE(k->Clean().second);
  // symlink_status asks about the link itself; following it would ask about the outside folder,
  // which is meant to stay.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "store/planted")));
  EXPECT_TRUE(fs::exists(tmp_ / "outside/secret.txt"));
}

TEST_F(ManagerTest, TheStoreIsEmptiedAtStartAndMadeAgainWhenGone) {
  tmp_.Write("store/0b7e0a6c-4f7e-4e49-8f0a-2b6a1d1c9e01/old.zip", "from an earlier run");
  auto& m = M();
  m.EnsureStore();
  EXPECT_TRUE(fs::is_empty(tmp_ / "store"));
  // Exactly mode 0700: the owner has full access, and the group and others have none.
  EXPECT_EQ(fs::status(tmp_ / "store").permissions() & fs::perms::all, fs::perms::owner_all);
  auto path = m.Create(Of({"/docs"}));
  ASSERT_TRUE(path) << path.error().message();
  outcomes_.Await(path->id);
  m.EnsureStore();
  EXPECT_TRUE(m.Check("user:ann", *path)) << "a store in place is left alone";

  // Deleted behind the manager's back, so its record of the finished archive is now stale. Making
  // the store again must drop that record too, which the Check below shows.
  fs::remove_all(tmp_ / "store");
  m.EnsureStore();
  EXPECT_TRUE(fs::is_directory(tmp_ / "store"));
  EXPECT_TRUE(pellix::Is(m.Check("user:ann", *path).error(), kArchiveUnavailable));
  auto next = m.Create(Of({"/docs"}));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(Msg(outcomes_.Await(next->id)), "");
}

TEST(RandomPasswordTest, LettersAndDigitsFreshEachTime) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    auto p = RandomPassword(16);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->size(), 16u);
    for (char c : *p) {
      // The cast is needed because isalnum has undefined behaviour for a negative char.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *p;
      chars.insert(c);
    }
    seen.insert(*p);
  }
  // With 62^16 possible passwords, a repeat among 200 would point to a broken source rather than
  // to chance.
  EXPECT_EQ(seen.size(), 200u);
  // 3,200 draws from 62 characters leave none out but by a fault.
  EXPECT_EQ(chars.size(), 62u);
}

// What the directory encryptor was asked: each mount with its password and folders, and
// each lock. A mount can be made to fail.
struct FolderEncryptor {
  struct Mount {
    std::string password, cipher, point;
  };
  std::vector<Mount> mounts;
  std::vector<std::string> locks;
  std::vector<std::string> seen_at_mount;  // the encrypted folder's entries when it was mounted
  bool fail = false;

  StoreEncryption Of(const fs::path& cipher) {
    StoreEncryption e;
    e.kind = StoreEncryption::Kind::kFolder;
    e.encrypted_dir = cipher.string();
    e.mount = [this](const std::string& password, const std::string& c, const std::string& p) -> pellix::Status {
      // Tested before anything is recorded, so mounts counts only the mounts that succeeded.
      if (fail) return pellix::Fail(pellix::Error("mount refused"));
      // The iterator throws if the folder does not exist, so the manager has to have created it
      // before mounting. Nothing is really mounted here: the store stays an ordinary folder, and
      // whatever disappears from it was removed by the manager.
      for (const auto& entry : fs::directory_iterator(c)) seen_at_mount.push_back(entry.path().filename().string());
      mounts.push_back({password, c, p});
      return pellix::Ok();
    };
    e.unmount = [this](const std::string& p) -> pellix::Status {
      locks.push_back(p);
      return pellix::Ok();
    };
    return e;
  }
};

// The store is made on an encrypted folder: the old store locked, its encrypted form
// emptied, then mounted on the store under a fresh password. Made again, empty and under
// another password, when its encrypted form has gone.
TEST_F(ManagerTest, TheStoreIsAnEncryptedFolderMountedAfreshUnderANewPassword) {
  FolderEncryptor enc;
  tmp_.Write("real/cipher/old-archive", "sealed under an earlier password");
  tmp_.Write("store/0b7e0a6c-4f7e-4e49-8f0a-2b6a1d1c9e01/old.zip", "from before the store was encrypted");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "linked");
  auto& m = M({.encryption = enc.Of(tmp_ / "linked/cipher")});
  m.EnsureStore();
  ASSERT_EQ(enc.mounts.size(), 1u);
  EXPECT_EQ(enc.locks, std::vector<std::string>{fs::canonical(tmp_ / "store").string()});
  EXPECT_EQ(enc.mounts[0].cipher, fs::canonical(tmp_ / "real/cipher").string()) << "links are resolved";
  EXPECT_EQ(enc.mounts[0].point, fs::canonical(tmp_ / "store").string());
  EXPECT_EQ(enc.mounts[0].password.size(), 16u);
  EXPECT_TRUE(enc.seen_at_mount.empty()) << "the encrypted folder is emptied before it is mounted";
  EXPECT_TRUE(fs::is_empty(tmp_ / "store"));
  EXPECT_EQ(fs::status(tmp_ / "store").permissions() & fs::perms::all, fs::perms::owner_all);

  auto path = m.Create(Of({"/docs"}));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(Msg(outcomes_.Await(path->id)), "");
  m.EnsureStore();
  EXPECT_EQ(enc.mounts.size(), 1u) << "a store in place is left alone";

  // Only the encrypted form is removed; the store's folder is still in place. EnsureStore must
  // therefore look at both to see that the store has gone.
  fs::remove_all(tmp_ / "real/cipher");
  m.EnsureStore();
  ASSERT_EQ(enc.mounts.size(), 2u);
  EXPECT_NE(enc.mounts[1].password, enc.mounts[0].password);
  EXPECT_TRUE(pellix::Is(m.Check("user:ann", *path).error(), kArchiveUnavailable));
  EXPECT_FALSE(fs::exists(tmp_ / "store" / path->id));
}

// Without its encryption the store takes no archive; the next set-up tries again.
TEST_F(ManagerTest, NoArchiveIsBuiltInAStoreWhoseEncryptionFailed) {
  FolderEncryptor enc;
  enc.fail = true;
  auto& m = M({.encryption = enc.Of(tmp_ / "cipher")});
  m.EnsureStore();
  // Create tries the set-up again by itself, so this is a second refused mount, and the build must
  // be turned away before its folder is made.
  auto refused = m.Create(Of({"/docs"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kStoreUnavailable)) << refused.error().message();
  EXPECT_TRUE(fs::is_empty(tmp_ / "store")) << "nothing was written into the bare folder";

  enc.fail = false;
  auto path = m.Create(Of({"/docs"}));  // sets the store up first
  ASSERT_TRUE(path) << path.error().message();
  // The refused attempts left no entry, so the one mount recorded is the one this Create brought
  // about.
  EXPECT_EQ(enc.mounts.size(), 1u);
  EXPECT_EQ(Msg(outcomes_.Await(path->id)), "");
}

// On ZFS the store is an encrypted dataset below the resolved service root, dropped and
// made again with a fresh password; a store that does not resolve into it takes nothing.
TEST_F(ManagerTest, TheStoreIsAnEncryptedDatasetTheStoreResolvesTo) {
  struct Call {
    std::string what, path, password;
  };
  std::vector<Call> calls;
  fs::create_directories(tmp_ / "pool/srv");
  fs::create_directory_symlink(tmp_ / "pool/srv", tmp_ / "srv");
  StoreEncryption e;
  e.kind = StoreEncryption::Kind::kDataset;
  e.service_root = (tmp_ / "srv").string();
  e.drop_dataset = [&](const std::string& p) -> pellix::Status {
    calls.push_back({"drop", p, ""});
    return pellix::Fail(pellix::Error("no such dataset"));  // logged, not fatal
  };
  e.make_dataset = [&](const std::string& p, const std::string& password) -> pellix::Status {
    calls.push_back({"make", p, password});
    // Leaves existing contents alone, so the emptiness checked later can only come from the
    // manager clearing the old folder, even after the drop had failed.
    fs::create_directories(p);
    return pellix::Ok();
  };
  tmp_.Write("pool/srv/.archives/0b7e0a6c-4f7e-4e49-8f0a-2b6a1d1c9e01/old.zip", "old");
  // The link "srv" is resolved to "pool/srv" first and the dataset's name added after, since this
  // is the path both callbacks are expected to receive.
  const std::string dataset = (fs::canonical(tmp_ / "pool/srv") / ".archives").string();
  {
    auto& m = M({.dir = (tmp_ / "srv/.archives").string(), .encryption = e});
    m.EnsureStore();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "drop");
    EXPECT_EQ(calls[0].path, dataset);
    EXPECT_EQ(calls[1].what, "make");
    EXPECT_EQ(calls[1].path, dataset);
    EXPECT_EQ(calls[1].password.size(), 16u);
    EXPECT_TRUE(fs::is_empty(dataset)) << "the old dataset's folder was removed";
    auto path = m.Create(Of({"/docs"}));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(Msg(outcomes_.Await(path->id)), "");
    EXPECT_TRUE(fs::exists(fs::path(dataset) / path->id));
  }
  calls.clear();
  // This store lies outside the dataset. Drop and make are both still called, but the store's path
  // does not lead to the result, so Create is refused. The calls are counted before Create, which
  // tries the set-up again and could add more.
  auto& elsewhere = M({.dir = (tmp_ / "plain").string(), .encryption = e});
  elsewhere.EnsureStore();
  EXPECT_EQ(calls.size(), 2u);
  auto refused = elsewhere.Create(Of({"/docs"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kStoreUnavailable));
}

TEST(VerifyArchivePathTest, Table) {
  const std::string id = "0b7e0a6c-4f7e-4e49-8f0a-2b6a1d1c9e01";
  const std::string id2 = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  struct Case {
    std::string text;
    std::optional<ArchivePath> want;
  };
  // Cleaning comes before counting the parts: "id/../id2/x.tar" becomes "id2/x.tar" and is
  // accepted, while "id/.." has no part left. An id alone is too short and "id/sub/docs.zip" too
  // long. The ".metadata" case has the right shape and is refused for its name.
  const std::vector<Case> cases{
      {id + "/docs.zip", ArchivePath{id, "docs.zip"}},
      {"/" + id + "/docs.zip", ArchivePath{id, "docs.zip"}},
      {id + "/../" + id2 + "/x.tar", ArchivePath{id2, "x.tar"}},
      {id, std::nullopt},
      {id + "/sub/docs.zip", std::nullopt},
      {"not-a-uuid/docs.zip", std::nullopt},
      {id + "/.metadata", std::nullopt},
      {id + "/..", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = VerifyArchivePath(c.text);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(pellix::Is(got.error(), kInvalidResourcePath));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->id, c.want->id);
    EXPECT_EQ(got->name, c.want->name);
  }
}

// Selections of one folder: cleaned beneath it, links and missing names refused, each
// path once; flattened names unique without regard to case.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("tree/f/x/a.txt", "1");
    tmp_.Write("tree/f/y/A.TXT", "2");
    tmp_.Write("tree/f/b.txt", "3");
    tmp_.Write("tree/other.txt", "4");
    // Points at a file inside the opened root but outside "/f"; it must be refused although its
    // target exists and can be read.
    fs::create_symlink(tmp_ / "tree/other.txt", tmp_ / "tree/f/link");
    root_ = std::move(*pellix::fileio::OpenRoot((tmp_ / "tree").string()));
  }
  pellix::testing::TempDir tmp_{"archive-plan"};
  pellix::fileio::UniqueFd root_;
};

TEST_F(PlanTest, Selections) {
  struct Case {
    std::string what;
    std::vector<std::string> files;
    bool flatten;
    std::vector<std::string> selected;
    // The texts exactly as they were asked for, not cleaned, while selected holds cleaned paths
    // from the root.
    std::vector<std::string> refused;
    // For a single unflattened file this is the file's own path; flattened, it is the folder
    // holding it, so that the file has a relative path to be renamed by.
    std::string common;
    // From the path below the common folder to the name in the archive; filled only when
    // flattening. With common "/" the folder "/f" has the key "f".
    std::map<std::string, std::string> names;
  };
  // Dot-dots cannot climb above "/f": "x/../../b.txt" ends as "/f/b.txt" and is selected, while
  // "../other.txt" becomes "/f/other.txt", which does not exist. On a name clash the later file
  // gets a number before its extension and keeps its own case, "A (1).TXT". The NUL name is built
  // with its length, 7, as a plain literal would end at "b.txt", a file that exists.
  const std::vector<Case> cases{
      {"the folder itself", {}, false, {"/f"}, {}, "/f", {}},
      {"the folder itself, flattened", {}, true, {"/f"}, {}, "/", {{"f", "f"}}},
      {"names differing only in case", {"x/a.txt", "y/A.TXT"}, true, {"/f/x/a.txt", "/f/y/A.TXT"}, {}, "/f",
       {{"x/a.txt", "a.txt"}, {"y/A.TXT", "A (1).TXT"}}},
      // "../../f/b.txt" is "/f/b.txt" inside the folder, which is not there.
      {"dot-dots stop at the folder", {"../other.txt", "../../f/b.txt", "x/../../b.txt"}, false, {"/f/b.txt"},
       {"../other.txt", "../../f/b.txt"}, "/f/b.txt", {}},
      {"a planted link and a missing name", {"link", "gone", "b.txt"}, false, {"/f/b.txt"}, {"link", "gone"},
       "/f/b.txt", {}},
      {"a name holding a NUL byte", {std::string("b.txt\0x", 7)}, false, {}, {std::string("b.txt\0x", 7)}, "", {}},
      {"one path named twice", {"b.txt", "./b.txt", "/b.txt"}, true, {"/f/b.txt"}, {}, "/f", {{"b.txt", "b.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = PlanSelection(root_.get(), "/f", c.files, c.flatten);
    EXPECT_EQ(p.selected, c.selected);
    EXPECT_EQ(p.refused, c.refused);
    EXPECT_EQ(p.common, c.common);
    EXPECT_EQ(p.custom_names, c.names);
  }
}

TEST_F(PlanTest, AHugeSelectionListIsCheckedEntryByEntry) {
  std::vector<std::string> files;
  // Odd numbers give the same good name 25,000 times, which must shrink to one selection; even
  // numbers give 25,000 different missing names, each refused separately.
  for (int i = 0; i < 50000; ++i) files.push_back(i % 2 ? "b.txt" : "missing-" + std::to_string(i));
  auto p = PlanSelection(root_.get(), "/f", files, true);
  EXPECT_THAT(p.selected, ElementsAre("/f/b.txt"));
  EXPECT_EQ(p.refused.size(), 25000u);
  EXPECT_EQ(p.custom_names, (std::map<std::string, std::string>{{"b.txt", "b.txt"}}));
  // The warning names a few of them, quoted, and counts the rest.
  const std::string text = RefusalText(p.refused, files.size(), "/f");
  EXPECT_THAT(text, ::testing::StartsWith("archive: refused 25000 of 50000 selection(s) under \"/f\" as symlink or out "
                                          "of bounds: \"missing-0\", \"missing-2\","));
  // 25,000 refused less 24,980 leaves 20 named, which keeps the text short however long the list
  // is.
  EXPECT_THAT(text, ::testing::EndsWith(" and 24980 more"));
  EXPECT_LT(text.size(), 1000u);
  // A line break in a name is written as a backslash and "n", so a file name cannot split the
  // message into two lines. With nothing left over, the "and more" ending is absent.
  EXPECT_EQ(RefusalText({"a\nb"}, 1, "/"),
            "archive: refused 1 of 1 selection(s) under \"/\" as symlink or out of bounds: \"a\\nb\"");
}

// Flattened names reach the archive as they were planned.
TEST_F(ManagerTest, FlattenedNamesDifferingOnlyInCase) {
  tmp_.Write("tree/f/x/a.txt", "lower");
  tmp_.Write("tree/f/y/A.TXT", "upper");
  auto& m = M();
  auto root = pellix::fileio::OpenRoot((tmp_ / "tree").string());
  ASSERT_TRUE(root);
  auto plan = PlanSelection(root->get(), "/f", {"x/a.txt", "y/A.TXT"}, true);
  auto b = Of(plan.selected, plan.common);
  b.selection.custom_names = plan.custom_names;
  auto path = m.Create(std::move(b));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(Msg(outcomes_.Await(path->id)), "");
  // ElementsAre also fixes the order: the entries come in the order of the selection, each with
  // the contents of its own file, so the rename did not swap them.
  EXPECT_THAT(Decode(Slurp(m.FullPath(*path))), ElementsAre(Entry{"a.txt", "lower"}, Entry{"A (1).TXT", "upper"}));
}

}  // namespace
}  // namespace tavix::archive
