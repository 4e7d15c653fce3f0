#include "pkg/ffmpeg/ffmpeg.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pellix/process/process.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::ffmpeg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::Context;
using pellix::testing::ErrorIs;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// What every command line holds before its input, so a file cannot name another one.
const Args kGuard = {"-protocol_whitelist", "file,pipe", "-format_whitelist",
                     "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts", "-i"};
// The guard ends in "-i", so the input has to be pushed straight after it. Whatever is in the tail
// then counts as output options, since ffmpeg applies options to the next file named.
Args Guarded(const std::string& input, Args tail) {
  Args a = kGuard;
  a.push_back(input);
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

const FFmpeg kTools{.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"};

// A 3-second 160x120 H.264 video with AAC sound, made by the real transcoder.
std::string MakeVideo(const fs::path& dir, std::string name = "clip.mp4", int seconds = 3) {
  const std::string out = (dir / name).string();
  // Both sources are generated by lavfi, so no sample file is needed. "-shortest" ends the output
  // with the shorter of the two, and "yuv420p" keeps the H.264 in a common profile.
  auto run = pellix::process::RunCombined(
      Context::Background(),
      pellix::process::Command{.name = "/usr/bin/ffmpeg",
                               .args = {"-loglevel", "error", "-f", "lavfi", "-i",
                                        fmt::format("testsrc=size=160x120:rate=10:duration={}", seconds), "-f", "lavfi",
                                        "-i", fmt::format("sine=frequency=440:duration={}", seconds), "-c:v", "libx264",
                                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out}});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
  // returns a string. The streamed error is evaluated only when the check fails.
  EXPECT_TRUE(run) << run.error().message();
  return out;
}

void WriteFile(const fs::path& p, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // The temporary stream is flushed and closed at the end of this statement. A script written here
  // can therefore be executed right away; Linux refuses to run a file that is still open for
  // writing.
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

TEST(FFmpegArgs, RemuxSelectsStreamsAndSegmentTimes) {
  // The playlist comes last because it is the output file; the segment file is only an option's
  // value. "single_file" with "fmp4" puts all fragments into that one segment file, and list size
  // 0 keeps every entry in the playlist.
  const Args hls_tail_2_10 = {"-hls_flags", "single_file", "-hls_segment_type", "fmp4", "-hls_playlist_type", "vod",
                              "-hls_list_size", "0", "-hls_init_time", "2", "-hls_time", "10",
                              "-hls_segment_filename", "/c/media.mp4", "-loglevel", "fatal", "/c/vod.m3u8"};
  // Takes both lists by value, so the shared tail is unchanged and can be reused by the next case.
  auto with = [](Args head, Args tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  Args tail_1_6 = hls_tail_2_10;
  // Positions in the flat list: 8 is "-hls_init_time" with its value at 9, 10 is "-hls_time" with
  // its value at 11. Adding an option ahead of them shifts both indexes.
  tail_1_6[9] = "1";
  tail_1_6[11] = "6";
  // An index of -1 leaves out that kind's "-map" and codec options. The bitstream filter
  // "aac_adtstoasc" goes with the audio only, and with no stream selected the HLS options follow
  // the input directly.
  struct Case {
    std::string name;
    std::int64_t video, audio;
    std::vector<HlsOption> opts;
    Args want;
  } cases[] = {
      {"video only", 0, -1, {}, with(Guarded("/v.mp4", {"-map", "0:0", "-c:v", "copy"}), hls_tail_2_10)},
      {"video and audio", 0, 1, {},
       with(Guarded("/v.mp4", {"-map", "0:0", "-c:v", "copy", "-map", "0:1", "-c:a", "copy", "-bsf:a", "aac_adtstoasc"}),
            hls_tail_2_10)},
      {"audio only", -1, 2, {}, with(Guarded("/v.mp4", {"-map", "0:2", "-c:a", "copy", "-bsf:a", "aac_adtstoasc"}), hls_tail_2_10)},
      {"no stream selected", -1, -1, {}, with(Guarded("/v.mp4", {}), hls_tail_2_10)},
      {"options", 0, -1, {WithHLSInitTime(1), WithHLSTime(6)}, with(Guarded("/v.mp4", {"-map", "0:0", "-c:v", "copy"}), tail_1_6)},
      {"the last option wins", 0, -1, {WithHLSTime(3), WithHLSInitTime(1), WithHLSTime(6)},
       with(Guarded("/v.mp4", {"-map", "0:0", "-c:v", "copy"}), tail_1_6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FFmpeg::RemuxArgs("/v.mp4", "/c/media.mp4", "/c/vod.m3u8", c.video, c.audio, c.opts), c.want);
  }
}

TEST(FFmpegArgs, FrameSeeksOnlyForwardAndScalesDownInsideTheBox) {
  // Each side is capped by the source's own size, so nothing is enlarged: 160x120 stays as it is.
  // For 1920x1080 the box is 480x960, and "decrease" shrinks the height to keep the shape, giving
  // 480x270.
  const Args tail = Guarded("/v.mp4", {"-y", "-pix_fmt", "rgba", "-frames:v", "1", "-c:v", "tiff", "-vf",
                                       "scale=w='min(480,iw)':h='min(960,ih)':force_original_aspect_ratio=decrease",
                                       "-an", "-f", "image2", "-"});
  EXPECT_EQ(FFmpeg::FrameArgs("/v.mp4", 480, 960, 0), tail);
  EXPECT_EQ(FFmpeg::FrameArgs("/v.mp4", 480, 960, -3), tail);
  // "-ss" stands before "-i", which makes it an input option: ffmpeg jumps near the position
  // instead of decoding and dropping everything before it.
  Args seek = {"-ss", "7"};
  seek.insert(seek.end(), tail.begin(), tail.end());
  EXPECT_EQ(FFmpeg::FrameArgs("/v.mp4", 480, 960, 7), seek);
}

TEST(FFmpegArgs, ProbeCommandLines) {
  EXPECT_EQ(FFmpeg::StreamsArgs("/v.mp4"),
            Guarded("/v.mp4", {"-show_entries", "stream=index,codec_type,codec_name,profile:disposition", "-loglevel",
                               "quiet", "-print_format", "json"}));
  // Without wrappers and keys the probe prints the bare number and a line feed, which is the form
  // ParseDuration accepts.
  EXPECT_EQ(FFmpeg::DurationArgs("/v.mp4"),
            Guarded("/v.mp4", {"-v", "quiet", "-show_entries", "format=duration", "-hide_banner", "-of",
                               "default=noprint_wrappers=1:nokey=1"}));
}

// A name that is not absolute could be read as one of the tools' protocols.
TEST(FFmpegInput, NamesTheToolReads) {
  // A leading slash rules out both an option and a protocol prefix, so an absolute path passes
  // unchanged. The relative names below would otherwise be taken for the concat protocol and for
  // the overwrite flag.
  EXPECT_EQ(Input("/pool/a.mp4").Arg(), "/pool/a.mp4");
  EXPECT_EQ(Input("concat:/etc/passwd|x").Arg(), "file:concat:/etc/passwd|x");
  EXPECT_EQ(Input("-y").Arg(), "file:-y");
  // The parent's number, 17, does not appear: the child sees the descriptor as 3 whatever it was
  // here. Only text is built, so 17 need not be open.
  EXPECT_EQ(Input::Fd(17).Arg(), "/proc/self/fd/3");
}

TEST(FFmpegParse, Duration) {
  // The refused inputs cover text left over after the number, a leading space, hexadecimal, and
  // values such as "inf" and "1e300" that no 64-bit integer can hold. An empty output and a lone
  // line feed fail alike, since nothing is left to parse.
  struct Case {
    std::string out;
    std::int64_t want;  // -1: fails
  } cases[] = {
      {"5.000000\n", 5}, {"0.4\n", 0}, {"12.96\n", 12}, {"12.96", 12}, {"N/A\n", -1}, {"\n", -1}, {"", -1},
      {"7.5\r\n", -1},   // only the line feed is removed
      {"7.5\n\n", -1},   // only one
      {" 7\n", -1},      {"0x10\n", -1}, {"inf\n", -1}, {"1e300\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = ParseDuration(c.out);
    if (c.want < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FFmpegParse, StreamsKeepTheProbesOrderAndIgnoreOtherMembers) {
  // Index 1 is listed before index 0 on purpose, so a parser that sorted by index would fail here.
  // The second stream has no "profile", which must not make the parse fail.
  auto got = ParseStreams(R"({"programs":[],"streams":[
      {"index":1,"codec_name":"aac","codec_type":"audio","profile":"LC","disposition":{"default":1,"dub":0},"x":2},
      {"index":0,"codec_name":"h264","codec_type":"video","disposition":{"default":0}}]})");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].index, 1);
  EXPECT_EQ((*got)[0].codec_name, "aac");
  EXPECT_EQ((*got)[0].codec_type, "audio");
  EXPECT_EQ((*got)[0].profile, "LC");
  EXPECT_EQ((*got)[0].disposition.default_, 1);
  EXPECT_EQ((*got)[1].index, 0);
  EXPECT_EQ((*got)[1].codec_name, "h264");
  EXPECT_EQ((*got)[1].disposition.default_, 0);

  // An empty, a missing and a null list all mean a file without streams, and give the same member
  // of the unsupported family.
  for (const char* none : {R"({"streams":[]})", R"({})", R"({"streams":null})"}) {
    SCOPED_TRACE(none);
    auto empty = ParseStreams(none);
    ASSERT_THAT(empty, ErrorIs(kErrUnsupportedMultimediaStreams));
    EXPECT_EQ(empty.error().message(), "unsupported multimedia streams");
    EXPECT_TRUE(IsUnsupported(empty.error()));
  }
  // Malformed output is a different matter: broken JSON, a wrong outer type or a string where a
  // number belongs must stay outside the family, or a caller would report a probe problem as an
  // unsupported file.
  for (const char* bad : {"", "not json", "[]", R"({"streams":{}})", R"({"streams":[1]})", R"({"streams":[{"index":"0"}]})"}) {
    SCOPED_TRACE(bad);
    auto r = ParseStreams(bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(IsUnsupported(r.error()));
  }
}

TEST(FFmpegErrors, TheFamilyTellsApart) {
  EXPECT_TRUE(IsUnsupported(pellix::Wrap(pellix::Error(kErrUnsupportedVideoCodec), "select")));
  EXPECT_TRUE(IsUnsupported(pellix::Error(kErrUnsupportedAudioCodec)));
  EXPECT_FALSE(IsUnsupported(pellix::Error("unsupported")));  // a text is no identity
  EXPECT_EQ(pellix::Error(kErrUnsupportedVideoCodec).message(), "unsupported video codec");
  EXPECT_EQ(pellix::Error(kErrUnsupportedAudioCodec).message(), "unsupported audio codec");
}

class FFmpegTools : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one gets its own folder object.
  TempDir tmp{"ffmpeg"};
};

TEST_F(FFmpegTools, ProbeRemuxAndFrameOfARealVideoReadThroughADescriptor) {
  const std::string video = MakeVideo(tmp.path());
  // With O_CLOEXEC the child does not inherit this number by accident; it gets the file only as
  // the descriptor 3 that the wrapper sets up.
  const int fd = ::open(video.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Input keeps just the number, so the descriptor has to stay open until the last call that uses
  // it, the frame extraction below.
  const auto in = Input::Fd(fd);

  auto streams = kTools.MultimediaStreams(Context::Background(), in);
  ASSERT_TRUE(streams) << streams.error().message();
  ASSERT_EQ(streams->size(), 2u);
  EXPECT_EQ((*streams)[0].codec_type, "video");
  EXPECT_EQ((*streams)[0].codec_name, "h264");
  EXPECT_EQ((*streams)[1].codec_type, "audio");
  EXPECT_EQ((*streams)[1].codec_name, "aac");
  EXPECT_EQ((*streams)[1].profile, "LC");

  auto duration = kTools.VideoDuration(Context::Background(), in);
  ASSERT_TRUE(duration) << duration.error().message();
  EXPECT_EQ(*duration, 3);

  const std::string seg = (tmp.path() / "media.mp4").string(), playlist = (tmp.path() / "vod.m3u8").string();
  // Only the later segments' length is set; the first keeps its default of 2 seconds. The byte
  // ranges checked below show that the segments share one file.
  ASSERT_TRUE(kTools.RemuxToHLS(Context::Background(), in, seg, playlist, 0, 1, {WithHLSTime(1)}));
  const std::string m3u8 = ReadFile(playlist);
  EXPECT_THAT(m3u8, HasSubstr("#EXT-X-PLAYLIST-TYPE:VOD"));
  EXPECT_THAT(m3u8, HasSubstr("#EXT-X-BYTERANGE"));
  EXPECT_THAT(m3u8, HasSubstr("media.mp4"));
  EXPECT_GT(fs::file_size(seg), 1000u);

  const fs::path frame = tmp.path() / "frame.tiff";
  const int out = ::open(frame.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // The 160x120 source fits the 80x80 box as 80x60, and second 1 lies within the 3-second clip.
  // The result is checked after both descriptors are closed.
  auto st = kTools.GenerateVideoThumbnailPipe(Context::Background(), in, 80, 80, 1, out);
  ::close(out);
  ::close(fd);
  ASSERT_TRUE(st) << st.error().message();
  const std::string tiff = ReadFile(frame);
  ASSERT_GE(tiff.size(), 4u);
  // The explicit length 4 keeps the zero byte, at which a string built from the bare literal would
  // stop.
  EXPECT_EQ(tiff.substr(0, 4), std::string("II*\0", 4));  // a little-endian TIFF
}

// A ".mp4" that is a playlist naming another file by its absolute path: the tools refuse it
// before they read that file, and for the probe it is an unsupported file.
TEST_F(FFmpegTools, APlaylistInDisguiseIsRefusedByEveryCall) {
  // The file the playlist names is a real, playable video, so a refusal cannot come from a missing
  // or broken target.
  const std::string other = MakeVideo(tmp.path(), "someone-elses.mp4");
  const fs::path disguised = tmp.path() / "holiday.mp4";
  WriteFile(disguised, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:3,\n" + other + "\n#EXT-X-ENDLIST\n");
  const int fd = ::open(disguised.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string name;
    Input in;
  } cases[] = {{"descriptor", Input::Fd(fd)}, {"path", Input(disguised.string())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = kTools.MultimediaStreams(Context::Background(), c.in);
    ASSERT_FALSE(streams);
    EXPECT_TRUE(IsUnsupported(streams.error())) << streams.error().message();
    EXPECT_FALSE(kTools.VideoDuration(Context::Background(), c.in));
    // The case name goes into each output name, so the second round does not meet the first one's
    // files; O_EXCL below would fail on them.
    const std::string seg = (tmp.path() / (c.name + "-media.mp4")).string();
    EXPECT_FALSE(kTools.RemuxToHLS(Context::Background(), c.in, seg, (tmp.path() / (c.name + ".m3u8")).string(), 0, -1));
    // The segment may be absent or empty, but no media from the other video may have reached it.
    EXPECT_FALSE(fs::exists(seg) && fs::file_size(seg) > 0);
    const fs::path frame = tmp.path() / (c.name + ".tiff");
    const int out = ::open(frame.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    EXPECT_FALSE(kTools.GenerateVideoThumbnailPipe(Context::Background(), c.in, 80, 80, 0, out));
    ::close(out);
    EXPECT_EQ(fs::file_size(frame), 0u);
  }
  ::close(fd);
  // Each container on the list is still read.
  for (const char* name : {"ok.mp4", "ok.mkv", "ok.webm", "ok.avi", "ok.ts", "ok.mov"}) {
    SCOPED_TRACE(name);
    const std::string v = (tmp.path() / name).string();
    // WebM takes VP8, VP9 or AV1 video and refuses MPEG-4, so that one container needs its own
    // encoder.
    const bool webm = std::string_view(name).ends_with(".webm");
    auto made = pellix::process::RunCombined(
        Context::Background(),
        pellix::process::Command{.name = "/usr/bin/ffmpeg",
                                 .args = {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1",
                                          "-c:v", webm ? "libvpx" : "mpeg4", v}});
    ASSERT_TRUE(made) << made.error().message();
    auto streams = kTools.MultimediaStreams(Context::Background(), v);
    EXPECT_TRUE(streams) << streams.error().message();
  }
}

TEST_F(FFmpegTools, ABrokenInputIsAToolFailureThatKeepsItsOutput) {
  WriteFile(tmp.path() / "broken.mp4", "this is not a video");
  const FFmpeg tools = kTools;
  // Duration reports the tool failure itself, where the stream listing would turn the same refusal
  // into the unsupported family.
  auto dur = tools.VideoDuration(Context::Background(), (tmp.path() / "broken.mp4").string());
  ASSERT_THAT(dur, ErrorIs(kErrToolFailed));
  EXPECT_TRUE(pellix::Is(dur.error(), pellix::process::kExitFailure));
  EXPECT_THAT(dur.error().message(), StartsWith("ffmpeg output: "));
  EXPECT_THAT(dur.error().message(), HasSubstr(", exit: exit status 1"));

  const int out = ::open((tmp.path() / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  auto frame = tools.GenerateVideoThumbnailPipe(Context::Background(), (tmp.path() / "broken.mp4").string(), 10, 10, 0, out);
  ::close(out);
  ASSERT_THAT(frame, ErrorIs(kErrToolFailed));
  // The frame extraction reports the transcoder's own words from its standard error.
  EXPECT_THAT(frame.error().message(), HasSubstr("Invalid data"));
}

TEST_F(FFmpegTools, AMissingProgramIsTheStartFailureUnwrapped) {
  // Nothing creates this path, so the child cannot start. With no output and no exit status there
  // is no tool failure to report, and callers can tell a bad configuration from a bad input.
  const FFmpeg tools{.ffmpeg = (tmp.path() / "nope").string(), .ffprobe = (tmp.path() / "nope").string()};
  auto dur = tools.VideoDuration(Context::Background(), "/dev/null");
  ASSERT_FALSE(dur);
  EXPECT_FALSE(pellix::Is(dur.error(), kErrToolFailed));
  auto st = tools.RemuxToHLS(Context::Background(), "/dev/null", "/x", "/y", 0, -1);
  ASSERT_FALSE(st);
  EXPECT_FALSE(pellix::Is(st.error(), kErrToolFailed));
}

TEST_F(FFmpegTools, AnEndedContextKillsTheToolAndGivesTheContextsError) {
  const fs::path slow = tmp.path() / "slow";
  // The script ignores its arguments and needs the execute bit, hence owner_all. "exec" replaces
  // the shell with sleep, leaving one process to kill.
  WriteFile(slow, "#!/bin/sh\nexec sleep 60\n", fs::perms::owner_all);
  const FFmpeg tools{.ffmpeg = slow.string(), .ffprobe = slow.string()};
  {
    // 300 ms against a 60-second sleep: the call can return in time only if the deadline kills the
    // tool. The kill also ends the child abnormally, yet the context's error has to win over
    // kErrToolFailed.
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), 300ms);
    auto st = tools.RemuxToHLS(ctx, "/dev/null", "/x", "/y", 0, -1);
    EXPECT_THAT(st, ErrorIs(pellix::kDeadlineExceeded));
    EXPECT_FALSE(pellix::Is(st.error(), kErrToolFailed));
  }
  {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), 300ms);
    EXPECT_THAT(tools.VideoDuration(ctx, "/dev/null"), ErrorIs(pellix::kDeadlineExceeded));
  }
  {
    auto [ctx, cancel] = pellix::WithCancel(Context::Background());
    // Cancelled before the call, so this covers a context that has already ended and expects
    // kCanceled, not the deadline error.
    cancel();
    EXPECT_THAT(tools.MultimediaStreams(ctx, "/dev/null"), ErrorIs(pellix::kCanceled));
  }
}

}  // namespace
}  // namespace tavix::ffmpeg
