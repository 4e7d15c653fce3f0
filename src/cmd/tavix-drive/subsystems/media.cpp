// The media work's per-drive gates: the thumbnail and streaming managers, built early so
// that the drive encryption hooks and, later, the generators themselves share the same
// two objects. A drive being encrypted or decrypted has its generation cancelled and
// refused there until the drive is let go.
#include <algorithm>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/streaming/streaming.h"
#include "internal/thumbnail/thumbnail.h"

namespace tavix::cmd::subsystems {
namespace {

class Media final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "media"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMedia(Wiring& w) {
  w.thumbnails = std::make_shared<thumbnail::Manager>();
  // Section "streaming" (remuxes at once, segment lengths) and the tools of "ffmpeg".
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  streaming::Config cfg{.concurrent = std::max<std::int64_t>(1, root.GetInt("streaming.concurrent", 1)),
                        .hls_init_time = std::max<std::int64_t>(1, root.GetInt("streaming.hlsInitTime", 2)),
                        .hls_time = std::max<std::int64_t>(1, root.GetInt("streaming.hlsTime", 10))};
  ffmpeg::FFmpeg tools{.ffmpeg = root.GetString("ffmpeg.path", "/usr/bin/ffmpeg"),
                       .ffprobe = root.GetString("ffmpeg.ffprobePath", "/usr/bin/ffprobe")};
  w.streaming = std::make_shared<streaming::Manager>(w.app.Logger("streaming"), cfg,
                                                     streaming::NewFFmpegTranscoder(std::move(tools)));
  return std::make_unique<Media>();
}

}  // namespace tavix::cmd::subsystems
