// The release queue: deleting or replacing an object queues its chunk list as pending
// release records (at most 10000 ids each) in the same index transaction; releasing a
// record drops one reference per listed chunk and removes the record in one transaction,
// so a record is applied at most once and survives a crash until it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "pellix/context.h"
#include "pellix/error.h"
#include "store.h"

namespace tavix::repository::v2 {

class Repository;

// Writes the release records of chunks in txn and returns their keys in order; an empty
// list queues nothing.
[[nodiscard]] pellix::Result<std::vector<std::string>> QueueReleaseTx(
    Repository& repo, Txn& txn, const google::protobuf::RepeatedPtrField<std::string>& chunks);

// Releases the given records in batches under the write lock, checking ctx between
// batches ("release chunks: %w").
[[nodiscard]] pellix::Status ReleaseRecords(Repository& repo, const pellix::Context& ctx,
                                            std::vector<std::string> keys);

// Releases every pending record of the store.
[[nodiscard]] pellix::Status DrainPendingReleases(Repository& repo, const pellix::Context& ctx);

// One transaction from the first key on, until about 10000 chunks were released; returns
// how many records it handled.
[[nodiscard]] pellix::Result<std::size_t> ReleaseBatch(Repository& repo, const std::vector<std::string>& keys,
                                                       std::size_t first);

// One record inside txn; returns how many chunks it listed (0 when it was already gone).
[[nodiscard]] pellix::Result<std::size_t> ReleaseRecordTx(Repository& repo, Txn& txn, std::string_view key);

}  // namespace tavix::repository::v2
