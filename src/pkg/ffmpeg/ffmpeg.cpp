/*
 * Runs ffprobe and ffmpeg as child processes to list streams, read a duration, remux into HLS and
 * extract one frame, and turns their results into values or errors. Each operation builds its
 * argument list in a function of its own, makes a command from it and waits for the run to end. An
 * input given as a descriptor takes part twice, as a name in the arguments and as a descriptor
 * handed to the child, so both must come from the same Input. For a remux, the parsed stream list
 * goes through SelectStreams, whose indices then say what to map.
 */
#include "pkg/ffmpeg/ffmpeg.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "pellix/process/process.h"

namespace tavix::ffmpeg {

namespace process = pellix::process;
using pellix::Error;
using pellix::Fail;
using pellix::Result;
using pellix::Status;

namespace {

// The descriptor number an Input::Fd arrives under in the child.
constexpr int kChildInputFd = 3;

// The caller's descriptor is listed under its own number, while the arguments name it by
// kChildInputFd, the number it has in the child. A path input has no descriptor and passes none.
process::Command Cmd(const std::string& program, std::vector<std::string> args, const Input& input) {
  process::Command cmd{.name = program, .args = std::move(args)};
  cmd.grace = std::chrono::milliseconds(0);  // a cancelled run is killed at once
  cmd.output_limit = kOutputLimit;
  if (input.fd() >= 0) cmd.pass_fds = {input.fd()};
  return cmd;
}

// The error of a run that did not succeed: the context's error once it has ended; a start
// failure unchanged; otherwise "ffmpeg output: <out>, exit: <status>".
Error FormatFFmpegError(const pellix::Context& ctx, std::string_view output, const process::ExitStatus& status) {
  // Checked first because ending the context kills the child: its exit status would then report
  // the kill and not the reason.
  if (ctx.Done()) return ctx.Err();
  return pellix::Wrap(Error(process::kExitFailure, status.String()), kErrToolFailed,
                      fmt::format("ffmpeg output: {}, exit", output));
}

// Runs the program to its end with both streams in one buffer.
Result<std::string> RunBoth(const pellix::Context& ctx, const process::Command& cmd) {
  // With both streams in one buffer a failure carries the tool's messages. It also means that a
  // log line would end up in the text to be parsed, which is why the probe arguments silence
  // logging.
  auto fin = process::Run(ctx, cmd, process::Streams::kCombined);
  if (!fin) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(std::move(fin.error()));
  }
  // A stopped run fails even if its status reads as success, so its output is not taken for a full
  // result.
  if (fin->stopped || !fin->status.Success()) return Fail(FormatFFmpegError(ctx, fin->out, fin->status));
  return std::move(fin->out);
}

// Lenient on purpose of the value's type: missing, null, text and fractions give 0, and a number
// above the signed range is capped. So 3 gives 3, 1.5 gives 0, and 9223372036854775808 gives
// 9223372036854775807.
std::int64_t Int(const boost::json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) {
    const auto u = v->as_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                     : static_cast<std::int64_t>(u);
  }
  return 0;
}

// A missing or non-text field becomes empty, so a stream without a profile still parses;
// SelectStreams decides whether that matters.
std::string Str(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

}  // namespace

// Gathers the verdicts on the file itself: the probe's refusal, no usable stream, or a codec
// outside the accepted ones.
bool IsUnsupported(const Error& err) {
  return pellix::Is(err, kErrUnsupported) || pellix::Is(err, kErrUnsupportedMultimediaStreams) ||
         pellix::Is(err, kErrUnsupportedVideoCodec) || pellix::Is(err, kErrUnsupportedAudioCodec);
}

