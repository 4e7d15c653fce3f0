#include "internal/encryption/system/progress.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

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

ProgressTracker::ProgressTracker(TimeModelPtr model, Progress first, ProgressChannel updates, pellix::Context ctx)
    : model_(std::move(model)), report_(std::move(first)), updates_(std::move(updates)), ctx_(std::move(ctx)) {}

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
  report_.err = err;
  finished_ = true;
  const bool handed = SendLocked();
  if (updates_) updates_->Close(handed ? std::nullopt : std::optional<pellix::Error>(std::move(err)));
}

void ProgressTracker::Abandon(pellix::Error err) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  report_.err = err;
  finished_ = true;
  if (!updates_) return;
  (void)updates_->TryPush(report_);
  updates_->Close(std::move(err));
}

std::chrono::seconds ProgressTracker::EtaLocked() const {
  const double speed = model_ ? model_->Speed() : 0;
  // Bytes beyond the scanned total (files grown since the scan) leave nothing to wait for.
  const double seconds = speed * static_cast<double>(std::max<std::int64_t>(0, total_ - current_)) / kGiB;
  return std::chrono::seconds(static_cast<std::int64_t>(std::trunc(seconds)));
}

bool ProgressTracker::SendLocked() {
  if (!updates_) return true;
  // The channel is unbuffered: this waits for the run's reader, which must read until
  // the channel is closed, or until the run's context ends (the run was stopped). A
  // channel closed by someone else only loses the record.
  return updates_->Push(ctx_, report_).has_value();
}

pellix::Status CopyEntries(const pellix::Context& ctx, const CommandRunner& run, const std::string& src,
                           const std::string& dst, std::string_view sub, const ScanResult& sizes, TimeModel& time_model,
                           ProgressTracker& tracker) {
  auto names = ListNames(src);
  if (!names) return pellix::Fail(pellix::Wrapf(names.error(), "read dir {}", src));
  for (const auto& name : *names) {
    const std::string from = src + "/" + name;
    const std::string to = dst + "/" + name;
    const auto start = std::chrono::steady_clock::now();
    auto out = run(ctx, {"sudo", "/bin/cp", "-ar", from, to});
    if (out.err) return pellix::Fail(CopyError(from, to, out.output, *out.err));
    const auto took = std::chrono::steady_clock::now() - start;
    const auto it = sizes.sizes.find(fmt::format("{}/{}", sub, name));
    const std::int64_t bytes = it == sizes.sizes.end() ? 0 : it->second;
    time_model.Update(SpeedSample(bytes, took));
    tracker.Add(bytes);
  }
  return pellix::Ok();
}

}  // namespace tavix::encryption::system
