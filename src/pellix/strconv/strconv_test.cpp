/*
 * Table tests for the text helpers: quoting, trimming, lower-casing, UTF-8 validation, and
 * counting and cutting characters. Non-ASCII input is spelled as byte escapes, so each case fixes
 * the exact bytes a helper sees.
 */
#include "pellix/strconv/strconv.h"

#include <gtest/gtest.h>

namespace pellix::strconv {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The control-byte case passes its length, because a view made from the bare literal would end
  // at the leading NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 stays as is
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TrimSpaceAndToLower, Table) {
  // Only the ends are trimmed; the blank between the letters stays.
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(ToLower("WBC_ERR \xc3\x84x"), "wbc_err \xc3\x84x") << "only ASCII letters change";
}

TEST(ValidUTF8, WellFormedSequencesOnly) {
  using namespace std::string_view_literals;
  struct Case {
    // Printed on failure in place of the input, whose bytes may not be readable text.
    std::string_view name;
    std::string_view in;
    bool want;
  };
  // Many cases sit in pairs on either side of a limit: "\xe0\x9f\xbf" would decode to 0x7FF, which
  // fits two bytes and is refused, while "\xe0\xa0\x80" is 0x800 and passes. The sv suffix keeps
  // the bytes after the NUL. "\xe2\x82z" is long enough for its lead byte and so reaches the
  // continuation check, unlike the other truncated inputs, which fail on length.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII", "plain text 123 ~", true},
      {"NUL is a character", "a\0b"sv, true},
      {"2-byte", "caf\xc3\xa9", true},
      {"2-byte lowest", "\xc2\x80", true},
      {"3-byte", "\xe2\x82\xac", true},
      {"3-byte lowest", "\xe0\xa0\x80", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"first after surrogates", "\xee\x80\x80", true},
      {"4-byte", "\xf0\x9f\x98\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", true},
      {"overlong 2-byte slash", "\xc0\xaf", false},
      {"overlong 2-byte NUL", "\xc0\x80", false},
      {"overlong 2-byte 0x7F", "\xc1\xbf", false},
      {"overlong 3-byte", "\xe0\x80\xaf", false},
      {"overlong 3-byte highest", "\xe0\x9f\xbf", false},
      {"overlong 4-byte", "\xf0\x80\x80\xaf", false},
      {"overlong 4-byte highest", "\xf0\x8f\xbf\xbf", false},
      {"first surrogate", "\xed\xa0\x80", false},
      {"last surrogate", "\xed\xbf\xbf", false},
      {"surrogate pair as CESU-8", "\xed\xa0\xbd\xed\xb8\x80", false},
      {"U+110000", "\xf4\x90\x80\x80", false},
      {"lead byte 0xF5", "\xf5\x80\x80\x80", false},
      {"byte 0xFF", "\xff", false},
      {"byte 0xFE after text", "ab\xfe", false},
      {"truncated 2-byte", "\xc3", false},
      {"truncated 3-byte", "a\xe2\x82", false},
      {"truncated 4-byte", "\xf0\x9f\x98", false},
      {"truncated then ASCII", "\xe2\x82z", false},
      {"stray continuation", "\x80", false},
      {"stray continuation after a character", "\xc3\xa9\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.name;
}

// Characters as users count them; a cut never splits one.
TEST(Characters, CountAndFirst) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::size_t first;  // n for FirstChars
    std::string_view want;
  };
  // In the "caf\xc3\xa9!" case the fourth character starts at byte 3 and its continuation byte is
  // skipped; "!" would be the fifth, so the cut falls at byte 5. The cases also cover a limit
  // equal to the count, one beyond it, and zero.
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 3, "abc"},
      {"abc", 3, 9, "abc"},
      {"caf\xc3\xa9!", 5, 4, "caf\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 2, 1, "\xe2\x82\xac"},
      {"\xf0\x9f\x99\x82x", 2, 1, "\xf0\x9f\x99\x82"},
      {"ab", 2, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountChars(c.text), c.count) << c.text;
    EXPECT_EQ(FirstChars(c.text, c.first), c.want) << c.text;
  }
}

}  // namespace

}  // namespace pellix::strconv
