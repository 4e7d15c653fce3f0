/*
 * Keeps one encoded entry per chunk in the store and sets a hint beside it when a pack may hold a
 * copy that is no longer needed. Methods that are handed a transaction leave the commit to the
 * caller, so a count and its hint land together; the others open their own view or update. A chunk
 * runs out through DeleteTx, which leaves its entry at count 0, then PrepareCompaction, which
 * removes the entry and returns the id, then RemoveDeletion, which clears the hint. The object
 * itself holds nothing but the store pointer.
 */
#include "index.h"

#include <algorithm>

namespace tavix::repository::v2 {
namespace {

class ChunkIndex final : public Index {
 public:
  explicit ChunkIndex(Store* store) : db_(store) {}

  pellix::Status Close() override { return pellix::Ok(); }

  // An entry at count 0 is accepted too, which brings a chunk back as long as compaction has not
  // taken it. The hint that DeleteTx left stays behind; PrepareCompaction drops it when it finds
  // the count above 0.
  pellix::Status CommitChunkReference(Txn& txn, const ChunkID& id) override {
    auto v = txn.Get(ChunkIndexKey(id));
    if (!v) return pellix::Fail(pellix::Wrap(v.error(), "get entry failed"));
    pb::ChunkIndexValue val;
    if (auto st = DecodeValue(*v, val); !st) return pellix::Fail(pellix::Wrap(st.error(), "unmarshal value failed"));
    if (auto st = CheckRoom(val, id); !st) return st;
    val.set_refcount(val.refcount() + 1);
    return Put(txn, id, val, "set entry failed");
  }

