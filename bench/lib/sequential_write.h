// The disk's own sequential write, the baseline of the upload benchmarks: what
// `dd bs=<block> count=<total/block> conv=fsync` does, 1 MiB blocks then an fsync.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "pellix/fileio/fileio.h"

namespace tavix::bench {

inline void SequentialWrite(benchmark::State& state, const std::filesystem::path& path, std::int64_t total, std::size_t block_size) {
  std::string block(block_size, 'd');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return state.SkipWithError("open failed");
    for (std::int64_t done = 0; done < total; done += static_cast<std::int64_t>(block_size)) {
      if (!pellix::fileio::WriteAll(fd, block)) return state.SkipWithError("write failed");
    }
    ::fsync(fd);
    ::close(fd);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * total);
}

}  // namespace tavix::bench
