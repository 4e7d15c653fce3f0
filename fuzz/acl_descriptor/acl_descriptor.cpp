// Security descriptors as the SMB side hands them over: any bytes decode or fail with an
// error without a read past the buffer; what decodes encodes again, and (unless an entry
// holds the all-zero SID, which the binary form writes as no SID at all) decodes back to
// the same descriptor. Inheritance and composition over a decoded descriptor never fail.
#include <cstddef>
#include <cstdint>

#include "internal/acl/ntacl/ntacl.h"

namespace ntacl = tavix::acl::ntacl;

namespace {

bool HasZeroSIDEntry(const ntacl::ACL& acl) {
  for (const auto& ace : acl.aces) {
    if (ace.sid.IsZero()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ntacl::ByteView in(data, size);
  (void)ntacl::DecodeSID(in);
  (void)ntacl::DecodeACE(in);
  (void)ntacl::DecodeACL(in);
  auto sd = ntacl::DecodeSD(in);
  if (!sd) return 0;
  auto bytes = ntacl::EncodeSD(*sd);
  if (!bytes) __builtin_trap();
  (void)ntacl::CanonicalDACL(sd->dacl.aces);
  (void)ntacl::InheritFrom(*sd, true);
  (void)ntacl::Compose(*sd, *sd, false);
  const bool dacl = sd->control.Has(ntacl::kDACLPresent), sacl = sd->control.Has(ntacl::kSACLPresent);
  if ((dacl && HasZeroSIDEntry(sd->dacl)) || (sacl && HasZeroSIDEntry(sd->sacl))) return 0;
  auto back = ntacl::DecodeSD(*bytes);
  if (!back) __builtin_trap();
  ntacl::SecurityDescriptor want = *sd;
  want.revision = want.revision == 0 ? 1 : want.revision;
  want.control = static_cast<std::uint16_t>(want.control.bits | ntacl::kSelfRelative);
  if (dacl && want.dacl.revision == 0) want.dacl.revision = 2;
  if (sacl && want.sacl.revision == 0) want.sacl.revision = 2;
  if (!(*back == want)) __builtin_trap();
  return 0;
}
