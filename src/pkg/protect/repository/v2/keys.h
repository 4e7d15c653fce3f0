// The key space of the repository's index store: one flat space of keys that begin with
// a byte naming their kind (big-endian numbers, raw ids and names, no terminators), the
// three counter keys, the builders of every key, their decoders and the record types that
// pair a decoded key with its value.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models.pb.h"
#include "pellix/error.h"

namespace tavix::repository::v2 {

namespace pb = ::repository::v2;

inline constexpr std::size_t kChunkIDSize = 32;
// The SHA-256 of a chunk's plaintext: the unit of deduplication.
using ChunkID = std::array<std::uint8_t, kChunkIDSize>;

// Prefix bytes of the record kinds.
inline constexpr std::uint8_t kPrefixActivePack = 0x00;      // + pack id (8) → ActivePackValue
inline constexpr std::uint8_t kPrefixChunkIndex = 0x01;      // + chunk id (32) → ChunkIndexValue
inline constexpr std::uint8_t kPrefixDeletedChunk = 0x02;    // + pack id (8) + chunk id (32) → empty
inline constexpr std::uint8_t kPrefixBucket = 0x10;          // + name (1..255) → BucketValue
inline constexpr std::uint8_t kPrefixObjectMeta = 0x11;      // + bucket id (4) + object id → metadata bytes
inline constexpr std::uint8_t kPrefixObjectManifest = 0x12;  // + bucket id (4) + object id → ObjectManifestValue
inline constexpr std::uint8_t kPrefixPendingRelease = 0x13;  // + release number (8) → ObjectManifestValue (chunks)
inline constexpr std::uint8_t kPrefixMigrationState = 0x20;  // nothing more → MigrationState as JSON

// Counter keys: plain text, no prefix byte.
inline constexpr std::string_view kPackIDSeqKey = "pack_id_seq";
inline constexpr std::string_view kBucketIDSeqKey = "bucket_id_seq";
inline constexpr std::string_view kReleaseSeqKey = "release_seq";
inline constexpr std::uint64_t kPackIDLease = 10;
inline constexpr std::uint64_t kBucketIDLease = 1;
inline constexpr std::uint64_t kReleaseLease = 1000;

// Bucket names are 1 to 255 bytes.
inline constexpr std::size_t kMaxBucketNameLength = 255;
// A pending release record holds at most this many chunk ids.
inline constexpr std::size_t kMaxChunksPerRelease = 10000;

// Big-endian helpers.
void AppendUint64(std::string& out, std::uint64_t v);
void AppendUint32(std::string& out, std::uint32_t v);
std::uint64_t ReadUint64(std::string_view b);  // the first 8 bytes
std::uint32_t ReadUint32(std::string_view b);  // the first 4 bytes

// Key builders.
std::string ActivePackKey(std::uint64_t pack_id);
std::string ActivePackPrefix();  // the single prefix byte
std::string ChunkIndexKey(const ChunkID& id);
std::string DeletedChunkKey(std::uint64_t pack_id, const ChunkID& id);
std::string DeletedChunkPrefix(std::uint64_t pack_id);  // 9 bytes: every hint of one pack
std::string BucketKey(std::string_view name);
std::string BucketPrefix();
std::string ObjectMetaKey(std::uint32_t bucket_id, std::string_view object_id);
std::string ObjectManifestKey(std::uint32_t bucket_id, std::string_view object_id);
// 5 bytes: every metadata record (kPrefixObjectMeta) or manifest (kPrefixObjectManifest)
// of one bucket.
std::string ObjectPrefix(std::uint8_t prefix, std::uint32_t bucket_id);
std::string PendingReleaseKey(std::uint64_t seq);
std::string PendingReleasePrefix();
std::string MigrationStateKey();

// Chunk ids as stored values and keys.
std::string_view ChunkIDView(const ChunkID& id);
// Copies at most 32 bytes; a shorter input is padded with zero bytes.
ChunkID ChunkIDFromBytes(std::string_view b);
// All 32 bytes as 64 lower-case hexadecimal digits.
std::string ChunkIDHex(const ChunkID& id);
// The first 8 bytes as 16 lower-case hexadecimal digits (messages of compaction).
std::string ChunkIDShortHex(const ChunkID& id);
// Every byte as lower-case hexadecimal.
std::string HexBytes(std::string_view b);

// Record types: a decoded key with its value. UnmarshalKey checks the length and takes
// the parts out of a key; it does not check the prefix byte.
struct ChunkIndexEntry {
  ChunkID chunk_id{};
  pb::ChunkIndexValue value;
};

// A chunk written by a store operation and the pack it went into.
struct ChunkLocation {
  ChunkID chunk_id{};
  std::uint64_t pack_id = 0;
};

struct ObjectManifest {
  std::uint32_t bucket_id = 0;
  std::string object_id;
  pb::ObjectManifestValue value;
  // More than 5 bytes: "invalid object manifest key length: %d".
  [[nodiscard]] pellix::Status UnmarshalKey(std::string_view key);
};

struct BucketEntry {
  std::string name;
  pb::BucketValue value;
  // More than 1 byte: "invalid bucket key length: %d".
  [[nodiscard]] pellix::Status UnmarshalKey(std::string_view key);
};

struct ActivePackEntry {
  std::uint64_t pack_id = 0;
  pb::ActivePackValue value;
  // Exactly 9 bytes: "invalid active pack key length: %d".
  [[nodiscard]] pellix::Status UnmarshalKey(std::string_view key);
};

struct PendingReleaseEntry {
  std::uint64_t seq = 0;
  pb::ObjectManifestValue value;
};

struct DeletedChunkEntry {
  std::uint64_t pack_id = 0;
  ChunkID chunk_id{};
  // Exactly 41 bytes: "invalid deleted chunk key length: %d".
  [[nodiscard]] pellix::Status UnmarshalKey(std::string_view key);
};

// Decodes a stored value; a value that does not parse fails with "%s: invalid encoding"
// naming the message type.
template <typename M>
[[nodiscard]] pellix::Status DecodeValue(std::string_view bytes, M& out) {
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return pellix::Failf("{}: invalid encoding", M::descriptor()->name());
  }
  return pellix::Ok();
}
// The standard binary encoding of a value message.
template <typename M>
[[nodiscard]] pellix::Result<std::string> EncodeValue(const M& msg) {
  std::string out;
  if (!msg.SerializeToString(&out)) return pellix::Failf("{}: cannot encode", M::descriptor()->name());
  return out;
}

