// Walking a snapshot's drive trees: the drive list, path walks, tree and reach list reads
// through the caches, and the resolution of links inside one drive.
#include <set>

#include <fmt/format.h>

#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/verified.h"
#include "pellix/strconv/strconv.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

using pellix::strconv::Quote;

// The message reads as the sentinel's text, a colon and the detail, and the error still carries
// the sentinel, so callers can branch with pellix::Is whatever the detail says.
pellix::Error Sentinelf(const pellix::Sentinel& s, std::string detail) {
  return pellix::Error(s, fmt::format("{}: {}", s.text(), detail));
}

// The result points into the snapshot's own drive list and lives no longer than it. A missing list
// and an unknown id both give null; with duplicate ids the first entry wins.
const DriveEntry* FindDrive(const Snapshot& snapshot, const Uuid& drive_id) {
  if (!snapshot.drives) return nullptr;
  for (const auto& d : *snapshot.drives) {
    if (d.drive_id == drive_id) return &d;
  }
  return nullptr;
}

// The folder of a path ("/" for "/x" and for "/").
std::string_view ParentOf(std::string_view path) {
  // Position 0 needs its own case: for "/x" the substring before the slash would be empty, not
  // "/". For "/docs/up" the result is "/docs".
  const auto pos = path.rfind('/');
  if (pos == 0 || pos == std::string_view::npos) return "/";
  return path.substr(0, pos);
}

// "/docs" gives "docs", while "/" gives an empty name, so a node built for the drive root has no
// name.
std::string_view BaseOf(std::string_view path) {
  const auto pos = path.rfind('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// A lexical join of a relative target to a folder: "." steps vanish, ".." steps go up
// and stop at the root.
std::string JoinRelative(std::string_view dir, std::string_view target) {
  // The parts are views into dir and target; nothing is copied until they are joined into out.
  std::vector<std::string_view> parts;
  // Both calls work on the same parts, which lets ".." in the target remove segments that came
  // from the folder. "/docs" with "../top.txt" goes from [docs] to [] to [top.txt], giving
  // "/top.txt".
  auto push = [&](std::string_view text) {
    while (!text.empty()) {
      const auto pos = text.find('/');
      const std::string_view seg = text.substr(0, pos);
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        // Empty segments, from a leading or doubled slash, are dropped along with ".", so the
        // joined path has single slashes.
        parts.push_back(seg);
      }
      if (pos == std::string_view::npos) break;
      text.remove_prefix(pos + 1);
    }
  };
  push(dir);
  push(target);
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out.append(p);
  }
  // When every step cancels out, as for ".." from "/docs", the loop has written nothing and the
  // root is meant.
  return out.empty() ? std::string("/") : out;
}

}  // namespace

// WalkPath returns a folder as a tree without a node, so a node is put together here from the path
// and the tree's own metadata. The subtree reference is left unset, as the tree does not say its
// own hash.
TreeNode FolderNodeOf(std::string_view path, const Tree& tree) {
  TreeNode n;
  n.name = std::string(BaseOf(path));
  n.type = std::string(kNodeTypeDir);
  n.mode = tree.self.mode;
  n.uid = tree.self.uid;
  n.gid = tree.self.gid;
  n.mtime = tree.self.mtime;
  n.btime = tree.self.btime;
  return n;
}

// The result points into tree.nodes, so the caller must keep the tree alive while using it.
const TreeNode* FindChild(const Tree& tree, std::string_view name) {
  for (const auto& n : tree.nodes) {
    if (n.name == name) return &n;
  }
  // The second pass catches names stored in decomposed form. It runs after the exact pass so that
  // a byte-for-byte match wins over one that is equal only after normalization.
  for (const auto& n : tree.nodes) {
    if (NormalizeNFC(n.name) == name) return &n;
  }
  return nullptr;
}

