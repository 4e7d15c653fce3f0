#include "internal/filesharing/manager.h"

#include <fmt/format.h>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/link.h"
#include "internal/filesharing/options.h"
#include "pkg/tvorm/codec.h"

namespace tavix::filesharing {

Manager::Manager(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db,
                 brevane::sharedtoken::Manager& tokens, Revoker& revoker, ManagerSettings settings,
                 std::function<model::Time()> now)
    : log_(log), store_(log, std::move(db)), tokens_(tokens), revoker_(revoker), settings_(settings), now_(std::move(now)) {}

pellix::Result<std::string> Manager::CreateSharedToken(const pellix::Context& ctx, model::Time expires_at) {
  const model::Time now = now_();
  auto ttl = TokenTTL(expires_at, now);
  if (!ttl) {
    log_->Info("invalid ttl; expire time: {}, now: {}", model::FormatRFC3339(expires_at), model::FormatRFC3339(now));
    return pellix::Fail(ttl.error());
  }
  log_->Debug("create shared token with ttl {}, max connections {}", *ttl, kTokenMaxConnections);
  auto token = tokens_.Create(ctx, brevane::sharedtoken::Config{.TTL = *ttl, .MaxConnections = kTokenMaxConnections});
  if (!token) {
    log_->Error("failed to create shared token: {}", token.error());
    return pellix::Fail(kErrInternalError);
  }
  return token;
}

pellix::Result<model::FileSharing> Manager::StoreNewLink(const pellix::Context& ctx, model::FileSharing link,
                                                         const std::vector<model::Uuid>& shared_with) {
  const ItemKey item{.shared_drive_id = link.shared_drive_id,
                     .creator = link.created_by.value_or(model::Uuid{}),
                     .resource_path = link.resource_path};
  PX_ASSIGN_OR_RETURN(auto existing, store_.ByItem(ctx, item));
  if (!existing.empty()) {
    log_->Warn("duplicated file-sharing link found, user {}, path {}", tvorm::ToString(item.creator), item.resource_path);
    return pellix::Fail(kErrDuplicatedFileSharing);
  }
  PX_ASSIGN_OR_RETURN(link.token, CreateSharedToken(ctx, link.expires_at));
  if (link.max_upload_file_size == 0) link.max_upload_file_size = kDefaultUploadSize;
  if (link.size_limit_mode.empty()) link.size_limit_mode = std::string(kDefaultSizeLimitMode);
  auto id = store_.Insert(ctx, link, shared_with);
  if (!id) {
    // No link holds the token: it must not stay valid at the console.
    revoker_.Revoke(ctx, {link.token});
    return pellix::Fail(id.error());
  }
  auto stored = store_.GetByID(ctx, *id);
  if (!stored) log_->Error("failed to get file-sharing link after save: {}", stored.error());
  return stored;
}

pellix::Result<std::optional<model::User>> Manager::GetLinkCreator(const pellix::Context& ctx,
                                                                   std::string_view link_id) {
  auto id = tvorm::ParseUuid(link_id);
  if (!id) return pellix::Fail(pellix::Wrapf(id.error(), "invalid link id {}", model::Quote(link_id)));
  PX_ASSIGN_OR_RETURN(auto link, store_.GetByID(ctx, *id));
  return std::move(link.created_by_user);
}

pellix::Result<std::string> Manager::GetLinkCreatorID(const pellix::Context& ctx, std::string_view link_id) {
  PX_ASSIGN_OR_RETURN(auto creator, GetLinkCreator(ctx, link_id));
  return creator ? tvorm::ToString(creator->id) : std::string();
}

}  // namespace tavix::filesharing
