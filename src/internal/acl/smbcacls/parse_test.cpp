/*
 * Checks the parsers and formatters on recorded tool output and on short hand-written texts. The
 * fixtures cover whole descriptors and a round trip through FormatACE; the tables cover single
 * fields, the wording of errors, and the defaults and limits of ParseSDDL. Recorded files are read
 * from the directory in TAVIX_SMBCACLS_TESTDATA, which the build has to define.
 */
#include "internal/acl/smbcacls/parse.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tavix::acl::smbcacls {
namespace {

// A file that cannot be opened gives an empty string and no error here. ParseSDDL accepts that and
// fills in its defaults, so a missing fixture first shows up in the checks on owner or entry
// count.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TAVIX_SMBCACLS_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// For well-formed SIDs only, as the result is dereferenced without a check.
ntacl::SID Sid(std::string_view s) { return *ntacl::ParseSID(s); }

// Output of the tool with --numeric against a real smbd: a file, and a folder with a deny
// entry and inheritable entries.
TEST(SmbcaclsParseTest, ReadsTheToolsNumericOutput) {
  auto file = ParseSDDL(Fixture("file-numeric.txt"));
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->revision, 1);
  EXPECT_EQ(file->control.bits, 0x8004);
  EXPECT_EQ(file->owner, Sid("S-1-5-21-1176181814-1602144778-3599302933-1000"));
  EXPECT_EQ(file->group, Sid("S-1-22-2-0"));
  ASSERT_EQ(file->dacl.aces.size(), 3u);
  EXPECT_EQ(file->dacl.aces[0].mask.bits, 0x001f019fu);
  EXPECT_EQ(file->dacl.aces[2].sid, Sid("S-1-1-0"));

  auto dir = ParseSDDL(Fixture("folder-numeric.txt"));
  ASSERT_TRUE(dir) << dir.error().message();
  ASSERT_EQ(dir->dacl.aces.size(), 7u);
  EXPECT_EQ(dir->dacl.aces[0].type, ntacl::kAccessDenied);
  EXPECT_EQ(dir->dacl.aces[0].flags.bits, 0x3);
  EXPECT_EQ(dir->dacl.aces[0].mask.bits, 0x2u);
  EXPECT_EQ(dir->dacl.aces[3].sid, Sid("S-1-3-0"));
  // 0x0b is OI, CI and IO together: 0x01 | 0x02 | 0x08.
  EXPECT_EQ(dir->dacl.aces[3].flags.bits, 0xb);
  // What is written back reads the same.
  auto again = ParseSDDL("REVISION:1\nCONTROL:0x8004\n" + [&] {
    std::string s;
    for (const auto& a : dir->dacl.aces) s += FormatACE(a) + "\n";
    return s;
  }());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dacl.aces, dir->dacl.aces);
}

