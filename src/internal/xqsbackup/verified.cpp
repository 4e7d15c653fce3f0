/*
 * Moves backup objects between memory and cloud storage, with a size cap and a SHA-256 check on
 * verified downloads. Writers serialise a value and upload it with its hash as metadata; by-header
 * readers stat the object, take that hash and compare it with the body. A snapshot folder starts
 * with a state object, gains one entry per drive and ends with a manifest that replaces the state,
 * so CommitManifest has to follow the entry uploads. Readers check the stale marker first, then
 * the manifest, then the state. A separate reader wrapper hashes a source while it is being sent,
 * across seeks.
 */
#include "internal/xqsbackup/verified.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "pellix/strconv/strconv.h"

namespace tavix::xqsbackup {

// Returns what is left when the buffer is larger, and 0 at the end, which the download loops here
// take as the end of the content. The subtraction cannot wrap because pos_ never passes the size.
pellix::Result<std::size_t> BytesReader::Read(std::span<std::byte> buf) {
  const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  // With nothing to copy, either pointer may be null, and memcpy does not allow that even for zero
  // bytes.
  if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

pellix::Result<std::int64_t> BytesReader::Seek(std::int64_t offset, xqs::Whence whence) {
  std::int64_t base = 0;
  if (whence == xqs::Whence::kCurrent) base = static_cast<std::int64_t>(pos_);
  if (whence == xqs::Whence::kEnd) base = static_cast<std::int64_t>(bytes_.size());
  // For any other whence the base stays 0, so the offset counts from the start. With 10 bytes, an
  // offset of -3 from the end gives 7.
  const std::int64_t next = base + offset;
  if (next < 0) return pellix::Failf("bytes reader: negative position {}", next);
  // Keeps pos_ within the data, which Read relies on when it subtracts it from the size.
  pos_ = std::min(static_cast<std::size_t>(next), bytes_.size());
  return next;
}

// Accepts the package's own sentinel as well as a storage error with status 404 or 403, so a
// refused request counts as absent here. The readers below test for the sentinel alone and pass a
// 403 on as an error.
bool IsItemNotFound(const pellix::Error& err) {
  if (pellix::Is(err, kErrItemNotFound)) return true;
  const auto* cse = xqs::AsCloudStorageError(err);
  return cse != nullptr && (cse->status_code == 404 || cse->status_code == 403);
}

namespace {

pellix::Error NotFound(const pellix::Sentinel& sentinel, std::string_view key) {
  return pellix::Error(sentinel, fmt::format("{}: {}", sentinel.text(), key));
}

pellix::Error Integrity(std::string detail) {
  return pellix::Error(kErrBlobIntegrity, fmt::format("{}: {}", kErrBlobIntegrity.text(), detail));
}

pellix::Error TooLarge(std::string detail) {
  return pellix::Error(kErrBlobTooLarge, fmt::format("{}: {}", kErrBlobTooLarge.text(), detail));
}

// The store reports a missing object through the found flag, not as an error. This turns it into
// the sentinel the caller chose, so callers can tell absence from a failed request with
// pellix::Is.
pellix::Result<ObjectInfo> Stat(const pellix::Context& ctx, CloudStorage& store, std::string_view key,
                                const pellix::Sentinel& not_found) {
  auto st = store.StatObject(ctx, key);
  if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "stat {}", key));
  if (!st->found) return pellix::Fail(NotFound(not_found, key));
  return st->info;
}

}  // namespace

// For callers that already know the hash from elsewhere, such as a reference in another object;
// metadata on the object itself is not consulted.
pellix::Result<std::string> StatAndDownloadVerified(const pellix::Context& ctx, CloudStorage& store,
                                                    std::string_view key, std::int64_t cap,
                                                    std::string_view expected_sha) {
  auto info = Stat(ctx, store, key, kErrItemNotFound);
  if (!info) return pellix::Fail(info.error());
  return DownloadVerified(ctx, store, key, *info, cap, expected_sha);
}

