// Reading the answers of the cloud storage API and of the console core's cloud status:
// each answer body decodes into its record or is refused with the reason (members of a
// wrong JSON type refuse the answer; missing members read as empty).
#pragma once

#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqs {

[[nodiscard]] pellix::Result<DeviceIdentity> DecodeCloudStatus(std::string_view body);
[[nodiscard]] pellix::Result<SubscriptionInfo> DecodeSubscription(std::string_view body);
[[nodiscard]] pellix::Result<CredentialsResponse> DecodeCredentials(std::string_view body);
// The checks of a decoded credentials answer (endpoint, bucket, prefix, key, access).
// `loopback_store`: an object-store endpoint of plain http on a loopback host is taken too
// (a local stand-in; never set by the daemon unless its stand-in setting is).
[[nodiscard]] pellix::Status ValidateCredentials(const CredentialsResponse& c, bool loopback_store = false);
[[nodiscard]] pellix::Result<EncryptionKeyResponse> DecodeEncryptionKey(std::string_view body);
[[nodiscard]] pellix::Result<SettingsResponse> DecodeSettings(std::string_view body);
[[nodiscard]] pellix::Result<UsageResponse> DecodeUsage(std::string_view body);
// The `code` member of an error body (its first 1024 bytes); "" when there is none.
[[nodiscard]] std::string ErrorCode(std::string_view body);

}  // namespace tavix::xqs
