// Errors of the iSCSI target service. Callers tell failures apart by identity with
// pellix::Is(), never by text; the not-found family also answers IsNotFound().
#pragma once

#include "pellix/error.h"

namespace tavix::iscsi {

inline constexpr pellix::Sentinel kErrNotFound{"not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrLUNNotFound{"LUN not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrHostGroupNotFound{"host group not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrStoragePoolNotFound{"storage pool not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrInvalidOptions{"invalid options", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrNameAlreadyExists{"name already exists", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrLUNStatusConflict{"LUN status conflict", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrShrinkLUNQuota{"shrink LUN quota is disallowed", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrUnknownLUNIDs{"unknown LUN ids", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrISCSIBusy{"iSCSI configuration is being changed, please retry",
                                            pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrISCSINotSupported{"iSCSI functionality is not supported on this system",
                                                    pellix::Kind::kUnavailable};

// True for kErrNotFound and for the three errors of its family (a missing LUN, host group
// or storage pool), anywhere in the chain.
[[nodiscard]] bool IsNotFound(const pellix::Error& err);

// "<options error>: <cause>": an options check failed; both stay recognisable by Is().
[[nodiscard]] pellix::Error InvalidOptions(pellix::Error cause);

}  // namespace tavix::iscsi
