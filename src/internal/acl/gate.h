// The per-request permission gate of file operations on shared drives under advanced
// ACLs. A request keeps one `GateRequest`: its caller is resolved at most once, the drive's
// mode read once, and each check reads the item and every folder above it in one batch
// (one SMB session, masks only, no identity look-ups).
//
//   acl::GateRequest r;   // one per request
//   PX_TRY(gate.Require(ctx, r, drive_id, user_id, "docs/a.txt", acl::kGateRead));
//
// The rules: with the service off, or on a drive that is not ACL-managed, the drive's
// roles (already checked by the route) decide, so the gate passes; while the drive is
// being migrated a write is refused with "DRIVE_MIGRATING" and a read passes; a manager
// passes; anyone else needs traverse on every folder above the item and every bit asked
// on the item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/acl/service.h"

namespace tavix::acl {

inline constexpr std::uint32_t kGateRead = ntacl::kReadData;
inline constexpr std::uint32_t kGateTraverse = ntacl::kExecute;
// The bits that change a drive's content or permissions.
inline constexpr std::uint32_t kGateWriteBits = ntacl::kWriteData | ntacl::kAppendData | ntacl::kWriteNamedAttrs |
                                                ntacl::kDeleteChild | ntacl::kWriteAttributes | ntacl::kDelete |
                                                ntacl::kWriteDAC | ntacl::kWriteOwner;

inline const pellix::Sentinel kGateDenied{"permission denied", pellix::Kind::kPermission};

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
};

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

 private:
  pellix::Result<GateRequest::Mode> ModeOf(const pellix::Context& ctx, GateRequest& r, const Uuid& drive_id);
  CoreService& svc_;
};

// The folders above an in-drive path, root first ("a/b/c" → "", "a", "a/b").
std::vector<std::string> AncestorsOf(std::string_view path);

}  // namespace tavix::acl
