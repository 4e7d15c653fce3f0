/*
 * Adapts the configuration-service client to the Source interface: each request is forwarded with
 * its arguments unchanged, errors are passed up, and the reply is copied into a Quota.
 */
#include "internal/tvdc/quota/quota.h"

#include "tavix-drive-config/client/client.h"

namespace tavix::tvdc::quota {

namespace {

namespace client = drive_config::client;

// A missing reply is a success with all zeros, so callers cannot tell it from a drive whose
// figures are really zero.
Quota From(const std::optional<client::QuotaInfo>& info) {
  if (!info) return {};
  return {info->avail, info->limit, info->usage};
}

class ClientSource final : public Source {
 public:
  // Shares ownership, so the client lives at least as long as the source.
  explicit ClientSource(std::shared_ptr<drive_config::client::Client> client) : client_(std::move(client)) {}
  pellix::Result<Quota> DriveQuotaGet(const pellix::Context& ctx, const std::string& path,
                                      bool with_writes_uncommitted) override {
    PX_ASSIGN_OR_RETURN(auto info, client_->DriveQuotaGet(ctx, path, with_writes_uncommitted));
    return From(info);
  }
  pellix::Result<Quota> DriveQuotaGroupGet(const pellix::Context& ctx, const std::string& path, Group group,
                                           bool with_writes_uncommitted) override {
    // The group goes over as its bare number, so the enumerators 1 to 3 have to match the
    // client's.
    PX_ASSIGN_OR_RETURN(auto info, client_->DriveQuotaGroupGet(ctx, path, static_cast<client::QuotaGroup>(group),
                                                               with_writes_uncommitted));
    return From(info);
  }

 private:
  std::shared_ptr<drive_config::client::Client> client_;
};

}  // namespace

std::shared_ptr<Source> NewClientSource(std::shared_ptr<drive_config::client::Client> client) {
  return std::make_shared<ClientSource>(std::move(client));
}

}  // namespace tavix::tvdc::quota
