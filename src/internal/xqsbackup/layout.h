// The cloud backup's object layout: the keys of a task's objects in the bucket, hash
// texts ("sha256:" references in JSON, bare hex in keys and metadata), the records of
// every JSON object with their exact byte encoding (manifests and trees in canonical
// form, since trees are named by the hash of their bytes), and the reach list, the
// compressed binary list of every tree and blob one drive of a snapshot needs.
//
// Everything here is pure and free of shared state; the reads and writes that talk to
// the object store live in verified.h.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

using model::Time;
using model::Uuid;

// Sentinels of the format, compared through wrapping.
inline constexpr pellix::Sentinel kErrInvalidSha256Hex{"invalid sha256 hex", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrItemNotFound{"xqsbackup: item not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrBlobIntegrity{"xqsbackup: cloud blob integrity check failed"};
inline constexpr pellix::Sentinel kErrBlobTooLarge{"xqsbackup: cloud blob exceeds size cap"};
inline constexpr pellix::Sentinel kErrDriveNotReached{"xqsbackup: drive not reached"};

inline constexpr int kSchemaVersion = 1;
inline constexpr std::string_view kShaRefPrefix = "sha256:";
inline constexpr std::string_view kContentShaMeta = "content-sha256";
inline constexpr std::string_view kVersionIDMeta = "version-id";
inline constexpr std::string_view kTaskStatusMeta = "task-status";
inline constexpr std::string_view kNodeCountMeta = "node-count";
inline constexpr std::string_view kOriginalSizeMeta = "original-size";

// Size limits of verified reads.
inline constexpr std::int64_t kMetaObjectCap = 16 * 1024 * 1024;   // configs, states, manifests, entries
inline constexpr std::int64_t kReachObjectCap = std::int64_t{1} << 30;  // reach lists, read as a stream
inline constexpr std::int64_t kTreeCap = 128 * 1024 * 1024;        // full tree reads
inline constexpr std::int64_t kTreePrefetchCap = 4 * 1024 * 1024;  // the walker's prefetch

// Value sets.
inline constexpr std::string_view kDriveStatusSuccessful = "successful";
inline constexpr std::string_view kDriveStatusPartiallySuccessful = "partiallySuccessful";
inline constexpr std::string_view kDriveStatusFailed = "failed";
inline constexpr std::string_view kDriveStatusInProgress = "inProgress";
inline constexpr std::string_view kStateStatusInProgress = "in_progress";
inline constexpr std::string_view kDriveTypePersonal = "personal";
inline constexpr std::string_view kDriveTypeShared = "shared";
inline constexpr std::string_view kNodeTypeDir = "dir";
inline constexpr std::string_view kNodeTypeFile = "file";
inline constexpr std::string_view kNodeTypeSymlink = "symlink";
inline constexpr std::string_view kStaleReasonInFlightAbandoned = "in-flight-abandoned";
inline constexpr std::string_view kStaleReasonFailedPriority = "failed-priority";
inline constexpr std::string_view kStaleReasonKeepEviction = "keep-eviction";
inline constexpr std::string_view kStaleSourceSweep = "sweep";

// Type flags of TreeMeta/TreeNode modes (OR-ed onto the nine permission bits).
inline constexpr std::uint32_t kModeDir = 0x80000000u;
inline constexpr std::uint32_t kModeSymlink = 0x08000000u;

// ---- keys ------------------------------------------------------------------------------

inline constexpr std::string_view kHealthKey = "drivebackup/_health";
inline constexpr std::string_view kTasksPrefix = "drivebackup/tasks/";
inline constexpr std::string_view kStateFile = "_state.json";
inline constexpr std::string_view kManifestFile = "manifest.json";

[[nodiscard]] std::string TaskPrefix(const Uuid& task);
[[nodiscard]] std::string TaskConfigKey(const Uuid& task);
[[nodiscard]] std::string SnapshotsPrefix(const Uuid& task);
[[nodiscard]] std::string SnapshotDirPrefix(const Uuid& task, const Uuid& snapshot);
[[nodiscard]] std::string SnapshotStateKey(const Uuid& task, const Uuid& snapshot);
[[nodiscard]] std::string SnapshotManifestKey(const Uuid& task, const Uuid& snapshot);
[[nodiscard]] std::string SnapshotDrivesPrefix(const Uuid& task, const Uuid& snapshot);
[[nodiscard]] std::string SnapshotDriveKey(const Uuid& task, const Uuid& snapshot, const Uuid& drive);
[[nodiscard]] std::string SnapshotDriveReachKey(const Uuid& task, const Uuid& snapshot, const Uuid& drive);
[[nodiscard]] std::string SnapshotsStalePrefix(const Uuid& task);
[[nodiscard]] std::string SnapshotStaleKey(const Uuid& task, const Uuid& snapshot);
[[nodiscard]] std::string TreesPrefix(const Uuid& task);
[[nodiscard]] std::string BlobsPrefix(const Uuid& task);
// "tree key: <why>" / "blob key: <why>" when `sha` is not a hash text.
[[nodiscard]] pellix::Result<std::string> TreeKey(std::string_view sha, const Uuid& task);
[[nodiscard]] pellix::Result<std::string> BlobKey(std::string_view sha, const Uuid& task);

// Cache keys of the browse side: "{task}/{snapshot}" and "{task}/{snapshot}/{reach sha}".
[[nodiscard]] std::string SnapshotCacheKey(const Uuid& task, const Uuid& snapshot);
[[nodiscard]] std::string ReachCacheKey(std::string_view reach_sha, const Uuid& task, const Uuid& snapshot);

// The hash of a blob or tree key under the task, when the key is one.
[[nodiscard]] std::optional<std::string> BlobKeyToSha(std::string_view key, const Uuid& task);
[[nodiscard]] std::optional<std::string> TreeKeyToSha(std::string_view key, const Uuid& task);
// The snapshot of a stale marker key under the task, when the key is one.
[[nodiscard]] std::optional<Uuid> StaleKeyToSnapshotID(std::string_view key, const Uuid& task);
// Every deletion of a task's objects passes this guard: the key lies in the task folder
// and is in canonical form (no empty, "." or ".." element, no trailing "/").
[[nodiscard]] pellix::Status AssertTaskKey(std::string_view key, const Uuid& task);

// ---- hashes ----------------------------------------------------------------------------

// Exactly 64 lower-case hex digits.
[[nodiscard]] pellix::Status ValidateSha256Hex(std::string_view text);
// The hash text of a "sha256:" reference.
[[nodiscard]] pellix::Result<std::string> DecodeShaRef(std::string_view ref);
[[nodiscard]] std::string ShaRef(std::string_view sha_hex);
[[nodiscard]] std::string Sha256OfBytes(std::string_view bytes);
// The 32 raw bytes of a valid hash text, and back.
[[nodiscard]] pellix::Result<std::array<std::uint8_t, 32>> ShaBytes(std::string_view sha_hex);
[[nodiscard]] std::string ShaHex(const std::array<std::uint8_t, 32>& sha);

// The SHA-256 of bytes that arrive in pieces (a body streaming from the cloud).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  // Forgets what was fed so far (a download that starts over).
  void Reset();
  void Update(std::string_view bytes);
  // The hash text of everything fed since the last Reset.
  [[nodiscard]] std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// kErrBlobIntegrity for bytes fetched under `key` that are not the content `want_sha`
// names: "<sentinel>: <key> expected=<want> actual=<got>".
[[nodiscard]] pellix::Error BlobHashMismatch(std::string_view key, std::string_view want_sha, std::string_view got_sha);

// Standard Base64 with padding (extended attribute values).
[[nodiscard]] std::string EncodeBase64Std(std::string_view bytes);
[[nodiscard]] std::optional<std::string> DecodeBase64Std(std::string_view text);

// ---- records ---------------------------------------------------------------------------
// Members are declared in the order they are written. Optional members are left out
// when empty; std::optional lists are written as null when absent.

struct TaskConfigUser {
  std::string sso_id, username, full_name, first_name, last_name, email, avatar, status;
  bool operator==(const TaskConfigUser&) const = default;
};

struct TaskConfigSchedule {
  std::int64_t interval = 0;
  std::string weekdays, monthdays, first_run_time, last_run_time;
  bool enable = false;
  bool operator==(const TaskConfigSchedule&) const = default;
};

struct TaskConfig {
  int schema_version = kSchemaVersion;
  std::string name;
  std::optional<std::vector<std::string>> source_dirs;
  Uuid user_id{};
  std::optional<TaskConfigUser> created_by;
  TaskConfigSchedule schedule;
  bool operator==(const TaskConfig&) const = default;
};

struct SnapshotState {
  int schema_version = kSchemaVersion;
  Uuid task_id{};
  std::string task_name;  // optional
  std::uint64_t version_id = 0;
  std::string schedule;  // optional; read, never written by this system
  std::int64_t snapshot_limit = 0;
  std::string status{kStateStatusInProgress};
  Time created_at = model::kZeroTime;
  bool operator==(const SnapshotState&) const = default;
};

struct FailedItem {
  std::string path, error;
  bool operator==(const FailedItem&) const = default;
};

struct SnapshotWarning {
  std::string kind;
  Uuid drive_id{};
  std::string path;   // optional
  std::string error;  // optional
  bool operator==(const SnapshotWarning&) const = default;
};

struct DriveEntry {
  Uuid drive_id{};
  std::string drive_name;
  std::string drive_type;
  Uuid owner_user_id{};
  std::uint32_t drive_root_uid = 0;
  std::uint32_t drive_root_gid = 0;
  std::string root_tree_id;  // optional "sha256:" reference
  std::string status;
  std::int64_t item_count = 0;
  std::int64_t total_size = 0;
  std::int64_t failed_count = 0;
  std::vector<FailedItem> failed_sample;  // optional
  std::string reach_sha256;               // optional "sha256:" reference
  bool operator==(const DriveEntry&) const = default;
};

struct Snapshot {
  int schema_version = kSchemaVersion;
  Uuid task_id{};
  std::string task_name;
  std::uint64_t version_id = 0;
  std::string schedule;  // optional
  std::int64_t snapshot_limit = 0;
  std::optional<std::vector<DriveEntry>> drives;
  std::string task_status;
  std::int64_t item_count = 0;
  std::int64_t total_size = 0;
  std::vector<SnapshotWarning> warnings;  // optional
  Time created_at = model::kZeroTime;
  Time completed_at = model::kZeroTime;  // zero while in flight
  [[nodiscard]] bool IsInFlight() const { return completed_at == model::kZeroTime; }
  bool operator==(const Snapshot&) const = default;
};

struct StaleMarker {
  Time marked_at = model::kZeroTime;
  std::string reason;
  std::string source;
  bool operator==(const StaleMarker&) const = default;
};

struct Xattr {
  std::string name;
  std::string value_b64;
  bool operator==(const Xattr&) const = default;
};

// The metadata every tree entry and a tree's own directory carry.
struct NodeMeta {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;                    // optional
  std::int64_t btime = 0;                    // optional; 0 when unknown
  std::vector<Xattr> xattrs;                 // optional, sorted by name
  bool xattrs_truncated = false;             // optional
  std::int64_t xattrs_truncated_count = 0;   // optional
  bool operator==(const NodeMeta&) const = default;
};

struct TreeMeta : NodeMeta {
  std::int64_t size = 0;        // optional: bytes of regular files in the subtree
  std::int64_t item_count = 0;  // optional: regular files in the subtree
  bool operator==(const TreeMeta&) const = default;
};

struct TreeNode : NodeMeta {
  std::string name;
  std::string type;
  std::string subtree;          // optional "sha256:" reference (directories)
  std::int64_t item_count = 0;  // optional
  std::string content;          // optional "sha256:" reference (regular files)
  std::int64_t size = 0;        // optional
  std::string target;           // optional (symbolic links)
  bool operator==(const TreeNode&) const = default;
};

struct Tree {
  int schema_version = kSchemaVersion;
  TreeMeta self;
  std::vector<TreeNode> nodes;  // always written; "[]" for an empty directory
  // Sorts nodes by name and every xattr list by name (stable, byte order).
  void Canonicalize();
  bool operator==(const Tree&) const = default;
};

// ---- encoding and parsing --------------------------------------------------------------

// Canonical forms: a version of 0 becomes 1, drives (manifest) or nodes and xattrs
// (tree) are sorted; the record is changed in place.
[[nodiscard]] std::string MarshalCanonical(Snapshot& snapshot);
[[nodiscard]] std::string MarshalCanonical(Tree& tree);
[[nodiscard]] std::string MarshalCanonical(SnapshotState& state);
// Plain encodings (no reordering).
[[nodiscard]] std::string Marshal(const TaskConfig& config);
[[nodiscard]] std::string Marshal(const DriveEntry& entry);
[[nodiscard]] std::string Marshal(const StaleMarker& marker);

// Readers ignore unknown members; a missing member reads as its empty value. The
// versioned records accept only schema version 1.
[[nodiscard]] pellix::Result<Snapshot> ParseSnapshot(std::string_view bytes);
[[nodiscard]] pellix::Result<SnapshotState> ParseSnapshotState(std::string_view bytes);
[[nodiscard]] pellix::Result<Tree> ParseTree(std::string_view bytes);
[[nodiscard]] pellix::Result<DriveEntry> ParseDriveEntry(std::string_view bytes);
[[nodiscard]] pellix::Result<TaskConfig> ParseTaskConfig(std::string_view bytes);

// The JSON text of a string as the format writes it (quotes included): <, > and & as
// \u003c \u003e \u0026, control characters escaped, invalid UTF-8 bytes as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// ---- reach list ------------------------------------------------------------------------

enum class ReachEntryType : std::uint8_t { kTree = 0, kBlob = 1 };

struct ReachEntry {
  ReachEntryType type = ReachEntryType::kTree;
  std::array<std::uint8_t, 32> sha{};
  // Trees before blobs, then the hash bytes as unsigned bytes.
  [[nodiscard]] bool Less(const ReachEntry& other) const {
    if (type != other.type) return static_cast<std::uint8_t>(type) < static_cast<std::uint8_t>(other.type);
    return sha < other.sha;
  }
  bool operator==(const ReachEntry&) const = default;
};

inline constexpr std::size_t kReachRecordSize = 33;
// What a decoder accepts at most, so a small hostile body cannot expand without end.
inline constexpr std::size_t kMaxReachEntries = std::size_t{1} << 25;

// Receives the encoder's output in pieces.
using ByteSink = std::function<pellix::Status(std::string_view)>;

// Sorts `entries` in place (stable, by Less) and writes the zstd-compressed records.
[[nodiscard]] pellix::Status EncodeReach(const ByteSink& sink, std::vector<ReachEntry>& entries);
[[nodiscard]] pellix::Result<std::string> EncodeReach(std::vector<ReachEntry>& entries);
// The entries in body order; neither types nor order are checked.
[[nodiscard]] pellix::Result<std::vector<ReachEntry>> DecodeReach(std::string_view body,
                                                                 std::size_t max_entries = kMaxReachEntries);

// DecodeReach over a body that arrives in pieces, so a large list is never held
// compressed and decoded at once: Feed each piece in order, then Finish. Reset starts
// over (a download that is retried from its start).
class ReachDecoder {
 public:
  explicit ReachDecoder(std::size_t max_entries = kMaxReachEntries);
  ~ReachDecoder();
  ReachDecoder(const ReachDecoder&) = delete;
  ReachDecoder& operator=(const ReachDecoder&) = delete;
  [[nodiscard]] pellix::Status Feed(std::string_view piece);
  [[nodiscard]] pellix::Result<std::vector<ReachEntry>> Finish();
  void Reset();

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::size_t max_entries_;
};

}  // namespace tavix::xqsbackup
