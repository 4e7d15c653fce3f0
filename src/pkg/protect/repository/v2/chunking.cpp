#include "chunking.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <lz4frame.h>
#include <lz4hc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tavix::repository::v2 {

pellix::Result<std::size_t> BytesReader::Read(std::span<std::byte> buf) {
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// ---- chunking ----

namespace {

// The gear table of the rolling hash: 256 fixed pseudo-random words (splitmix64 from a
// constant seed), so chunk boundaries are the same on every run and every machine.
const std::array<std::uint64_t, 256>& Gear() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    std::uint64_t x = 0x7461766978636463ull;
    for (auto& v : t) {
      x += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return table;
}

// The top `bits` bits of the hash; a boundary is where they are all zero. The top bits
// depend on the last 64 bytes.
std::uint64_t TopMask(int bits) {
  bits = std::clamp(bits, 1, 63);
  return ~0ull << (64 - bits);
}

inline constexpr std::uint32_t kMinChunkFloor = 64;
inline constexpr std::uint32_t kMaxChunkCeiling = 1u << 30;

class FastCDC final : public Chunker {
 public:
  FastCDC(std::uint32_t min, std::uint32_t avg, std::uint32_t max) : min_(min), avg_(avg), max_(max) {
    const int bits = std::bit_width(avg) - 1;
    // Normalised chunking: harder to cut before the average size, easier after it.
    mask_small_ = TopMask(bits + 1);
    mask_large_ = TopMask(bits - 1);
  }

  pellix::Result<std::optional<std::string_view>> Next() override {
    // A whole chunk's worth (max_) after the chunk handed out last, or what remains of
    // the stream. The unread bytes move to the front only when the buffer's end is near,
    // not after every chunk, and the buffer grows with what the stream holds (a small
    // object never pays for a buffer of the largest chunk).
    if (!eof_ && end_ - start_ < max_) {
      const std::size_t limit = static_cast<std::size_t>(max_) + std::min<std::size_t>(max_, kSlack);
      if (start_ + max_ > limit) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      while (end_ < start_ + max_) {
        if (reader_ == nullptr) {
          eof_ = true;
          break;
        }
        if (end_ == cap_) Grow(std::min(limit, std::max(cap_ * 2, kFirstBuffer)));
        const std::size_t room = std::min(cap_, start_ + max_) - end_;
        auto n = reader_->Read(std::as_writable_bytes(std::span<char>(buf_.get() + end_, room)));
        if (!n) return pellix::Fail(n.error());
        if (*n == 0) {
          eof_ = true;
          break;
        }
        end_ += *n;
      }
    }
    if (end_ == start_) return std::optional<std::string_view>();
    const char* p = buf_.get() + start_;
    const std::size_t cut = Cut(reinterpret_cast<const std::uint8_t*>(p), end_ - start_);
    start_ += cut;
    return std::optional<std::string_view>(std::string_view(p, cut));
  }

  void Reset(Reader* reader) override {
    reader_ = reader;
    start_ = end_ = 0;
    eof_ = false;
  }

 private:
  std::size_t Cut(const std::uint8_t* p, std::size_t n) const {
    if (n <= min_) return n;
    n = std::min<std::size_t>(n, max_);
    const std::size_t normal = std::min<std::size_t>(n, avg_);
    const auto& gear = Gear();
    std::uint64_t hash = 0;
    std::size_t i = min_;
    for (; i < normal; ++i) {
      hash = (hash << 1) + gear[p[i]];
      if ((hash & mask_small_) == 0) return i + 1;
    }
    for (; i < n; ++i) {
      hash = (hash << 1) + gear[p[i]];
      if ((hash & mask_large_) == 0) return i + 1;
    }
    return n;
  }

  // The buffer holds at most max_ plus this much, so the move of the unread bytes comes
  // once per this many bytes chunked.
  static constexpr std::size_t kSlack = 16u << 20;
  static constexpr std::size_t kFirstBuffer = 256u << 10;

  // A larger buffer (left uninitialised) with the bytes read so far.
  void Grow(std::size_t cap) {
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }

  std::uint32_t min_, avg_, max_;
  std::uint64_t mask_small_ = 0, mask_large_ = 0;
  Reader* reader_ = nullptr;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0, end_ = 0;  // the unread bytes: [start_, end_)
  bool eof_ = true;
};

class TieredChunkerFactory final : public ChunkerFactory {
 public:
  explicit TieredChunkerFactory(std::vector<ChunkerTier> tiers) : tiers_(std::move(tiers)) {}
  std::unique_ptr<Chunker> NewChunker(std::int64_t size_hint) override {
    const ChunkerTier t = SelectChunkerTier(tiers_, size_hint);
    return NewChunkerWithSize(t.min, t.avg, t.max);
  }

 private:
  std::vector<ChunkerTier> tiers_;
};

}  // namespace

std::vector<ChunkerTier> DefaultChunkerTiers() {
  constexpr auto K = static_cast<std::uint32_t>(kKiB);
  constexpr auto M = static_cast<std::uint32_t>(kMiB);
  return {
      {10 * kGiB, 512 * K, 1 * M, 4 * M},
      {40 * kGiB, 2 * M, 4 * M, 16 * M},
      {160 * kGiB, 8 * M, 16 * M, 64 * M},
      {0, 32 * M, 64 * M, 256 * M},
  };
}

ChunkerTier SelectChunkerTier(const std::vector<ChunkerTier>& tiers, std::int64_t size_hint) {
  if (tiers.empty()) {
    return {0, static_cast<std::uint32_t>(512 * kKiB), static_cast<std::uint32_t>(kMiB),
            static_cast<std::uint32_t>(4 * kMiB)};
  }
  for (std::size_t i = 0; i + 1 < tiers.size(); ++i) {
    if (tiers[i].upper_bound > size_hint) return tiers[i];
  }
  return tiers.back();
}

std::unique_ptr<Chunker> NewChunkerWithSize(std::uint32_t min, std::uint32_t avg, std::uint32_t max) {
  if (min < kMinChunkFloor || min > avg || avg > max || max > kMaxChunkCeiling) {
    std::fprintf(stderr, "failed to create FastCDC chunker: invalid sizes min %u, avg %u, max %u\n", min, avg, max);
    std::abort();
  }
  return std::make_unique<FastCDC>(min, avg, max);
}

std::shared_ptr<ChunkerFactory> NewTieredChunkerFactory(std::vector<ChunkerTier> tiers) {
  if (tiers.empty()) tiers = DefaultChunkerTiers();
  return std::make_shared<TieredChunkerFactory>(std::move(tiers));
}

// ---- compression ----

namespace {

// A frame decompressed past this size is refused: no chunk is larger than the largest
// tier's maximum, and a hostile frame must not exhaust memory.
inline constexpr std::size_t kMaxDecompressedSize = 256u << 20;

std::string LZ4Error(std::size_t code) { return LZ4F_getErrorName(code); }

class LZ4Compressor final : public Compressor {
 public:
  explicit LZ4Compressor(int level) {
    std::memset(&prefs_, 0, sizeof prefs_);
    prefs_.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs_.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs_.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    prefs_.frameInfo.contentSize = 0;
    // The whole chunk is given in one update: flushing at its end writes the same blocks
    // and spares the frame writer its own copy of a block (4 MiB per compressor).
    prefs_.autoFlush = 1;
    // 0 is the fast default; a higher level the writer knows selects high compression.
    prefs_.compressionLevel = (level > 0 && level <= LZ4HC_CLEVEL_MAX) ? level : 0;
    (void)LZ4F_createCompressionContext(&cctx_, LZ4F_VERSION);
  }
  ~LZ4Compressor() override {
    if (cctx_ != nullptr) LZ4F_freeCompressionContext(cctx_);
  }

  pellix::Result<std::string_view> Compress(std::string_view data) override {
    PX_ASSIGN_OR_RETURN(std::size_t n, Frame(data, buf_));
    return std::string_view(buf_.data(), n);
  }

  pellix::Status CompressInto(std::string_view data, std::string& out) override {
    PX_ASSIGN_OR_RETURN(std::size_t n, Frame(data, out));
    out.resize(n);
    return pellix::Ok();
  }

  pellix::Result<std::string> Decompress(std::string_view frame) const override { return LZ4Decompress(frame); }

  static pellix::Result<std::string> LZ4Decompress(std::string_view frame) {
    LZ4F_dctx* dctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) {
      return pellix::Failf("lz4 decompress: no decompression context");
    }
    struct Free {
      LZ4F_dctx* d;
      ~Free() { LZ4F_freeDecompressionContext(d); }
    } guard{dctx};
    std::string out;
    const char* src = frame.data();
    std::size_t left = frame.size();
    std::size_t hint = 1;
    std::size_t produced = 0;
    if (frame.empty()) return pellix::Failf("lz4 decompress: empty input");
    while (left > 0) {
      if (out.size() - produced < 64 * 1024 && out.size() < kMaxDecompressedSize) {
        // A first guess of four times the frame saves most regrowth of compressible chunks.
        const std::size_t first = std::max<std::size_t>(256 * 1024, std::min(frame.size(), kMaxDecompressedSize / 4) * 4);
        out.resize(std::min(kMaxDecompressedSize, out.empty() ? first : out.size() * 2));
      }
      std::size_t dst_size = out.size() - produced;
      std::size_t src_size = left;
      hint = LZ4F_decompress(dctx, out.data() + produced, &dst_size, src, &src_size, nullptr);
      if (LZ4F_isError(hint)) return pellix::Failf("lz4 decompress: {}", LZ4Error(hint));
      produced += dst_size;
      src += src_size;
      left -= src_size;
      if (hint == 0) break;  // end of the frame
      if (src_size == 0 && dst_size == 0 && left > 0) {
        // Full at the cap, the frame still holds content (the end mark needs no room).
        if (out.size() >= kMaxDecompressedSize) {
          return pellix::Failf("lz4 decompress: content exceeds {} bytes", kMaxDecompressedSize);
        }
        if (out.size() - produced >= 64 * 1024) return pellix::Failf("lz4 decompress: no progress");
      }
    }
    if (hint != 0 && produced >= kMaxDecompressedSize) {
      return pellix::Failf("lz4 decompress: content exceeds {} bytes", kMaxDecompressedSize);
    }
    if (hint != 0) return pellix::Failf("lz4 decompress: unexpected end of frame");
    if (left != 0) return pellix::Failf("lz4 decompress: {} bytes after the end of the frame", left);
    out.resize(produced);
    return out;
  }

 private:
  // Writes the frame of data at the start of out (grown as needed, never shrunk); its size.
  pellix::Result<std::size_t> Frame(std::string_view data, std::string& out) {
    if (cctx_ == nullptr) return pellix::Failf("lz4 write: no compression context");
    const std::size_t n = data.size();
    const std::size_t want = std::max(n + n / 255 + 16, LZ4F_compressFrameBound(n, &prefs_) + 64);
    if (out.size() < want) out.resize_and_overwrite(want, [](char*, std::size_t m) { return m; });
    char* o = out.data();
    std::size_t pos = 0;
    std::size_t r = LZ4F_compressBegin(cctx_, o, out.size(), &prefs_);
    if (LZ4F_isError(r)) return pellix::Failf("lz4 write: {}", LZ4Error(r));
    pos += r;
    r = LZ4F_compressUpdate(cctx_, o + pos, out.size() - pos, data.data(), n, nullptr);
    if (LZ4F_isError(r)) return pellix::Failf("lz4 write: {}", LZ4Error(r));
    pos += r;
    r = LZ4F_compressEnd(cctx_, o + pos, out.size() - pos, nullptr);
    if (LZ4F_isError(r)) return pellix::Failf("lz4 close: {}", LZ4Error(r));
    pos += r;
    return pos;
  }

  LZ4F_preferences_t prefs_{};
  LZ4F_cctx* cctx_ = nullptr;
  std::string buf_;
};

class LZ4CompressorFactory final : public CompressorFactory {
 public:
  explicit LZ4CompressorFactory(int level) : level_(level) {}
  std::unique_ptr<Compressor> NewCompressor() override { return std::make_unique<LZ4Compressor>(level_); }

 private:
  int level_;
};

}  // namespace

