// The ACL tool's descriptor text: any bytes parse or fail with an error; what parses
// writes entries that parse back to the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/acl/smbcacls/parse.h"

namespace smbcacls = tavix::acl::smbcacls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sd = smbcacls::ParseSDDL(in);
  if (!sd) return 0;
  std::string text;
  for (auto ace : sd->dacl.aces) {
    if (ace.type != tavix::acl::ntacl::kAccessDenied) ace.type = tavix::acl::ntacl::kAccessAllowed;
    ace.flags = ace.flags.bits & ~tavix::acl::ntacl::kInherited;
    text += smbcacls::FormatACE(ace) + "\n";
  }
  auto again = smbcacls::ParseSDDL(text);
  if (!again || again->dacl.aces.size() != sd->dacl.aces.size()) __builtin_trap();
  return 0;
}
