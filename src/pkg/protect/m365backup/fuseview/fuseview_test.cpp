/*
 * Runs the FUSE view against an in-memory set of tasks, first without a mount and then through
 * real file-system calls on a mounted one. MemorySource holds all data under one mutex; the task
 * and bucket objects it hands out keep only names and look the data up again on each call, so a
 * change made by a test is what the next request sees. The mounted tests need root and /dev/fuse
 * and are skipped otherwise. Requests arrive on the view's own threads, so a test must not hold
 * the source's mutex while it touches a mounted path.
 */
#include "pkg/protect/m365backup/fuseview/fuseview.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pellix/testing/threads.h"

namespace tavix::m365backup::fuseview {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Both ids are in the canonical form TaskSource asks for, since they serve unchanged as map keys
// and as folder names in the view.
constexpr std::string_view kTask1 = "0b6f0c3e-5f7a-4a4e-9d55-6d3c1a2b9e01";
constexpr std::string_view kTask2 = "1c7a1d4f-6a8b-4b5f-8e66-7e4d2b3c0f12";

// An in-memory set of tasks: task -> bucket -> object id -> bytes.
class MemorySource final : public TaskSource {
 public:
  using Objects = std::map<std::string, std::string>;
  // Guarded by mu_ like the map that holds it. A task first made by Put is closed, so it stays
  // hidden until SetOpen.
  struct TaskData {
    bool open = false;
    bool broken = false;  // listing the buckets fails
    // Counts calls of ListBuckets, failed ones included, so a test can prove that a path lookup
    // did not list the task.
    int bucket_listings = 0;
    std::map<std::string, Objects> buckets;
  };

  // Makes the task and bucket when they are missing and replaces the bytes of an id that exists.
  // The open flag is left alone.
  void Put(std::string_view task, const std::string& bucket, const std::string& id, std::string bytes) {
    std::lock_guard g(mu_);
    tasks_[std::string(task)].buckets[bucket][id] = std::move(bytes);
  }
  // Only the object goes: its bucket stays, even when empty, and is still listed.
  void Remove(std::string_view task, const std::string& bucket, const std::string& id) {
    std::lock_guard g(mu_);
    tasks_[std::string(task)].buckets[bucket].erase(id);
  }
  void SetOpen(std::string_view task, bool open) {
    std::lock_guard g(mu_);
    tasks_[std::string(task)].open = open;
  }
  void SetBroken(std::string_view task) {
    std::lock_guard g(mu_);
    tasks_[std::string(task)].broken = true;
  }

  // The ids come out in map order here, but the interface promises no order, so a test with two
  // open tasks compares them unordered.
  std::vector<std::string> OpenTaskIDs() override {
    std::lock_guard g(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, t] : tasks_) {
      if (t.open) ids.push_back(id);
    }
    return ids;
  }
  std::shared_ptr<TaskRepository> FindOpenTask(std::string_view task_id) override;

  // Reads of objects whose id starts with "/held/" wait until Release.
  void HeldRead() {
    // Counts the read before waiting, so AwaitHeld can see it. The gate has its own mutex, which
    // the wait gives up; mu_ is not held here, so other lookups go on while reads are stuck.
    std::unique_lock g(gate_mu_);
    ++held_;
    // One condition variable serves both sides, the held reads and AwaitHeld, so every waiter is
    // woken and checks its own condition.
    gate_cv_.notify_all();
    // The wait is bounded: after 60 seconds the read goes on even without Release, so a test that
    // fails early cannot block a serving thread for good.
    gate_cv_.wait_for(g, std::chrono::seconds(60), [&] { return released_; });
  }
  // True once n reads have arrived. held_ never goes down, so this counts arrivals, not the reads
  // waiting at this moment. False after 60 seconds.
  bool AwaitHeld(int n) {
    std::unique_lock g(gate_mu_);
    return gate_cv_.wait_for(g, std::chrono::seconds(60), [&] { return held_ >= n; });
  }
  // Stays in force: released_ is never reset, so later reads of held objects pass without waiting.
  void Release() {
    std::lock_guard g(gate_mu_);
    released_ = true;
    gate_cv_.notify_all();
  }

