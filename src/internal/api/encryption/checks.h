// The request checks the encryption routes run before they hand a change to the pool
// encryption manager: a shared drive exported over NFS or in NFS isolated mode is not
// encrypted, a WORM drive is neither encrypted nor decrypted, and a pool holding an
// encrypted WORM drive keeps its password. Each returns the refusal of errors.h, or the
// lookup's failure wrapped (which the error table answers 500). They read the database
// without locks: a drive may change between the check and the manager's work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::api::encryption {

// kErrDriveNFSExported when any of the drives has an NFS client rule, else
// kErrDriveNFSIsolated when any is NFS-isolated. No query for an empty list.
[[nodiscard]] pellix::Status CheckNFSBlocksEncryption(const pellix::Context& ctx, pellix::database::Service& db,
                                                      const std::vector<model::Uuid>& shared_drives);
// `refusal` when any of the drives is a WORM drive. No query for an empty list.
[[nodiscard]] pellix::Status CheckWormBlocksSecurityChange(const pellix::Context& ctx, pellix::database::Service& db,
                                                           const std::vector<model::Uuid>& shared_drives,
                                                           const pellix::Sentinel& refusal);
// kErrWormEncryptedDriveInPool when a WORM drive of the pool is encrypted or on its way
// there or back.
[[nodiscard]] pellix::Status CheckWormBlocksPasswordChange(const pellix::Context& ctx, pellix::database::Service& db,
                                                           std::string_view pool_id);

// The value of an "Authorization" header as a token: without a leading "Bearer " when
// the value is longer than that prefix and starts with it, else the value whole; "Bearer"
// alone is no token.
[[nodiscard]] std::string TokenOfHeader(std::string_view value);

}  // namespace tavix::api::encryption
