// Object operations of the chunk repository at the default chunk sizes (about 1 MiB):
// storing 64 MiB of new content (chunk, compress, write, one sync, one commit), storing
// the same content again (every chunk found in the index: no chunk bytes written),
// copying it by reference, reading it back as a stream, and 4 KiB reads at random
// offsets once the offsets are measured. Run on the release preset; the folder is
// CHUNK_BENCH_DIR, else the temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "pellix/testing/temp_dir.h"
#include "pkg/protect/repository/v2/reader.h"
#include "pkg/protect/repository/v2/repository.h"

namespace {

namespace repo = tavix::repository::v2;

// 67,108,864 bytes. The read benchmarks compare against this value and derive their offsets from
// it, so every stored object must have exactly this length.
constexpr std::size_t kObjectSize = 64 << 20;

// Fills the string eight bytes at a time from a generator with a fixed seed, so one seed gives the
// same bytes on every run and another seed gives content that shares no chunks in practice. The
// min handles a tail: for n = 12 the second step, at i = 8, copies only 4 bytes.
std::string Content(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// A fresh repository with one open bucket. Each benchmark function builds its own before its loop,
// so set-up is not timed and no benchmark finds chunks stored by another.
struct Fixture {
  Fixture() : dir("chunk-objects-bench") {
    if (const char* base = std::getenv("CHUNK_BENCH_DIR")) root = std::filesystem::path(base) / "repo";
    else root = dir / "repo";
    // With CHUNK_BENCH_DIR set, the folder "repo" below it is deleted here and again at the end,
    // so nothing worth keeping may have that name. Without this step, chunks left by an
    // interrupted run would be found in the index and new content would look known.
    std::filesystem::remove_all(root);
    repository = std::move(*repo::OpenRepository(root));
    bucket.emplace(*repository->Bucket(pellix::Context::Background(), "/users/bench/drive"));
  }
  ~Fixture() {
    // The bucket came from the repository, so it is dropped before the repository closes, and the
    // files go only after the close.
    bucket.reset();
    (void)repository->Close();
    std::filesystem::remove_all(root);
  }
  pellix::testing::TempDir dir;
  std::filesystem::path root;
  std::unique_ptr<repo::Repository> repository;
  std::optional<repo::Bucket> bucket;
};

void BM_StoreNewContent(benchmark::State& state) {
  Fixture f;
  std::uint64_t seed = 1;
  for (auto _ : state) {
    // Making 64 MiB of random bytes is kept out of the measured time. The seed grows with each
    // round, so both content and object name are new: the first round stores the bytes of seed 1
    // as "obj2".
    state.PauseTiming();
    const std::string data = Content(kObjectSize, seed++);
    state.ResumeTiming();
    repo::BytesReader r(data);
    if (!f.bucket->Store(pellix::Context::Background(), "obj" + std::to_string(seed), "", &r)) {
      state.SkipWithError("store failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectSize));
}
// Wall time is measured because waiting for a sync uses almost no CPU time and would otherwise
// hardly show.
BENCHMARK(BM_StoreNewContent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreKnownContent(benchmark::State& state) {
  Fixture f;
  const std::string data = Content(kObjectSize, 7);
  // This untimed store puts the chunks into the index. The rounds below then offer the same bytes
  // under new names, again0, again1 and so on.
  repo::BytesReader first(data);
  (void)f.bucket->Store(pellix::Context::Background(), "first", "", &first);
  int n = 0;
  for (auto _ : state) {
    repo::BytesReader r(data);
    if (!f.bucket->Store(pellix::Context::Background(), "again" + std::to_string(n++), "", &r)) {
      state.SkipWithError("store failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectSize));
}
BENCHMARK(BM_StoreKnownContent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyByReference(benchmark::State& state) {
  Fixture f;
  const std::string data = Content(kObjectSize, 9);
  repo::BytesReader first(data);
  (void)f.bucket->Store(pellix::Context::Background(), "source", "", &first);
  int n = 0;
  for (auto _ : state) {
    if (!f.bucket->Copy(pellix::Context::Background(), "source", "copy" + std::to_string(n++), "")) {
      state.SkipWithError("copy failed");
    }
  }
}
BENCHMARK(BM_CopyByReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadStream(benchmark::State& state) {
  Fixture f;
  const std::string data = Content(kObjectSize, 11);
  repo::BytesReader first(data);
  (void)f.bucket->Store(pellix::Context::Background(), "obj", "", &first);
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    // The reader is opened inside the loop, so each round starts at the beginning of the object
    // and the cost of opening counts.
    auto reader = f.bucket->GetObjectReader("obj");
    std::size_t total = 0;
    for (;;) {
      auto got = (*reader)->Read(std::as_writable_bytes(std::span(buf)));
      // An error and the end of the stream both leave the loop; the comparison of total with the
      // object size then tells them apart.
      if (!got || *got == 0) break;
      total += *got;
    }
    if (total != kObjectSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectSize));
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RandomReadAt(benchmark::State& state) {
  Fixture f;
  const std::string data = Content(kObjectSize, 13);
  repo::BytesReader first(data);
  (void)f.bucket->Store(pellix::Context::Background(), "obj", "", &first);
  auto reader = std::move(*f.bucket->GetSeekableReader("obj"));
  std::string buf(4096, '\0');
  (void)reader->ReadAt(std::as_writable_bytes(std::span(buf)), kObjectSize - 4096);  // measures every chunk
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    // The offset is at most kObjectSize - 4097, so a read of 4096 bytes ends inside the object.
    // The fixed seed repeats the same sequence of offsets in every run.
    const auto off = static_cast<std::int64_t>(rng() % (kObjectSize - 4096));
    if (!reader->ReadAt(std::as_writable_bytes(std::span(buf)), off)) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_RandomReadAt)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
