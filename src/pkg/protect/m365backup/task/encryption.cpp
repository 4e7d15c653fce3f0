/*
 * Implements a one-value channel for the end of a migration and turns a stored migration state
 * into the API's JSON. Senders and receivers of the channel meet under one mutex; the conversion
 * goes from state to response to JSON and shares nothing.
 */
#include "pkg/protect/m365backup/task/encryption.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/protect/m365backup/task/open_task.h"

namespace tavix::m365backup {

bool MigrationDone::TrySend(pellix::Status value) {
  std::lock_guard lock(mu_);
  if (closed_ || value_) return false;
  value_ = std::move(value);
  // Wakes every waiter, since the value is copied out and not consumed.
  cv_.notify_all();
  return true;
}

void MigrationDone::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

pellix::Status MigrationDone::Wait(const pellix::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!pellix::Wait(ctx, cv_, lock, [&] { return value_.has_value() || closed_; })) return pellix::Fail(ctx.Err());
  // The value is checked before closing, so an outcome sent before Close still reaches late
  // receivers.
  if (value_) return *value_;
  return {};
}

std::optional<pellix::Status> MigrationDone::TryGet() {
  std::lock_guard lock(mu_);
  if (value_) return *value_;
  if (closed_) return pellix::Status{};
  return std::nullopt;
}

MigrationStateResponse ToMigrationStateResponse(const repository::v2::MigrationState& state) {
  MigrationStateResponse r;
  r.status = state.status;
  // The casts avoid integer division: 3 of 8 packs gives 37.5, not 0. Zero packs would divide by
  // zero and counts as done.
  r.progress = state.total_packs == 0 ? 100.0
                                      : static_cast<double>(state.processed_packs) /
                                            static_cast<double>(state.total_packs) * 100.0;
  r.target_state = std::string(state.target_encrypted ? kTargetEncrypt : kTargetDecrypt);
  if (state.status == repository::v2::kMigrationInProgress && state.cached_eta_seconds > 0) {
    r.eta = state.cached_eta_seconds;
  }
  // A default-constructed time means no start was recorded, so the field stays absent.
  if (state.started_at != repository::v2::MigrationState::Time{}) r.started_at = state.started_at;
  if (state.status == repository::v2::kMigrationCompleted && state.completed_at) r.completed_at = state.completed_at;
  if (!state.last_error.empty()) r.last_error = state.last_error;
  return r;
}

namespace {
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  // Without the floor to seconds, %S would print fractional digits.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}
}  // namespace

boost::json::object ToJson(const MigrationStateResponse& response) {
  boost::json::object o;
  o["status"] = response.status;
  o["progress"] = response.progress;
  o["targetState"] = response.target_state;
  if (response.eta) o["eta"] = *response.eta;
  if (response.started_at) o["startedAt"] = Rfc3339(*response.started_at);
  if (response.completed_at) o["completedAt"] = Rfc3339(*response.completed_at);
  if (response.last_error) o["lastError"] = *response.last_error;
  return o;
}

}  // namespace tavix::m365backup