std::shared_ptr<CompressorFactory> NewLZ4CompressorFactory(int level) {
  return std::make_shared<LZ4CompressorFactory>(level);
}

// ---- encryption ----

namespace {

class AESGCMEncryptor final : public Encryptor {
 public:
  explicit AESGCMEncryptor(std::span<const std::uint8_t> key) { std::memcpy(key_.data(), key.data(), key_.size()); }
  ~AESGCMEncryptor() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  pellix::Result<std::string> Encrypt(std::string_view plaintext) const override {
    std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(o, static_cast<int>(kNonceSize)) != 1) return pellix::Failf("generate nonce: random source failed");
    Ctx ctx;
    int len = 0;
    if (ctx.c == nullptr || EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key_.data(), o) != 1 ||
        EVP_EncryptUpdate(ctx.c, o + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.c, o + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            o + kNonceSize + plaintext.size()) != 1) {
      return pellix::Failf("encrypt: cipher failed");
    }
    return out;
  }

  pellix::Result<std::string> Decrypt(std::string_view sealed) const override {
    if (sealed.size() < kNonceSize + kTagSize) return pellix::Failf("ciphertext too short");
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t n = sealed.size() - kNonceSize - kTagSize;
    std::string out(n, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    Ctx ctx;
    int len = 0;
    unsigned char tag[kTagSize];
    std::memcpy(tag, in + kNonceSize + n, kTagSize);
    if (ctx.c == nullptr || EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key_.data(), in) != 1 ||
        EVP_DecryptUpdate(ctx.c, o, &len, in + kNonceSize, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
      return pellix::Failf("decrypt: cipher failed");
    }
    if (EVP_DecryptFinal_ex(ctx.c, o + len, &len) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return pellix::Failf("decrypt: message authentication failed");
    }
    return out;
  }

 private:
  struct Ctx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(c); }
  };
  std::array<unsigned char, kEncryptionKeySize> key_{};
};

}  // namespace

pellix::Result<std::shared_ptr<Encryptor>> NewEncryptorWithKey(std::span<const std::uint8_t> key) {
  if (key.size() != kEncryptionKeySize) {
    return pellix::Failf("key must be {} bytes, got {}", kEncryptionKeySize, key.size());
  }
  return std::shared_ptr<Encryptor>(std::make_shared<AESGCMEncryptor>(key));
}

ChunkID ComputeChunkID(std::string_view plaintext) {
  ChunkID id{};
  SHA256(reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), id.data());
  return id;
}

}  // namespace tavix::repository::v2
