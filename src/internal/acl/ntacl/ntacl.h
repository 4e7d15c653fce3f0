// The NT security model of the advanced ACL service: security identifiers (SIDs), access
// entries (ACEs), access lists (ACLs) and security descriptors, with the self-relative
// binary form in which descriptors cross the SMB connection, the "S-" text form of SIDs,
// inheritance of entries from a parent folder, the canonical order of a DACL and small
// operations on access masks.
//
// Everything here is pure code over values and byte buffers: no state besides one constant
// table, no I/O, safe from any thread. The decoders check every offset and count against
// the buffer before they read, so hostile input is refused with an error and never read
// past its end.
//
//   PX_ASSIGN_OR_RETURN(auto sd, ntacl::DecodeSD(bytes));
//   auto inherited = ntacl::InheritFrom(parent_sd, /*is_folder=*/true);
//   PX_ASSIGN_OR_RETURN(auto out, ntacl::EncodeSD(sd));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::acl::ntacl {

// Every SID the parser refuses carries this identity; the decoder's count check too.
inline constexpr pellix::Sentinel kInvalidSID{"ntacl: invalid SID", pellix::Kind::kInvalid};
// An ACL whose size or entry count does not fit the 16-bit fields of the binary form.
inline constexpr pellix::Sentinel kACLTooLarge{"ntacl: ACL too large", pellix::Kind::kInvalid};

inline constexpr std::size_t kMaxSubAuthorities = 15;
// The largest encoded ACL (its size field has 16 bits).
inline constexpr std::size_t kMaxACLSize = 65535;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// An access mask with the operations on its bits.
struct AccessMask {
  std::uint32_t bits = 0;

  constexpr AccessMask() = default;
  constexpr AccessMask(std::uint32_t b) : bits(b) {}  // NOLINT(google-explicit-constructor): masks are numbers
  constexpr bool Has(AccessMask want) const { return (bits & want.bits) == want.bits; }
  constexpr bool HasAny(AccessMask want) const { return (bits & want.bits) != 0; }
  // The mask with the given bits cleared.
  constexpr AccessMask Allow(AccessMask clear) const { return AccessMask(bits & ~clear.bits); }
  // "FULL", "READ", "READ_DATA|WRITE_DATA|0x10000000", "0x200" (see the source for the rule).
  std::string String() const;
  friend constexpr bool operator==(AccessMask, AccessMask) = default;
};

struct ACEFlags {
  std::uint8_t bits = 0;

  constexpr ACEFlags() = default;
  constexpr ACEFlags(std::uint8_t b) : bits(b) {}  // NOLINT(google-explicit-constructor)
  constexpr bool Has(ACEFlags want) const { return (bits & want.bits) == want.bits; }
  // The entry applies to the item that holds it (inherit-only is clear).
  constexpr bool AppliesToSelf() const;
  // The entry was set on the item itself (inherited is clear).
  constexpr bool IsExplicit() const;
  friend constexpr bool operator==(ACEFlags, ACEFlags) = default;
};

struct SDControl {
  std::uint16_t bits = 0;

  constexpr SDControl() = default;
  constexpr SDControl(std::uint16_t b) : bits(b) {}  // NOLINT(google-explicit-constructor)
  constexpr bool Has(SDControl want) const { return (bits & want.bits) == want.bits; }
  friend constexpr bool operator==(SDControl, SDControl) = default;
};

using ACEType = std::uint8_t;

inline constexpr ACEType kAccessAllowed = 0;
inline constexpr ACEType kAccessDenied = 1;
// Object entries: after the mask, 4 bytes of object flags, the object type GUID when
// flag 0x1 is set, the inherited object type GUID when flag 0x2 is set, then the SID.
bool IsObjectACEType(ACEType type);

inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kNoPropagateInherit = 0x04;
inline constexpr std::uint8_t kInheritOnly = 0x08;
inline constexpr std::uint8_t kInherited = 0x10;

inline constexpr std::uint16_t kDACLPresent = 0x0004;
inline constexpr std::uint16_t kSACLPresent = 0x0010;
inline constexpr std::uint16_t kDACLAutoInheritReq = 0x0100;
inline constexpr std::uint16_t kDACLAutoInherited = 0x0400;
inline constexpr std::uint16_t kDACLProtected = 0x1000;
inline constexpr std::uint16_t kSelfRelative = 0x8000;

inline constexpr std::uint32_t kReadData = 0x1;
inline constexpr std::uint32_t kWriteData = 0x2;
inline constexpr std::uint32_t kAppendData = 0x4;
inline constexpr std::uint32_t kReadNamedAttrs = 0x8;
inline constexpr std::uint32_t kWriteNamedAttrs = 0x10;
inline constexpr std::uint32_t kExecute = 0x20;
inline constexpr std::uint32_t kDeleteChild = 0x40;
inline constexpr std::uint32_t kReadAttributes = 0x80;
inline constexpr std::uint32_t kWriteAttributes = 0x100;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDAC = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kSynchronize = 0x100000;

