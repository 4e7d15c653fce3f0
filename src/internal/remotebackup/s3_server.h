// The destination managers of object stores: Amazon S3 ("s3"), Wasabi ("wasabi") and B2
// ("b2"). Each keeps the rclone remotes of its kind (create, read, delete, and recreate
// a task's remote from the task and its account, without the secret), lists, makes and
// moves folders on them and offers the regions a user may pick. Every rclone call goes
// through the object-store adapter, so the secret key is read from the backup account
// at each call and never stands in rclone's configuration.
//
// The run hooks of the three kinds hand the secret to the rclone process of each run as
// overwrite parameters ("secret_access_key" for S3 and Wasabi, "key" for B2).
//
//   auto s3 = std::make_shared<S3Provider>();
//   s3->Register(model::kRemoteS3, NewS3ServerManager(log, adapter, section));
//   s3->Register(model::kRemoteWasabi, NewWasabiServerManager(log, adapter, section));
//   s3->Register(model::kRemoteB2, NewB2ServerManager(log, adapter, section));
//   hooks[model::kRemoteS3] = NewS3ServerSyncExecuteHook(s3);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/application/config.h"
#include "internal/model/remote_backup.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/servers.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/restclient/restclient.h"
#include "pkg/rclone/client.h"
#include "pkg/rclone/config.h"

namespace tavix::remotebackup {

// The sub-section "s3" of the section "remoteBackup" (shared by the three kinds); no
// value in the code.
struct S3ServerSettings {
  std::chrono::nanoseconds connection_timeout{};        // "connectionTimeout": each folder call
  std::chrono::nanoseconds rclone_operation_timeout{};  // "rcloneOperationTimeout": each configuration call
};
[[nodiscard]] S3ServerSettings ReadS3ServerSettings(const brevane::application::Config& section);

// Asks Amazon S3 where a bucket lives (GetBucketLocation, with static credentials and a
// client set to "us-east-1"): the location constraint, "" for "us-east-1".
class BucketLocator {
 public:
  virtual ~BucketLocator() = default;
  [[nodiscard]] virtual pellix::Result<std::string> GetBucketLocation(const pellix::Context& ctx, std::string_view access_key,
                                                                      std::string_view secret_key, std::string_view bucket) = 0;
};

// The reader of a GetBucketLocation answer: the text of its LocationConstraint element
// ("" when the element is empty, the legacy "EU" as "eu-west-1"); an answer without the
// element fails.
[[nodiscard]] pellix::Result<std::string> ParseBucketLocation(std::string_view xml);

// Required: none (settings and test seams, each with its default).
struct S3BucketLocatorOptions {
  std::string endpoint = "https://s3.amazonaws.com";  // the "us-east-1" endpoint
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
  pellix::restclient::Transport transport;                     // null: the network
  std::chrono::seconds timeout{30};
};
// Signs each request with AWS signature version 4 for "us-east-1".
[[nodiscard]] std::shared_ptr<BucketLocator> NewS3BucketLocator(S3BucketLocatorOptions options = {});

// Required: adapter (Check, when the manager is made).
struct S3ServerManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupS3ServerManager"; null: discarded
  // The rclone adapter that puts the account's keys in.
  std::shared_ptr<RcloneClientAdapter> adapter;
  S3ServerSettings settings;
  // Null: the region of a remote stored without one is not looked up (the constructor
  // from a section puts in NewS3BucketLocator()).
  std::shared_ptr<BucketLocator> locator;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::S3ServerManagerOptions", {PX_MEMBER(adapter)});
  }
};

[[nodiscard]] std::shared_ptr<S3CompatibleServerManager> NewS3ServerManager(S3ServerManagerOptions options);
[[nodiscard]] std::shared_ptr<S3CompatibleServerManager> NewWasabiServerManager(S3ServerManagerOptions options);
[[nodiscard]] std::shared_ptr<S3CompatibleServerManager> NewB2ServerManager(S3ServerManagerOptions options);
// The same, with the settings read from the section.
[[nodiscard]] std::shared_ptr<S3CompatibleServerManager> NewS3ServerManager(pellix::logger::LoggerPtr log,
                                                                            std::shared_ptr<RcloneClientAdapter> adapter,
                                                                            const brevane::application::Config& section);
[[nodiscard]] std::shared_ptr<S3CompatibleServerManager> NewWasabiServerManager(pellix::logger::LoggerPtr log,
                                                                                std::shared_ptr<RcloneClientAdapter> adapter,
                                                                                const brevane::application::Config& section);
[[nodiscard]] std::shared_ptr<S3CompatibleServerManager> NewB2ServerManager(pellix::logger::LoggerPtr log,
                                                                            std::shared_ptr<RcloneClientAdapter> adapter,
                                                                            const brevane::application::Config& section);

// The run hooks of "s3", "wasabi" and "b2" tasks.
[[nodiscard]] std::shared_ptr<ExecutePreSyncHook> NewS3ServerSyncExecuteHook(std::shared_ptr<S3Provider> provider);
[[nodiscard]] std::shared_ptr<ExecutePreSyncHook> NewWasabiServerSyncExecuteHook(std::shared_ptr<S3Provider> provider);
[[nodiscard]] std::shared_ptr<ExecutePreSyncHook> NewB2ServerSyncExecuteHook(std::shared_ptr<S3Provider> provider);

// The configuration of a task's remote without the secret: "task-<id>", the task's
// remote type, the access key of the account (else the task's), the account id (the
// task's own reference wins), the task's root path.
[[nodiscard]] S3CompatibleServerConfig S3RecreateConfigFromTaskAccount(const std::optional<model::RemoteBackupAccount>& account,
                                                                      const model::RemoteBackupTask& task);

// The regions offered for Amazon S3 and for Wasabi, fresh copies in display order.
[[nodiscard]] std::vector<RemoteBackupRegion> S3Regions();
[[nodiscard]] std::vector<RemoteBackupRegion> WasabiRegions();

inline constexpr pellix::Sentinel kErrNotS3Manager{"provided manager is not s3 manger", pellix::Kind::kInternal};
inline constexpr pellix::Sentinel kErrNotWasabiManager{"provided manager is not wasabi manger", pellix::Kind::kInternal};
inline constexpr pellix::Sentinel kErrNotB2Manager{"provided manager is not b2 manger", pellix::Kind::kInternal};

}  // namespace tavix::remotebackup
