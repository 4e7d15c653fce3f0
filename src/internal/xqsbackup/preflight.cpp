/*
 * Checks, before cloud work starts, whether the subscription and the credentials allow the intent.
 * The subscription is fetched first because a later refusal for expiry takes its dates from it.
 * Then come the access status, the access level and a probe of the storage, and the first failure
 * ends the run. A read intent needs only the two fetches to succeed.
 */
#include "internal/xqsbackup/preflight.h"

#include <fmt/format.h>

#include "internal/xqsbackup/layout.h"

namespace tavix::xqsbackup {

// An empty status passes like an active one, but a text that is not recognised is refused for
// every intent except reading.
std::optional<pellix::Error> ClassifyAccessStatus(std::string_view access_status, CapabilityIntent intent) {
  if (intent == CapabilityIntent::kRead || access_status.empty() || access_status == xqs::kAccessStatusActive) {
    return std::nullopt;
  }
  if (const auto* s = xqs::AccessStatusError(access_status)) return pellix::Error(*s);
  return pellix::Errorf("unknown access status \"{}\"", access_status);
}

pellix::Error AttachSubscriptionDates(pellix::Error err, const xqs::SubscriptionInfo& sub) {
  if (!pellix::Is(err, xqs::kErrSubscriptionExpired)) return err;
  return xqs::MakeSubscriptionExpiredError(xqs::SubscriptionExpiredErr{
      sub.expired_at, sub.data_will_be_deleted_at, sub.data_deleted_at, sub.reason});
}

pellix::Status CloudCredentialsPreflight::Preflight(const pellix::Context& ctx, CapabilityIntent intent) {
  auto sub = client_->GetSubscription(ctx);
  if (!sub) return pellix::Fail(pellix::Wrap(sub.error(), "xqs subscription"));
  auto creds = client_->GetCredentials(ctx);
  if (!creds) return pellix::Fail(pellix::Wrap(creds.error(), "xqs credentials"));
  if (auto refused = ClassifyAccessStatus((*creds)->access_status, intent)) {
    return pellix::Fail(pellix::Wrap(AttachSubscriptionDates(*refused, **sub), "xqs credentials"));
  }
  if (intent == CapabilityIntent::kRead) return pellix::Ok();
  if ((*creds)->access_level == xqs::kAccessLevelReadOnly) {
    // The status is empty or active here, as others were refused above; without a matching error
    // the refusal falls back to unauthorized.
    const auto* s = xqs::AccessStatusError((*creds)->access_status);
    pellix::Error err = AttachSubscriptionDates(pellix::Error(s != nullptr ? *s : xqs::kErrUnauthorized), **sub);
    pellix::Error out(err.sentinel() != nullptr ? *err.sentinel() : xqs::kErrUnauthorized,
                      fmt::format("xqs credentials: {}: accessLevel=read_only", err.message()));
    // The new error took over only the sentinel and the text, so the dates are attached again.
    if (const auto* dates = xqs::AsSubscriptionExpiredErr(err)) out = pellix::WithDetail(std::move(out), *dates);
    return pellix::Fail(std::move(out));
  }
  // Without a cloud client the probe is skipped and the checks above decide alone.
  if (cloud_) {
    if (auto st = cloud_->StatObject(ctx, kHealthKey); !st) return pellix::Fail(pellix::Wrap(st.error(), "xqs cloud ping"));
  }
  return pellix::Ok();
}

}  // namespace tavix::xqsbackup
