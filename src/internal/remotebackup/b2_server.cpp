/*
 * Serves B2 remotes through the interface shared by the S3-compatible managers. The manager
 * translates between S3CompatibleServerConfig and rclone's B2 parameters, and leaves the work on
 * the remote to helpers of s3detail::Base. Both factories end in the same checked constructor
 * call, and the pre-sync hook is the shared SecretHook template filled in with B2's names.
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

class b2ServerManager final : public s3detail::Base {
 public:
  using Base::Base;

  Status CreateConfig(const Context& ctx, const S3CompatibleServerConfig& config) override {
    auto b2 = rclone::NewB2Config(config.name, tvorm::ToString(config.account_id), config.access_key, config.secret_key);
    return Create(ctx, config, b2.RawConfig().second);
  }

  // B2 has no region to pick.
  std::vector<RemoteBackupRegion> GetAllRegions() const override { return {}; }

  // The reverse of CreateConfig: B2's account and key come back as access key and secret key. The
  // account id and root path are taken from the raw parameters instead of the parsed config. A
  // missing root path becomes an empty string, while a failed read or parse ends the call with its
  // error.
  pellix::Result<S3CompatibleServerConfig> GetConfig(const Context& ctx, std::string_view name) override {
    PX_ASSIGN_OR_RETURN(const rclone::RawConfig raw, ReadRaw(ctx, name));
    PX_ASSIGN_OR_RETURN(const rclone::B2Config parsed, rclone::ParseB2Config(name, raw));
    S3CompatibleServerConfig c;
    c.name = std::string(name);
    c.type = std::string(model::kRemoteB2);
    c.account_id = raw.AccountID();
    c.access_key = parsed.account;
    c.secret_key = parsed.key;
    c.root_path = raw.Text(rclone::kParamRootPath).value_or("");
    // Logs the name alone, since c now holds the secret key in clear text.
    o_.log->Debug("get config {}", name);
    return c;
  }

  // The creation options have no effect for B2.
  Status Mkdir(const Context& ctx, std::string_view name, std::string_view path, const DirCreateOptions& /*options*/) override {
    return MkdirPlain(ctx, name, path);
  }

  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context& ctx, const S3CompatibleServerConfig& config,
                                                                   std::string_view path) override {
    // Built from the caller's config, not read back with ReadRaw, so the listing is asked for with
    // the keys of this call, whatever is stored under that name.
    const auto remote =
        rclone::NewB2Config(config.name, tvorm::ToString(config.account_id), config.access_key, config.secret_key);
    return ListPlainWithOverwrite(ctx, remote, config.access_key, path);
  }

 protected:
  Status StatDir(const Context& ctx, std::string_view name, std::string_view path,
                 const std::vector<rclone::ListOption>& options) override {
    return StatPlain(ctx, name, path, options);
  }
};


}  // namespace

std::shared_ptr<S3CompatibleServerManager> NewB2ServerManager(S3ServerManagerOptions options) {
  // Checked before the options are moved into the manager. The overload below passes through here
  // too, so it gets the same check.
  pellix::MustHave(options.Check());
  return std::make_shared<b2ServerManager>(std::move(options));
}

std::shared_ptr<S3CompatibleServerManager> NewB2ServerManager(pellix::logger::LoggerPtr log,
                                                              std::shared_ptr<RcloneClientAdapter> adapter,
                                                              const brevane::application::Config& section) {
  return NewB2ServerManager({.log = std::move(log), .adapter = std::move(adapter), .settings = ReadS3ServerSettings(section)});
}

std::shared_ptr<ExecutePreSyncHook> NewB2ServerSyncExecuteHook(std::shared_ptr<S3Provider> provider) {
  // The error is handed over by address, so it has to live as long as the hook.
  return std::make_shared<s3detail::SecretHook<b2ServerManager>>(
      std::move(provider), s3detail::SecretHook<b2ServerManager>::Spec{.kind = model::kRemoteB2,
                                                            .typ = rclone::kRemoteTypeB2,
                                                            .secret_key = rclone::kB2Key,
                                                            .wrong_manager = &kErrNotB2Manager,
                                                            .fast_list = true});
}

}  // namespace tavix::remotebackup
