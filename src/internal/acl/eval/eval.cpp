/*
 * Computes a principal's access mask by gathering the bits of matching entries into four sets,
 * allow or deny and explicit or inherited, and combining them at the end, so the order of entries
 * does not matter.
 */
#include "internal/acl/eval/eval.h"

#include <fmt/format.h>

namespace tavix::acl::eval {

pellix::Result<ntacl::AccessMask> Evaluate(const ntacl::SecurityDescriptor& sd, const Principal& p) {
  if (p.user_sid.IsZero()) {
    return pellix::Fail(
        pellix::Error(kUnknownPrincipal, fmt::format("{}: principal user SID is zero", kUnknownPrincipal.text())));
  }
  if (p.is_admin) return ntacl::AccessMask(ntacl::kMaskFull);
  // Without a DACL everything is granted, but a DACL that is present and empty grants nothing.
  if (!sd.control.Has(ntacl::kDACLPresent)) return ntacl::AccessMask(ntacl::kMaskFull);
  std::uint32_t explicit_allow = 0, explicit_deny = 0, inherited_allow = 0, inherited_deny = 0;
  auto matches = [&](const ntacl::SID& sid) {
    if (sid.Equal(p.user_sid)) return true;
    for (const auto& g : p.group_sids) {
      if (sid.Equal(g)) return true;
    }
    return false;
  };
  for (const auto& ace : sd.dacl.aces) {
    if (!ace.flags.AppliesToSelf() || !matches(ace.sid)) continue;
    const bool inherited = !ace.flags.IsExplicit();
    if (ace.type == ntacl::kAccessAllowed) {
      (inherited ? inherited_allow : explicit_allow) |= ace.mask.bits;
    } else if (ace.type == ntacl::kAccessDenied) {
      (inherited ? inherited_deny : explicit_deny) |= ace.mask.bits;
    }
  }
  // An explicit allow beats an inherited deny: explicit allow 1, inherited deny 3 and inherited
  // allow 2 give 1.
  return ntacl::AccessMask((explicit_allow & ~explicit_deny) | (inherited_allow & ~(explicit_deny | inherited_deny)));
}

}  // namespace tavix::acl::eval