// Takes the expected hash from the object's own metadata. That catches a body that does not match
// its header, but it cannot show that the object is the one the caller meant, hence the task id
// checks in ReadSnapshotFolder.
pellix::Result<std::string> StatAndDownloadVerifiedByHeader(const pellix::Context& ctx, CloudStorage& store,
                                                            std::string_view key, std::int64_t cap,
                                                            const pellix::Sentinel& not_found) {
  auto info = Stat(ctx, store, key, not_found);
  if (!info) return pellix::Fail(info.error());
  const auto it = info->file_info.find(std::string(kContentShaMeta));
  // An empty header is treated like a missing one and fails as an integrity error, so an object
  // without a hash is never returned unchecked.
  if (it == info->file_info.end() || it->second.empty()) {
    return pellix::Fail(Integrity(fmt::format("{} missing {} header", key, kContentShaMeta)));
  }
  return DownloadVerified(ctx, store, key, *info, cap, it->second);
}

// Rejects on the stat result before a byte is transferred: no hash, a negative size or a size
// above the cap. The reported size is not relied on afterwards, since FetchVerified measures the
// body again.
pellix::Result<std::string> DownloadVerified(const pellix::Context& ctx, CloudStorage& store, std::string_view key,
                                             const ObjectInfo& info, std::int64_t cap,
                                             std::string_view expected_sha) {
  if (expected_sha.empty()) return pellix::Fail(Integrity(fmt::format("{} missing expected sha", key)));
  if (info.size < 0) return pellix::Fail(Integrity(fmt::format("{} negative size={}", key, info.size)));
  if (info.size > cap) return pellix::Fail(TooLarge(fmt::format("{} size={} > cap={}", key, info.size, cap)));
  return FetchVerified(ctx, store, key, info.size, cap, expected_sha);
}

pellix::Result<std::string> FetchVerified(const pellix::Context& ctx, CloudStorage& store, std::string_view key,
                                          std::int64_t size_hint, std::int64_t cap, std::string_view expected_sha) {
  std::string body;
  // The hint affects the allocation alone. A wrong hint costs memory or a regrowth but never
  // changes the result, and one above the cap is ignored.
  if (size_hint > 0 && size_hint <= cap) body.reserve(static_cast<std::size_t>(size_hint));
  // One byte more than allowed, so that an oversized body can be told from one that fits exactly.
  // With cap 10 the loop stops at 11 bytes and the check after the download fails; a body of 10
  // passes.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(cap, 0)) + 1;
  auto st = store.DownloadTo(ctx, key, [&](xqs::Reader& content) -> pellix::Status {
    // The store may call this callback more than once, and bytes from a broken attempt would
    // otherwise stay in front of the new ones.
    body.clear();  // a retry starts afresh
    std::byte chunk[64 * 1024];
    while (body.size() < limit) {
      const std::size_t want = std::min(sizeof chunk, limit - body.size());
      auto n = content.Read(std::span<std::byte>(chunk, want));
      if (!n) return pellix::Fail(n.error());
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(chunk), *n);
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "download {}", key));
  if (static_cast<std::int64_t>(body.size()) > cap) {
    return pellix::Fail(TooLarge(fmt::format("{} body={} > cap={}", key, body.size(), cap)));
  }
  const std::string actual = Sha256OfBytes(body);
  // Lowercasing the expected value lets a hash written in uppercase hex match; the computed one is
  // compared as it is.
  if (pellix::strconv::ToLower(expected_sha) != actual) {
    return pellix::Fail(Integrity(fmt::format("{} expected={} actual={}", key, expected_sha, actual)));
  }
  return body;
}

