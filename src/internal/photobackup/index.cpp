// The per-pool index databases and their record operations.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/photobackup/index.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pellix/process/process.h"
#include "pellix/strconv/strconv.h"

#include <charconv>

namespace tavix::photobackup {

namespace {

// Room a new database may take before it exists (2304 MiB).
constexpr std::int64_t kNewDBRoom = 2415919104;

// Returns the first number du prints, in bytes. With `apparent` set it is the sum of the file
// lengths, otherwise the disk space the files really take; the two differ for sparse files. An
// output of "4096", a tab and the path gives 4096.
pellix::Result<std::int64_t> RunDu(const pellix::Context& ctx, const std::string& path, bool apparent) {
  std::vector<std::string> args{"-s", "--block-size=1"};
  if (apparent) args.emplace_back("--apparent-size");
  args.push_back(path);
  PX_ASSIGN_OR_RETURN(auto out, pellix::process::RunOutput(ctx, {.name = "du", .args = args, .search_dirs = {"/usr/bin", "/bin"}}));
  std::string_view text = out;
  auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) {
    return pellix::Failf("unexpected du output: {}", pellix::strconv::Quote(out));
  }
  auto end = text.find_first_of(" \t\r\n", start);
  auto field = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  std::int64_t n = 0;
  // from_chars stops at the first character that is no digit, so the end pointer is checked too:
  // "12K" would otherwise pass as 12. A number too large for 64 bits comes back in `ec`.
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || p != field.data() + field.size()) {
    return pellix::Failf("parse du output {}: invalid number", pellix::strconv::Quote(field));
  }
  return n;
}

}  // namespace

// The inner parentheses make this a comma expression: the check runs first, on `deps` while it
// still holds its members, and only then is it moved into d_.
IndexDB::IndexDB(Deps deps) : d_((pellix::MustHave(deps.Check()), std::move(deps))) {
  // CheckStorageBeforeOpen calls d_.du without testing it, so it has to be set here.
  if (!d_.du) d_.du = RunDu;
  if (!d_.logger) d_.logger = pellix::logger::Discard();
}

std::string IndexDB::Dir(const std::string& pool_id) {
  return pellix::path::Join({tvpath::GetServicePathByStoragePoolID(pool_id).String(), kIndexDirName});
}

// A store that was closed but still sits in the map counts as not open, by the same test that Open
// uses.
bool IndexDB::IsOpen(const std::string& pool_id) const {
  std::lock_guard l(pool_mu_);
  auto it = pools_.find(pool_id);
  return it != pools_.end() && !it->second->IsClosed();
}

// Looks the pool up twice. The first look takes only pool_mu_, so a call for an open pool does not
// wait for another pool's slow open. The second comes under lifecycle_mu_, because another thread
// may have opened the pool while this one waited; without it a second Store could be opened on the
// same folder. Where both locks are held, lifecycle_mu_ is taken first, here as in the close
// methods.
pellix::Result<std::shared_ptr<Store>> IndexDB::Open(const pellix::Context& ctx, const std::string& pool_id) {
  if (stopped_.load()) return pellix::Fail(kDBStopped);
  {
    std::lock_guard l(pool_mu_);
    auto it = pools_.find(pool_id);
    if (it != pools_.end() && !it->second->IsClosed()) return it->second;
  }
  std::lock_guard life(lifecycle_mu_);
  // CloseAll may have finished while this thread waited for the lock; a store opened after that
  // would be left for nobody to close.
  if (stopped_.load()) return pellix::Fail(kDBStopped);
  {
    std::lock_guard l(pool_mu_);
    auto it = pools_.find(pool_id);
    if (it != pools_.end() && !it->second->IsClosed()) return it->second;
  }
  // A missing callback counts as "not provisioned".
  if (!d_.pool_provisioned || !d_.pool_provisioned(pool_id)) {
    return pellix::Fail(pellix::Wrap(pellix::Error(kPoolNotReady), pool_id));
  }
  const std::string dir = Dir(pool_id);
  if (auto st = CheckStorageBeforeOpen(ctx, dir, pool_id); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "check before opening db"));
  }
  // The index folder is the daemon's own: a link in its place is not followed.
  struct stat st{};
  // A missing folder fails lstat and passes on to Store::Open, which makes it.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return pellix::Failf("open {}: not a folder", dir);
  }
  PX_ASSIGN_OR_RETURN(auto store, Store::Open(dir, d_.logger, d_.max_txn_bytes));
  // pool_mu_ is taken only now, after du, the quota query and the store's own opening, so lookups
  // are not held up by them. The assignment also replaces a closed store left under the same id.
  std::lock_guard l(pool_mu_);
  pools_[pool_id] = store;
  return store;
}

