// The pack writer manager: writer slots, idle active packs reused lowest id first,
// rotation of full packs, commit and roll-back of an operation's chunk records, recovery
// of the active packs at open and sealing of every active pack.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "keys.h"
#include "pack.h"
#include "semaphore.h"
#include "writer_manager.h"

namespace tavix::repository::v2 {
namespace {

// Removes a pack file and syncs its folder; a missing one is no error.
pellix::Status RemovePackFile(const PackPath& paths, std::uint64_t id) {
  // The error_code overload keeps filesystem failures out of exceptions. remove() returns false
  // for a missing file, so a repeated removal ends in Ok, and the folder is synced only when an
  // entry really went away.
  std::error_code ec;
  const auto path = paths.Get(id);
  const bool removed = std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return pellix::Fail(pellix::Error(ec.message()));
  if (removed) return SyncDir(path.parent_path());
  return pellix::Ok();
}

// Pack ids tried in a row when the files of the ones handed out already exist.
inline constexpr int kPackIDAttempts = 1024;

// The value pairs the committed end of the pack with its record count. Recovery and roll-back
// reopen a pack at this offset, so it may cover only bytes whose chunk records commit in the same
// transaction; a new pack gets 0 and 0.
pellix::Result<std::string> EncodeActivePack(std::uint64_t offset, std::size_t entries) {
  pb::ActivePackValue v;
  v.set_offset(offset);
  v.set_entry_count(static_cast<std::uint32_t>(entries));
  auto enc = EncodeValue(v);
  if (!enc) return pellix::Fail(pellix::Wrap(enc.error(), "marshal active pack metadata"));
  return enc;
}

class Manager;

// Owns one active pack for one operation. While a Writer holds a pack it is absent from the
// manager's idle map, so nobody else appends to it and current_ is used without a lock. Which way
// Close ends depends on committed_ and rotated_.
class Writer final : public PackWriter {
 public:
  Writer(Manager* manager, std::unique_ptr<ActivePack> pack);
  ~Writer() override {
    if (!closed_) (void)Close();  // every path closes; this only guards a forgotten one
  }

  pellix::Status Close() override;
  pellix::Status Commit(Txn& txn) override;
  void CommittedCallback() override;
  pellix::Status Sync() override;
  pellix::Result<std::uint64_t> WriteChunk(const ChunkID& id, std::string_view data, bool compressed,
                                           bool encrypted) override;

 private:
  pellix::Status Rotate();
  pellix::Status RotateAlreadySealed();
  pellix::Status RollbackRotations();

  // Not owned. The manager must outlive the writer, because Close hands both the pack and the slot
  // back through it.
  Manager* manager_;
  // Moved out or reset by Close, so the other methods must not be called after it.
  std::unique_ptr<ActivePack> current_;
  // Packs sealed and closed during this operation, in order; the first is the pack the
  // writer started with.
  std::vector<std::uint64_t> rotated_;
  // current_ is the last rotated pack (already closed): a rotation could not make a new one.
  bool current_rotated_ = false;
  // Set only by CommittedCallback; it makes Close keep the written bytes instead of undoing them.
  bool committed_ = false;
  // Lets Close run a second time, for example from the destructor, without releasing the slot
  // twice.
  bool closed_ = false;
};

// Owns the idle packs and lends them to writers. A usable active pack is either in packs_ or held
// by one Writer. Because a new pack is made only by a slot holder that found none idle or has just
// finished its own, the number of packs in use stays within the number of slots.
class Manager final : public PackWriterManager {
 public:
  Manager(Store* store, Sequence* pack_ids, const std::filesystem::path& packs_dir, std::uint64_t max_pack_size,
          int max_chunks_per_pack)
      : db_(store),
        pack_ids_(pack_ids),
        paths_(packs_dir),
        max_pack_size_(max_pack_size),
        max_chunks_per_pack_(max_chunks_per_pack) {}

  pellix::Result<std::unique_ptr<PackWriter>> GetWriter(const pellix::Context& ctx) override {
    // The slot is taken before mu_, so a waiting caller does not block PutIdle, which needs mu_ to
    // return the pack the caller may be waiting for.
    if (auto st = sem_.Acquire(ctx, 1); !st) return pellix::Fail(pellix::Wrap(st.error(), "acquire write slot"));
    std::unique_ptr<ActivePack> pack;
    {
      std::lock_guard lock(mu_);
      // The map is ordered by id, so begin() is the lowest idle pack. Moving it out and erasing
      // the entry under one lock keeps two callers from getting the same pack.
      if (auto it = packs_.begin(); it != packs_.end()) {
        pack = std::move(it->second);
        packs_.erase(it);
      }
    }
    if (!pack) {
      auto created = CreateActivePack();
      if (!created) {
        // No Writer exists yet to give the slot back, so it is released here; otherwise each
        // failed creation would leave one slot fewer.
        sem_.Release(1);
        return pellix::Fail(pellix::Wrap(created.error(), "create new pack"));
      }
      pack = std::move(*created);
    }
    // From here on the slot belongs to the Writer and is released by its Close.
    return std::unique_ptr<PackWriter>(std::make_unique<Writer>(this, std::move(pack)));
  }