// Passes the body on in pieces instead of holding it in memory. The hash is known only at the end,
// so feed has already seen everything when a mismatch is reported: the caller must treat what it
// received as provisional until this returns Ok, and drop it on restart.
pellix::Status StatAndStreamVerified(const pellix::Context& ctx, CloudStorage& store, std::string_view key,
                                     std::int64_t cap, std::string_view expected_sha,
                                     const std::function<pellix::Status(std::string_view)>& feed,
                                     const std::function<void()>& restart) {
  if (expected_sha.empty()) return pellix::Fail(Integrity(fmt::format("{} missing expected sha", key)));
  auto info = Stat(ctx, store, key, kErrItemNotFound);
  if (!info) return pellix::Fail(info.error());
  if (info->size < 0) return pellix::Fail(Integrity(fmt::format("{} negative size={}", key, info->size)));
  if (info->size > cap) return pellix::Fail(TooLarge(fmt::format("{} size={} > cap={}", key, info->size, cap)));
  Sha256Stream sha;
  std::int64_t total = 0;
  bool started = false;
  auto st = store.DownloadTo(ctx, key, [&](xqs::Reader& content) -> pellix::Status {
    // The first attempt skips this, so restart runs only when an earlier attempt may have fed
    // something. It may be empty if the caller has nothing to undo.
    if (started) {  // a retry starts afresh
      sha.Reset();
      if (restart) restart();
    }
    started = true;
    total = 0;
    std::byte chunk[64 * 1024];
    while (true) {
      auto n = content.Read(std::span<std::byte>(chunk, sizeof chunk));
      if (!n) return pellix::Fail(n.error());
      if (*n == 0) break;
      total += static_cast<std::int64_t>(*n);
      // Checked before the piece is hashed or fed, so feed never gets more than cap bytes in one
      // attempt, even when the stat size was too small.
      if (total > cap) return pellix::Fail(TooLarge(fmt::format("{} body={} > cap={}", key, total, cap)));
      const std::string_view piece(reinterpret_cast<const char*>(chunk), *n);
      sha.Update(piece);
      PX_TRY(feed(piece));
    }
    return pellix::Ok();
  });
  if (!st) {
    // The size error raised inside the callback already names the key and the sizes, so it goes
    // back without the download prefix.
    if (pellix::Is(st.error(), kErrBlobTooLarge)) return st;
    return pellix::Fail(pellix::Wrapf(st.error(), "download {}", key));
  }
  const std::string actual = sha.HexDigest();
  if (pellix::strconv::ToLower(expected_sha) != actual) {
    return pellix::Fail(Integrity(fmt::format("{} expected={} actual={}", key, expected_sha, actual)));
  }
  return pellix::Ok();
}

// The hash must cover the exact bytes uploaded, because a by-header read compares it with the
// stored body. Serialise once and pass the same string to both this and the upload.
ObjectMetadata ContentMetadata(std::string_view body) {
  return ObjectMetadata{{std::string(kContentShaMeta), Sha256OfBytes(body)}};
}

// Repeats the version and status in the metadata, where a stat or listing can show them without
// downloading the manifest.
ObjectMetadata ManifestMetadata(const Snapshot& snapshot, std::string_view body) {
  ObjectMetadata m = ContentMetadata(body);
  m[std::string(kVersionIDMeta)] = fmt::format("{}", snapshot.version_id);
  m[std::string(kTaskStatusMeta)] = snapshot.task_status;
  return m;
}

ObjectMetadata TreeMetadata(const Tree& tree, std::string_view body) {
  ObjectMetadata m = ContentMetadata(body);
  m[std::string(kNodeCountMeta)] = fmt::format("{}", tree.nodes.size());
  return m;
}

// Takes the hash as given, since there is no body here to compute it from; the size is stored as
// decimal text.
ObjectMetadata BlobMetadata(std::string_view sha_hex, std::int64_t original_size) {
  return ObjectMetadata{{std::string(kContentShaMeta), std::string(sha_hex)},
                        {std::string(kOriginalSizeMeta), fmt::format("{}", original_size)}};
}

// The presence of the object is the whole signal. It is uploaded without a content hash, so a
// by-header read of it would fail; IsStale only stats the key.
pellix::Status MarkStale(const pellix::Context& ctx, CloudStorage* store, std::string_view reason,
                         std::string_view source, const Uuid& task, const Uuid& snapshot) {
  if (store == nullptr) return pellix::Failf("xqsbackup: mark stale: cloud must not be nil");
  const StaleMarker marker{tvorm::Now(), std::string(reason), std::string(source)};
  const std::string body = Marshal(marker);
  const std::string key = SnapshotStaleKey(task, snapshot);
  BytesReader content(body);
  if (auto st = store->Upload(ctx, key, content, {}); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "xqsbackup: upload stale marker {}", key));
  }
  return pellix::Ok();
}