  // Public because MemoryTask, MemoryBucket and one test lock it themselves. It is not recursive,
  // so code that holds it must not call a method of this class that takes it.
  std::mutex mu_;
  std::map<std::string, TaskData> tasks_;

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int held_ = 0;
  bool released_ = false;
};

// Owns a copy of the bytes taken at open, so a Put or Remove afterwards does not change what an
// open file reads.
class MemoryReader final : public ObjectReader {
 public:
  explicit MemoryReader(std::string data, MemorySource* held = nullptr) : data_(std::move(data)), held_(held) {}
  pellix::Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    if (held_ != nullptr) held_->HeldRead();
    // Must come before the cast below: a negative offset turned into size_t becomes a huge number
    // and would pass for a read past the end, giving 0 bytes instead of an error.
    if (offset < 0) return pellix::Failf("invalid offset: {}", offset);
    if (static_cast<std::size_t>(offset) >= data_.size()) return std::size_t{0};
    // The subtraction cannot wrap, because the offset is below the size here. With 300000 bytes, a
    // 16-byte buffer at offset 299995 gets min(16, 5) = 5 bytes.
    const std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }
  pellix::Status Close() override { return pellix::Ok(); }

 private:
  std::string data_;
  // Not owned; null for objects whose reads do not wait. The source must outlive the reader.
  MemorySource* held_;
};

// Holds the source by reference and the bucket by name, not a pointer into the maps, so each call
// works on the current contents. The source must outlive it.
class MemoryBucket final : public BucketView {
 public:
  MemoryBucket(MemorySource& src, std::string task, std::string name)
      : src_(src), task_(std::move(task)), name_(std::move(name)) {}
  pellix::Result<std::vector<std::string>> ListObjectIDs(const pellix::Context&) override {
    std::lock_guard g(src_.mu_);
    std::vector<std::string> ids;
    for (const auto& [id, _] : Objects()) ids.push_back(id);
    return ids;
  }
  pellix::Result<bool> Exists(const pellix::Context&, std::string_view id) override {
    std::lock_guard g(src_.mu_);
    return Objects().contains(std::string(id));
  }
  pellix::Result<std::uint64_t> GetObjectSize(const pellix::Context&, std::string_view id) override {
    std::lock_guard g(src_.mu_);
    auto it = Objects().find(std::string(id));
    if (it == Objects().end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "object not found"));
    return it->second.size();
  }
  pellix::Result<std::unique_ptr<ObjectReader>> GetSeekableReader(std::string_view id) override {
    std::lock_guard g(src_.mu_);
    auto it = Objects().find(std::string(id));
    if (it == Objects().end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "object not found"));
    // The id picks the kind of reader: "/held/a:1" gets the source and waits at its gate,
    // "/items/i1:7" gets null and reads at once. The bytes are copied while mu_ is still held.
    return std::unique_ptr<ObjectReader>(
        std::make_unique<MemoryReader>(it->second, it->first.starts_with("/held/") ? &src_ : nullptr));
  }

 private:
  // The caller must hold src_.mu_, and keep it as long as it uses the reference; locking here as
  // well would deadlock. The [] lookups would create a missing task or bucket, which is why
  // MemoryTask::Bucket checks that the name exists first.
  MemorySource::Objects& Objects() { return src_.tasks_[task_].buckets[name_]; }
  MemorySource& src_;
  std::string task_;
  std::string name_;
};

