/*
 * Runs the watcher against a real temporary directory and the kernel's inotify, checking event
 * order, joined paths, error texts and how long watches live. A test polls for a subscription
 * until a descriptor runs, adds directories, changes them and reads the outcome with a time limit.
 * Events wait in the ring until they are read, so a test can make its changes first and receive
 * them afterwards on the same thread. A directory has to be added before the change under test,
 * because a watch reports nothing that happened earlier.
 */
#include "pkg/events/fsevents/fsevents.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "pellix/testing/threads.h"

namespace tavix::events::fsevents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FseventsTest : public ::testing::Test {
 protected:
  void SetUp() override { watcher_ = NewWatcher(pellix::logger::Discard()); }
  void TearDown() override { watcher_.reset(); }

  // The watcher publishes its first descriptor shortly after it starts.
  std::unique_ptr<Subscription> Subscribe() {
    // Tries for about five seconds (500 times 10 ms). Not being ready is the one error expected
    // here; another message is recorded as a failure while the loop goes on.
    for (int i = 0; i < 500; ++i) {
      auto sub = watcher_->Subscribe();
      if (sub) return std::move(*sub);
      EXPECT_EQ(sub.error().message(), "watcher is not ready v2");
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "watcher never became ready";
    return nullptr;
  }

  // An existing directory is no error for create_directories, so a test may ask for the same name
  // again.
  std::string Dir(const std::string& name) {
    const auto p = root_ / name;
    fs::create_directories(p);
    return p.string();
  }

  // Writes nothing and does not truncate, so the number of events is fixed: a new file gives two
  // (created, closed after writing), an existing one gives one (closed after writing). The counts
  // in the tests rest on this.
  static void Touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }

  // The time limit turns a missing event into a failed test instead of a hang. On failure it
  // returns an empty event, whose kOther and empty path also fail the caller's comparison.
  static Event Next(Subscription& sub) {
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), 20s);
    auto ev = sub.Recv(ctx);
    cancel();
    EXPECT_TRUE(ev) << (ev ? "" : ev.error().message());
    return ev ? *ev : Event{};
  }

  pellix::testing::TempDir root_{"fsevents"};
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(FseventsTest, CreatedFileGivesChangedWithJoinedPath) {
  auto sub = Subscribe();
  const auto dir = Dir("docs");
  // The extra slash must not show up in event paths: the expected path below has a single one.
  ASSERT_TRUE(sub->Add(dir + "/"));
  Touch(dir + "/a.txt");
  for (int i = 0; i < 2; ++i) {  // created, then closed after writing
    const Event ev = Next(*sub);
    EXPECT_EQ(ev.op, Op::kChanged);
    EXPECT_EQ(ev.path, dir + "/a.txt");
  }
  fs::remove(dir + "/a.txt");
  const Event removed = Next(*sub);
  EXPECT_EQ(removed.op, Op::kRemoved);
  EXPECT_EQ(removed.path, dir + "/a.txt");
}

// Both rounds expect the same pair: kRemoved for the directory itself, then kWatchEnded. Inotify
// keeps watching a directory that was renamed, so the move round checks that its watch ends all
// the same.
TEST_F(FseventsTest, DeletedOrMovedDirectoryEndsItsWatch) {
  auto sub = Subscribe();
  for (const bool move : {false, true}) {
    const auto dir = Dir("gone");
    auto wd = sub->Add(dir);
    ASSERT_TRUE(wd);
    if (move) {
      fs::rename(dir, root_ / "elsewhere");
    } else {
      fs::remove(dir);
    }
    Event ev = Next(*sub);
    EXPECT_EQ(ev.op, Op::kRemoved) << move;
    EXPECT_EQ(ev.path, dir) << move;
    ev = Next(*sub);
    EXPECT_EQ(ev.op, Op::kWatchEnded) << move;
    EXPECT_EQ(ev.wd, *wd);
    fs::remove_all(root_ / "elsewhere");

    // The directory made again under the same path gets a watch of its own.
    Dir("gone");
    auto again = sub->Add(dir);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(*again, *wd);
    Touch(dir + "/x");
    EXPECT_EQ(Next(*sub).path, dir + "/x");
    EXPECT_EQ(Next(*sub).path, dir + "/x");
    fs::remove(dir + "/x");
    EXPECT_EQ(Next(*sub).op, Op::kRemoved);
    // Dropping the watch first keeps this deletion's events out of the next round, whose first
    // Next expects the rename.
    sub->Remove(*again);
    fs::remove_all(dir);
  }
}

