// The chunk repository's hot paths: FastCDC chunking of a stream at the default first
// tier, LZ4 frame compression and AES-256-GCM sealing of 1 MiB chunks (the compressor
// reuses its buffer and frame writer from chunk to chunk), opening a sealed pack of
// 2048 records through its footer against scanning the same records, and chunk reads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "pellix/testing/temp_dir.h"
#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/pack.h"

namespace {

namespace repo = tavix::repository::v2;

// One seed gives the same bytes each time, which keeps runs comparable and lets the compress and
// decompress benchmarks build the same chunk. A length that is not a multiple of 8 gets a shorter
// last copy.
std::string Random(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

void BM_ChunkStream(benchmark::State& state) {
  const std::string data = Random(64 << 20, 1);
  // One chunker serves all rounds; Reset points it at a new reader over the same data, so its
  // construction is not part of the time.
  auto chunker = repo::NewTieredChunkerFactory()->NewChunker(0);
  for (auto _ : state) {
    repo::BytesReader r(data);
    chunker->Reset(&r);
    std::size_t n = 0;
    // Next has two ways to stop: a failed result ends the while condition, and a successful but
    // empty one marks the end of the stream.
    while (auto next = chunker->Next()) {
      if (!*next) break;
      n += (*next)->size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ChunkStream)->Unit(benchmark::kMillisecond);

void BM_CompressChunk(benchmark::State& state) {
  // Half random, half repeated text: a chunk of an ordinary document.
  const std::string chunk = Random(512 << 10, 2) + std::string(512 << 10, 'd');
  auto comp = repo::NewLZ4CompressorFactory()->NewCompressor();
  for (auto _ : state) benchmark::DoNotOptimize(comp->Compress(chunk)->size());
  // Throughput counts the 1 MiB that goes in, not the smaller frame that comes out; decompression
  // counts the same size, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_CompressChunk);

void BM_DecompressChunk(benchmark::State& state) {
  const std::string chunk = Random(512 << 10, 2) + std::string(512 << 10, 'd');
  auto comp = repo::NewLZ4CompressorFactory()->NewCompressor();
  // The frame is copied into its own string because the compressor reuses its buffer, and the same
  // compressor is used to decompress below.
  const std::string frame(*comp->Compress(chunk));
  for (auto _ : state) benchmark::DoNotOptimize(comp->Decompress(frame)->size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_DecompressChunk);

void BM_EncryptChunk(benchmark::State& state) {
  const std::string chunk = Random(1 << 20, 3);
  // The parentheses matter: they make a key of 32 bytes, each 1, while braces would make a key of
  // the two bytes 32 and 1.
  auto enc = repo::NewEncryptorWithKey(std::vector<std::uint8_t>(32, 1)).value();
  for (auto _ : state) benchmark::DoNotOptimize(enc->Encrypt(chunk)->size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_EncryptChunk);

// Writes one pack of 2048 records of 4096 bytes, 8 MiB of payload, and seals it. The member order
// is needed: paths is initialised from dir, so dir must be declared first.
struct PackFixture {
  pellix::testing::TempDir dir{"packbench"};
  repo::PackPath paths{dir / "packs"};
  std::vector<repo::ChunkID> ids;
  std::uint64_t size = 0;
  PackFixture() {
    std::filesystem::create_directories(dir / "packs");
    auto pack = repo::ActivePack::Create(paths, 0).value();
    const std::string payload = Random(4096, 4);
    for (int i = 0; i < 2048; ++i) {
      std::string p = payload;
      // The loop number overwrites the first four bytes, so each record has different content and
      // thus its own chunk ID.
      std::memcpy(p.data(), &i, sizeof i);
      ids.push_back(repo::ComputeChunkID(p));
      (void)pack->WriteChunk(ids.back(), p, false, false);
    }
    pack->Commit();
    // Taken after Commit, so it covers all the records, and before Seal, so it is the offset at
    // which the scanning benchmark has to stop.
    size = pack->CommittedOffset();
    (void)pack->Seal();
    (void)pack->Close();
  }
};

// Built on first use and shared by the benchmarks below. Each calls it before its loop, so writing
// the pack is never timed.
PackFixture& Pack() {
  static PackFixture f;
  return f;
}

void BM_OpenSealedPack(benchmark::State& state) {
  auto& f = Pack();
  for (auto _ : state) benchmark::DoNotOptimize(repo::OpenSealedReadOnlyPack(f.paths, 0, nullptr, nullptr).has_value());
}
BENCHMARK(BM_OpenSealedPack);

void BM_ScanPackRecords(benchmark::State& state) {
  auto& f = Pack();
  for (auto _ : state) {
    // Reads the same pack file as the sealed benchmark, but is told the committed size. The opened
    // pack is a temporary, so each round also pays for releasing it, as in the sealed case.
    benchmark::DoNotOptimize(repo::OpenUnsealedReadOnlyPack(f.paths, 0, f.size, nullptr, nullptr).has_value());
  }
}
BENCHMARK(BM_ScanPackRecords);

void BM_ReadChunk(benchmark::State& state) {
  auto& f = Pack();
  auto pack = repo::OpenSealedReadOnlyPack(f.paths, 0, nullptr, nullptr).value();
  std::size_t i = 0;
  // Goes through the IDs in the order they were written and wraps round: read number 2049 has i =
  // 2048 and takes ids[0] again.
  for (auto _ : state) benchmark::DoNotOptimize(pack->ReadChunk(f.ids[i++ % f.ids.size()])->size());
}
BENCHMARK(BM_ReadChunk);

}  // namespace

BENCHMARK_MAIN();