pellix::Result<bool> IsStale(const pellix::Context& ctx, CloudStorage* store, const Uuid& task,
                             const Uuid& snapshot) {
  if (store == nullptr) return pellix::Failf("xqsbackup: is stale: cloud must not be nil");
  auto st = store->StatObject(ctx, SnapshotStaleKey(task, snapshot));
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "xqsbackup: stat stale marker"));
  return st->found;
}

// Successful needs every drive successful, and failed needs every drive failed or still in
// progress; anything else is partially successful. One successful and one in-progress drive give
// partially successful, one failed and one in-progress give failed. No drives at all is failed,
// which the early return settles because both flags would otherwise stay true.
std::string DeriveTaskStatus(const std::vector<DriveEntry>& drives) {
  if (drives.empty()) return std::string(kDriveStatusFailed);
  bool all_ok = true, all_failed = true;
  for (const auto& d : drives) {
    const bool failed = d.status == kDriveStatusFailed || d.status == kDriveStatusInProgress;
    all_ok = all_ok && d.status == kDriveStatusSuccessful;
    all_failed = all_failed && failed;
  }
  if (all_ok) return std::string(kDriveStatusSuccessful);
  if (all_failed) return std::string(kDriveStatusFailed);
  return std::string(kDriveStatusPartiallySuccessful);
}