// Checks that the pool has room for what the database may still claim. A folder that does not
// exist yet needs kNewDBRoom. An existing one needs the part of its files' length that has no disk
// blocks yet: 3,000,000,000 bytes apparent and 1,000,000,000 actual leave 2,000,000,000 to find.
// When the space cannot be determined the open is refused.
pellix::Status IndexDB::CheckStorageBeforeOpen(const pellix::Context& ctx, const std::string& dir,
                                               const std::string& pool_id) {
  if (!d_.quota) return pellix::Fail(pellix::Error("tvdc client unavailable: cannot verify storage before opening photo backup db"));
  std::int64_t need = 0;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    // Only a missing folder means a new database; after another stat error the need is unknown, so
    // the check fails.
    if (errno != ENOENT) return pellix::Failf("stat {}: {}", dir, std::strerror(errno));
    need = kNewDBRoom;
  } else {
    auto apparent = d_.du(ctx, dir, true);
    if (!apparent) return pellix::Fail(pellix::Wrapf(apparent.error(), "get apparent size of {}", dir));
    auto actual = d_.du(ctx, dir, false);
    if (!actual) return pellix::Fail(pellix::Wrapf(actual.error(), "get actual size of {}", dir));
    need = *apparent - *actual;
    // Nothing is left to allocate, so the quota service is not asked. The difference can be
    // negative, since small files are rounded up to whole blocks: 10 bytes may occupy 4096.
    if (need <= 0) return pellix::Ok();
  }
  const std::string srv = tvpath::GetServicePathByStoragePoolID(pool_id).String();
  auto q = d_.quota->DriveQuotaGroupGet(ctx, srv, tvdc::quota::Group::kGlobal, true);
  if (!q) return pellix::Fail(pellix::Wrapf(q.error(), "get storage quota for pool {}", pool_id));
  const std::int64_t avail = q->avail;
  if (avail >= need) return pellix::Ok();
  return pellix::Fail(pellix::Error(
      kInsufficientStorage,
      fmt::format("insufficient storage in pool {}: available {} bytes, need {} bytes", pool_id, avail, need)));
}

// The caller must hold lifecycle_mu_. The entry leaves the map under pool_mu_, but the store is
// closed after that lock is released, so lookups do not wait for it. The entry is gone even when
// Close fails, and a later Open starts with a new handle. Callers that still hold the shared
// pointer keep the object alive, but closed.
pellix::Status IndexDB::CloseLocked(const std::string& pool_id) {
  std::shared_ptr<Store> store;
  {
    std::lock_guard l(pool_mu_);
    auto it = pools_.find(pool_id);
    if (it == pools_.end()) return pellix::Ok();
    store = std::move(it->second);
    pools_.erase(it);
  }
  if (store->IsClosed()) return pellix::Ok();
  return store->Close();
}

// Leaves stopped_ alone, so the next Open of this pool may open it again. A pool that is not in
// the map gives Ok.
pellix::Status IndexDB::Close(const std::string& pool_id) {
  std::lock_guard life(lifecycle_mu_);
  return CloseLocked(pool_id);
}

