// The transcoder and probe wrapper: runs ffmpeg (or the low-priority launcher nicewrap,
// which takes the same arguments) and ffprobe as child processes with fixed command lines,
// and turns their output and exit status into results. Four operations: list a file's
// streams, remux a file into an HLS playlist with one fragmented-MP4 segment file, pipe one
// video frame as a TIFF image into a descriptor, read a file's duration.
//
// Programs are started with an argv list, never a shell, with /dev/null as standard input
// and bound to the context: when it ends the child's group is killed at once and the call
// fails with the context's error. Captured output is capped (kOutputLimit). The package sets
// no limit on the number of processes: callers bound it (the streaming manager with its
// semaphore, the thumbnail manager with its workers).
//
// What a tool reads is an Input: a path of ours, or a descriptor of ours (a file opened
// beneath its drive root) that the child gets as its descriptor 3 and reads as
// "/proc/self/fd/3", so a link planted in a drive cannot make the tool read outside it.
// Relative paths are given to the tools as "file:<path>" so that no name is taken for one
// of their protocols ("concat:", "http:", ...).
//
//   ffmpeg::FFmpeg ff{.ffmpeg = cfg.path, .ffprobe = cfg.ffprobe_path};
//   PX_ASSIGN_OR_RETURN(auto streams, ff.MultimediaStreams(ctx, ffmpeg::Input::Fd(src.get())));
//   PX_TRY(ff.RemuxToHLS(ctx, ffmpeg::Input::Fd(src.get()), seg, playlist, 0, 1, {ffmpeg::WithHLSTime(6)}));
//   if (!r && ffmpeg::IsUnsupported(r.error())) ...   // 403 for the whole family
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::ffmpeg {

// The family "unsupported" and its members. IsUnsupported tells the whole family.
inline constexpr pellix::Sentinel kErrUnsupported{"unsupported", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrUnsupportedMultimediaStreams{"unsupported multimedia streams", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrUnsupportedVideoCodec{"unsupported video codec", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrUnsupportedAudioCodec{"unsupported audio codec", pellix::Kind::kPermission};

// True for kErrUnsupported and every member, through any wrapping (a caller asks Is() for
// one exact member, IsUnsupported for the whole family).
[[nodiscard]] bool IsUnsupported(const pellix::Error& err);

// A tool ran and ended with a failure: "ffmpeg output: <output>, exit: <exit status>".
// The error also Is() pellix::process::kExitFailure.
inline constexpr pellix::Sentinel kErrToolFailed{"ffmpeg output"};

// What every call lets a tool read, given before "-i": plain files and pipes only (no
// network, no "concat:" or "subfile:"), and only the containers a drive's videos come in,
// so content that is a playlist or a list of other files is refused, never followed.
inline constexpr std::string_view kProtocolWhitelist = "file,pipe";
inline constexpr std::string_view kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts";

// The input part of a command line: both whitelists, then "-i <input>".
[[nodiscard]] std::vector<std::string> InputArgs(const std::string& input);

// Bytes kept of what a tool prints (listing, remux, duration, frame extraction's stderr).
inline constexpr std::size_t kOutputLimit = 1u << 20;

struct Disposition {
  std::int64_t default_ = 0;  // "default": non-zero marks the file's default stream
};

// One stream as the probe reports it.
struct MultimediaStream {
  std::int64_t index = 0;    // "index"
  std::string codec_name;    // "codec_name": "h264", "aac"
  std::string codec_type;    // "codec_type": "video", "audio"
  std::string profile;       // "profile": "LC"
  Disposition disposition;   // "disposition"
};

// Parses the probe's JSON ({"streams": [...]}); other members are ignored. An empty or
// missing list gives kErrUnsupportedMultimediaStreams. Exposed for the fuzz target.
[[nodiscard]] pellix::Result<std::vector<MultimediaStream>> ParseStreams(std::string_view json);
// Parses the duration output: one trailing "\n" removed, then a decimal number truncated
// toward zero ("12.96\n" gives 12; "N/A" and "7.5\r\n" fail).
[[nodiscard]] pellix::Result<std::int64_t> ParseDuration(std::string_view out);

// Segmenting settings of one remux, whole seconds.
struct HlsOpt {
  std::int64_t init_time = 2;  // first segment
  std::int64_t time = 10;      // every other segment
};
using HlsOption = std::function<void(HlsOpt&)>;
[[nodiscard]] HlsOption WithHLSInitTime(std::int64_t n);
[[nodiscard]] HlsOption WithHLSTime(std::int64_t n);

// What a tool reads.
class Input {
 public:
  // A path of ours (absolute, or given to the tool as "file:<path>").
  Input(std::string path);  // NOLINT(google-explicit-constructor)
  Input(const char* path) : Input(std::string(path)) {}  // NOLINT(google-explicit-constructor)
  // A descriptor of ours, open for reading; it stays ours (the caller closes it).
  static Input Fd(int fd);

  // The argument the tool gets for it.
  [[nodiscard]] std::string Arg() const;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  Input() = default;
  std::string path_;
  int fd_ = -1;
};

// The two program paths, from configuration section "ffmpeg" ("path", "ffprobePath").
// Plain immutable data: any number of threads may share one.
struct FFmpeg {
  std::string ffmpeg;   // transcoder (or nicewrap): remux, frame extraction
  std::string ffprobe;  // probe: stream listing, duration

  // The streams of the input, in the order the probe printed them. An input the probe
  // refuses (not a container on the whitelist, unreadable) fails as kErrUnsupported.
  [[nodiscard]] pellix::Result<std::vector<MultimediaStream>> MultimediaStreams(const pellix::Context& ctx,
                                                                                const Input& input) const;
  // Remuxes (copies, never re-encodes) the selected streams into `playlist` with one
  // segment file `segment`. A negative index selects no stream of that kind. Creates no
  // folders and removes no partial output.
  [[nodiscard]] pellix::Status RemuxToHLS(const pellix::Context& ctx, const Input& input, const std::string& segment,
                                          const std::string& playlist, std::int64_t video_index,
                                          std::int64_t audio_index, const std::vector<HlsOption>& options = {}) const;
  // Writes one RGBA frame as a TIFF image to `out_fd` (a descriptor of ours, for example a
  // pipe into the image tool), scaled down to fit max_width x max_height, taken at `seek`
  // seconds (no seek when 0 or less). The caller closes its end of out_fd afterwards.
  [[nodiscard]] pellix::Status GenerateVideoThumbnailPipe(const pellix::Context& ctx, const Input& input,
                                                          std::int64_t max_width, std::int64_t max_height,
                                                          std::int64_t seek, int out_fd) const;
  // The duration in whole seconds, truncated toward zero.
  [[nodiscard]] pellix::Result<std::int64_t> VideoDuration(const pellix::Context& ctx, const Input& input) const;

  // The argument lists, for tests and for callers that log them.
  [[nodiscard]] static std::vector<std::string> StreamsArgs(const std::string& input);
  [[nodiscard]] static std::vector<std::string> RemuxArgs(const std::string& input, const std::string& segment,
                                                          const std::string& playlist, std::int64_t video_index,
                                                          std::int64_t audio_index,
                                                          const std::vector<HlsOption>& options);
  [[nodiscard]] static std::vector<std::string> FrameArgs(const std::string& input, std::int64_t max_width,
                                                          std::int64_t max_height, std::int64_t seek);
  [[nodiscard]] static std::vector<std::string> DurationArgs(const std::string& input);
};

// What a stream manager needs of the tools: the probe and the remux. FFmpeg is the one
// implementation of the daemon; tests put a counting or holding one in front of it.
class Transcoder {
 public:
  virtual ~Transcoder() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<MultimediaStream>> MultimediaStreams(const pellix::Context& ctx,
                                                                                        const Input& input) const = 0;
  [[nodiscard]] virtual pellix::Status RemuxToHLS(const pellix::Context& ctx, const Input& input,
                                                  const std::string& segment, const std::string& playlist,
                                                  std::int64_t video_index, std::int64_t audio_index,
                                                  const std::vector<HlsOption>& options) const = 0;
};
[[nodiscard]] std::shared_ptr<Transcoder> NewFFmpegTranscoder(FFmpeg ff);

// The streams an HLS remux carries: -1 for a kind the file has none of. Of each kind the
// lowest-indexed stream flagged default is taken, else the lowest-indexed one. Fails with
// kErrUnsupportedMultimediaStreams when the file has neither kind, kErrUnsupportedVideoCodec
// when the picked video is not H.264 (any profile) and kErrUnsupportedAudioCodec when the
// picked audio is not AAC-LC (the audio is not looked at after a video refusal).
struct Selection {
  std::int64_t video = -1;
  std::int64_t audio = -1;
};
[[nodiscard]] pellix::Result<Selection> SelectStreams(const std::vector<MultimediaStream>& streams);

}  // namespace tavix::ffmpeg
