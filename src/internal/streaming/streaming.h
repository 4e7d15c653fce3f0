// The streaming manager: serves a drive's video as an HLS video-on-demand stream. The
// first playlist request for a file remuxes it, without re-encoding, into a stream set
// (playlist "vod.m3u8", one fragmented-MP4 segment file "media.mp4" and ".metadata") in
// the shadow tree ".streaming" of the file's pool service directory; later requests reuse
// the set while the source's modification time matches the one recorded.
//
// The manager is also the per-drive gate of stream work (internal/drivegate): a drive
// being encrypted, decrypted or removed has its running remuxes killed and new ones
// refused with "blocked by system operation: <reason>" until it is unlocked.
//
// The source file is opened beneath its drive root by descriptor (a link planted in a
// drive that leaves it is refused) and the transcoder reads that descriptor; the stream
// set's folders are made without following links. At most `concurrent` remuxes run at
// once; requests for one file run one after another.
//
//   auto mgr = std::make_shared<streaming::Manager>(log, cfg, ff);
//   PX_ASSIGN_OR_RETURN(auto playlist, mgr->Manifest(ctx, "/volume/p1/.srv/.tavix-drive/homes/bo/.data/v.mp4"));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cleanup/housekeeper/housekeeper.h"
#include "internal/drivegate/drivegate.h"
#include "internal/storage/multipool/multipool.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/ffmpeg/ffmpeg.h"

namespace tavix::streaming {

// Work refused or cancelled on a blocked drive ("blocked by system operation: <reason>").
inline constexpr const pellix::Sentinel& kErrBlockedBySystemOperation = drivegate::kErrBlocked;

inline constexpr std::string_view kStreamingDir = ".streaming";
inline constexpr std::string_view kManifestName = "vod.m3u8";
inline constexpr std::string_view kMediaName = "media.mp4";
inline constexpr std::string_view kMetadataName = ".metadata";

// Section "streaming".
struct Config {
  std::int64_t concurrent = 1;     // remuxes at once, at least 1
  std::int64_t hls_init_time = 2;  // seconds of the first segment
  std::int64_t hls_time = 10;      // target seconds of the other segments
};

// The transcoder seam and the stream choice live with the tools.
using Transcoder = ffmpeg::Transcoder;
using Selection = ffmpeg::Selection;
using ffmpeg::NewFFmpegTranscoder;
using ffmpeg::SelectStreams;

// The stream-set folder of a media file's absolute path: <S>/.streaming/<path below S>,
// for a USB drive <min-pool S>/.streaming/.usb/<display name>/<in-drive path>.
[[nodiscard]] pellix::Result<std::string> StreamingDirOf(std::string_view media_path);

// <S>/<rest> -> <S>/.streaming/<rest>.
[[nodiscard]] pellix::Result<std::string> FullPathToStreamingDrivePath(std::string_view path);
// <S>/.streaming/<rest> -> <S>/<rest>.
[[nodiscard]] pellix::Result<std::string> StreamingDrivePathToDrivePath(std::string_view path);

// The status a route answers a failure of Manifest or Media with: 404 for a missing
// source, 403 for a blocked drive, a file that cannot be streamed or a link that leaves
// the drive, 500 otherwise.
[[nodiscard]] int FailureStatus(const pellix::Error& err);

// The JSON of ".metadata".
struct Metadata {
  std::chrono::system_clock::time_point orig_mod_time;
  std::chrono::system_clock::time_point last_access;
};
[[nodiscard]] std::string EncodeMetadata(const Metadata& m);
// A syntax or type error is kInvalid.
[[nodiscard]] pellix::Result<Metadata> DecodeMetadata(std::string_view text);

class Manager final : public drivegate::Gate {
 public:
  // A manager that refuses every stream (no transcoder); keeps the gate.
  Manager();
  Manager(pellix::logger::LoggerPtr log, Config cfg, std::shared_ptr<const Transcoder> transcoder);
  ~Manager() override;

  // The playlist of the media file, remuxed first when missing or stale. Errors:
  // "invalid path: ..."; "original file: ..." (kNotFound when missing); "metadata file: ...";
  // the drive's block cause; "generate streaming files: ..." (an unsupported file Is()
  // ffmpeg::kErrUnsupported).
  [[nodiscard]] pellix::Result<std::string> Manifest(const pellix::Context& ctx, std::string_view media_path);
  // The segment file's path; neither checked nor locked.
  [[nodiscard]] pellix::Result<std::string> Media(std::string_view media_path) const;

  // Creates <S>/.streaming in every pool's service directory.
  [[nodiscard]] multipool::OnStoragePoolReadyFn OnStoragePoolReady();
  // The clean-up's view of the stream sets of those pools ("streaming").
  [[nodiscard]] std::unique_ptr<cleanup::housekeeper::HouseKeeper> HouseKeeper(std::vector<std::string> pool_ids);
  // The listing the housekeeper runs (exposed for tests).
  [[nodiscard]] pellix::Result<std::map<std::string, cleanup::housekeeper::ItemMap>> CollectRetainedData(
      const std::vector<std::string>& pool_ids);

 private:
  struct FileLock;
  class LockHolder;
  class Semaphore;

  pellix::Status Generate(const pellix::Context& ctx, const std::string& src_path, int src_fd, int dir_fd,
                          const std::string& dir);

  pellix::logger::LoggerPtr log_;
  Config cfg_;
  std::shared_ptr<const Transcoder> transcoder_;
  std::unique_ptr<LockHolder> locks_;
  std::unique_ptr<Semaphore> concurrent_;
};

}  // namespace tavix::streaming
