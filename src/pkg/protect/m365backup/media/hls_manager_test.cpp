/*
 * Exercises the streaming manager on real folders and sample videos: generation and reuse of a
 * set, refusals and failures, foreign cache folders, the choice of streams and the sweep. The
 * fixture gives each test a manager in its own temporary folder, with a transcoder that counts
 * calls and forwards them to the real media tools unless a test replaces the probe's answer or
 * makes the remux fail. Time is never waited out for the idle limit: tests set file times back and
 * then call the sweep.
 */
#include "pkg/protect/m365backup/media/hls_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/ffmpeg/testvideos_test.h"
#include "pellix/required.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::m365backup::media {
namespace {

namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The tests that probe or remux for real need both programs at these paths.
const ffmpeg::FFmpeg kTools{.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"};


// Content held in memory, read in small pieces.
class MemorySource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) {
    // At most 4096 bytes a call, however large the buffer, so the manager's copy has to work with
    // many short reads. At the end the remainder is 0, which is the end signal the manager
    // expects.
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{4096}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The real tools behind counters; the streams or the remux can be replaced.
class ToolsUnderTest final : public ffmpeg::Transcoder {
 public:
  pellix::Result<std::vector<ffmpeg::MultimediaStream>> MultimediaStreams(const pellix::Context& ctx,
                                                                          const ffmpeg::Input& input) const override {
    ++probes;
    // A preset answer makes the input irrelevant: the path need not even exist.
    if (streams) return *streams;
    return real_->MultimediaStreams(ctx, input);
  }
  pellix::Status RemuxToHLS(const pellix::Context& ctx, const ffmpeg::Input& input, const std::string& segment,
                            const std::string& playlist, std::int64_t video_index, std::int64_t audio_index,
                            const std::vector<ffmpeg::HlsOption>& options) const override {
    ++remuxes;
    last_video = video_index;
    last_audio = audio_index;
    // Each option is a function that changes an HlsOpt; applying them to a local one shows which
    // values the manager asked for.
    ffmpeg::HlsOpt opt;
    for (const auto& o : options) o(opt);
    last_init_time = opt.init_time;
    last_time = opt.time;
    // The call is already counted and its arguments recorded here, but the real tool is not run.
    if (remux_error) return pellix::Fail(*remux_error);
    return real_->RemuxToHLS(ctx, input, segment, playlist, video_index, audio_index, options);
  }

  std::optional<std::vector<ffmpeg::MultimediaStream>> streams;
  std::optional<pellix::Error> remux_error;
  // Mutable because the overridden methods are const, atomic because two requests may run at once.
  mutable std::atomic<int> probes{0};
  mutable std::atomic<int> remuxes{0};
  // The stream indexes start at -2, a value the manager does not pass: it uses -1 for a kind the
  // file lacks, so -2 still tells that no remux was asked for.
  mutable std::atomic<std::int64_t> last_video{-2}, last_audio{-2}, last_init_time{0}, last_time{0};

 private:
  std::shared_ptr<ffmpeg::Transcoder> real_ = ffmpeg::NewFFmpegTranscoder(kTools);
};

class HLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = std::make_shared<ToolsUnderTest>();
    // The sweep period keeps its default of 30 minutes, so the timer does not interfere with tests
    // that count removals.
    mgr_ = NewStreamingManager({.cache_dir = (tmp_ / "cache").string(), .transcoder = tools_});
  }

