#include "internal/remotebackup/dir_operator.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "internal/model/remote_backup.h"
#include "internal/remotebackup/errors.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;
using Entries = std::vector<DirEntry>;

Error InvalidRemote(std::string_view why) { return Error(kErrInvalidRemote, fmt::format("{}: {}", kErrInvalidRemote.text(), why)); }
Error RegistryMiss(const Error& err) { return InvalidRemote(err.message()); }
Error UnknownServerType(std::string_view kind) { return InvalidRemote(fmt::format("unrecognized remote server type: {}", kind)); }


class dirOperator final : public RemoteDirOperator {
 public:
  explicit dirOperator(DirOperatorOptions o) : o_(std::move(o)) {}

  pellix::Result<Entries> ListDir(const Context& ctx, const RemoteOption& option, std::string_view path) override {
    return std::visit(
        [&](const auto& remote) -> pellix::Result<Entries> {
          using T = std::decay_t<decltype(remote)>;
          if constexpr (std::is_same_v<T, model::LocalServerConfig>) {
            if (!o_.local) return pellix::Fail(InvalidRemote("local destination manager not configured"));
            return o_.local->ListDirWithOverwriteRemote(ctx, remote, path);
          } else if constexpr (std::is_same_v<T, SMBServerConfig>) {
            if (!o_.smb) return pellix::Fail(InvalidRemote("smb destination manager not configured"));
            return o_.smb->ListDirWithOverwriteRemote(ctx, remote, path);
          } else if constexpr (std::is_same_v<T, OAuth2ServerConfig>) {
            std::string_view kind;
            if (remote.type == "onedrive") {
              kind = model::kRemoteOneDrive;
            } else if (remote.type == "googledrive") {
              kind = model::kRemoteGoogleDrive;
            } else if (remote.type == "dropbox") {
              kind = model::kRemoteDropbox;
            } else {
              return pellix::Fail(InvalidRemote(fmt::format("unrecognized oauth2 server type: {}", remote.type)));
            }
            PX_ASSIGN_OR_RETURN(auto mgr, OAuth2(kind));
            return mgr->ListDirWithOverwriteRemote(ctx, remote, path);
          } else if constexpr (std::is_same_v<T, S3CompatibleServerConfig>) {
            if (!IsS3CompatibleRemoteType(remote.type)) {
              return pellix::Fail(InvalidRemote(fmt::format("unrecognized s3 compatible server type: {}", remote.type)));
            }
            PX_ASSIGN_OR_RETURN(auto mgr, S3(remote.type));
            return mgr->ListDirWithOverwriteRemote(ctx, remote, path);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return ListNamed(ctx, remote, path, option.user);
          } else {
            return pellix::Fail(kErrInvalidRemote);
          }
        },
        option.remote);
  }

  pellix::Result<std::vector<std::string>> ListDir(const Context& ctx, std::string_view remote, std::string_view dir) override {
    PX_ASSIGN_OR_RETURN(Entries entries, ListNamed(ctx, std::string(remote), dir, model::Uuid{}));
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.name));
    return names;
  }

  Status Mkdir(const Context& ctx, std::string_view name, std::string_view path, const DirCreateOptions& options) override {
    PX_ASSIGN_OR_RETURN(const std::string kind, Detect(name));
    if (!IsS3CompatibleRemoteType(kind)) {
      return pellix::Fail(pellix::Wrap(UnknownServerType(kind), kErrNoBuckets, std::string(kErrNoBuckets.text())));
    }
    PX_ASSIGN_OR_RETURN(auto mgr, S3(kind));
    return mgr->Mkdir(ctx, name, path, options);
  }

  Status MoveDir(const Context& ctx, const RemoteOption& option, std::string_view from, std::string_view to) override {
    const auto* name = std::get_if<std::string>(&option.remote);
    if (name == nullptr) return pellix::Fail(kErrInvalidRemote);
    return MoveNamed(ctx, *name, from, to);
  }

  Status MoveDir(const Context& ctx, std::string_view remote, std::string_view from, std::string_view to) override {
    return MoveNamed(ctx, remote, from, to);
  }

 private:
  // The kind of a named remote, read under a limit of its own that the caller's
  // cancellation does not shorten.
  pellix::Result<std::string> Detect(std::string_view name) const {
    return o_.detector->GetRemoteType(Context::Background(), name);
  }

  pellix::Result<std::shared_ptr<S3CompatibleServerManager>> S3(std::string_view kind) const {
    if (!o_.s3) return pellix::Fail(InvalidRemote(fmt::format("remote type {}: {}", kind, kErrNotSupported.text())));
    auto mgr = o_.s3->Get(kind);
    if (!mgr) return pellix::Fail(RegistryMiss(mgr.error()));
    return mgr;
  }
  pellix::Result<std::shared_ptr<OAuth2ServerManager>> OAuth2(std::string_view kind) const {
    if (!o_.oauth2) return pellix::Fail(InvalidRemote(fmt::format("remote type {}: {}", kind, kErrNotSupported.text())));
    auto mgr = o_.oauth2->Get(kind);
    if (!mgr) return pellix::Fail(RegistryMiss(mgr.error()));
    return mgr;
  }

  pellix::Result<Entries> ListNamed(const Context& ctx, const std::string& name, std::string_view path, const model::Uuid& user) {
    PX_ASSIGN_OR_RETURN(const std::string kind, Detect(name));
    if (IsSMBRemoteType(kind)) {
      if (!o_.smb) return pellix::Fail(InvalidRemote("smb destination manager not configured"));
      return o_.smb->ListDir(ctx, name, path);
    }
    if (kind == model::kRemoteLocal) {
      if (!o_.local) return pellix::Fail(InvalidRemote("local destination manager not configured"));
      if (user.is_nil()) return o_.local->ListDir(ctx, name, path);
      return o_.local->ListDirWithUser(ctx, name, path, user);
    }
    if (IsS3CompatibleRemoteType(kind)) {
      PX_ASSIGN_OR_RETURN(auto mgr, S3(kind));
      return mgr->ListDir(ctx, name, path);
    }
    if (IsOAuth2RemoteType(kind)) {
      PX_ASSIGN_OR_RETURN(auto mgr, OAuth2(kind));
      return mgr->ListDir(ctx, name, path);
    }
    return pellix::Fail(UnknownServerType(kind));
  }

  Status MoveNamed(const Context& ctx, std::string_view name, std::string_view from, std::string_view to) {
    PX_ASSIGN_OR_RETURN(const std::string kind, Detect(name));
    if (IsSMBRemoteType(kind)) {
      if (!o_.smb) return pellix::Fail(InvalidRemote("smb destination manager not configured"));
      return o_.smb->MoveDir(ctx, name, from, to);
    }
    if (kind == model::kRemoteLocal) {
      if (!o_.local) return pellix::Fail(InvalidRemote("local destination manager not configured"));
      return o_.local->MoveDir(ctx, name, from, to);
    }
    if (IsS3CompatibleRemoteType(kind)) {
      PX_ASSIGN_OR_RETURN(auto mgr, S3(kind));
      return mgr->MoveDir(ctx, name, from, to);
    }
    if (IsOAuth2RemoteType(kind)) {
      PX_ASSIGN_OR_RETURN(auto mgr, OAuth2(kind));
      return mgr->MoveDir(ctx, name, from, to);
    }
    return pellix::Fail(UnknownServerType(kind));
  }

  DirOperatorOptions o_;
};

}  // namespace

std::shared_ptr<RemoteDirOperator> NewDirOperator(DirOperatorOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<dirOperator>(std::move(options));
}

}  // namespace tavix::remotebackup
