#include "internal/thumbnail/thumbnail.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/taskqueue/taskqueue.h"
#include "internal/thumbnail/client.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/process/process.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pellix/testing/eventually.h"
#include "pkg/thumbnail/module_testing.h"

namespace tavix::thumbnail {
namespace {

namespace fs = std::filesystem;
namespace hk = cleanup::housekeeper;
using namespace std::chrono_literals;
using pellix::Context;
using pellix::Status;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::TempDir;
using ::testing::EndsWith;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kPool = "7d1f0c3e-5f7a-4a4e-9d55-6d3c1a2b9e02";

// One pool under a temporary host root.
class HostRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<TempDir>("thumbhost");
    tvpath::SetHostRoot(dir->path().string());
    tvpath::InitMultiPool(std::make_shared<tvpath::tvpathtest::FakeLookups>(), [this]() -> pellix::Result<std::string> {
      if (no_pool) return pellix::Fail(pellix::Error("no pool is ready"));
      return std::string(kPool);
    });
  }
  void TearDown() override { dir.reset(); }
  std::unique_ptr<TempDir> dir;
  std::atomic<bool> no_pool{false};
};
HostRoot* const kHost = static_cast<HostRoot*>(::testing::AddGlobalTestEnvironment(new HostRoot));

// Counts runs and lets a test hold or fail them; otherwise hands over to the real tools.
class SpyGenerator final : public pkg::thumbnail::Generator {
 public:
  explicit SpyGenerator(std::shared_ptr<pkg::thumbnail::Generator> real) : real_(std::move(real)) {}
  Status Gen(const Context& ctx, const pkg::thumbnail::Source& src, const std::string& dst, std::int64_t size) override {
    PX_TRY(Enter(ctx));
    return real_->Gen(ctx, src, dst, size);
  }
  Status GenAt(const Context& ctx, const pkg::thumbnail::Source& src, int dir, const std::string& name,
               const std::string& shown, std::int64_t size) override {
    PX_TRY(Enter(ctx));
    if (before_write) before_write();
    return real_->GenAt(ctx, src, dir, name, shown, size);
  }
  void SetMagickConfigDir(std::string) override {}
  std::atomic<int> runs{0};
  pellix::testing::Gate started;
  bool hold = false;
  std::function<void()> before_write;  // runs once the thumbnail's folder is open
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  Status Enter(const Context& ctx) {
    ++runs;
    if (hold) {
      started.Open();
      // Held until released or until the context ends (the drive is blocked, say).
      std::unique_lock lock(mu_);
      if (!pellix::Wait(ctx, cv_, lock, [&] { return released_; })) return pellix::Fail(ctx.Err());
    }
    return pellix::Ok();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  std::shared_ptr<pkg::thumbnail::Generator> real_;
};

std::shared_ptr<pkg::thumbnail::Generator> RealGenerator() {
  return pkg::thumbnail::NewGenerator({.ffmpeg = {.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"},
                                       .vips = "/usr/bin/vips", .vipsheader = "/usr/bin/vipsheader",
                                       .consumed_memory_target = 256 << 20});
}

void Tool(std::vector<std::string> argv) {
  auto out = pellix::process::RunCombined(Context::Background(),
                                          {.name = argv.front(), .args = {argv.begin() + 1, argv.end()}});
  ASSERT_TRUE(out) << out.error().message();
}

std::int64_t MtimeNs(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void SetMtime(const std::string& p, std::int64_t sec, long nsec) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

class ThumbnailManager : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = tvpath::GetServicePathByStoragePoolID(kPool);
    drive = std::make_shared<tvpath::DrivePath>(srv, tvpath::DriveType::kShared, "Photos-" + std::to_string(++counter));
    data = drive->GetDataPath("/").String();
    fs::create_directories(data);
  }
  void TearDown() override {
    if (mgr) mgr->Stop();
    std::error_code ec;
    fs::remove_all(srv.String(), ec);
  }
  void Start(Options o = {}) {
    if (!o.generator) o.generator = spy;
    if (o.size == 256) o.size = 64;
    mgr = std::make_shared<Manager>(std::move(o));
    mgr->StartWorker();
  }
  tvpath::DriveFilePath File(const std::string& rel) { return drive->GetDataPath(rel); }
  tvpath::DriveFilePath Png(const std::string& rel, int w = 200, int h = 100) {
    auto f = File(rel);
    fs::create_directories(fs::path(f.String()).parent_path());
    Tool({"/usr/bin/vips", "black", f.String(), std::to_string(w), std::to_string(h), "--bands", "3"});
    return f;
  }

  static inline int counter = 0;
  tvpath::ServicePath srv;
  tvpath::DrivePathPtr drive;
  std::string data;
  std::shared_ptr<SpyGenerator> spy = std::make_shared<SpyGenerator>(RealGenerator());
  std::shared_ptr<Manager> mgr;
};

TEST_F(ThumbnailManager, MakesAFreshThumbnailOnceAndAgainWhenTheSourceChanges) {
  Start();
  auto f = Png("/a/b/pic.png");
  Tool({"/usr/bin/vips", "black", File("/a/b/photo.jpg").String(), "120", "90"});
  const std::string thumb = f.ThumbnailPath();
  EXPECT_EQ(thumb, srv.String() + "/.thumbnails/" + drive->DirName() + "/.data/a/b/pic.png.thumb.jpg");
  int hooks = 0;
  ASSERT_THAT(mgr->Get(Context::Background(), f, {[&] { ++hooks; return pellix::Ok(); }}), IsOk());
  EXPECT_EQ(spy->runs, 1);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(MtimeNs(thumb), MtimeNs(f.String()));
  EXPECT_EQ(fs::status(thumb).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(thumb).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Cached: no tool runs and no hook either.
  ASSERT_THAT(mgr->Get(Context::Background(), f, {[&] { ++hooks; return pellix::Ok(); }}), IsOk());
  EXPECT_EQ(spy->runs, 1);
  EXPECT_EQ(hooks, 1);

  // An edit changes the source's time: made again, fresh again.
  SetMtime(f.String(), 1700000000, 123456789);
  ASSERT_THAT(mgr->Get(Context::Background(), f), IsOk());
  EXPECT_EQ(spy->runs, 2);
  EXPECT_EQ(MtimeNs(thumb), 1700000000LL * 1000000000 + 123456789);

  // A JPEG too.
  ASSERT_THAT(mgr->Get(Context::Background(), File("/a/b/photo.jpg")), IsOk());
  EXPECT_TRUE(fs::is_regular_file(File("/a/b/photo.jpg").ThumbnailPath()));

  // A folder where the thumbnail should be is replaced.
  auto g = Png("/c.png");
  fs::create_directories(g.ThumbnailPath() + "/junk");
  ASSERT_THAT(mgr->Get(Context::Background(), g), IsOk());
  EXPECT_TRUE(fs::is_regular_file(g.ThumbnailPath()));
}

TEST_F(ThumbnailManager, RefusalsByKind) {
  Start();
  fs::create_directories(data + "/folder");
  std::ofstream(data + "/notes.txt") << "plain words\n";
  std::ofstream(data + "/photo.heic", std::ios::binary) << std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  const std::string png = [&] {
    auto f = Png("/whole.png");
    std::ifstream in(f.String(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::ofstream(data + "/cut.png", std::ios::binary) << png.substr(0, 60);
  struct Case {
    std::string rel;
    const pellix::Sentinel* want;
  } cases[] = {
      {"/folder", &kErrNotApplicable},
      {"/notes.txt", &kErrNotApplicable},
      {"/photo.heic", &kErrUnsupportedFormat},
      {"/cut.png", &kErrUnsupportedFormat},
      {"/missing.png", &pellix::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto st = mgr->Get(Context::Background(), File(c.rel));
    EXPECT_THAT(st, ErrorIs(*c.want));
    EXPECT_FALSE(fs::exists(File(c.rel).ThumbnailPath()));
  }
}

// The daemon's own generator reads JPEG and PNG pictures in the process: a damaged one is
// refused by format as the tools refuse it, and leaves no thumbnail; a sound one is made
// fresh.
TEST_F(ThumbnailManager, InProcessPicturesAreRefusedAndMadeAsByTheTools) {
  Start({.generator = pkg::thumbnail::NewGenerator({.vips = "/usr/bin/vips", .vipsheader = "/usr/bin/vipsheader",
                                                    .consumed_memory_target = 256 << 20, .in_process = true,
                                                    .vips_module = pkg::thumbnail::testing::kModule})});
  Tool({"/usr/bin/vips", "black", data + "/photo.jpg", "300", "200", "--bands", "3"});
  const std::string jpeg = [&] {
    std::ifstream in(data + "/photo.jpg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::ofstream(data + "/no-scan.jpg", std::ios::binary) << jpeg.substr(0, jpeg.find("\xFF\xDA"));
  std::ofstream(data + "/garbage.jpg", std::ios::binary) << "\xFF\xD8\xFF\xE0" + std::string(4000, 'Z');
  auto png = Png("/whole.png");
  std::ofstream(data + "/cut.png", std::ios::binary) << [&] {
    std::ifstream in(png.String(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 60);
  }();
  for (const char* rel : {"/no-scan.jpg", "/garbage.jpg", "/cut.png"}) {
    SCOPED_TRACE(rel);
    EXPECT_THAT(mgr->Get(Context::Background(), File(rel)), ErrorIs(kErrUnsupportedFormat));
    EXPECT_FALSE(fs::exists(File(rel).ThumbnailPath()));
  }
  for (const char* rel : {"/photo.jpg", "/whole.png"}) {
    SCOPED_TRACE(rel);
    ASSERT_THAT(mgr->Get(Context::Background(), File(rel)), IsOk());
    EXPECT_EQ(MtimeNs(File(rel).ThumbnailPath()), MtimeNs(File(rel).String()));
  }
  // Nothing but the two thumbnails in the shadow tree: no staging file is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(fs::path(File("/photo.jpg").ThumbnailPath()).parent_path())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"photo.jpg.thumb.jpg", "whole.png.thumb.jpg"}));
}

// A link planted in the drive must not make the daemon read what lies outside it.
TEST_F(ThumbnailManager, ALinkOutOfTheDriveIsRefusedBeforeAnyToolRuns) {
  Start();
  TempDir outside("outside");
  Tool({"/usr/bin/vips", "black", (outside.path() / "secret.png").string(), "50", "50"});
  ASSERT_EQ(::symlink((outside.path() / "secret.png").c_str(), (data + "/escape.png").c_str()), 0);
  fs::create_directories(data + "/sub");
  ASSERT_EQ(::symlink(outside.path().c_str(), (data + "/sub/dir").c_str()), 0);
  EXPECT_FALSE(mgr->Get(Context::Background(), File("/escape.png")));
  EXPECT_FALSE(mgr->Get(Context::Background(), File("/sub/dir/secret.png")));
  EXPECT_EQ(spy->runs, 0);
  // A relative link that stays inside the drive is followed.
  Png("/real.png");
  ASSERT_EQ(::symlink("real.png", (data + "/alias.png").c_str()), 0);
  EXPECT_THAT(mgr->Get(Context::Background(), File("/alias.png")), IsOk());
}

TEST_F(ThumbnailManager, ABlockedDriveRefusesAndABlockCancelsRunningWork) {
  Start();
  auto f = Png("/p.png");
  mgr->CancelAndLockProcessingByDrive(*drive, "removing shared drive");
  auto st = mgr->Get(Context::Background(), f);
  ASSERT_THAT(st, ErrorIs(kErrBlockedBySystemOperation));
  EXPECT_THAT(st.error().message(), EndsWith("blocked by system operation: removing shared drive"));
  EXPECT_EQ(spy->runs, 0);
  mgr->UnlockProcessingByDrive(*drive);
  auto again = mgr->Get(Context::Background(), f);
  ASSERT_THAT(again, IsOk()) << again.error().message();

  // A generation under way is cancelled with the block's reason.
  auto g = Png("/q.png");
  spy->hold = true;
  std::jthread blocker([&] {
    if (spy->started.Wait()) mgr->CancelAndLockProcessingByDrive(*drive, "encrypting drive");
  });
  auto held = mgr->Get(Context::Background(), g);
  ASSERT_THAT(held, ErrorIs(kErrBlockedBySystemOperation));
  EXPECT_THAT(held.error().message(), EndsWith("blocked by system operation: encrypting drive"));
  EXPECT_FALSE(fs::exists(g.ThumbnailPath()));
}

TEST_F(ThumbnailManager, OneTaskPerFileAndABoundedQueue) {
  Start({.queue_size = 1, .worker_concurrency = 1});
  auto a = Png("/a.png"), b = Png("/b.png"), c = Png("/c.png");
  spy->hold = true;
  std::optional<Status> first;
  std::jthread t([&] { first = mgr->Get(Context::Background(), a); });
  ASSERT_TRUE(spy->started.Wait());  // a runs on the one worker
  // The same file again: refused at once.
  EXPECT_THAT(mgr->Get(Context::Background(), a), ErrorIs(kErrTaskConflict));
  // b waits in the queue; the caller gives up, the task stays.
  pellix::testing::Gate b_done;
  {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), 100ms);
    EXPECT_THAT(mgr->Get(ctx, b, {[&] { b_done.Open(); return pellix::Ok(); }}), ErrorIs(pellix::kDeadlineExceeded));
  }
  // The queue is full: c is refused instead of waiting (or forking).
  auto full = mgr->Get(Context::Background(), c);
  EXPECT_THAT(full, ErrorIs(taskqueue::kQueueAtCapacity));
  EXPECT_THAT(full, ErrorIs(kErrQueueFull));
  EXPECT_EQ(pellix::KindOf(full.error()), pellix::Kind::kTooMany);
  spy->Release();
  t.join();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, IsOk());
  // The abandoned request still finished its work, hooks included.
  ASSERT_TRUE(b_done.Wait());
  EXPECT_EQ(MtimeNs(b.ThumbnailPath()), MtimeNs(b.String()));
  EXPECT_FALSE(fs::exists(c.ThumbnailPath()));
}

TEST_F(ThumbnailManager, MoveFollowsTheFileAndDeleteRemovesTheThumbnail) {
  Start();
  auto from = Png("/old/p.png");
  ASSERT_THAT(mgr->Get(Context::Background(), from), IsOk());
  const std::int64_t mtime = MtimeNs(from.ThumbnailPath());
  auto to = File("/new/q.png");
  fs::create_directories(fs::path(to.String()).parent_path());
  fs::rename(from.String(), to.String());  // a rename keeps the source's time
  ASSERT_THAT(mgr->Move(Context::Background(), from, to), IsOk());
  EXPECT_FALSE(fs::exists(from.ThumbnailPath()));
  EXPECT_EQ(MtimeNs(to.ThumbnailPath()), mtime);
  EXPECT_EQ(spy->runs, 1);  // moved, not made again

  // A moved folder drops the old folder's thumbnails.
  auto inner = Png("/dir/x.png");
  ASSERT_THAT(mgr->Get(Context::Background(), inner), IsOk());
  fs::rename(data + "/dir", data + "/dir2");
  EXPECT_THAT(mgr->Move(Context::Background(), File("/dir"), File("/dir2")), ErrorIs(kErrNotApplicable));
  EXPECT_FALSE(fs::exists(File("/dir").ThumbnailNoSuffixPath()));

  // Moving a file that never had one makes it for the new path.
  auto bare = Png("/bare.png");
  fs::rename(bare.String(), data + "/bare2.png");
  ASSERT_THAT(mgr->Move(Context::Background(), bare, File("/bare2.png")), IsOk());
  EXPECT_TRUE(fs::exists(File("/bare2.png").ThumbnailPath()));

  ASSERT_THAT(mgr->Delete(Context::Background(), to), IsOk());
  EXPECT_FALSE(fs::exists(to.ThumbnailPath()));
  EXPECT_FALSE(mgr->Delete(Context::Background(), to));  // none left to delete
}

// A link planted in the shadow tree never makes the manager delete, move or remove a
// file outside it: the operations fail (or drop the link itself) and the files behind
// the link stay as they were.
TEST_F(ThumbnailManager, ALinkPlantedInTheShadowTreeIsNeverFollowed) {
  Start();
  TempDir outside("thumbvictim");
  const std::string victim = (outside.path() / "v").string();
  fs::create_directories(victim + "/inner");
  std::ofstream(victim + "/p.png.thumb.jpg") << "not ours";
  std::ofstream(victim + "/inner/q.png.thumb.jpg") << "not ours either";
  // The thumbnail folder of "/linked" is a link to the victim's folder.
  auto p = Png("/linked/p.png");
  const std::string linked = File("/linked").ThumbnailNoSuffixPath();
  fs::create_directories(fs::path(linked).parent_path());
  fs::create_directory_symlink(victim, linked);
  SetMtime(victim + "/p.png.thumb.jpg", 1000, 0);
  SetMtime(p.String(), 1000, 0);  // "fresh" through the link

  EXPECT_FALSE(mgr->Delete(Context::Background(), p));
  EXPECT_TRUE(fs::exists(victim + "/p.png.thumb.jpg"));

  // A move out of the linked folder neither takes the victim's file nor makes a thumbnail.
  auto moved = File("/plain/p.png");
  fs::create_directories(fs::path(moved.String()).parent_path());
  fs::rename(p.String(), moved.String());
  EXPECT_FALSE(mgr->Move(Context::Background(), p, moved));
  EXPECT_TRUE(fs::exists(victim + "/p.png.thumb.jpg"));
  EXPECT_FALSE(fs::exists(moved.ThumbnailPath()));

  // A move into it writes nothing behind the link.
  auto fresh = Png("/fresh/r.png");
  ASSERT_THAT(mgr->Get(Context::Background(), fresh), IsOk());
  auto into = File("/linked/r.png");
  fs::rename(fresh.String(), into.String());
  EXPECT_FALSE(mgr->Move(Context::Background(), fresh, into));
  EXPECT_FALSE(fs::exists(victim + "/r.png.thumb.jpg"));
  // Nor does a generation.
  EXPECT_FALSE(mgr->Get(Context::Background(), into));
  EXPECT_FALSE(fs::exists(victim + "/r.png.thumb.jpg"));

  // A moved folder whose thumbnail folder is the link drops the link, not what it names.
  fs::create_directories(data + "/linked2");
  fs::rename(data + "/linked", data + "/linked2/linked");
  EXPECT_THAT(mgr->Move(Context::Background(), File("/linked"), File("/linked2/linked")), ErrorIs(kErrNotApplicable));
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(victim + "/inner/q.png.thumb.jpg"));
  EXPECT_TRUE(fs::exists(victim + "/p.png.thumb.jpg"));

  // Housekeeping walks past a planted link and cleans nothing behind it.
  fs::create_directory_symlink(victim, File("/deep").ThumbnailNoSuffixPath());
  auto [cleaned, st] = mgr->HouseKeeper({std::string(kPool)})->Clean();
  EXPECT_THAT(st, IsOk());
  EXPECT_TRUE(fs::exists(victim + "/inner/q.png.thumb.jpg"));
  EXPECT_TRUE(fs::exists(victim + "/p.png.thumb.jpg"));
}

// The thumbnails of an encrypted drive live inside the drive: its place in the shadow tree
// is a link to "<drive>/.unencrypted/.thumbnails/.main", which is followed there. A link
// of the same place to anywhere else is still refused, and nothing lands behind it.
TEST_F(ThumbnailManager, AnEncryptedDrivesThumbnailsAreFoundInsideTheDrive) {
  Start();
  pellix::testing::TempDir outside("thumb-outside");
  auto other = std::make_shared<tvpath::DrivePath>(srv, tvpath::DriveType::kShared, "Other-" + std::to_string(++counter));
  const std::string link = srv.String() + "/.thumbnails/" + drive->DirName();
  const std::string own = drive->String() + "/.unencrypted/.thumbnails/.main";
  struct Case {
    const char* name;
    std::string target;
    bool followed;
  };
  const Case cases[] = {
      {"another drive's folder", other->String() + "/.unencrypted/.thumbnails/.main", false},
      {"the drive's own folder by another way", drive->String() + "/.unencrypted/.thumbnails/.snapshot", false},
      {"outside the service folder", outside.path().string(), false},
      {"the drive's own folder", own, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.target);
    fs::create_directories(fs::path(link).parent_path());
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_directory_symlink(c.target, link);
    auto f = Png(fmt::format("/e/p{}.png", ++n));
    const std::string behind = c.target + "/.data/e/" + fmt::format("p{}.png.thumb.jpg", n);
    auto got = mgr->Get(Context::Background(), f);
    if (c.followed) {
      ASSERT_THAT(got, IsOk());
      EXPECT_TRUE(fs::is_regular_file(behind));
      EXPECT_EQ(MtimeNs(behind), MtimeNs(f.String()));
      // Read again from there: fresh, no tool runs.
      const int runs = spy->runs;
      ASSERT_THAT(mgr->Get(Context::Background(), f), IsOk());
      EXPECT_EQ(spy->runs, runs);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr("link refused"));
      EXPECT_FALSE(fs::exists(behind));
    }
  }
}

TEST_F(ThumbnailManager, AFolderSwappedForALinkDuringGenerationIsNotWrittenThrough) {
  Start();
  TempDir outside("thumbvictim");
  auto f = Png("/swap/p.png");
  const std::string folder = File("/swap").ThumbnailNoSuffixPath();
  // Once the generator has the thumbnail's folder open, the folder is moved aside and a
  // link to a folder elsewhere takes its name.
  spy->before_write = [&] {
    fs::rename(folder, folder + ".aside");
    fs::create_directory_symlink(outside.path(), folder);
  };
  (void)mgr->Get(Context::Background(), f);  // the time change afterwards refuses the link
  spy->before_write = nullptr;
  EXPECT_EQ(spy->runs, 1);
  EXPECT_TRUE(fs::is_empty(outside.path())) << "written through the link";
  EXPECT_TRUE(fs::is_regular_file(folder + ".aside/p.png.thumb.jpg"));
}

TEST(PictureType, TellsHEICAndHEIFByTheFileBox) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    std::string_view want;
  } cases[] = {
      {"\0\0\0\x18" "ftypheic\0\0\0\0mif1heic"s, "image/heic"},
      {"\0\0\0\x18" "ftypheix\0\0\0\0"s, "image/heic"},
      {"\0\0\0\x18" "ftyphevc\0\0\0\0"s, "image/heic-sequence"},
      {"\0\0\0\x18" "ftypmif1\0\0\0\0"s, "image/heif"},
      {"\0\0\0\x18" "ftypmsf1\0\0\0\0"s, "image/heif-sequence"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0"s, ""},  // an MP4 video
      {"\0\0\0\x18" "ftyphei"s, ""},              // too short for a brand
      {"\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01"s, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PictureType(c.head), c.want) << ::testing::PrintToString(c.head);
    EXPECT_EQ(IsHEIFType(PictureType(c.head)), !c.want.empty());
  }
  EXPECT_TRUE(IsHEIFType("image/heif-sequence"));
  EXPECT_FALSE(IsHEIFType("image/png"));
}

// A client's own thumbnail: staged beside the final one, then put in place with the
// picture's time, after which the manager finds it fresh and makes none of its own.
TEST_F(ThumbnailManager, AClientThumbnailIsStagedThenPromotedFresh) {
  Start();
  auto pic = File("/phone/IMG_1.HEIC");
  fs::create_directories(fs::path(pic.String()).parent_path());
  std::ofstream(pic.String()) << std::string("\0\0\0\x18" "ftypheic", 12);
  SetMtime(pic.String(), 1700000000, 123456789);
  const std::string staging = StagingPathOf(pic, "4c3e0d7a-1111-4111-8111-111111111111");
  EXPECT_EQ(staging, pic.ThumbnailPath() + ".4c3e0d7a-1111-4111-8111-111111111111.staging");
  EXPECT_TRUE(IsStagingPath(staging));
  EXPECT_FALSE(IsStagingPath(pic.String()));

  TempDir bins("thumbbin");
  const std::string bin = (bins.path() / "upload").string();
  std::ofstream(bin) << "\xff\xd8\xff\xe0 a small jpeg";
  ASSERT_THAT(MoveIntoShadowTree(bin, staging), IsOk());
  EXPECT_FALSE(fs::exists(bin));
  ASSERT_THAT(PromoteStaging(staging, pic.ThumbnailPath(), timespec{1700000000, 123456789}), IsOk());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(MtimeNs(pic.ThumbnailPath()), MtimeNs(pic.String()));
  ASSERT_THAT(mgr->Get(Context::Background(), pic), IsOk());
  EXPECT_EQ(spy->runs, 0);

  // Anything but a JPEG is refused, and its staging file goes; the thumbnail stays.
  std::ofstream(bin) << "GIF89a not a jpeg";
  ASSERT_THAT(MoveIntoShadowTree(bin, staging), IsOk());
  auto refused = PromoteStaging(staging, pic.ThumbnailPath(), std::nullopt);
  EXPECT_THAT(refused, ErrorIs(kErrThumbnailNotJPEG));
  ASSERT_FALSE(refused);
  EXPECT_EQ(PromotionErrorCode(refused.error()), "E_INVALID_THUMBNAIL_FORMAT");
  EXPECT_FALSE(fs::exists(staging));
  // A staging file that is gone cannot be promoted: the uploader hears of it as unknown.
  auto gone = PromoteStaging(staging, pic.ThumbnailPath(), std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(PromotionErrorCode(gone.error()), "E_UNKNOWN");
  EXPECT_EQ(MtimeNs(pic.ThumbnailPath()), MtimeNs(pic.String()));

  // Only staging paths of the shadow tree are written.
  std::ofstream(bin) << "\xff\xd8\xff";
  EXPECT_FALSE(MoveIntoShadowTree(bin, pic.String() + ".x.staging"));
  EXPECT_FALSE(MoveIntoShadowTree(bin, pic.ThumbnailPath()));
  EXPECT_TRUE(fs::exists(bin));

  // A link planted on the way to the staging file is refused; nothing lands behind it.
  TempDir outside("thumbvictim");
  auto far = File("/far/IMG_2.HEIC");
  fs::create_directories(fs::path(far.ThumbnailPath()).parent_path().parent_path());
  fs::create_directory_symlink(outside.path(), fs::path(far.ThumbnailPath()).parent_path());
  EXPECT_FALSE(MoveIntoShadowTree(bin, StagingPathOf(far, "u2")));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// An item removed for good takes its thumbnail: a file's, or a folder's whole thumbnail
// folder, without the caller waiting; an item without one asks for nothing.
TEST_F(ThumbnailManager, RemoveLaterTakesTheThumbnailsOfAnItemGoneForGood) {
  Start();
  auto pic = Png("/gone/p.png"), inner = Png("/gone/in/q.png"), alone = Png("/alone.png");
  ASSERT_THAT(mgr->Get(Context::Background(), pic), IsOk());
  ASSERT_THAT(mgr->Get(Context::Background(), inner), IsOk());
  ASSERT_THAT(mgr->Get(Context::Background(), alone), IsOk());
  ASSERT_THAT(mgr->RemoveLater(alone, false), IsOk());
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !fs::exists(alone.ThumbnailPath()); }));
  ASSERT_THAT(mgr->RemoveLater(File("/gone"), true), IsOk());
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !fs::exists(File("/gone").ThumbnailNoSuffixPath()); }));
  EXPECT_FALSE(fs::exists(pic.ThumbnailPath()));
  EXPECT_FALSE(fs::exists(inner.ThumbnailPath()));
  EXPECT_THAT(mgr->RemoveLater(File("/never.png"), false), IsOk());
  EXPECT_THAT(mgr->RemoveLater(File("/never"), true), IsOk());
  EXPECT_EQ(spy->runs, 3);
}