// Rows keep the order of the snapshot's drive list. Failing to get the snapshot fails the call;
// names and write-once settings that can't be found merely leave a row with less in it.
pellix::Result<std::vector<DriveSummary>> BrowseService::ListDrives(const pellix::Context& ctx, const Uuid& task_id,
                                                                    const Uuid& snapshot_id) {
  PX_ASSIGN_OR_RETURN(SnapshotPtr snapshot, GetSnapshot(ctx, task_id, snapshot_id));
  std::optional<Time> backup_time;
  // A snapshot still in flight has no completion time to show, so its rows carry no backup time.
  if (!snapshot->IsInFlight()) backup_time = snapshot->completed_at;
  // Asked once for the whole snapshot, not once per row.
  const auto worm = ResolveDriveWorm(ctx, *snapshot);
  std::vector<DriveSummary> out;
  if (!snapshot->drives) return out;
  for (const auto& d : *snapshot->drives) {
    DriveSummary row;
    row.drive_id = d.drive_id;
    row.drive_name = ResolveDriveLabel(d);
    row.drive_type = d.drive_type;
    // A drive still marked in progress is shown as failed; other statuses pass through unchanged.
    row.status = d.status == kDriveStatusInProgress ? std::string(kDriveStatusFailed) : d.status;
    row.backup_time = backup_time;
    row.root_folder_id = RootID(d.drive_id);
    row.size = d.total_size;
    row.file_count = d.item_count;
    // Restoring needs a drive that the lookup still knows and a stored root tree. The null check
    // comes first because the lookup is optional.
    row.restorable = drive_lookup_ && drive_lookup_->LookupDriveName(d.drive_id).has_value() && !d.root_tree_id.empty();
    if (worm) {
      if (auto it = worm->find(d.drive_id); it != worm->end()) row.worm = it->second;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// No lookup, no drive list, no shared drives and a failed lookup all come back as nullopt, which
// ListDrives takes as "leave the worm field out".
std::optional<std::map<Uuid, model::WormDriveConfig>> BrowseService::ResolveDriveWorm(const pellix::Context& ctx,
                                                                                     const Snapshot& snapshot) {
  if (!worm_lookup_ || !snapshot.drives) return std::nullopt;
  std::vector<Uuid> shared;
  for (const auto& d : *snapshot.drives) {
    if (d.drive_type == kDriveTypeShared) shared.push_back(d.drive_id);
  }
  if (shared.empty()) return std::nullopt;
  auto got = worm_lookup_->LookupDriveWorm(ctx, shared);
  if (!got) {
    // The settings are an extra: the failure is logged and dropped so that the drive list itself
    // still loads.
    logger_->Warn("resolve drive worm config, omitting worm field: error={}", got.error().message());
    return std::nullopt;
  }
  return std::move(*got);
}

// Tries the owner's display name for personal drives, then the drive lookup, then the name stored
// in the snapshot. A nil owner id skips the first step, and a name not found falls through to the
// next.
std::string BrowseService::ResolveDriveLabel(const DriveEntry& entry) {
  if (entry.drive_type == kDriveTypePersonal && entry.owner_user_id != tvorm::kNilUuid && user_names_) {
    if (auto name = user_names_->DisplayName(entry.owner_user_id)) return *name;
  }
  if (drive_lookup_) {
    if (auto name = drive_lookup_->LookupDriveName(entry.drive_id)) return *name;
  }
  return entry.drive_name;
}

// A folder comes back as its own tree with a null node. Anything else comes back as its parent's
// tree with a node pointing into it, so the node is valid only while that tree is held.
pellix::Result<WalkResult> BrowseService::WalkPath(const pellix::Context& ctx, const Snapshot& snapshot,
                                                   std::string_view path, const Uuid& task_id,
                                                   const Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(const std::string canonical, CanonicalPath(path));
  const DriveEntry* drive = FindDrive(snapshot, drive_id);
  if (drive == nullptr) {
    return pellix::Fail(Sentinelf(kErrDriveNotPresent, fmt::format("drive_id={}", tvorm::ToString(drive_id))));
  }
  // An empty reference means the drive is listed but has no data, which callers can tell from a
  // drive that isn't listed at all.
  if (drive->root_tree_id.empty()) {
    return pellix::Fail(Sentinelf(kErrDriveFailed, fmt::format("drive_id={} status={}", tvorm::ToString(drive_id),
                                                               drive->status)));
  }
  auto root_sha = DecodeShaRef(drive->root_tree_id);
  if (!root_sha) {
    return pellix::Fail(
        pellix::Wrapf(root_sha.error(), "decode root_tree_id for drive {}", tvorm::ToString(drive_id)));
  }
  auto root = GetTree(ctx, *root_sha, task_id);
  if (!root) return pellix::Fail(pellix::Wrapf(root.error(), "fetch root tree for drive {}", tvorm::ToString(drive_id)));
  // The loop below expects at least one segment, so the root has to return here.
  if (canonical == "/") return WalkResult{std::move(*root), nullptr};

  TreePtr current = std::move(*root);
  // A view into canonical without its leading slash. "/docs/sub/deep.txt" yields docs, sub and
  // deep.txt, reading three trees: the root, docs and sub.
  std::string_view rest = std::string_view(canonical).substr(1);
  while (true) {
    const auto pos = rest.find('/');
    const bool last = pos == std::string_view::npos;
    const std::string_view segment = rest.substr(0, pos);
    const TreeNode* child = FindChild(*current, segment);
    if (child == nullptr) return pellix::Fail(Sentinelf(kErrItemNotFound, Quote(canonical)));
    // Links are not followed here: one is a valid last segment, but in the middle of a path it
    // fails just as a file does.
    if (child->type != kNodeTypeDir) {
      // Moving the shared pointer leaves the tree where it is, so child still points into it.
      if (last) return WalkResult{std::move(current), child};
      return pellix::Fail(Sentinelf(kErrItemNotFound, fmt::format("{} is not a folder", Quote(canonical))));
    }
    // Checked before decoding, so that a missing reference is reported as an integrity failure and
    // not as a malformed hash.
    if (child->subtree.empty()) {
      if (last) return pellix::Fail(Sentinelf(kErrBlobIntegrity, fmt::format("dir {} missing subtree ref", Quote(canonical))));
      return pellix::Fail(
          Sentinelf(kErrBlobIntegrity, fmt::format("dir segment missing subtree ref at {}", Quote(canonical))));
    }
    auto sha = DecodeShaRef(child->subtree);
    if (!sha) {
      return pellix::Fail(pellix::Wrap(sha.error(), fmt::format("decode subtree {} {}", last ? "for" : "at",
                                                                 Quote(canonical))));
    }
    auto next = GetTree(ctx, *sha, task_id);
    if (!next) {
      return pellix::Fail(pellix::Wrap(next.error(), fmt::format("fetch subtree {} {}", last ? "for" : "at",
                                                                  Quote(canonical))));
    }
    if (last) return WalkResult{std::move(*next), nullptr};
    // This may free the previous tree, so child must not be used past this point; the next round
    // looks up a new one.
    current = std::move(*next);
    rest.remove_prefix(pos + 1);
  }
}

// Entries are keyed by task and hash, so snapshots of one task share the trees they have in
// common, while tasks do not share entries.
pellix::Result<TreePtr> BrowseService::GetTree(const pellix::Context& ctx, std::string_view sha_hex,
                                               const Uuid& task_id) {
  const std::string sha(sha_hex);
  return tree_cache_->Get(ctx, tvorm::ToString(task_id) + "/" + sha,
                          [&](const pellix::Context& c) { return FetchTree(c, sha, task_id); });
}

// The key must be built exactly as in GetTree, or the planted tree is not found. Download and hash
// check are bypassed.
void BrowseService::PutTreeForTesting(std::string_view sha_hex, const Uuid& task_id, TreePtr tree) {
  tree_cache_->Backend().Add(tvorm::ToString(task_id) + "/" + std::string(sha_hex), std::move(tree));
}

pellix::Result<TreePtr> BrowseService::FetchTree(const pellix::Context& ctx, const std::string& sha,
                                                 const Uuid& task_id) {
  auto key = TreeKey(sha, task_id);
  if (!key) return pellix::Fail(pellix::Wrap(key.error(), "build tree key"));
  auto body = StatAndDownloadVerified(ctx, *cloud_, *key, kTreeCap, sha);
  if (!body) {
    // Wrapping keeps both sentinels: callers can match the folder error or the underlying blob
    // error.
    if (pellix::Is(body.error(), kErrBlobTooLarge)) {
      return pellix::Fail(pellix::Wrap(body.error(), kErrFolderTooLarge, std::string(kErrFolderTooLarge.text())));
    }
    return pellix::Fail(body.error());
  }
  auto tree = ParseTree(*body);
  if (!tree) return pellix::Fail(pellix::Wrapf(tree.error(), "parse tree {}", *key));
  // The tree is const because the cache hands the same object to many readers.
  return TreePtr(std::make_shared<const Tree>(std::move(*tree)));
}

pellix::Result<ReachPtr> BrowseService::GetReachEntries(const pellix::Context& ctx, std::string_view reach_ref,
                                                        const Uuid& task_id, const Uuid& snapshot_id,
                                                        const Uuid& drive_id) {
  // Decoded ahead of the cache lookup, so a malformed reference fails without a download.
  auto sha = DecodeShaRef(reach_ref);
  if (!sha) return pellix::Fail(pellix::Wrap(sha.error(), "decode reach sha"));
  return reach_cache_->Get(
      ctx, ReachCacheKey(*sha, task_id, snapshot_id), [&](const pellix::Context& c) -> pellix::Result<ReachPtr> {
        const std::string key = SnapshotDriveReachKey(task_id, snapshot_id, drive_id);
        // A large drive's list outgrows the metadata cap: it has a cap of its own and is
        // decoded as it arrives.
        ReachDecoder decoder;
        // Pieces reach the decoder before the whole hash is known, so its result is not used until
        // the stream succeeds. The second callback clears what an abandoned attempt has fed.
        auto streamed = StatAndStreamVerified(
            c, *cloud_, key, kReachObjectCap, *sha, [&](std::string_view piece) { return decoder.Feed(piece); },
            [&] { decoder.Reset(); });
        if (!streamed) {
          // These errors already say what went wrong and pass unchanged; others gain the object's
          // key.
          if (pellix::Is(streamed.error(), kErrItemNotFound) || pellix::Is(streamed.error(), kErrBlobIntegrity) ||
              pellix::Is(streamed.error(), kErrBlobTooLarge)) {
            return pellix::Fail(std::move(streamed).error());
          }
          return pellix::Fail(pellix::Wrapf(streamed.error(), "decode reach {}", key));
        }
        // A list that ends early shows up here, since Feed can't know that no more is coming.
        auto entries = decoder.Finish();
        if (!entries) return pellix::Fail(pellix::Wrapf(entries.error(), "decode reach {}", key));
        return ReachPtr(std::make_shared<const ReachList>(std::move(*entries)));
      });
}

// Each target is read from the folder of the link that holds it. The node returned is a copy, so
// it outlives the trees walked on the way; a null node gives an empty result.
pellix::Result<ResolvedLeaf> BrowseService::ResolveSymlinkLeaf(const pellix::Context& ctx, const Snapshot& snapshot,
                                                               std::string_view path, const TreeNode* node,
                                                               const Uuid& task_id, const Uuid& drive_id) {
  if (node == nullptr) return ResolvedLeaf{std::nullopt, std::string(path)};
  if (node->type != kNodeTypeSymlink) return ResolvedLeaf{*node, std::string(path)};
  // Starting with the first path lets a chain that returns to its start count as a cycle.
  std::set<std::string> visited{std::string(path)};
  TreeNode current = *node;
  std::string current_path(path);
  int hops = 0;
  while (true) {
    if (current.type != kNodeTypeSymlink) return ResolvedLeaf{std::move(current), std::move(current_path)};
    // Tested before following, so a chain may use the full number of hops and fails only if it
    // then stands on another link.
    if (hops >= kMaxSymlinkHops) {
      return pellix::Fail(Sentinelf(kErrItemNotFound, fmt::format("symlink chain exceeds {} hops at {}",
                                                                  kMaxSymlinkHops, Quote(current_path))));
    }
    if (current.target.empty()) {
      return pellix::Fail(Sentinelf(kErrItemNotFound, fmt::format("symlink {} has empty target", Quote(current_path))));
    }
    if (current.target.front() == '/') {
      return pellix::Fail(Sentinelf(kErrItemNotFound, fmt::format("symlink {} absolute target {} is outside backup scope",
                                                                  Quote(current_path), Quote(current.target))));
    }
    // The join comes first because CanonicalPath refuses ".." segments. It can still refuse the
    // result, for instance over a NUL byte in the target.
    auto next_path = CanonicalPath(JoinRelative(ParentOf(current_path), current.target));
    if (!next_path) {
      return pellix::Fail(Sentinelf(kErrItemNotFound, fmt::format("symlink {} target {} invalid: {}", Quote(current_path),
                                                                  Quote(current.target), next_path.error().message())));
    }
    // Canonical paths are compared, so different spellings of one place count as the same visit.
    if (!visited.insert(*next_path).second) {
      return pellix::Fail(Sentinelf(kErrItemNotFound, fmt::format("symlink cycle at {}", Quote(*next_path))));
    }
    PX_ASSIGN_OR_RETURN(WalkResult walked, WalkPath(ctx, snapshot, *next_path, task_id, drive_id));
    ++hops;
    if (walked.node == nullptr) return ResolvedLeaf{FolderNodeOf(*next_path, *walked.tree), *next_path};
    // Copied because the node belongs to a tree held by walked, which goes away at the end of this
    // round.
    current = *walked.node;
    current_path = std::move(*next_path);
  }
}

}  // namespace tavix::xqsbackup
