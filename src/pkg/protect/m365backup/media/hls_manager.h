// The streaming manager of backed-up videos: turns a drive file or a mail attachment of a
// backup into an HLS stream set (playlist "vod.m3u8" and one fragmented-MP4 file
// "media.mp4") on its first playlist request, by copying the content out of the backup into
// a temporary file beside the output, checking that its streams can be carried without
// re-encoding (H.264 video, AAC-LC audio) and remuxing it with the media tool. A stream
// set lives in "<TMPDIR or /tmp>/m365-hls-cache/<cache key>" and is reused while it is
// watched; a sweep every 30 minutes removes the sets whose last access (the modification
// time of their ".access" marker) lies more than an hour back.
//
// Requests for one key are serialised by that key's mutex, so two simultaneous playlist
// requests run one remux; different keys remux in parallel. GetMediaPath takes no lock.
// The cache folder must be a directory of the daemon's user (not a link): a folder that
// another user planted in the shared temporary directory is refused: never written into,
// served from or swept.
//
//   auto hls = media::NewStreamingManager(cfg.path, cfg.ffprobe_path, log);
//   const auto key = media::BuildCacheKey(task_id, user_id, item_id, stored_version);
//   PX_ASSIGN_OR_RETURN(auto playlist, hls->GetManifest(ctx, key, media::ReadFrom(*content), size));
//   PX_ASSIGN_OR_RETURN(auto segment, hls->GetMediaPath(key));   // kErrHLSNotReady before that
//   hls->Close();                                                  // at the facade's stop
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/ffmpeg/ffmpeg.h"

namespace tavix::m365backup::media {

// The file has no audio and no video stream, or its picked stream's codec is refused (then
// wrapped: "HLS streaming not supported for this file: unsupported video codec"). 400.
inline constexpr pellix::Sentinel kErrHLSNotSupported{"HLS streaming not supported for this file", pellix::Kind::kInvalid};
// No media file for the key yet: the playlist was never asked for, or the set was swept. 404.
inline constexpr pellix::Sentinel kErrHLSNotReady{"HLS files not ready", pellix::Kind::kNotFound};
// A cache key that BuildCacheKey cannot have made (it names a folder of the cache).
inline constexpr pellix::Sentinel kErrInvalidCacheKey{"invalid HLS cache key", pellix::Kind::kInvalid};

inline constexpr std::string_view kHLSCacheDirName = "m365-hls-cache";
inline constexpr std::string_view kPlaylistName = "vod.m3u8";
inline constexpr std::string_view kMediaName = "media.mp4";
inline constexpr std::string_view kAccessMarkerName = ".access";
inline constexpr std::chrono::minutes kSweepPeriod{30};
inline constexpr std::chrono::hours kMaxIdle{1};

// SHA-256 of "<task>-<user>-<item>-<version>" as 64 lower-case hexadecimal characters. A
// drive file passes its item id and the version its content was stored at; a mail
// attachment "<message id>-<attachment id>" and the message's version.
[[nodiscard]] std::string BuildCacheKey(std::string_view task_id, std::string_view user_id, std::string_view item_id,
                                        std::uint64_t version);

// "<TMPDIR, or /tmp when unset or empty>/m365-hls-cache".
[[nodiscard]] std::string DefaultCacheDir();

// The backed-up content: fills the buffer, 0 at the end. The caller owns (and closes) the
// stream behind it.
using ReadFunc = std::function<pellix::Result<std::size_t>(std::span<std::byte>)>;
// Any stream with Read(std::span<std::byte>) -> Result<size_t> (the repository's object
// reader, the mailbox attachment stream); the stream must outlive the call.
template <class Stream>
ReadFunc ReadFrom(Stream& s) {
  return [&s](std::span<std::byte> buf) -> pellix::Result<std::size_t> { return s.Read(buf); };
}

// Required: transcoder (Check, when the manager is made); the others have defaults.
struct StreamingOptions {
  std::string cache_dir;                                 // empty: DefaultCacheDir()
  std::shared_ptr<const ffmpeg::Transcoder> transcoder;  // probes and remuxes the videos
  pellix::logger::LoggerPtr logger;                      // null: discard
  std::chrono::nanoseconds sweep_period = kSweepPeriod;
  std::chrono::nanoseconds max_idle = kMaxIdle;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("media::StreamingOptions", {PX_MEMBER(transcoder)});
  }
};

class StreamingManager {
 public:
  virtual ~StreamingManager() = default;

  // The path of the key's playlist, generating the stream set first when its playlist or
  // its media file is missing. `size` is informational: the source is read to its end.
  // Errors: kErrInvalidCacheKey; "failed to create HLS directory: ..."; "failed to create
  // temp source file: ..."; "failed to write source file: ..."; those of IsHLSSupported;
  // "failed to generate HLS: ..." (a cancelled ctx stops the remux).
  [[nodiscard]] virtual pellix::Result<std::string> GetManifest(const pellix::Context& ctx, std::string_view key,
                                                                const ReadFunc& source, std::int64_t size) = 0;
  // The path of the key's media file, refreshing its access marker; kErrHLSNotReady when
  // there is none (a generation still writing it is not waited for).
  [[nodiscard]] virtual pellix::Result<std::string> GetMediaPath(std::string_view key) = 0;
  // The video and audio stream indexes to carry (-1 for a kind the file lacks). Errors:
  // "failed to probe media streams: ..."; kErrHLSNotSupported, alone or wrapping the media
  // tool's codec error.
  [[nodiscard]] virtual pellix::Result<ffmpeg::Selection> IsHLSSupported(const pellix::Context& ctx,
                                                                         const std::string& path) = 0;
  // One sweep now (the background task runs it every sweep period): removes every key
  // folder last accessed before now minus max_idle. Returns how many were removed.
  virtual std::size_t CleanupOldEntries() = 0;
  // Ends and joins the sweep task; once; later calls do nothing.
  virtual void Close() = 0;

  [[nodiscard]] virtual const std::string& CacheDir() const = 0;
};

// The manager of the daemon: the media tool from the two program paths (section "ffmpeg",
// keys "path" and "ffprobePath"), the cache folder (empty: the default one), the
// 30-minute sweep.
[[nodiscard]] std::unique_ptr<StreamingManager> NewStreamingManager(std::string ffmpeg_path, std::string ffprobe_path,
                                                                    pellix::logger::LoggerPtr logger,
                                                                    std::string cache_dir = {});
[[nodiscard]] std::unique_ptr<StreamingManager> NewStreamingManager(StreamingOptions options);

}  // namespace tavix::m365backup::media
