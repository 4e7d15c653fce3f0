// Shared helpers of the writer, object and reader tests: deterministic test data, a
// repository with small chunks in a temporary folder, reading whole objects back, and
// running a piece of work in a child process that dies without cleaning up.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/reader.h"
#include "pkg/protect/repository/v2/repository.h"

namespace tavix::repository::v2::testdata {

inline const pellix::Context& Bg() {
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

// A stream over data that, once it has handed out `cut` bytes, fails with kBroken or
// ends the process (a crash in the middle of a store).
class CutReader final : public Reader {
 public:
  enum class AtCut { kFail, kCrash };
  CutReader(std::string data, std::size_t cut, AtCut at) : data_(std::move(data)), cut_(cut), at_(at) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (pos_ >= cut_) {
      if (at_ == AtCut::kCrash) ::_exit(0);
      return pellix::Fail(kBroken);
    }
    std::size_t n = std::min({buf.size(), cut_ - pos_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  static inline constexpr pellix::Sentinel kBroken{"connection reset"};

 private:
  std::string data_;
  std::size_t cut_;
  AtCut at_;
  std::size_t pos_ = 0;
};

// Bytes that do not repeat (xorshift), so every chunk is new and incompressible.
inline std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// Chunks of 4 to 64 KiB (about 16 KiB), so a few hundred KiB make many chunks.
inline std::shared_ptr<ChunkerFactory> SmallChunks() {
  return NewTieredChunkerFactory({ChunkerTier{0, 4096, 16384, 65536}});
}
// Chunks of 64 to 256 bytes: thousands of chunks from a few hundred KiB.
inline std::shared_ptr<ChunkerFactory> TinyChunks() { return NewTieredChunkerFactory({ChunkerTier{0, 64, 128, 256}}); }

inline std::unique_ptr<Repository> MustOpen(const std::filesystem::path& root,
                                            std::shared_ptr<ChunkerFactory> chunker = SmallChunks(),
                                            std::shared_ptr<const Encryptor> encryptor = nullptr) {
  auto repo = OpenRepository(root, std::move(chunker), nullptr, std::move(encryptor));
  EXPECT_THAT(repo, pellix::testing::IsOk());
  return repo ? std::move(*repo) : nullptr;
}

inline pellix::Status StoreString(const Bucket& b, std::string_view id, std::string_view data,
                                  std::string_view metadata = "") {
  BytesReader r(data);
  return b.Store(pellix::Context::Background(), id, metadata, &r);
}

// The whole object through its stream face.
inline pellix::Result<std::string> ReadAll(const Bucket& b, std::string_view id) {
  PX_ASSIGN_OR_RETURN(auto reader, b.GetObjectReader(id));
  std::string out;
  std::string buf(50000, '\0');
  for (;;) {
    PX_ASSIGN_OR_RETURN(std::size_t n, reader->Read(std::as_writable_bytes(std::span(buf))));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  PX_TRY(reader->Close());
  return out;
}

// Size of every pack file together.
inline std::uint64_t PackBytes(const std::filesystem::path& packs) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(packs)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// The stored value of key decoded as M, or nullopt when the key is missing.
template <typename M>
std::optional<M> Stored(Store* db, const std::string& key) {
  std::optional<M> out;
  (void)db->View([&](ReadTxn& txn) -> pellix::Status {
    auto v = txn.Get(key);
    if (!v) return pellix::Ok();
    M value;
    PX_TRY(DecodeValue(*v, value));
    out = value;
    return pellix::Ok();
  });
  return out;
}
inline std::optional<pb::ChunkIndexValue> IndexEntry(Store* db, const ChunkID& id) {
  return Stored<pb::ChunkIndexValue>(db, ChunkIndexKey(id));
}
// nullopt when the pack has no record (sealed).
inline std::optional<pb::ActivePackValue> ActiveRecord(Store* db, std::uint64_t pack_id) {
  return Stored<pb::ActivePackValue>(db, ActivePackKey(pack_id));
}
inline std::optional<pb::ObjectManifestValue> Manifest(Store* db, const Bucket& b, std::string_view id) {
  return Stored<pb::ObjectManifestValue>(db, ObjectManifestKey(b.ID(), id));
}

inline std::size_t CountKeys(Store* db, std::string_view prefix) {
  std::size_t n = 0;
  (void)db->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(prefix, true, [&](std::string_view, std::string_view) {
      ++n;
      return pellix::Ok();
    });
  });
  return n;
}

// Runs fn in a child process that ends with _exit: no destructor, flush or close runs,
// as after a crash. Returns fn's answer (false also when the child died otherwise).
inline bool RunAndCrash(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = false;
    try {
      ok = fn();
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tavix::repository::v2::testdata