// One inotify descriptor gives one number per directory, hence equal wds. Closing one subscription
// must not end the watch the other still uses.
TEST_F(FseventsTest, SubscriptionsShareOneWatch) {
  auto a = Subscribe();
  auto b = Subscribe();
  const auto dir = Dir("shared");
  auto wa = a->Add(dir);
  auto wb = b->Add(dir);
  ASSERT_TRUE(wa && wb);
  EXPECT_EQ(*wa, *wb);
  a->Close();
  Touch(dir + "/f");
  EXPECT_EQ(Next(*b).path, dir + "/f");
}

TEST_F(FseventsTest, DuplicatedPaths) {
  auto a = Subscribe();
  auto b = Subscribe();
  const auto dir = Dir("dup");
  auto first = a->Add(dir);
  ASSERT_TRUE(first);
  auto twice = a->Add(dir);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "fsevents: duplicated watch path");
  EXPECT_TRUE(pellix::Is(twice.error(), kDuplicatedWatchPath));

  // Another name of a watched directory.
  fs::create_directory_symlink(dir, root_ / "link");
  auto link = b->Add((root_ / "link").string());
  ASSERT_FALSE(link);
  EXPECT_TRUE(pellix::Is(link.error(), kDuplicatedWatchPath));
  EXPECT_EQ(link.error().message(), "add watch path failed: fsevents: duplicated watch path: File exists");

  // The failed second Add left one reference: removing it ends the kernel watch.
  a->Remove(*first);
  auto fresh = b->Add(dir);
  ASSERT_TRUE(fresh);
  // A watch still alive would have given b the same number again.
  EXPECT_NE(*fresh, *first);

  auto missing = b->Add((root_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "add watch path failed: No such file or directory");
}

TEST_F(FseventsTest, LateSubscriptionSeesOnlyNewEvents) {
  auto early = Subscribe();
  const auto dir = Dir("late");
  ASSERT_TRUE(early->Add(dir));
  Touch(dir + "/before");
  EXPECT_EQ(Next(*early).path, dir + "/before");
  EXPECT_EQ(Next(*early).path, dir + "/before");
  // Both earlier events have been read by now, so they are surely in the ring before this
  // subscription takes its position. It will hold the same wd, which leaves the position alone to
  // hide them.
  auto late = Subscribe();
  ASSERT_TRUE(late->Add(dir));
  Touch(dir + "/after");
  EXPECT_EQ(Next(*late).path, dir + "/after");
}

TEST_F(FseventsTest, ConsumerMoreThanRingBehindIsSlow) {
  auto fast = Subscribe();
  auto slow_ok = Subscribe();
  auto slow_bad = Subscribe();
  const auto dir = Dir("busy");
  ASSERT_TRUE(fast->Add(dir));
  ASSERT_TRUE(slow_ok->Add(dir));
  ASSERT_TRUE(slow_bad->Add(dir));
  // Each new file gives two events: created and closed after writing.
  for (int i = 0; i < 2048; ++i) Touch(dir + "/f" + std::to_string(i));
  // 2048 files times two events fill the ring of 4096 exactly. Reading them all here also proves
  // that they have arrived before the slow readers are tried.
  for (int i = 0; i < 4096; ++i) Next(*fast);
  EXPECT_EQ(Next(*slow_ok).path, dir + "/f0");  // exactly 4096 behind

  Touch(dir + "/f0");  // closed after writing: one more event
  // Waits until event 4097 is in the ring; slow_bad, which has read nothing, is now one too far
  // behind.
  EXPECT_EQ(Next(*fast).path, dir + "/f0");
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), 20s);
  for (int i = 0; i < 2; ++i) {  // and stays slow
    auto ev = slow_bad->Recv(ctx);
    ASSERT_FALSE(ev);
    EXPECT_TRUE(pellix::Is(ev.error(), kSlowConsumer));
    EXPECT_EQ(ev.error().message(), "fsevents: slow consumer");
  }
  cancel();
}

