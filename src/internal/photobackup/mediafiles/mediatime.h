// Capture dates of photos and videos read from the files themselves: the image tool
// (metaprobe) and exiftool for images, the file's own MP4/QuickTime boxes and ffprobe
// for videos. Nothing here fails: an unknown date is the epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::photobackup {

// A capture time, the epoch when unknown (the same alias as the attributes header's).
using CreateTime = std::chrono::system_clock::time_point;

class ScanStats;

// Kind of file by the extension's MIME type (built-in entries, then the system's MIME
// database).
[[nodiscard]] bool IsImageMIME(std::string_view path);
[[nodiscard]] bool IsVideoMIME(std::string_view path);
[[nodiscard]] bool IsMP4OrMOV(std::string_view path);
// The lower-cased extension with its dot, or "(no-ext)".
[[nodiscard]] std::string ExtensionKey(std::string_view path);

// How long one run of a capture-date tool may take before its process group is killed and
// the file is taken as having no date (a hung tool must not stall a scan).
inline constexpr std::chrono::milliseconds kDefaultToolDeadline{std::chrono::seconds(30)};

struct MediaTools {
  std::string metaprobe;  // empty: that source is off
  std::string exiftool;
  std::string ffprobe;
  std::chrono::milliseconds deadline = kDefaultToolDeadline;
  pellix::logger::LoggerPtr log;
  // The analytics error report, for the image tool's faults outside a scan.
  std::function<void(const std::string&)> report_general_error;
};

[[nodiscard]] CreateTime MediaCreationTime(const pellix::Context& ctx, const std::string& path, const MediaTools& tools,
                                           ScanStats* stats);

// kTimedOut: the helper outlived the deadline and was killed; the file has no date.
enum class HelperOutcome { kFound, kNothing, kRefused, kCrashed, kTimedOut };
struct HelperAnswer {
  HelperOutcome outcome = HelperOutcome::kNothing;
  CreateTime time{};
};
[[nodiscard]] HelperAnswer ImageDateTimeViaHelper(const pellix::Context& ctx, const MediaTools& tools,
                                                  const std::string& path, ScanStats* stats);
[[nodiscard]] std::optional<CreateTime> ImageDateTimeFromExiftool(const pellix::Context& ctx, const MediaTools& tools,
                                                                   const std::string& path);
[[nodiscard]] CreateTime VideoDateTimeFromLibrary(const std::string& path);
[[nodiscard]] CreateTime VideoDateTimeFromFfprobe(const pellix::Context& ctx, const MediaTools& tools,
                                                  const std::string& path);
// The probe's command line for a video's creation tags: the media tools' whitelists before
// "-i", so a file that is a playlist of other files is refused.
[[nodiscard]] std::vector<std::string> FfprobeDateArgs(const std::string& path);

// ---- Readers of the programs' output and of the boxes (outside input) ----

// The image tool's output after exit 0: the time, nullopt when it names none; an error
// when it is no JSON object.
[[nodiscard]] pellix::Result<std::optional<CreateTime>> DecodeHelperDatetime(std::string_view out);
// The "error" text of its output after exit 1; an error when it is no JSON object.
[[nodiscard]] pellix::Result<std::string> DecodeHelperError(std::string_view out);
[[nodiscard]] std::optional<CreateTime> DecodeExiftool(std::string_view out);
[[nodiscard]] CreateTime DecodeFfprobe(std::string_view out);

// Random access to a file's bytes; Read answers fewer bytes only at the end.
class BoxSource {
 public:
  virtual ~BoxSource() = default;
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  [[nodiscard]] virtual std::size_t Read(std::uint64_t offset, void* out, std::size_t n) = 0;
};
struct BoxDates {
  std::string date_text;          // the date item's UTF-8 data, "" when none
  std::uint64_t mvhd_created = 0;  // seconds since 1904-01-01 UTC, 0 when none
};
// Walks moov/udta/meta/ilst/(A9)day and the movie header; stops quietly at a bad box.
[[nodiscard]] BoxDates WalkBoxes(BoxSource& src);
[[nodiscard]] CreateTime BoxCreationTime(const BoxDates& d);

}  // namespace tavix::photobackup
