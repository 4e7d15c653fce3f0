// The media work's per-drive gates: the thumbnail and streaming managers, built early so
// that the drive encryption hooks and, later, the generators themselves share the same
// two objects. A drive being encrypted, decrypted or deleted has its generation cancelled
// and refused there until the drive is let go. The streaming manager remuxes with the
// tools of section "ffmpeg" under the bounds of section "streaming".
#include <algorithm>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/shareddrive/shareddrive.h"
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
  // Stream work on a shared drive stops while the drive is deleted, and may start again
  // afterwards whatever the deletion's outcome.
  if (w.shared_drives) {
    std::weak_ptr<streaming::Manager> weak = w.streaming;
    w.shared_drives->AddPreDeleteFn([weak](const tvpath::DrivePathPtr& drive) {
      if (auto s = weak.lock()) s->CancelAndLockProcessingByDrive(*drive, "removing shared drive");
    });
    w.shared_drives->AddPostDeleteFn([weak](const tvpath::DrivePathPtr& drive) {
      if (auto s = weak.lock()) s->UnlockProcessingByDrive(*drive);
    });
  }
  return std::make_unique<Media>();
}

}  // namespace tavix::cmd::subsystems