// Collects the keys first and downloads after the listing has ended. A key that is gone by the
// time of its stat is skipped, while a damaged or unparsable entry fails the whole read, so totals
// are never built from a silently shortened list.
pellix::Result<std::vector<DriveEntry>> ReadDriveEntries(const pellix::Context& ctx, CloudStorage& store,
                                                        const Uuid& task, const Uuid& snapshot) {
  const std::string prefix = SnapshotDrivesPrefix(task, snapshot);
  std::vector<std::string> keys;
  auto listed = store.ListPrefixWithMetadata(ctx, prefix, [&](const ObjectInfo& info) {
    if (info.key.starts_with(prefix) && info.key.ends_with(".json")) keys.push_back(info.key);
    return pellix::Ok();
  });
  if (!listed) return pellix::Fail(pellix::Wrapf(listed.error(), "xqsbackup: list drive entries {}", prefix));
  std::vector<DriveEntry> out;
  for (const auto& key : keys) {
    auto body = StatAndDownloadVerifiedByHeader(ctx, store, key, kMetaObjectCap, kErrItemNotFound);
    if (!body) {
      if (pellix::Is(body.error(), kErrItemNotFound)) continue;  // removed since the listing
      return pellix::Fail(body.error());
    }
    auto entry = ParseDriveEntry(*body);
    if (!entry) return pellix::Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  // Makes the result independent of the listing order; entries with the same drive id keep the
  // order in which they were listed.
  std::stable_sort(out.begin(), out.end(),
                   [](const DriveEntry& a, const DriveEntry& b) { return a.drive_id < b.drive_id; });
  return out;
}

// Turns the entries found into a final result. Drives still in progress become failed, and
// requested drives without an entry are added as failed, so a drive that left no trace still
// counts against the status. With A successful and A, B, B requested, B is added once and the
// status is partially successful.
Snapshot BuildManifest(Snapshot base, std::vector<DriveEntry> found, const std::vector<Uuid>& requested_drives) {
  std::set<Uuid> seen;
  for (auto& d : found) {
    if (d.status == kDriveStatusInProgress) d.status = std::string(kDriveStatusFailed);
    seen.insert(d.drive_id);
  }
  for (const auto& id : requested_drives) {
    // insert reports whether the id was new, which covers both drives that have an entry and
    // repeats in the request.
    if (seen.insert(id).second) {
      DriveEntry missing;
      missing.drive_id = id;
      missing.status = std::string(kDriveStatusFailed);
      found.push_back(std::move(missing));
    }
  }
  // Totals and status in base are overwritten from the entries, so whatever the caller put there
  // does not matter.
  base.item_count = 0;
  base.total_size = 0;
  for (const auto& d : found) {
    base.item_count += d.item_count;
    base.total_size += d.total_size;
  }
  base.task_status = DeriveTaskStatus(found);
  base.drives = std::move(found);
  return base;
}

// Returns the finished snapshot, an in-flight one, or an empty optional when the folder is stale
// or holds neither a manifest nor a state. Errors are kept apart from absence: only a missing
// manifest leads on to the state, while a damaged one fails the call.
pellix::Result<std::optional<Snapshot>> ReadSnapshotFolder(const pellix::Context& ctx, CloudStorage& store,
                                                          const Uuid& task, const Uuid& snapshot) {
  auto stale = IsStale(ctx, &store, task, snapshot);
  if (!stale) return pellix::Fail(stale.error());
  if (*stale) return std::optional<Snapshot>{};

  auto manifest = StatAndDownloadVerifiedByHeader(ctx, store, SnapshotManifestKey(task, snapshot), kMetaObjectCap,
                                                   kErrItemNotFound);
  if (manifest) {
    auto s = ParseSnapshot(*manifest);
    if (!s) return pellix::Fail(s.error());
    // The hash proves only that the body matches its own header. This catches an intact manifest
    // that lies under the key of another task.
    if (s->task_id != task) {
      return pellix::Fail(pellix::Error(
          kErrBlobIntegrity, fmt::format("{}: {} task_id={} does not match key task {}", kErrBlobIntegrity.text(),
                                         SnapshotManifestKey(task, snapshot), tvorm::ToString(s->task_id),
                                         tvorm::ToString(task))));
    }
    return std::optional<Snapshot>(std::move(*s));
  }
  if (!pellix::Is(manifest.error(), kErrItemNotFound)) return pellix::Fail(manifest.error());

  auto state_body = StatAndDownloadVerifiedByHeader(ctx, store, SnapshotStateKey(task, snapshot), kMetaObjectCap,
                                                     kErrItemNotFound);
  if (!state_body) {
    if (pellix::Is(state_body.error(), kErrItemNotFound)) return std::optional<Snapshot>{};
    return pellix::Fail(state_body.error());
  }
  auto state = ParseSnapshotState(*state_body);
  if (!state) return pellix::Fail(state.error());
  if (state->task_id != task) {
    return pellix::Fail(pellix::Error(
        kErrBlobIntegrity, fmt::format("{}: {} task_id={} does not match key task {}", kErrBlobIntegrity.text(),
                                       SnapshotStateKey(task, snapshot), tvorm::ToString(state->task_id),
                                       tvorm::ToString(task))));
  }
  auto drives = ReadDriveEntries(ctx, store, task, snapshot);
  if (!drives) return pellix::Fail(drives.error());
  return std::optional<Snapshot>(InFlightSnapshot(*state, std::move(*drives)));
}

// Builds a view of an unfinished run. Unlike BuildManifest it keeps in-progress entries as they
// are and adds none for missing drives; the zero completion time sets it apart from a finished
// snapshot.
Snapshot InFlightSnapshot(const SnapshotState& state, std::vector<DriveEntry> drives) {
  Snapshot s;
  s.schema_version = state.schema_version;
  s.task_id = state.task_id;
  s.task_name = state.task_name;
  s.version_id = state.version_id;
  s.schedule = state.schedule;
  s.snapshot_limit = state.snapshot_limit;
  s.created_at = state.created_at;
  s.completed_at = model::kZeroTime;
  s.task_status = DeriveTaskStatus(drives);
  for (const auto& d : drives) {
    s.item_count += d.item_count;
    s.total_size += d.total_size;
  }
  s.drives = std::move(drives);
  return s;
}

// ---- writing a snapshot folder ---------------------------------------------------------

namespace {
pellix::Status Put(const pellix::Context& ctx, CloudStorage& store, const std::string& key, std::string_view body,
                   const ObjectMetadata& meta) {
  BytesReader content(body);
  if (auto st = store.Upload(ctx, key, content, meta); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "xqsbackup: upload {}", key));
  }
  return pellix::Ok();
}
}  // namespace

