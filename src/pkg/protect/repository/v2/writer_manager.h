// The pack writer manager and its writers: which active pack a store operation appends
// to, at most 4 operations writing at once (writer slots), rotation of full packs, and
// making an operation's chunk records part of the repository inside its index
// transaction or undoing them. At open the manager reconciles the active pack records of
// the index with the pack files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "keys.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "store.h"

namespace tavix::repository::v2 {

// Writer slots of a manager.
inline constexpr std::int64_t kWriterSlots = 4;

// A writer handed to exactly one store operation, used in this order: WriteChunk…,
// Sync, Commit (inside the operation's transaction), CommittedCallback (after that
// transaction committed), Close (always, on every path).
class PackWriter {
 public:
  virtual ~PackWriter() = default;
  // Gives the pack back and frees the slot; undoes the writes unless CommittedCallback ran.
  [[nodiscard]] virtual pellix::Status Close() = 0;
  // Records the writer's pack state in txn.
  [[nodiscard]] virtual pellix::Status Commit(Txn& txn) = 0;
  virtual void CommittedCallback() = 0;
  // Forces the current pack file to disk.
  [[nodiscard]] virtual pellix::Status Sync() = 0;
  // Appends one record; returns the id of the pack that holds the chunk afterwards.
  [[nodiscard]] virtual pellix::Result<std::uint64_t> WriteChunk(const ChunkID& id, std::string_view data,
                                                                 bool compressed, bool encrypted) = 0;
};

class PackWriterManager {
 public:
  virtual ~PackWriterManager() = default;
  // A writer holding one slot; waits while every slot is taken ("acquire write slot: %w"
  // when ctx ends first).
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<PackWriter>> GetWriter(const pellix::Context& ctx) = 0;
  // Takes all slots at once, waiting for every writer to close.
  [[nodiscard]] virtual pellix::Status AcquireAllWriterSlots(const pellix::Context& ctx) = 0;
  virtual void ReleaseAllWriterSlots() = 0;
  // Seals every idle and orphaned active pack; the caller holds all slots and the write
  // lock. Returns how many were sealed (also on error: those sealed before it).
  struct SealResult {
    int sealed = 0;
    std::optional<pellix::Error> error;
  };
  virtual SealResult SealAllActivePacks() = 0;
  // Closes the files of the idle packs without sealing them.
  [[nodiscard]] virtual pellix::Status Close() = 0;
};

// Builds the manager and recovers the active packs of the previous run
// ("recover packs: %w"). store and pack_ids must outlive it.
[[nodiscard]] pellix::Result<std::unique_ptr<PackWriterManager>> NewPackWriterManager(
    Store* store, Sequence* pack_ids, const std::filesystem::path& packs_dir, std::uint64_t max_pack_size,
    int max_chunks_per_pack);

}  // namespace tavix::repository::v2
