// The deduplication estimate of a shared drive: the dataset that the ZFS debugger's
// dedup simulation runs over, the strict reading of the tool's report (the summary
// ratios and the "Total" row of the histogram), the progress lines it writes to
// standard error, and the space that deduplication would save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <cstddef>

#include "pellix/error.h"

namespace tavix::storage::dedup {

inline constexpr pellix::Sentinel kErrNoDedupRatio{"failed to parse dedup ratio from output", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrEmptyPoolID{"pool id is empty", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrInvalidPoolID{"invalid pool id", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrNoDrivePath{"drive path is nil", pellix::Kind::kInvalid};

struct ZdbResult {
  double dedup = 0, compress = 0, copies = 0, effective = 0;
  std::uint64_t allocated_lsize = 0, allocated_psize = 0, allocated_dsize = 0;
  std::uint64_t referenced_lsize = 0, referenced_psize = 0, referenced_dsize = 0;
  bool operator==(const ZdbResult&) const = default;
};

// Reads the tool's standard output; fails with kErrNoDedupRatio when the summary line
// is missing or its ratio is not a positive-or-readable number.
class ZdbOutputParser {
 public:
  [[nodiscard]] pellix::Result<ZdbResult> Parse(std::string_view output) const;
};

// A histogram size ("1.50K", "12M", "512"): binary units K to P; 0 when unreadable or
// beyond 64 bits.
[[nodiscard]] std::uint64_t ParseSizeUnit(std::string_view text);

// Referenced minus allocated logical size; never negative.
[[nodiscard]] std::int64_t EstimatedSavings(const ZdbResult& result);

// The percent of one carriage-return-ended progress segment ("Progress: 42%"), or
// nothing when the segment is not a progress line.
[[nodiscard]] std::optional<std::uint32_t> ParseProgressSegment(std::string_view segment);

// Splits the tool's standard error into progress segments as it arrives: a line feed
// drops the segment so far, a carriage return ends it; each readable percent is handed on.
class ProgressSplitter {
 public:
  // Feeds bytes; calls `on_progress` for each completed progress segment.
  template <typename F>
  void Feed(std::string_view bytes, F&& on_progress) {
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        if (c == '\r' && !overlong_) {
          if (auto p = ParseProgressSegment(segment_)) on_progress(*p);
        }
        segment_.clear();
        overlong_ = false;
      } else if (segment_.size() < kMaxSegment) {
        segment_ += c;
      } else {
        overlong_ = true;
      }
    }
  }

 private:
  // A progress segment is a few dozen bytes; longer ones are not progress lines.
  static constexpr std::size_t kMaxSegment = 4096;
  std::string segment_;
  bool overlong_ = false;
};

// The dataset of a drive: "<pool>/.tavix-drive" and, below it, each component of the
// drive's path relative to its service folder in unpadded URL-safe Base64. `drive_path`
// is the drive's full path and `service_dir` the service folder at its front; nothing
// for `drive_path` means the drive has no path.
[[nodiscard]] pellix::Result<std::string> DatasetName(std::string_view pool_id,
                                                      std::optional<std::string_view> drive_path,
                                                      std::string_view service_dir);

}  // namespace tavix::storage::dedup
