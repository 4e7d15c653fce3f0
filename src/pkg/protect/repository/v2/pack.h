// Pack files: append-only files of chunk records (varint header length, ChunkHeader,
// payload) that, once full, are sealed with a PackFooter, its 4-byte big-endian length
// and the magic "PKFT". Holds where packs lie (packs/GROUP/pack-ID.pack), the state of a
// pack open for appending (append, commit, roll back, flush, seal, reopen after a crash
// with the torn tail cut off) and the reading of packs, sealed or not.
//
// An active pack is used by one writer at a time; its lock serialises the operations
// that take it. A read-only pack positions its file for each read, so every user opens
// its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chunking.h"
#include "keys.h"
#include "pellix/error.h"

namespace tavix::repository::v2 {

inline constexpr pellix::Sentinel kErrPackClosed{"pack is closed", pellix::Kind::kInternal};
inline constexpr pellix::Sentinel kErrPackSealed{"pack is sealed", pellix::Kind::kInternal};
// Shared with the chunk index: a chunk that a pack or the index does not hold.
inline constexpr pellix::Sentinel kErrChunkNotFound{"chunk not found", pellix::Kind::kNotFound};
// An encrypted chunk read without the storage pool's key.
inline constexpr pellix::Sentinel kErrStoragePoolLocked{"storage pool is locked", pellix::Kind::kUnavailable};
// An encryptor standing in for the key of a locked storage pool: every Encrypt and
// Decrypt fails with kErrStoragePoolLocked, so nothing is stored in plaintext meanwhile.
[[nodiscard]] std::shared_ptr<const Encryptor> NewLockedEncryptor();
// A new pack whose file is already there (a pack id handed out again after a crash).
inline constexpr pellix::Sentinel kErrPackFileExists{"pack file already exists", pellix::Kind::kConflict};

inline constexpr std::string_view kPackMagic = "PKFT";
inline constexpr std::uint32_t kPackMagicNumber = 0x504b4654;
inline constexpr std::size_t kPackTrailerSize = 8;
inline constexpr std::uint64_t kPackGroupSize = 10000;
// A header length above this is refused before any read: a real header is at most
// 2 + 32 + 6 + 2 + 2 bytes.
inline constexpr std::uint64_t kMaxChunkHeaderSize = 1024;

struct ChunkIDHash {
  std::size_t operator()(const ChunkID& id) const noexcept;
};
using ChunkOffsets = std::unordered_map<ChunkID, std::uint32_t, ChunkIDHash>;

// Where the pack files of one repository lie.
class PackPath {
 public:
  explicit PackPath(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}
  const std::filesystem::path& base_dir() const { return base_dir_; }
  // base/GROUP/pack-ID.pack, GROUP = (id / 10000) * 10000.
  std::filesystem::path Get(std::uint64_t id) const;
  // open(2) of the pack's path; with O_CREAT in flags a missing group directory is made
  // (mode 0755) and the open tried once more; a folder or file made here is synced into
  // its parent folder. Returns the descriptor; kErrPackFileExists for O_EXCL on an
  // existing file.
  [[nodiscard]] pellix::Result<int> OpenPackFile(std::uint64_t id, int flags, int mode) const;

 private:
  std::filesystem::path base_dir_;
};

// Forces the entries of folder dir (files made, renamed or removed in it) to disk.
[[nodiscard]] pellix::Status SyncDir(const std::filesystem::path& dir);

// The highest id among the pack files under base (packs/GROUP/pack-ID.pack); none when
// there is no pack file.
[[nodiscard]] std::optional<std::uint64_t> HighestPackFileID(const std::filesystem::path& base);

// The encoded chunk record (varint header length, header, payload).
[[nodiscard]] pellix::Result<std::string> EncodeChunkRecord(const ChunkID& id, std::string_view payload,
                                                            bool compressed, bool encrypted);
// The footer and trailer of a sealed pack with these entries.
[[nodiscard]] pellix::Result<std::string> EncodePackFooter(const pb::PackFooter& footer);

// A pack open for appending.
class ActivePack {
 public:
  // A new, empty pack: creates its file (write-only, exclusive, append, 0644).
  [[nodiscard]] static pellix::Result<std::unique_ptr<ActivePack>> Create(const PackPath& paths, std::uint64_t id);
  // A new, empty pack of id at another path (a rewrite beside the pack's own file):
  // write-only, created or truncated, not through a symbolic link, mode (0644).
  [[nodiscard]] static pellix::Result<std::unique_ptr<ActivePack>> CreateAt(std::uint64_t id,
                                                                            const std::filesystem::path& path,
                                                                            int mode = 0644);
  ~ActivePack();
  ActivePack(const ActivePack&) = delete;
  ActivePack& operator=(const ActivePack&) = delete;

  std::uint64_t ID() const { return pack_id_; }

