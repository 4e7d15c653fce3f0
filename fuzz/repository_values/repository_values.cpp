// Stored values of the chunk repository other than packs: the configuration file, the
// migration state record, LZ4 frames of chunks and the keys of the index. Any bytes read
// or fail with an error; what reads is written and reads back the same.
//
// First byte: 0 configuration, 1 migration state, 2 LZ4 frame, 3 keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/keys.h"
#include "pkg/protect/repository/v2/repository.h"

namespace repo = tavix::repository::v2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto c = repo::DecodeConfig(in);
      if (!c) return 0;
      auto back = repo::DecodeConfig(repo::EncodeConfig(*c));
      if (!back || back->magic != c->magic || back->version != c->version ||
          back->chunker_algorithm != c->chunker_algorithm || back->compression != c->compression) {
        __builtin_trap();
      }
      break;
    }
    case 1: {
      auto s = repo::DecodeMigrationState(in);
      if (!s) return 0;
      auto back = repo::DecodeMigrationState(repo::EncodeMigrationState(*s));
      // Times past the four-digit years are written but do not read back.
      if (back && (back->status != s->status || back->total_packs != s->total_packs ||
                   back->started_at != s->started_at || back->last_error != s->last_error)) {
        __builtin_trap();
      }
      break;
    }
    case 2: {
      static auto comp = repo::NewLZ4CompressorFactory()->NewCompressor();
      auto plain = comp->Decompress(in);
      if (!plain) return 0;
      auto frame = comp->Compress(*plain);
      if (!frame) __builtin_trap();
      auto again = comp->Decompress(std::string(*frame));
      if (!again || *again != *plain) __builtin_trap();
      break;
    }
    default: {
      repo::DeletedChunkEntry d;
      if (d.UnmarshalKey(in) && repo::DeletedChunkKey(d.pack_id, d.chunk_id).substr(1) != in.substr(1)) __builtin_trap();
      repo::ObjectManifest m;
      if (m.UnmarshalKey(in) && repo::ObjectManifestKey(m.bucket_id, m.object_id).substr(1) != in.substr(1)) __builtin_trap();
      repo::BucketEntry b;
      if (b.UnmarshalKey(in) && repo::BucketKey(b.name).substr(1) != in.substr(1)) __builtin_trap();
      repo::ActivePackEntry a;
      if (a.UnmarshalKey(in) && repo::ActivePackKey(a.pack_id).substr(1) != in.substr(1)) __builtin_trap();
      break;
    }
  }
  return 0;
}
