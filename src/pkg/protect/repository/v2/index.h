// The chunk index: one entry per stored chunk (0x01 + chunk id → the pack readers use and
// a reference count) and the deletion hints (0x02 + pack id + chunk id) that tell
// compaction which copies may have become garbage.
//
// Operations that take a transaction run inside the caller's; callers that change counts
// hold the repository's write lock around it. Read and ListDeletions use snapshots of
// their own and may run at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "keys.h"
#include "pack.h"
#include "pellix/error.h"
#include "store.h"

namespace tavix::repository::v2 {

inline constexpr pellix::Sentinel kErrChunkRefcountAlreadyZero{"chunk refcount already zero", pellix::Kind::kConflict};
// A chunk referenced 4294967295 times takes no more references.
inline constexpr pellix::Sentinel kErrChunkRefcountOverflow{"chunk refcount at its maximum", pellix::Kind::kTooMany};

class Index {
 public:
  virtual ~Index() = default;
  // Does nothing; the store is closed by the repository.
  [[nodiscard]] virtual pellix::Status Close() = 0;
  // Raises the count of an existing chunk by one ("get entry failed: %w" when missing).
  [[nodiscard]] virtual pellix::Status CommitChunkReference(Txn& txn, const ChunkID& id) = 0;
  // Records a chunk written into pack_id: a new entry with count 1, or one more reference
  // to the existing entry plus a deletion hint for pack_id (the new copy is redundant).
  [[nodiscard]] virtual pellix::Status CommitNewChunks(Txn& txn, const ChunkID& id, std::uint64_t pack_id) = 0;
  // Drops one reference; at 0 a hint for the entry's pack is set and the entry stays.
  // kErrChunkRefcountAlreadyZero at 0; a missing entry wraps kErrKeyNotFound.
  [[nodiscard]] virtual pellix::Status DeleteTx(Txn& txn, const ChunkID& id) = 0;
  // The hinted chunk ids of a pack, sorted.
  [[nodiscard]] virtual pellix::Result<std::vector<ChunkID>> ListDeletions(std::uint64_t pack_id) = 0;
  // Takes the chunks of pack_id whose count is 0 out of the index and returns them;
  // drops hints whose chunk is referenced again. All or nothing.
  [[nodiscard]] virtual pellix::Result<std::vector<ChunkID>> PrepareCompaction(std::uint64_t pack_id) = 0;
  // The pack of a chunk, whatever its count; kErrChunkNotFound when it has no entry.
  [[nodiscard]] virtual pellix::Result<std::uint64_t> Read(const ChunkID& id) = 0;
  // Deletes one hint; a missing hint is no error.
  [[nodiscard]] virtual pellix::Status RemoveDeletion(std::uint64_t pack_id, const ChunkID& id) = 0;
};

// The index over an open store; the store must outlive it.
std::unique_ptr<Index> NewIndex(Store* store);

}  // namespace tavix::repository::v2