  pellix::Status AcquireAllWriterSlots(const pellix::Context& ctx) override {
    return sem_.Acquire(ctx, kWriterSlots);
  }
  void ReleaseAllWriterSlots() override { sem_.Release(kWriterSlots); }

  SealResult SealAllActivePacks() override;
  pellix::Status Close() override;

  pellix::Status Recover();

  // A new empty pack: its file and its record with offset 0.
  pellix::Result<std::unique_ptr<ActivePack>> CreateActivePack() {
    // A file already at the id (left by a run whose counter lease was lost) is never
    // appended to: the next id is taken instead.
    pellix::Result<std::uint64_t> id = pellix::Fail(kErrPackFileExists);
    // Both results start as failures only because they need a value before the loop; the first
    // pass overwrites them.
    pellix::Result<std::unique_ptr<ActivePack>> pack = pellix::Fail(kErrPackFileExists);
    for (int attempt = 0; attempt < kPackIDAttempts; ++attempt) {
      id = pack_ids_->Next();
      if (!id) return pellix::Fail(pellix::Wrap(id.error(), "get pack ID"));
      pack = ActivePack::Create(paths_, *id);
      // Only an existing file leads to another id; any other error ends the loop at once. With
      // files at ids 1, 2 and 3 and the counter at 1, the fourth pass creates pack 4. If every
      // attempt collides, the last error is reported below.
      if (pack || !pellix::Is(pack.error(), kErrPackFileExists)) break;
    }
    if (!pack) return pellix::Fail(pellix::Wrap(pack.error(), "create pack file"));
    // The file comes before its record. A crash between the two leaves a file without a record,
    // which is skipped if its id is handed out again. Offset 0 says that nothing is committed, and
    // Recover deletes such packs.
    auto st = db_->Update([&](Txn& txn) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(std::string value, EncodeActivePack(0, 0));
      return txn.Set(ActivePackKey(*id), value);
    });
    if (!st) {
      (void)(*pack)->Close();  // the pack is being discarded; its close error changes nothing
      (void)RemovePackFile(paths_, *id);
      return pellix::Fail(pellix::Wrap(st.error(), "record pack in database"));
    }
    return std::move(*pack);
  }

  // The pack can be handed to another writer as soon as the lock is dropped, so it must hold
  // committed records only. Call this before ReleaseSlot: a waiter woken earlier could find no
  // idle pack and create one too many.
  void PutIdle(std::unique_ptr<ActivePack> pack) {
    std::lock_guard lock(mu_);
    std::uint64_t id = pack->ID();
    packs_[id] = std::move(pack);
  }
  void ReleaseSlot() { sem_.Release(1); }

  Store* db() const { return db_; }
  const PackPath& paths() const { return paths_; }
  std::uint64_t max_pack_size() const { return max_pack_size_; }
  int max_chunks_per_pack() const { return max_chunks_per_pack_; }

