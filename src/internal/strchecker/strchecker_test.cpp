/*
 * Checks each kind of text against a factory whose black list is read from a temporary file, then
 * the reading of such files and the lower-casing by themselves. The fixture writes the list and
 * builds the factory before its test runs, and its Check helper turns a request and a check into
 * one bool, recording a test failure if either returns an error. The other tests build what they
 * need themselves, so they can go without a list or use odd files.
 */
#include "internal/strchecker/strchecker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellix/testing/temp_dir.h"

namespace tavix::strchecker {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string_view kind;
  std::string text;
  bool pass;
};

class StrCheckerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list mixes a CRLF ending, capitals, a non-ASCII letter and a last line without a
    // newline. "admin" is refused only if the carriage return is removed and the case folded on
    // both sides.
    auto bl = NewBlackListChecker(dir_.Write("blacklist", "Admin\r\nroot\nsvc.backup-1\nprojects-old\nÉcole").string());
    ASSERT_TRUE(bl) << bl.error().message();
    factory_ = NewCheckerFactory(*bl);
  }
  bool Check(std::string_view kind, std::string_view text) {
    auto c = factory_->Get(kind);
    EXPECT_TRUE(c) << c.error().message();
    auto r = (*c)->Check(text);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }
  pellix::testing::TempDir dir_{"strchecker"};
  std::unique_ptr<CheckerFactory> factory_;
};

TEST_F(StrCheckerFactoryTest, KindsAcceptAndRefuse) {
  // Length limits are tried on both sides, such as 30 and 31 bytes for user names. "_svc.backup-1"
  // and "administrator" pass although they contain a listed name, because the black list compares
  // whole texts. The last two password rows separate characters from bytes: nine en dashes and
  // "Aa1" are 12 characters in 30 bytes and pass.
  const std::vector<Case> cases = {
      {kUserName, "alice", true},
      {kUserName, "_alice", true},
      {kUserName, "a..b", false},
      {kUserName, "9lives", false},
      {kUserName, std::string(30, 'a'), true},
      {kUserName, std::string(31, 'a'), false},
      {kUserName, "svc.backup-2", true},
      {kUserName, "_svc.backup-1", true},
      {kUserName, "svc.backup-1", false},  // black-listed
      {kUserName, "admin", false},
      {kUserName, "ADMIN", false},
      {kUserName, "Admin", false},
      {kUserName, "administrator", true},
      {kUserName, "", false},
      {kUserName, "al ice", false},
      {kUserName, "al\nice", false},
      {kUserName, "élise", false},

      {kGroupName, "Sales Team", false},
      {kGroupName, "Sales_Team", true},
      {kGroupName, "Équipe", true},
      {kGroupName, "a/b", false},
      {kGroupName, "a..b", false},
      {kGroupName, "a.b", true},
      {kGroupName, "tab\there", false},
      {kGroupName, "bad\xff", false},
      {kGroupName, "bad\xef\xbf\xbd", false},  // the replacement character itself
      {kGroupName, "zero\xe2\x80\x8bwidth", false},  // a format character
      {kGroupName, std::string(128, 'g'), true},
      {kGroupName, std::string(129, 'g'), false},
      {kGroupName, "root", false},
      {kGroupName, "école", false},  // the black list lower-cases non-ASCII letters too

      {kSharedDriveName, ".hidden", false},
      {kSharedDriveName, "Projects", true},
      {kSharedDriveName, "PROJECTS-OLD", false},
      {kSharedDriveName, "Projects_Old", true},
      {kSharedDriveName, std::string(80, 'p'), true},
      {kSharedDriveName, std::string(81, 'p'), false},
      {kSharedDriveName, "ROOT", false},
      {kUSBDriveName, ".hidden", false},
      {kUSBDriveName, "Backup_Disk", true},
      {kUSBDriveName, "Backup Disk", false},

      {kUserPassword, "Abcdefghijk1", true},
      {kUserPassword, "Abcdefghijkl", false},  // no digit
      {kUserPassword, "abcdefghijk1", false},  // no upper case
      {kUserPassword, "ABCDEFGHIJK1", false},  // no lower case
      {kUserPassword, "Abcdef hijk1", false},  // a blank
      {kUserPassword, "Abcdefghij1", false},   // eleven
      {kUserPassword, "Ab1" + std::string(61, 'x'), true},
      {kUserPassword, "Ab1" + std::string(62, 'x'), false},
      {kUserPassword, "Ab1!,:;<>\"'/&#~*()[]{}-.?\\@^|", true},
      {kUserPassword, "Ab1defghijk\xe2\x80\x94", true},     // em dash
      {kUserPassword, "Ab1defghijk\xc3\xa9", false},        // é is not in the set
      {kUserPassword, "Ab1defghijk_", false},               // neither is the underscore
      {kUserPassword, Repeat("\xe2\x80\x93", 40) + "Aa1", false},  // 43 characters, 123 bytes
      {kUserPassword, Repeat("\xe2\x80\x93", 9) + "Aa1", true},    // 12 characters, 30 bytes
  };
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so the kind and text are printed to identify the row.
    EXPECT_EQ(Check(c.kind, c.text), c.pass) << c.kind << " \"" << c.text << "\"";
  }
}