TEST_F(FseventsTest, CancelledContextWinsOverWaitingEvents) {
  auto sub = Subscribe();
  const auto dir = Dir("cancel");
  ASSERT_TRUE(sub->Add(dir));
  Touch(dir + "/f");
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  auto ev = sub->Recv(ctx);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(pellix::Is(ev.error(), pellix::kCanceled));
  // The cancelled Recv consumed nothing, so the event is still there.
  EXPECT_EQ(Next(*sub).path, dir + "/f");
}

// The watcher's reading thread carries a name of its own, not that of whoever started it.
TEST_F(FseventsTest, ReaderThreadIsNamed) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub);
  EXPECT_EQ(pellix::testing::ThreadsNamed("fs-watch"), 1);
  watcher_->Close();
  // Subscription and watcher each share the Instance, so both are released before threads are
  // counted again.
  sub.reset();
  watcher_.reset();
  EXPECT_EQ(pellix::testing::ThreadsNamed("fs-watch"), 0);
}

TEST_F(FseventsTest, CloseEndsWaitingReceivers) {
  auto sub = Subscribe();
  ASSERT_TRUE(sub->Add(Dir("closing")));
  std::jthread closer([&] { watcher_->Close(); });
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), 20s);
  auto ev = sub->Recv(ctx);
  cancel();
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "read inotify events failed: read failed: inotify closed");
  // Joining here makes sure Close has returned before Subscribe is tried.
  closer.join();
  auto after = watcher_->Subscribe();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "watcher is not ready v2");
}

// A directory added by descriptor is watched as it was opened: a link swapped in at its
// path afterwards changes nothing, and events carry the name it was added under.
TEST_F(FseventsTest, AddByDescriptorWatchesWhatWasOpened) {
  auto sub = Subscribe();
  const auto dir = Dir("pinned");
  const auto elsewhere = Dir("elsewhere");
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(dir, root_ / "moved");
  fs::create_directory_symlink(elsewhere, dir);
  auto wd = sub->AddFd(fd, dir);
  ::close(fd);
  ASSERT_TRUE(wd) << wd.error().message();
  // The file behind the link is touched first: a watch that followed the link would report
  // "/outside" before "/inside".
  Touch(elsewhere + "/outside");
  Touch((root_ / "moved" / "inside").string());
  const Event ev = Next(*sub);
  EXPECT_EQ(ev.path, dir + "/inside");
  EXPECT_EQ(ev.op, Op::kChanged);
}

// Past the watcher's limit (or the kernel's), adding fails with kWatchLimit and the
// watches already made keep working; removing one makes room again.
TEST_F(FseventsTest, WatchLimitIsAClearError) {
  // Replaces the unlimited watcher from SetUp.
  watcher_ = NewWatcher(pellix::logger::Discard(), {.max_watches = 2});
  auto sub = Subscribe();
  auto a = sub->Add(Dir("a"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(sub->Add(Dir("b")));
  auto c = sub->Add(Dir("c"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(pellix::Is(c.error(), kWatchLimit));
  EXPECT_EQ(c.error().message(), "add watch path failed: fsevents: too many watched folders");
  Touch((root_ / "a" / "f").string());
  EXPECT_EQ(Next(*sub).path, (root_ / "a" / "f").string());
  sub->Remove(*a);
  EXPECT_TRUE(sub->Add(Dir("c")));
}

}  // namespace
}  // namespace tavix::events::fsevents
