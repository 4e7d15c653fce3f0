// The client of bench/chunk_store_vs_restic.sh: stores every regular file below a folder
// into a chunk repository through the real writer (read, chunk, hash, compress, seal,
// pack, one synced index commit per object), as a backup run of the folder would, and
// prints what it took.
//
//   chunk_store <folder> <repository> <run> [--threads N] [--plaintext] [--lz4-level L]
//
// Each file becomes the object "<path below the folder>:<run>" (a new version per run,
// as backups keep them), stored with its size as the size hint, largest files first, on
// N threads (default 8; 4 of them write at a time, the repository's writer slots). The
// repository is created when missing and sealed with a fixed key unless --plaintext; --lz4-level gives the
// compressor another level than the repository's default (0; 3 and up are the high
// compression levels, which write the same frame format). The time runs from opening the
// repository to its close. Prints one line:
//   seconds=<s> bytes=<bytes read> files=<n>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/repository.h"

namespace {

namespace fs = std::filesystem;
namespace repo = tavix::repository::v2;

class FileReader final : public repo::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return pellix::Failf("read: {}", std::strerror(errno));
    }
  }

 private:
  int fd_;
};

struct File {
  fs::path path;
  std::string id;
  std::uintmax_t size = 0;
};

int Usage() {
  std::fprintf(stderr, "usage: chunk_store <folder> <repository> <run> [--threads N] [--plaintext] [--lz4-level L]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const fs::path folder = argv[1], root = argv[2];
  const std::string run = argv[3];
  unsigned threads = 8;
  bool plaintext = false;
  int level = 0;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--lz4-level" && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else if (arg == "--plaintext") {
      plaintext = true;
    } else {
      return Usage();
    }
  }

  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    files.push_back({it->path(), fs::relative(it->path(), folder).string() + ":" + run, it->file_size()});
  }
  if (ec) {
    std::fprintf(stderr, "list %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.size > b.size; });

  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const repo::Encryptor> encryptor;
  if (!plaintext) {
    std::vector<std::uint8_t> key(repo::kEncryptionKeySize);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    encryptor = *repo::NewEncryptorWithKey(key);
  }
  auto opened = repo::OpenRepository(root, nullptr, level != 0 ? repo::NewLZ4CompressorFactory(level) : nullptr, encryptor);
  if (!opened) {
    std::fprintf(stderr, "open repository: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<repo::Repository> repository = std::move(*opened);
  const auto ctx = pellix::Context::Background();
  auto bucket = repository->Bucket(ctx, "/bench/folder");
  if (!bucket) {
    std::fprintf(stderr, "bucket: %s\n", bucket.error().message().c_str());
    return 1;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; !failed && (i = next++) < files.size();) {
        const File& f = files[i];
        const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          std::fprintf(stderr, "open %s: %s\n", f.path.c_str(), std::strerror(errno));
          failed = true;
          return;
        }
        FileReader reader(fd);
        auto st = bucket->Store(ctx, f.id, "", &reader, {repo::WithSizeHint(static_cast<std::int64_t>(f.size))});
        ::close(fd);
        if (!st) {
          std::fprintf(stderr, "store %s: %s\n", f.id.c_str(), st.error().message().c_str());
          failed = true;
          return;
        }
        bytes += f.size;
      }
    });
  }
  for (auto& w : workers) w.join();
  if (auto st = repository->Close(); !st) {
    std::fprintf(stderr, "close: %s\n", st.error().message().c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::printf("seconds=%.3f bytes=%llu files=%zu\n", seconds, static_cast<unsigned long long>(bytes.load()), files.size());
  return 0;
}