 private:
  Store* db_;
  Sequence* pack_ids_;
  PackPath paths_;
  std::uint64_t max_pack_size_;
  int max_chunks_per_pack_;
  // A writer takes weight 1 and AcquireAllWriterSlots takes the full weight, so the latter
  // succeeds only when no writer is open.
  WeightedSemaphore sem_{kWriterSlots};
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<ActivePack>> packs_;  // guarded by mu_: the idle packs
};

Writer::Writer(Manager* manager, std::unique_ptr<ActivePack> pack) : manager_(manager), current_(std::move(pack)) {}

pellix::Result<std::uint64_t> Writer::WriteChunk(const ChunkID& id, std::string_view data, bool compressed,
                                                 bool encrypted) {
  if (current_rotated_) {
    // An earlier rotation sealed the pack but could not make the next one.
    PX_TRY(RotateAlreadySealed());
  }
  auto stats = current_->Stats();
  // The limits are tested before the write, so a pack may pass the size limit by part of a record.
  // With a limit of 279 and records of 139 bytes, two records end at 278 and a third still goes
  // in, ending at 417; the fourth chunk rotates.
  if (stats.offset >= manager_->max_pack_size() ||
      stats.entries >= static_cast<std::size_t>(manager_->max_chunks_per_pack())) {
    PX_TRY(Rotate());
  }
  auto st = current_->WriteChunk(id, data, compressed, encrypted);
  // The id is read after the write because a rotation above may have replaced current_; chunks of
  // one operation can therefore land in different packs.
  if (st) return current_->ID();
  // The pack was finished before this write, so it needs no Seal, only a successor. The write is
  // retried once; a second failure goes to the caller.
  if (pellix::Is(st.error(), kErrPackSealed) || pellix::Is(st.error(), kErrPackClosed)) {
    if (auto rot = RotateAlreadySealed(); !rot) return pellix::Fail(pellix::Wrap(rot.error(), "rotate after sealed/closed"));
    if (auto again = current_->WriteChunk(id, data, compressed, encrypted); !again) {
      return pellix::Fail(pellix::Wrap(again.error(), "write chunk after rotation"));
    }
    return current_->ID();
  }
  return pellix::Fail(pellix::Wrap(st.error(), "write chunk to pack"));
}

// If sealing fails, nothing in the writer's state changes: current_ stays in place and its id is
// not listed as rotated.
pellix::Status Writer::Rotate() {
  if (auto st = current_->Seal(); !st) return pellix::Fail(pellix::Wrap(st.error(), "seal pack"));
  return RotateAlreadySealed();
}

// Works in two steps that can be resumed: finish the old pack, then create the next. If only the
// second step fails, current_rotated_ stays true and the next WriteChunk comes back here, skipping
// the close so that the id is not listed twice.
pellix::Status Writer::RotateAlreadySealed() {
  if (!current_rotated_) {
    if (auto st = current_->Close(); !st) return pellix::Fail(pellix::Wrap(st.error(), "close pack"));
    rotated_.push_back(current_->ID());
    current_rotated_ = true;
  }
  auto next = manager_->CreateActivePack();
  // On failure current_ still points to the closed pack, not to null, so Close and
  // RollbackRotations can go on using it.
  if (!next) return pellix::Fail(pellix::Wrap(next.error(), "create new pack"));
  current_ = std::move(*next);
  current_rotated_ = false;
  return pellix::Ok();
}

pellix::Status Writer::Sync() { return current_->Sync(); }

// Runs inside the caller's transaction, so the sealed packs lose their active records and the
// current pack gets its new offset together with the operation's chunk records, or none of it
// happens. The writer's own state is left alone: if the transaction fails, Close still knows what
// to undo.
pellix::Status Writer::Commit(Txn& txn) {
  for (std::uint64_t id : rotated_) {
    if (auto st = txn.Delete(ActivePackKey(id)); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "delete sealed active pack {}", id));
    }
  }
  // Here current_ is also the last entry of rotated_, whose record was deleted just above. Setting
  // it again would list a sealed pack as active.
  if (current_rotated_) return pellix::Failf("no active pack after a failed rotation");
  auto stats = current_->Stats();
  PX_ASSIGN_OR_RETURN(std::string value, EncodeActivePack(stats.offset, stats.entries));
  if (auto st = txn.Set(ActivePackKey(current_->ID()), value); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "update active pack {}", current_->ID()));
  }
  return pellix::Ok();
}

// Call this only once the transaction has committed. Called earlier, it would make Close put a
// pack with uncommitted bytes among the idle ones, and the next operation's commit would record an
// offset beyond them. Clearing rotated_ gives up the way back to the first pack.
void Writer::CommittedCallback() {
  rotated_.clear();
  current_->Commit();
  committed_ = true;
}

// Ends in one of three ways: a committed pack goes back idle as it is, an uncommitted one without
// rotation is rolled back first, and an operation that rotated goes through RollbackRotations. The
// slot is freed in each case, also when the roll-back fails.
pellix::Status Writer::Close() {
  if (closed_) return pellix::Ok();
  // Set before the work, so a failed roll-back is reported once and not tried again by the
  // destructor.
  closed_ = true;
  pellix::Status result = pellix::Ok();
  if (committed_) {
    manager_->PutIdle(std::move(current_));
  } else if (rotated_.empty()) {
    // The pack becomes idle only if its uncommitted bytes could be undone; otherwise the next
    // writer would append behind them.
    if (auto st = current_->Rollback(); !st) {
      (void)current_->Close();  // left to the next recovery, which reopens it from its record
      result = pellix::Fail(pellix::Wrap(st.error(), "rollback pack failed"));
    } else {
      manager_->PutIdle(std::move(current_));
    }
  } else {
    result = RollbackRotations();
  }
  current_.reset();
  // Freed last, after the pack is idle again, so whoever gets all the slots finds every returned
  // pack in the map.
  manager_->ReleaseSlot();
  return result;
}

