/*
 * Drives the streaming manager against real ffmpeg and ffprobe binaries on a pool laid out under a
 * temporary host root. The fixture points tvpath at that root, copies sample videos into one
 * personal drive and works out the folder each stream set should land in; the tests then call
 * Manifest and inspect the files on disk. Where timing matters, a transcoder set in front of the
 * real one holds or counts the remuxes, and latches let a test act while one is under way. Stream
 * choice, the metadata text, path mapping and the clean-up of stream sets are checked as well.
 */
#include "internal/streaming/streaming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "internal/tvpath/tvpathtest.h"
#include "pellix/process/process.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/ffmpeg/testvideos_test.h"

namespace tavix::streaming {
namespace {

namespace fs = std::filesystem;
using pellix::testing::IsOk;
using pellix::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Serves as the folder name below "volume", as the id the lookup in SetUp returns and as the key
// of the housekeeping maps, so the three have to agree.
constexpr std::string_view kPool = "0b6f0c3e-5f7a-4a4e-9d55-6d3c1a2b9e01";
const ffmpeg::FFmpeg kTools{.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"};


// A console with one pool under a temporary host root and the user bob's personal drive.
class StreamingTest : public ::testing::Test {
 protected:
  // The host root has to be in place before any path is mapped, because the tests hand over
  // absolute paths below it and expect them to be recognised as drive paths.
  void SetUp() override {
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(std::make_shared<tvpath::tvpathtest::FakeLookups>(),
                          [] { return pellix::Result<std::string>(std::string(kPool)); });
    srv_ = (host_ / "volume" / std::string(kPool) / ".srv/.tavix-drive").string();
    data_ = srv_ + "/homes/bob/.data";
    fs::create_directories(data_);
    // One-second segments make even a brief sample split into several, which the playlist test
    // needs for its minimum of two.
    mgr_ = std::make_shared<Manager>(pellix::logger::Discard(), Config{.concurrent = 2, .hls_init_time = 1, .hls_time = 1},
                                     NewFFmpegTranscoder(kTools));
  }
  // The host root is set through a free function and outlives the fixture, so it is put back for
  // whatever test runs next.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Copies a sample over whatever is at the target, so calling it twice with one name stands for a
  // user replacing the video. Returns the absolute path that Manifest takes.
  std::string Put(std::string_view video, std::string_view as) {
    const std::string to = data_ + "/" + std::string(as);
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(ffmpeg::testing::Video(video), to, fs::copy_options::overwrite_existing);
    return to;
  }
  // The video's own file name becomes a folder in the shadow tree: "v.mp4" gives
  // <srv_>/.streaming/homes/bob/.data/v.mp4, and the playlist, segment file and metadata lie
  // inside it.
  std::string SetDir(std::string_view in_drive) const { return srv_ + "/.streaming/homes/bob/.data/" + std::string(in_drive); }

  // A file that can't be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  TempDir host_{"streaming"};
  std::string srv_;
  std::string data_;
  std::shared_ptr<Manager> mgr_;
};

TEST_F(StreamingTest, PlaylistAddressesSegmentsOfOneMediaFileInOrder) {
  // The blank in the name checks that the path reaches the tools and the shadow tree unaltered.
  const std::string src = Put("h264-aac.mp4", "clips/a b.mp4");
  auto playlist = mgr_->Manifest(pellix::Context::Background(), src);
  ASSERT_THAT(playlist, IsOk());
  EXPECT_EQ(*playlist, SetDir("clips/a b.mp4") + "/vod.m3u8");
  const std::string text = Read(*playlist);
  EXPECT_THAT(text, StartsWith("#EXTM3U"));
  EXPECT_THAT(text, HasSubstr("#EXT-X-PLAYLIST-TYPE:VOD"));
  EXPECT_THAT(text, HasSubstr("#EXT-X-MAP:URI=\"media.mp4\""));
  EXPECT_THAT(text, HasSubstr("#EXT-X-ENDLIST"));

  // Segments are byte ranges of media.mp4 that follow one another and stay inside it.
  auto media = mgr_->Media(src);
  ASSERT_THAT(media, IsOk());
  EXPECT_EQ(*media, SetDir("clips/a b.mp4") + "/media.mp4");
  const auto size = static_cast<long long>(fs::file_size(*media));
  // -1 means no range has been read yet, so the first segment may start at any offset and leave
  // room for the header before it. After that "500@800" sets next to 1300, and the following line
  // has to start at exactly 1300.
  long long next = -1;
  int segments = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("#EXT-X-BYTERANGE:")) continue;
    long long len = 0, off = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "#EXT-X-BYTERANGE:%lld@%lld", &len, &off), 2) << line;
    if (next >= 0) {
      EXPECT_EQ(off, next) << line;
    }
    next = off + len;
    EXPECT_LE(next, size);
    ++segments;
  }
  EXPECT_GE(segments, 2);
  // An MP4 box starts with a four-byte size followed by its four-letter type, so the type of the
  // first box sits at offset 4.
  EXPECT_EQ(Read(*media).substr(4, 4), "ftyp");

  // The files of the set are the owner's only; the metadata names the source's time.
  struct stat st {};
  ASSERT_EQ(::stat(SetDir("clips/a b.mp4").c_str(), &st), 0);
  // The folder mode is what shuts other users out: the files inside grant their group access, but
  // nobody except the owner can pass through the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/vod.m3u8", "/media.mp4", "/.metadata"}) {
    ASSERT_EQ(::stat((SetDir("clips/a b.mp4") + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << f;
  }
  auto meta = DecodeMetadata(Read(SetDir("clips/a b.mp4") + "/.metadata"));
  ASSERT_THAT(meta, IsOk());
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  // Seconds and nanoseconds both have to match, since a time cut to whole seconds would make two
  // edits within the same second look alike.
  EXPECT_EQ(meta->orig_mod_time.time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

TEST_F(StreamingTest, ReusesTheSetUntilTheSourceChanges) {
  const std::string src = Put("h264-aac.mp4", "v.mp4");
  ASSERT_THAT(mgr_->Manifest(pellix::Context::Background(), src), IsOk());
  const std::string media = SetDir("v.mp4") + "/media.mp4";
  struct stat first {};
  ASSERT_EQ(::stat(media.c_str(), &first), 0);

  ASSERT_THAT(mgr_->Manifest(pellix::Context::Background(), src), IsOk());
  struct stat again {};
  ASSERT_EQ(::stat(media.c_str(), &again), 0);
  // A remux puts a new file in place, so an unchanged inode number shows that the second request
  // left the set alone.
  EXPECT_EQ(again.st_ino, first.st_ino) << "an unchanged source is not remuxed";

  // An edited source (a shorter video now) is remuxed into the same folder.
  Put("h264.mp4", "v.mp4");
  // The copy may get a time very close to the old one, so it is moved five seconds on to make the
  // change certain.
  const auto later = fs::last_write_time(src) + std::chrono::seconds(5);
  fs::last_write_time(src, later);
  ASSERT_THAT(mgr_->Manifest(pellix::Context::Background(), src), IsOk());
  EXPECT_THAT(Read(SetDir("v.mp4") + "/vod.m3u8"), HasSubstr("#EXTM3U"));
  auto meta = DecodeMetadata(Read(SetDir("v.mp4") + "/.metadata"));
  ASSERT_THAT(meta, IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(meta->orig_mod_time.time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A smaller segment file shows that the media itself was made anew from the shorter video, not
  // just the metadata rewritten.
  EXPECT_LT(fs::file_size(media), static_cast<std::uintmax_t>(first.st_size));
}

TEST_F(StreamingTest, MalformedOrMissingPartsAreRemuxed) {
  const std::string src = Put("h264.mp4", "v.mp4");
  ASSERT_THAT(mgr_->Manifest(pellix::Context::Background(), src), IsOk());
  // The order is harmless because each round ends with a repaired set, so the second kind of
  // damage again starts from a whole one.
  for (const char* damage : {"metadata", "media"}) {
    if (std::string(damage) == "metadata") {
      // Opening the stream truncates the file, so the broken text is all that is left of the
      // metadata.
      std::ofstream(SetDir("v.mp4") + "/.metadata") << "{not json";
    } else {
      fs::remove(SetDir("v.mp4") + "/media.mp4");
    }
    ASSERT_THAT(mgr_->Manifest(pellix::Context::Background(), src), IsOk()) << damage;
    EXPECT_TRUE(fs::exists(SetDir("v.mp4") + "/media.mp4")) << damage;
    EXPECT_THAT(DecodeMetadata(Read(SetDir("v.mp4") + "/.metadata")), IsOk()) << damage;
  }
}

TEST_F(StreamingTest, RefusesWhatCannotBeStreamed) {
  struct Case {
    std::string name;
    std::string video;
    const pellix::Sentinel* want;
  } cases[] = {
      {"hevc video", "hevc.mp4", &ffmpeg::kErrUnsupportedVideoCodec},
      {"mp3 audio", "h264-mp3.mkv", &ffmpeg::kErrUnsupportedAudioCodec},
  };
  for (const auto& c : cases) {
    // Each source takes the name of its sample, so the cases get separate set folders and can't
    // see one another's leftovers.
    const std::string src = Put(c.video, c.video);
    auto r = mgr_->Manifest(pellix::Context::Background(), src);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(pellix::Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    // The precise cause and the general "unsupported" class both have to survive the wrapping, as
    // FailureStatus tells a file that can't be streamed from an internal failure.
    EXPECT_TRUE(ffmpeg::IsUnsupported(r.error())) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith("generate streaming files: ")) << c.name;
    // Metadata left behind by a failed remux could make a later request take the folder for a
    // finished set.
    EXPECT_FALSE(fs::exists(SetDir(c.video) + "/.metadata")) << c.name;
  }
  // Text that is no media at all.
  std::ofstream(data_ + "/notes.mp4") << "hello";
  // The name looks like a video and the file opens normally, so the failure comes from its content
  // and carries the generation prefix instead of "original file: ".
  auto r = mgr_->Manifest(pellix::Context::Background(), data_ + "/notes.mp4");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("generate streaming files: "));
}

TEST_F(StreamingTest, PathsOutsideADriveOrMissingFilesAreRefused) {
  auto missing = mgr_->Manifest(pellix::Context::Background(), data_ + "/nope.mp4");
  ASSERT_FALSE(missing);
  // The kind has to stay visible through the added prefix, because a missing source is answered
  // with 404 and other open failures are not.
  EXPECT_TRUE(pellix::Is(missing.error(), pellix::kNotFound));
  EXPECT_THAT(missing.error().message(), StartsWith("original file: "));

  // The second path lies below the host root but in no pool's service directory, so being under
  // the root is not enough to count as a drive path.
  for (const std::string& p : {std::string("/etc/passwd"), host_.path().string() + "/elsewhere/v.mp4"}) {
    auto r = mgr_->Manifest(pellix::Context::Background(), p);
    ASSERT_FALSE(r) << p;
    EXPECT_THAT(r.error().message(), StartsWith("invalid path: ")) << p;
    // Media opens nothing, yet it goes through the same path mapping and so refuses these paths
    // too.
    EXPECT_FALSE(mgr_->Media(p)) << p;
  }
  // Media answers a path even before the set exists.
  auto media = mgr_->Media(data_ + "/later.mp4");
  ASSERT_THAT(media, IsOk());
  EXPECT_EQ(*media, SetDir("later.mp4") + "/media.mp4");
}

TEST_F(StreamingTest, ALinkOutOfTheDriveIsNotStreamed) {
  // A video outside the drive, and a link to it planted in the drive.
  const std::string outside = (host_ / "outside.mp4").string();
  fs::copy_file(ffmpeg::testing::Video("h264.mp4"), outside);
  // The target is a valid video, so the refusal can only come from the link leaving the drive.
  fs::create_symlink(outside, data_ + "/planted.mp4");
  auto r = mgr_->Manifest(pellix::Context::Background(), data_ + "/planted.mp4");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("original file: "));
  // The source is opened before the set's folder is made, so a refused link leaves no trace in the
  // shadow tree.
  EXPECT_FALSE(fs::exists(SetDir("planted.mp4")));

  // A link that stays inside the drive is followed.
  Put("h264.mp4", "real.mp4");
  // The target is relative to the link's own folder and so resolves without leaving the drive.
  fs::create_symlink("real.mp4", data_ + "/alias.mp4");
  EXPECT_THAT(mgr_->Manifest(pellix::Context::Background(), data_ + "/alias.mp4"), IsOk());
}

// A removed user's drive waits in the pool's trash of users: its videos stream, read
// beneath the removed drive's folder, with their sets kept apart from any drive's.
TEST_F(StreamingTest, RemovedDrivesInTheTrashOfUsersStreamBeneathTheirFolder) {
  // Two removed drives lie side by side, so the test can tell a boundary at one drive's folder
  // from a boundary at the trash as a whole.
  const std::string removed = srv_ + "/.trashcan/homes/bob-1", other = srv_ + "/.trashcan/homes/carl";
  fs::create_directories(removed + "/.data/clips");
  fs::create_directories(other + "/.data");
  fs::copy_file(ffmpeg::testing::Video("h264.mp4"), removed + "/.data/clips/v.mp4");
  fs::copy_file(ffmpeg::testing::Video("h264.mp4"), other + "/.data/c.mp4");
  // From bob-1/.data the two steps up lead to the folder "homes", and from there into carl's
  // drive. The target is a playable video still inside the trash, so only a boundary at bob-1
  // itself refuses it.
  fs::create_symlink("../../carl/.data/c.mp4", removed + "/.data/next-door.mp4");
  fs::create_symlink("clips/v.mp4", removed + "/.data/alias.mp4");

  auto playlist = mgr_->Manifest(pellix::Context::Background(), removed + "/.data/clips/v.mp4");
  ASSERT_THAT(playlist, IsOk());
  const std::string set = srv_ + "/.streaming/.trashcan/homes/bob-1/.data/clips/v.mp4";
  EXPECT_EQ(*playlist, set + "/vod.m3u8");
  EXPECT_THAT(Read(*playlist), HasSubstr("#EXTM3U"));
  EXPECT_THAT(mgr_->Media(removed + "/.data/clips/v.mp4"), ::testing::Optional(set + "/media.mp4"));
  // The mapping has to work backwards for trashed drives as well, so that a set can be traced to
  // the source it was made from.
  auto back = StreamingDrivePathToDrivePath(set);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, removed + "/.data/clips/v.mp4");
  EXPECT_THAT(mgr_->Manifest(pellix::Context::Background(), removed + "/.data/alias.mp4"), IsOk());

  auto next_door = mgr_->Manifest(pellix::Context::Background(), removed + "/.data/next-door.mp4");
  ASSERT_FALSE(next_door);
  EXPECT_THAT(next_door.error().message(), StartsWith("original file: "));
  EXPECT_FALSE(fs::exists(srv_ + "/.streaming/.trashcan/homes/bob-1/.data/next-door.mp4"));
  // None of these names a file inside a removed drive: the first stops at the drive's folder, the
  // second one level above it, and the third goes through "x" where "homes" would stand.
  for (const std::string& p : {srv_ + "/.trashcan/homes/bob-1", srv_ + "/.trashcan/homes", srv_ + "/.trashcan/x/v.mp4"}) {
    auto r = mgr_->Manifest(pellix::Context::Background(), p);
    ASSERT_FALSE(r) << p;
    EXPECT_THAT(r.error().message(), StartsWith("invalid path: ")) << p;
  }
}

TEST_F(StreamingTest, AFifoPlantedInTheDriveIsRefusedWithoutBlocking) {
  // Opening a FIFO for reading waits for a writer; the request must not wait with it.
  const std::string fifo = data_ + "/pipe.mp4";
  // No writer ever opens this FIFO, so an open that waits would hang the test itself instead of
  // failing an expectation.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  auto r = mgr_->Manifest(pellix::Context::Background(), fifo);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("original file: "));
  EXPECT_THAT(r.error().message(), HasSubstr("not a regular file"));
  EXPECT_FALSE(fs::exists(SetDir("pipe.mp4") + "/.metadata"));
}

TEST_F(StreamingTest, ABlockedDriveRefusesUntilUnlocked) {
  const std::string src = Put("h264.mp4", "v.mp4");
  // The gate works per drive, so this has to name the same pool, type and user that the source
  // path belongs to.
  const tvpath::DrivePath drive(tvpath::GetServicePathByStoragePoolID(kPool), tvpath::DriveType::kPersonal, "bob");
  // No remux is running yet, so this covers the refusal of new work alone; the cancelling of
  // running work has its own test below.
  mgr_->CancelAndLockProcessingByDrive(drive, "encrypting drive");
  auto r = mgr_->Manifest(pellix::Context::Background(), src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), kErrBlockedBySystemOperation));
  EXPECT_THAT(r.error().message(), HasSubstr("blocked by system operation: encrypting drive"));
  EXPECT_FALSE(fs::exists(SetDir("v.mp4") + "/media.mp4"));

  // The same manager and source work again at once, which shows that the refusal left nothing
  // behind.
  mgr_->UnlockProcessingByDrive(drive);
  EXPECT_THAT(mgr_->Manifest(pellix::Context::Background(), src), IsOk());
}

