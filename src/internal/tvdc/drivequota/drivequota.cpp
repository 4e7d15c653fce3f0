/*
 * Reads a drive's quota on demand, at a limited rate per drive. A path is reduced to its drive,
 * whose throttler is found or created under mu_ and then runs the read: statfs for a usb drive,
 * the quota source for others. Cancelling the root context ends the service, after which requests
 * get kErrRequestThrottled.
 */
#include "internal/tvdc/drivequota/drivequota.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/drivepath.h"

namespace tavix::tvdc::drivequota {

namespace {
constexpr auto kRequestTimeout = std::chrono::seconds(30);
}

pellix::Result<quota::Quota> StatfsQuota(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return pellix::Failf("statfs {}: {}", path, std::strerror(errno));
  // Widened to 128 bits so that block size times block count cannot overflow before the result is
  // narrowed.
  const auto bsize = static_cast<unsigned __int128>(st.f_bsize);
  quota::Quota q;
  q.limit = static_cast<std::int64_t>(bsize * st.f_blocks / 1'000'000'000u);
  // Usage counts from f_bfree and avail from f_bavail, which leaves out blocks reserved for
  // privileged users, so the two need not add up to the whole file system.
  q.usage = static_cast<std::int64_t>(bsize * (st.f_blocks - st.f_bfree));
  q.avail = static_cast<std::int64_t>(bsize * st.f_bavail);
  return q;
}

DriveQuotaService::DriveQuotaService(std::shared_ptr<quota::Source> source, pellix::clock::Duration interval,
                                     std::size_t workers)
    : source_(std::move(source)),
      interval_(interval > pellix::clock::Duration::zero()
                    ? interval
                    : std::chrono::duration_cast<pellix::clock::Duration>(helper::Get().realtime_quota_throttle_time)),
      root_(pellix::WithCancel(pellix::Context::Background())),
      pool_({.name = "drivequota", .workers = workers}) {
  // A throttler needs an interval above zero; a missing setting falls back to a second.
  if (interval_ <= pellix::clock::Duration::zero()) interval_ = std::chrono::seconds(1);
}

DriveQuotaService::~DriveQuotaService() {
  Stop();
  std::lock_guard lock(mu_);
  throttlers_.clear();
}

void DriveQuotaService::Stop() { root_.second(); }

std::size_t DriveQuotaService::Throttlers() const {
  std::lock_guard lock(mu_);
  return throttlers_.size();
}

std::size_t DriveQuotaService::Waiting() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, t] : throttlers_) n += t->HasPending() ? 1 : 0;
  return n;
}

pellix::Result<quota::Quota> DriveQuotaService::RealtimeQuota(const std::string& path) {
  auto parsed = tvpath::ParseDrivePath(path);
  if (!parsed) return pellix::Fail(pellix::Wrapf(std::move(parsed).error(), "parse drive path '{}' failed", path));
  const std::string key = parsed->drive->String();
  const bool usb = parsed->drive->IsUSB();

  std::shared_ptr<throttle::Throttler> throttler;
  {
    std::lock_guard lock(mu_);
    if (root_.first.Done()) return pellix::Fail(kErrRequestThrottled);
    auto& slot = throttlers_[key];
    if (!slot) slot = std::make_shared<throttle::Throttler>(root_.first, pool_, interval_);
    // The shared pointer is copied so that Run below works without mu_, and a slow drive does not
    // hold up requests for others.
    throttler = slot;
  }

  // The answer is the job's own: a caller that gives up leaves it to the job.
  auto result = std::make_shared<pellix::Result<quota::Quota>>(pellix::Fail(kErrRequestThrottled));
  // Leaves room to wait out one interval and then use the full request time: 31 seconds with a
  // one-second interval.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kRequestTimeout + interval_);
  const auto outcome = throttler->Run(ctx, [result, usb, key, source = source_, root = root_.first] {
    if (usb) {
      *result = StatfsQuota(key);
      return;
    }
    // Tied to the root context and not the caller's, so Stop cancels the request but a caller
    // timing out does not.
    auto [req_ctx, req_cancel] = pellix::WithTimeout(root, kRequestTimeout);
    *result = source->DriveQuotaGet(req_ctx, key, false);
  });
  switch (outcome) {
    case throttle::Outcome::kRan:
      // The result is read only here, where the job has run; after a cancelled wait the job may
      // still write to it.
      return std::move(*result);
    case throttle::Outcome::kDropped:
      return pellix::Fail(kErrRequestThrottled);
    case throttle::Outcome::kCancelled:
      break;
  }
  // Tells a stopped service apart from a wait that simply ran out of time.
  if (root_.first.Done()) return pellix::Fail(kErrRequestThrottled);
  return pellix::Failf("quota of drive {} not read within {}s", key,
                       std::chrono::duration_cast<std::chrono::seconds>(kRequestTimeout + interval_).count());
}

}  // namespace tavix::tvdc::drivequota