class MemoryTask final : public TaskRepository {
 public:
  MemoryTask(MemorySource& src, std::string id) : src_(src), id_(std::move(id)) {}
  pellix::Result<std::vector<std::string>> ListBuckets(const pellix::Context&) override {
    std::lock_guard g(src_.mu_);
    auto& t = src_.tasks_[id_];
    // Counted before the broken check, so a listing that fails counts too.
    ++t.bucket_listings;
    if (t.broken) return pellix::Fail(pellix::Error("index is unreadable"));
    std::vector<std::string> names;
    for (const auto& [name, _] : t.buckets) names.push_back(name);
    return names;
  }
  pellix::Result<std::unique_ptr<BucketView>> Bucket(const pellix::Context&, std::string_view name) override {
    std::lock_guard g(src_.mu_);
    // Uses contains on the buckets, not [], so that looking up an unknown name does not create it
    // and make it show in the next listing.
    if (!src_.tasks_[id_].buckets.contains(std::string(name))) {
      return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "bucket not found"));
    }
    return std::unique_ptr<BucketView>(std::make_unique<MemoryBucket>(src_, id_, std::string(name)));
  }

 private:
  MemorySource& src_;
  std::string id_;
};

// Defined down here because it needs the complete MemoryTask. An unknown task and a closed one
// both give null, so the view cannot tell them apart.
std::shared_ptr<TaskRepository> MemorySource::FindOpenTask(std::string_view task_id) {
  std::lock_guard g(mu_);
  auto it = tasks_.find(std::string(task_id));
  if (it == tasks_.end() || !it->second.open) return nullptr;
  return std::make_shared<MemoryTask>(*this, std::string(task_id));
}

TEST(Names, SlashesShowAsTildes) {
  EXPECT_EQ(EncodeName("/users/u1/drive"), "~users~u1~drive");
  EXPECT_EQ(DecodeName("~users~u1~drive"), "/users/u1/drive");
  EXPECT_EQ(EncodeName("/items/i1:7"), "~items~i1:7");
  EXPECT_EQ(DecodeName("plain"), "plain");
}

TEST(DefaultBaseDir, FollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // Copied before the first setenv, since changing the variable can invalidate the pointer that
  // getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(DefaultBaseDir(), "/var/tmp/x/tavix-drive-m365-fuse");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(DefaultBaseDir(), "/tmp/tavix-drive-m365-fuse");
  // Here the old pointer is only tested for null, not read. If the variable was unset at the
  // start, the unsetenv above has already restored that state.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(FUSEManager, NotMounted) {
  FUSEManager m(std::make_shared<MemorySource>(), pellix::logger::Discard());
  EXPECT_FALSE(m.IsMounted());
  EXPECT_EQ(m.GetMountPoint(), "");
  EXPECT_THAT(m.Unmount(), ErrorIs(kErrNotMounted));
  EXPECT_EQ(m.GetFUSEItemPath(kTask1, "/users/u1/drive", "/items/i1:7"), std::nullopt);
  m.UnmountFUSE();  // nothing to do
}

TEST(FUSEManager, FailedMountPointLeavesTheViewUnmounted) {
  TempDir tmp("fusebase");
  // The base lies below a regular file, so making it fails even for root, whom a mode without
  // write permission would not stop.
  std::ofstream(tmp / "file") << "not a folder";
  FUSEManager m(std::make_shared<MemorySource>(), pellix::logger::Discard(),
                {.base_dir = (tmp / "file" / "base").string()});
  m.MountFUSE();
  EXPECT_FALSE(m.IsMounted());
  EXPECT_EQ(m.GetFUSEItemPath(kTask1, "/users/u1/drive", "/items/i1:7"), std::nullopt);
}

TEST(FUSEManager, ABaseFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  TempDir tmp("fusebase");
  const fs::path base = tmp / "base";
  fs::create_directories(base);
  ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
  FUSEManager m(std::make_shared<MemorySource>(), pellix::logger::Discard(), {.base_dir = base.string()});
  m.MountFUSE();
  EXPECT_FALSE(m.IsMounted());
  // Neither a mount point nor a lock file may have been made before the owner was checked.
  EXPECT_TRUE(fs::is_empty(base));
}

