// Pack files as the chunk repository reads them back: a sealed pack through its footer,
// an active pack by scanning its records, and the reopening of an active pack after a
// crash. Any bytes open or fail with an error; nothing reads past the file, a chunk that
// opens reads or fails, and a reopened pack is cut to the offset it continues from.
//
// First byte: 0 sealed, 1 unsealed scan, 2 reopen for appending; the rest is the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/protect/repository/v2/pack.h"

namespace {

namespace repo = tavix::repository::v2;

const std::filesystem::path& Root() {
  static const std::filesystem::path root = [] {
    char tmpl[] = "/tmp/fuzz-repository-pack.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    std::filesystem::path p(made);
    std::filesystem::create_directories(p / "packs" / "0");
    std::atexit([] { std::filesystem::remove_all(Root()); });
    return p;
  }();
  return root;
}

void ReadAll(repo::ReadOnlyPack& pack, const std::vector<repo::ChunkID>& ids) {
  for (const auto& id : ids) {
    (void)pack.ReadChunk(id);
    (void)pack.ReadRawChunk(id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  static const repo::PackPath paths(Root() / "packs");
  {
    std::ofstream out(paths.Get(0), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static const std::shared_ptr<const repo::Compressor> comp = repo::NewLZ4CompressorFactory()->NewCompressor();
  static const std::shared_ptr<const repo::Encryptor> enc(
      repo::NewEncryptorWithKey(std::vector<std::uint8_t>(32, 7)).value());
  if (mode == 0) {
    auto pack = repo::OpenSealedReadOnlyPack(paths, 0, comp, enc);
    if (!pack) return 0;
    std::vector<repo::ChunkID> ids;
    for (const auto& e : (*pack)->GetFooter()->entries()) ids.push_back(repo::ChunkIDFromBytes(e.chunk_id()));
    ReadAll(**pack, ids);
  } else if (mode == 1) {
    auto entries = repo::RebuildEntries(paths.Get(0), bytes.size());
    auto pack = repo::OpenUnsealedReadOnlyPack(paths, 0, bytes.size(), comp, nullptr);
    if (entries.has_value() != pack.has_value()) __builtin_trap();
    if (!pack) return 0;
    std::vector<repo::ChunkID> ids;
    for (const auto& [id, off] : *entries) ids.push_back(id);
    ReadAll(**pack, ids);
  } else {
    auto pack = repo::OpenActivePack(paths, 0, bytes.size());
    if (!pack) return 0;
    if (std::filesystem::file_size(paths.Get(0)) != (*pack)->CommittedOffset()) __builtin_trap();
    if ((*pack)->CommittedOffset() > bytes.size()) __builtin_trap();
    (void)(*pack)->Close();
  }
  return 0;
}
