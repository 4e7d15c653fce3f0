// A selection from one cloud snapshot (the whole task, some drives, or some items picked
// while browsing) and what its expansion hands to the caller: every file, and on request
// every folder and link, it covers, one at a time, in a fixed order (folders before their
// contents, children in stored order, one top-level selection after the other).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/xqsbackup/ids.h"
#include "internal/xqsbackup/layout.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

inline constexpr pellix::Sentinel kErrInvalidScope{"xqsbackup: scope must set exactly one of task/drives/items",
                                               pellix::Kind::kInvalid};
// Returned by an expansion callback to abandon the rest of the current top-level item
// while the expansion goes on with the next.
inline constexpr pellix::Sentinel kErrSkipItem{"xqsbackup: skip item"};

// Exactly one of the three is set.
struct Scope {
  bool task = false;
  std::vector<model::Uuid> drives;
  std::vector<ItemID> item_ids;
};

// Required: none (the arguments of one call).
struct ScopeOptions {
  bool include_dirs = false;
  bool include_symlinks = false;
  // Called with the id of each top-level item once it is expanded or abandoned.
  std::function<void(const ItemID&)> on_item_done;
};

struct ScopeItem {
  model::Uuid drive_id{};
  std::string path;  // in the drive
  // The node of the item's tree (shared with the tree cache), or a folder node made from
  // a folder's own metadata for selected and ancestor folders. Read-only.
  std::shared_ptr<const TreeNode> node;
};

using ScopeCallback = std::function<pellix::Status(const ScopeItem& item)>;

}  // namespace tavix::xqsbackup
