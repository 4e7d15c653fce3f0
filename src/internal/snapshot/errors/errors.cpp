/*
 * Builds and recognises the error for a paused snapshot, and maps errors to the code strings
 * reported for them. NewPausedError attaches a typed detail that AsPausedError later reads back,
 * while ToErrCode works by matching sentinels.
 */
#include "internal/snapshot/errors/errors.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavix::snapshot::errors {

pellix::Error NewPausedError(std::string reason) {
  // Formatted first, because the next line moves `reason` into the detail.
  std::string text = fmt::format("snapshot paused: {}", reason);
  return pellix::WithDetail(pellix::Error(pellix::Kind::kConflict, std::move(text)), PausedError{std::move(reason)});
}

std::optional<PausedError> AsPausedError(const pellix::Error& err) {
  if (const auto* p = pellix::DetailOf<PausedError>(err)) return *p;
  return std::nullopt;
}

// Null gives an empty string, and the first matching table entry wins: kErrTimeout becomes
// "E_SNAPSHOT_TIMEOUT".
std::string ToErrCode(const pellix::Error* err) {
  if (err == nullptr) return "";
  static const std::array<std::pair<const pellix::Sentinel*, std::string_view>, 8> kCodes{{
      {&kErrTimeout, "SNAPSHOT_TIMEOUT"},
      {&kErrConcurrent, "CONCURRENT_SNAPSHOT"},
      {&kErrRetention, "FAILED_RETENTION_COND"},
      {&kErrStoragePoolFull, "STORAGE_POOL_FULL"},
      {&kErrNotFound, "NOT_FOUND"},
      {&kErrLockUnsupported, "SNAPSHOT_LOCK_UNSUPPORTED"},
      {&kErrWormRetentionConflict, "WORM_RETENTION_CONFLICT"},
      {&kErrWormExpiryOutOfRange, "WORM_EXPIRY_OUT_OF_RANGE"},
  }};
  for (const auto& [sentinel, name] : kCodes) {
    if (pellix::Is(*err, *sentinel)) return fmt::format("E_{}", name);
  }
  return "E_UNKNOWN";
}

std::string ToErrCode(const pellix::Status& st) { return st ? std::string() : ToErrCode(&st.error()); }

}  // namespace tavix::snapshot::errors