// Strict about structure, lenient about absence: a wrong type for the list, a stream, "index" or
// "disposition" is an error, while a missing or null one counts as empty or 0. Unknown fields are
// ignored.
Result<std::vector<MultimediaStream>> ParseStreams(std::string_view json) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Fail(Error(fmt::format("decode probe output: {}", ec.message())));
  if (!v.is_object()) return Fail(Error("decode probe output: not a JSON object"));
  std::vector<MultimediaStream> out;
  if (const auto* streams = v.as_object().if_contains("streams")) {
    if (!streams->is_array() && !streams->is_null()) return Fail(Error("decode probe output: \"streams\" is not a list"));
    if (streams->is_array()) {
      for (const auto& s : streams->as_array()) {
        if (!s.is_object()) return Fail(Error("decode probe output: a stream is not an object"));
        const auto& o = s.as_object();
        for (const char* key : {"index", "disposition"}) {
          const auto* f = o.if_contains(key);
          // The first letter tells the two keys apart: "index" must be a number, "disposition" an
          // object.
          if (f != nullptr && !f->is_null() && !(key[0] == 'i' ? f->is_number() : f->is_object())) {
            return Fail(Error(fmt::format("decode probe output: bad \"{}\"", key)));
          }
        }
        MultimediaStream m;
        m.index = Int(o.if_contains("index"));
        m.codec_name = Str(o.if_contains("codec_name"));
        m.codec_type = Str(o.if_contains("codec_type"));
        m.profile = Str(o.if_contains("profile"));
        if (const auto* d = o.if_contains("disposition"); d != nullptr && d->is_object()) {
          m.disposition.default_ = Int(d->as_object().if_contains("default"));
        }
        out.push_back(std::move(m));
      }
    }
  }
  // Reached with {} as well as {"streams":[]}; a successful result therefore holds at least one
  // stream.
  if (out.empty()) return Fail(Error(kErrUnsupportedMultimediaStreams));
  return out;
}

// Whole seconds, cut toward zero: "12.9\n" gives 12 and "-1.5" gives -1. One trailing newline is
// dropped; the "N/A" that ffprobe prints for an unknown duration is a syntax error.
Result<std::int64_t> ParseDuration(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  const std::string text(out);
  auto bad = [&] { return Fail(Error(fmt::format("parse duration {:?}: invalid syntax", text))); };
  // Decimal numbers only: no blanks, no hexadecimal, no infinities or NaN.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return bad();
  // strtod sets errno on a range error but does not clear it, so an old value would be mistaken
  // for one.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // Catches text made of allowed characters that is not one number: for "1.2.3" parsing stops
  // after "1.2".
  if (end != text.c_str() + text.size()) return bad();
  // The bound lies just under 2^63 (about 9.22e18), beyond which the cast to int64 would be
  // undefined.
  if (errno == ERANGE || !std::isfinite(d) || std::fabs(d) >= 9.2e18) {
    return Fail(Error(fmt::format("parse duration {:?}: value out of range", text)));
  }
  return static_cast<std::int64_t>(std::trunc(d));
}

HlsOption WithHLSInitTime(std::int64_t n) {
  return [n](HlsOpt& o) { o.init_time = n; };
}
HlsOption WithHLSTime(std::int64_t n) {
  return [n](HlsOpt& o) { o.time = n; };
}

Input::Input(std::string path) : path_(std::move(path)) {}

Input Input::Fd(int fd) {
  Input in;
  in.fd_ = fd;
  return in;
}

// A relative name gets "file:" so that ffmpeg cannot read "a:b.mp4" as a protocol or "-x.mp4" as
// an option; "/v/a.mp4" stays as it is.
std::string Input::Arg() const {
  if (fd_ >= 0) return fmt::format("/proc/self/fd/{}", kChildInputFd);
  if (!path_.empty() && path_.front() == '/') return path_;
  return "file:" + path_;
}

// ffmpeg applies options to the file that follows them, so the whitelists must stand before "-i".
std::vector<std::string> InputArgs(const std::string& input) {
  return {"-protocol_whitelist", std::string(kProtocolWhitelist), "-format_whitelist", std::string(kFormatWhitelist),
          "-i", input};
}

std::vector<std::string> FFmpeg::StreamsArgs(const std::string& input) {
  auto a = InputArgs(input);
  a.insert(a.end(), {"-show_entries", "stream=index,codec_type,codec_name,profile:disposition", "-loglevel", "quiet",
                     "-print_format", "json"});
  return a;
}