  // Appends one record; a chunk id the pack already holds (committed or not) writes
  // nothing. kErrPackClosed / kErrPackSealed when the pack takes no more records.
  [[nodiscard]] pellix::Status WriteChunk(const ChunkID& id, std::string_view payload, bool compressed,
                                          bool encrypted);
  struct PackStats {
    std::uint64_t offset = 0;  // current end of the file
    std::size_t entries = 0;   // committed and uncommitted records
  };
  PackStats Stats();
  // Uncommitted records become committed; the committed offset becomes the end offset.
  void Commit();
  // Drops the uncommitted records and cuts the file back to the committed offset.
  [[nodiscard]] pellix::Status Rollback();
  // Flushes the file's data to disk; a no-op when nothing was appended since the last.
  [[nodiscard]] pellix::Status Sync();
  // Writes footer and trailer of every record (committed and not) and flushes.
  [[nodiscard]] pellix::Status Seal();
  bool IsSealed();
  // Closes the file; twice is a no-op.
  [[nodiscard]] pellix::Status Close();

  std::uint64_t CommittedOffset() const { return committed_offset_; }
  // Record offsets of the committed and of the uncommitted records.
  const ChunkOffsets& CommittedEntries() const { return committed_entries_; }
  const ChunkOffsets& UncommittedEntries() const { return wal_entries_; }

 private:
  friend pellix::Result<std::unique_ptr<ActivePack>> OpenActivePack(const PackPath&, std::uint64_t, std::uint64_t);
  ActivePack(std::uint64_t id, int fd, std::filesystem::path path);

  std::uint64_t pack_id_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t committed_offset_ = 0;
  ChunkOffsets committed_entries_;
  ChunkOffsets wal_entries_;
  std::uint64_t offset_ = 0;
  // The end of what was last flushed to disk by Sync; 0 (a flush is due) for a pack just
  // made or reopened.
  std::uint64_t synced_offset_ = 0;
  std::mutex mu_;
  bool sealed_ = false;
  bool torn_ = false;  // a failed seal left bytes after offset_: cut before appending
};

// Reopens a pack from its committed offset: rebuilds its entries from the records below
// that offset and cuts the file back to it (a torn or uncommitted tail, or a footer, is
// removed).
[[nodiscard]] pellix::Result<std::unique_ptr<ActivePack>> OpenActivePack(const PackPath& paths, std::uint64_t id,
                                                                         std::uint64_t committed_offset);

// Record offsets of the records in the first `limit` bytes of the file at path.
[[nodiscard]] pellix::Result<ChunkOffsets> RebuildEntries(const std::filesystem::path& path, std::uint64_t limit);

// The footer of the sealed pack whose file is open as fd.
[[nodiscard]] pellix::Result<pb::PackFooter> LoadFooter(int fd);

// A chunk record as stored.
struct RawChunk {
  pb::ChunkHeader header;
  std::string payload;
};

// Rewrites the pack `id` beside its own file as PATH+suffix (file mode `mode`): write
// appends the records to the new pack, which is then sealed, flushed, closed and renamed
// over the pack's path, so the path always holds the whole old or the whole new pack. On
// any failure the temporary file is removed and the pack is left as it was. The steps
// fail as "create temp pack", "seal temp pack", "sync temp pack", "close temp pack" and
// "atomic rename"; with name_pack the last four name it ("seal temp pack 7",
// "atomic rename pack 7").
[[nodiscard]] pellix::Status RewritePackFile(const PackPath& paths, std::uint64_t id, std::string_view suffix,
                                             int mode, bool name_pack,
                                             const std::function<pellix::Status(ActivePack&)>& write);

// A pack open for reading.
class ReadOnlyPack {
 public:
  virtual ~ReadOnlyPack() = default;
  [[nodiscard]] virtual pellix::Status Close() = 0;
  // The footer; null for a pack opened unsealed.
  virtual const pb::PackFooter* GetFooter() const = 0;
  virtual std::uint64_t ID() const = 0;
  // The chunk's plaintext: decrypted when encrypted (kErrStoragePoolLocked without an
  // encryptor), then decompressed when compressed. kErrChunkNotFound when absent.
  [[nodiscard]] virtual pellix::Result<std::string> ReadChunk(const ChunkID& id) = 0;
  // Header and payload exactly as stored.
  [[nodiscard]] virtual pellix::Result<RawChunk> ReadRawChunk(const ChunkID& id) = 0;
};

// A sealed pack, indexed from its footer.
[[nodiscard]] pellix::Result<std::unique_ptr<ReadOnlyPack>> OpenSealedReadOnlyPack(
    const PackPath& paths, std::uint64_t id, std::shared_ptr<const Compressor> compressor,
    std::shared_ptr<const Encryptor> encryptor);
// An active pack, indexed by scanning the records before committed_offset.
[[nodiscard]] pellix::Result<std::unique_ptr<ReadOnlyPack>> OpenUnsealedReadOnlyPack(
    const PackPath& paths, std::uint64_t id, std::uint64_t committed_offset,
    std::shared_ptr<const Compressor> compressor, std::shared_ptr<const Encryptor> encryptor);

}  // namespace tavix::repository::v2
