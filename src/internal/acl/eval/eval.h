// The effective access mask a principal (a user with its groups) holds on an item, from
// the item's security descriptor. The effective-permission and ACL-view operations of the
// ACL service, the permission gate and the notification checks all rest on it. Pure.
//
//   eval::Principal p{user_sid, {everyone, group_sid}, /*is_admin=*/false};
//   PX_ASSIGN_OR_RETURN(auto mask, eval::Evaluate(sd, p));
#pragma once

#include <vector>

#include "internal/acl/ntacl/ntacl.h"
#include "pellix/error.h"

namespace tavix::acl::eval {

inline constexpr pellix::Sentinel kUnknownPrincipal{"acl/eval: unknown principal", pellix::Kind::kInvalid};

struct Principal {
  ntacl::SID user_sid;
  // The groups the user counts as a member of, well-known ones such as S-1-1-0 included
  // when they should match.
  std::vector<ntacl::SID> group_sids;
  // One of the system's managers: full access without looking at entries.
  bool is_admin = false;

  // The user SID is zero and there are no groups (is_admin does not count).
  bool IsEmpty() const { return user_sid.IsZero() && group_sids.empty(); }
};

// Explicit denies remove a right whatever grants it; an explicit allow beats an inherited
// deny; an inherited deny beats an inherited allow; entry order does not matter;
// inherit-only entries do not count; no DACL grants everything. A zero user SID is
// refused (kUnknownPrincipal), administrators too.
[[nodiscard]] pellix::Result<ntacl::AccessMask> Evaluate(const ntacl::SecurityDescriptor& sd, const Principal& p);

}  // namespace tavix::acl::eval