// A transcoder in front of the real one: the probe goes through, the remux is the
// stand-in's own.
class FrontTranscoder : public Transcoder {
 public:
  explicit FrontTranscoder(std::shared_ptr<Transcoder> real) : real_(std::move(real)) {}
  pellix::Result<std::vector<ffmpeg::MultimediaStream>> MultimediaStreams(const pellix::Context& ctx,
                                                                          const ffmpeg::Input& in) const override {
    // Probing for real lets the manager choose streams from true data, so a request gets as far as
    // the remux that the derived classes replace.
    return real_->MultimediaStreams(ctx, in);
  }

 protected:
  std::shared_ptr<Transcoder> real_;
};

// A transcoder that holds every remux until the drive's work is cancelled.
class HeldTranscoder final : public FrontTranscoder {
 public:
  using FrontTranscoder::FrontTranscoder;
  // Waits on a mutex and condition variable of its own with a condition that never holds, so only
  // the end of the context can wake it. A context that is never cancelled would keep the calling
  // thread here for good.
  pellix::Status RemuxToHLS(const pellix::Context& ctx, const ffmpeg::Input&, const std::string&, const std::string&,
                            std::int64_t, std::int64_t, const std::vector<ffmpeg::HlsOption>&) const override {
    started.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    pellix::Wait(ctx, cv, l, [] { return false; });
    return pellix::Fail(ctx.Err());
  }
  // Mutable because RemuxToHLS is const. The latch has a single count and must not go below zero,
  // so one instance can serve just one remux.
  mutable std::latch started{1};
};