// A failed operation that rotated: every pack after the first was created by it and goes
// away; the first was sealed with uncommitted records and is reopened from its record.
pellix::Status Writer::RollbackRotations() {
  // The caller has checked that rotated_ is not empty. With rotated_ = {0, 1} and current_ = 2,
  // first is 0 and created becomes {1, 2}.
  const std::uint64_t first = rotated_.front();
  std::vector<std::uint64_t> created(rotated_.begin() + 1, rotated_.end());
  // After a failed rotation current_ is already the last entry of rotated_. Adding it again would
  // list it twice or, when it is the only entry, delete the first pack with its committed records.
  if (!current_rotated_) created.push_back(current_->ID());
  (void)current_->Close();  // the file goes away or is reopened below
  current_.reset();

  // Errors are collected so that one failed removal stops neither the others nor the reopening of
  // the first pack.
  std::vector<pellix::Error> errors;
  // The file goes before the record. If the process dies in between, the record still has offset
  // 0, and Recover repeats the removal without minding the missing file.
  for (std::uint64_t id : created) {
    if (auto st = RemovePackFile(manager_->paths(), id); !st) {
      errors.push_back(pellix::Wrapf(st.error(), "delete pack file {}", id));
    }
    if (auto st = manager_->db()->Update([&](Txn& txn) { return txn.Delete(ActivePackKey(id)); }); !st) {
      errors.push_back(pellix::Wrapf(st.error(), "delete active pack {} from database", id));
    }
  }

  std::string value;
  // This operation's Commit did not take effect, so the record still holds the offset of the last
  // committed operation, or 0 for a pack this writer got new.
  auto got = manager_->db()->View([&](ReadTxn& txn) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(value, txn.Get(ActivePackKey(first)));
    return pellix::Ok();
  });
  if (!got) return pellix::Fail(pellix::Wrap(got.error(), "get active pack failed"));
  pb::ActivePackValue record;
  if (auto st = DecodeValue(value, record); !st) return pellix::Fail(pellix::Wrap(st.error(), "get active pack failed"));
  // Reopening at the recorded offset drops what lies behind it: this operation's records and the
  // footer written by Seal.
  auto reopened = OpenActivePack(manager_->paths(), first, record.offset());
  if (!reopened) return pellix::Fail(pellix::Wrapf(reopened.error(), "reopen pack {} failed", first));
  manager_->PutIdle(std::move(*reopened));

  if (!errors.empty()) return pellix::Fail(pellix::Wrap(pellix::Join(std::move(errors)), "rollback packs failed"));
  return pellix::Ok();
}

// Runs before the manager is handed out, so packs_ is filled without mu_. The records are
// collected first, and files and records change only after the read transaction has ended. One
// unreadable record fails the whole recovery.
pellix::Status Manager::Recover() {
  std::vector<ActivePackEntry> records;
  auto scan = db_->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(ActivePackPrefix(), false, [&](std::string_view key, std::string_view value) {
      ActivePackEntry e;
      if (auto st = e.UnmarshalKey(key); !st) {
        return pellix::Status(pellix::Fail(pellix::Wrapf(st.error(), "invalid active pack key {}", HexBytes(key))));
      }
      if (auto st = DecodeValue(value, e.value); !st) {
        return pellix::Status(pellix::Fail(pellix::Wrapf(st.error(), "invalid value in active pack {}", e.pack_id)));
      }
      records.push_back(std::move(e));
      return pellix::Ok();
    });
  });
  if (!scan) return pellix::Fail(pellix::Wrap(scan.error(), "iterate active pack table failed"));

  for (const ActivePackEntry& e : records) {
    // A nonzero offset means committed data: the pack is kept and cut back to it. A file of 355
    // bytes with offset 278 loses its last 77. Offset 0 means no chunk record refers to the pack,
    // so file and record are deleted, the file first so that an interrupted run can repeat the
    // step.
    if (e.value.offset() != 0) {
      auto pack = OpenActivePack(paths_, e.pack_id, e.value.offset());
      if (!pack) return pellix::Fail(pellix::Wrap(pack.error(), "reopen pack failed"));
      packs_[e.pack_id] = std::move(*pack);
      continue;
    }
    if (auto st = RemovePackFile(paths_, e.pack_id); !st) return pellix::Fail(pellix::Wrap(st.error(), "delete pack failed"));
    if (auto st = db_->Update([&](Txn& txn) { return txn.Delete(ActivePackKey(e.pack_id)); }); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "delete pack {} from database", e.pack_id));
    }
  }
  return pellix::Ok();
}