// The mask table mixes the three ways of reading a mask: short names, hex with or without a
// prefix, and lists of rights. "D" shows the bare hex path, and "READ_DATA|WRITE_DAC" is 0x1 |
// 0x40000.
TEST(SmbcaclsParseTest, NamesAndNumbers) {
  struct Case {
    std::string text;
    std::uint32_t mask;
  } masks[] = {{"F", 0x1F01FF},     {"full", 0x1F01FF}, {"R", 0x1200A9},         {"MODIFY", 0x1301BF},
               {"0", 0},            {"none", 0},        {"0x00120089", 0x120089}, {"D", 0xD},
               {"READ_DATA|WRITE_DAC", 0x40001}, {" delete | synchronize ", 0x110000}, {"1f01ff", 0x1F01FF}};
  for (const auto& c : masks) {
    auto m = ParseAccessMask(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().message();
    EXPECT_EQ(*m, c.mask) << c.text;
  }
  // In turn: no text at all, 33 bits, an unknown name in a list, and a word that is neither a name
  // nor hex.
  for (std::string bad : {"", "0x1ffffffff", "READ_DATA|BOGUS", "zz"}) EXPECT_FALSE(ParseAccessMask(bad)) << bad;

  struct FlagCase {
    std::string text;
    std::uint8_t flags;
  } flags[] = {{"", 0}, {"0x0", 0}, {"0X0B", 0x0b}, {"OI|CI", 3}, {"oi | io|", 9}, {"I|NP", 0x14}};
  for (const auto& c : flags) EXPECT_EQ(*ParseACEFlags(c.text), c.flags) << c.text;
  // Nine bits do not fit the eight of the flags field.
  EXPECT_FALSE(ParseACEFlags("0x100"));
  EXPECT_FALSE(ParseACEFlags("XX"));

  EXPECT_EQ(*ParseSDControl("SR|DP"), 0x8004);
  // 0x8000 | 0x1000 | 0x0400 | 0x0004 is 0x9404; the unknown "zz" adds nothing.
  EXPECT_EQ(*ParseSDControl("SR|PD|DI|DP|zz"), 0x9404);
  EXPECT_EQ(*ParseSDControl("0x9504"), 0x9504);
  EXPECT_FALSE(ParseSDControl("0x10000"));
  EXPECT_EQ(*ParseACEType("denied"), ntacl::kAccessDenied);
  EXPECT_EQ(*ParseACEType("0"), ntacl::kAccessAllowed);
  EXPECT_FALSE(ParseACEType("AUDIT"));
}

// Each message is compared by its beginning only, so the wording that follows a prefix such as
// "OWNER: " may change freely. The prefixes show the nesting: the key from ParseSDDL, then the
// field from ParseACLLine, then the cause.
TEST(SmbcaclsParseTest, RefusalsSayWhatIsWrong) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"ACL:S-1-1-0:0", "ACL: missing '/' in \"S-1-1-0:0\""},
      {"ACL:S-1-1-0 0/0x0/0x1", "ACL: missing ':' between SID and TYPE"},
      {"ACL:S-1-1-0:0/0x0", "ACL: want FLAGS/MASK, got \"/0x0\""},
      {"ACL:S-1-1-0:0/0x0/0x1/7", "ACL: want FLAGS/MASK"},
      {"ACL:S-1-1-0:0/ZZ/0x1", "ACL: flags \"ZZ\": unknown flag token \"ZZ\""},
      {"ACL:S-1-1-0:0/0x0/BOGUS", "ACL: mask \"BOGUS\": unparsable mask \"BOGUS\""},
      {"ACL:X-1:0/0x0/0x1", "ACL: SID \"X-1\""},
      {"ACL:S-1-1-0:AUDIT/0x0/0x1", "ACL: unknown ACE type \"AUDIT\""},
      {"REVISION:abc", "REVISION: "},
      {"OWNER:nobody", "OWNER: "},
      {"CONTROL:0xfffff", "CONTROL: "},
  };
  for (const auto& c : cases) {
    auto sd = ParseSDDL(c.text);
    ASSERT_FALSE(sd) << c.text;
    EXPECT_TRUE(sd.error().message().starts_with(c.want)) << c.text << ": " << sd.error().message();
  }
}

TEST(SmbcaclsParseTest, LinesAndDefaults) {
  // Comments, blank lines, CRLF, unknown keys and lines without ":" are skipped; no control
  // means self-relative with a DACL.
  auto sd = ParseSDDL("# c\r\n\r\nnoise\r\nOTHER:x\r\nACL:S-1-1-0:ALLOWED/OI/READ\r\n");
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_EQ(sd->control.bits, 0x8004);
  ASSERT_EQ(sd->dacl.aces.size(), 1u);
  EXPECT_EQ(sd->dacl.revision, 2);

  // Long lines are read up to the bound, and refused past it.
  std::string many = "ACL:S-1-1-0:0/0x0/" + std::string(kMaxLine - 40, ' ') + "0x1";
  EXPECT_TRUE(ParseSDDL(many));
  // Without its length this line would be skipped for having no colon, so the failure proves that
  // the bound is checked first.
  EXPECT_FALSE(ParseSDDL(std::string(kMaxLine + 1, 'x')));
}

TEST(SmbcaclsFormatTest, EntriesInTheToolsForm) {
  const ntacl::ACE deny{.type = ntacl::kAccessDenied, .flags = 0x13, .mask = 0x2, .sid = Sid("S-1-1-0")};
  // Type 5 is neither allow nor deny and comes out as ALLOWED.
  const ntacl::ACE allow{.type = 5, .flags = 0, .mask = 0x1f01ff, .sid = Sid("S-1-5-32-544")};
  EXPECT_EQ(FormatACE(deny), "ACL:S-1-1-0:DENIED/0x03/0x00000002");
  EXPECT_EQ(JoinACEs({deny, allow}), "ACL:S-1-1-0:DENIED/0x03/0x00000002,ACL:S-1-5-32-544:ALLOWED/0x00/0x001f01ff");
}

}  // namespace
}  // namespace tavix::acl::smbcacls
