// What a caller may read of one shared drive whose advanced ACLs decide, for one request
// (and the archive it may build): the seam the legacy routes ask, filled by the wiring
// over the ACL service (api::archives::NewServiceACLReads).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::api {

struct DriveReads {
  // Nothing when the caller may take the item (a rooted in-drive path) with every bit of
  // `mask`, which also needs traverse on every folder above it; otherwise the refusal,
  // answered with SendACLError.
  std::function<pellix::Status(const std::string& path, std::uint32_t mask)> require;
  // A walk's pruning: the children of a folder the caller may read (by name), and
  // whether a folder may be entered (list and traverse on it).
  std::function<std::optional<std::set<std::string>>(const std::string& folder, const std::vector<std::string>& names)>
      filter;
  std::function<bool(const std::string& folder)> traversable;
};

// The caller's reads of a shared drive (by id); nullopt where the drive's roles decide
// (not ACL-managed, a manager, the console owner). The filters' reads run under `walk`,
// which may outlive the request (a background build). A failure is answered with
// SendACLError.
using ACLReads = std::function<pellix::Result<std::optional<DriveReads>>(
    const pellix::Context& ctx, const pellix::Context& walk, const std::string& drive_id, const std::string& user_id,
    bool console_owner)>;

// The rights the legacy routes ask for.
inline constexpr std::uint32_t kACLReadData = 0x1;
inline constexpr std::uint32_t kACLAddSubfolder = 0x4;
inline constexpr std::uint32_t kACLTraverse = 0x20;
inline constexpr std::uint32_t kACLDeleteChild = 0x40;
inline constexpr std::uint32_t kACLDelete = 0x10000;

}  // namespace tavix::api
