// Reads and writes of the cloud backup layout through the object store: the verified
// download that checks an object's bytes against its recorded hash under a size cap
// before anything uses them, the metadata each kind of object is uploaded with, the
// stale marker that hides a snapshot, and the way a snapshot folder is read (stale
// marker, then manifest, then the in-flight state with its drive entries).
#pragma once

#include <functional>
#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/xqsbackup/layout.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

using xqs::CloudStorage;
using xqs::ObjectInfo;
using xqs::ObjectMetadata;

// A seekable reader over bytes held in memory, for uploads of small objects.
class BytesReader final : public xqs::ReadSeeker {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override;
  pellix::Result<std::int64_t> Seek(std::int64_t offset, xqs::Whence whence) override;

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A source whose bytes are hashed (SHA-256) as they are read, in the order of their
// offsets, so that an upload ends with the digest of exactly the bytes it sent, whatever
// the file held when it was hashed before. Going back is followed to a place the reads
// had reached by a seek before (the start, a part's first byte, a retried attempt);
// reading anywhere else leaves no digest.
class SentDigest final : public xqs::ReadSeeker {
 public:
  explicit SentDigest(std::shared_ptr<xqs::ReadSeeker> source);
  ~SentDigest() override;
  SentDigest(const SentDigest&) = delete;
  SentDigest& operator=(const SentDigest&) = delete;
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override;
  pellix::Result<std::int64_t> Seek(std::int64_t offset, xqs::Whence whence) override;
  // The lower-case hex digest of bytes [0, size) as last read, or nullopt when the reads
  // did not cover exactly them in order.
  [[nodiscard]] std::optional<std::string> Digest(std::int64_t size) const;

