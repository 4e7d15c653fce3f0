#include "chunking.h"

#include <lz4frame.h>

#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

std::vector<std::string> ChunkAll(Chunker& c, std::string_view data) {
  BytesReader r(data);
  c.Reset(&r);
  std::vector<std::string> out;
  while (true) {
    auto next = c.Next();
    EXPECT_THAT(next, IsOk());
    if (!next || !*next) break;
    out.emplace_back(**next);
  }
  return out;
}

TEST(ChunkerTiers, SizeHintSelectsTier) {
  const auto tiers = DefaultChunkerTiers();
  struct Case {
    std::int64_t hint;
    std::int64_t avg;
  };
  for (const Case& c : std::vector<Case>{{0, kMiB},
                                         {-1, kMiB},
                                         {10 * kGiB - 1, kMiB},
                                         {10 * kGiB, 4 * kMiB},
                                         {40 * kGiB, 16 * kMiB},
                                         {100 * kGiB, 16 * kMiB},
                                         {160 * kGiB, 64 * kMiB},
                                         {1024 * kGiB, 64 * kMiB}}) {
    EXPECT_EQ(SelectChunkerTier(tiers, c.hint).avg, c.avg) << c.hint;
  }
  const ChunkerTier t4 = SelectChunkerTier(tiers, 1024 * kGiB);
  EXPECT_EQ(t4.min, 32 * kMiB);
  EXPECT_EQ(t4.max, 256 * kMiB);
  const ChunkerTier none = SelectChunkerTier({}, 5);
  EXPECT_EQ(none.min, 512 * kKiB);
  EXPECT_EQ(none.avg, kMiB);
  EXPECT_EQ(none.max, 4 * kMiB);
}

TEST(FastCDCChunker, EmptyShortAndLongStreams) {
  auto c = NewChunkerWithSize(4096, 16384, 65536);
  EXPECT_TRUE(ChunkAll(*c, "").empty());
  const std::string small = RandomBytes(1000, 1);
  EXPECT_THAT(ChunkAll(*c, small), ::testing::ElementsAre(small));

  const std::string data = RandomBytes(3 * 1024 * 1024 + 17, 2);
  const auto chunks = ChunkAll(*c, data);
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].size(), 65536u);
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), 4096u);
    }
    joined += chunks[i];
  }
  EXPECT_EQ(joined, data);
  // Average near the asked size (normalised chunking keeps it within a factor of two).
  const double avg = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(avg, 8192);
  EXPECT_LT(avg, 32768);
  // The same input cuts the same way.
  auto c2 = NewChunkerWithSize(4096, 16384, 65536);
  EXPECT_EQ(ChunkAll(*c2, data), chunks);
}

TEST(FastCDCChunker, SharedRunAtDifferentOffsetsSharesChunks) {
  const std::string run = RandomBytes(5 * 1024 * 1024, 3);
  const std::string a = RandomBytes(123457, 4) + run + RandomBytes(1000, 5);
  const std::string b = RandomBytes(777, 6) + run;
  auto c = NewChunkerWithSize(16384, 65536, 262144);
  std::set<ChunkID> ids_a;
  for (const auto& ch : ChunkAll(*c, a)) ids_a.insert(ComputeChunkID(ch));
  std::size_t shared_bytes = 0;
  for (const auto& ch : ChunkAll(*c, b)) {
    if (ids_a.contains(ComputeChunkID(ch))) shared_bytes += ch.size();
  }
  EXPECT_GT(shared_bytes, run.size() * 9 / 10);
}

class FailingReader final : public Reader {
 public:
  pellix::Result<std::size_t> Read(std::span<std::byte>) override { return pellix::Failf("disk gone"); }
};

TEST(FastCDCChunker, ReadFailureIsReturned) {
  auto c = NewChunkerWithSize(4096, 16384, 65536);
  FailingReader r;
  c->Reset(&r);
  auto next = c->Next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), "disk gone");
}

TEST(FastCDCChunkerDeathTest, InvalidSizesStopTheProcess) {
  EXPECT_DEATH(NewChunkerWithSize(100, 50, 200), "failed to create FastCDC chunker");
}

TEST(LZ4Compression, FrameRoundTripAndFormat) {
  auto comp = NewLZ4CompressorFactory()->NewCompressor();
  const std::string text(200000, 'a');
  auto frame = comp->Compress(text);
  ASSERT_THAT(frame, IsOk());
  // Frame magic 0x184D2204, little-endian.
  EXPECT_THAT(std::string(*frame), StartsWith(std::string("\x04\x22\x4d\x18", 4)));
  // FLG: version 01, independent blocks, no block checksum, no content size, content checksum.
  EXPECT_EQ(static_cast<std::uint8_t>((*frame)[4]), 0x64);
  // BD: 4 MiB blocks.
  EXPECT_EQ(static_cast<std::uint8_t>((*frame)[5]), 0x70);
  EXPECT_LT(frame->size(), text.size() / 10);
  const std::string copy(*frame);
  auto back = comp->Decompress(copy);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, text);
}

