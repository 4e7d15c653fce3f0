// The read side of the cloud backup layout: BrowseService lists a task's restorable
// snapshots, loads one snapshot (a finished one from its manifest, a running one from
// its progress state and the drive entries written so far), hands out the next version
// number, walks a drive's trees to a folder or an item, resolves links inside a drive,
// reads reach lists, and streams object bodies with resumption after a broken stream.
//
// What it has read stays in memory caches (snapshot lists for 5 minutes, finished
// snapshots, trees bounded by count, estimated bytes and a 10-minute lifetime, reach
// lists); the writer, the delete worker and the retention sweep keep them true through
// the invalidation hooks. Values handed out are shared with the caches and read-only.
// Every operation is safe from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/model/basic.h"
#include "internal/model/worm.h"
#include "internal/xqsbackup/cache.h"
#include "internal/xqsbackup/ids.h"
#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/listing.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/scope.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/cache/expiring_lru.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/singleflight.h"
#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup {

inline constexpr pellix::Sentinel kErrSnapshotNotFound{"xqsbackup: snapshot not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrFolderTooLarge{"xqsbackup: folder has too many items"};
inline constexpr pellix::Sentinel kErrDriveNotPresent{"xqsbackup: drive not present in snapshot", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrDriveFailed{"xqsbackup: drive failed in snapshot, no data available",
                                              pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kErrNotRegularFile{"xqsbackup: item is not a regular file", pellix::Kind::kInvalid};

using SnapshotPtr = std::shared_ptr<const Snapshot>;
using TreePtr = std::shared_ptr<const Tree>;
using ReachList = std::vector<ReachEntry>;
using ReachPtr = std::shared_ptr<const ReachList>;

// The cache settings; a field left 0 takes its default.
struct BrowseConfig {
  int snapshot_list_entries = 0;                      // 64
  std::chrono::nanoseconds snapshot_list_ttl{0};      // 5 minutes
  int snapshot_entries = 0;                           // 64
  int tree_entries = 0;                               // 4096
  std::int64_t tree_max_bytes = 0;                    // 256 MiB
  std::chrono::nanoseconds tree_ttl{0};               // 10 minutes
  int reach_entries = 0;                              // 64
  pellix::clock::Clock* clock = nullptr;              // null: the system clock
};

struct DriveStatusBrief {
  Uuid drive_id{};
  std::string drive_name;
  std::string status;  // "inProgress" reads "failed"
  std::int64_t total_size = 0;
  bool operator==(const DriveStatusBrief&) const = default;
};

// One restorable version of a task.
struct SnapshotSummary {
  Uuid snapshot_id{};
  std::uint64_t version_id = 0;
  Uuid task_id{};
  std::string task_name;
  Time created_at = model::kZeroTime;
  Time completed_at = model::kZeroTime;
  std::int64_t item_count = 0;
  std::int64_t total_size = 0;
  std::string task_status;
  std::vector<DriveStatusBrief> drives;
  bool operator==(const SnapshotSummary&) const = default;
};
using SummariesPtr = std::shared_ptr<const std::vector<SnapshotSummary>>;

// How a task's snapshots stand.
struct VersionScan {
  int listed = 0;     // finished and restorable
  int failed = 0;     // finished with task status "failed"
  int in_flight = 0;  // still running
  int gone = 0;       // stale or absent
  // "listed=%d failed=%d inFlight=%d gone=%d".
  [[nodiscard]] std::string String() const;
  bool operator==(const VersionScan&) const = default;
};
// A scan that failed part-way keeps the counts so far.
struct VersionScanOutcome {
  VersionScan scan;
  std::optional<pellix::Error> err;
};

// One drive of a snapshot as users see it.
struct DriveSummary {
  Uuid drive_id{};
  std::string drive_name;  // display label
  std::string drive_type;
  std::string status;                    // "inProgress" reads "failed"
  std::optional<Time> backup_time;       // the snapshot's completion time
  std::string root_folder_id;
  std::int64_t size = 0;
  std::int64_t file_count = 0;
  bool restorable = false;
  std::optional<model::WormDriveConfig> worm;
  bool operator==(const DriveSummary&) const = default;
};

// JSON of the lists: "snapshotId", "versionId", ... and "driveId", "driveName", ...
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DriveStatusBrief& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SnapshotSummary& x);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DriveSummary& x);

// The local name of a drive, when it still exists.
class DriveLookup {
 public:
  virtual ~DriveLookup() = default;
  [[nodiscard]] virtual std::optional<std::string> LookupDriveName(const Uuid& drive_id) = 0;
};

// The write-once settings of those shared drives among the ids that have them.
class DriveWormLookup {
 public:
  virtual ~DriveWormLookup() = default;
  [[nodiscard]] virtual pellix::Result<std::map<Uuid, model::WormDriveConfig>> LookupDriveWorm(
      const pellix::Context& ctx, const std::vector<Uuid>& drive_ids) = 0;
};

// A walked path: a folder gives its own tree and no node; anything else the tree of its
// parent folder and its node in that tree.
struct WalkResult {
  TreePtr tree;
  const TreeNode* node = nullptr;  // points into *tree
};

// Where a chain of links ends: the node (absent when none was given) and its path.
struct ResolvedLeaf {
  std::optional<TreeNode> node;
  std::string path;
};

// The first child of that name, byte for byte, else the first whose name in NFC equals
// it; null when none.
[[nodiscard]] const TreeNode* FindChild(const Tree& tree, std::string_view name);

// The node that stands for a folder reached by its path: named after the path's last
// element, type "dir", with the mode, owner, group, modification and birth times of the
// folder tree's own metadata; no subtree reference, size or item count.
[[nodiscard]] TreeNode FolderNodeOf(std::string_view path, const Tree& tree);

// 512 bytes plus 256 per node; 512 for an absent tree.
[[nodiscard]] std::int64_t WeighTree(const TreePtr& tree);

class BrowseService final : public BrowseCacheInvalidator, public VersionIDAllocator {
 public:
  // The limits of the snapshot folder reads, the link resolution and the resumption.
  static constexpr int kParallelLoads = 8;
  static constexpr int kMaxSymlinkHops = 16;
  static constexpr std::int64_t kResumeProgressBytes = 1 << 20;
  static constexpr int kMaxStalledResumes = 10;

  [[nodiscard]] static pellix::Result<std::shared_ptr<BrowseService>> New(
      std::shared_ptr<xqs::CloudStorage> cloud, BrowseConfig config, pellix::logger::LoggerPtr logger,
      std::shared_ptr<DriveLookup> drive_lookup, std::shared_ptr<DriveWormLookup> worm_lookup,
      std::shared_ptr<UserDisplayNameLookup> user_names);

  // ---- catalogue ----
  // The task's restorable snapshots, highest version first (equal versions in listing
  // order); snapshots that fail to load are logged and left out.
  [[nodiscard]] pellix::Result<SummariesPtr> ListSnapshots(const pellix::Context& ctx, const Uuid& task_id);
  // A stale or absent snapshot is kErrSnapshotNotFound.
  [[nodiscard]] pellix::Result<SnapshotPtr> GetSnapshot(const pellix::Context& ctx, const Uuid& task_id,
                                                        const Uuid& snapshot_id);
  // One more than the highest listed version; 1 when none is listed.
  [[nodiscard]] pellix::Result<std::uint64_t> NextVersionID(const pellix::Context& ctx, const Uuid& task_id) override;
  // Whether any task folder in the cloud has a restorable snapshot.
  [[nodiscard]] pellix::Result<bool> HasAnyRestorableData(const pellix::Context& ctx);
  // Every snapshot of the task classified, read past the list cache.
  [[nodiscard]] VersionScanOutcome ScanVersions(const pellix::Context& ctx, const Uuid& task_id);
  void InvalidateSnapshotList(const Uuid& task_id) override;
  void InvalidateSnapshot(const Uuid& task_id, const Uuid& snapshot_id) override;
  // Writes the stale marker, then drops the snapshot and the task's list from the
  // caches; a failed write leaves the caches alone.
  [[nodiscard]] pellix::Status MarkSnapshotStale(const pellix::Context& ctx, const Uuid& task_id,
                                                 const Uuid& snapshot_id, std::string_view reason,
                                                 std::string_view source);

  // ---- navigation ----
  // A drive's display label: a personal drive's owner name, else the drive's current
  // local name, else the name stored in the snapshot.
  [[nodiscard]] std::string DriveLabel(const DriveEntry& entry) { return ResolveDriveLabel(entry); }
  [[nodiscard]] pellix::Result<std::vector<DriveSummary>> ListDrives(const pellix::Context& ctx, const Uuid& task_id,
                                                                     const Uuid& snapshot_id);
  // Links are never followed on the way; a link as the last segment gives its node.
  [[nodiscard]] pellix::Result<WalkResult> WalkPath(const pellix::Context& ctx, const Snapshot& snapshot,
                                                    std::string_view path, const Uuid& task_id,
                                                    const Uuid& drive_id);
  [[nodiscard]] pellix::Result<TreePtr> GetTree(const pellix::Context& ctx, std::string_view sha_hex,
                                                const Uuid& task_id);
  [[nodiscard]] pellix::Result<ReachPtr> GetReachEntries(const pellix::Context& ctx, std::string_view reach_ref,
                                                         const Uuid& task_id, const Uuid& snapshot_id,
                                                         const Uuid& drive_id);
  // The object store this service reads.
  [[nodiscard]] const std::shared_ptr<xqs::CloudStorage>& Cloud() const { return cloud_; }
  // Follows relative links inside the drive (16 hops at most, no cycles, no absolute
  // targets); a link to a folder gives a folder node made from the folder's own
  // metadata. A node that is absent or no link comes back unchanged with `path`.
  [[nodiscard]] pellix::Result<ResolvedLeaf> ResolveSymlinkLeaf(const pellix::Context& ctx, const Snapshot& snapshot,
                                                                std::string_view path, const TreeNode* node,
                                                                const Uuid& task_id, const Uuid& drive_id);

  // ---- listing ----
  // One page of a folder's children, filtered and sorted; invalid query values wrap
  // kErrInvalidScope, a non-folder is kErrItemNotFound.
  [[nodiscard]] pellix::Result<FolderPage> GetFolder(const pellix::Context& ctx, const ItemID& id,
                                                     const FolderQuery& query, const Uuid& task_id,
                                                     const Uuid& snapshot_id);
  // The details of a drive root, folder, file or link (a link is not followed).
  [[nodiscard]] pellix::Result<FileInfo> GetItem(const pellix::Context& ctx, const ItemID& id, const Uuid& task_id,
                                                 const Uuid& snapshot_id);

  // ---- file content ----
  // Answers `r` with a file's bytes (a link is followed inside the drive): the whole
  // file, or the byte ranges a "Range" header asks for, both read in one pass over the
  // whole object checked against its content hash, the last block held back until the
  // hash has passed (a failing object never arrives whole; a range of it is never
  // answered whole). Errors up to the existence of the content object leave `w`
  // untouched; a hash mismatch is reported after what was sent, the caller cuts the
  // connection.
  [[nodiscard]] pellix::Status ServeFileContent(const pellix::Context& ctx, const ItemID& id,
                                                pellix::http::ResponseWriter& w, const pellix::http::Request& r,
                                                const Uuid& task_id, const Uuid& snapshot_id);

  // ---- scope expansion ----
  // Streams the items of the selection to the callback. A whole task takes the drives
  // whose backup was "successful"; listed drives and items are taken as given. A
  // callback error ends the expansion, except kErrSkipItem, which abandons the current
  // top-level item only.
  [[nodiscard]] pellix::Status ExpandScope(const pellix::Context& ctx, const Snapshot& snapshot, const Scope& scope,
                                           const ScopeOptions& options, const ScopeCallback& callback,
                                           const Uuid& task_id);

  // ---- object bodies ----
  // The whole object into `dst`, each byte once and in order; a stream that breaks after
  // bytes reached `dst` goes on from the first missing byte.
  [[nodiscard]] pellix::Status DownloadObjectResumable(const pellix::Context& ctx, std::string_view key,
                                                       const ByteSink& dst);
  // The bytes from offset to offset + length; a length of 0 or less asks nothing.
  [[nodiscard]] pellix::Status DownloadResumable(const pellix::Context& ctx, std::string_view key,
                                                 std::int64_t offset, std::int64_t length, const ByteSink& dst);

  // Places a tree in the tree cache as if read under that hash (tests: shapes that
  // content addressing cannot produce, such as a tree naming its own hash).
  void PutTreeForTesting(std::string_view sha_hex, const Uuid& task_id, TreePtr tree);

  // Cache sizes (tests and diagnostics).
  [[nodiscard]] std::size_t CachedTrees() const { return tree_cache_->Len(); }
  [[nodiscard]] std::size_t CachedSnapshots() const { return snapshot_cache_->Len(); }

 private:
  BrowseService() = default;

  pellix::Result<std::vector<Uuid>> ListSnapshotIDs(const pellix::Context& ctx, const Uuid& task_id);
  pellix::Result<SummariesPtr> FetchSummaries(const pellix::Context& ctx, const Uuid& task_id);
  pellix::Result<Snapshot> FetchSnapshot(const pellix::Context& ctx, const Uuid& task_id, const Uuid& snapshot_id);
  std::vector<DriveEntry> ListDriveEntries(const pellix::Context& ctx, const Uuid& task_id, const Uuid& snapshot_id,
                                           std::optional<pellix::Error>& err);
  pellix::Result<TreePtr> FetchTree(const pellix::Context& ctx, const std::string& sha, const Uuid& task_id);
  std::optional<std::map<Uuid, model::WormDriveConfig>> ResolveDriveWorm(const pellix::Context& ctx,
                                                                         const Snapshot& snapshot);
  std::string ResolveDriveLabel(const DriveEntry& entry);
  pellix::Status ServeFull(const pellix::Context& ctx, pellix::http::ResponseWriter& w, const std::string& key,
                           std::int64_t size, std::string_view sha_hex);
  pellix::Status ServeRanges(const pellix::Context& ctx, pellix::http::ResponseWriter& w,
                             const pellix::http::Request& r, const std::string& key, std::int64_t size,
                             std::string_view sha_hex);
  pellix::Status ExpandOneItem(const pellix::Context& ctx, const Snapshot& snapshot, const ItemID& id,
                               const ScopeOptions& options, const ScopeCallback& callback, const Uuid& task_id);
  pellix::Status WalkSubtree(const pellix::Context& ctx, const Uuid& drive_id, TreePtr tree, const std::string& path,
                             const ScopeOptions& options, const ScopeCallback& callback, const Uuid& task_id);
  pellix::Status YieldAncestorDirs(const pellix::Context& ctx, const Snapshot& snapshot, const Uuid& drive_id,
                                   const std::string& path, const ScopeCallback& callback, const Uuid& task_id);

  std::shared_ptr<xqs::CloudStorage> cloud_;
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<DriveLookup> drive_lookup_;
  std::shared_ptr<DriveWormLookup> worm_lookup_;
  std::shared_ptr<UserDisplayNameLookup> user_names_;
  std::unique_ptr<pellix::cache::ExpiringLRU<SummariesPtr>> snapshot_list_cache_;
  pellix::thread::SingleFlight<std::string, pellix::Result<SummariesPtr>> snapshot_list_sf_;
  std::unique_ptr<Cache<SnapshotPtr>> snapshot_cache_;
  std::unique_ptr<Cache<TreePtr>> tree_cache_;
  std::unique_ptr<Cache<ReachPtr>> reach_cache_;
};

// The daemon's drive resolver as the drive-name lookup of the browse side.
class ResolverDriveLookup final : public DriveLookup {
 public:
  explicit ResolverDriveLookup(std::shared_ptr<DrivesResolver> resolver) : resolver_(std::move(resolver)) {}
  std::optional<std::string> LookupDriveName(const Uuid& drive_id) override;

 private:
  std::shared_ptr<DrivesResolver> resolver_;
};

// "attachment; filename*=utf-8''" and the name escaped as a URL path segment (ASCII
// letters, digits and "-._~:@&=+$" stay, every other byte becomes %XX).
[[nodiscard]] std::string AttachmentDisposition(std::string_view name);

}  // namespace tavix::xqsbackup
