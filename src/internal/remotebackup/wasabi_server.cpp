/*
 * Adapts the shared S3-compatible manager in s3detail::Base to Wasabi by supplying what differs:
 * how a remote's configuration is built and read back, which regions exist, and which Base helpers
 * serve the folder operations. A configuration goes out through CreateConfig as raw rclone values
 * and comes back through GetConfig. The factories at the end hand out the manager behind its
 * interface, and a pre-sync hook typed on the same manager class.
 */
#include <utility>

#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/s3_compatible.h"
#include "internal/remotebackup/s3_server.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

namespace rclone = pkg::rclone;
using pellix::Context;
using pellix::Status;

class wasabiServerManager final : public s3detail::Base {
 public:
  using Base::Base;

  Status CreateConfig(const Context& ctx, const S3CompatibleServerConfig& config) override {
    auto wasabi = rclone::NewWasabiConfig(config.name, tvorm::ToString(config.account_id), config.access_key,
                                          config.secret_key, config.region);
    // Create gets both forms: the caller's config and the raw rclone values derived from it. The
    // first half of RawConfig's pair is dropped here.
    return Create(ctx, config, wasabi.RawConfig().second);
  }

  std::vector<RemoteBackupRegion> GetAllRegions() const override { return WasabiRegions(); }

  // Reads the stored values once and fills the result from two views of them: the keys and the
  // region from the parsed form, the account id and the root path from the raw one. A failed read
  // or parse returns before a field is filled.
  pellix::Result<S3CompatibleServerConfig> GetConfig(const Context& ctx, std::string_view name) override {
    PX_ASSIGN_OR_RETURN(const rclone::RawConfig raw, ReadRaw(ctx, name));
    PX_ASSIGN_OR_RETURN(const rclone::WasabiConfig parsed, rclone::ParseWasabiConfig(name, raw));
    S3CompatibleServerConfig c;
    c.name = std::string(name);
    c.type = std::string(model::kRemoteWasabi);
    c.account_id = raw.AccountID();
    c.access_key = parsed.access_key_id;
    c.secret_key = parsed.secret_access_key;
    c.region = parsed.region;
    // A remote stored without a root path gives an empty string, not an error.
    c.root_path = raw.Text(rclone::kParamRootPath).value_or("");
    o_.log->Debug("get config {}", name);
    return c;
  }

  // Wasabi picks a bucket's region by its endpoint: the options play no part.
  Status Mkdir(const Context& ctx, std::string_view name, std::string_view path, const DirCreateOptions& /*options*/) override {
    return MkdirPlain(ctx, name, path);
  }

  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context& ctx, const S3CompatibleServerConfig& config,
                                                                   std::string_view path) override {
    // Built from the config passed in, not read back by name, so the listing uses the caller's
    // keys and region.
    const auto remote = rclone::NewWasabiConfig(config.name, tvorm::ToString(config.account_id), config.access_key,
                                                config.secret_key, config.region);
    return ListPlainWithOverwrite(ctx, remote, config.access_key, path);
  }

 protected:
  Status StatDir(const Context& ctx, std::string_view name, std::string_view path,
                 const std::vector<rclone::ListOption>& options) override {
    return StatPlain(ctx, name, path, options);
  }
};


}  // namespace

std::shared_ptr<S3CompatibleServerManager> NewWasabiServerManager(S3ServerManagerOptions options) {
  // The check has to precede the move in the next line, which gives the options away.
  pellix::MustHave(options.Check());
  return std::make_shared<wasabiServerManager>(std::move(options));
}

std::shared_ptr<S3CompatibleServerManager> NewWasabiServerManager(pellix::logger::LoggerPtr log,
                                                                  std::shared_ptr<RcloneClientAdapter> adapter,
                                                                  const brevane::application::Config& section) {
  return NewWasabiServerManager({.log = std::move(log), .adapter = std::move(adapter), .settings = ReadS3ServerSettings(section)});
}

std::shared_ptr<ExecutePreSyncHook> NewWasabiServerSyncExecuteHook(std::shared_ptr<S3Provider> provider) {
  // The hook is typed on wasabiServerManager, which is local to this file, so it has to be created
  // here.
  return std::make_shared<s3detail::SecretHook<wasabiServerManager>>(
      std::move(provider), s3detail::SecretHook<wasabiServerManager>::Spec{.kind = model::kRemoteWasabi,
                                                            .typ = rclone::kRemoteTypeS3,
                                                            .secret_key = rclone::kWasabiSecretAccessKey,
                                                            .wrong_manager = &kErrNotWasabiManager,
                                                            .fast_list = false});
}

}  // namespace tavix::remotebackup