std::vector<std::string> FFmpeg::RemuxArgs(const std::string& input, const std::string& segment,
                                           const std::string& playlist, std::int64_t video_index,
                                           std::int64_t audio_index, const std::vector<HlsOption>& options) {
  HlsOpt opt;
  for (const auto& o : options) {
    // Calling an empty std::function throws, so empty options are skipped. Options run in order,
    // and a later one overrides an earlier one.
    if (o) o(opt);
  }
  std::vector<std::string> a = InputArgs(input);
  // A negative index leaves that kind of stream out. Video 0 and audio 2 give "-map 0:0 -c:v copy
  // -map 0:2 -c:a copy": the streams are copied, not encoded again.
  if (video_index >= 0) a.insert(a.end(), {"-map", fmt::format("0:{}", video_index), "-c:v", "copy"});
  if (audio_index >= 0) {
    // The filter turns ADTS headers, as found in transport streams, into the form that MP4
    // segments need.
    a.insert(a.end(), {"-map", fmt::format("0:{}", audio_index), "-c:a", "copy", "-bsf:a", "aac_adtstoasc"});
  }
  // single_file keeps all segments in one file, which the playlist addresses by byte ranges; a
  // list size of 0 keeps every segment in the playlist.
  a.insert(a.end(), {"-hls_flags", "single_file", "-hls_segment_type", "fmp4", "-hls_playlist_type", "vod",
                     "-hls_list_size", "0", "-hls_init_time", std::to_string(opt.init_time), "-hls_time",
                     std::to_string(opt.time), "-hls_segment_filename", segment, "-loglevel", "fatal"});
  // The output comes last, since the options before it apply to it.
  a.push_back(playlist);
  return a;
}

std::vector<std::string> FFmpeg::FrameArgs(const std::string& input, std::int64_t max_width, std::int64_t max_height,
                                           std::int64_t seek) {
  std::vector<std::string> a;
  // Placed before the input, "-ss" seeks in the file instead of decoding and discarding everything
  // up to that point. Zero or less starts at the beginning.
  if (seek > 0) a.insert(a.end(), {"-ss", std::to_string(seek)});
  const auto in = InputArgs(input);
  a.insert(a.end(), in.begin(), in.end());
  // The min() terms prevent enlarging and the aspect rule shrinks to fit: with a 320 by 320 limit,
  // 1920x1080 becomes 320x180 and 100x50 stays. The final "-" sends the picture to standard
  // output.
  a.insert(a.end(), {"-y", "-pix_fmt", "rgba", "-frames:v", "1", "-c:v", "tiff", "-vf",
                     fmt::format("scale=w='min({},iw)':h='min({},ih)':force_original_aspect_ratio=decrease", max_width,
                                 max_height),
                     "-an", "-f", "image2", "-"});
  return a;
}

std::vector<std::string> FFmpeg::DurationArgs(const std::string& input) {
  auto a = InputArgs(input);
  // Leaves just the bare number on the output, without section lines or key, as ParseDuration
  // expects.
  a.insert(a.end(), {"-v", "quiet", "-show_entries", "format=duration", "-hide_banner", "-of",
                     "default=noprint_wrappers=1:nokey=1"});
  return a;
}

Result<std::vector<MultimediaStream>> FFmpeg::MultimediaStreams(const pellix::Context& ctx, const Input& input) const {
  auto out = RunBoth(ctx, Cmd(ffprobe, StreamsArgs(input.Arg()), input));
  // The probe refuses what it cannot read, a container off the whitelist included: for the
  // caller that file is not a supported one.
  if (!out && pellix::Is(out.error(), kErrToolFailed)) return Fail(pellix::Wrap(std::move(out.error()), kErrUnsupported, "probe"));
  // A failed start or an ended context says nothing about the file, so it is not reported as
  // unsupported.
  if (!out) return Fail(std::move(out.error()));
  return ParseStreams(*out);
}

Status FFmpeg::RemuxToHLS(const pellix::Context& ctx, const Input& input, const std::string& segment,
                          const std::string& playlist, std::int64_t video_index, std::int64_t audio_index,
                          const std::vector<HlsOption>& options) const {
  auto args = RemuxArgs(input.Arg(), segment, playlist, video_index, audio_index, options);
  PX_ASSIGN_OR_RETURN(std::string out, RunBoth(ctx, Cmd(ffmpeg, std::move(args), input)));
  (void)out;  // the remux prints nothing wanted on success
  return pellix::Ok();
}