TEST(LZ4Compression, RandomBytesGrowSlightlyAndEmptyInputWorks) {
  auto comp = NewLZ4CompressorFactory()->NewCompressor();
  const std::string data = RandomBytes(1024 * 1024, 7);
  auto frame = comp->Compress(data);
  ASSERT_THAT(frame, IsOk());
  EXPECT_GT(frame->size(), data.size());
  EXPECT_LT(frame->size(), data.size() + data.size() / 255 + 64);
  EXPECT_EQ(comp->Decompress(std::string(*frame)).value(), data);
  auto empty = comp->Compress("");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(comp->Decompress(std::string(*empty)).value(), "");
}

TEST(LZ4Compression, HighLevelFramesReadTheSame) {
  auto hc = NewLZ4CompressorFactory(9)->NewCompressor();
  auto fast = NewLZ4CompressorFactory(0)->NewCompressor();
  const std::string text = RandomBytes(1000, 8) + std::string(50000, 'x') + RandomBytes(1000, 8);
  auto frame = hc->Compress(text);
  ASSERT_THAT(frame, IsOk());
  EXPECT_EQ(fast->Decompress(std::string(*frame)).value(), text);
}

TEST(LZ4Compression, BadFramesFail) {
  auto comp = NewLZ4CompressorFactory()->NewCompressor();
  auto good = std::string(comp->Compress(std::string(10000, 'z')).value());
  std::string flipped = good;
  flipped[flipped.size() - 1] ^= 0x55;  // the content checksum
  std::string trailing = good + "junk";
  for (const std::string& bad : {std::string("not an lz4 frame"), std::string(), good.substr(0, good.size() - 3),
                                 flipped, trailing}) {
    auto out = comp->Decompress(bad);
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().message(), StartsWith("lz4 decompress: "));
  }
}

// A frame of `size` zero bytes, written block by block so the plain content is never
// held in memory at once.
std::string ZeroFrame(std::size_t size) {
  LZ4F_cctx* cctx = nullptr;
  EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION)));
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  const std::string block(4u << 20, '\0');
  std::string out(LZ4F_compressBound(block.size(), &prefs) + LZ4F_HEADER_SIZE_MAX, '\0');
  std::string frame;
  std::size_t n = LZ4F_compressBegin(cctx, out.data(), out.size(), &prefs);
  frame.append(out.data(), n);
  for (std::size_t done = 0; done < size; done += block.size()) {
    n = LZ4F_compressUpdate(cctx, out.data(), out.size(), block.data(), std::min(block.size(), size - done), nullptr);
    EXPECT_FALSE(LZ4F_isError(n));
    frame.append(out.data(), n);
  }
  n = LZ4F_compressEnd(cctx, out.data(), out.size(), nullptr);
  frame.append(out.data(), n);
  LZ4F_freeCompressionContext(cctx);
  return frame;
}

TEST(LZ4Compression, ContentAboveTheLargestChunkIsRefused) {
  auto comp = NewLZ4CompressorFactory()->NewCompressor();
  struct Case {
    std::size_t size;
    bool ok;
  };
  // The largest tier's chunks are at most 256 MiB.
  for (const Case& c : {Case{256u << 20, true}, Case{(256u << 20) + 1, false}, Case{300u << 20, false}}) {
    SCOPED_TRACE(c.size);
    auto out = comp->Decompress(ZeroFrame(c.size));
    if (c.ok) {
      ASSERT_THAT(out, IsOk());
      EXPECT_EQ(out->size(), c.size);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_THAT(out.error().message(), HasSubstr("content exceeds 268435456 bytes"));
    }
  }
}

std::vector<std::uint8_t> Key(std::uint8_t b) { return std::vector<std::uint8_t>(32, b); }

TEST(AESGCMEncryption, SealsWithFreshNonces) {
  auto enc = NewEncryptorWithKey(Key(1));
  ASSERT_THAT(enc, IsOk());
  const std::string chunk = "the plaintext chunk";
  auto a = (*enc)->Encrypt(chunk);
  auto b = (*enc)->Encrypt(chunk);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->size(), chunk.size() + 28);
  EXPECT_EQ(b->size(), a->size());
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*enc)->Decrypt(*a).value(), chunk);
  EXPECT_EQ((*enc)->Decrypt(*b).value(), chunk);
}

TEST(AESGCMEncryption, RejectsShortTamperedAndForeignCiphertexts) {
  auto enc = NewEncryptorWithKey(Key(1)).value();
  auto other = NewEncryptorWithKey(Key(2)).value();
  auto sealed = enc->Encrypt("secret").value();
  auto st = enc->Decrypt(std::string(27, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "ciphertext too short");
  std::string tampered = sealed;
  tampered[14] ^= 1;
  for (const auto& [who, bytes] : std::vector<std::pair<const Encryptor*, std::string>>{
           {enc.get(), std::string(28, 'x')}, {enc.get(), tampered}, {other.get(), sealed}}) {
    auto out = who->Decrypt(bytes);
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().message(), StartsWith("decrypt: "));
  }
}

TEST(AESGCMEncryption, KeyMustBe32Bytes) {
  auto e = NewEncryptorWithKey(std::vector<std::uint8_t>(16, 0));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "key must be 32 bytes, got 16");
}

TEST(ChunkIDs, AreSHA256OfThePlaintext) {
  EXPECT_EQ(ChunkIDHex(ComputeChunkID("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavix::repository::v2
