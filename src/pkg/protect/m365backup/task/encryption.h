// The encryption side of backup tasks as callers see it: the channel that reports the
// end of one encryption migration, the migration state the HTTP API shows, and the
// results of the audits that tell what a task's repository holds on disk.
//
//   PX_ASSIGN_OR_RETURN(auto done, manager.TriggerEncryptionMigration(ctx, id, true));
//   auto outcome = done->Wait(ctx);  // ok, the worker's failure, or kErrMigrationReversed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/repository/v2/keys.h"
#include "pkg/protect/repository/v2/repository.h"

namespace tavix::m365backup {

// A later start reversed or restarted the migration the channel belonged to.
inline constexpr pellix::Sentinel kErrMigrationReversed{"migration reversed", pellix::Kind::kCanceled};

// The end of one migration: at most one value (ok, a failure, or kErrMigrationReversed),
// or closed when its task closed (a receiver then sees ok). Sends never block: a second
// value, or one after closing, is dropped.
class MigrationDone {
 public:
  // Puts the value in when the channel is empty and open; false when it was dropped.
  bool TrySend(pellix::Status value);
  void Close();
  // Blocks until a value is there or the channel is closed; the context's error when
  // `ctx` ends first. The value stays for other receivers.
  [[nodiscard]] pellix::Status Wait(const pellix::Context& ctx);
  // The value (or ok once closed) without waiting; none while still pending.
  [[nodiscard]] std::optional<pellix::Status> TryGet();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<pellix::Status> value_;
  bool closed_ = false;
};

// One task's migration state as the HTTP API shows it.
struct MigrationStateResponse {
  std::string status;        // "inProgress", "completed" or "failed"
  double progress = 0;       // processed / total × 100; 100 without packs
  std::string target_state;  // "encrypt" or "decrypt"
  std::optional<std::int64_t> eta;  // seconds; only while in progress and above 0
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::optional<std::chrono::system_clock::time_point> completed_at;
  std::optional<std::string> last_error;
  bool operator==(const MigrationStateResponse&) const = default;
};

// The response for a stored migration state.
[[nodiscard]] MigrationStateResponse ToMigrationStateResponse(const repository::v2::MigrationState& state);
// Keys status, progress, targetState, eta, startedAt, completedAt, lastError; the
// optional ones are left out when absent. Times in RFC 3339 (UTC, seconds).
[[nodiscard]] boost::json::object ToJson(const MigrationStateResponse& response);

// What the reconcile audit of a task that is not open found.
struct ReconcileAudit {
  bool migration_pending = false;  // an interrupted migration: the disk says nothing yet
  repository::v2::DiskEncryptionState state = repository::v2::DiskEncryptionState::kEmpty;
};

}  // namespace tavix::m365backup