  pellix::Status CommitNewChunks(Txn& txn, const ChunkID& id, std::uint64_t pack_id) override {
    pb::ChunkIndexValue val;
    // These two values stand only for a chunk without an entry. When one exists, its decoded pack
    // and count take their place: a chunk stored in pack 3 and then again in pack 4 stays at pack
    // 3 with count 2.
    val.set_pack_id(pack_id);
    val.set_refcount(1);
    auto v = txn.Get(ChunkIndexKey(id));
    // Only a missing key means a new chunk. Going on after another read error would overwrite an
    // existing count with 1.
    if (!v && !pellix::Is(v.error(), kErrKeyNotFound)) return pellix::Fail(pellix::Wrap(v.error(), "get entry failed"));
    if (v) {
      if (auto st = DecodeValue(*v, val); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "decode existing value failed"));
      }
      if (auto st = CheckRoom(val, id); !st) return st;
      val.set_refcount(val.refcount() + 1);
      // The hint names the pack just written, not the pack in the entry, because readers go on
      // using the older copy.
      if (auto st = txn.Set(DeletedChunkKey(pack_id, id), ""); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "add chunk to deletion entry failed"));
      }
    }
    auto enc = EncodeValue(val);
    if (!enc) return pellix::Fail(pellix::Wrap(enc.error(), "marshal value failed"));
    return txn.Set(ChunkIndexKey(id), *enc);
  }

  pellix::Status DeleteTx(Txn& txn, const ChunkID& id) override {
    auto v = txn.Get(ChunkIndexKey(id));
    if (!v) return pellix::Fail(pellix::Wrap(v.error(), "get index entry failed"));
    pb::ChunkIndexValue val;
    if (auto st = DecodeValue(*v, val); !st) return pellix::Fail(pellix::Wrap(st.error(), "unmarshal value failed"));
    // The count is unsigned, so taking one from 0 would wrap to 4294967295.
    if (val.refcount() == 0) return pellix::Fail(kErrChunkRefcountAlreadyZero);
    val.set_refcount(val.refcount() - 1);
    if (auto st = Put(txn, id, val, "set entry failed"); !st) return st;
    if (val.refcount() == 0) {
      if (auto st = txn.Set(DeletedChunkKey(val.pack_id(), id), ""); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "set chunk deletion entry failed"));
      }
    }
    return pellix::Ok();
  }

  pellix::Result<std::vector<ChunkID>> ListDeletions(std::uint64_t pack_id) override {
    std::vector<ChunkID> ids;
    auto st = db_->View([&](ReadTxn& txn) { return CollectHints(txn, pack_id, ids); });
    if (!st) return pellix::Fail(st.error());
    return ids;
  }

  pellix::Status RemoveDeletion(std::uint64_t pack_id, const ChunkID& id) override {
    auto st = db_->Update([&](Txn& txn) { return txn.Delete(DeletedChunkKey(pack_id, id)); });
    if (!st && !pellix::Is(st.error(), kErrKeyNotFound)) {
      return pellix::Fail(pellix::Wrap(st.error(), "delete from deleted chunk bucket"));
    }
    return pellix::Ok();
  }

  pellix::Result<std::vector<ChunkID>> PrepareCompaction(std::uint64_t pack_id) override {
    std::vector<ChunkID> removable;
    auto st = db_->Update([&](Txn& txn) -> pellix::Status {
      // Empties the result at the start of the function, so it holds nothing but the ids of the
      // current run.
      removable.clear();
      std::vector<ChunkID> hinted;
      // The hints are gathered completely before the loop, so no key is deleted while the
      // iteration is still running.
      if (auto s = CollectHints(txn, pack_id, hinted); !s) return pellix::Fail(pellix::Wrap(s.error(), "list deletion hints"));
      for (const ChunkID& id : hinted) {
        const std::string short_id = ChunkIDShortHex(id);
        auto v = txn.Get(ChunkIndexKey(id));
        if (!v) {
          // The entry may already have been taken out by an earlier call whose hints were not
          // removed yet. Such an id is not returned a second time.
          if (pellix::Is(v.error(), kErrKeyNotFound)) continue;
          return pellix::Fail(pellix::Wrapf(v.error(), "read chunk {}", short_id));
        }
        pb::ChunkIndexValue val;
        if (auto s = DecodeValue(*v, val); !s) return pellix::Fail(pellix::Wrapf(s.error(), "unmarshal chunk {}", short_id));
        if (val.refcount() != 0) {
          if (auto s = txn.Delete(DeletedChunkKey(pack_id, id)); !s) {
            return pellix::Fail(pellix::Wrapf(s.error(), "remove false positive hint for {}", short_id));
          }
          continue;
        }
        // Only the entry goes here. The hint stays as a record of the work left until the caller
        // uses RemoveDeletion.
        if (auto s = txn.Delete(ChunkIndexKey(id)); !s) {
          return pellix::Fail(pellix::Wrapf(s.error(), "delete chunk {} from index", short_id));
        }
        removable.push_back(id);
      }
      return pellix::Ok();
    });
    if (!st) return pellix::Fail(st.error());
    return removable;
  }

  pellix::Result<std::uint64_t> Read(const ChunkID& id) override {
    std::uint64_t pack_id = 0;
    auto st = db_->View([&](ReadTxn& txn) -> pellix::Status {
      auto v = txn.Get(ChunkIndexKey(id));
      if (!v) {
        // Callers get the index's own error for an unknown chunk and need not know the store's.
        if (pellix::Is(v.error(), kErrKeyNotFound)) return pellix::Fail(kErrChunkNotFound);
        return pellix::Fail(pellix::Wrap(v.error(), "get chunk index entry"));
      }
      pb::ChunkIndexValue val;
      if (auto s = DecodeValue(*v, val); !s) return s;
      pack_id = val.pack_id();
      return pellix::Ok();
    });
    if (!st) return pellix::Fail(st.error());
    return pack_id;
  }

 private:
  // A count that would wrap to 0 would free a chunk still in use.
  static pellix::Status CheckRoom(const pb::ChunkIndexValue& val, const ChunkID& id) {
    // Runs before both increments: a count of 4294967294 may still rise by one, the next attempt
    // fails.
    if (val.refcount() == UINT32_MAX) return pellix::Fail(pellix::Error(kErrChunkRefcountOverflow, fmt::format("chunk {}: {}", ChunkIDShortHex(id), kErrChunkRefcountOverflow.text())));
    return pellix::Ok();
  }

  // The step text becomes the prefix of a store error, so callers choose the wording; an encoding
  // error has its own.
  static pellix::Status Put(Txn& txn, const ChunkID& id, const pb::ChunkIndexValue& val, const char* step) {
    auto enc = EncodeValue(val);
    if (!enc) return pellix::Fail(pellix::Wrap(enc.error(), "marshal value failed"));
    if (auto st = txn.Set(ChunkIndexKey(id), *enc); !st) return pellix::Fail(pellix::Wrap(st.error(), step));
    return pellix::Ok();
  }

  // Appends to ids and then sorts the whole vector, so both callers pass in an empty one.
  static pellix::Status CollectHints(ReadTxn& txn, std::uint64_t pack_id, std::vector<ChunkID>& ids) {
    auto st = txn.IteratePrefix(DeletedChunkPrefix(pack_id), true, [&](std::string_view key, std::string_view) -> pellix::Status {
      DeletedChunkEntry e;
      if (auto s = e.UnmarshalKey(key); !s) return pellix::Fail(pellix::Wrap(s.error(), "unmarshal deleted chunk key"));
      ids.push_back(e.chunk_id);
      return pellix::Ok();
    });
    if (!st) return st;
    std::sort(ids.begin(), ids.end());
    return pellix::Ok();
  }

  Store* db_;
};

}  // namespace

std::unique_ptr<Index> NewIndex(Store* store) { return std::make_unique<ChunkIndex>(store); }

}  // namespace tavix::repository::v2