pellix::Status UploadTaskConfig(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                const TaskConfig& config) {
  const std::string body = Marshal(config);
  return Put(ctx, store, TaskConfigKey(task), body, ContentMetadata(body));
}

pellix::Status UploadSnapshotState(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                   const Uuid& snapshot, SnapshotState& state) {
  const std::string body = MarshalCanonical(state);
  return Put(ctx, store, SnapshotStateKey(task, snapshot), body, ContentMetadata(body));
}

pellix::Status UploadDriveEntry(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                const Uuid& snapshot, const DriveEntry& entry) {
  const std::string body = Marshal(entry);
  return Put(ctx, store, SnapshotDriveKey(task, snapshot, entry.drive_id), body, ContentMetadata(body));
}

// Returns the hash in its reference form, taken from the metadata just uploaded so that the body
// is hashed once. UploadTree, by contrast, returns the bare hex.
pellix::Result<std::string> UploadReach(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                        const Uuid& snapshot, const Uuid& drive, std::string_view body) {
  const ObjectMetadata meta = ContentMetadata(body);
  if (auto st = Put(ctx, store, SnapshotDriveReachKey(task, snapshot, drive), body, meta); !st) {
    return pellix::Fail(st.error());
  }
  return ShaRef(meta.at(std::string(kContentShaMeta)));
}

// The key is derived from the content hash, so the same tree for the same task lands on the same
// key, and repeating the upload rewrites identical bytes.
pellix::Result<std::string> UploadTree(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                       Tree& tree) {
  const std::string body = MarshalCanonical(tree);
  const std::string sha = Sha256OfBytes(body);
  auto key = TreeKey(sha, task);
  if (!key) return pellix::Fail(key.error());
  if (auto st = Put(ctx, store, *key, body, TreeMetadata(tree, body)); !st) return pellix::Fail(st.error());
  return sha;
}

// Publishes the result of a run from the entries in the store, not from memory, so every drive
// entry must be uploaded before this call. An entry that cannot be read stops the commit before
// anything is written.
pellix::Result<Snapshot> CommitManifest(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                        const Uuid& snapshot, Snapshot base,
                                        const std::vector<Uuid>& requested_drives) {
  auto found = ReadDriveEntries(ctx, store, task, snapshot);
  if (!found) return pellix::Fail(found.error());
  // Set from the key's task, because ReadSnapshotFolder rejects a manifest whose task_id differs
  // from it.
  base.task_id = task;
  Snapshot manifest = BuildManifest(std::move(base), std::move(*found), requested_drives);
  const std::string body = MarshalCanonical(manifest);
  if (auto st = Put(ctx, store, SnapshotManifestKey(task, snapshot), body, ManifestMetadata(manifest, body)); !st) {
    return pellix::Fail(st.error());
  }
  // The state goes only after the manifest is stored. In the other order, a stop in between would
  // leave a folder with neither, which reads as no snapshot; this way a leftover state is
  // harmless, since the manifest is read first. If the delete fails, the call reports an error
  // although the manifest is already in place.
  const std::string state_key = SnapshotStateKey(task, snapshot);
  if (auto st = store.DeleteObject(ctx, state_key); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "xqsbackup: delete {}", state_key));
  }
  return manifest;
}

namespace {

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Md = std::unique_ptr<EVP_MD_CTX, MdFree>;

// Gives a context ready for SHA-256, or null when none can be allocated; SentDigest treats null as
// a lost state.
Md NewMd() {
  Md md(EVP_MD_CTX_new());
  if (md) EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  return md;
}

// Duplicates a running hash so that one copy can go on or be finalised while the other stays as it
// was. Null means the copy failed.
Md CopyMd(const EVP_MD_CTX* from) {
  Md md(EVP_MD_CTX_new());
  if (md && EVP_MD_CTX_copy_ex(md.get(), from) != 1) md.reset();
  return md;
}

}  // namespace

