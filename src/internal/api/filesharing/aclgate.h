// The share-link gate over the advanced ACL service. The service is asked for at each
// check, so a gate made before the service runs (or after it stopped) lets the drives'
// roles decide, as a daemon without the service does.
//
//   deps.gate = api::filesharing::NewServiceACLGate([slot] { return *slot; });
//
// A refusal is "ACL_DENIED" with "access denied"; a write asked while the drive's
// migration runs is the service's "DRIVE_MIGRATING"; a failure of the service keeps its
// code, and one without a code becomes "ACL_INTERNAL".
#pragma once

#include <functional>
#include <memory>

#include "internal/acl/service.h"
#include "internal/api/filesharing/filesharing.h"

namespace tavix::api::filesharing {

inline constexpr pellix::Sentinel kErrACLDenied{"ACL_DENIED", pellix::Kind::kPermission};
// A link whose creator is gone or switched off shows nothing to guests.
inline constexpr pellix::Sentinel kErrShareLinkNoCreator{"share link has no creator", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrShareLinkCreatorDeactivated{"share link creator is deactivated",
                                                              pellix::Kind::kPermission};

// Either attribute-write bit lets a user other than the creator change a link.
inline constexpr std::uint32_t kShareLinkOthersMutateBits = 0x110;

[[nodiscard]] std::shared_ptr<const ACLGate> NewServiceACLGate(std::function<std::shared_ptr<acl::CoreService>()> service);

}  // namespace tavix::api::filesharing