pellix::Status IndexDB::CloseAll() {
  // Taking this lock first lets a running Open finish and enter its store in the map, where the
  // loop below finds it. Setting stopped_ turns away those that come later.
  std::lock_guard life(lifecycle_mu_);
  stopped_.store(true);
  // The ids are copied because CloseLocked takes pool_mu_ itself and erases from pools_; it could
  // do neither while this loop held the lock and walked the map.
  std::vector<std::string> ids;
  {
    std::lock_guard l(pool_mu_);
    for (const auto& [id, _] : pools_) ids.push_back(id);
  }
  std::vector<pellix::Error> errs;
  for (const auto& id : ids) {
    // One failed close does not keep the other pools open; the errors are gathered and returned
    // together.
    if (auto st = CloseLocked(id); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errs)));
}

// Looks on disk only and neither opens nor creates the database. A missing folder or marker is a
// plain false; other errors are returned, so that "cannot tell" is not taken for "not there".
pellix::Result<bool> IndexDB::Has(const std::string& pool_id) const {
  const std::string marker = pellix::path::Join({Dir(pool_id), kStoreMarkerFile});
  struct stat st{};
  if (::lstat(marker.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return pellix::Failf("lstat {}: {}", marker, std::strerror(errno));
}

// ---- Records ----

pellix::Result<std::string> IndexDB::GetBackupFolder(const pellix::Context& ctx, const std::string& user_id,
                                                     const std::string& pool_id, const std::string& device_id) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  std::string out;
  PX_TRY(store->View([&](Txn& t) -> pellix::Status {
    // A device without a folder gives the kKeyNotFound of Get, not an empty name.
    PX_ASSIGN_OR_RETURN(out, t.Get(DeviceKey(kBackupFolderPrefix, user_id, device_id)));
    return pellix::Ok();
  }));
  return out;
}

pellix::Status IndexDB::SetBackupFolder(const pellix::Context& ctx, const std::string& user_id,
                                        const std::string& pool_id, const std::string& device_id,
                                        const std::string& folder) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  return store->Update([&](Txn& t) { return t.Set(DeviceKey(kBackupFolderPrefix, user_id, device_id), folder); });
}

// Removes the folder name and the last scan time in one transaction. Both deletes are tried so
// that the error names each failure, kKeyNotFound included, and any failure discards both. The
// device's file-hash records and preferences stay.
pellix::Status IndexDB::UnsetBackupFolder(const pellix::Context& ctx, const std::string& user_id,
                                          const std::string& pool_id, const std::string& device_id) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  return store->Update([&](Txn& t) -> pellix::Status {
    std::vector<pellix::Error> errs;
    if (auto st = t.Delete(DeviceKey(kBackupFolderPrefix, user_id, device_id)); !st) errs.push_back(st.error());
    if (auto st = t.Delete(DeviceKey(kLastScanPrefix, user_id, device_id)); !st) errs.push_back(st.error());
    if (errs.empty()) return pellix::Ok();
    return pellix::Fail(pellix::Join(std::move(errs)));
  });
}

// Covers all users and devices of the pool, in key order; the ids are taken from the key, as the
// value holds only the folder name.
pellix::Result<std::vector<BackupFolderEntry>> IndexDB::ListBackupFolder(const pellix::Context& ctx,
                                                                         const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  std::vector<BackupFolderEntry> out;
  PX_TRY(store->View([&](Txn& t) {
    return t.Scan(kBackupFolderPrefix, "", [&](std::string_view k, std::string_view v) {
      auto parts = ParseDeviceKey(kBackupFolderPrefix, k);
      out.push_back({std::move(parts.user_id), std::move(parts.device_id), std::string(v)});
      return true;
    });
  }));
  return out;
}

pellix::Result<ZonedTime> IndexDB::GetLastScan(const pellix::Context& ctx, const std::string& user_id,
                                               const std::string& pool_id, const std::string& device_id) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  ZonedTime out;
  PX_TRY(store->View([&](Txn& t) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto raw, t.Get(DeviceKey(kLastScanPrefix, user_id, device_id)));
    PX_ASSIGN_OR_RETURN(out, DecodeTime(raw));
    return pellix::Ok();
  }));
  return out;
}

