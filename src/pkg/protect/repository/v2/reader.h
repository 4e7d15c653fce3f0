// Random access to a stored object: an offset of the object is turned into the chunk
// that holds it and the position inside that chunk, the chunk is fetched from whichever
// pack holds it (sealed or still being written) and decoded, and bytes are served out of
// the one chunk the reader keeps. Chunk offsets are not stored; they are measured from
// the plaintext lengths as chunks are decoded and kept in a table shared by every reader
// of the same chunk list (ObjectOffsets, cached by the repository by content).
//
// A reader serves one caller at a time (every call takes its lock). Reads follow the
// convention of eta::ReaderAt / eta::ReadSeeker: a read at the end returns 0 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chunking.h"
#include "index.h"
#include "keys.h"
#include "pack.h"
#include "pellix/error.h"
#include "pkg/eta/eta.h"
#include "store.h"

namespace tavix::repository::v2 {

// The chunk list ended before the object's recorded size.
inline constexpr pellix::Sentinel kErrUnexpectedEOF{"unexpected EOF", pellix::Kind::kInternal};

class Repository;

// The start offsets of an object's chunks, known up to a frontier. Entry i is where chunk
// i starts; entry n (n chunks), once known, is the sum of all chunk lengths. Safe for
// concurrent use; its lock is never held while a chunk is read.
struct ObjectOffsets {
  explicit ObjectOffsets(std::size_t chunk_count) : offsets(chunk_count + 1, 0) {}

  // Sets entry i + 1 to entry i + size when i is the frontier; any other measurement is
  // ignored, so the table only grows at its frontier.
  void Record(std::size_t i, std::int64_t size);

  // Measures chunk i and returns its plaintext length.
  using Measure = std::function<pellix::Result<std::int64_t>(std::size_t i)>;
  // The chunk that holds off and the offset inside it, measuring chunks from the frontier
  // on as far as needed ("measure chunk %d: %w"); "offset %d exceeds object size %d" when
  // off lies at or past the sum of every chunk length.
  [[nodiscard]] pellix::Result<std::pair<std::size_t, std::int64_t>> Locate(std::int64_t off, const Measure& measure);

  // How many leading entries are known, and the known entries (for tests and diagnostics).
  std::size_t Resolved();
  std::vector<std::int64_t> Known();

  std::mutex mu;
  std::vector<std::int64_t> offsets;  // guarded by mu
  std::size_t resolved = 1;           // guarded by mu
};

// The SHA-256 of the chunk ids in order: the content key of an offset table.
std::string NewOffsetsKey(const std::vector<ChunkID>& chunks);

// The offset table of a chunk list: a private one for fewer than 2 chunks, otherwise the
// repository's cached table of that content (made and cached when missing).
std::shared_ptr<ObjectOffsets> SharedOffsets(Repository& repo, const std::vector<ChunkID>& chunks);

// Reads an object at any offset. Later changes of the object do not reach a reader: it
// keeps the chunk list it was made with.
class SeekableObjectReader : public eta::ReaderAt {
 public:
  SeekableObjectReader(std::vector<ChunkID> chunks, Store* db, Index* index, const PackPath* pack_path,
                       std::shared_ptr<const Compressor> compressor, std::shared_ptr<const Encryptor> encryptor,
                       std::int64_t total_size, std::shared_ptr<ObjectOffsets> offsets);
  ~SeekableObjectReader() override;
  SeekableObjectReader(const SeekableObjectReader&) = delete;
  SeekableObjectReader& operator=(const SeekableObjectReader&) = delete;

  // Fills p from object offset off; fewer bytes than asked at the end of the object, 0 at
  // or past it. "invalid offset: %d" for a negative off, "seek to offset %d: %w" when the
  // offset cannot be reached. When a later chunk fails after some bytes were copied, those
  // bytes are returned and the next read reports the failure.
  [[nodiscard]] pellix::Result<std::size_t> ReadAt(std::span<std::byte> p, std::int64_t off) override;
  // Closes the open pack; the reader stays usable and reopens what it needs.
  [[nodiscard]] pellix::Status Close();

  std::int64_t Size() const { return total_size_; }
  const std::shared_ptr<ObjectOffsets>& offsets() const { return offsets_; }
  std::size_t ChunkCount() const { return chunks_.size(); }
  // How many chunks this reader has decoded so far (for tests and diagnostics).
  std::size_t ChunksDecoded() const;

 private:
  pellix::Status SeekTo(std::int64_t off);
  pellix::Result<std::pair<std::size_t, std::int64_t>> FindChunkForOffset(std::int64_t off);
  pellix::Result<std::string> ReadChunkByIndex(std::size_t i);
  pellix::Result<std::unique_ptr<ReadOnlyPack>> OpenPack(std::uint64_t pack_id);
  pellix::Status LoadNextChunk();
  void Unload();

  std::vector<ChunkID> chunks_;
  Store* db_;
  Index* index_;
  const PackPath* pack_path_;
  std::shared_ptr<const Compressor> compressor_;
  std::shared_ptr<const Encryptor> encryptor_;
  std::int64_t total_size_;
  std::shared_ptr<ObjectOffsets> offsets_;

  mutable std::mutex mu_;
  std::int64_t cursor_offset_ = 0;
  std::size_t cursor_chunk_ = 0;
  std::string chunk_data_;
  bool loaded_ = false;
  std::size_t chunk_pos_ = 0;
  std::unique_ptr<ReadOnlyPack> current_pack_;
  std::size_t decoded_ = 0;
};

// The stream face of an object: reads and seeks over bytes 0 to the object size with a
// position of its own; Close closes the reader.
class ObjectReadSeeker final : public eta::ReadSeeker, public eta::ReaderAt {
 public:
  explicit ObjectReadSeeker(std::unique_ptr<SeekableObjectReader> reader);

  // 0 at or past the end.
  [[nodiscard]] pellix::Result<std::size_t> Read(std::span<std::byte> buf) override;
  // "Seek: invalid whence", "Seek: invalid offset" (before the start); a position past the
  // end is accepted.
  [[nodiscard]] pellix::Result<std::int64_t> Seek(std::int64_t offset, eta::Whence whence) override;
  // Reads at an offset without moving the position, never past the end.
  [[nodiscard]] pellix::Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override;
  [[nodiscard]] pellix::Status Close();

  std::int64_t Size() const { return limit_; }

 private:
  std::unique_ptr<SeekableObjectReader> r_;
  std::int64_t limit_;
  std::int64_t pos_ = 0;
};

}  // namespace tavix::repository::v2
