// The media work: the thumbnail manager with its generator (sections "ffmpeg", "vips",
// "thumbnail") and the streaming manager (the tools of section "ffmpeg" under the bounds
// of section "streaming"), built early so that the drive encryption hooks, the file
// routes and the clean-up share the same objects. A drive being encrypted, decrypted or
// deleted has its generation cancelled and refused there until the drive is let go.
#include <algorithm>
#include <chrono>

#include <sys/stat.h>

#include "brevane/application/config.h"
#include "brevane/pkg/util/rfc3339.h"
#include "cmd/tavix-drive/subsystems/thumbnail_notice.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/notification/manager.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/streaming/streaming.h"
#include "internal/thumbnail/client.h"
#include "internal/thumbnail/thumbnail.h"
#include "pkg/ffmpeg/ffmpeg.h"
#include "pkg/thumbnail/generator.h"
#include "pkg/thumbnail/libvips.h"

namespace tavix::cmd::subsystems {

ThumbnailNotices ThumbnailReadyNotices(std::shared_ptr<notification::Manager> notifications) {
  return [n = std::move(notifications)](const tvpath::DriveFilePath& file) -> thumbnail::Hook {
    return [n, file]() -> pellix::Status {
      if (!n) return pellix::Ok();
      std::chrono::system_clock::time_point mtime{};
      if (auto fd = thumbnail::OpenThumbnail(file.ThumbnailPath())) {
        struct stat st {};
        if (::fstat(fd->get(), &st) == 0) {
          mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        }
      }
      const std::string web = tvpath::URLPath(file);
      n->NotifyClients(n->NewResAttchCreateEvents(file, web, web, "thumbnail", brevane::util::FormatRFC3339Nano(mtime)));
      return pellix::Ok();
    };
  };
}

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
  void Stop() override {
    thumbs_->Stop();
    // The image library, when a picture loaded it, ends with its last run.
    pkg::thumbnail::libvips::Shutdown();
  }

 private:
  std::shared_ptr<thumbnail::Manager> thumbs_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMedia(Wiring& w) {
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  const ffmpeg::FFmpeg tools{.ffmpeg = root.GetString("ffmpeg.path", "/usr/bin/ffmpeg"),
                             .ffprobe = root.GetString("ffmpeg.ffprobePath", "/usr/bin/ffprobe")};
  auto log = w.app.Logger("thumbnail");
  auto generator = pkg::thumbnail::NewGenerator(
      {.logger = log,
       .ffmpeg = tools,
       .vips = root.GetString("vips.path", "/usr/bin/vips"),
       .vipsheader = root.GetString("vips.vipsheaderPath", "/usr/bin/vipsheader"),
       .consumed_memory_target = root.GetInt("vips.consumedMemoryTarget", std::int64_t{512} << 20),
       .magick_cfg_dir = root.GetString("thumbnail.magickConfigDir"),
       .in_process = root.GetBool("vips.inProcess", true)});
  w.thumbnail_generator = generator;
  w.thumbnails = std::make_shared<thumbnail::Manager>(thumbnail::Options{
      .logger = log,
      .generator = generator,
      .queue_size = root.GetInt("thumbnail.queueSize", 10),
      .worker_concurrency = std::clamp<std::int64_t>(root.GetInt("thumbnail.workerConcurrency", 2), 1, 64),
      .size = std::clamp<std::int64_t>(root.GetInt("thumbnail.size", 256), 16, 4096),
      .timeout = root.GetDuration("thumbnail.timeout", std::chrono::minutes(1)),
      .staging_staleness = root.GetDuration("thumbnail.stagingStaleness", std::chrono::hours(1))});
  // Section "streaming" (remuxes at once, segment lengths) and the tools of "ffmpeg".
  streaming::Config cfg{.concurrent = std::max<std::int64_t>(1, root.GetInt("streaming.concurrent", 1)),
                        .hls_init_time = std::max<std::int64_t>(1, root.GetInt("streaming.hlsInitTime", 2)),
                        .hls_time = std::max<std::int64_t>(1, root.GetInt("streaming.hlsTime", 10))};
  w.streaming = std::make_shared<streaming::Manager>(w.app.Logger("streaming"), cfg,
                                                     streaming::NewFFmpegTranscoder(tools));
  // Thumbnail and stream work on a shared drive stops while the drive is deleted, and may
  // start again afterwards whatever the deletion's outcome.
  if (w.shared_drives) {
    std::weak_ptr<thumbnail::Manager> thumbs = w.thumbnails;
    std::weak_ptr<streaming::Manager> streams = w.streaming;
    w.shared_drives->AddPreDeleteFn([thumbs, streams](const tvpath::DrivePathPtr& drive) {
      if (!drive) return;
      if (auto m = thumbs.lock()) m->CancelAndLockProcessingByDrive(*drive, "removing shared drive");
      if (auto s = streams.lock()) s->CancelAndLockProcessingByDrive(*drive, "removing shared drive");
    });
    w.shared_drives->AddPostDeleteFn([thumbs, streams](const tvpath::DrivePathPtr& drive) {
      if (!drive) return;
      if (auto m = thumbs.lock()) m->UnlockProcessingByDrive(*drive);
      if (auto s = streams.lock()) s->UnlockProcessingByDrive(*drive);
    });
  }
  return std::make_unique<Media>(w.thumbnails, std::move(log));
}

}  // namespace tavix::cmd::subsystems
