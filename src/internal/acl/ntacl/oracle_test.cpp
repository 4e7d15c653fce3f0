// The codec against descriptors Samba packed from SDDL (testdata/descriptors.txt, made by
// testdata/make_oracles.py): each decodes to the fields Samba reads back and encodes to
// the same bytes.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/acl/ntacl/ntacl.h"

namespace tavix::acl::ntacl {
namespace {

// Gives one more piece than there are separators, so empty input yields one empty string and empty
// fields are kept. The separator must not be empty: find would match at the same place each time
// and the loop would not end.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  return out;
}

// Two digits make one byte: "01ff" becomes 0x01, 0xff. A leftover last digit is dropped, and a
// pair that holds no hex number makes stoul throw.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Non-comment lines of a fixture, split at " | ".
std::vector<std::vector<std::string>> Fixture(const std::string& name) {
  std::ifstream in(std::string(TAVIX_NTACL_TESTDATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(Split(line, " | "));
  }
  return rows;
}

std::string SIDOrDash(const SID& sid) { return sid.IsZero() ? "-" : sid.String(); }

// An absent ACL gives "-", while a present one without entries still gives its revision, such as
// "2:", so the two cases stay distinct.
std::string ACLText(const ACL& acl, bool present) {
  if (!present) return "-";
  std::string out = std::to_string(acl.revision) + ":";
  for (std::size_t i = 0; i < acl.aces.size(); ++i) {
    const auto& a = acl.aces[i];
    if (i > 0) out += ",";
    out += fmt::format("{}/{:02x}/{:08x}/{}", a.type, a.flags.bits, a.mask.bits, a.sid.String());
  }
  return out;
}

TEST(NtaclOracle, DescriptorsPackedBySambaDecodeToTheirFieldsAndEncodeToTheSameBytes) {
  const auto rows = Fixture("descriptors.txt");
  // Without rows the loop below would run zero times and the test would pass having checked
  // nothing.
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    // Guards the fixed indexes up to r[8] used below; r[0] is there in any case because Split
    // returns at least one piece.
    ASSERT_EQ(r.size(), 9u) << r[0];
    const Bytes bytes = Hex(r[2]);
    auto sd = DecodeSD(bytes);
    ASSERT_TRUE(sd) << r[0] << ": " << sd.error().message();
    EXPECT_EQ(std::to_string(sd->revision), r[3]) << r[0];
    EXPECT_EQ(fmt::format("{:04x}", sd->control.bits), r[4]) << r[0];
    EXPECT_EQ(SIDOrDash(sd->owner), r[5]) << r[0];
    EXPECT_EQ(SIDOrDash(sd->group), r[6]) << r[0];
    EXPECT_EQ(ACLText(sd->dacl, sd->control.Has(kDACLPresent)), r[7]) << r[0];
    EXPECT_EQ(ACLText(sd->sacl, sd->control.Has(kSACLPresent)), r[8]) << r[0];
    // Encodes from the decoded fields, not from the input, so anything lost in decoding shows up
    // as a byte difference.
    auto back = EncodeSD(*sd);
    ASSERT_TRUE(back) << r[0];
    EXPECT_EQ(*back, bytes) << r[0];
  }
}

}  // namespace
}  // namespace tavix::acl::ntacl