TEST(StrCheckerFactory, WithoutBlackListSkipsIt) {
  auto factory = NewCheckerFactory(nullptr);
  // The password kind is left out: its chain has no black list, and "admin" would be too short for
  // it anyway.
  for (auto kind : {kUserName, kGroupName, kSharedDriveName, kUSBDriveName}) {
    auto c = factory->Get(kind);
    ASSERT_TRUE(c);
    auto r = (*c)->Check("admin");
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << kind;
  }
}

TEST(StrCheckerFactory, UnknownKind) {
  auto factory = NewCheckerFactory(nullptr);
  // Kinds are compared exactly, so the lower-case "user_name" is as unknown as the empty one.
  for (auto kind : {"", "user_name", "DRIVE_NAME"}) {
    auto c = factory->Get(kind);
    ASSERT_FALSE(c) << kind;
    EXPECT_TRUE(pellix::Is(c.error(), kCheckerNotSupported));
    EXPECT_EQ(c.error().message(), "checker not supported");
  }
}

TEST(StrCheckerBlackList, Files) {
  pellix::testing::TempDir dir("blacklist");
  const auto fallback = dir.Write("fallback", "fromfallback\n").string();

  auto empty = NewBlackListChecker("", fallback);
  // An empty path is an error of its own, even though a readable fallback is given.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "missing blackListPath");

  // A missing file falls back to the fixed one.
  auto fell = NewBlackListChecker((dir / "missing").string(), fallback);
  ASSERT_TRUE(fell) << fell.error().message();
  // Being refused shows that the fallback's line was loaded, and that its case does not matter.
  EXPECT_FALSE(*(*fell)->Check("FromFallback"));
  EXPECT_TRUE(*(*fell)->Check("other"));

  // Both missing: the fallback's failure comes back.
  auto none = NewBlackListChecker((dir / "missing").string(), (dir / "missing2").string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), pellix::kNotFound));

  // Another failure of the first file (a folder) does not fall back.
  std::filesystem::create_directory(dir / "folder");
  // The folder exists, so the failure is not kNotFound, and the readable fallback must stay
  // unused.
  EXPECT_FALSE(NewBlackListChecker((dir / "folder").string(), fallback));

  // A line of 65536 bytes ends the reading; the lines before it stay, those after are lost.
  const auto big = dir.Write("big", "before\n" + std::string(65536, 'x') + "\nafter").string();
  auto cut = NewBlackListChecker(big, fallback);
  // An overlong line is not an error: the checker is still built from the lines read so far.
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_FALSE(*(*cut)->Check("before"));
  // "after" passes because its line was never read.
  EXPECT_TRUE(*(*cut)->Check("after"));

  // Whole-text compare only; no trimming of blanks.
  const auto plain = dir.Write("plain", " padded\nexact").string();
  auto pl = NewBlackListChecker(plain, fallback);
  ASSERT_TRUE(pl);
  // "exactly" merely begins with a listed line, so it passes.
  EXPECT_TRUE(*(*pl)->Check("exactly"));
  EXPECT_TRUE(*(*pl)->Check("padded"));
  // The leading blank belongs to the entry: " padded" is refused, while "padded" passes above.
  EXPECT_FALSE(*(*pl)->Check(" padded"));
}

// Letters of any script lose their case one character at a time; bytes that are not
// UTF-8 stay as they are.
TEST(ToLower, EveryScriptAndStrayBytes) {
  struct Case {
    std::string in, want;
  };
  // "@", "[", "`" and "{" are the direct neighbours of A-Z and a-z, so a range that is off by one
  // would change them. The sigma at the end of ΣΑΣ becomes the ordinary σ, not the final form ς,
  // since the mapping ignores position. The literal "A\xFF" "B\xC3" is split because the hex
  // escape would otherwise take in the B; it holds a stray byte and a sequence cut short.
  for (const auto& c : std::vector<Case>{{"Report 2024.PDF", "report 2024.pdf"},
                                         {"@[`{~", "@[`{~"},
                                         {"\xC3\x84RGER \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},  // ÄRGER ÖL
                                         {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ
                                         {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},
                                         {"", ""}}) {
    EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tavix::strchecker
