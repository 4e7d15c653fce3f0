// The per-request permission gate of file operations on shared drives under advanced
// ACLs. A request keeps one `GateRequest`: its caller is resolved at most once, the drive's
// mode read once, and its checks, listing filters and views read masks only (no identity
// look-ups) through one SMB session kept while the request lives.
//
//   acl::GateRequest r;   // one per request
//   PX_TRY(gate.Require(ctx, r, drive_id, user_id, "docs/a.txt", acl::kGateRead));
//
// The rules: with the service off, or on a drive that is not ACL-managed, the drive's
// roles (already checked by the route) decide, so the gate passes; while the drive is
// being migrated a write is refused with "DRIVE_MIGRATING" and a read passes without any
// ACL evaluation (listings and walks show everything, as on roles); a manager passes; anyone else needs traverse on every folder above the item and every bit asked
// on the item.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "internal/acl/service.h"

namespace tavix::acl {

inline constexpr std::uint32_t kGateRead = ntacl::kReadData;
inline constexpr std::uint32_t kGateTraverse = ntacl::kExecute;
// The rights of a read-only demand: read data, read extended attributes, traverse, read
// attributes and read the permissions. Any other bit counts as a write.
inline constexpr std::uint32_t kGateReadOnlyBits =
    ntacl::kReadData | ntacl::kReadNamedAttrs | ntacl::kExecute | ntacl::kReadAttributes | ntacl::kReadControl;
inline constexpr std::uint32_t kGateWriteBits = ~kGateReadOnlyBits;

inline constexpr pellix::Sentinel kGateDenied{"permission denied", pellix::Kind::kPermission};

// What one request learnt so far.
struct GateRequest {
  struct Mode {
    bool managed = false;    // the service is on and the drive is ACL-managed
    bool migrating = false;  // the drive's migration runs now
  };
  std::optional<Uuid> drive;
  std::optional<Mode> mode;
  std::optional<pellix::Result<ResolvedCaller>> caller;
  int caller_resolutions = 0;  // for the tests: never more than one
  // The caller's masks on items of `drive`, read through one SMB session that is opened at
  // the first descriptor the cache cannot answer and kept while the request lives: every
  // check, listing filter and view of the request shares it.
  std::function<ntacl::AccessMask(std::string_view path)> masks;
  std::function<CoreService::MaskRead(std::string_view path)> reads;  // the same, with the descriptors
  std::optional<Uuid> masks_drive;
  // What the listing filter learnt of one folder's children (in-drive folder, by name):
  // the page's attribute check and views ask for the same items again. Only children it
  // shows are kept (a page holds no other), up to `kMaxItems`: the page's items met after
  // that are read again (from the descriptor cache, mostly). The names are kept one after
  // another in one buffer, and found through a hash table made at the first look-up after
  // new children came, so a page in any order finds each item at the cost of one probe.
  // Not for concurrent use (one request, one thread).
  struct Listed {
    static constexpr std::size_t kMaxItems = 10000;
    struct Item {
      std::uint32_t at = 0, size = 0;  // of the name in the buffer of names
      CoreService::MaskRead read;
    };
    Listed() = default;
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

    std::string folder;
    // In the order the filter met them; a name met again replaces what it had (at the
    // next look-up).
    std::vector<Item> items;
    void Add(std::string_view name, CoreService::MaskRead read);
    // The item at an in-drive path, when it is a child of `folder` the filter showed and kept.
    const CoreService::MaskRead* Find(std::string_view path);

   private:
    struct NameHash {
      std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::string_view NameOf(const Item& it) const { return std::string_view(names_).substr(it.at, it.size); }
    void Index();

    std::string names_;
    // Names (views into `names_`) to their items; covers items[0, indexed_).
    boost::unordered_flat_map<std::string_view, std::uint32_t, NameHash> index_;
    std::size_t indexed_ = 0;
  };
  std::shared_ptr<Listed> listed;
};

// What one caller may see of one ACL-managed drive during a walk (an archive, a search):
// masks only, read through one SMB session opened at the first item the descriptor cache
// cannot answer and kept while the view lives; each folder's mask is read once. Paths are
// inside the drive, with or without slashes around them. Safe for concurrent calls.
class DriveView {
 public:
  explicit DriveView(std::function<ntacl::AccessMask(std::string_view path)> masks) : masks_(std::move(masks)) {}
  // Traverse on every folder above the item and `mask` on the item itself.
  bool Allows(std::string_view path, std::uint32_t mask);
  // The caller's mask on the item (0 when it cannot be read).
  ntacl::AccessMask Mask(std::string_view path);
  // The caller's mask on the item when every folder above it may be traversed, else 0.
  ntacl::AccessMask Reach(std::string_view path);
  // The names of `folder`'s children the caller may read (the folder itself is not tested).
  std::set<std::string> Readable(std::string_view folder, const std::vector<std::string>& names);

 private:
  ntacl::AccessMask Locked(std::string_view path);  // the mask; folders kept
  bool TraversableAbove(const std::string& path);      // traverse on every folder above

