// Memory of zip archives against their entry count: a zip of N one-byte files written
// into a sink that counts and drops the bytes, by the daemon's zip writer and, for
// reference, by libarchive's (which keeps its central directory in memory), for N of
// 10,000, 100,000 and 1,000,000 (ZIP_MEMORY_COUNTS="1000 50000" for others), one at a time
// and four at once. Each run is a child process of its own; it prints the resident size
// before, the peak it reached (ru_maxrss), what the peak added per entry, and the resident
// size once the writers are gone and freed memory is handed back.
//
//   build/release/bin/zip_memory
//
// The folder walk that feeds a download archive is measured by bench/walks_rss.cpp
// ("8 concurrent zips" of a folder of 1,000,000 files).
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/archive/zipwriter.h"
#include "pellix/process/allocator.h"

namespace {

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string Name(long i) { return "folder-" + std::to_string(i / 1000) + "/file-" + std::to_string(i) + ".txt"; }

void Ours(long n) {
  long long bytes = 0;
  tavix::archive::ZipWriter zip([&](std::string_view b) -> pellix::Status {
    bytes += static_cast<long long>(b.size());
    return pellix::Ok();
  });
  for (long i = 0; i < n; ++i) {
    if (!zip.BeginFile(Name(i), 1700000000, 0644, tavix::archive::ZipWriter::Method::kSmaller, 1) || !zip.Write("x")) {
      std::fprintf(stderr, "zip entry %ld failed\n", i);
      return;
    }
  }
  if (!zip.Close()) std::fprintf(stderr, "zip close failed\n");
}

la_ssize_t Count(struct archive*, void* data, const void*, size_t len) {
  *static_cast<long long*>(data) += static_cast<long long>(len);
  return static_cast<la_ssize_t>(len);
}

void Libarchive(long n) {
  long long bytes = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:hdrcharset=UTF-8");
  archive_write_open2(a, &bytes, nullptr, Count, nullptr, nullptr);
  for (long i = 0; i < n; ++i) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, Name(i).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, 1);
    archive_write_zip_set_compression_deflate(a);
    archive_write_header(a, e);
    archive_write_data(a, "x", 1);
    archive_write_finish_entry(a);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void Scenario(const char* writer, void (*write)(long), long n, int at_once) {
  std::fflush(stdout);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    const long before = RssKiB();
    std::vector<std::thread> threads;
    for (int i = 0; i < at_once; ++i) threads.emplace_back([&] { write(n); });
    for (auto& t : threads) t.join();
    pellix::process::ReleaseFreeMemory();
    const long after = RssKiB();
    const std::string line = std::to_string(before) + " " + std::to_string(after);
    (void)::write(pipefd[1], line.data(), line.size());
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  char buf[64] = {};
  const ssize_t got = ::read(pipefd[0], buf, sizeof buf - 1);
  ::close(pipefd[0]);
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  long before = 0, after = 0;
  if (got > 0) std::istringstream(buf) >> before >> after;
  const double per_entry = static_cast<double>(ru.ru_maxrss - before) * 1024.0 / static_cast<double>(n * at_once);
  std::printf("%-10s %9ld entries x%d  before %7ld KiB  peak %8ld KiB  (+%6.1f B/entry)  after %7ld KiB\n", writer, n,
              at_once, before, ru.ru_maxrss, per_entry, after);
}

}  // namespace

int main() {
  std::vector<long> counts = {10000, 100000, 1000000};
  if (const char* c = std::getenv("ZIP_MEMORY_COUNTS")) {
    counts.clear();
    std::istringstream in(c);
    for (long n = 0; in >> n;) counts.push_back(n);
  }
  std::printf("allocator: %s\n", std::string(pellix::process::AllocatorName()).c_str());
  for (const long n : counts) {
    Scenario("ours", Ours, n, 1);
    Scenario("libarchive", Libarchive, n, 1);
  }
  Scenario("ours", Ours, counts.back(), 4);
  Scenario("libarchive", Libarchive, counts.back(), 4);
  return 0;
}
