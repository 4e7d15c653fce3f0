// Whether the console may read from or write to its cloud storage now, as the cloud
// service sees it: a subscription, bucket credentials whose access status allows the
// intent, write access, and an object store that answers.
#pragma once

#include <memory>
#include <string_view>

#include "internal/xqsbackup/locks.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

class CloudCredentialsPreflight final : public SubscriptionPreflight {
 public:
  // `cloud` may be null: then the store is not pinged.
  CloudCredentialsPreflight(std::shared_ptr<xqs::CloudAPIClient> client, std::shared_ptr<xqs::CloudStorage> cloud)
      : client_(std::move(client)), cloud_(std::move(cloud)) {}
  pellix::Status Preflight(const pellix::Context& ctx, CapabilityIntent intent) override;

 private:
  std::shared_ptr<xqs::CloudAPIClient> client_;
  std::shared_ptr<xqs::CloudStorage> cloud_;
};

// Null when the access status allows the intent; else its refusal.
[[nodiscard]] std::optional<pellix::Error> ClassifyAccessStatus(std::string_view access_status, CapabilityIntent intent);
// An expired-subscription refusal carries the subscription's dates.
[[nodiscard]] pellix::Error AttachSubscriptionDates(pellix::Error err, const xqs::SubscriptionInfo& sub);

}  // namespace tavix::xqsbackup
