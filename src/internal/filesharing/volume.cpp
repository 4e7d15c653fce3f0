/*
 * Watches how much each guest uploads to a drive within a sliding window and raises an alert when
 * the sum exceeds a share of the drive's quota. Record stores a sample, gets the limit, sums the
 * window and then either clears the guest's alert row or tries to claim a new alert. Samples and
 * alerts are kept in the database under drive, guest name and guest address, and the alert row is
 * what keeps concurrent uploads from alerting twice. PruneOldSamples removes rows that have left
 * the window.
 */
#include "internal/filesharing/volume.h"

#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {

namespace {

// How long a limit read before a throttled answer still stands in for it.
constexpr std::chrono::seconds kQuotaCacheAge{1};

struct Totals {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};

pellix::Result<Totals> WindowTotals(pellix::database::Querier& q, const std::string& drive, const std::string& name,
                                    const std::string& ip, model::Time since) {
  // SUM over no rows is NULL, hence the COALESCE to 0, and PostgreSQL sums bigint values as
  // numeric, hence the cast back.
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec("SELECT COALESCE(SUM(bytes), 0)::bigint, COUNT(*)::bigint "
                                        "FROM guest_upload_volume_samples "
                                        "WHERE drive_id = $1 AND guest_name = $2 AND guest_ip = $3 AND uploaded_at > $4",
                                        tvorm::Params(drive, name, ip, since)));
  if (rows.empty()) return Totals{};
  PX_ASSIGN_OR_RETURN(const std::int64_t bytes, rows[0][0].Int());
  PX_ASSIGN_OR_RETURN(const std::int64_t files, rows[0][1].Int());
  return Totals{bytes, files};
}

// The comparison is strict: a sum equal to the share of the limit does not alert, and Record then
// treats the guest as back to normal.
bool Above(std::int64_t bytes, std::int64_t limit) {
  return static_cast<double>(bytes) > kAbnormalShareOfQuota * static_cast<double>(limit);
}

}  // namespace

AbnormalUploadDetector::AbnormalUploadDetector(pellix::logger::LoggerPtr log,
                                               std::shared_ptr<pellix::database::Service> db,
                                               std::function<pellix::Result<std::int64_t>(const std::string&)> quota,
                                               std::function<void(const VolumeAlert&)> fire,
                                               std::function<model::Time()> now)
    : log_(std::move(log)), db_(std::move(db)), quota_(std::move(quota)), fire_(std::move(fire)), now_(std::move(now)) {}

// Asks for the limit before taking the mutex, so one slow answer does not hold up other uploads. A
// cached limit stands in for a throttled answer only, and only while younger than a second: read
// at 0 s it serves at 0.9 s, but at 1 s the throttled error is returned. Standing in does not
// renew its age.
pellix::Result<std::int64_t> AbnormalUploadDetector::QuotaLimit(const std::string& drive_id,
                                                                const std::string& drive_path) {
  auto limit = quota_(drive_path);
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(quota_mu_);
  if (limit) {
    quota_cache_[drive_id] = {*limit, now};
    return limit;
  }
  if (pellix::Is(limit.error(), kQuotaThrottled)) {
    auto it = quota_cache_.find(drive_id);
    if (it != quota_cache_.end() && now - it->second.at < kQuotaCacheAge) return it->second.limit;
  }
  return limit;
}

// Decides which upload may alert when several cross the threshold together. With no alert row, the
// insert settles it: the first adds a row and gets count 1, a second conflicts and gets 0. With an
// old row, the update matches only while alerted_at is still the value read, so the later one
// again gets 0.
pellix::Result<bool> AbnormalUploadDetector::ClaimAlert(pellix::database::Querier& q, const std::string& drive,
                                                        const std::string& name, const std::string& ip) {
  const model::Time now = now_();
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec("SELECT alerted_at FROM guest_upload_volume_alerts "
                                        "WHERE drive_id = $1 AND guest_name = $2 AND guest_ip = $3",
                                        tvorm::Params(drive, name, ip)));
  if (rows.empty()) {
    PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(q,
                                            "INSERT INTO guest_upload_volume_alerts (drive_id, guest_name, guest_ip, alerted_at) "
                                            "VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
                                            drive, name, ip, now));
    return n == 1;
  }
  // The row's time as the database keeps it, for the compare-and-set below.
  const std::string seen(rows[0][0].Text());
  // An alert raised at time T holds back others until T + kVolumeWindow; at exactly that moment
  // the comparison is false and a new alert can be claimed.
  PX_ASSIGN_OR_RETURN(auto recent, q.Exec("SELECT $1::timestamptz > $2::timestamptz",
                                          tvorm::Params(seen, now - kVolumeWindow)));
  if (!recent.empty() && recent[0][0].Text() == "t") return false;
  PX_ASSIGN_OR_RETURN(auto n, tvorm::Exec(q,
                                          "UPDATE guest_upload_volume_alerts SET alerted_at = $4 "
                                          "WHERE drive_id = $1 AND guest_name = $2 AND guest_ip = $3 "
                                          "AND alerted_at = $5::timestamptz",
                                          drive, name, ip, now, seen));
  return n == 1;
}