// A base planted as a link is refused before anything is done through it: the folder it
// leads to keeps its mode and gets no mount point.
TEST(FUSEManager, ABaseThatIsALinkIsNotFollowed) {
  TempDir tmp("fusebase");
  const fs::path target = tmp / "private";
  fs::create_directories(target);
  // Set explicitly, as the umask shapes the mode of a new folder. 0700 also differs from the 0755
  // that MountFUSE gives its base, so a mode change made through the link would show.
  fs::permissions(target, fs::perms(0700));
  const fs::path base = tmp / "base";
  fs::create_directory_symlink(target, base);
  FUSEManager m(std::make_shared<MemorySource>(), pellix::logger::Discard(), {.base_dir = base.string()});
  m.MountFUSE();
  EXPECT_FALSE(m.IsMounted());
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(fs::is_empty(target));
}

// ---- mounted -----------------------------------------------------------------------------

bool CanMount() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

class MountedView : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, which is why it checks fuse_
    // for null.
    if (!CanMount()) GTEST_SKIP() << "needs root and /dev/fuse";
    src_ = std::make_shared<MemorySource>();
    src_->Put(kTask1, "/users/u1/drive", "/items/i1:7", "hello, backup");
    src_->Put(kTask1, "/users/u1/drive", "/items/empty:1", "");
    // Spans 74 pages of 4 KiB, the last holding only 992 bytes, so reading it needs offsets above
    // zero and a short end.
    src_->Put(kTask1, "/users/u1/mailbox", "/v1/messages/m1", std::string(300000, 'm'));
    src_->SetOpen(kTask1, true);
    // Stored but never opened, so the tests can tell a closed task from one that does not exist in
    // the source.
    src_->Put(kTask2, "/users/u2/drive", "/items/x:1", "closed");
    fuse_ = std::make_unique<FUSEManager>(src_, pellix::logger::Discard(),
                                          FUSEOptions{.base_dir = (tmp_ / "base").string()});
    fuse_->MountFUSE();
    // MountFUSE only logs its failures, so this is where a failed mount becomes visible.
    ASSERT_TRUE(fuse_->IsMounted());
    root_ = fuse_->GetMountPoint();
  }
  void TearDown() override {
    if (fuse_) fuse_->UnmountFUSE();
  }

  // Names come in the order the view gives them, without "." and "..". An error ends the loop and
  // fails the test, but the names read so far are still returned.
  static std::vector<std::string> List(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    EXPECT_FALSE(ec) << dir << ": " << ec.message();
    return names;
  }
  static int StatErrno(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
  }
  // A file that cannot be opened gives "" just like an empty one, so a test of an empty file needs
  // a second check.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Declared first so that it is destroyed last: the manager goes before it and unmounts before
  // the temporary folder is deleted.
  TempDir tmp_{"fuseview"};
  std::shared_ptr<MemorySource> src_;
  std::unique_ptr<FUSEManager> fuse_;
  fs::path root_;
};

TEST_F(MountedView, MountPointIsAFreshPrivateFolder) {
  EXPECT_EQ(root_.parent_path(), tmp_ / "base");
  const std::string name = root_.filename().string();
  EXPECT_TRUE(name.starts_with("mount-")) << name;
  // An assertion that ends the test, because the checks below index into the name. The layout is
  // "mount-" at 0 to 5, the date at 6 to 13, "-" at 14, the time at 15 to 20, "-" at 21 and six
  // random characters, 28 in all.
  ASSERT_EQ(name.size(), std::string("mount-20270101-150512-XXXXXX").size()) << name;
  EXPECT_EQ(name[14], '-') << name;
  EXPECT_EQ(name[21], '-') << name;
  EXPECT_TRUE(std::all_of(name.begin() + 6, name.begin() + 14, ::isdigit)) << name;
}

TEST_F(MountedView, RootShowsOnlyTasks) {
  EXPECT_THAT(List(root_), ElementsAre("tasks"));
  EXPECT_EQ(StatErrno(root_ / "other"), ENOENT);
  EXPECT_TRUE(fs::is_directory(root_ / "tasks"));
}

