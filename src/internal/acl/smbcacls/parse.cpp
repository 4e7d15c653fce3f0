/*
 * Converts between the text of Samba's ACL tool and the ntacl types. ParseSDDL walks the text line
 * by line and hands the value of each known key to a narrower parser; an ACL entry goes to
 * ParseACLLine, which cuts it into SID, type, flags and mask and wraps errors with the text at
 * fault. Hex and decimal fields end in ParseDigits, which enforces the width of the target.
 * FormatACE and JoinACEs go the other way. No state is kept between calls.
 */
#include "internal/acl/smbcacls/parse.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace tavix::acl::smbcacls {

namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// Changes ASCII letters only and ignores the locale, so the name comparisons below give the same
// answer on every host.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool HexPrefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// The digits must fill the whole view: from_chars stops quietly at the first foreign character, so
// the end pointer is compared too. It does not accept a "0x" prefix either, which is why callers
// strip it first. Signs are refused, as is empty text.
pellix::Result<std::uint64_t> ParseDigits(std::string_view digits, int base, int bits) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return pellix::Fail(pellix::Errorf("invalid number {:?}", std::string(digits)));
  }
  // The width test comes first because shifting a 64-bit value by 64 is undefined. With bits = 8,
  // 0x100 >> 8 is 1 and is refused, while 0xFF >> 8 is 0 and passes.
  if (bits < 64 && v >> bits != 0) return pellix::Fail(pellix::Errorf("number {:?} out of range", std::string(digits)));
  return v;
}

struct MaskName {
  std::string_view name;
  std::uint32_t value;
};
// Names must be upper case, since the lookup raises its input before comparing. Two bits have two
// names each (0x08 and 0x10), which is harmless as the search goes by name. All entries together
// make 0x1F01FF.
constexpr MaskName kRights[] = {
    {"READ_DATA", 0x000001},        {"WRITE_DATA", 0x000002},        {"APPEND_DATA", 0x000004},
    {"READ_EA", 0x000008},          {"READ_NAMED_ATTRS", 0x000008},  {"WRITE_EA", 0x000010},
    {"WRITE_NAMED_ATTRS", 0x000010}, {"EXECUTE", 0x000020},          {"DELETE_CHILD", 0x000040},
    {"READ_ATTRIBUTES", 0x000080},  {"WRITE_ATTRIBUTES", 0x000100},  {"DELETE", 0x010000},
    {"READ_CONTROL", 0x020000},     {"WRITE_DAC", 0x040000},         {"WRITE_OWNER", 0x080000},
    {"SYNCHRONIZE", 0x100000},
};

// The pointer refers to the static table and stays valid; null means the name is unknown.
const MaskName* LookupMaskName(std::string_view name) {
  const std::string up = Upper(name);
  for (const auto& r : kRights) {
    if (r.name == up) return &r;
  }
  return nullptr;
}

}  // namespace

// Without a prefix the number is decimal, unlike in ParseAccessMask: "10" is ten here and 0x10
// there.
pellix::Result<std::uint64_t> ParseUint(std::string_view text, int bits) {
  text = Trim(text);
  if (HexPrefix(text)) return ParseDigits(text.substr(2), 16, bits);
  return ParseDigits(text, 10, bits);
}

// Does not trim; ParseACLLine passes text already trimmed.
pellix::Result<std::uint8_t> ParseACEType(std::string_view text) {
  const std::string up = Upper(text);
  if (up == "0" || up == "ALLOW" || up == "ALLOWED") return ntacl::kAccessAllowed;
  if (up == "1" || up == "DENY" || up == "DENIED") return ntacl::kAccessDenied;
  return pellix::Fail(pellix::Errorf("unknown ACE type {:?}", std::string(text)));
}