// A file put in the trash takes a fresh thumbnail along, but none is made for it there.
TEST_F(ThumbnailManager, AMoveIntoTheTrashMakesNoThumbnail) {
  Start();
  auto to_trash = [&](const tvpath::DriveFilePath& f) {
    auto t = drive->GetTrashPath("/" + fs::path(f.String()).filename().string());
    fs::create_directories(fs::path(t.String()).parent_path());
    fs::rename(f.String(), t.String());
    return t;
  };
  auto fresh = Png("/fresh.png");
  ASSERT_THAT(mgr->Get(Context::Background(), fresh), IsOk());
  auto fresh_t = to_trash(fresh);
  ASSERT_THAT(mgr->Move(Context::Background(), fresh, fresh_t), IsOk());
  EXPECT_TRUE(fs::exists(fresh_t.ThumbnailPath()));
  EXPECT_FALSE(fs::exists(fresh.ThumbnailPath()));

  auto bare = Png("/bare.png");
  auto bare_t = to_trash(bare);
  EXPECT_THAT(mgr->Move(Context::Background(), bare, bare_t), ErrorIs(kErrNotApplicable));
  EXPECT_THAT(mgr->MoveLater(bare, bare_t), ErrorIs(kErrNotApplicable));
  EXPECT_FALSE(fs::exists(bare_t.ThumbnailPath()));

  auto stale = Png("/stale.png");
  ASSERT_THAT(mgr->Get(Context::Background(), stale), IsOk());
  SetMtime(stale.String(), 1600000000, 0);
  auto stale_t = to_trash(stale);
  EXPECT_THAT(mgr->Move(Context::Background(), stale, stale_t), ErrorIs(kErrNotApplicable));
  EXPECT_FALSE(fs::exists(stale.ThumbnailPath()));
  EXPECT_FALSE(fs::exists(stale_t.ThumbnailPath()));
  EXPECT_EQ(spy->runs, 2);  // the two asked for before the moves, none after

  // Out of the trash into the data the move makes one as before.
  auto back = File("/bare.png");
  fs::rename(bare_t.String(), back.String());
  ASSERT_THAT(mgr->Move(Context::Background(), bare_t, back), IsOk());
  EXPECT_TRUE(fs::exists(back.ThumbnailPath()));
}

