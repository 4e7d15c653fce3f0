/*
 * Converts SIDs, access entries, access lists and whole security descriptors between memory and
 * the little-endian self-relative form, and derives the entries a child takes from its parent.
 * Decoding runs from the outside in: DecodeSD follows the header offsets into DecodeSID and
 * DecodeACL, DecodeACL walks its entries with DecodeACE, and each layer puts its own prefix on an
 * error from below. Encoding appends to one growing buffer through the Append helpers, which leave
 * room for a header and fill it once the size is known. Compose joins the inheritance rules of
 * InheritFrom with the ordering of CanonicalDACL. The only shared data is the constant name table
 * behind WellKnownName.
 */
#include "internal/acl/ntacl/ntacl.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

namespace tavix::acl::ntacl {
namespace {

// Neither reader checks bounds, so the caller must have shown that the bytes from `at` on exist.
// Bytes 04 80 read as 0x8004.
std::uint16_t Le16(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t Le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Overwrites bytes that must already exist, which is how a size or offset gets into a header after
// its body was written. Append32 is the one that grows the buffer.
void Put16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Append32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The sentinel gives the error its identity for callers that compare, and its text is repeated at
// the front of the message for readers.
pellix::Error InvalidSID(std::string detail) {
  return pellix::Error(kInvalidSID, fmt::format("{}: {}", kInvalidSID.text(), detail));
}

// The SID's bytes; nothing for the zero SID.
pellix::Status AppendSID(Bytes& out, const SID& sid) {
  // Writing nothing counts as success, so an entry without a trustee encodes to its 8-byte header
  // alone. EncodeSD tests IsZero itself, because there an absent SID must also leave the offset at
  // 0.
  if (sid.IsZero()) return pellix::Ok();
  // Checked before the first byte is appended, so a refused SID leaves `out` as it was.
  if (sid.sub_authorities.size() > kMaxSubAuthorities) {
    return pellix::Fail(
        InvalidSID(fmt::format("{} sub-authorities exceeds max {}", sid.sub_authorities.size(), kMaxSubAuthorities)));
  }
  out.push_back(sid.revision);
  out.push_back(static_cast<std::uint8_t>(sid.sub_authorities.size()));
  out.insert(out.end(), sid.identifier_auth.begin(), sid.identifier_auth.end());
  for (auto sa : sid.sub_authorities) Append32(out, sa);
  return pellix::Ok();
}

// Appends one entry. The 8 header bytes are reserved first and filled last, since the size field
// depends on what follows them. On failure `out` keeps a partial entry, so callers must drop the
// buffer.
pellix::Status AppendACE(Bytes& out, const ACE& ace) {
  const std::size_t start = out.size();
  out.resize(start + 8);
  // An entry with a kept body is written from that body alone and `sid` is not looked at, so
  // changing `sid` on a decoded callback entry does not change its bytes. With an empty body, even
  // these types are written as header plus SID.
  if (ace.type >= 4 && !ace.body.empty()) {
    // The largest body is 65535 - 8 = 65527 bytes, which makes the entry size 65535, the most that
    // the 16-bit field written below can hold.
    if (ace.body.size() > kMaxACLSize - 8) {
      return pellix::Fail(
          pellix::Error(kACLTooLarge, fmt::format("{}: entry of {} bytes", kACLTooLarge.text(), 8 + ace.body.size())));
    }
    out.insert(out.end(), ace.body.begin(), ace.body.end());
  } else {
    PX_TRY(AppendSID(out, ace.sid));
  }
  out[start] = ace.type;
  out[start + 1] = ace.flags.bits;
  Put16(out, start + 2, static_cast<std::uint16_t>(out.size() - start));  // at most 8 + 8 + 60
  Put32(out, start + 4, ace.mask.bits);
  return pellix::Ok();
}

// Positions are counted from `start`, not from 0, because EncodeSD appends lists behind a header
// and other parts in the same buffer.
pellix::Status AppendACL(Bytes& out, const ACL& acl) {
  const std::size_t start = out.size();
  // The entry count goes into a 16-bit field; a larger one is refused before any entry is encoded.
  if (acl.aces.size() > kMaxACLSize) {
    return pellix::Fail(
        pellix::Error(kACLTooLarge, fmt::format("{}: {} entries exceed {}", kACLTooLarge.text(), acl.aces.size(), kMaxACLSize)));
  }
  out.resize(start + 8);
  for (const auto& ace : acl.aces) {
    PX_TRY(AppendACE(out, ace));
    // Tested after each entry, so an oversized list stops growing one entry past the limit, and
    // the cast of the size below cannot cut off bits.
    if (out.size() - start > kMaxACLSize) {
      return pellix::Fail(pellix::Error(kACLTooLarge, fmt::format("{}: more than {} bytes", kACLTooLarge.text(), kMaxACLSize)));
    }
  }
  // A list built in memory with revision 0 gets 2; a decoded revision such as 4 is written back
  // unchanged.
  out[start] = acl.revision == 0 ? 2 : acl.revision;
  out[start + 1] = 0;
  Put16(out, start + 2, static_cast<std::uint16_t>(out.size() - start));
  Put16(out, start + 4, static_cast<std::uint16_t>(acl.aces.size()));
  Put16(out, start + 6, 0);
  return pellix::Ok();
}

// An unsigned decimal of digits only that fits `max`.
std::optional<std::uint64_t> ParseUnsigned(std::string_view s, int base, std::uint64_t max, std::string* why) {
  if (s.empty()) {
    *why = fmt::format("parsing {:?}: invalid syntax", s);
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops quietly at the first character that is no digit, so the comparison with the
  // end is what refuses "5x". This test comes before the range test: digits that overflow and are
  // followed by junk count as bad syntax.
  if (ec == std::errc::invalid_argument || end != s.data() + s.size() || s.front() == '+' || s.front() == '-') {
    *why = fmt::format("parsing {:?}: invalid syntax", s);
    return std::nullopt;
  }
  // Both halves are needed. When the digits overflow 64 bits, from_chars leaves `v` at 0, which
  // would pass the comparison with `max`.
  if (ec == std::errc::result_out_of_range || v > max) {
    *why = fmt::format("parsing {:?}: value out of range", s);
    return std::nullopt;
  }
  return v;
}

// Built on first use and never destroyed, so the views handed out stay valid even while other
// static objects are torn down. std::less<> allows lookup by string_view without building a
// string.
const std::map<std::string, std::string_view, std::less<>>& WellKnown() {
  static const auto* table = new std::map<std::string, std::string_view, std::less<>>{
      {"S-1-1-0", "Everyone"},        {"S-1-3-0", "CREATOR OWNER"},        {"S-1-3-1", "CREATOR GROUP"},
      {"S-1-5-2", "NETWORK"},         {"S-1-5-4", "INTERACTIVE"},          {"S-1-5-6", "SERVICE"},
      {"S-1-5-7", "ANONYMOUS LOGON"}, {"S-1-5-11", "Authenticated Users"}, {"S-1-5-18", "SYSTEM"},
      {"S-1-5-19", "LOCAL SERVICE"},  {"S-1-5-20", "NETWORK SERVICE"},     {"S-1-5-32-544", "Administrators"},
      {"S-1-5-32-545", "Users"},      {"S-1-5-32-546", "Guests"},
  };
  return *table;
}

}  // namespace

// Tells DecodeACE whether object flags and GUIDs stand between the mask and the SID. Type 9 is
// left out because its SID follows the mask directly.
bool IsObjectACEType(ACEType type) {
  return (type >= 5 && type <= 8) || type == 0x0B || type == 0x0C || type == 0x0F || type == 0x10;
}

// --- masks ---

std::string AccessMask::String() const {
  // The short names stand for exact masks only: 0x1200A9 prints as READ, while 0x1200A8, one bit
  // less, is spelled out name by name.
  switch (bits) {
    case 0: return "NONE";
    case kMaskRead: return "READ";
    case kMaskChange: return "CHANGE";
    case kMaskFull: return "FULL";
    default: break;
  }
  static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
      {kReadData, "READ_DATA"},
      {kWriteData, "WRITE_DATA"},
      {kAppendData, "APPEND_DATA"},
      {kReadNamedAttrs, "READ_NAMED_ATTRS"},
      {kWriteNamedAttrs, "WRITE_NAMED_ATTRS"},
      {kExecute, "EXECUTE"},
      {kDeleteChild, "DELETE_CHILD"},
      {kReadAttributes, "READ_ATTRIBUTES"},
      {kWriteAttributes, "WRITE_ATTRIBUTES"},
      {kDelete, "DELETE"},
      {kReadControl, "READ_CONTROL"},
      {kWriteDAC, "WRITE_DAC"},
      {kWriteOwner, "WRITE_OWNER"},
      {kSynchronize, "SYNCHRONIZE"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  // 0xFFE0FE00 is the complement of the bits in kNames, so nothing set in the mask goes unprinted.
  // A bit that gains a name must be cleared here, or it would be printed twice.
  if (const std::uint32_t rest = bits & 0xFFE0FE00u; rest != 0) {
    if (!out.empty()) out += '|';
    out += fmt::format("0x{:x}", rest);
  }
  return out;
}

// --- SIDs ---

bool SID::IsZero() const {
  // ParseSID("S-0-0") gives this same value, so that text also reads as "no SID".
  if (revision != 0 || !sub_authorities.empty()) return false;
  return std::all_of(identifier_auth.begin(), identifier_auth.end(), [](std::uint8_t b) { return b == 0; });
}

// Folds the six bytes from the most significant down: 00 00 00 00 00 16 gives 0x16, which is 22.
std::uint64_t SID::Authority() const {
  std::uint64_t v = 0;
  for (auto b : identifier_auth) v = (v << 8) | b;
  return v;
}

std::string SID::String() const {
  const std::uint64_t auth = Authority();
  // 4294967295 still prints in decimal and 4294967296 prints as 0x100000000. ParseSID takes both
  // forms, so the text reads back to an equal SID.
  std::string out =
      auth < (std::uint64_t{1} << 32) ? fmt::format("S-{}-{}", revision, auth) : fmt::format("S-{}-0x{:x}", revision, auth);
  for (auto sa : sub_authorities) out += fmt::format("-{}", sa);
  return out;
}

std::optional<std::uint32_t> SID::LocalRID(const SID& domain) const {
  if (revision != domain.revision || identifier_auth != domain.identifier_auth) return std::nullopt;
  if (sub_authorities.size() != domain.sub_authorities.size() + 1) return std::nullopt;
  // This form of std::equal reads as many elements from the second range as the first one has; the
  // size test above guarantees they are there.
  if (!std::equal(domain.sub_authorities.begin(), domain.sub_authorities.end(), sub_authorities.begin())) {
    return std::nullopt;
  }
  return sub_authorities.back();
}

namespace {
// `kind` is the first sub-authority, 1 for users and 2 for groups. Exactly two sub-authorities are
// required, so S-1-22-1 and S-1-22-1-1000-1 give nothing.
std::optional<std::uint32_t> UnixID(const SID& sid, std::uint32_t kind) {
  if (sid.revision != 1 || sid.Authority() != 22 || sid.sub_authorities.size() != 2) return std::nullopt;
  if (sid.sub_authorities[0] != kind) return std::nullopt;
  return sid.sub_authorities[1];
}
}  // namespace

std::optional<std::uint32_t> SID::UnixUID() const { return UnixID(*this, 1); }
std::optional<std::uint32_t> SID::UnixGID() const { return UnixID(*this, 2); }

// Only the low 48 bits of `authority` are kept, so callers pass a value below 2^48. The number of
// sub-authorities is not tested here; encoding refuses more than 15.
SID MakeSID(std::uint64_t authority, std::vector<std::uint32_t> sub_authorities) {
  SID sid;
  sid.revision = 1;
  // Filled from the last byte backwards, because the authority is stored big-endian while the
  // sub-authorities are encoded little-endian.
  for (int i = 5; i >= 0; --i) {
    sid.identifier_auth[i] = static_cast<std::uint8_t>(authority);
    authority >>= 8;
  }
  sid.sub_authorities = std::move(sub_authorities);
  return sid;
}

pellix::Result<SID> ParseSID(std::string_view text) {
  if (!text.starts_with("S-") && !text.starts_with("s-")) {
    return pellix::Fail(InvalidSID(fmt::format("missing 'S-' prefix: {:?}", text)));
  }
  // The parts are taken one at a time, so a text of a million dashes keeps nothing.
  std::string_view rest = text.substr(2);
  bool more = true;
  // Takes the text up to the next dash. `more` turns false only when no dash followed the part, so
  // after a trailing dash one empty part is still due, and "S-1-5-" is refused for its empty
  // sub-authority.
  auto next = [&] {
    const auto dash = rest.find('-');
    std::string_view part = rest.substr(0, dash);
    if (dash == std::string_view::npos) {
      more = false;
      rest = {};
    } else {
      rest.remove_prefix(dash + 1);
    }
    return part;
  };
  const std::string_view rev_text = next();
  if (!more) return pellix::Fail(InvalidSID(fmt::format("too few components: {:?}", text)));
  std::string_view auth_text = next();
  std::string why;
  SID sid;
  // The revision is judged only now, after the split, but before the authority and the count, so a
  // text with several defects is reported for its revision.
  const auto rev = ParseUnsigned(rev_text, 10, 0xFF, &why);
  if (!rev) return pellix::Fail(InvalidSID(fmt::format("revision: {}", why)));
  sid.revision = static_cast<std::uint8_t>(*rev);
  int base = 10;
  // from_chars knows no "0x" prefix even in base 16, so it is cut off here; error messages
  // therefore show the digits without it.
  if (auth_text.starts_with("0x") || auth_text.starts_with("0X")) {
    auth_text.remove_prefix(2);
    base = 16;
  }
  // The limit 2^48 - 1 is the largest number the six authority bytes hold.
  const auto auth = ParseUnsigned(auth_text, base, (std::uint64_t{1} << 48) - 1, &why);
  if (!auth) return pellix::Fail(InvalidSID(fmt::format("identifier authority: {}", why)));
  std::uint64_t a = *auth;
  for (int i = 5; i >= 0; --i) {
    sid.identifier_auth[i] = static_cast<std::uint8_t>(a);
    a >>= 8;
  }
  // The dashes left plus one give the number of parts, known before any is parsed or stored. For
  // "S-1-5-32-544" the rest is "32-544", one dash, so 2.
  const std::size_t count = more ? static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '-')) + 1 : 0;
  if (count > kMaxSubAuthorities) {
    return pellix::Fail(InvalidSID(fmt::format("{} sub-authorities exceeds max {}", count, kMaxSubAuthorities)));
  }
  sid.sub_authorities.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto sa = ParseUnsigned(next(), 10, 0xFFFFFFFFu, &why);
    if (!sa) return pellix::Fail(InvalidSID(fmt::format("sub-authority {}: {}", i, why)));
    sid.sub_authorities.push_back(static_cast<std::uint32_t>(*sa));
  }
  return sid;
}

// The match is exact, so the text must have the form SID::String() prints; "s-1-1-0" finds
// nothing.
std::optional<std::string_view> WellKnownName(std::string_view sid_text) {
  const auto& table = WellKnown();
  if (auto it = table.find(sid_text); it != table.end()) return it->second;
  return std::nullopt;
}

// --- decoding ---

pellix::Result<Decoded<SID>> DecodeSID(ByteView buf) {
  // The fixed part is one byte of revision, one of count and six of authority.
  if (buf.size() < 8) return pellix::Failf("ntacl: SID header truncated: {} bytes", buf.size());
  const std::size_t count = buf[1];
  // Tested before the length, so a count byte of 255 is reported as too many sub-authorities and
  // not as a short buffer.
  if (count > kMaxSubAuthorities) {
    return pellix::Fail(InvalidSID(fmt::format("{} sub-authorities exceeds max {}", count, kMaxSubAuthorities)));
  }
  const std::size_t need = 8 + 4 * count;
  // A longer buffer is accepted, and `size` tells the caller where the SID ended. Two
  // sub-authorities need 8 + 4 * 2 = 16 bytes.
  if (buf.size() < need) return pellix::Failf("ntacl: SID truncated: need {}, have {}", need, buf.size());
  Decoded<SID> out;
  out.size = need;
  out.value.revision = buf[0];
  std::copy(buf.begin() + 2, buf.begin() + 8, out.value.identifier_auth.begin());
  out.value.sub_authorities.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.value.sub_authorities.push_back(Le32(buf, 8 + 4 * i));
  return out;
}

pellix::Result<Decoded<ACE>> DecodeACE(ByteView buf) {
  if (buf.size() < 8) return pellix::Failf("ntacl: ACE header truncated: {} bytes", buf.size());
  const std::size_t size = Le16(buf, 2);
  // All later reads stay within the announced size. The lower bound also means that DecodeACL
  // moves on by at least 8 bytes per entry.
  if (size < 8 || size > buf.size()) return pellix::Failf("ntacl: ACE size {} invalid (have {})", size, buf.size());
  std::size_t sid_at = 8;
  if (IsObjectACEType(buf[0]) && size >= 12) {
    const std::uint32_t object_flags = Le32(buf, 8);
    // The SID starts at 12 and moves by 16 for each GUID present: flags 0x1 give 28, flags 0x3
    // give 44.
    sid_at = 12 + ((object_flags & 0x1) != 0 ? 16 : 0) + ((object_flags & 0x2) != 0 ? 16 : 0);
    // Without the clamp, size - sid_at would wrap around. Clamped, DecodeSID gets an empty view
    // and refuses the entry as truncated.
    if (sid_at > size) sid_at = size;
  }
  auto sid = DecodeSID(buf.subspan(sid_at, size - sid_at));
  if (!sid) return pellix::Fail(pellix::Wrap(std::move(sid).error(), "ntacl: ACE SID"));
  Decoded<ACE> out;
  // The body holds everything after the header, SID included, as EncodeACE expects. For types
  // below 4, bytes behind the SID are dropped, so such an entry may encode shorter than it came.
  if (buf[0] >= 4) out.value.body.assign(buf.begin() + 8, buf.begin() + size);
  // This is the announced size, not the bytes the SID used, so that the walk in DecodeACL lands on
  // the next entry.
  out.size = size;
  out.value.type = buf[0];
  out.value.flags = buf[1];
  out.value.mask = Le32(buf, 4);
  out.value.sid = std::move(sid->value);
  return out;
}

pellix::Result<ACL> DecodeACL(ByteView buf) {
  if (buf.size() < 8) return pellix::Failf("ntacl: ACL header truncated: {} bytes", buf.size());
  const std::size_t size = Le16(buf, 2);
  if (size < 8 || size > buf.size()) return pellix::Failf("ntacl: ACL size {} invalid (have {})", size, buf.size());
  const std::size_t count = Le16(buf, 4);
  ACL acl;
  acl.revision = buf[0];
  // A lying count must not make us reserve for it: an entry takes at least 8 bytes.
  acl.aces.reserve(std::min(count, (size - 8) / 8));
  std::size_t at = 8;
  for (std::size_t i = 0; i < count; ++i) {
    // `at` never passes `size`, since DecodeACE accepts no entry longer than the view it gets.
    // When the count promises more entries than fit, the next view is too short and the whole list
    // is refused.
    auto ace = DecodeACE(buf.subspan(at, size - at));
    if (!ace) return pellix::Fail(pellix::Wrapf(std::move(ace).error(), "ntacl: ACL ACE {}", i));
    at += ace->size;
    acl.aces.push_back(std::move(ace->value));
  }
  return acl;
}

pellix::Result<SecurityDescriptor> DecodeSD(ByteView buf) {
  if (buf.size() < 20) return pellix::Failf("ntacl: SD header truncated: {} bytes", buf.size());
  SecurityDescriptor sd;
  sd.revision = buf[0];
  sd.control = Le16(buf, 2);
  const std::uint32_t owner = Le32(buf, 4);
  const std::uint32_t group = Le32(buf, 8);
  const std::uint32_t sacl = Le32(buf, 12);
  const std::uint32_t dacl = Le32(buf, 16);
  if (owner != 0) {
    // An offset equal to the buffer size passes, and the empty view that results is refused by
    // DecodeSID. Anything larger has to stop here, because subspan requires an offset within the
    // buffer.
    if (owner > buf.size()) return pellix::Failf("ntacl: owner offset {} out of range", owner);
    auto sid = DecodeSID(buf.subspan(owner));
    if (!sid) return pellix::Fail(pellix::Wrap(std::move(sid).error(), "ntacl: owner"));
    sd.owner = std::move(sid->value);
  }
  if (group != 0) {
    if (group > buf.size()) return pellix::Failf("ntacl: group offset {} out of range", group);
    auto sid = DecodeSID(buf.subspan(group));
    if (!sid) return pellix::Fail(pellix::Wrap(std::move(sid).error(), "ntacl: group"));
    sd.group = std::move(sid->value);
  }
  // An access list is read only if its offset is set and its control bit agrees; with the bit
  // clear, the offset is not even range-checked.
  if (sacl != 0 && sd.control.Has(kSACLPresent)) {
    if (sacl > buf.size()) return pellix::Failf("ntacl: sacl offset {} out of range", sacl);
    auto acl = DecodeACL(buf.subspan(sacl));
    if (!acl) return pellix::Fail(pellix::Wrap(std::move(acl).error(), "ntacl: sacl"));
    sd.sacl = std::move(*acl);
  }
  if (dacl != 0 && sd.control.Has(kDACLPresent)) {
    if (dacl > buf.size()) return pellix::Failf("ntacl: dacl offset {} out of range", dacl);
    auto acl = DecodeACL(buf.subspan(dacl));
    if (!acl) return pellix::Fail(pellix::Wrap(std::move(acl).error(), "ntacl: dacl"));
    sd.dacl = std::move(*acl);
  }
  return sd;
}

// --- encoding ---

pellix::Result<Bytes> EncodeACE(const ACE& ace) {
  Bytes out;
  PX_TRY(AppendACE(out, ace));
  return out;
}

pellix::Result<Bytes> EncodeACL(const ACL& acl) {
  Bytes out;
  PX_TRY(AppendACL(out, acl));
  return out;
}

pellix::Result<Bytes> EncodeSD(const SecurityDescriptor& sd) {
  // The header is reserved as zeros, so out.size() is at each step the offset of the part about to
  // be appended, counted from the start of the descriptor.
  Bytes out(20, 0);
  std::uint32_t owner = 0, group = 0, sacl = 0, dacl = 0;
  if (!sd.owner.IsZero()) {
    owner = static_cast<std::uint32_t>(out.size());
    PX_TRY(AppendSID(out, sd.owner));
  }
  if (!sd.group.IsZero()) {
    group = static_cast<std::uint32_t>(out.size());
    PX_TRY(AppendSID(out, sd.group));
  }
  // The control bit decides, not the list: an empty list with the bit set still gets its 8-byte
  // header, and entries without the bit are not written.
  if (sd.control.Has(kSACLPresent)) {
    sacl = static_cast<std::uint32_t>(out.size());
    PX_TRY(AppendACL(out, sd.sacl));
  }
  if (sd.control.Has(kDACLPresent)) {
    dacl = static_cast<std::uint32_t>(out.size());
    PX_TRY(AppendACL(out, sd.dacl));
  }
  out[0] = sd.revision == 0 ? 1 : sd.revision;
  out[1] = 0;
  // The self-relative bit is added whatever the caller set, because the four fields below are
  // offsets into this buffer.
  Put16(out, 2, static_cast<std::uint16_t>(sd.control.bits | kSelfRelative));
  Put32(out, 4, owner);
  Put32(out, 8, group);
  Put32(out, 12, sacl);
  Put32(out, 16, dacl);
  return out;
}

// --- DACL operations ---

std::vector<ACE> CanonicalDACL(const std::vector<ACE>& aces) {
  std::vector<ACE> out = aces;
  auto cls = [](const ACE& a) {
    const bool inherited = !a.flags.IsExplicit();
    const bool deny = a.type == kAccessDenied;
    // Gives 0 for explicit denies, 1 for other explicit entries, 2 for inherited denies and 3 for
    // the rest. Only type 1 counts as a deny here.
    return (inherited ? 2 : 0) + (deny ? 0 : 1);
  };
  std::stable_sort(out.begin(), out.end(), [&](const ACE& a, const ACE& b) { return cls(a) < cls(b); });
  return out;
}

std::vector<ACE> InheritFrom(const SecurityDescriptor& parent, bool is_folder) {
  std::vector<ACE> out;
  // With the present bit clear, the parent's list is ignored even if it holds entries.
  if (!parent.control.Has(kDACLPresent)) return out;
  for (const auto& ace : parent.dacl.aces) {
    const bool oi = ace.flags.Has(kObjectInherit);
    const bool ci = ace.flags.Has(kContainerInherit);
    const bool np = ace.flags.Has(kNoPropagateInherit);
    if (!oi && !ci) continue;
    // The child's flags are built afresh, so the parent entry's own inherit-only and inherited
    // bits are lost: on a folder 0x1B becomes 0x13.
    std::uint8_t flags = kInherited;
    if (!is_folder) {
      // A file takes only entries meant for objects and passes nothing on, so its flags are just
      // 0x10.
      if (!oi) continue;
    } else if (np) {
      // No-propagate lets the entry reach this folder and ends it there: 0x07 becomes 0x10, with
      // no inheritance bits left.
      if (!ci) continue;
    } else {
      if (oi) flags |= kObjectInherit;
      // With object-inherit alone, the folder carries the entry for its files but is not governed
      // by it: 0x01 becomes 0x19.
      flags |= ci ? kContainerInherit : kInheritOnly;
    }
    ACE child = ace;
    child.flags = flags;
    out.push_back(std::move(child));
  }
  return out;
}

SecurityDescriptor Compose(const SecurityDescriptor& child, const SecurityDescriptor& parent, bool is_folder) {
  SecurityDescriptor out;
  out.revision = 1;
  out.dacl.revision = 2;
  // Protection cuts the child off from the parent. Only this path can return the child whole, with
  // owner, group and SACL; the results built below leave those empty.
  if (child.control.Has(kDACLProtected)) {
    if (child.control.Has(kDACLPresent)) return child;
    // Protected but without a DACL gives a present, empty list, which grants nothing, in place of
    // the parent's entries.
    out.control = kSelfRelative | kDACLProtected | kDACLAutoInherited | kDACLAutoInheritReq | kDACLPresent;
    return out;
  }
  std::vector<ACE> aces;
  for (const auto& ace : child.dacl.aces) {
    // Inherited entries stored in the child are dropped, because the parent may have changed
    // since; the loop below derives them anew.
    if (ace.flags.IsExplicit()) aces.push_back(ace);
  }
  for (auto& ace : InheritFrom(parent, is_folder)) aces.push_back(std::move(ace));
  out.control = kSelfRelative | kDACLAutoInherited | kDACLAutoInheritReq | kDACLPresent;
  out.dacl.aces = CanonicalDACL(aces);
  return out;
}

std::string WireACEKey(const SID& sid, ACEType type, AccessMask mask, ACEFlags flags) {
  // The masks remove SYNCHRONIZE, the bits above it and the inherited flag, so entries that differ
  // only there share a key: mask 0x1F01FF with flags 0x13 gives "000f01ff|03".
  return fmt::format("{}|{}|{:08x}|{:02x}", sid.String(), type, mask.bits & 0xF01FFu, flags.bits & 0x0Fu);
}

}  // namespace tavix::acl::ntacl
