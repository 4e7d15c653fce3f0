// The three stages that turn an object's byte stream into stored chunk payloads: a
// content-defined chunker (FastCDC, chunk sizes by the expected object size), an LZ4 frame
// compressor and an optional AES-256-GCM encryptor; and the chunk id, the SHA-256 of a
// chunk's plaintext.
//
// A chunker and a compressor carry state between calls and serve one caller at a time;
// Decompress keeps no state and is safe for concurrent use, as is the encryptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"
#include "pellix/error.h"

namespace tavix::repository::v2 {

// A plain byte source; Read returns 0 at the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual pellix::Result<std::size_t> Read(std::span<std::byte> buf) = 0;
};

// A Reader over bytes held in memory (tests, small objects). The bytes must outlive it.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  [[nodiscard]] pellix::Result<std::size_t> Read(std::span<std::byte> buf) override;

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Cuts a stream into chunks.
class Chunker {
 public:
  virtual ~Chunker() = default;
  // The next chunk, or nullopt at the end of the stream. The view stays valid until the
  // next call of Next or Reset. A read failure of the stream is returned unchanged.
  [[nodiscard]] virtual pellix::Result<std::optional<std::string_view>> Next() = 0;
  // Binds the chunker to a new stream (not owned; it must outlive the chunking).
  virtual void Reset(Reader* reader) = 0;
};

class ChunkerFactory {
 public:
  virtual ~ChunkerFactory() = default;
  // size_hint: the expected object size in bytes; 0 or negative when unknown.
  [[nodiscard]] virtual std::unique_ptr<Chunker> NewChunker(std::int64_t size_hint) = 0;
};

class Compressor {
 public:
  virtual ~Compressor() = default;
  // One LZ4 frame of the input. The view stays valid until the next Compress.
  [[nodiscard]] virtual pellix::Result<std::string_view> Compress(std::string_view data) = 0;
  // The same frame written into out (replacing what it held), for a caller that keeps it.
  [[nodiscard]] virtual pellix::Status CompressInto(std::string_view data, std::string& out) {
    PX_ASSIGN_OR_RETURN(std::string_view frame, Compress(data));
    out.assign(frame);
    return pellix::Ok();
  }
  // The content of one whole LZ4 frame; "lz4 decompress: %w" when it is not one.
  [[nodiscard]] virtual pellix::Result<std::string> Decompress(std::string_view frame) const = 0;
};

class CompressorFactory {
 public:
  virtual ~CompressorFactory() = default;
  [[nodiscard]] virtual std::unique_ptr<Compressor> NewCompressor() = 0;
};

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  // nonce (12) ‖ ciphertext ‖ tag (16).
  [[nodiscard]] virtual pellix::Result<std::string> Encrypt(std::string_view plaintext) const = 0;
  // "ciphertext too short" below 28 bytes, "decrypt: %w" when the tag does not match.
  [[nodiscard]] virtual pellix::Result<std::string> Decrypt(std::string_view sealed) const = 0;
};

// Sizes of a chunker tier, in bytes.
struct ChunkerTier {
  std::int64_t upper_bound = 0;  // used when the size hint is below this; the last tier always
  std::uint32_t min = 0;
  std::uint32_t avg = 0;
  std::uint32_t max = 0;
};

inline constexpr std::int64_t kKiB = 1024;
inline constexpr std::int64_t kMiB = 1024 * kKiB;
inline constexpr std::int64_t kGiB = 1024 * kMiB;

// The four default tiers: below 10 GiB 512 KiB/1 MiB/4 MiB, below 40 GiB 2/4/16 MiB,
// below 160 GiB 8/16/64 MiB, otherwise 32/64/256 MiB.
std::vector<ChunkerTier> DefaultChunkerTiers();

// The tier a size hint selects: the first whose bound is greater than the hint, else the
// last; a list without tiers gives 512 KiB / 1 MiB / 4 MiB.
ChunkerTier SelectChunkerTier(const std::vector<ChunkerTier>& tiers, std::int64_t size_hint);

// A FastCDC chunker with the given sizes, bound to an empty stream until Reset. Sizes
// that are not 64 ≤ min ≤ avg ≤ max ≤ 1 GiB are a programming error that ends the
// process ("failed to create FastCDC chunker: %v").
std::unique_ptr<Chunker> NewChunkerWithSize(std::uint32_t min, std::uint32_t avg, std::uint32_t max);

// The tiered factory; no tiers means DefaultChunkerTiers().
std::shared_ptr<ChunkerFactory> NewTieredChunkerFactory(std::vector<ChunkerTier> tiers = {});

// The LZ4 factory; level 0 is the fast default, a higher level that the frame writer
// accepts selects high compression.
std::shared_ptr<CompressorFactory> NewLZ4CompressorFactory(int level = 0);

inline constexpr std::size_t kEncryptionKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The AES-256-GCM encryptor for a 32-byte key: "key must be %d bytes, got %d" otherwise.
// The key is not kept beyond the cipher's own state.
[[nodiscard]] pellix::Result<std::shared_ptr<Encryptor>> NewEncryptorWithKey(std::span<const std::uint8_t> key);

// The chunk id of a plaintext chunk.
ChunkID ComputeChunkID(std::string_view plaintext);

}  // namespace tavix::repository::v2