// The route's form: the move is queued and returns at once; the thumbnail follows.
TEST_F(ThumbnailManager, MoveLaterQueuesTheMoveAndReturnsAtOnce) {
  Start();
  auto from = Png("/later/p.png");
  ASSERT_THAT(mgr->Get(Context::Background(), from), IsOk());
  auto to = File("/later/q.png");
  fs::rename(from.String(), to.String());
  ASSERT_THAT(mgr->MoveLater(from, to), IsOk());
  EXPECT_TRUE(pellix::testing::Eventually([&] { return fs::exists(to.ThumbnailPath()); }));
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !fs::exists(from.ThumbnailPath()); }));
  EXPECT_EQ(spy->runs, 1);  // moved, not made again
}

TEST_F(ThumbnailManager, HousekeepingSortsThumbnailsByTheirSources) {
  Start({.staging_staleness = 1h});
  auto kept = Png("/kept.png"), gone = Png("/gone.png"), changed = Png("/changed.png");
  for (auto* f : {&kept, &gone, &changed}) ASSERT_THAT(mgr->Get(Context::Background(), *f), IsOk());
  fs::remove(gone.String());
  SetMtime(changed.String(), 1600000000, 0);
  const std::string dir = fs::path(kept.ThumbnailPath()).parent_path().string();
  const std::string young = kept.ThumbnailPath() + ".1234.staging", old = kept.ThumbnailPath() + ".5678.staging";
  const std::string stray = dir + "/notes.txt";
  for (const auto& p : {young, old, stray}) std::ofstream(p) << "x";
  SetMtime(old, ::time(nullptr) - 7200, 0);

  auto keeper = mgr->HouseKeeper({std::string(kPool)});
  EXPECT_EQ(keeper->Name(), "thumbnail");
  auto usage = keeper->Usage();
  ASSERT_THAT(usage, IsOk());
  auto [freed, st] = keeper->Clean();
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(fs::exists(kept.ThumbnailPath()));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(gone.ThumbnailPath()));
  EXPECT_FALSE(fs::exists(changed.ThumbnailPath()));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_GT(freed[std::string(kPool)], 0);
}

