// Snapshot space figures of drives and the names under which a drive's data is set aside
// for deletion later.
//
// The figures: how much of a drive's space its snapshots hold (protected) and how much
// they do not (unprotected), asked of the configuration service. A coverage request is
// tried up to three times, with a short jittered exponential wait between the tries.
//
// The names: "user_<drive id>_<nonce>" for a personal drive, "sd_<drive id>_<nonce>" for a
// shared drive, each optionally with "p_" in front (a mark whose meaning is the caller's).
// The nonce is a fresh random id, so two deletions of one drive never share a name.
//
//   auto figures = snapshot::GetSharedDrivesStorageInfo(ctx, *source, {"Finance", "Media"});
//   auto name = snapshot::DeferredDeletionName(false, true, user_drive_id);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/snapshot_overview.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::tvdc::snapshot {

// One coverage record: bytes of a drive held in snapshots, and bytes held in none.
struct Coverage {
  std::int64_t protected_bytes = 0;
  std::int64_t unprotected_bytes = 0;
  bool operator==(const Coverage&) const = default;
};

// The configuration service's coverage request, behind a narrow interface so callers and
// their tests need no protocol headers. The k-th record answers the k-th path; the list
// may be shorter than the paths sent.
class CoverageSource {
 public:
  virtual ~CoverageSource() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<Coverage>> SnapshotCoverage(const pellix::Context& ctx,
                                                                              const std::vector<std::string>& paths) = 0;
};
[[nodiscard]] std::shared_ptr<CoverageSource> NewClientSource(std::shared_ptr<drive_config::client::Client> client);

// How often and how long a coverage request is retried.
struct RetryPolicy {
  int attempts = 3;
  pellix::clock::BackoffPolicy backoff{.initial = std::chrono::milliseconds(500),
                                       .max = std::chrono::seconds(10),
                                       .multiplier = 1.5,
                                       .jitter = 0.5};
  pellix::clock::Clock* clock = nullptr;  // the system clock when null
};

// The coverage of the paths, tried up to policy.attempts times; the last failure is given
// unchanged. The context's end stops the waits.
[[nodiscard]] pellix::Result<std::vector<Coverage>> RequestCoverage(const pellix::Context& ctx, CoverageSource& source,
                                                                    const std::vector<std::string>& paths,
                                                                    const RetryPolicy& policy = {});

// The figures of one folder; an answer without a record is kMissingCoverage.
inline constexpr pellix::Sentinel kMissingCoverage{"missing target coverage info"};
[[nodiscard]] pellix::Result<model::SnapshotStorageInfo> GetDriveSingleSnapshotStorageInfo(
    const pellix::Context& ctx, CoverageSource& source, const std::string& path, const RetryPolicy& policy = {});
// The figures of the user's own personal drive folder.
[[nodiscard]] pellix::Result<model::SnapshotStorageInfo> GetPersonalDriveStorageInfo(
    const pellix::Context& ctx, CoverageSource& source, const std::string& username, const RetryPolicy& policy = {});
// The figures of many drives by user name or drive name, keyed by the drive's display
// name: one request per pool; names that resolve to no drive are left out, and so are
// drives the answer holds no record for. Any request's failure fails the whole call.
[[nodiscard]] pellix::Result<std::map<std::string, model::SnapshotStorageInfo>> GetPersonalDrivesStorageInfo(
    const pellix::Context& ctx, CoverageSource& source, const std::vector<std::string>& usernames,
    const RetryPolicy& policy = {});
[[nodiscard]] pellix::Result<std::map<std::string, model::SnapshotStorageInfo>> GetSharedDrivesStorageInfo(
    const pellix::Context& ctx, CoverageSource& source, const std::vector<std::string>& drive_names,
    const RetryPolicy& policy = {});

// A fresh deferred-deletion name of the drive; the empty text for the nil id.
[[nodiscard]] std::string DeferredDeletionName(bool marked, bool personal, const tvorm::Uuid& drive_id);

struct DeferredDeletion {
  bool marked = false;
  bool personal = false;
  tvorm::Uuid drive_id{};
  bool valid = false;  // whether the text was a deferred-deletion name at all
  bool operator==(const DeferredDeletion&) const = default;
};
// Never fails: a text of another form reads as not valid.
[[nodiscard]] DeferredDeletion ParseDeferredDeletionName(std::string_view name);

}  // namespace tavix::tvdc::snapshot