 private:
  struct State;
  std::shared_ptr<xqs::ReadSeeker> source_;
  std::unique_ptr<State> s_;
};

// True when the error wraps kErrItemNotFound, or a CloudStorageError of status 404 or 403.
[[nodiscard]] bool IsItemNotFound(const pellix::Error& err);

// Stat, then download against a hash the caller knows; a missing object is
// kErrItemNotFound.
[[nodiscard]] pellix::Result<std::string> StatAndDownloadVerified(const pellix::Context& ctx, CloudStorage& store,
                                                                  std::string_view key, std::int64_t cap,
                                                                  std::string_view expected_sha);
// Stat, then download against the object's own "content-sha256"; a missing object is
// reported with `not_found`.
[[nodiscard]] pellix::Result<std::string> StatAndDownloadVerifiedByHeader(const pellix::Context& ctx,
                                                                          CloudStorage& store, std::string_view key,
                                                                          std::int64_t cap,
                                                                          const pellix::Sentinel& not_found);
// Stat, then stream the object through `feed` piece by piece against a hash the caller
// knows (nothing of it is kept here); `restart` is called before a retried download
// starts over. The caller keeps what it built only when this succeeds. A missing object
// is kErrItemNotFound.
[[nodiscard]] pellix::Status StatAndStreamVerified(const pellix::Context& ctx, CloudStorage& store, std::string_view key,
                                                   std::int64_t cap, std::string_view expected_sha,
                                                   const std::function<pellix::Status(std::string_view)>& feed,
                                                   const std::function<void()>& restart);
// Checks the stat or listing information, then fetches.
[[nodiscard]] pellix::Result<std::string> DownloadVerified(const pellix::Context& ctx, CloudStorage& store,
                                                           std::string_view key, const ObjectInfo& info,
                                                           std::int64_t cap, std::string_view expected_sha);
// Downloads and checks size and hash; `size_hint` only presizes the buffer.
[[nodiscard]] pellix::Result<std::string> FetchVerified(const pellix::Context& ctx, CloudStorage& store,
                                                        std::string_view key, std::int64_t size_hint,
                                                        std::int64_t cap, std::string_view expected_sha);

// Metadata of uploads: every object but the stale marker carries "content-sha256".
[[nodiscard]] ObjectMetadata ContentMetadata(std::string_view body);
// A manifest also carries "version-id" and "task-status", equal to its body.
[[nodiscard]] ObjectMetadata ManifestMetadata(const Snapshot& snapshot, std::string_view body);
// A tree also carries "node-count"; a blob "original-size" (the listed file size).
[[nodiscard]] ObjectMetadata TreeMetadata(const Tree& tree, std::string_view body);
[[nodiscard]] ObjectMetadata BlobMetadata(std::string_view sha_hex, std::int64_t original_size);

// Writes the snapshot's stale marker (marked now, in UTC); marking again overwrites it.
[[nodiscard]] pellix::Status MarkStale(const pellix::Context& ctx, CloudStorage* store, std::string_view reason,
                                       std::string_view source, const Uuid& task, const Uuid& snapshot);
// Whether the snapshot's stale marker exists.
[[nodiscard]] pellix::Result<bool> IsStale(const pellix::Context& ctx, CloudStorage* store, const Uuid& task,
                                           const Uuid& snapshot);

// The task status of drive outcomes: all "successful" gives "successful", all "failed"
// (an "inProgress" drive counts as failed) gives "failed", none gives "failed", any
// other mix "partiallySuccessful".
[[nodiscard]] std::string DeriveTaskStatus(const std::vector<DriveEntry>& drives);

// The drive entry objects of a snapshot folder, verified, sorted by drive id.
[[nodiscard]] pellix::Result<std::vector<DriveEntry>> ReadDriveEntries(const pellix::Context& ctx,
                                                                      CloudStorage& store, const Uuid& task,
                                                                      const Uuid& snapshot);

// The manifest a run writes last: the folder's drive entries (those still "inProgress"
// become "failed") plus a "failed" entry for every requested drive that has none, the
// sums of their counts, and the task status derived from them. `base` gives the task,
// version, limit, warnings and times; its drives and sums are replaced.
[[nodiscard]] Snapshot BuildManifest(Snapshot base, std::vector<DriveEntry> found,
                                     const std::vector<Uuid>& requested_drives);

// The in-flight snapshot of a progress state and the drive entries written so far: the
// state's task, version and times, the entries' sums and derived task status, and a zero
// completion time.
[[nodiscard]] Snapshot InFlightSnapshot(const SnapshotState& state, std::vector<DriveEntry> drives);

// A snapshot folder as readers take it: absent (nullopt) when its stale marker exists or
// when it has neither manifest nor state; the manifest when there is one (its task must
// be the key's); otherwise the in-flight snapshot built from the state and the folder's
// drive entries, with a zero completion time.
[[nodiscard]] pellix::Result<std::optional<Snapshot>> ReadSnapshotFolder(const pellix::Context& ctx,
                                                                        CloudStorage& store, const Uuid& task,
                                                                        const Uuid& snapshot);

// ---- writing a snapshot folder ---------------------------------------------------------
// A run writes, in this order: the state ("in_progress") before any drive is walked; per
// drive its entry as "inProgress", the walk's blobs and trees, the reach list when there
// is one, and the entry again with its outcome; then the manifest built from the entry
// objects found in the folder; then it deletes the state. The snapshot is complete and
// visible once the manifest exists.

// Each upload carries "content-sha256" of its exact body (the manifest also its version
// and status); failures are "xqsbackup: upload <key>: <why>".
[[nodiscard]] pellix::Status UploadTaskConfig(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                              const TaskConfig& config);
[[nodiscard]] pellix::Status UploadSnapshotState(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                                 const Uuid& snapshot, SnapshotState& state);
[[nodiscard]] pellix::Status UploadDriveEntry(const pellix::Context& ctx, CloudStorage& store, const Uuid& task,
                                              const Uuid& snapshot, const DriveEntry& entry);
// Stores an encoded reach list and returns its "sha256:" reference for the drive entry.
[[nodiscard]] pellix::Result<std::string> UploadReach(const pellix::Context& ctx, CloudStorage& store,
                                                      const Uuid& task, const Uuid& snapshot, const Uuid& drive,
                                                      std::string_view body);
// Stores a tree in canonical form under the hash of its bytes; returns that hash.
[[nodiscard]] pellix::Result<std::string> UploadTree(const pellix::Context& ctx, CloudStorage& store,
                                                     const Uuid& task, Tree& tree);
// Builds the manifest from the folder's drive entries (BuildManifest), uploads it and
// deletes the state; a failed deletion leaves a complete snapshot and is returned.
[[nodiscard]] pellix::Result<Snapshot> CommitManifest(const pellix::Context& ctx, CloudStorage& store,
                                                      const Uuid& task, const Uuid& snapshot, Snapshot base,
                                                      const std::vector<Uuid>& requested_drives);

}  // namespace tavix::xqsbackup
