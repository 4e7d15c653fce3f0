// The thumbnail generator: turns one image, video or PDF file into one small JPEG.
// It sniffs the file's type from its content and dispatches: images are examined with
// vipsheader and shrunk by `vips thumbnail`; videos are probed for their duration, one
// frame from the middle is taken by the transcoder (pkg/ffmpeg) and piped into
// `vips thumbnail_source`; PDF documents are rendered and shrunk by `vips thumbnail`.
// With Options::in_process, JPEG and PNG pictures are examined and shrunk by the same
// library inside the process instead (pkg/thumbnail/libvips.h, a module loaded at the first
// such picture), with the same settings.
//
// The tools read the source through a descriptor of ours ("/proc/self/fd/3"), so a source
// opened beneath its drive root (Source::Fd) cannot lead them anywhere else. The JPEG is
// written into a new file beside the destination, created beneath the destination's
// folder descriptor (openat with O_CREAT | O_EXCL | O_NOFOLLOW, named
// "<name>.<random>.staging"), flushed, and renamed into place by that descriptor
// (renameat): a failed or interrupted run never leaves a partial thumbnail, and a caller
// that holds the folder open (GenAt) is never written past. The tools write the JPEG to a
// descriptor of ours (their standard output), never to a path. Every tool is bound to
// the context (killed when it ends); callers bound how many runs go at once.
//
//   auto gen = pkg::thumbnail::NewGenerator({.logger = log, .ffmpeg = ff, .vips = "/usr/bin/vips", ...});
//   PX_TRY(gen->Gen(ctx, pkg::thumbnail::Source::Fd(src.get(), shown_path), "/pool/.thumbnails/a.jpg.thumb.jpg", 256));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/ffmpeg/ffmpeg.h"

namespace tavix::pkg::thumbnail {

// The family "unsupported". Members are told apart by Is(); IsUnsupported tells the
// family, IsUnsupportedImageFormat the image-format branch (with HEVC and every refusal of
// the header check).
inline constexpr pellix::Sentinel kErrUnsupported{"unsupported"};
inline constexpr pellix::Sentinel kErrUnsupportedFile{"unsupported file"};
inline constexpr pellix::Sentinel kErrUnsupportedImageFormat{"unsupported image format"};
inline constexpr pellix::Sentinel kErrUnsupportedVideoFormat{"unsupported video format"};
inline constexpr pellix::Sentinel kErrUnsupportedPDFFormat{"unsupported pdf format"};
inline constexpr pellix::Sentinel kErrHEVCNotSupported{"unsupported image format: HEVC codec requires patent licensing"};
inline constexpr pellix::Sentinel kErrSourceIsDirectory{"source is a directory"};
// A thumbnail name for GenAt that is not one plain entry of its folder.
inline constexpr pellix::Sentinel kErrBadThumbnailName{"invalid thumbnail name", pellix::Kind::kInvalid};

[[nodiscard]] bool IsUnsupported(const pellix::Error& err);
[[nodiscard]] bool IsUnsupportedImageFormat(const pellix::Error& err);

// What a run reads.
class Source {
 public:
  // A path of ours (opened without following a link in its last element).
  Source(std::string path);  // NOLINT(google-explicit-constructor)
  Source(const char* path) : Source(std::string(path)) {}  // NOLINT(google-explicit-constructor)
  // A descriptor of ours open for reading (it stays ours); `shown` names it in logs.
  static Source Fd(int fd, std::string shown);

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

class Generator {
 public:
  virtual ~Generator() = default;
  // Writes a JPEG thumbnail of the source to `destination`: at most `size` pixels wide
  // and 2 x size high, never enlarged. Fails and leaves no destination file behind.
  [[nodiscard]] virtual pellix::Status Gen(const pellix::Context& ctx, const Source& source,
                                           const std::string& destination, std::int64_t size) = 0;
  // The same, writing the entry `name` of the open folder `dir_fd` (it stays the caller's):
  // the JPEG is made and renamed into place beneath that folder only, so a link swapped into
  // the tree above it cannot send the write elsewhere. `shown` names the thumbnail in logs.
  // The default goes through the folder's descriptor link and Gen.
  [[nodiscard]] virtual pellix::Status GenAt(const pellix::Context& ctx, const Source& source, int dir_fd,
                                             const std::string& name, const std::string& shown, std::int64_t size);
  // Replaces the configuration directory of the ImageMagick loaders ("" for none).
  virtual void SetMagickConfigDir(std::string dir) = 0;
};

// Required: none (the tools' settings as the configuration gives them; a null logger discards).
struct Options {
  pellix::logger::LoggerPtr logger;  // topic "thumbnail"
  ffmpeg::FFmpeg ffmpeg;             // section "ffmpeg"
  std::string vips;                  // section "vips" key "path"
  std::string vipsheader;            // section "vips" key "vipsheaderPath"
  std::int64_t consumed_memory_target = 0;  // section "vips" key "consumedMemoryTarget", bytes
  std::string magick_cfg_dir;               // section "thumbnail" key "magickConfigDir"
  // JPEG and PNG pictures are read and shrunk by the image library in this process
  // (pkg/thumbnail/libvips.h) rather than by the two tools; section "vips" key
  // "inProcess", on in the daemon. Every other type, and all of them while the library is
  // not usable, still goes to the tools.
  bool in_process = false;
  // The image library's module for in_process, loaded at the first such picture; "" for
  // the daemon's own, beside its executable (libvips::ModuleBesideExecutable()). A module
  // that cannot be loaded leaves every picture to the tools (logged once, with the reason).
  std::string vips_module;
};

[[nodiscard]] std::shared_ptr<Generator> NewGenerator(Options options);

// Makes every missing folder of `dir` with mode 0700 (the thumbnail tree's folders).
[[nodiscard]] pellix::Status MakeDirs(const std::string& dir);

// Removes leftovers named "tavix-drive-thumbnail-*" in $TMPDIR (else /tmp).
void CleanupTempFiles(const pellix::logger::LoggerPtr& logger);

// The sample formats vipsheader reports.
enum class VipsBandFormat : int {
  kNotSet = -1, kUchar = 0, kChar = 1, kUshort = 2, kShort = 3, kUint = 4, kInt = 5,
  kFloat = 6, kComplex = 7, kDouble = 8, kDpComplex = 9,
};
[[nodiscard]] VipsBandFormat BandFormatFromName(std::string_view name);
// Bytes per sample; 0 for formats without an entry (complex ones, unknown).
[[nodiscard]] int BytesPerSample(VipsBandFormat format);

// What the header check reads of `vipsheader -a`.
struct Header {
  std::int64_t width = 0, height = 0, bands = 0;
  VipsBandFormat format = VipsBandFormat::kUchar;
  bool interlaced = false;
};
// Parses the header text: "key: value" lines, keys trimmed and lower-cased; a bad number
// fails with "parse <key>: ...". Exposed for the fuzz target and tests.
[[nodiscard]] pellix::Result<Header> ParseHeader(std::string_view text);
// The refusals of the header check for a parsed header (all wrap
// kErrUnsupportedImageFormat); none when the image may be decoded.
[[nodiscard]] pellix::Status CheckHeader(const Header& h, std::int64_t consumed_memory_target);

// The image tool's output argument: a JPEG of quality 80, optimised coding, metadata
// stripped, transparency flattened onto white, written to standard output.
[[nodiscard]] std::string JpegOutput();
// The image tool's arguments: reading a file (`input` is its path) or standard input.
[[nodiscard]] std::vector<std::string> VipsThumbnailArgs(const std::string* input, std::int64_t size);

}  // namespace tavix::pkg::thumbnail