  pellix::Result<std::string> Manifest(std::string_view key, std::string_view video) {
    // A new source for each request, since one is used up by a single read to its end. The size of
    // 0 passed below has no effect on the copy.
    MemorySource src(ffmpeg::testing::VideoBytes(video));
    return mgr_->GetManifest(pellix::Context::Background(), key, ReadFrom(src), 0);
  }
  fs::path KeyDir(std::string_view key) const { return fs::path(mgr_->CacheDir()) / key; }
  // Sets both file times to now minus the age, cut to whole seconds, so the file may look up to a
  // second older than asked. It does not follow links, and the path must exist.
  static void SetAge(const fs::path& p, std::chrono::minutes age) {
    const auto t = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  TempDir tmp_{"hls"};
  std::shared_ptr<ToolsUnderTest> tools_;
  // Declared after tmp_, so the manager and its sweep end before the temporary folder does.
  std::unique_ptr<StreamingManager> mgr_;
  const std::string key_ = BuildCacheKey("task", "user", "item", 7);
};

TEST(BuildCacheKey, HashOfTheJoinedParts) {
  // sha256("t-u-i-7")
  EXPECT_EQ(BuildCacheKey("t", "u", "i", 7), "7eeecaddb02c0fa460f0a6cc4952de4998b37a111ec95bba223c2ed6322631cb");
  // The item part takes the form used for a mail attachment, with a hyphen of its own.
  EXPECT_EQ(BuildCacheKey("6f1e3c2a-0000-4000-8000-000000000001", "u1", "m1-a1", 3),
            "d528a2b479971430849c02deaa7a7edff7e06d26b7beaa80c3aaeee645890d26");
  EXPECT_NE(BuildCacheKey("t", "u", "i", 7), BuildCacheKey("t", "u", "i", 8));
}

TEST(DefaultCacheDir, FollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // Copied before the first setenv, which may invalidate the text behind getenv's pointer;
  // afterwards old only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(DefaultCacheDir(), "/var/tmp/x/m365-hls-cache");
  ::setenv("TMPDIR", "", 1);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(DefaultCacheDir(), "/tmp/m365-hls-cache");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

TEST_F(HLSTest, AManagerWithoutTheMediaToolIsRefusedByName) {
  try {
    auto refused = NewStreamingManager({.cache_dir = (tmp_ / "no-tool").string()});
    ADD_FAILURE() << "built without a transcoder";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_NE(std::string(e.what()).find("media::StreamingOptions.transcoder is required"), std::string::npos) << e.what();
  }
  // The options are checked before the constructor runs, so the refusal leaves no folder behind.
  EXPECT_FALSE(fs::exists(tmp_ / "no-tool"));
}

TEST_F(HLSTest, ConstructionMakesAPrivateCacheFolder) {
  struct stat st {};
  ASSERT_EQ(::stat(mgr_->CacheDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The full mode is compared, so the result must not depend on the umask of the test run.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(HLSTest, ManifestGeneratesOnceAndReusesTheSet) {
  auto playlist = Manifest(key_, "h264-aac.mp4");
  ASSERT_THAT(playlist, IsOk());
  EXPECT_EQ(*playlist, (KeyDir(key_) / "vod.m3u8").string());
  EXPECT_TRUE(fs::exists(KeyDir(key_) / "media.mp4"));
  EXPECT_FALSE(fs::exists(KeyDir(key_) / ".access"));  // a generation writes no marker
  for (const auto& e : fs::directory_iterator(KeyDir(key_))) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("src-")));  // the copy is gone
  }
  EXPECT_EQ(tools_->remuxes.load(), 1);
  // The sample holds its video as stream 0 and its audio as stream 1.
  EXPECT_EQ(tools_->last_video.load(), 0);
  EXPECT_EQ(tools_->last_audio.load(), 1);
  EXPECT_EQ(tools_->last_init_time.load(), 2);
  EXPECT_EQ(tools_->last_time.load(), 10);

  // The second request brings a full source again, but a set that is complete is returned without
  // reading it.
  auto again = Manifest(key_, "h264-aac.mp4");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *playlist);
  EXPECT_EQ(tools_->remuxes.load(), 1);
  EXPECT_TRUE(fs::exists(KeyDir(key_) / ".access"));  // a hit marks the access

  auto media = mgr_->GetMediaPath(key_);
  ASSERT_THAT(media, IsOk());
  EXPECT_EQ(*media, (KeyDir(key_) / "media.mp4").string());
}

TEST_F(HLSTest, SimultaneousRequestsRunOneGeneration) {
  // The placeholder errors would show up below if a thread had not run. Each thread writes only
  // its own slot, so the vector needs no lock.
  std::vector<pellix::Result<std::string>> got(2, pellix::Fail(pellix::Error("not run")));
  {
    std::jthread a([&] { got[0] = Manifest(key_, "h264-aac.mp4"); });
    std::jthread b([&] { got[1] = Manifest(key_, "h264-aac.mp4"); });
  }
  // Both threads were joined at the end of the block above, so the results can be read.
  ASSERT_THAT(got[0], IsOk());
  ASSERT_THAT(got[1], IsOk());
  EXPECT_EQ(*got[0], *got[1]);
  // In either order the later request finds the finished set: it waits on the key's lock or
  // arrives after the generation.
  EXPECT_EQ(tools_->remuxes.load(), 1);
}

TEST_F(HLSTest, AHalfSetIsGeneratedAgain) {
  for (const char* missing : {"media.mp4", "vod.m3u8"}) {
    // In the second round this request is a hit on the set the first round left, so the count is
    // taken after it: 1 before and 2 after the first removal, then 2 and 3.
    ASSERT_THAT(Manifest(key_, "h264-aac.mp4"), IsOk());
    const int before = tools_->remuxes.load();
    fs::remove(KeyDir(key_) / missing);
    ASSERT_THAT(Manifest(key_, "h264-aac.mp4"), IsOk()) << missing;
    EXPECT_EQ(tools_->remuxes.load(), before + 1) << missing;
    EXPECT_TRUE(fs::exists(KeyDir(key_) / missing));
  }
}

TEST_F(HLSTest, AudioOnlyIsRemuxedWithoutVideo) {
  auto playlist = Manifest(key_, "aac.m4a");
  ASSERT_THAT(playlist, IsOk());
  // -1 tells the remux that there is no video to carry; the only stream, number 0, is the audio.
  EXPECT_EQ(tools_->last_video.load(), -1);
  EXPECT_EQ(tools_->last_audio.load(), 0);
}

TEST_F(HLSTest, MediaBeforeManifestIsNotReady) {
  EXPECT_THAT(mgr_->GetMediaPath(key_), ErrorIs(kErrHLSNotReady));
  // Asking for the media file must not create the key's folder.
  EXPECT_FALSE(fs::exists(KeyDir(key_)));
}

TEST_F(HLSTest, KeysThatNameOtherFoldersAreRefused) {
  // In turn: a path that climbs out, an empty key, the right length in upper case, one character
  // short, and the right length with a slash in it.
  for (std::string bad : {std::string("../../etc"), std::string(""), std::string(64, 'A'), std::string(63, 'a'),
                          std::string(63, 'a') + "/"}) {
    EXPECT_THAT(Manifest(bad, "h264-aac.mp4"), ErrorIs(kErrInvalidCacheKey)) << bad;
    EXPECT_THAT(mgr_->GetMediaPath(bad), ErrorIs(kErrInvalidCacheKey)) << bad;
  }
  // The refusal comes before the source is copied or probed.
  EXPECT_EQ(tools_->probes.load(), 0);
}

TEST_F(HLSTest, RefusedFileLeavesNothingBehind) {
  auto got = Manifest(key_, "hevc.mp4");
  ASSERT_THAT(got, ErrorIs(kErrHLSNotSupported));
  EXPECT_THAT(got, ErrorIs(ffmpeg::kErrUnsupportedVideoCodec));
  EXPECT_EQ(got.error().message(), "HLS streaming not supported for this file: unsupported video codec");
  // The folder existed during the check, because the copy is written into it; the refusal removes
  // it again.
  EXPECT_FALSE(fs::exists(KeyDir(key_)));
  EXPECT_EQ(tools_->remuxes.load(), 0);
}

TEST_F(HLSTest, FailedRemuxRemovesTheKeyFolder) {
  tools_->remux_error = pellix::Error("disk full");
  auto got = Manifest(key_, "h264-aac.mp4");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to generate HLS: disk full");
  // Without the removal, output of a broken remux could be mistaken for a finished set.
  EXPECT_FALSE(fs::exists(KeyDir(key_)));
  tools_->remux_error.reset();
  ASSERT_THAT(Manifest(key_, "h264-aac.mp4"), IsOk());  // the next request generates again
}

TEST_F(HLSTest, ACancelledRequestStopsTheRemux) {
  tools_->streams = std::vector<ffmpeg::MultimediaStream>{
      {.index = 0, .codec_name = "h264", .codec_type = "video"}};  // the probe passes; the remux sees the end
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  MemorySource src(ffmpeg::testing::VideoBytes("h264-aac.mp4"));
  // The context goes to the probe and the remux, not to the source, so the copy still completes.
  // With the probe answered from memory, the remux is the first step to notice the cancellation,
  // which the message confirms.
  auto got = mgr_->GetManifest(ctx, key_, ReadFrom(src), 0);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("failed to generate HLS: "));
  EXPECT_FALSE(fs::exists(KeyDir(key_)));
}

