// The quota figures of the configuration service, for the pre-checks and the tasks.
#include <utility>

#include "internal/encryption/drive/manager.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::drive {
namespace {

namespace client = drive_config::client;

// Both queries go straight to the one client held here, and its result comes back as it is: an
// error stays an error, and an empty optional stays empty.
class ConfigServiceQuota final : public QuotaSource {
 public:
  explicit ConfigServiceQuota(std::shared_ptr<client::Client> tvdc) : tvdc_(std::move(tvdc)) {}
  pellix::Result<std::optional<client::QuotaInfo>> DriveQuota(const pellix::Context& ctx, const std::string& drive_path,
                                                              bool with_writes_uncommitted) override {
    return tvdc_->DriveQuotaGet(ctx, drive_path, with_writes_uncommitted);
  }
  pellix::Result<std::optional<client::QuotaInfo>> PoolQuota(const pellix::Context& ctx,
                                                             const std::string& service_path) override {
    // The quota group and the last argument are fixed, so a caller chooses only the service
    // directory.
    return tvdc_->DriveQuotaGroupGet(ctx, service_path, client::QuotaGroup::kGlobal, false);
  }

 private:
  std::shared_ptr<client::Client> tvdc_;
};

}  // namespace

// The source shares ownership of the client, which therefore lives at least as long as the source
// does.
std::shared_ptr<QuotaSource> NewQuotaSource(std::shared_ptr<client::Client> tvdc) {
  return std::make_shared<ConfigServiceQuota>(std::move(tvdc));
}

}  // namespace tavix::encryption::drive
