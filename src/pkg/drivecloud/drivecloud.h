// The client of the maker's drive-cloud reporting service ("tavix-drive-cloud"): per
// console and backup task it receives the task's configuration, the manifest of its
// latest snapshot, the outcome of its last run and the progress of a running one (one PUT
// per report), and forgets a task on one DELETE. The console is identified by the same
// device identity as for the cloud storage API. Reporting is best effort: callers log
// failures and carry on. A null client does nothing and succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/xqs/xqs.h"

namespace pellix::restclient {
class Client;
}

namespace tavix::drivecloud {

inline constexpr std::string_view kTaskTypeDriveBackup = "drive-backup";
inline constexpr std::string_view kTaskTypeM365Backup = "m365-backup";
inline constexpr std::size_t kMaxTaskConfigBytes = 65536;
inline constexpr std::size_t kMaxManifestBytes = 524288;

// The service (or the local size check) refused the data itself.
inline constexpr pellix::Sentinel kErrRejected{"rejected by tavix-drive-cloud", pellix::Kind::kInvalid};

// A non-2xx answer: "HTTP %d: %q" with the first 512 bytes of the body, trimmed, or
// "HTTP %d" without one.
struct StatusError {
  int status = 0;
  std::string body;
  std::string Text() const;
};
[[nodiscard]] const StatusError* AsStatusError(const pellix::Error& err);

// Where the device identity comes from (the cloud storage API client).
class DeviceAuth {
 public:
  virtual ~DeviceAuth() = default;
  [[nodiscard]] virtual pellix::Result<xqs::DeviceIdentity> DeviceIdentity(const pellix::Context& ctx, bool refresh) = 0;
};
// The cloud storage API client as a DeviceAuth.
[[nodiscard]] std::shared_ptr<DeviceAuth> AuthFrom(std::shared_ptr<xqs::CloudAPIClient> api);

struct M365StatusCount {
  std::int64_t success = 0, in_progress = 0, queued = 0, data_deleting = 0, partial_success = 0, cancelled = 0,
               no_backup_yet = 0;
  std::map<std::string, std::int64_t> failed;
};
struct M365Backup {
  std::int64_t enabled_users = 0;
  M365StatusCount xqs_backup_status_count;
};

struct LastRun {
  std::string status;
  std::optional<std::chrono::system_clock::time_point> finished_at;  // absent: not written
  std::vector<std::string> error_codes;                              // always an array
  std::optional<std::int64_t> storage_usage;
  std::optional<M365Backup> m365_backup;
};

struct Progress {
  std::optional<std::int64_t> percent;
  std::optional<std::int64_t> eta;  // seconds; sent only when above 0
  std::optional<std::int64_t> storage_usage;
};

struct Report {
  std::string task_config;               // raw JSON; empty: absent
  std::string latest_snapshot_manifest;  // raw JSON; empty: absent
  std::optional<LastRun> last_run;
  std::optional<Progress> progress;
};

// The JSON texts of the records (for tests and for the record itself).
[[nodiscard]] std::string EncodeLastRun(const LastRun& run);
[[nodiscard]] pellix::Result<std::string> EncodeReportBody(std::string_view task_type, const Report& report);

// Required: none (tuning values, each with its default).
struct Options {
  std::string override_url;  // the `driveCloud` key `baseURL`; empty: chosen by the device environment
  std::string production = "https://drive-cloud.tavix.cloud";
  std::string staging = "https://drive-cloud.stg.tavix.cloud";
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds operation_timeout{12000};
};

class Client {
 public:
  Client(std::shared_ptr<DeviceAuth> auth, std::string task_type, Options options = {});
  ~Client();

  // Sends what is left of the report after the size checks; oversized parts are dropped
  // and reported as kErrRejected while the rest still goes.
  [[nodiscard]] static pellix::Status Report(Client* client, const pellix::Context& ctx, std::string_view task_id,
                                             const drivecloud::Report& report);
  [[nodiscard]] static pellix::Status DeleteTask(Client* client, const pellix::Context& ctx, std::string_view task_id);
  // One request with the single retry after 401/403 under a fresh identity.
  [[nodiscard]] pellix::Status Do(const pellix::Context& ctx, std::string_view method, std::string_view task_id,
                                  const std::optional<std::string>& body);

 private:
  pellix::Status Send(const pellix::Context& ctx, std::string_view method, std::string_view task_id,
                      const std::optional<std::string>& body, bool refresh);
  std::shared_ptr<DeviceAuth> auth_;
  std::string task_type_;
  Options options_;
  std::unique_ptr<pellix::restclient::Client> http_;
};

}  // namespace tavix::drivecloud