pellix::Status IndexDB::SetLastScan(const pellix::Context& ctx, const std::string& user_id,
                                    const std::string& pool_id, const std::string& device_id, const ZonedTime& t) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  return store->Update([&](Txn& txn) { return txn.Set(DeviceKey(kLastScanPrefix, user_id, device_id), EncodeTime(t)); });
}

// Returns up to kFileHashPageSize records and, in `next`, the first key not yet returned. The
// following call starts at that key, so 250 records come as 101, 101 and 48. Since `next` points
// past the page, a caller may delete the returned records before asking for more.
pellix::Result<FileHashPage> IndexDB::ScanFileHash(const pellix::Context& ctx, const std::string& user_id,
                                                   const std::string& pool_id, const std::string& device_id,
                                                   const std::string& continuation) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  // The closing ":" keeps device "a1" from taking in the records of "a12".
  const std::string prefix = DeviceKey(kFileHashPrefix, user_id, device_id) + ":";
  FileHashPage page;
  std::optional<pellix::Error> bad;
  PX_TRY(store->View([&](Txn& t) {
    bool first = true;
    return t.Scan(prefix, continuation, [&](std::string_view k, std::string_view v) {
      // A continuation key that is gone: the page ends (the pass over the device ends early).
      if (first && !continuation.empty() && !k.starts_with(continuation)) return false;
      first = false;
      // Tested before the record is decoded, so `next` is set only when a further record exists:
      // with exactly 101 records it stays empty.
      if (page.entries.size() == kFileHashPageSize) {
        page.next = std::string(k);
        return false;
      }
      auto meta = DecodeFileMetadata(v);
      if (!meta) {
        // The callback can only say "stop", which Scan does not report as a failure. The error is
        // therefore kept outside and checked after View; the entries read so far are then dropped.
        bad = meta.error();
        return false;
      }
      auto parts = ParseFileHashKey(k);
      page.entries.push_back({*meta, std::move(parts.path), std::move(parts.hash)});
      return true;
    });
  }));
  if (bad) return pellix::Fail(*bad);
  return page;
}

pellix::Status IndexDB::AddFileHash(const pellix::Context& ctx, const std::string& user_id,
                                    const std::string& pool_id, const std::string& device_id,
                                    const std::vector<FileHashEntry>& entries) {
  // An empty list returns before Open, so it neither creates a database nor runs the space check.
  if (entries.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  // A long list may be spread over several transactions, so after a failure the earlier batches
  // can already be stored. Calling again with the same list is fine, as it sets the same keys. The
  // result of Set must reach UpdateEach unchanged: kTxnTooBig is its signal to commit and repeat
  // entry i.
  return store->UpdateEach(entries.size(), [&](Txn& t, std::size_t i) {
    const auto& e = entries[i];
    return t.Set(FileHashKey(user_id, device_id, e.hash, e.path), EncodeFileMetadata(e.meta));
  });
}

pellix::Status IndexDB::DeleteFileHash(const pellix::Context& ctx, const std::string& user_id,
                                       const std::string& pool_id, const std::string& device_id,
                                       const std::vector<FileHashEntry>& entries) {
  if (entries.empty()) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  return store->UpdateEach(entries.size(), [&](Txn& t, std::size_t i) -> pellix::Status {
    const auto& e = entries[i];
    auto st = t.Delete(FileHashKey(user_id, device_id, e.hash, e.path));
    // A record already gone, or listed twice, is no failure. Other errors pass through, kTxnTooBig
    // among them, which UpdateEach needs to see.
    if (!st && pellix::Is(st.error(), kKeyNotFound)) return pellix::Ok();
    return st;
  });
}

// One hash can stand for several paths, so each is looked up by a scan and may give any number of
// entries; an unknown hash gives none, and one listed twice gives its entries twice. All scans
// share one View and so see the same state.
pellix::Result<std::vector<FileHashEntry>> IndexDB::GetFileHash(const pellix::Context& ctx,
                                                                const std::string& user_id,
                                                                const std::string& pool_id,
                                                                const std::string& device_id,
                                                                const std::vector<std::string>& hashes) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  std::vector<FileHashEntry> out;
  std::optional<pellix::Error> bad;
  PX_TRY(store->View([&](Txn& t) -> pellix::Status {
    for (const auto& h : hashes) {
      // The hash ends at a ":" so that one hash never takes in a longer one.
      const std::string prefix = FileHashKey(user_id, device_id, h, "");
      PX_TRY(t.Scan(prefix, "", [&](std::string_view k, std::string_view v) {
        auto meta = DecodeFileMetadata(v);
        if (!meta) {
          bad = meta.error();
          return false;
        }
        auto parts = ParseFileHashKey(k);
        out.push_back({*meta, std::move(parts.path), std::move(parts.hash)});
        return true;
      }));
      // Leaves the loop over the hashes; the stored error is returned after View.
      if (bad) break;
    }
    return pellix::Ok();
  }));
  if (bad) return pellix::Fail(*bad);
  return out;
}