TEST_F(MountedView, OnlyOpenTasksAreShown) {
  EXPECT_THAT(List(root_ / "tasks"), ElementsAre(std::string(kTask1)));
  EXPECT_EQ(StatErrno(root_ / "tasks" / std::string(kTask2)), ENOENT);
  EXPECT_EQ(StatErrno(root_ / "tasks" / "not-a-uuid"), ENOENT);
  // Opened on the live view, after a lookup of this task has already failed: a remembered miss
  // would make the read below fail.
  src_->SetOpen(kTask2, true);
  EXPECT_THAT(List(root_ / "tasks"), UnorderedElementsAre(std::string(kTask1), std::string(kTask2)));
  EXPECT_EQ(Read(root_ / "tasks" / std::string(kTask2) / "~users~u2~drive" / "~items~x:1"), "closed");
}

TEST_F(MountedView, BucketsAndObjectsWithSlashesShowTildes) {
  const fs::path task = root_ / "tasks" / std::string(kTask1);
  EXPECT_THAT(List(task), ElementsAre("~users~u1~drive", "~users~u1~mailbox"));
  // ElementsAre also fixes the order: the view keeps the ascending order of the bucket, with
  // "empty" before "i1".
  EXPECT_THAT(List(task / "~users~u1~drive"), ElementsAre("~items~empty:1", "~items~i1:7"));
  EXPECT_EQ(StatErrno(task / "~users~u9~drive"), ENOENT);
  EXPECT_EQ(StatErrno(task / "~users~u1~drive" / "~items~nope:1"), ENOENT);
  EXPECT_EQ(fuse_->GetItemPath(kTask1, "/users/u1/drive", "/items/i1:7"),
            (task / "~users~u1~drive" / "~items~i1:7").string());
}

