// The media work: the thumbnail manager with its generator (sections "ffmpeg", "vips",
// "thumbnail") and the streaming manager's per-drive gate, built early so that the drive
// encryption hooks, the file routes and the clean-up share the same objects. A drive
// being encrypted, decrypted or removed has its generation cancelled and refused there
// until the drive is let go.
#include <algorithm>
#include <chrono>

#include "brevane/application/config.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/streaming/streaming.h"
#include "internal/thumbnail/thumbnail.h"
#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/thumbnail/generator.h"

namespace tavix::cmd::subsystems {
namespace {

class Media final : public subsystem::Subsystem {
 public:
  Media(std::shared_ptr<thumbnail::Manager> thumbs, pellix::logger::LoggerPtr log)
      : thumbs_(std::move(thumbs)), log_(std::move(log)) {}
  std::string_view Name() const override { return "media"; }
  pellix::Status Start(const pellix::Context&) override {
    pkg::thumbnail::CleanupTempFiles(log_);
    thumbs_->StartWorker();
    return pellix::Ok();
  }
  void Stop() override { thumbs_->Stop(); }

 private:
  std::shared_ptr<thumbnail::Manager> thumbs_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMedia(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto log = w.app.Logger("thumbnail");
  const ffmpeg::FFmpeg ff{.ffmpeg = root.GetString("ffmpeg.path", "/usr/bin/ffmpeg"),
                          .ffprobe = root.GetString("ffmpeg.ffprobePath", "/usr/bin/ffprobe")};
  auto generator = pkg::thumbnail::NewGenerator(
      {.logger = log,
       .ffmpeg = ff,
       .vips = root.GetString("vips.path", "/usr/bin/vips"),
       .vipsheader = root.GetString("vips.vipsheaderPath", "/usr/bin/vipsheader"),
       .consumed_memory_target = root.GetInt("vips.consumedMemoryTarget", std::int64_t{512} << 20),
       .magick_cfg_dir = root.GetString("thumbnail.magickConfigDir")});
  w.thumbnails = std::make_shared<thumbnail::Manager>(thumbnail::Options{
      .logger = log,
      .generator = generator,
      .queue_size = root.GetInt("thumbnail.queueSize", 10),
      .worker_concurrency = std::clamp<std::int64_t>(root.GetInt("thumbnail.workerConcurrency", 2), 1, 64),
      .size = std::clamp<std::int64_t>(root.GetInt("thumbnail.size", 256), 16, 4096),
      .timeout = root.GetDuration("thumbnail.timeout", std::chrono::minutes(1)),
      .staging_staleness = root.GetDuration("thumbnail.stagingStaleness", std::chrono::hours(1))});
  w.streaming = std::make_shared<streaming::Manager>();
  // A shared drive being removed stops its thumbnail work first and lets it go after,
  // whether or not the removal succeeded.
  if (w.shared_drives) {
    std::weak_ptr<thumbnail::Manager> weak = w.thumbnails;
    w.shared_drives->AddPreDeleteFn([weak](const tvpath::DrivePathPtr& drive) {
      if (auto m = weak.lock(); m && drive) m->CancelAndLockProcessingByDrive(*drive, "removing shared drive");
    });
    w.shared_drives->AddPostDeleteFn([weak](const tvpath::DrivePathPtr& drive) {
      if (auto m = weak.lock(); m && drive) m->UnlockProcessingByDrive(*drive);
    });
  }
  return std::make_unique<Media>(w.thumbnails, std::move(log));
}

}  // namespace tavix::cmd::subsystems