Status FFmpeg::GenerateVideoThumbnailPipe(const pellix::Context& ctx, const Input& input, std::int64_t max_width,
                                          std::int64_t max_height, std::int64_t seek, int out_fd) const {
  auto cmd = Cmd(ffmpeg, FrameArgs(input.Arg(), max_width, max_height, seek), input);
  // The picture goes straight to the caller's descriptor, which may already hold part of it when
  // the run fails.
  cmd.stdout_fd = out_fd;
  // Messages must stay out of the image bytes; kept apart, they serve as the error text.
  auto fin = process::Run(ctx, cmd, process::Streams::kSeparate);
  if (!fin) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(std::move(fin.error()));
  }
  if (fin->stopped || !fin->status.Success()) return Fail(FormatFFmpegError(ctx, fin->err, fin->status));
  return pellix::Ok();
}

Result<std::int64_t> FFmpeg::VideoDuration(const pellix::Context& ctx, const Input& input) const {
  PX_ASSIGN_OR_RETURN(std::string out, RunBoth(ctx, Cmd(ffprobe, DurationArgs(input.Arg()), input)));
  return ParseDuration(out);
}

namespace {

// Forwards to an FFmpeg of its own, so that callers can depend on the Transcoder interface alone.
class FFmpegTranscoder final : public Transcoder {
 public:
  explicit FFmpegTranscoder(FFmpeg ff) : ff_(std::move(ff)) {}
  Result<std::vector<MultimediaStream>> MultimediaStreams(const pellix::Context& ctx,
                                                          const Input& input) const override {
    return ff_.MultimediaStreams(ctx, input);
  }
  Status RemuxToHLS(const pellix::Context& ctx, const Input& input, const std::string& segment,
                    const std::string& playlist, std::int64_t video_index, std::int64_t audio_index,
                    const std::vector<HlsOption>& options) const override {
    return ff_.RemuxToHLS(ctx, input, segment, playlist, video_index, audio_index, options);
  }

 private:
  FFmpeg ff_;
};

// The first stream by default-ness then index.
const MultimediaStream* Pick(const std::vector<const MultimediaStream*>& list) {
  // Stays null for an empty list, which SelectStreams takes as "no stream of this kind".
  const MultimediaStream* best = nullptr;
  for (const auto* s : list) {
    if (best == nullptr) {
      best = s;
      continue;
    }
    const bool sd = s->disposition.default_ > 0;
    const bool bd = best->disposition.default_ > 0;
    // With index 0 not default and 2 and 1 both default, 2 replaces 0 for being default and 1 then
    // replaces 2 for its lower index.
    if ((sd && !bd) || (sd == bd && s->index < best->index)) best = s;
  }
  return best;
}

}  // namespace

std::shared_ptr<Transcoder> NewFFmpegTranscoder(FFmpeg ff) { return std::make_shared<FFmpegTranscoder>(std::move(ff)); }

// Judges only the picked stream of each kind: a default HEVC stream fails the call even if an
// H.264 one is also present. A file with video or audio alone is accepted, and the other index
// keeps Selection's initial value.
Result<Selection> SelectStreams(const std::vector<MultimediaStream>& streams) {
  std::vector<const MultimediaStream*> video;
  std::vector<const MultimediaStream*> audio;
  for (const auto& s : streams) {
    // The pointers refer into the caller's vector, which outlives this call; the result takes only
    // indices from them.
    if (s.codec_type == "video") video.push_back(&s);
    if (s.codec_type == "audio") audio.push_back(&s);
  }
  if (video.empty() && audio.empty()) return Fail(Error(kErrUnsupportedMultimediaStreams));
  Selection sel;
  if (const auto* v = Pick(video)) {
    if (v->codec_name != "h264") return Fail(Error(kErrUnsupportedVideoCodec));
    sel.video = v->index;
  }
  if (const auto* a = Pick(audio)) {
    // Of AAC, only the LC profile passes; a missing profile was read as empty and is refused too.
    if (a->codec_name != "aac" || a->profile != "LC") return Fail(Error(kErrUnsupportedAudioCodec));
    sel.audio = a->index;
  }
  return sel;
}

}  // namespace tavix::ffmpeg
