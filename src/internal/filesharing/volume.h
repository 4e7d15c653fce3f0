// Abnormal volumes of guest uploads: every successful guest upload is recorded per drive,
// guest name and guest address, and when one guest's uploads of the last 24 hours pass a
// tenth of the drive's quota, one alert is raised, at most once in 24 hours however many
// uploads finish at once (the claim is an insert that ignores a conflict, or a
// compare-and-set on the alert time). A total back at or below the threshold clears the
// alert. Nothing here fails an upload: every failure is logged and the check skipped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/model/file_sharing.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::filesharing {

// The quota service's answer while it holds a drive's queries back.
inline constexpr pellix::Sentinel kQuotaThrottled{"request throttled", pellix::Kind::kTooMany};

inline constexpr double kAbnormalShareOfQuota = 0.1;
inline constexpr std::chrono::hours kVolumeWindow{24};

struct VolumeAlert {
  std::string drive_id, drive_name, folder, guest_name, guest_ip;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

class AbnormalUploadDetector {
 public:
  // `quota` reads the drive's current quota limit in bytes (below 1: none) by its
  // namespace path; `fire` reports an alert.
  AbnormalUploadDetector(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db,
                         std::function<pellix::Result<std::int64_t>(const std::string& drive_path)> quota,
                         std::function<void(const VolumeAlert&)> fire,
                         std::function<model::Time()> now = [] { return tvorm::Now(); });

  void Record(const pellix::Context& ctx, const std::string& drive_id, const std::string& drive_name,
              const std::string& drive_path, const std::string& folder, const std::string& guest_name,
              const std::string& guest_ip, std::int64_t bytes);
  // Samples and alerts older than the window.
  [[nodiscard]] pellix::Status PruneOldSamples(const pellix::Context& ctx);

 private:
  [[nodiscard]] pellix::Result<std::int64_t> QuotaLimit(const std::string& drive_id, const std::string& drive_path);
  [[nodiscard]] pellix::Result<bool> ClaimAlert(pellix::database::Querier& q, const std::string& drive_id,
                                                const std::string& guest_name, const std::string& guest_ip);

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
  std::function<pellix::Result<std::int64_t>(const std::string&)> quota_;
  std::function<void(const VolumeAlert&)> fire_;
  std::function<model::Time()> now_;
  std::mutex quota_mu_;
  struct Cached {
    std::int64_t limit = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Cached> quota_cache_;
};

}  // namespace tavix::filesharing