TEST_F(StreamingTest, ALockArrivingDuringARemuxCancelsIt) {
  auto held = std::make_shared<HeldTranscoder>(NewFFmpegTranscoder(kTools));
  Manager mgr(pellix::logger::Discard(), Config{.concurrent = 1}, held);
  const std::string src = Put("h264.mp4", "v.mp4");
  // The thread writes r and the test reads it only after join, which orders the two without a
  // lock.
  pellix::Result<std::string> r = pellix::Fail(pellix::Error("not run"));
  std::thread t([&] { r = mgr.Manifest(pellix::Context::Background(), src); });
  // Without this wait the lock could arrive before the remux began, and the test would exercise
  // the plain refusal instead of the cancelling.
  held->started.wait();
  mgr.CancelAndLockProcessingByDrive(
      tvpath::DrivePath(tvpath::GetServicePathByStoragePoolID(kPool), tvpath::DriveType::kPersonal, "bob"),
      "removing personal drive");
  t.join();
  ASSERT_FALSE(r);
  // The whole message is compared, so the caller has to see the reason given with the lock and not
  // a bare cancellation.
  EXPECT_EQ(r.error().message(), "generate streaming files: blocked by system operation: removing personal drive");
  EXPECT_FALSE(fs::exists(SetDir("v.mp4") + "/.metadata"));
}

