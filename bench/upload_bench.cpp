// One-stream upload of 1 GiB through the upload store (bounded buffers, the offset
// checked under the upload's lock) against the disk's own sequential write of the same
// amount in the same folder, both ending in an fsync. The ratio of the two is the cost
// the store adds over the disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/lib/sequential_write.h"
#include "internal/fileupload/store.h"
#include "pellix/fileio/fileio.h"

namespace {

namespace fs = std::filesystem;
using tavix::fileupload::FileInfo;

constexpr std::int64_t kTotal = std::int64_t{1} << 30;
constexpr std::size_t kPiece = 1 << 20;  // what a client socket delivers per read, at most

// A body of `total` bytes handed out in pieces, as a client stream would be.
class SyntheticBody final : public pellix::http::BodyReader {
 public:
  explicit SyntheticBody(std::int64_t total) : left_(total), piece_(kPiece, 'u') {}
  pellix::Result<std::size_t> Read(char* buf, std::size_t size) override {
    std::size_t n = std::min<std::size_t>({size, piece_.size(), static_cast<std::size_t>(left_)});
    std::memcpy(buf, piece_.data(), n);
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  std::int64_t left_;
  std::string piece_;
};

fs::path Folder() {
  const char* dir = std::getenv("UPLOAD_BENCH_DIR");
  fs::path p = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "upload-bench";
  fs::create_directories(p / ".tmp");
  return p;
}

void FsyncPath(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void BM_StoreUpload(benchmark::State& state) {
  fs::path dir = Folder();
  auto store = tavix::fileupload::NewFileStore({.root = dir.string()}, tavix::fileupload::NewMemoryInfoRepository());
  auto ctx = pellix::Context::Background();
  int n = 0;
  for (auto _ : state) {
    std::string name = "bench-" + std::to_string(n++);
    FileInfo in;
    in.size = kTotal;
    in.meta_data = {{"upload-name", name},
                    {"upload-bin-path", (dir / ".tmp" / name).string()},
                    {"upload-final-path", (dir / name).string()},
                    {"owner", "root"}};
    auto info = store->NewUpload(ctx, in);
    if (!info) return state.SkipWithError(info.error().message().c_str());
    SyntheticBody body(kTotal);
    auto written = store->WriteChunk(ctx, info->id, 0, body);
    if (!written || *written != kTotal) return state.SkipWithError("upload incomplete");
    FsyncPath(dir / ".tmp" / name);
    state.PauseTiming();
    (void)store->Terminate(ctx, info->id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_StoreUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What `dd bs=1M count=1024 conv=fsync` does: sequential 1 MiB writes, then fsync.
void BM_DiskSequentialWrite(benchmark::State& state) {
  tavix::bench::SequentialWrite(state, Folder() / "dd-equivalent", kTotal, kPiece);
}
BENCHMARK(BM_DiskSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
