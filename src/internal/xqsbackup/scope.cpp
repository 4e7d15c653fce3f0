// Expanding a selection into the items it covers, tree by tree as they are read, without
// collecting anything: memory stays bounded by the trees on the current descent path.
#include "internal/xqsbackup/scope.h"

#include <set>

#include <fmt/format.h>

#include "internal/xqsbackup/browse.h"
#include "pellix/strconv/strconv.h"

namespace tavix::xqsbackup {

namespace {

using pellix::strconv::Quote;

// A selected or ancestor folder also carries the size its tree records.
std::shared_ptr<const TreeNode> FolderNode(std::string_view path, const Tree& tree) {
  // The result is a node of its own, so holding it does not keep the tree in memory, unlike a node
  // from Shared.
  auto n = std::make_shared<TreeNode>(FolderNodeOf(path, tree));
  n->size = tree.self.size;
  return n;
}

// A node of a cached tree, kept alive by the tree.
std::shared_ptr<const TreeNode> Shared(const TreePtr& tree, const TreeNode& node) {
  // Aliasing constructor: the pointer is to the node but the reference count is the tree's, so
  // nothing is copied and a caller that keeps one node keeps its whole tree.
  return std::shared_ptr<const TreeNode>(tree, &node);
}

// The root needs its own case because it already ends in a slash: "/" and "a" give "/a", while
// "/a" and "b" give "/a/b".
std::string ChildPath(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// A stored name that would make the child's path leave its folder or alias another.
bool UnsafeName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

pellix::Error Integrity(std::string detail) {
  return pellix::Error(kErrBlobIntegrity, fmt::format("{}: {}", kErrBlobIntegrity.text(), detail));
}

}  // namespace

pellix::Status BrowseService::ExpandScope(const pellix::Context& ctx, const Snapshot& snapshot, const Scope& scope,
                                          const ScopeOptions& options, const ScopeCallback& callback,
                                          const Uuid& task_id) {
  // A list counts once however many entries it has, and an empty list counts as not set.
  const int set = (scope.task ? 1 : 0) + (scope.drives.empty() ? 0 : 1) + (scope.item_ids.empty() ? 0 : 1);
  if (set != 1) {
    return pellix::Fail(pellix::Error(kErrInvalidScope, fmt::format("{} (got {} set)", kErrInvalidScope.text(), set)));
  }
  std::vector<ItemID> top;
  if (scope.task) {
    if (snapshot.drives) {
      for (const auto& d : *snapshot.drives) {
        // This filter applies only to a whole task. Drives named in the scope skip it, so one
        // without data ends the expansion with an error.
        if (!d.root_tree_id.empty() && d.status == kDriveStatusSuccessful) top.push_back(RootID(d.drive_id));
      }
    }
  } else if (!scope.drives.empty()) {
    for (const auto& d : scope.drives) top.push_back(RootID(d));
  } else {
    top = scope.item_ids;
  }
  // Overlapping selections are not merged: a file picked by itself and again through its folder is
  // yielded twice.
  for (const auto& id : top) {
    auto st = ExpandOneItem(ctx, snapshot, id, options, callback, task_id);
    // A skip stops here and is not reported to the caller; items already yielded for this
    // selection are not taken back.
    if (!st && !pellix::Is(st.error(), kErrSkipItem)) return st;
    // Also reached after a skip or when nothing was yielded, so it does not mean that the whole
    // item was delivered.
    if (options.on_item_done) options.on_item_done(id);
  }
  return pellix::Ok();
}

pellix::Status BrowseService::ExpandOneItem(const pellix::Context& ctx, const Snapshot& snapshot, const ItemID& id,
                                            const ScopeOptions& options, const ScopeCallback& callback,
                                            const Uuid& task_id) {
  auto decoded = DecodeItemID(id);
  if (!decoded) return pellix::Fail(pellix::Wrap(decoded.error(), "decode item id"));
  PX_ASSIGN_OR_RETURN(WalkResult walked, WalkPath(ctx, snapshot, decoded->path, task_id, decoded->drive_id));
  if (walked.node != nullptr) {
    // Checked before the ancestors are yielded, so a link that is left out does not bring its
    // folders either.
    if (walked.node->type == kNodeTypeSymlink && !options.include_symlinks) return pellix::Ok();
    // Done afresh for each selected item: two files picked from one folder yield that folder
    // twice.
    if (options.include_dirs) PX_TRY(YieldAncestorDirs(ctx, snapshot, decoded->drive_id, decoded->path, callback, task_id));
    return callback(ScopeItem{decoded->drive_id, decoded->path, Shared(walked.tree, *walked.node)});
  }
  if (options.include_dirs && decoded->path != "/") {
    PX_TRY(callback(ScopeItem{decoded->drive_id, decoded->path, FolderNode(decoded->path, *walked.tree)}));
  }
  // The tree is moved away here, so FolderNode above has to read it first.
  return WalkSubtree(ctx, decoded->drive_id, std::move(walked.tree), decoded->path, options, callback, task_id);
}

pellix::Status BrowseService::WalkSubtree(const pellix::Context& ctx, const Uuid& drive_id, TreePtr tree,
                                          const std::string& path, const ScopeOptions& options,
                                          const ScopeCallback& callback, const Uuid& task_id) {
  // Depth first with an explicit stack, so that a deeply nested tree cannot exhaust the
  // thread's stack; the hashes of the trees on the stack detect cycles.
  struct Frame {
    TreePtr tree;
    std::string path;
    std::string sha;  // empty for the starting tree
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Holds only trees still open on the current path. A hash is erased when its frame is popped, so
  // siblings may share a subtree.
  std::set<std::string> on_path;
  // The starting tree's hash is not recorded, so a loop back to it is entered once and refused the
  // second time.
  stack.push_back(Frame{std::move(tree), path, {}, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.tree->nodes.size()) {
      if (!top.sha.empty()) on_path.erase(top.sha);
      stack.pop_back();
      continue;
    }
    const TreePtr owner = top.tree;
    // The index moves on before the child is handled, so this frame resumes with the next sibling
    // once the child's subtree is finished.
    const TreeNode& child = owner->nodes[top.next++];
    const std::string dir = top.path;  // `top` may move when a frame is pushed
    if (UnsafeName(child.name)) {
      return pellix::Fail(Integrity(fmt::format("invalid name {} in {}", Quote(child.name), Quote(dir))));
    }
    const std::string child_path = ChildPath(dir, child.name);
    // A child whose type is none of the three handled here is passed over without an error.
    if (child.type == kNodeTypeFile) {
      PX_TRY(callback(ScopeItem{drive_id, child_path, Shared(owner, child)}));
    } else if (child.type == kNodeTypeSymlink) {
      if (options.include_symlinks) PX_TRY(callback(ScopeItem{drive_id, child_path, Shared(owner, child)}));
    } else if (child.type == kNodeTypeDir) {
      // The folder is yielded before its reference is checked and its tree read, so the callback
      // may have seen a folder whose expansion then fails.
      if (options.include_dirs) PX_TRY(callback(ScopeItem{drive_id, child_path, Shared(owner, child)}));
      if (child.subtree.empty()) {
        return pellix::Fail(Integrity(fmt::format("dir {} missing subtree ref", Quote(child_path))));
      }
      PX_ASSIGN_OR_RETURN(std::string sha, DecodeShaRef(child.subtree));
      if (on_path.contains(sha)) {
        return pellix::Fail(
            Integrity(fmt::format("tree cycle detected at {} sha={}", Quote(child_path), sha)));
      }
      PX_ASSIGN_OR_RETURN(TreePtr sub, GetTree(ctx, sha, task_id));
      // Must come before the push, which moves the hash into the frame.
      on_path.insert(sha);
      stack.push_back(Frame{std::move(sub), child_path, std::move(sha), 0});
    }
  }
  return pellix::Ok();
}

pellix::Status BrowseService::YieldAncestorDirs(const pellix::Context& ctx, const Snapshot& snapshot,
                                                const Uuid& drive_id, const std::string& path,
                                                const ScopeCallback& callback, const Uuid& task_id) {
  // Starting at 1 passes the leading slash: "/a/b/c.txt" gives "/a" and "/a/b", and "/top.txt"
  // gives nothing.
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string ancestor = path.substr(0, pos);
    auto walked = WalkPath(ctx, snapshot, ancestor, task_id, drive_id);
    if (!walked) return pellix::Fail(pellix::Wrapf(walked.error(), "ancestor dir {}", Quote(ancestor)));
    PX_TRY(callback(ScopeItem{drive_id, ancestor, FolderNode(ancestor, *walked->tree)}));
  }
  return pellix::Ok();
}

}  // namespace tavix::xqsbackup
