// What the managers of the three object stores share (used by s3_server.cpp,
// wasabi_server.cpp and b2_server.cpp only): the deadlines, the deletion, listing, moving
// and recreation of a remote, which work alike for every kind, and the run hook that
// takes the secret from the stored remote.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/remotebackup/destination_calls.h"
#include "internal/remotebackup/s3_server.h"

namespace tavix::remotebackup::s3detail {

namespace rclone = pkg::rclone;

using remotebackup::DescribeEntries;
using remotebackup::Limited;
using remotebackup::ToDirEntries;

// The "Authorization" value of a GET without body (AWS signature version 4,
// signed headers host, x-amz-content-sha256 and x-amz-date; `query` in canonical form).
[[nodiscard]] std::string SigV4Authorization(std::string_view host, std::string_view path, std::string_view query,
                                             std::string_view amz_date, std::string_view access_key,
                                             std::string_view secret_key, std::string_view region);

// The program key of the root path, when the record has one.
[[nodiscard]] std::vector<rclone::CreateConfigOption> CreateOptions(const S3CompatibleServerConfig& config);

class Base : public S3CompatibleServerManager {
 public:
  explicit Base(S3ServerManagerOptions o) : o_(std::move(o)) {
    if (!o_.log) o_.log = pellix::logger::Discard();
  }

  pellix::Status DeleteConfig(const pellix::Context& ctx, std::string_view name) override;
  pellix::Status RecreateConfig(const pellix::Context& ctx, const model::RemoteBackupTask& task,
                                const std::optional<model::RemoteBackupAccount>& account) override;
  pellix::Result<std::vector<DirEntry>> ListDir(const pellix::Context& ctx, std::string_view name,
                                                std::string_view path) override;
  pellix::Status MoveDir(const pellix::Context& ctx, std::string_view name, std::string_view from,
                         std::string_view to) override;

  [[nodiscard]] const std::shared_ptr<RcloneClientAdapter>& adapter() const { return o_.adapter; }

 protected:
  // Success when `path` exists on the remote ("" and an overwrite remote for one not
  // stored); kErrDirNotFound otherwise.
  [[nodiscard]] virtual pellix::Status StatDir(const pellix::Context& ctx, std::string_view name, std::string_view path,
                                               const std::vector<rclone::ListOption>& options) = 0;
  // Lists folders only; an empty list is checked with `stat` so that a missing folder
  // fails with kErrDirNotFound.
  [[nodiscard]] pellix::Result<std::vector<DirEntry>> ListFolders(const pellix::Context& ctx, std::string_view fs,
                                                                  std::string_view path,
                                                                  std::vector<rclone::ListOption> options,
                                                                  const std::function<pellix::Status()>& stat);
  // Stat of `path` on the named remote ("" with an overwrite remote among `options`),
  // with no configuration of its own.
  [[nodiscard]] pellix::Status StatPlain(const pellix::Context& ctx, std::string_view name, std::string_view path,
                                         const std::vector<rclone::ListOption>& options);
  // Makes `path` on the named remote with no overwrite of its own.
  [[nodiscard]] pellix::Status MkdirPlain(const pellix::Context& ctx, std::string_view name, std::string_view path);
  // Lists through an on-the-fly remote, an empty list checked with StatPlain on it.
  [[nodiscard]] pellix::Result<std::vector<DirEntry>> ListPlainWithOverwrite(const pellix::Context& ctx,
                                                                             const rclone::OverwriteRemote& remote,
                                                                             std::string_view access_key, std::string_view path);
  // Creates the remote from its parameters within the configuration deadline.
  [[nodiscard]] pellix::Status Create(const pellix::Context& ctx, const S3CompatibleServerConfig& config,
                                      const rclone::RawConfig& raw);
  // The stored parameters within the configuration deadline.
  [[nodiscard]] pellix::Result<rclone::RawConfig> ReadRaw(const pellix::Context& ctx, std::string_view name);

  S3ServerManagerOptions o_;
};

// The pre-sync step of one kind: the stored remote's parameter set with the secret, of
// which only `secret_key` goes to the run as an overwrite parameter of rclone type `typ`.
[[nodiscard]] pellix::Status PreSyncSecret(const pellix::Context& ctx, ExecuteSyncParameters& params,
                                           RcloneClientAdapter& adapter, std::string_view typ, std::string_view secret_key);

// The run hook of one kind: the manager registered under `kind` must be a `Manager`.
template <typename Manager>
class SecretHook final : public ExecutePreSyncHook {
 public:
  struct Spec {
    std::string_view kind;        // the remote type the manager is registered under
    std::string_view typ;         // the rclone type of the overwrite parameters
    std::string_view secret_key;  // the one parameter handed on
    const pellix::Sentinel* wrong_manager = nullptr;
    bool fast_list = false;  // add "--fast-list" to the run's arguments
  };
  SecretHook(std::shared_ptr<S3Provider> provider, Spec spec) : provider_(std::move(provider)), spec_(spec) {}

  pellix::Status PreSync(const pellix::Context& ctx, ExecuteSyncParameters& params) override {
    PX_ASSIGN_OR_RETURN(auto mgr, provider_->Get(spec_.kind));
    auto* own = dynamic_cast<Manager*>(mgr.get());
    if (own == nullptr) return pellix::Fail(*spec_.wrong_manager);
    PX_TRY(PreSyncSecret(ctx, params, *own->adapter(), spec_.typ, spec_.secret_key));
    if (spec_.fast_list) params.extra_args.emplace_back("--fast-list");
    return pellix::Ok();
  }

 private:
  std::shared_ptr<S3Provider> provider_;
  Spec spec_;
};

}  // namespace tavix::remotebackup::s3detail
