/*
 * Turns a byte offset into decoded chunk data and copies it out, with a cursor that lets
 * sequential reads skip the search. SeekableObjectReader::ReadAt takes mu_ and, unless off is
 * where the last read stopped, goes through SeekTo and the shared offset table; it then copies
 * from chunk_data_ and calls LoadNextChunk when that runs out. Both paths fetch through
 * ReadChunkByIndex, which keeps one pack open between calls. The private methods take no lock and
 * rely on ReadAt holding mu_. ObjectReadSeeker adds a position and clips requests to the object
 * size.
 */
#include "reader.h"

#include <algorithm>
#include <cstring>

#include "repository.h"

namespace tavix::repository::v2 {

void ObjectOffsets::Record(std::size_t i, std::int64_t size) {
  std::lock_guard lock(mu);
  // The second test ends the growth: 3 chunks make 4 entries, so at resolved == 4 a call with i ==
  // 3 would otherwise write past the vector.
  if (resolved == i + 1 && resolved < offsets.size()) {
    offsets[i + 1] = offsets[i] + size;
    ++resolved;
  }
}

pellix::Result<std::pair<std::size_t, std::int64_t>> ObjectOffsets::Locate(std::int64_t off, const Measure& measure) {
  std::unique_lock lock(mu);
  for (;;) {
    const std::size_t last = resolved - 1;
    const std::int64_t b = offsets[last];
    const bool complete = resolved == offsets.size();
    // The lock is dropped for the measurement so that a slow chunk read does not hold up other
    // readers. Two threads may then measure the same chunk; Record ignores the second result, and
    // the next round starts from wherever the frontier has moved to.
    if (b < off && !complete) {
      lock.unlock();
      auto length = measure(last);
      if (!length) return pellix::Fail(pellix::Wrapf(length.error(), "measure chunk {}", last));
      Record(last, *length);
      lock.lock();
      continue;
    }
    if (complete && off >= b) return pellix::Failf("offset {} exceeds object size {}", off, b);
    auto begin = offsets.begin();
    auto end = begin + static_cast<std::ptrdiff_t>(resolved);
    // With 0, 10, 30 known, offset 15 stops at 30 (index 2) and steps back to chunk 1, 5 bytes in;
    // offset 10 matches exactly and stays at chunk 1, 0 bytes in.
    auto it = std::lower_bound(begin, end, off);
    std::size_t index = static_cast<std::size_t>(it - begin);
    if (it == end || *it != off) --index;
    return std::pair{index, off - offsets[index]};
  }
}

std::size_t ObjectOffsets::Resolved() {
  std::lock_guard lock(mu);
  return resolved;
}

std::vector<std::int64_t> ObjectOffsets::Known() {
  std::lock_guard lock(mu);
  return {offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(resolved)};
}

std::string NewOffsetsKey(const std::vector<ChunkID>& chunks) {
  std::string all;
  all.reserve(chunks.size() * kChunkIDSize);
  // Order matters: the same chunks in another sequence start at other offsets and must not share a
  // table.
  for (const ChunkID& id : chunks) all.append(ChunkIDView(id));
  ChunkID digest = ComputeChunkID(all);
  return std::string(ChunkIDView(digest));
}

std::shared_ptr<ObjectOffsets> SharedOffsets(Repository& repo, const std::vector<ChunkID>& chunks) {
  // Sharing would save nothing here: the only chunk there could be to measure is the one the read
  // has to decode anyway.
  if (chunks.size() < 2) return std::make_shared<ObjectOffsets>(chunks.size());
  std::string key = NewOffsetsKey(chunks);
  // Held from the lookup to the insertion, so two readers opened at once on the same content
  // cannot each add a table.
  std::lock_guard lock(repo.offsets_mu());
  if (auto cached = repo.offsets().Get(key)) return *cached;
  auto table = std::make_shared<ObjectOffsets>(chunks.size());
  repo.offsets().Add(key, table);
  return table;
}

// The store, index and pack path are borrowed and must outlive the reader; the compressor,
// encryptor and offset table are co-owned.
SeekableObjectReader::SeekableObjectReader(std::vector<ChunkID> chunks, Store* db, Index* index,
                                           const PackPath* pack_path, std::shared_ptr<const Compressor> compressor,
                                           std::shared_ptr<const Encryptor> encryptor, std::int64_t total_size,
                                           std::shared_ptr<ObjectOffsets> offsets)
    : chunks_(std::move(chunks)),
      db_(db),
      index_(index),
      pack_path_(pack_path),
      compressor_(std::move(compressor)),
      encryptor_(std::move(encryptor)),
      total_size_(total_size),
      offsets_(std::move(offsets)) {}

SeekableObjectReader::~SeekableObjectReader() {
  if (current_pack_) (void)current_pack_->Close();  // read-only: nothing to lose
}

std::size_t SeekableObjectReader::ChunksDecoded() const {
  std::lock_guard lock(mu_);
  return decoded_;
}

// Leaves cursor_offset_ alone: it is loaded_ being false that makes the next ReadAt seek again,
// even at the same offset.
void SeekableObjectReader::Unload() {
  chunk_data_.clear();
  loaded_ = false;
  chunk_pos_ = 0;
}

pellix::Result<std::unique_ptr<ReadOnlyPack>> SeekableObjectReader::OpenPack(std::uint64_t pack_id) {
  std::optional<pb::ActivePackValue> active;
  auto st = db_->View([&](ReadTxn& txn) -> pellix::Status {
    auto value = txn.Get(ActivePackKey(pack_id));
    if (!value) {
      // A missing record is an answer, not a failure: active stays empty and the pack is opened as
      // sealed.
      if (pellix::Is(value.error(), kErrKeyNotFound)) return pellix::Ok();
      return pellix::Fail(value.error());
    }
    pb::ActivePackValue v;
    PX_TRY(DecodeValue(*value, v));
    active = std::move(v);
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "check pack status"));
  if (!active) return OpenSealedReadOnlyPack(*pack_path_, pack_id, compressor_, encryptor_);
  return OpenUnsealedReadOnlyPack(*pack_path_, pack_id, active->offset(), compressor_, encryptor_);
}

pellix::Result<std::string> SeekableObjectReader::ReadChunkByIndex(std::size_t i) {
  if (i >= chunks_.size()) return pellix::Failf("invalid chunk index: {} (total chunks: {})", i, chunks_.size());
  const ChunkID& id = chunks_[i];
  // Trying the open pack first saves an index lookup for neighbouring chunks. Only "not found"
  // moves on to the index; any other error is final.
  if (current_pack_) {
    auto data = current_pack_->ReadChunk(id);
    if (data) {
      ++decoded_;
      return data;
    }
    if (!pellix::Is(data.error(), kErrChunkNotFound)) {
      return pellix::Fail(pellix::Wrapf(data.error(), "read chunk {} from pack {}", ChunkIDHex(id), current_pack_->ID()));
    }
  }
  auto pack_id = index_->Read(id);
  if (!pack_id) return pellix::Fail(pellix::Wrapf(pack_id.error(), "get pack id for chunk {}", ChunkIDHex(id)));
  if (!current_pack_ || current_pack_->ID() != *pack_id) {
    if (current_pack_) (void)current_pack_->Close();  // read-only: its close error is of no use
    // Dropped before the new pack is opened, so that a failed open leaves no pack behind rather
    // than a closed one that the next call would read from.
    current_pack_.reset();
    auto pack = OpenPack(*pack_id);
    if (!pack) return pellix::Fail(pellix::Wrapf(pack.error(), "open pack {}", *pack_id));
    current_pack_ = std::move(*pack);
  }
  auto data = current_pack_->ReadChunk(id);
  if (!data) return pellix::Fail(pellix::Wrapf(data.error(), "read chunk {} from pack {}", ChunkIDHex(id), *pack_id));
  ++decoded_;
  return data;
}

pellix::Result<std::pair<std::size_t, std::int64_t>> SeekableObjectReader::FindChunkForOffset(std::int64_t off) {
  // Each measured chunk is kept as the loaded one. When the last one measured is also the one that
  // holds off, SeekTo finds it in place and does not decode it twice.
  return offsets_->Locate(off, [this](std::size_t i) -> pellix::Result<std::int64_t> {
    PX_ASSIGN_OR_RETURN(std::string data, ReadChunkByIndex(i));
    chunk_data_ = std::move(data);
    cursor_chunk_ = i;
    loaded_ = true;
    return static_cast<std::int64_t>(chunk_data_.size());
  });
}

pellix::Status SeekableObjectReader::SeekTo(std::int64_t off) {
  if (off < 0 || off > total_size_) return pellix::Failf("invalid seek offset: {} (total size: {})", off, total_size_);
  if (off == cursor_offset_ && loaded_) return pellix::Ok();
  auto found = FindChunkForOffset(off);
  if (!found) {
    // Measuring may have replaced chunk_data_ while cursor_offset_ still names the old position,
    // so the pair can no longer be used together.
    Unload();
    return pellix::Fail(found.error());
  }
  auto [index, inner] = *found;
  if (!loaded_ || index != cursor_chunk_) {
    auto data = ReadChunkByIndex(index);
    if (!data) {
      Unload();
      return pellix::Fail(pellix::Wrapf(data.error(), "read chunk {}", index));
    }
    chunk_data_ = std::move(*data);
    cursor_chunk_ = index;
    loaded_ = true;
    offsets_->Record(index, static_cast<std::int64_t>(chunk_data_.size()));
  }
  chunk_pos_ = static_cast<std::size_t>(inner);
  cursor_offset_ = off;
  return pellix::Ok();
}

pellix::Status SeekableObjectReader::LoadNextChunk() {
  std::size_t next = loaded_ ? cursor_chunk_ + 1 : 0;
  if (next >= chunks_.size()) return pellix::Fail(kErrUnexpectedEOF);
  // The cursor fields change only after the read has succeeded; on failure the cursor stays at the
  // end of the old chunk and a later read tries the same chunk again.
  PX_ASSIGN_OR_RETURN(std::string data, ReadChunkByIndex(next));
  chunk_data_ = std::move(data);
  cursor_chunk_ = next;
  loaded_ = true;
  chunk_pos_ = 0;
  offsets_->Record(next, static_cast<std::int64_t>(chunk_data_.size()));
  return pellix::Ok();
}

pellix::Result<std::size_t> SeekableObjectReader::ReadAt(std::span<std::byte> p, std::int64_t off) {
  if (off < 0) return pellix::Failf("invalid offset: {}", off);
  if (off >= total_size_) return std::size_t{0};
  std::lock_guard lock(mu_);
  if (off != cursor_offset_ || !loaded_) {
    if (auto st = SeekTo(off); !st) return pellix::Fail(pellix::Wrapf(st.error(), "seek to offset {}", off));
  }
  std::size_t n = 0;
  while (n < p.size() && cursor_offset_ < total_size_) {
    // A chunk read to its end is replaced only when more bytes are wanted. Going back through the
    // loop also steps over a chunk that decodes to nothing.
    if (!loaded_ || chunk_pos_ >= chunk_data_.size()) {
      if (auto st = LoadNextChunk(); !st) {
        if (n > 0) return n;  // the next read at the cursor meets the same failure
        return pellix::Fail(st.error());
      }
      continue;
    }
    // The third bound keeps the read inside the recorded size even when the chunks hold more.
    std::size_t take = std::min({p.size() - n, chunk_data_.size() - chunk_pos_,
                                 static_cast<std::size_t>(total_size_ - cursor_offset_)});
    std::memcpy(p.data() + n, chunk_data_.data() + chunk_pos_, take);
    n += take;
    chunk_pos_ += take;
    cursor_offset_ += static_cast<std::int64_t>(take);
  }
  return n;
}

// The decoded chunk and cursor survive, so a read that stays inside that chunk needs no pack at
// all.
pellix::Status SeekableObjectReader::Close() {
  std::lock_guard lock(mu_);
  if (!current_pack_) return pellix::Ok();
  auto st = current_pack_->Close();
  current_pack_.reset();
  return st;
}

// r_ is declared before limit_ and so is initialized first; the size has to come from r_, as the
// parameter is empty after the move.
ObjectReadSeeker::ObjectReadSeeker(std::unique_ptr<SeekableObjectReader> reader)
    : r_(std::move(reader)), limit_(r_->Size()) {}

pellix::Result<std::size_t> ObjectReadSeeker::Read(std::span<std::byte> buf) {
  if (pos_ >= limit_) return std::size_t{0};
  std::size_t want = std::min(buf.size(), static_cast<std::size_t>(limit_ - pos_));
  // An error returns before pos_ moves, so a retry asks for the same bytes.
  PX_ASSIGN_OR_RETURN(std::size_t n, r_->ReadAt(buf.first(want), pos_));
  pos_ += static_cast<std::int64_t>(n);
  return n;
}

pellix::Result<std::int64_t> ObjectReadSeeker::Seek(std::int64_t offset, eta::Whence whence) {
  std::int64_t base = 0;
  switch (whence) {
    case eta::Whence::kStart:
      base = 0;
      break;
    case eta::Whence::kCurrent:
      base = pos_;
      break;
    case eta::Whence::kEnd:
      base = limit_;
      break;
    default:
      return pellix::Failf("Seek: invalid whence");
  }
  // With a limit of 600000, -5 from the end gives 599995. pos_ is assigned only after the checks,
  // so a refused seek leaves it where it was.
  std::int64_t target = base + offset;
  if (target < 0) return pellix::Failf("Seek: invalid offset");
  pos_ = target;
  return pos_;
}

pellix::Result<std::size_t> ObjectReadSeeker::ReadAt(std::span<std::byte> buf, std::int64_t offset) {
  if (offset < 0) return pellix::Failf("ReadAt: negative offset");
  if (offset >= limit_) return std::size_t{0};
  std::size_t want = std::min(buf.size(), static_cast<std::size_t>(limit_ - offset));
  // This moves the cursor inside r_ but not pos_; the next Read passes its own offset and r_ seeks
  // back if needed.
  return r_->ReadAt(buf.first(want), offset);
}

pellix::Status ObjectReadSeeker::Close() { return r_->Close(); }

}  // namespace tavix::repository::v2