  std::mutex mu_;
  std::function<ntacl::AccessMask(std::string_view)> masks_;
  static constexpr std::size_t kMaxFolderVerdicts = 4096;
  std::map<std::string, ntacl::AccessMask, std::less<>> folders_;
};

// The two directory filters of an archive walk (archive::DirFilter and DirTraversable in
// shape; folders are rooted in-drive paths): children kept only when the caller may read
// them, folders entered only with read and traverse on them and traverse above. Both null
// where nothing is pruned.
struct WalkFilters {
  std::function<std::optional<std::set<std::string>>(const std::string& folder, const std::vector<std::string>& names)>
      filter;
  std::function<bool(const std::string& folder)> traversable;
  // Whether a selected item may be packed at all: read on it and traverse above.
  std::function<bool(const std::string& path)> selectable;
};
// The filters over `view`; null `view`: nothing pruned. `deny_all`: nothing kept or entered
// (a caller or a drive that could not be resolved).
WalkFilters WalkFiltersOf(std::shared_ptr<DriveView> view, bool deny_all = false);

class Gate {
 public:
  explicit Gate(CoreService& svc) : svc_(svc) {}
  // `path` is inside the drive ("" or "/" for the root).
  [[nodiscard]] pellix::Status Require(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id,
                                       std::string_view user_id, std::string_view path, std::uint32_t mask);
  // Which children of `folder` a listing shows the caller (by name); empty where every
  // child is shown (roles decide, or a manager). A caller that cannot be resolved sees none.
  std::function<bool(std::string_view name)> ReadableChildren(const pellix::Context& ctx, GateRequest& r,
                                                               const Uuid& drive_id, std::string_view user_id,
                                                               std::string_view folder);
  // The caller's view of the drive for a walk; null where every item is shown (roles
  // decide, or a manager: `r.mode` tells the two apart). Fails when the drive's mode or
  // the caller cannot be learnt. Shares the request's caller resolution; the view opens
  // its own (single) session, under `walk` when given (a walk that outlives the request,
  // such as a background archive), else under `ctx`.
  pellix::Result<std::shared_ptr<DriveView>> ViewOf(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id,
                                                    std::string_view user_id, const pellix::Context* walk = nullptr);
  // Which of the items a listing page or a details answer shows (in-drive paths) hide
  // their size and times: the caller may see them but lacks read-attributes on them (an
  // item whose mask cannot be read hides them too). One flag per path, in order, learnt
  // through one view (one session at most, masks only); empty where nothing is hidden
  // (roles decide, or a manager). Fails as ViewOf does.
  pellix::Result<std::vector<bool>> AttributesHidden(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id,
                                                     std::string_view user_id, const std::vector<std::string>& paths);
  // The descriptors the request's listing filter read on the drive, for the page's views
  // (GetFilesACL's `known`); null where it read none.
  static CoreService::KnownDescriptors Known(const GateRequest& r, const Uuid& drive_id);

  // The same rules for an item of the drive's trash (`path` inside the trash, "" for the
  // trash's root), over the descriptors composed from the data root through the trash:
  // traverse on every trash folder above the item, every bit asked on the item; the
  // item's owner keeps the trash baseline on it.
  [[nodiscard]] pellix::Status RequireTrash(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id,
                                            std::string_view user_id, std::string_view path, std::uint32_t mask);
  // Which children of a trash folder a listing shows the caller; empty where every child
  // is shown. A caller that cannot be resolved sees none.
  std::function<bool(std::string_view name)> ReadableTrashChildren(const pellix::Context& ctx, GateRequest& r,
                                                                    const Uuid& drive_id, std::string_view user_id,
                                                                    std::string_view folder);
  // Which of `names` (children of the trash folder `folder`) a listing shows the caller,
  // learnt from one batch of composed descriptors (one session at most); nullopt where
  // every child is shown. A caller or drive that cannot be resolved sees none.
  std::optional<std::set<std::string>> ReadableTrashNames(const pellix::Context& ctx, GateRequest& r,
                                                          const Uuid& drive_id, std::string_view user_id,
                                                          std::string_view folder, const std::vector<std::string>& names);
  // AttributesHidden for items of the trash (paths inside the trash), in one batch.
  pellix::Result<std::vector<bool>> TrashAttributesHidden(const pellix::Context& ctx, GateRequest& r,
                                                          const Uuid& drive_id, std::string_view user_id,
                                                          const std::vector<std::string>& paths);

 private:
  pellix::Result<GateRequest::Mode> ModeOf(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id);
  // The caller whose masks a check must read; null where the check passes without them
  // (roles decide, or a manager). A write during a migration is refused.
  pellix::Result<const ResolvedCaller*> CallerToCheck(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id,
                                                      std::string_view user_id, std::uint32_t mask);
  // The listing filter when the drive's mode or the caller decide it alone (null: every
  // child shown; refusing all: they could not be learnt); nullopt with the caller resolved.
  // The request's mask reader for the drive, made at the first call.
  const std::function<ntacl::AccessMask(std::string_view)>& MasksOf(const pellix::Context& ctx, GateRequest& r,
                                                                    const Uuid& drive_id, const ResolvedCaller& caller);
  std::optional<std::function<bool(std::string_view)>> ListingDecided(const pellix::Context& ctx, GateRequest& r,
                                                                      const Uuid& drive_id, std::string_view user_id);
  CoreService& svc_;
};

// The folders above an in-drive path, root first ("a/b/c" → "", "a", "a/b").
std::vector<std::string> AncestorsOf(std::string_view path);

}  // namespace tavix::acl