TEST_F(MountedView, FilesAreReadOnlyWithTheObjectSize) {
  const auto path = fuse_->GetFUSEItemPath(kTask1, "/users/u1/drive", "/items/i1:7");
  ASSERT_TRUE(path.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0444));
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(Read(*path), "hello, backup");
  // The test runs as root, whom mode 0444 alone does not stop, so the refusals here and below must
  // come from the view or its mount.
  EXPECT_LT(::open(path->c_str(), O_WRONLY), 0);
  EXPECT_LT(::open((fs::path(*path).parent_path() / "new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_NE(::unlink(path->c_str()), 0);
}

TEST_F(MountedView, ReadsAtAnyOffset) {
  const fs::path big = root_ / "tasks" / std::string(kTask1) / "~users~u1~mailbox" / "~v1~messages~m1";
  EXPECT_EQ(Read(big), std::string(300000, 'm'));
  const int fd = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(::pread(fd, buf, sizeof(buf), 299995), 5);
  EXPECT_EQ(::pread(fd, buf, sizeof(buf), 400000), 0);  // past the end: no bytes, no error
  ::close(fd);

  const fs::path empty = root_ / "tasks" / std::string(kTask1) / "~users~u1~drive" / "~items~empty:1";
  // The size is checked on its own because Read gives "" for a failed open too.
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(Read(empty), "");
}

TEST_F(MountedView, AnObjectDeletedAfterItsLookupFailsToOpen) {
  const fs::path file = root_ / "tasks" / std::string(kTask1) / "~users~u1~drive" / "~items~i1:7";
  // This lookup makes the file known to the kernel before the object goes, so the open below may
  // start from a remembered entry.
  ASSERT_EQ(StatErrno(file), 0);
  src_->Remove(kTask1, "/users/u1/drive", "/items/i1:7");
  errno = 0;
  const int fd = ::open(file.c_str(), O_RDONLY);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
  // Both errors are accepted, since the test does not fix whether a new lookup or the open itself
  // notices the loss.
  EXPECT_TRUE(errno == EIO || errno == ENOENT) << std::strerror(errno);
}

TEST_F(MountedView, ReachingAFileLooksUpItsBucketWithoutListingTheTask) {
  const fs::path file = root_ / "tasks" / std::string(kTask1) / "~users~u1~drive" / "~items~i1:7";
  EXPECT_EQ(Read(file), "hello, backup");
  EXPECT_EQ(StatErrno(root_ / "tasks" / std::string(kTask1) / "~users~nobody~drive"), ENOENT);
  // Serving threads use the map under this mutex, so the test takes it too, and only after its
  // last access to the mount.
  std::lock_guard g(src_->mu_);
  EXPECT_EQ(src_->tasks_[std::string(kTask1)].bucket_listings, 0);
}

TEST_F(MountedView, AFailingRepositoryIsAnIOError) {
  src_->SetBroken(kTask1);
  std::error_code ec;
  // Building the iterator opens the folder and reads its first entry, so a failure in either step
  // lands in ec.
  fs::directory_iterator it(root_ / "tasks" / std::string(kTask1), ec);
  EXPECT_EQ(ec.value(), EIO) << ec.message();
}

TEST_F(MountedView, AnIdleViewKeepsOneThreadAndStartsMoreAsRequestsCome) {
  using pellix::testing::Eventually;
  using pellix::testing::ThreadsNamed;
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("fuse-view") == 1; })) << ThreadsNamed("fuse-view");
  // Three reads that wait in the repository hold three threads; the view still answers
  // at once on a fourth (the most it runs, FUSEOptions::threads).
  const fs::path drive = root_ / "tasks" / std::string(kTask1) / "~users~u1~drive";
  for (const char* id : {"/held/a:1", "/held/b:1", "/held/c:1"}) src_->Put(kTask1, "/users/u1/drive", id, "slow");
  // Sized before the threads start: each writes only its own element and nothing reallocates, so
  // no lock is needed until the joins.
  std::vector<std::string> got(3);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop goes on changing it. For i = 0 the name is
    // "~held~a:1", which the view reads back as "/held/a:1".
    readers.emplace_back([&, i] { got[i] = Read(drive / (std::string("~held~") + static_cast<char>('a' + i) + ":1")); });
  }
  // Kept in a variable instead of asserted: a return at this point would destroy threads not yet
  // joined and end the whole process. Release and the joins below must run in either case.
  const bool held = src_->AwaitHeld(3);
  EXPECT_TRUE(held);
  if (held) {
    EXPECT_EQ(Read(drive / "~items~i1:7"), "hello, backup");
    EXPECT_EQ(StatErrno(drive / "~items~nope:1"), ENOENT);
  }
  src_->Release();
  for (auto& t : readers) t.join();
  EXPECT_THAT(got, ElementsAre("slow", "slow", "slow"));
  // Back to idle: one thread again.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("fuse-view") == 1; })) << ThreadsNamed("fuse-view");
}

TEST_F(MountedView, MountTwiceIsRefused) {
  // The folder "again" does not exist, yet the error is the duplicate one, so the mounted state is
  // checked before the mount point matters.
  EXPECT_THAT(fuse_->Mount((tmp_ / "again").string()), ErrorIs(kErrDuplicatedMount));
  // The service's second mount fails the same way and removes the folder it made.
  fuse_->MountFUSE();
  EXPECT_THAT(List(tmp_ / "base"),
              ::testing::UnorderedElementsAre(root_.filename().string(), root_.filename().string() + ".lock"));
  EXPECT_TRUE(fuse_->IsMounted());
}

