/*
 * Checks the text codecs in both directions: what is read, what is refused, and that written text
 * reads back as the same value. Where the cases sit in a table, a new one is one more row. The
 * last test covers the placeholder shift from the second header.
 */
#include "pkg/tvorm/codec.h"

#include <gtest/gtest.h>

#include "pkg/tvorm/orm.h"

namespace tavix::tvorm {
namespace {

using namespace std::chrono;

Time At(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
  return Time{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

// The offset is subtracted, so 18:34:05+05:30 and 08:04:05-05 are both 13:04:05 UTC. Nine fraction
// digits are cut to 123456, where rounding would give 123457. In the 1 BC row, 19:03:58 plus
// 4:56:02 is 24:00:00, the start of year 1.
TEST(TimestampText, ParsesEverySessionForm) {
  struct Case {
    std::string text;
    Time want;
  } cases[] = {
      {"2024-02-29 13:04:05+00", At(2024, 2, 29, 13, 4, 5)},
      {"2024-02-29 13:04:05.5+00", At(2024, 2, 29, 13, 4, 5, 500000)},
      {"2024-02-29 13:04:05.123456789+00", At(2024, 2, 29, 13, 4, 5, 123456)},
      {"2024-02-29T13:04:05Z", At(2024, 2, 29, 13, 4, 5)},
      {"2024-02-29 13:04:05", At(2024, 2, 29, 13, 4, 5)},
      {"2024-02-29 18:34:05+05:30", At(2024, 2, 29, 13, 4, 5)},
      {"2024-02-29 08:04:05-05", At(2024, 2, 29, 13, 4, 5)},
      // The zero time as a session east of UTC shows it (local mean time, offset with seconds).
      {"0001-01-01 08:06:00+08:06", kZeroTime},
      {"0001-01-01 00:17:30+00:17:30", kZeroTime},
      // ... and as a session west of UTC shows it: the day before, in 1 BC.
      {"0001-12-31 19:03:58-04:56:02 BC", kZeroTime},
      {"0001-01-01 00:00:00+00", kZeroTime},
  };
  for (const auto& c : cases) {
    auto got = ParseTimestamp(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TimestampText, RefusesMalformedText) {
  // The year rows reach two checks: ten or more digits fail on the place of the dash, 32768 and
  // 294276 on the std::chrono maximum of 32767, and 32769 BC becomes -32768, one below the
  // minimum.
  for (std::string bad : {"", "2024-02-30 00:00:00", "2024-02-01", "2024-02-01 1:00:00", "2024-02-01 10:00:00+5",
                          "infinity", "2024-02-01 10:00:00.+00", "2024-02-01 10:00:00 +00",
                          // Years no calendar here holds, however many digits they have.
                          "99999999999-01-01 00:00:00+00", "4294967296-01-01 00:00:00+00",
                          "294276-12-31 23:59:59+00", "32768-01-01 00:00:00+00", "32769-01-01 00:00:00+00 BC"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
}

TEST(TimestampText, FormatsAndReadsBack) {
  // One value has 7 microseconds, which must be written as .000007 to read back the same.
  for (Time t : {kZeroTime, At(1970, 1, 1), At(2038, 1, 19, 3, 14, 8, 7), At(9999, 12, 31, 23, 59, 59, 999999)}) {
    auto back = ParseTimestamp(FormatTimestamp(t));
    ASSERT_TRUE(back) << FormatTimestamp(t);
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(FormatTimestamp(kZeroTime), "0001-01-01 00:00:00.000000+00");
}

TEST(CsvRecord, WritesTheStoredForm) {
  struct Case {
    std::vector<std::string> items;
    std::string stored;
  } cases[] = {
      {{}, ""},
      {{"a", "b c", "x,y"}, "a,b c,\"x,y\"\n"},
      {{""}, "\n"},
      {{"", ""}, ",\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{" lead", "tail "}, "\" lead\",tail \n"},
      {{"\\."}, "\"\\.\"\n"},
      {{"two\nlines", "cr\rhere"}, "\"two\nlines\",\"cr\rhere\"\n"},
  };
  // The table is used both ways. The rows {} and {""} must differ in stored form, or reading could
  // not tell them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCsvRecord(c.items), c.stored);
    auto back = DecodeCsvRecord(c.stored);
    ASSERT_TRUE(back) << c.stored << ": " << back.error().message();
    EXPECT_EQ(*back, c.items) << c.stored;
  }
}

TEST(CsvRecord, ReadsOnlyTheFirstRecordAndRefusesBadQuotes) {
  auto first = DecodeCsvRecord("a,b\nc,d\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::string>{"a", "b"}));
  auto crlf = DecodeCsvRecord("a,b\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_EQ(*crlf, (std::vector<std::string>{"a", "b"}));
  // A quote inside a plain field, text after the closing quote, and a quote that is never closed.
  EXPECT_FALSE(DecodeCsvRecord("a\"b\n"));
  EXPECT_FALSE(DecodeCsvRecord("\"ab\"c\n"));
  EXPECT_FALSE(DecodeCsvRecord("\"open\n"));
}

TEST(Uuid, ParsesCanonicalTextOnly) {
  auto id = ParseUuid("00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(id);
  EXPECT_EQ(ToString(*id), "00112233-4455-6677-8899-aabbccddeeff");
  // In order: no text, braces (38 characters), 36 characters without the first hyphen, and a last
  // digit that is not hexadecimal.
  for (std::string bad : {"", "{00112233-4455-6677-8899-aabbccddeeff}", "001122334455-6677-8899-aabbccddeeff0",
                          "00112233-4455-6677-8899-aabbccddeefg"}) {
    EXPECT_FALSE(ParseUuid(bad)) << bad;
  }
  EXPECT_NE(NewUuid(), NewUuid());
  EXPECT_EQ(ToString(kNilUuid), "00000000-0000-0000-0000-000000000000");
}

TEST(Placeholders, ShiftOutsideQuotesOnly) {
  // $12 is read as one number and gives $15.
  EXPECT_EQ(detail::ShiftPlaceholders("a = $1 AND b = ANY($12) AND c = '$1'", 3),
            "a = $4 AND b = ANY($15) AND c = '$1'");
}

}  // namespace
}  // namespace tavix::tvorm