// A USB file while no pool exists has no thumbnail place: its thumbnail path names the
// null device. Nothing is generated, moved or removed there.
TEST_F(ThumbnailManager, NoThumbnailPlaceLeavesTheSystemDeviceAlone) {
  Start();
  auto usb = tvpath::NewUSBDrivePath("NOPOOL-" + std::to_string(counter));
  const std::string root = usb->GetDataPath("/").String();
  fs::create_directories(root + "/dir");
  Tool({"/usr/bin/vips", "black", root + "/a.png", "20", "10", "--bands", "3"});
  struct Restore {
    ~Restore() { kHost->no_pool = false; }
  } restore;
  kHost->no_pool = true;
  const auto file = usb->GetDataPath("a.png"), dir = usb->GetDataPath("dir");
  ASSERT_EQ(file.ThumbnailNoSuffixPath(), "/dev/null");
  struct stat before{};
  ASSERT_EQ(::lstat("/dev/null", &before), 0);

  auto got = mgr->Get(Context::Background(), file);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrNotApplicable)) << got.error().message();
  // A folder moved onto the file's place would otherwise remove the thumbnail tree of the source.
  auto moved = mgr->Move(Context::Background(), file, dir);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(pellix::Is(moved.error(), kErrNotApplicable)) << moved.error().message();
  auto deleted = mgr->Delete(Context::Background(), file);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(pellix::Is(deleted.error(), kErrNotApplicable)) << deleted.error().message();

  EXPECT_EQ(spy->runs.load(), 0);
  struct stat after{};
  ASSERT_EQ(::lstat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/null.thumb.jpg")));
  fs::remove_all(fs::path(root).parent_path());
}

// A manager without a generator could never make a thumbnail: it is refused when made,
// naming the member.
TEST(ThumbnailOptions, AManagerWithoutAGeneratorIsRefused) {
  try {
    Manager m(Options{.size = 64});
    ADD_FAILURE() << "made without a generator";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("thumbnail::Options.generator is required"));
  }
}

}  // namespace
}  // namespace tavix::thumbnail