// Reads the kernel's table and never touches the path itself, so it also works for a dead mount,
// where stat fails.
bool InMountTable(const fs::path& p) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The spaces make the path match as a whole field, so "/base/m" is not found in a line for
  // "/base/m2". The table escapes spaces inside a path, so p must contain none.
  const std::string want = " " + p.string() + " ";
  while (std::getline(in, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// A FUSE mount whose server is gone, as a daemon killed without its stop leaves one.
void DeadMount(const fs::path& dir) {
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(fs::create_directories(dir));
  const int dev = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(dev, 0);
  const std::string opts = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", dev);
  // Mounts directly with the device descriptor and no server behind it. Closing that descriptor,
  // the only one, ends the connection while the mount stays in the table.
  ASSERT_EQ(::mount("m365backup", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()), 0) << std::strerror(errno);
  ::close(dev);
  struct stat st {};
  ASSERT_NE(::stat(dir.c_str(), &st), 0);
  ASSERT_EQ(errno, ENOTCONN);
}

// A start removes what runs killed without their stop left in the base: dead mounts (with
// a lock nobody holds, or from before locks with none) are unmounted and their folders
// removed, as are empty mount points; a live view beside them is left as it is.
TEST_F(MountedView, AStartRemovesTheMountsACrashLeft) {
  const fs::path base = tmp_ / "base";
  const fs::path dead_old = base / "mount-20260101-000000-aaaaaa";
  const fs::path dead_locked = base / "mount-20260101-000000-bbbbbb";
  const fs::path empty = base / "mount-20260101-000000-cccccc";
  DeadMount(dead_old);
  DeadMount(dead_locked);
  // The stream closes at once, so the file exists but nobody holds a lock on it.
  std::ofstream(dead_locked.string() + ".lock") << "";
  ASSERT_TRUE(fs::create_directories(empty));
  ASSERT_TRUE(InMountTable(dead_old));

  // Both managers live in one process, so the lock of the live view has to conflict between two
  // descriptors of the same process, which per-process record locks would not do.
  FUSEManager next(src_, pellix::logger::Discard(), FUSEOptions{.base_dir = base.string()});
  next.MountFUSE();
  ASSERT_TRUE(next.IsMounted());
  const fs::path next_root = next.GetMountPoint();
  for (const auto& gone : {dead_old, dead_locked, empty}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(InMountTable(gone));
    // ENOENT proves the folder itself is gone; a mount still dead in place would give ENOTCONN.
    EXPECT_EQ(StatErrno(gone), ENOENT);
  }
  EXPECT_FALSE(fs::exists(dead_locked.string() + ".lock"));
  // The view already serving, and the new one, both work.
  EXPECT_TRUE(InMountTable(root_));
  EXPECT_EQ(Read(root_ / "tasks" / std::string(kTask1) / "~users~u1~drive" / "~items~i1:7"), "hello, backup");
  EXPECT_EQ(Read(next_root / "tasks" / std::string(kTask1) / "~users~u1~drive" / "~items~i1:7"), "hello, backup");
  EXPECT_THAT(List(base), ::testing::UnorderedElementsAre(root_.filename().string(), root_.filename().string() + ".lock",
                                                          next_root.filename().string(),
                                                          next_root.filename().string() + ".lock"));
  next.UnmountFUSE();
  EXPECT_FALSE(InMountTable(next_root));
  EXPECT_THAT(List(base), ::testing::UnorderedElementsAre(root_.filename().string(), root_.filename().string() + ".lock"));
}

TEST_F(MountedView, UnmountRemovesTheMountPoint) {
  fuse_->UnmountFUSE();
  EXPECT_FALSE(fuse_->IsMounted());
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_TRUE(fs::is_directory(tmp_ / "base"));  // the base stays
  EXPECT_EQ(fuse_->GetFUSEItemPath(kTask1, "/users/u1/drive", "/items/i1:7"), std::nullopt);
  EXPECT_THAT(fuse_->Unmount(), ErrorIs(kErrNotMounted));
}

TEST_F(MountedView, AFileHeldOpenDoesNotHangTheUnmount) {
  const fs::path file = root_ / "tasks" / std::string(kTask1) / "~users~u1~drive" / "~items~i1:7";
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Calls Unmount rather than UnmountFUSE to get the status back.
  EXPECT_THAT(fuse_->Unmount(), IsOk());
  EXPECT_FALSE(fuse_->IsMounted());
  // Nothing was read from the file before the unmount, so no cached page can answer the read
  // below.
  char buf[4];
  EXPECT_LT(::read(fd, buf, sizeof(buf)), 0);  // the connection is gone
  ::close(fd);
  // Unmount leaves the folder in place, so the test removes it.
  fs::remove_all(root_);
}

}  // namespace
}  // namespace tavix::m365backup::fuseview