// Empty text means no flags. A number needs its "0x" prefix: a bare "10" is taken as a token and
// refused.
pellix::Result<std::uint8_t> ParseACEFlags(std::string_view text) {
  text = Trim(text);
  const std::string up = Upper(text);
  if (up.empty() || up == "0" || up == "0X0" || up == "0X00") return 0;
  if (HexPrefix(text)) {
    PX_ASSIGN_OR_RETURN(auto v, ParseDigits(text.substr(2), 16, 8));
    return static_cast<std::uint8_t>(v);
  }
  std::uint8_t out = 0;
  std::size_t start = 0;
  for (;;) {
    const auto bar = up.find('|', start);
    const std::string tok(Trim(std::string_view(up).substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (tok == "OI") {
      out |= 0x01;
    } else if (tok == "CI") {
      out |= 0x02;
    } else if (tok == "NP") {
      out |= 0x04;
    } else if (tok == "IO") {
      out |= 0x08;
    } else if (tok == "I") {
      // INHERITED is accepted when reading, but FormatACE leaves it out when writing.
      out |= 0x10;
    } else if (!tok.empty()) {
      return pellix::Fail(pellix::Errorf("unknown flag token {:?}", tok));
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

pellix::Result<std::uint32_t> ParseAccessMask(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return pellix::Fail(pellix::Error("empty mask"));
  const std::string up = Upper(text);
  // Names are tried before bare hex, because "F" is also a hex digit: it has to give full access
  // and not 0x0F.
  if (up == "F" || up == "FULL") return ntacl::kMaskFull;
  if (up == "R" || up == "READ") return ntacl::kMaskRead;
  if (up == "M" || up == "CHANGE" || up == "MODIFY") return ntacl::kMaskChange;
  if (up == "0" || up == "NONE") return 0;
  if (HexPrefix(text)) {
    PX_ASSIGN_OR_RETURN(auto v, ParseDigits(text.substr(2), 16, 32));
    return static_cast<std::uint32_t>(v);
  }
  if (text.find('|') == std::string_view::npos) {
    if (const auto* r = LookupMaskName(text)) return r->value;
    // A single word that names no right is read as hex without a prefix, so "D" is 0x0D and
    // "1f01ff" is 0x1F01FF. Inside a list joined by bars only names are accepted.
    auto v = ParseDigits(text, 16, 32);
    if (v) return static_cast<std::uint32_t>(*v);
    return pellix::Fail(pellix::Errorf("unparsable mask {:?}", std::string(text)));
  }
  std::uint32_t out = 0;
  std::size_t start = 0;
  for (;;) {
    const auto bar = text.find('|', start);
    const auto raw = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // An empty piece finds no name, so "READ_DATA|" fails here, whereas the flags parser accepts a
    // trailing bar.
    const auto* r = LookupMaskName(Trim(raw));
    if (r == nullptr) return pellix::Fail(pellix::Errorf("unknown mask token {:?}", std::string(raw)));
    out |= r->value;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

pellix::Result<std::uint16_t> ParseSDControl(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return 0;
  if (HexPrefix(text)) {
    PX_ASSIGN_OR_RETURN(auto v, ParseDigits(text.substr(2), 16, 16));
    return static_cast<std::uint16_t>(v);
  }
  const std::string up = Upper(text);
  std::uint16_t out = 0;
  std::size_t start = 0;
  for (;;) {
    const auto bar = up.find('|', start);
    const auto tok = Trim(std::string_view(up).substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    // Unknown tokens are ignored, unlike in flags and masks: "SR|DP|zz" gives 0x8000 | 0x0004 =
    // 0x8004.
    if (tok == "DP") out |= 0x0004;
    if (tok == "SP") out |= 0x0010;
    if (tok == "DI") out |= 0x0400;
    if (tok == "PD") out |= 0x1000;
    if (tok == "SR") out |= 0x8000;
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Takes the part after "ACL:", for example "S-1-1-0:0/0x0/0x1": SID "S-1-1-0", type "0", flags
// "0x0", mask "0x1".
pellix::Result<ntacl::ACE> ParseACLLine(std::string_view value) {
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return pellix::Fail(pellix::Errorf("missing '/' in {:?}", std::string(value)));
  // The search is limited to the text before the first slash, so the colon found lies before it
  // and the length slash - colon - 1 below cannot wrap around.
  const auto colon = value.substr(0, slash).rfind(':');
  if (colon == std::string_view::npos) {
    return pellix::Fail(pellix::Errorf("missing ':' between SID and TYPE in {:?}", std::string(value)));
  }
  const auto sid_text = Trim(value.substr(0, colon));
  ntacl::ACE ace;
  auto sid = ntacl::ParseSID(sid_text);
  if (!sid) return pellix::Fail(pellix::Wrapf(sid.error(), "SID {:?}", std::string(sid_text)));
  ace.sid = std::move(*sid);
  PX_ASSIGN_OR_RETURN(ace.type, ParseACEType(Trim(value.substr(colon + 1, slash - colon - 1))));
  const auto rest = value.substr(slash + 1);
  const auto second = rest.find('/');
  // Exactly one more slash must follow; a missing mask and a surplus field are both refused.
  if (second == std::string_view::npos || rest.find('/', second + 1) != std::string_view::npos) {
    return pellix::Fail(pellix::Errorf("want FLAGS/MASK, got {:?}", std::string(value.substr(slash))));
  }
  const auto flags_text = rest.substr(0, second);
  const auto mask_text = rest.substr(second + 1);
  auto flags = ParseACEFlags(flags_text);
  if (!flags) return pellix::Fail(pellix::Wrapf(flags.error(), "flags {:?}", std::string(flags_text)));
  auto mask = ParseAccessMask(mask_text);
  if (!mask) return pellix::Fail(pellix::Wrapf(mask.error(), "mask {:?}", std::string(mask_text)));
  ace.flags = *flags;
  ace.mask = *mask;
  return ace;
}

// The first bad value ends the read with an error that starts with its key. Of repeated REVISION,
// OWNER, GROUP or CONTROL lines the last one wins, while ACL lines add up in their order. Keys are
// case-sensitive.
pellix::Result<ntacl::SecurityDescriptor> ParseSDDL(std::string_view text) {
  ntacl::SecurityDescriptor sd;
  sd.revision = 1;
  sd.dacl.revision = 2;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For a last line without a newline this moves past the end of the text, which ends the loop.
    start = end + 1;
    // Checked before trimming and before the comment test, so an overlong line is refused even if
    // it would have been skipped.
    if (line.size() > kMaxLine) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "line too long"));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    const auto value = line.substr(colon + 1);
    if (key == "REVISION") {
      auto v = ParseUint(value, 32);
      if (!v) return pellix::Fail(pellix::Wrap(v.error(), "REVISION"));
      sd.revision = static_cast<std::uint8_t>(*v);
    } else if (key == "OWNER" || key == "GROUP") {
      auto sid = ntacl::ParseSID(Trim(value));
      if (!sid) return pellix::Fail(pellix::Wrap(sid.error(), std::string(key)));
      (key == "OWNER" ? sd.owner : sd.group) = std::move(*sid);
    } else if (key == "CONTROL") {
      auto c = ParseSDControl(value);
      if (!c) return pellix::Fail(pellix::Wrap(c.error(), "CONTROL"));
      sd.control = *c;
    } else if (key == "ACL") {
      auto ace = ParseACLLine(value);
      if (!ace) return pellix::Fail(pellix::Wrap(ace.error(), "ACL"));
      sd.dacl.aces.push_back(std::move(*ace));
    }
  }
  // Applies both when no CONTROL line was read and when its value came out as zero.
  if (sd.control.bits == 0) sd.control = 0x8004;
  return sd;
}

// Drops the inherited bit, so flags 0x13 are written as 0x03. Each type other than kAccessDenied
// is written as ALLOWED.
std::string FormatACE(const ntacl::ACE& ace) {
  return fmt::format("ACL:{}:{}/0x{:02x}/0x{:08x}", ace.sid.String(), ace.type == ntacl::kAccessDenied ? "DENIED" : "ALLOWED",
                     ace.flags.bits & ~ntacl::kInherited & 0xFF, ace.mask.bits);
}

// Each entry keeps its own "ACL:" prefix; an empty list gives an empty string, which Client::Set
// rules out beforehand.
std::string JoinACEs(const std::vector<ntacl::ACE>& aces) {
  std::string out;
  for (const auto& a : aces) {
    if (!out.empty()) out += ',';
    out += FormatACE(a);
  }
  return out;
}

}  // namespace tavix::acl::smbcacls