// While broken is false, md holds the hash of the first hashed bytes of the source. pos may run
// apart from hashed after a seek; that alone does no harm until bytes are read there.
struct SentDigest::State {
  Md md = NewMd();
  std::int64_t hashed = 0;  // bytes [0, hashed) went into md, in order
  std::int64_t pos = 0;     // where the next read reads
  bool broken = false;      // a read off the hashed order, or a lost state
  std::map<std::int64_t, Md> marks;  // the digest state at places a seek reached
};

SentDigest::SentDigest(std::shared_ptr<xqs::ReadSeeker> source)
    : source_(std::move(source)), s_(std::make_unique<State>()) {
  if (!s_->md) s_->broken = true;
}

// Defined here because State is complete only in this file, and destroying the unique_ptr needs
// the full type.
SentDigest::~SentDigest() = default;

// Hands the bytes through unchanged and hashes them on the way. Trouble with the digest never
// fails the read; it only makes Digest return nothing later.
pellix::Result<std::size_t> SentDigest::Read(std::span<std::byte> buf) {
  PX_ASSIGN_OR_RETURN(const std::size_t n, source_->Read(buf));
  if (n == 0) return n;
  // Bytes read ahead of or behind the hashed end cannot be added, as the hash has to take them in
  // order. An empty read returned earlier, so reaching the end in an odd place breaks nothing.
  if (s_->pos != s_->hashed) {
    s_->broken = true;
  } else if (!s_->broken) {
    EVP_DigestUpdate(s_->md.get(), buf.data(), n);
    s_->hashed += static_cast<std::int64_t>(n);
  }
  s_->pos += static_cast<std::int64_t>(n);
  return n;
}

// A sender may seek to measure the source or to send a part again. After reading 100 bytes, a seek
// to 100 stores a mark; after 50 more, a seek back to 100 restores it and the bytes from 100 on
// are hashed anew. A jump ahead, such as to the end for the size, changes nothing if the sender
// returns before reading.
pellix::Result<std::int64_t> SentDigest::Seek(std::int64_t offset, xqs::Whence whence) {
  PX_ASSIGN_OR_RETURN(const std::int64_t at, source_->Seek(offset, whence));
  s_->pos = at;
  if (s_->broken) return at;
  if (at == s_->hashed) {
    if (!s_->marks.contains(at)) {
      if (auto copy = CopyMd(s_->md.get())) {
        s_->marks.emplace(at, std::move(copy));
      }
    }
  } else if (at < s_->hashed) {
    // Back to a place reached before: the digest goes on from its state there.
    auto it = s_->marks.find(at);
    // A copy is restored so that the mark survives for another return to the same place. Position
    // 0 needs no mark, because a fresh hash is its state; any other unmarked place cannot be
    // rebuilt.
    Md restored = it != s_->marks.end() ? CopyMd(it->second.get()) : (at == 0 ? NewMd() : Md());
    if (!restored) {
      s_->broken = true;
      return at;
    }
    s_->md = std::move(restored);
    s_->hashed = at;
    // Marks beyond this place belong to the earlier pass over bytes that are about to be read
    // again, so they go; the one at this place stays.
    s_->marks.erase(s_->marks.upper_bound(at), s_->marks.end());
  }
  return at;
}

// Gives the hash only if exactly size bytes were hashed in order from the start. If 150 of 200
// bytes were read, or the order was lost, the result is empty and the caller must do without it.
std::optional<std::string> SentDigest::Digest(std::int64_t size) const {
  if (s_->broken || s_->hashed != size) return std::nullopt;
  // Finalising ends a context, so it is done on a copy; reading can go on and Digest can be asked
  // again.
  Md done = CopyMd(s_->md.get());
  if (!done) return std::nullopt;
  std::array<std::uint8_t, 32> sum{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(done.get(), sum.data(), &len) != 1 || len != sum.size()) return std::nullopt;
  return ShaHex(sum);
}

}  // namespace tavix::xqsbackup