// Holds each remux until let go, then makes it with the real tools.
class GatedTranscoder final : public FrontTranscoder {
 public:
  using FrontTranscoder::FrontTranscoder;
  pellix::Status RemuxToHLS(const pellix::Context& ctx, const ffmpeg::Input& in, const std::string& seg,
                            const std::string& pl, std::int64_t v, std::int64_t a,
                            const std::vector<ffmpeg::HlsOption>& o) const override {
    // While gated is false the remux passes straight through, which lets the test build a first
    // set. Once it is true, the remux signals that it has begun and stops until go is released.
    if (gated) {
      started.count_down();
      go.wait();
    }
    return real_->RemuxToHLS(ctx, in, seg, pl, v, a, o);
  }
  // Both latches work once, so only one remux may run while gated is true.
  mutable std::latch started{1}, go{1};
  std::atomic<bool> gated{false};
};

// A re-remux never rewrites the set a reader is reading: until the new set is complete the
// old one stays whole in place, and then the new one replaces it at once.
TEST_F(StreamingTest, AReadDuringARemuxGetsTheWholeOldSet) {
  auto gated = std::make_shared<GatedTranscoder>(NewFFmpegTranscoder(kTools));
  Manager mgr(pellix::logger::Discard(), Config{.concurrent = 1, .hls_init_time = 1, .hls_time = 1}, gated);
  const std::string src = Put("h264-aac.mp4", "v.mp4");
  ASSERT_THAT(mgr.Manifest(pellix::Context::Background(), src), IsOk());
  const std::string media = SetDir("v.mp4") + "/media.mp4", playlist = SetDir("v.mp4") + "/vod.m3u8";
  const std::string old_media = Read(media), old_playlist = Read(playlist);
  // Read gives an empty string for a missing file, so without this check the later comparisons
  // could pass on two empty strings.
  ASSERT_GT(old_media.size(), 1000u);

  Put("h264.mp4", "v.mp4");  // a shorter video now
  fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5));
  // Set only after the first set exists, since no one releases the gate during that earlier call.
  gated->gated = true;
  pellix::Result<std::string> r = pellix::Fail(pellix::Error("not run"));
  std::thread t([&] { r = mgr.Manifest(pellix::Context::Background(), src); });
  gated->started.wait();
  // The remux is under way: the set in place is the old one, whole.
  EXPECT_EQ(Read(media), old_media);
  EXPECT_EQ(Read(playlist), old_playlist);
  // Opened before the remux is released, so this reader's descriptor belongs to the old file when
  // the new set takes its place.
  std::ifstream held(media, std::ios::binary);  // a reader with the old segment file open
  gated->go.count_down();
  t.join();
  ASSERT_THAT(r, IsOk());
  // A replaced file lives on while a descriptor is open, so the reader still gets the old bytes; a
  // rewrite of the file in place would show here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), old_media);
  const std::string fresh = Read(media);
  EXPECT_LT(fresh.size(), old_media.size());
  EXPECT_THAT(Read(playlist), HasSubstr("#EXTM3U"));
  // Nothing of the work is left beside the set.
  std::vector<std::string> beside;
  // Lists the folder that holds the set, where a temporary work folder or a set-aside old one
  // would appear as a second entry.
  for (const auto& e : fs::directory_iterator(fs::path(SetDir("v.mp4")).parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, (std::vector<std::string>{"v.mp4"}));
}