inline constexpr std::uint32_t kMaskFull = 0x1F01FF;
inline constexpr std::uint32_t kMaskChange = 0x1301BF;
inline constexpr std::uint32_t kMaskRead = 0x1200A9;

constexpr bool ACEFlags::AppliesToSelf() const { return (bits & kInheritOnly) == 0; }
constexpr bool ACEFlags::IsExplicit() const { return (bits & kInherited) == 0; }

// A security identifier. The zero SID (revision 0, authority 0, no sub-authorities) stands
// for absence: no owner, no group, an unknown principal. SIDs are keyed by String().
struct SID {
  std::uint8_t revision = 0;
  std::array<std::uint8_t, 6> identifier_auth{};  // 48 bits, most significant byte first
  std::vector<std::uint32_t> sub_authorities;

  bool IsZero() const;
  // Same revision, authority bytes and sub-authorities in the same order.
  bool Equal(const SID& other) const { return *this == other; }
  // "S-1-5-21-1-2-3-1001"; an authority of 2^32 or more is written "0x…" in hexadecimal.
  std::string String() const;
  // The RID when this SID is `domain` followed by exactly one more sub-authority.
  std::optional<std::uint32_t> LocalRID(const SID& domain) const;
  // n for S-1-22-1-n (a local Unix user) and S-1-22-2-n (a local Unix group).
  std::optional<std::uint32_t> UnixUID() const;
  std::optional<std::uint32_t> UnixGID() const;
  std::uint64_t Authority() const;

  friend bool operator==(const SID&, const SID&) = default;
};

// A SID of revision 1 with a numeric authority and the given sub-authorities.
SID MakeSID(std::uint64_t authority, std::vector<std::uint32_t> sub_authorities);

struct ACE {
  ACEType type = kAccessAllowed;
  ACEFlags flags;
  AccessMask mask;
  SID sid;
  // Entries of the other types (object and callback entries, type 4 and above) keep the
  // bytes after their 8-byte header as they came, and are written back from them, so a
  // descriptor read and written again never loses their object GUIDs or application
  // data. `sid` is their trustee (after the object fields of an object entry); nothing
  // evaluates them. Empty for the plain types and for entries made in memory.
  Bytes body;

  friend bool operator==(const ACE&, const ACE&) = default;
};

struct ACL {
  std::uint8_t revision = 0;
  std::vector<ACE> aces;

  friend bool operator==(const ACL&, const ACL&) = default;
};

// Whether the DACL and the SACL exist is told by the control bits, not by the lists: a
// present empty DACL grants nothing, an absent one grants everything.
struct SecurityDescriptor {
  std::uint8_t revision = 0;
  SDControl control;
  SID owner;
  SID group;
  ACL dacl;
  ACL sacl;

  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

template <typename T>
struct Decoded {
  std::size_t size = 0;  // bytes the value took
  T value;
};

// Decoders: each refuses a buffer that does not hold what its header announces.
[[nodiscard]] pellix::Result<Decoded<SID>> DecodeSID(ByteView buf);
[[nodiscard]] pellix::Result<Decoded<ACE>> DecodeACE(ByteView buf);
[[nodiscard]] pellix::Result<ACL> DecodeACL(ByteView buf);
[[nodiscard]] pellix::Result<SecurityDescriptor> DecodeSD(ByteView buf);

// Encoders. They refuse only what the binary form cannot hold (kACLTooLarge for an ACL
// past 65,535 bytes or entries, kInvalidSID for a SID with more than 15
// sub-authorities), so a large write can never produce a corrupt ACL.
[[nodiscard]] pellix::Result<Bytes> EncodeACE(const ACE& ace);
[[nodiscard]] pellix::Result<Bytes> EncodeACL(const ACL& acl);
[[nodiscard]] pellix::Result<Bytes> EncodeSD(const SecurityDescriptor& sd);

// "S-…" or "s-…"; every refusal carries kInvalidSID.
[[nodiscard]] pellix::Result<SID> ParseSID(std::string_view text);

// The display name of a well-known SID ("Everyone" for S-1-1-0), by its text form.
std::optional<std::string_view> WellKnownName(std::string_view sid_text);

// The entries in canonical order: explicit denies, other explicit entries, inherited
// denies, other inherited entries; a stable sort, so each class keeps its order.
std::vector<ACE> CanonicalDACL(const std::vector<ACE>& aces);

// The entries a child inherits from its parent's DACL.
std::vector<ACE> InheritFrom(const SecurityDescriptor& parent, bool is_folder);

// The child's effective descriptor: its explicit entries and what it inherits, canonical.
SecurityDescriptor Compose(const SecurityDescriptor& child, const SecurityDescriptor& parent, bool is_folder);

// The comparison key of an entry: SID text, type, mask within 0xF01FF, flags within 0x0F.
std::string WireACEKey(const SID& sid, ACEType type, AccessMask mask, ACEFlags flags);

}  // namespace tavix::acl::ntacl
