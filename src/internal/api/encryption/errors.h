// The failures of the pool and drive encryption routes and the one ordered table that
// turns any of them into an answer (SendEncryptionError). The request checks of this
// package and the shared-drive routes return these values; callers compare them by
// identity, never by text.
//
//   if (auto st = mgr.SetupPassword(ctx, pool, req.Password); !st) {
//     log.Error("failed to setup drive password: {}", st.error());
//     return SendEncryptionError(c, st.error());
//   }
#pragma once

#include "pellix/error.h"
#include "pellix/http/router/context.h"

namespace tavix::api::encryption {

// A request that needs an authorisation token carries none.
inline constexpr pellix::Sentinel kErrInvalidEncryptionToken{"invalid encryption token", pellix::Kind::kPermission};
// The drives of one request lie on more than one storage pool.
inline constexpr pellix::Sentinel kErrAcrossStoragePool{"across storage pool", pellix::Kind::kInvalid};
// None of the drives of a request can be placed on a storage pool.
inline constexpr pellix::Sentinel kErrInvalidDrive{"invalid drive", pellix::Kind::kInvalid};
// A new pool password breaks the password rule (not the pool password file's refusal of
// the same text).
inline constexpr pellix::Sentinel kErrInvalidPassword{"invalid password", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrDriveNFSExported{"drive is exported over NFS", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrDriveNFSIsolated{"drive is in NFS isolated mode", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrWormEncryptNotAllowed{"cannot enable encryption on a WORM drive",
                                                        pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrWormDecryptNotAllowed{"cannot disable encryption on a WORM drive",
                                                        pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrWormEncryptedDriveInPool{
    "storage pool contains an encrypted WORM drive; the encryption password cannot be changed or removed",
    pellix::Kind::kPermission};
// What a client sees of a failure it need not know: 500 with this text alone.
inline constexpr pellix::Sentinel kErrInternal{"internal error", pellix::Kind::kInternal};

// Answers the failure by the first row of the table it matches (through any wrapping):
// the failures every legacy family knows, the read-only found pool, the request and
// token refusals, a busy manager (429), the password states, the NFS and WORM refusals
// (coded "E_..."), the drive state conflicts, a drive without a pool (404 "has no
// storage pool" alone); anything else is 500 "internal error" without its cause. The
// caller has logged the failure and returns right after.
void SendEncryptionError(pellix::http::router::Context& c, const pellix::Error& err);

}  // namespace tavix::api::encryption
