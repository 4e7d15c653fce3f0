#include "internal/encryption/system/progress.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "internal/model/shared_drive.h"
#include "pellix/context.h"

namespace tavix::encryption::system {

namespace {
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
}  // namespace

TimeModel::TimeModel(double seconds_per_gb, std::size_t capacity)
    : seconds_per_gb_(seconds_per_gb), capacity_(capacity == 0 ? 1 : capacity) {}

void TimeModel::Update(double seconds_per_gb) {
  if (!(seconds_per_gb >= 1 && seconds_per_gb <= 100)) return;  // NaN fails both
  std::lock_guard lock(mu_);
  if (records_.empty()) {
    // The first measurement is blended with the starting estimate, so one odd entry does
    // not swing the estimate at once.
    records_.push_back(std::round(0.8 * 30.0 + 0.2 * seconds_per_gb));
  } else {
    if (records_.size() >= capacity_) records_.pop_front();
    records_.push_back(seconds_per_gb);
  }
  seconds_per_gb_ = std::accumulate(records_.begin(), records_.end(), 0.0) / static_cast<double>(records_.size());
}

double TimeModel::Speed() const {
  std::lock_guard lock(mu_);
  return seconds_per_gb_;
}

double SpeedSample(std::int64_t bytes, std::chrono::steady_clock::duration took) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  if (bytes <= 0 || micros <= 0) return 0;
  return std::ceil(static_cast<double>(micros) / (static_cast<double>(bytes) / kGiB) / 1'000'000.0);
}

ProgressTracker::ProgressTracker(TimeModelPtr model, Progress first, ProgressChannel updates)
    : model_(std::move(model)), report_(std::move(first)), updates_(std::move(updates)) {}

void ProgressTracker::SetTotal(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  total_ = bytes;
}

void ProgressTracker::Add(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  current_ += bytes;
  if (total_ == 0) {
    report_.progress = 0;
  } else {
    report_.progress = std::min(100.0, static_cast<double>(current_) / static_cast<double>(total_) * 100.0);
  }
  report_.eta = EtaLocked();
  SendLocked();
}

void ProgressTracker::SetFinish() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  current_ = total_;
  report_.progress = 100;
  report_.is_complete = true;
  if (report_.encryption.status == model::kEncryptionEncrypting) {
    report_.encryption.status = std::string(model::kEncryptionEncrypted);
  } else if (report_.encryption.status == model::kEncryptionDecrypting) {
    report_.encryption.status = std::string(model::kEncryptionUnencrypted);
  }
  finished_ = true;
  SendLocked();
  if (updates_) updates_->Close();
}

void ProgressTracker::Exit(pellix::Error err) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  report_.err = std::move(err);
  finished_ = true;
  SendLocked();
  if (updates_) updates_->Close();
}

std::chrono::seconds ProgressTracker::EtaLocked() const {
  const double speed = model_ ? model_->Speed() : 0;
  // Bytes beyond the scanned total (files grown since the scan) leave nothing to wait for.
  const double seconds = speed * static_cast<double>(std::max<std::int64_t>(0, total_ - current_)) / kGiB;
  return std::chrono::seconds(static_cast<std::int64_t>(std::trunc(seconds)));
}

void ProgressTracker::SendLocked() {
  if (!updates_) return;
  // The channel is unbuffered: this waits for the run's reader, which must read until
  // the channel is closed. A channel closed by someone else only loses the record.
  (void)updates_->Push(pellix::Context::Background(), report_);
}

}  // namespace tavix::encryption::system