// Stores the sample first, so the sum read afterwards includes this upload, and a failed quota
// lookup costs the check but not the sample. Nothing is returned: failures are logged and end the
// check.
void AbnormalUploadDetector::Record(const pellix::Context& ctx, const std::string& drive_id,
                                    const std::string& drive_name, const std::string& drive_path,
                                    const std::string& folder, const std::string& guest_name,
                                    const std::string& guest_ip, std::int64_t bytes) {
  auto conn = db_->Acquire(ctx);
  if (!conn) {
    log_->Error("abnormal upload detector: insert sample failed: {}", conn.error());
    return;
  }
  const model::Time now = now_();
  if (auto n = tvorm::Exec(*conn,
                           "INSERT INTO guest_upload_volume_samples (drive_id, guest_name, guest_ip, bytes, uploaded_at) "
                           "VALUES ($1, $2, $3, $4, $5)",
                           drive_id, guest_name, guest_ip, bytes, now);
      !n) {
    log_->Error("abnormal upload detector: insert sample failed: {}", n.error());
    return;
  }
  auto limit = QuotaLimit(drive_id, drive_path);
  if (!limit) {
    log_->Warn("abnormal upload detector: get quota for {} failed, skipping check: {}", drive_path, limit.error());
    return;
  }
  // With a limit of 0 the threshold would be 0 too, and a single byte would count as above it.
  if (*limit < 1) return;
  auto totals = WindowTotals(*conn, drive_id, guest_name, guest_ip, now - kVolumeWindow);
  if (!totals) {
    log_->Error("abnormal upload detector: sum volume failed: {}", totals.error());
    return;
  }
  if (!Above(totals->bytes, *limit)) {
    // Back at or below the threshold: the next excess alerts again.
    auto again = WindowTotals(*conn, drive_id, guest_name, guest_ip, now - kVolumeWindow);
    // Another upload may have raised the sum since the first read. If it is above the threshold
    // now, the alert row stays, so the same excess is not announced again.
    if (!again) {
      log_->Error("abnormal upload detector: clear alert failed: {}", again.error());
    } else if (!Above(again->bytes, *limit)) {
      if (auto n = tvorm::Exec(*conn,
                               "DELETE FROM guest_upload_volume_alerts WHERE drive_id = $1 AND guest_name = $2 "
                               "AND guest_ip = $3",
                               drive_id, guest_name, guest_ip);
          !n) {
        log_->Error("abnormal upload detector: clear alert failed: {}", n.error());
      }
    }
    return;
  }
  auto claimed = ClaimAlert(*conn, drive_id, guest_name, guest_ip);
  if (!claimed) {
    log_->Error("abnormal upload detector: record alert failed: {}", claimed.error());
    return;
  }
  // The claim is already stored at this point, so it holds back further alerts even when no
  // callback is set. The figures are those summed before the claim.
  if (*claimed && fire_) {
    fire_({.drive_id = drive_id, .drive_name = drive_name, .folder = folder, .guest_name = guest_name,
           .guest_ip = guest_ip, .files = totals->files, .bytes = totals->bytes});
  }
}

// Deletes what no longer affects a check: sums count only samples later than the cutoff, and an
// alert older than it no longer holds back a new one. The two deletes are separate statements, so
// the first stays done when the second fails.
pellix::Status AbnormalUploadDetector::PruneOldSamples(const pellix::Context& ctx) {
  const model::Time cutoff = now_() - kVolumeWindow;
  PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
  if (auto n = tvorm::Exec(conn, "DELETE FROM guest_upload_volume_samples WHERE uploaded_at < $1", cutoff); !n) {
    return pellix::Fail(pellix::Wrapf(n.error(), "prune samples"));
  }
  if (auto n = tvorm::Exec(conn, "DELETE FROM guest_upload_volume_alerts WHERE alerted_at < $1", cutoff); !n) {
    return pellix::Fail(pellix::Wrapf(n.error(), "prune alerts"));
  }
  return {};
}

}  // namespace tavix::filesharing
