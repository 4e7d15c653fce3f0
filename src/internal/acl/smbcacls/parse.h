// The descriptor text of Samba's ACL tool (its "--numeric" output, names of flags and
// rights accepted too) read into a descriptor, and entries written back in the tool's
// form. Pure code; lines of up to 1 MiB.
//
//   PX_ASSIGN_OR_RETURN(auto sd, smbcacls::ParseSDDL(stdout_text));
//   args.push_back(smbcacls::JoinACEs(sd.dacl.aces));   // after "--set"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acl/ntacl/ntacl.h"
#include "pellix/error.h"

namespace tavix::acl::smbcacls {

inline constexpr std::size_t kMaxLine = 1u << 20;

[[nodiscard]] pellix::Result<ntacl::SecurityDescriptor> ParseSDDL(std::string_view text);
[[nodiscard]] pellix::Result<ntacl::ACE> ParseACLLine(std::string_view value);
[[nodiscard]] pellix::Result<std::uint8_t> ParseACEType(std::string_view text);
[[nodiscard]] pellix::Result<std::uint8_t> ParseACEFlags(std::string_view text);
[[nodiscard]] pellix::Result<std::uint32_t> ParseAccessMask(std::string_view text);
[[nodiscard]] pellix::Result<std::uint16_t> ParseSDControl(std::string_view text);
[[nodiscard]] pellix::Result<std::uint64_t> ParseUint(std::string_view text, int bits);

// "ACL:<SID>:ALLOWED|DENIED/0x<flags without INHERITED>/0x<mask>"
std::string FormatACE(const ntacl::ACE& ace);
std::string JoinACEs(const std::vector<ntacl::ACE>& aces);

}  // namespace tavix::acl::smbcacls