// Counts the remuxes and how many run at once.
class CountingTranscoder final : public FrontTranscoder {
 public:
  using FrontTranscoder::FrontTranscoder;
  pellix::Status RemuxToHLS(const pellix::Context& ctx, const ffmpeg::Input& in, const std::string& seg,
                            const std::string& pl, std::int64_t v, std::int64_t a,
                            const std::vector<ffmpeg::HlsOption>& o) const override {
    // The incremented value is the number of remuxes running including this one. The loop raises
    // most to it: with now 2 and seen 1 the exchange stores 2, and if another thread got there
    // first, the failed exchange reloads seen as 2 and the loop ends.
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++remuxes;
    auto st = real_->RemuxToHLS(ctx, in, seg, pl, v, a, o);
    // Lowered whether the remux succeeded or not, because the status is kept and returned
    // afterwards; otherwise a failure would inflate every later count.
    --running;
    return st;
  }
  mutable std::atomic<int> running{0};
  mutable std::atomic<int> most{0};
  mutable std::atomic<int> remuxes{0};
};

TEST_F(StreamingTest, SimultaneousRequestsRemuxOnceAndTheBoundHolds) {
  auto counting = std::make_shared<CountingTranscoder>(NewFFmpegTranscoder(kTools));
  Manager mgr(pellix::logger::Discard(), Config{.concurrent = 2, .hls_init_time = 1, .hls_time = 1}, counting);
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(Put("h264.mp4", "f" + std::to_string(i) + ".mp4"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Three rounds over four files make twelve requests, so each file is asked for three times while
  // at most two remuxes may run.
  for (int round = 0; round < 3; ++round) {
    for (const auto& f : files) {
      // The path is captured by value, so each thread keeps its own after the loop has moved on.
      threads.emplace_back([&, f] {
        if (mgr.Manifest(pellix::Context::Background(), f)) ++ok;
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
  // Requests for one file run one after another, so the first makes the set and the other two find
  // it valid: twelve requests, four remuxes.
  EXPECT_EQ(counting->remuxes.load(), 4) << "one remux per file";
  // Only the upper bound is certain; the scheduler may never let two remuxes overlap.
  EXPECT_LE(counting->most.load(), 2);
}

TEST(SelectStreams, PicksDefaultThenLowestIndex) {
  using S = ffmpeg::MultimediaStream;
  // Builds a video stream; the last argument is the default flag, 1 for a stream marked as
  // default.
  auto v = [](std::int64_t i, std::string codec, std::int64_t def = 0) {
    return S{.index = i, .codec_name = std::move(codec), .codec_type = "video", .disposition = {def}};
  };
  auto a = [](std::int64_t i, std::string codec, std::string profile, std::int64_t def = 0) {
    return S{.index = i, .codec_name = std::move(codec), .codec_type = "audio", .profile = std::move(profile),
             .disposition = {def}};
  };
  // Neither video is marked default, so index 1 wins over 2 although it is listed later. Of the
  // audio streams, 3 is marked default and so beats the lower index 0.
  auto sel = SelectStreams({a(0, "aac", "LC"), v(2, "h264"), v(1, "h264"), a(3, "aac", "LC", 1)});
  ASSERT_THAT(sel, IsOk());
  EXPECT_EQ(sel->video, 1);
  EXPECT_EQ(sel->audio, 3);

  auto video_only = SelectStreams({v(0, "h264"), S{.index = 1, .codec_type = "subtitle"}});
  ASSERT_THAT(video_only, IsOk());
  // -1 says there is no audio stream, which is no error; the subtitle stream is passed over.
  EXPECT_EQ(video_only->audio, -1);

  // The default HEVC stream is refused even though an H.264 one follows.
  auto hevc = SelectStreams({v(0, "h264"), v(1, "hevc", 1)});
  ASSERT_FALSE(hevc);
  EXPECT_TRUE(pellix::Is(hevc.error(), ffmpeg::kErrUnsupportedVideoCodec));
  // The codec name is the same "aac" that was accepted above, so it is the profile that gets this
  // stream refused.
  auto he_aac = SelectStreams({v(0, "h264"), a(1, "aac", "HE-AAC")});
  ASSERT_FALSE(he_aac);
  EXPECT_TRUE(pellix::Is(he_aac.error(), ffmpeg::kErrUnsupportedAudioCodec));
  // With neither video nor audio there is no codec to blame, hence an error of its own.
  auto none = SelectStreams({S{.index = 0, .codec_type = "data"}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), ffmpeg::kErrUnsupportedMultimediaStreams));
}

TEST(Metadata, RoundTripsInItsFixedForm) {
  using namespace std::chrono;
  // A quarter of a second in one time and a whole second in the other cover both written forms:
  // the fraction loses its trailing zeros and becomes ".25", and a zero fraction is left out.
  const Metadata m{.orig_mod_time = sys_days(2026y / 3 / 1) + hours(7) + nanoseconds(250000000),
                   .last_access = sys_days(2026y / 3 / 2)};
  // Fixes the time zone so the expected text doesn't depend on the machine's setting; tzset makes
  // the C library read the variable again.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(EncodeMetadata(m), R"({"OrigModTime":"2026-03-01T07:00:00.25Z","LastAccess":"2026-03-02T00:00:00Z"})");
  auto back = DecodeMetadata(EncodeMetadata(m));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->orig_mod_time, m.orig_mod_time);
  EXPECT_EQ(back->last_access, m.last_access);
  // In turn: text cut short, a list where an object belongs, a number where a time belongs, and a
  // string that is no time.
  for (const char* bad : {"{", "[]", R"({"OrigModTime":5})", R"({"LastAccess":"yesterday"})"}) {
    auto r = DecodeMetadata(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(pellix::KindOf(r.error()), pellix::Kind::kInvalid) << bad;
  }
}

TEST_F(StreamingTest, PathMappingBothWays) {
  auto to = FullPathToStreamingDrivePath(data_ + "/a/v.mp4");
  ASSERT_THAT(to, IsOk());
  EXPECT_EQ(*to, SetDir("a/v.mp4"));
  auto back = StreamingDrivePathToDrivePath(*to);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, data_ + "/a/v.mp4");
  // The top of the shadow tree has nothing below it to carry over, so it maps to the service
  // directory itself.
  auto top = StreamingDrivePathToDrivePath(srv_ + "/.streaming");
  ASSERT_THAT(top, IsOk());
  EXPECT_EQ(*top, srv_);
  // ".streamingx" begins with the folder's name but is another folder, so comparing the bare
  // prefix would not do.
  EXPECT_THAT(StreamingDrivePathToDrivePath(srv_ + "/.streamingx/a").error().message(),
              HasSubstr("invalid streaming drive path"));
  EXPECT_THAT(StreamingDrivePathToDrivePath(srv_ + "/homes/a").error().message(), HasSubstr("not streaming drive path"));
}

TEST_F(StreamingTest, PoolReadyMakesTheStreamingFolder) {
  // SetUp creates the drive but not the shadow tree, so the folder found below can only come from
  // this callback.
  mgr_->OnStoragePoolReady()(pellix::Context::Background(), {});
  struct stat st {};
  ASSERT_EQ(::stat((srv_ + "/.streaming").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  mgr_->OnStoragePoolReady()(pellix::Context::Background(), {});  // again: nothing changes
}

TEST_F(StreamingTest, HousekeepingRemovesStaleSetsAndOffersValidOnesOldestFirst) {
  const std::string a = Put("h264.mp4", "a.mp4");
  const std::string b = Put("h264.mp4", "b.mp4");
  const std::string gone = Put("h264.mp4", "gone.mp4");
  const std::string edited = Put("h264.mp4", "edited.mp4");
  const std::string partial = Put("h264.mp4", "partial.mp4");
  // b is streamed before a, but the order tested below rests on the access time rewritten next,
  // not on how close together these calls ran.
  for (const auto& f : {b, a, gone, edited, partial}) ASSERT_THAT(mgr_->Manifest(pellix::Context::Background(), f), IsOk());
  // b was played before a: rewrite b's access time into the past.
  auto meta = DecodeMetadata(Read(SetDir("b.mp4") + "/.metadata"));
  ASSERT_THAT(meta, IsOk());
  meta->last_access -= std::chrono::hours(24);
  // The source time is written back as it was, so the set stays valid and only its place in the
  // order changes.
  std::ofstream(SetDir("b.mp4") + "/.metadata", std::ios::trunc) << EncodeMetadata(*meta);

  // From here each step spoils one thing: a source that is gone, a source newer than its set, a
  // set without its segment file, a loose file at the top of the tree, and a foreign file inside a
  // valid set.
  fs::remove(gone);
  fs::last_write_time(edited, fs::last_write_time(edited) + std::chrono::seconds(3));
  fs::remove(SetDir("partial.mp4") + "/media.mp4");
  std::ofstream(srv_ + "/.streaming/stray") << "x";
  std::ofstream(SetDir("a.mp4") + "/extra") << "x";

  auto keeper = mgr_->HouseKeeper({std::string(kPool)});
  auto usage = keeper->Usage();
  ASSERT_THAT(usage, IsOk());
  EXPECT_GT(usage->at(std::string(kPool)), 0);

  // Listing deletes nothing, so the same items are still there for Clean further down.
  auto listed = mgr_->CollectRetainedData({std::string(kPool)});
  ASSERT_THAT(listed, IsOk());
  auto& items = listed->at(std::string(kPool));
  std::vector<std::string> removed;
  for (const auto& i : items[cleanup::housekeeper::State::kToRemove]) removed.push_back(i.name);
  // For a.mp4 only the foreign file is due for removal; the set around it stays valid and is
  // listed as optional below.
  EXPECT_THAT(removed, ::testing::UnorderedElementsAre(SetDir("gone.mp4"), SetDir("edited.mp4"), SetDir("partial.mp4"),
                                                       srv_ + "/.streaming/stray", SetDir("a.mp4") + "/extra"));
  const auto& optional = items[cleanup::housekeeper::State::kOptional];
  ASSERT_EQ(optional.size(), 2u);
  // b comes first because its last access was put 24 hours back.
  EXPECT_EQ(optional[0].name, SetDir("b.mp4"));
  EXPECT_EQ(optional[1].name, SetDir("a.mp4"));
  EXPECT_GT(optional[0].size, 0);

  // Cleaning removes what is due and keeps the valid sets.
  auto [freed, st] = keeper->Clean();
  ASSERT_THAT(st, IsOk());
  EXPECT_GT(freed[std::string(kPool)], 0);
  EXPECT_FALSE(fs::exists(SetDir("gone.mp4")));
  EXPECT_FALSE(fs::exists(SetDir("partial.mp4")));
  EXPECT_FALSE(fs::exists(srv_ + "/.streaming/stray"));
  EXPECT_TRUE(fs::exists(SetDir("a.mp4") + "/media.mp4"));

  // Pruning under pressure takes the least recently played first.
  auto pruner = keeper->Prune(std::string(kPool));
  ASSERT_NE(pruner, nullptr);
  // One call gives up one set: b goes, and a is still there until a further call.
  auto first = pruner->Next();
  EXPECT_FALSE(first.err);
  EXPECT_FALSE(fs::exists(SetDir("b.mp4")));
  EXPECT_TRUE(fs::exists(SetDir("a.mp4")));
}

TEST_F(StreamingTest, HousekeepingSkipsASetInUse) {
  auto held = std::make_shared<HeldTranscoder>(NewFFmpegTranscoder(kTools));
  Manager mgr(pellix::logger::Discard(), Config{.concurrent = 1}, held);
  const std::string src = Put("h264.mp4", "busy.mp4");
  // The folder holds no metadata, so the request has to remux and stays in the held transcoder.
  fs::create_directories(SetDir("busy.mp4"));
  std::ofstream(SetDir("busy.mp4") + "/extra") << "x";  // would be removed were the set not in use
  std::thread t([&] { (void)mgr.Manifest(pellix::Context::Background(), src); });
  held->started.wait();
  // The remux is still held at this point, so a listing that waited for the set to become free
  // would never return.
  auto listed = mgr.CollectRetainedData({std::string(kPool)});
  // Cancelling is the only thing that ends the held remux. It comes before the assertions because
  // a failed ASSERT returns at once, and destroying a thread that has not been joined ends the
  // process.
  mgr.CancelAndLockProcessingByDrive(
      tvpath::DrivePath(tvpath::GetServicePathByStoragePoolID(kPool), tvpath::DriveType::kPersonal, "bob"), "test over");
  t.join();
  ASSERT_THAT(listed, IsOk());
  EXPECT_TRUE(listed->at(std::string(kPool))[cleanup::housekeeper::State::kToRemove].empty());
}

}  // namespace
}  // namespace tavix::streaming