pellix::Result<bool> IndexDB::GetDevicePreferences(const pellix::Context& ctx, const std::string& user_id,
                                                   const std::string& pool_id, const std::string& device_id) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  bool on = false;
  PX_TRY(store->View([&](Txn& t) -> pellix::Status {
    auto raw = t.Get(DeviceKey(kPreferencesPrefix, user_id, device_id));
    // A device that never stored preferences reads as false; a failed read or a value that does
    // not decode remains an error.
    if (!raw && pellix::Is(raw.error(), kKeyNotFound)) return pellix::Ok();
    if (!raw) return pellix::Fail(raw.error());
    PX_ASSIGN_OR_RETURN(on, DecodeDevicePreferences(*raw));
    return pellix::Ok();
  }));
  return on;
}

pellix::Status IndexDB::SetDevicePreferences(const pellix::Context& ctx, const std::string& user_id,
                                             const std::string& pool_id, const std::string& device_id,
                                             bool organize_enabled) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  return store->Update([&](Txn& t) {
    return t.Set(DeviceKey(kPreferencesPrefix, user_id, device_id), EncodeDevicePreferences(organize_enabled));
  });
}

pellix::Status IndexDB::SetPendingIndex(const pellix::Context& ctx, const std::string& pool_id,
                                        const PendingIndexEntry& e) {
  // Checked before Open, so an invalid entry touches no database.
  if (auto st = Validate(e); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid pending index entry"));
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  PX_TRY(store->Update([&](Txn& t) { return t.Set(std::string(kPendingIndexPrefix) + e.upload_id, EncodePendingIndex(e)); }));
  // Ok is returned only once the marker is on stable storage. If Sync fails the caller gets an
  // error although the marker is already committed.
  return store->Sync();
}

// A damaged marker does not fail the list. Its id goes to `invalid`, from where the caller can
// hand it to DeletePendingIndex.
pellix::Result<IndexDB::PendingList> IndexDB::ListPendingIndex(const pellix::Context& ctx,
                                                               const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  PendingList out;
  PX_TRY(store->View([&](Txn& t) {
    return t.Scan(kPendingIndexPrefix, "", [&](std::string_view k, std::string_view v) {
      // Taken from the key, which is readable even when the value is not: "pending-index:abc"
      // gives "abc".
      std::string id(k.substr(kPendingIndexPrefix.size()));
      auto e = DecodePendingIndex(v);
      // The id inside the entry must match its key: a marker stored under "a" whose JSON says "b"
      // is listed as invalid "a". Later updates and deletes build the key from the id, so they
      // would otherwise miss this record.
      if (e && Validate(*e) && e->upload_id == id) {
        out.valid.push_back(std::move(*e));
      } else {
        out.invalid.push_back(std::move(id));
      }
      return true;
    });
  }));
  return out;
}

pellix::Status IndexDB::DeletePendingIndex(const pellix::Context& ctx, const std::string& pool_id,
                                           const std::string& upload_id) {
  if (!IsOpen(pool_id)) {
    PX_ASSIGN_OR_RETURN(bool has, Has(pool_id));
    if (!has) return pellix::Ok();  // a marker's removal never makes a database
  }
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  return store->Update([&](Txn& t) -> pellix::Status {
    auto st = t.Delete(std::string(kPendingIndexPrefix) + upload_id);
    if (!st && pellix::Is(st.error(), kKeyNotFound)) return pellix::Ok();
    return st;
  });
}

// Replaces a marker but never creates one. Reading and writing in the same transaction keeps a
// marker that was removed meanwhile, as by CommitUploadIndex, from coming back. False means that
// there was none and nothing was written.
pellix::Result<bool> IndexDB::UpdatePendingIndexIfExists(const pellix::Context& ctx, const std::string& pool_id,
                                                         const PendingIndexEntry& e) {
  if (auto st = Validate(e); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid pending index entry"));
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  bool existed = false;
  const std::string key = std::string(kPendingIndexPrefix) + e.upload_id;
  PX_TRY(store->Update([&](Txn& t) -> pellix::Status {
    auto cur = t.Get(key);
    if (!cur && pellix::Is(cur.error(), kKeyNotFound)) return pellix::Ok();
    if (!cur) return pellix::Fail(cur.error());
    existed = true;
    return t.Set(key, EncodePendingIndex(e));
  }));
  if (!existed) return false;
  PX_TRY(store->Sync());
  return true;
}

// Finishes an upload: writes the file's record for each device and removes the pending marker in
// one transaction. After an interruption there is either the marker, so the work can be repeated,
// or the complete set of records.
pellix::Status IndexDB::CommitUploadIndex(const pellix::Context& ctx, const std::string& pool_id,
                                          const std::string& user_id, const std::vector<std::string>& device_ids,
                                          const FileMetadata& meta, const std::string& path, const std::string& hash,
                                          const std::string& upload_id) {
  PX_ASSIGN_OR_RETURN(auto store, Open(ctx, pool_id));
  const std::string value = EncodeFileMetadata(meta);
  PX_TRY(store->Update([&](Txn& t) -> pellix::Status {
    // Update and not UpdateEach, which could commit some devices apart from the marker's removal.
    // A kTxnTooBig here fails the whole commit.
    for (const auto& d : device_ids) PX_TRY(t.Set(FileHashKey(user_id, d, hash, path), value));
    if (!upload_id.empty()) {
      auto st = t.Delete(std::string(kPendingIndexPrefix) + upload_id);
      // The marker may already be gone, which must not discard the records just set.
      if (!st && !pellix::Is(st.error(), kKeyNotFound)) return st;
    }
    return pellix::Ok();
  }));
  return store->Sync();
}

// Works on a store the caller has already opened, so none of the checks in IndexDB::Open run here.
// An earlier record with the same id is replaced.
pellix::Status PutAsset(Store& store, const std::string& asset_id, const AssetValue& value) {
  const std::string json = EncodeAsset(value);
  return store.Update([&](Txn& t) { return t.Set(AssetKey(asset_id), json); });
}

pellix::Result<AssetValue> GetAsset(Store& store, const std::string& asset_id) {
  std::string raw;
  auto st = store.View([&](Txn& t) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(raw, t.Get(AssetKey(asset_id)));
    return pellix::Ok();
  });
  // Turns the store's general "key not found" into the error that callers of the asset functions
  // expect; other failures keep their own.
  if (!st && pellix::Is(st.error(), kKeyNotFound)) return pellix::Fail(kMediaAssetNotFound);
  if (!st) return pellix::Fail(st.error());
  // Decoded after the transaction has ended, from the copy in `raw`.
  return DecodeAsset(raw);
}

}  // namespace tavix::photobackup