TEST_F(HLSTest, TwoVersionsOfAnItemGetTwoStreamSets) {
  const auto v1 = BuildCacheKey("task", "user", "item", 1);
  const auto v2 = BuildCacheKey("task", "user", "item", 2);
  auto p1 = Manifest(v1, "aac.m4a");
  auto p2 = Manifest(v2, "aac.m4a");
  ASSERT_THAT(p1, IsOk());
  ASSERT_THAT(p2, IsOk());
  EXPECT_NE(*p1, *p2);
  // A new version of an item never meets the old one's files: the version is part of the hashed
  // text, so it gets a folder and a remux of its own.
  EXPECT_EQ(tools_->remuxes.load(), 2);
}

TEST_F(HLSTest, FailedCopyRemovesTheTemporaryFile) {
  int calls = 0;
  auto broken = [&](std::span<std::byte> buf) -> pellix::Result<std::size_t> {
    // Two reads of 100 bytes succeed and the third fails, so a partly written copy exists when the
    // request gives up.
    if (++calls > 2) return pellix::Fail(pellix::Error("connection reset"));
    std::memset(buf.data(), 'x', 100);
    return std::size_t{100};
  };
  auto got = mgr_->GetManifest(pellix::Context::Background(), key_, broken, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to write source file: connection reset");
  ASSERT_TRUE(fs::is_directory(KeyDir(key_)));  // left, empty, for the sweep
  // A failed copy ends before the steps that remove the whole folder; only the temporary file is
  // taken away.
  EXPECT_TRUE(fs::is_empty(KeyDir(key_)));
  EXPECT_EQ(tools_->probes.load(), 0);
}

TEST_F(HLSTest, ACacheFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const fs::path planted = tmp_ / "planted";
  fs::create_directories(planted);
  // Any user id other than our own would do; the refusal rests on the owner alone.
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  auto mgr = NewStreamingManager({.cache_dir = planted.string(), .transcoder = tools_});
  auto src = MemorySource(ffmpeg::testing::VideoBytes("h264-aac.mp4"));
  auto got = mgr->GetManifest(pellix::Context::Background(), key_, ReadFrom(src), 0);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("failed to create HLS directory: "));
  EXPECT_THAT(got.error().message(), HasSubstr("owned by another user"));
  EXPECT_TRUE(fs::is_empty(planted));

  const fs::path link = tmp_ / "link";
  fs::create_directory_symlink(tmp_ / "elsewhere", link);
  fs::create_directories(tmp_ / "elsewhere");
  auto via_link = NewStreamingManager({.cache_dir = link.string(), .transcoder = tools_});
  auto src2 = MemorySource(ffmpeg::testing::VideoBytes("h264-aac.mp4"));
  // The link leads to a folder of our own, so only its being a link can cause the refusal.
  EXPECT_FALSE(via_link->GetManifest(pellix::Context::Background(), key_, ReadFrom(src2), 0));
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

// Stream sets found in a cache folder that another user made are not ours: they are never
// served (their files could lead anywhere) nor swept (the folder could be swapped for a
// link while the sweep removes).
TEST_F(HLSTest, SetsInAFolderOfAnotherUserAreNeitherServedNorSwept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const fs::path planted = tmp_ / "planted";
  const fs::path set = planted / key_;
  fs::create_directories(set);
  std::ofstream(set / "vod.m3u8") << "#EXTM3U";
  // The link leads to an existing file, so the set looks complete to a plain existence check, and
  // only the test of the cache folder can keep it from being served.
  fs::create_symlink("/etc/passwd", set / "media.mp4");
  // Ten hours is far past the idle limit: in a folder of ours this set would be swept.
  SetAge(set, 600min);
  // Only the outer folder changes hands. The set inside still belongs to us, so the result hangs
  // on the owner of the cache folder.
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  auto mgr = NewStreamingManager({.cache_dir = planted.string(), .transcoder = tools_});

  auto src = MemorySource(ffmpeg::testing::VideoBytes("h264-aac.mp4"));
  auto got = mgr->GetManifest(pellix::Context::Background(), key_, ReadFrom(src), 0);
  ASSERT_FALSE(got) << *got;
  EXPECT_THAT(got.error().message(), HasSubstr("owned by another user"));
  EXPECT_THAT(mgr->GetMediaPath(key_), ErrorIs(kErrHLSNotReady));
  EXPECT_EQ(mgr->CleanupOldEntries(), 0u);
  EXPECT_TRUE(fs::exists(set / "vod.m3u8"));
  // A marker here would mean that one of the calls had written into the foreign folder.
  EXPECT_FALSE(fs::exists(set / ".access"));
}

// ---- the stream check ----------------------------------------------------------------------

ffmpeg::MultimediaStream S(std::int64_t index, std::string type, std::string codec, std::string profile = "",
                           std::int64_t def = 0) {
  // The type comes before the codec in the arguments, the other way round in the structure. A def
  // of 1 marks the stream as the default of its kind.
  return {.index = index, .codec_name = std::move(codec), .codec_type = std::move(type), .profile = std::move(profile),
          .disposition = {.default_ = def}};
}

TEST_F(HLSTest, StreamCheck) {
  struct Case {
    std::string name;
    std::vector<ffmpeg::MultimediaStream> streams;
    std::int64_t video = -1, audio = -1;
    std::string error;  // empty: supported
  };
  // A default stream wins over a lower index (0 and 1, with 1 the default, gives 1); without a
  // default the lower index wins whatever the list order (3 then 1 gives 1). The pick comes before
  // the codec check: an mjpeg cover or an hevc video refuses the whole file, even though its audio
  // alone could be carried.
  const std::vector<Case> cases{
      {"h264 high + aac LC", {S(0, "video", "h264", "High"), S(1, "audio", "aac", "LC")}, 0, 1, ""},
      {"video only", {S(0, "video", "h264", "Main")}, 0, -1, ""},
      {"audio only", {S(0, "audio", "aac", "LC")}, -1, 0, ""},
      {"second video is default", {S(0, "video", "h264"), S(1, "video", "h264", "", 1), S(2, "audio", "aac", "LC")}, 1,
       2, ""},
      {"no defaults: lower index", {S(3, "video", "h264"), S(1, "video", "h264"), S(2, "audio", "aac", "LC")}, 1, 2,
       ""},
      {"cover art counts as video", {S(0, "audio", "aac", "LC"), S(1, "video", "mjpeg")}, -1, -1,
       "HLS streaming not supported for this file: unsupported video codec"},
      {"he-aac", {S(0, "video", "h264"), S(1, "audio", "aac", "HE-AAC")}, -1, -1,
       "HLS streaming not supported for this file: unsupported audio codec"},
      {"hevc with good audio", {S(0, "video", "hevc"), S(1, "audio", "aac", "LC")}, -1, -1,
       "HLS streaming not supported for this file: unsupported video codec"},
      {"mp3", {S(0, "audio", "mp3")}, -1, -1, "HLS streaming not supported for this file: unsupported audio codec"},
      {"subtitles only", {S(0, "subtitle", "mov_text"), S(1, "data", "")}, -1, -1,
       "HLS streaming not supported for this file"},
  };
  for (const auto& c : cases) {
    tools_->streams = c.streams;
    // The path is never opened, because the probe's answer is preset.
    auto got = mgr_->IsHLSSupported(pellix::Context::Background(), "/nonexistent");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(got->video, c.video) << c.name;
      EXPECT_EQ(got->audio, c.audio) << c.name;
    } else {
      ASSERT_THAT(got, ErrorIs(kErrHLSNotSupported)) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(HLSTest, AFileWithoutStreamsIsAProbeFailure) {
  const fs::path empty = tmp_ / "empty.mp4";
  std::ofstream(empty) << "not a video at all";
  auto got = mgr_->IsHLSSupported(pellix::Context::Background(), empty.string());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("failed to probe media streams: "));
  // A file that cannot be probed must stay distinct from one whose streams were read and refused.
  EXPECT_FALSE(pellix::Is(got.error(), kErrHLSNotSupported));
}

// ---- the sweep -----------------------------------------------------------------------------

TEST_F(HLSTest, SweepRemovesSetsIdleForMoreThanAnHour) {
  const fs::path cache = mgr_->CacheDir();
  auto entry = [&](const char* name, std::optional<std::chrono::minutes> marker, std::chrono::minutes dir_age) {
    fs::create_directories(cache / name);
    std::ofstream(cache / name / "media.mp4") << "x";
    if (marker) {
      std::ofstream(cache / name / ".access").close();
      SetAge(cache / name / ".access", *marker);
    }
    // The folder's time is set last, since creating the files inside it has just renewed it.
    SetAge(cache / name, dir_age);
  };
  // The first two entries show that the marker outweighs the folder in both directions: a
  // 59-minute marker saves a folder 300 minutes old, and a 61-minute marker condemns a new one.
  // The other two have no marker and are judged by the folder's time.
  entry("fresh-marker", 59min, 300min);
  entry("old-marker", 61min, 0min);
  entry("no-marker-old", std::nullopt, 61min);
  entry("no-marker-fresh", std::nullopt, 10min);
  // Old enough to be swept, but the sweep touches directories only.
  std::ofstream(cache / "plain-file") << "ignored";
  SetAge(cache / "plain-file", 600min);

  EXPECT_EQ(mgr_->CleanupOldEntries(), 2u);
  EXPECT_TRUE(fs::exists(cache / "fresh-marker"));
  EXPECT_FALSE(fs::exists(cache / "old-marker"));
  EXPECT_FALSE(fs::exists(cache / "no-marker-old"));
  EXPECT_TRUE(fs::exists(cache / "no-marker-fresh"));
  EXPECT_TRUE(fs::exists(cache / "plain-file"));
}

TEST_F(HLSTest, AccessKeepsASetAlive) {
  ASSERT_THAT(Manifest(key_, "h264-aac.mp4"), IsOk());
  // Creates the marker, which the generation did not; the ageing below needs it to exist.
  ASSERT_THAT(mgr_->GetMediaPath(key_), IsOk());
  SetAge(KeyDir(key_) / ".access", 90min);
  // At 90 minutes the set would be swept; this request renews the marker just in time, so the next
  // sweep removes nothing.
  ASSERT_THAT(mgr_->GetMediaPath(key_), IsOk());  // refreshes the marker
  EXPECT_EQ(mgr_->CleanupOldEntries(), 0u);
  SetAge(KeyDir(key_) / ".access", 61min);
  EXPECT_EQ(mgr_->CleanupOldEntries(), 1u);
  EXPECT_THAT(mgr_->GetMediaPath(key_), ErrorIs(kErrHLSNotReady));
  ASSERT_THAT(Manifest(key_, "h264-aac.mp4"), IsOk());  // swept sets are generated again
  EXPECT_EQ(tools_->remuxes.load(), 2);
}

TEST_F(HLSTest, TheBackgroundTaskSweepsEveryPeriodAndStopsAtClose) {
  auto mgr = NewStreamingManager(
      {.cache_dir = (tmp_ / "swept").string(), .transcoder = tools_, .sweep_period = 5ms});
  const fs::path old = fs::path(mgr->CacheDir()) / "old";
  fs::create_directories(old);
  // Until this line the folder counts as new, so a sweep that runs in between leaves it alone; at
  // 120 minutes the next one takes it.
  SetAge(old, 120min);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !fs::exists(old); }));
  mgr->Close();
  fs::create_directories(old);
  SetAge(old, 120min);
  // The count of 1 also proves that the timer has stopped: a sweep in the background could have
  // taken the folder first and left 0.
  EXPECT_EQ(mgr->CleanupOldEntries(), 1u);  // a closed manager still sweeps when asked
}

TEST_F(HLSTest, SweepOfAMissingCacheFolderDoesNothing) {
  // No folder can be made under /proc, not even by root, so construction logs the failure and goes
  // on with a path that does not exist.
  auto mgr = NewStreamingManager({.cache_dir = "/proc/nonexistent/cache", .transcoder = tools_});
  EXPECT_EQ(mgr->CleanupOldEntries(), 0u);
  mgr->Close();
  mgr->Close();  // a second close does nothing
}

}  // namespace
}  // namespace tavix::m365backup::media
