// Folder operations on a backup destination for the destination picker, the task engine
// and the account health check: listing the sub-folders of a path, making a folder (a
// bucket on an object store) and moving a folder. The destination is a stored remote by
// name, or, for listings, one whole configuration of a destination not stored yet; the
// operator finds the destination's kind and hands the call to that kind's manager,
// whose answer it returns as it is (no paging, filtering or sorting here).
//
// A destination it cannot serve fails with kErrInvalidRemote, alone or with the reason
// after it ("invalid remote: unrecognized remote server type: dropbox").
//
//   auto dirs = NewDirOperator({.detector = detector, .smb = smb, .local = local, .oauth2 = oauth2, .s3 = s3});
//   PX_ASSIGN_OR_RETURN(auto entries, dirs->ListDir(ctx, WithRemoteName(task_remote), "/backups"));
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/remotebackup/local_server.h"
#include "internal/remotebackup/remote_config.h"
#include "internal/remotebackup/servers.h"
#include "internal/remotebackup/task_manager.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/required.h"

namespace tavix::remotebackup {

// Listing alone.
class DirLister {
 public:
  virtual ~DirLister() = default;
  // The sub-folders of `path`; a missing folder is kErrDirNotFound.
  [[nodiscard]] virtual pellix::Result<std::vector<DirEntry>> ListDir(const pellix::Context& ctx, const RemoteOption& option,
                                                                      std::string_view path) = 0;
};

// The whole directory operator; the name-only operations of DirOperator serve the task
// engine (a listing there gives the entries' names).
class RemoteDirOperator : public DirOperator, public DirLister {
 public:
  using DirLister::ListDir;
  using DirOperator::ListDir;
  using DirOperator::MoveDir;
  // Only object stores ("s3", "wasabi", "b2") make folders here.
  [[nodiscard]] virtual pellix::Status Mkdir(const pellix::Context& ctx, std::string_view name, std::string_view path,
                                             const DirCreateOptions& options = {}) = 0;
  // Only a remote name is accepted.
  [[nodiscard]] virtual pellix::Status MoveDir(const pellix::Context& ctx, const RemoteOption& option, std::string_view from,
                                               std::string_view to) = 0;
};

// Required: detector, smb, local, oauth2, s3 (Check, when the operator is made).
struct DirOperatorOptions {
  std::shared_ptr<RemoteTypeDetector> detector;
  // The destination managers by kind.
  std::shared_ptr<SMBServerManager> smb;
  std::shared_ptr<LocalDestinationManager> local;
  std::shared_ptr<OAuth2ServerManagerProvider> oauth2;
  std::shared_ptr<S3Provider> s3;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::DirOperatorOptions",
                                  {PX_MEMBER(detector), PX_MEMBER(smb), PX_MEMBER(local), PX_MEMBER(oauth2), PX_MEMBER(s3)});
  }
};
[[nodiscard]] std::shared_ptr<RemoteDirOperator> NewDirOperator(DirOperatorOptions options);

}  // namespace tavix::remotebackup