// The state of an encryption migration, stored as JSON under MigrationStateKey().
inline constexpr std::string_view kMigrationInProgress = "inProgress";
inline constexpr std::string_view kMigrationCompleted = "completed";
inline constexpr std::string_view kMigrationFailed = "failed";

struct MigrationState {
  using Time = std::chrono::system_clock::time_point;
  bool target_encrypted = false;
  std::string status;  // kMigration*; empty counts as no record
  std::int64_t total_packs = 0;
  std::int64_t processed_packs = 0;
  Time started_at{};
  std::optional<Time> completed_at;
  std::string last_error;
  std::optional<Time> last_processed_at;
  std::int64_t cached_eta_seconds = 0;

  // processed / total × 100; 100 when no pack was selected.
  double Progress() const;
  // "completed", or nothing to do.
  bool IsComplete() const;
  std::chrono::seconds EstimatedTimeRemaining() const { return std::chrono::seconds(cached_eta_seconds); }
  // The time per pack so far times the packs left, in whole seconds; kept only when
  // smaller than the estimate held, so the estimate never grows.
  void UpdateEta(Time now = std::chrono::system_clock::now());
};

// JSON with the keys "target_encrypted", "status", "total_packs", "processed_packs",
// "started_at", "completed_at", "last_error", "last_processed_at", "cached_eta_seconds"
// (unset times, an empty error and a zero estimate left out); times as RFC 3339 with up
// to nine fractional digits and the zone offset.
[[nodiscard]] std::string EncodeMigrationState(const MigrationState& state);
[[nodiscard]] pellix::Result<MigrationState> DecodeMigrationState(std::string_view json);

}  // namespace tavix::repository::v2
