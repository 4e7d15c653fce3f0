// Live quota figures of a drive, asked of the configuration service at most once per
// interval per drive however many callers ask (a throttler per drive folder); USB drives
// answer from the file system. A caller whose request is superseded by a newer one for
// the same drive, or that meets a stopped service, gets kErrRequestThrottled at once; no
// caller waits longer than a request's time-out and one interval.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/tvdc/quota/quota.h"
#include "internal/tvdc/throttle/throttle.h"
#include "pellix/executor/executor.h"

namespace tavix::tvdc::drivequota {

inline constexpr pellix::Sentinel kErrRequestThrottled{"request throttled"};

// For a USB drive: limit in whole decimal gigabytes (10^9 bytes, remainder dropped), usage
// and avail in bytes.
[[nodiscard]] pellix::Result<quota::Quota> StatfsQuota(const std::string& path);

class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual pellix::Result<quota::Quota> RealtimeQuota(const std::string& path) = 0;
};

class DriveQuotaService final : public Service {
 public:
  // interval: the "realtimeQuotaThrottleTime" setting when zero; workers: the most
  // requests asked at once, over all drives.
  explicit DriveQuotaService(std::shared_ptr<quota::Source> source, pellix::clock::Duration interval = {},
                             std::size_t workers = 8);
  ~DriveQuotaService() override;

  pellix::Result<quota::Quota> RealtimeQuota(const std::string& path) override;
  // Ends every throttler; waiting requests return kErrRequestThrottled.
  void Stop();

  [[nodiscard]] std::size_t Throttlers() const;
  // Requests waiting for their turn (diagnostics and tests).
  [[nodiscard]] std::size_t Waiting() const;

 private:
  std::shared_ptr<quota::Source> source_;
  pellix::clock::Duration interval_;
  std::pair<pellix::Context, pellix::CancelFunc> root_;
  pellix::executor::Pool pool_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<throttle::Throttler>> throttlers_;
};

}  // namespace tavix::tvdc::drivequota