// Works in two passes: the idle packs, then records without an idle pack. The caller must hold all
// slots, because a pack lent to a Writer is missing from packs_ and the second pass would take it
// for an orphan.
PackWriterManager::SealResult Manager::SealAllActivePacks() {
  SealResult result;
  std::lock_guard lock(mu_);
  for (auto it = packs_.begin(); it != packs_.end();) {
    ActivePack& pack = *it->second;
    const std::uint64_t id = it->first;
    if (pack.IsSealed()) {
      ++it;
      continue;
    }
    // Seal, sync and record removal must stay in this order. While the record exists, a restart
    // cuts the footer off and goes on with the pack as active; once it is gone nothing rebuilds
    // the footer, so it has to be on disk by then.
    if (auto st = pack.Seal(); !st) {
      result.error = pellix::Wrapf(st.error(), "seal pack {}", id);
      return result;
    }
    if (auto st = pack.Sync(); !st) {
      result.error = pellix::Wrapf(st.error(), "sync pack {}", id);
      return result;
    }
    if (auto st = db_->Update([&](Txn& txn) { return txn.Delete(ActivePackKey(id)); }); !st) {
      result.error = pellix::Wrapf(st.error(), "delete active pack {} from db", id);
      return result;
    }
    (void)pack.Close();  // sealed and synced: the bytes are on disk whatever close says
    it = packs_.erase(it);
    ++result.sealed;
  }

  // Such records remain, for example, when a Writer could not roll its pack back and closed it
  // without returning it.
  std::vector<ActivePackEntry> orphans;
  auto scan = db_->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(ActivePackPrefix(), false, [&](std::string_view key, std::string_view value) {
      ActivePackEntry e;
      // An unreadable record is passed over here, while Recover treats it as an error.
      if (!e.UnmarshalKey(key) || !DecodeValue(value, e.value)) return pellix::Ok();
      if (!packs_.contains(e.pack_id)) orphans.push_back(std::move(e));
      return pellix::Ok();
    });
  });
  if (!scan) {
    result.error = pellix::Wrap(scan.error(), "scan active packs");
    return result;
  }
  for (const ActivePackEntry& e : orphans) {
    // Orphans are handled as far as possible: one that cannot be opened, sealed or synced keeps
    // its record, sets no error and is not counted.
    auto pack = OpenActivePack(paths_, e.pack_id, e.value.offset());
    if (!pack) continue;
    if (!(*pack)->Seal() || !(*pack)->Sync()) {
      (void)(*pack)->Close();  // skipped: its record stays for the next attempt
      continue;
    }
    (void)(*pack)->Close();
    // Counted only when the record is gone too; otherwise the pack still counts as active for the
    // next scan.
    if (db_->Update([&](Txn& txn) { return txn.Delete(ActivePackKey(e.pack_id)); })) ++result.sealed;
  }
  return result;
}

// Tries every idle pack even after an error. The records stay in the index, so the next Recover
// reopens the packs with committed data and deletes those still at offset 0. Packs held by open
// writers are not touched.
pellix::Status Manager::Close() {
  std::lock_guard lock(mu_);
  std::vector<pellix::Error> errors;
  for (auto& [id, pack] : packs_) {
    if (auto st = pack->Close(); !st) errors.push_back(pellix::Wrapf(st.error(), "close pack {}", id));
  }
  packs_.clear();
  if (!errors.empty()) return pellix::Fail(pellix::Wrap(pellix::Join(std::move(errors)), "close errors"));
  return pellix::Ok();
}

}  // namespace

pellix::Result<std::unique_ptr<PackWriterManager>> NewPackWriterManager(Store* store, Sequence* pack_ids,
                                                                       const std::filesystem::path& packs_dir,
                                                                       std::uint64_t max_pack_size,
                                                                       int max_chunks_per_pack) {
  // Kept as the concrete type until Recover has run, since the interface has no such method;
  // callers get the manager only with its idle map filled.
  auto manager = std::make_unique<Manager>(store, pack_ids, packs_dir, max_pack_size, max_chunks_per_pack);
  if (auto st = manager->Recover(); !st) {
    (void)manager->Close();  // the packs reopened so far are only closed
    return pellix::Fail(pellix::Wrap(st.error(), "recover packs"));
  }
  return std::unique_ptr<PackWriterManager>(std::move(manager));
}

}  // namespace tavix::repository::v2
