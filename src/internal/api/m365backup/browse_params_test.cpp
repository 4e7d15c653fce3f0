/*
 * Checks the helpers that turn browse requests into values and file content into HTTP answers. The
 * parsing tests feed plain strings to ParseVersion, the cursor token pair and DetectContentType
 * and compare the results. The ServeReadSeeker tests go through the local Serve helper, which
 * builds the request, the context and an in-memory seeker and hands back the recorder.
 * ServeContent gets a stream factory instead of a seeker, so its tests can count opened and closed
 * streams or make the opening fail. The tests share no state.
 */
#include "internal/api/m365backup/browse_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "internal/api/m365backup/browse_fake_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/servecontent.h"
#include "pellix/strconv/base64.h"

namespace tavix::api::m365backup {
namespace {

using ::testing::HasSubstr;
using testing::MemorySeeker;
using testing::MemoryStream;
namespace http = pellix::http;

TEST(ParseVersion, DecimalDigitsOfAnUnsigned64BitNumber) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // 18446744073709551615 is 2^64-1, the last value that fits; one more must be refused and not
  // wrap round to 0. Leading zeros are accepted, so "007" and "7" name the same version, while
  // signs, spaces, fractions and a hex prefix are refused.
  const std::vector<Case> cases{{"0", 0},
                                {"007", 7},
                                {"42", 42},
                                {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                                {"18446744073709551616", std::nullopt},
                                {"", std::nullopt},
                                {"+1", std::nullopt},
                                {"-1", std::nullopt},
                                {"1.0", std::nullopt},
                                {" 1", std::nullopt},
                                {"1 ", std::nullopt},
                                {"0x1", std::nullopt}};
  for (const auto& c : cases) {
    auto got = ParseVersion(c.text);
    if (c.want) {
      // An ASSERT leaves the test here, so the next line does not dereference a result that holds
      // an error.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(CursorToken, RoundTripsTheRecord) {
  boost::json::object rec{{"OrderBy", "date:desc"}, {"Limit", 5}, {"ID", "m/1+2"}};
  std::string token = EncodeCursorToken(rec);
  // The token has to survive inside a URL, where '+' can be read as a space and '/' splits a path.
  EXPECT_EQ(token.find_first_of("+/"), std::string::npos);
  auto back = DecodeCursorToken(token);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec);
}

TEST(CursorToken, RefusesOtherAlphabetsMissingPaddingAndNonRecords) {
  // The value is picked for its encoding: "?~?" becomes P34_ and ">>>" becomes Pj4-, so both
  // characters that differ between the alphabets occur. As compact JSON the record has 14 bytes,
  // two more than a multiple of three, which gives one '=' of padding.
  std::string token = EncodeCursorToken(boost::json::object{{"a", "?~?>>>"}});
  // Without a '=' the unpadded text would equal the token and the next check would prove nothing.
  ASSERT_NE(token.find('='), std::string::npos) << token;
  std::string unpadded = token.substr(0, token.find('='));
  EXPECT_TRUE(pellix::Is(DecodeCursorToken(unpadded).error(), kErrTokenEncoding));
  std::string std_alphabet = token;
  std::replace(std_alphabet.begin(), std_alphabet.end(), '-', '+');
  std::replace(std_alphabet.begin(), std_alphabet.end(), '_', '/');
  ASSERT_NE(std_alphabet, token);
  EXPECT_TRUE(pellix::Is(DecodeCursorToken(std_alphabet).error(), kErrTokenEncoding));
  // Both texts are valid base64, so the failure comes from the second step: the first is no JSON
  // at all, the second is JSON but an array where an object is required.
  EXPECT_TRUE(pellix::Is(DecodeCursorToken(pellix::strconv::EncodeBase64URL("not json")).error(), kErrTokenFormat));
  EXPECT_TRUE(pellix::Is(DecodeCursorToken(pellix::strconv::EncodeBase64URL("[1,2]")).error(), kErrTokenFormat));
}

TEST(DetectContentType, ExtensionFirstThenTheFirstBytes) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // A known extension wins even over bytes that do not fit it. In "a.dir/noext" the dot belongs to
  // the directory, so the bytes decide, as they do for an unknown extension; empty content leaves
  // the general binary type.
  const std::vector<Case> cases{
      {"report.pdf", "whatever", "application/pdf"},
      {"a.dir/noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"photo.unknownext", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"empty.unknownext", "", "application/octet-stream"},
      {"notes", "plain words\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    MemorySeeker content(c.data);
    EXPECT_EQ(DetectContentType(c.name, content), c.want) << c.name;
  }
}

// A request served straight through ServeReadSeeker.
http::httptest::ResponseRecorder Serve(std::string data, std::vector<std::pair<std::string, std::string>> headers,
                                       std::chrono::system_clock::time_point modtime = {},
                                       std::string_view type = "application/octet-stream") {
  auto r = http::httptest::NewRequest("GET", "/x");
  for (const auto& [k, v] : headers) r.headers.Set(k, v);
  http::httptest::ResponseRecorder w;
  tree::Context c(w, r);
  MemorySeeker content(std::move(data));
  ServeReadSeeker(c, "file.bin", modtime, type, content);
  return w;
}

TEST(ServeReadSeeker, WholeContentWithCachingHeaders) {
  auto w = Serve("hello world", {});
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "hello world");
  EXPECT_EQ(w.sent_headers().Get("Cache-Control"), "private");
  EXPECT_EQ(w.sent_headers().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.sent_headers().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sent_headers().Get("Content-Length"), "11");
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/octet-stream");
}

TEST(ServeReadSeeker, ByteRanges) {
  // Both ends of a range are inclusive, so 0-0 is one byte.
  auto first = Serve("hello world", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(first.code(), 206);
  EXPECT_EQ(first.body(), "h");
  EXPECT_EQ(first.sent_headers().Get("Content-Range"), "bytes 0-0/11");

  auto tail = Serve("hello world", {{"Range", "bytes=6-"}});
  EXPECT_EQ(tail.code(), 206);
  EXPECT_EQ(tail.body(), "world");

  auto past = Serve("hello world", {{"Range", "bytes=11-20"}});
  EXPECT_EQ(past.code(), 416);
  EXPECT_EQ(past.sent_headers().Get("Content-Range"), "bytes */11");

  // Several ranges come back as one multipart body. The CRLF matched after "he" and "wo" shows
  // that a part ends exactly where its range does.
  auto two = Serve("hello world", {{"Range", "bytes=0-1,6-7"}});
  EXPECT_EQ(two.code(), 206);
  EXPECT_THAT(two.sent_headers().Get("Content-Type"), HasSubstr("multipart/byteranges; boundary="));
  EXPECT_THAT(two.body(), HasSubstr("Content-Range: bytes 0-1/11\r\n\r\nhe\r\n"));
  EXPECT_THAT(two.body(), HasSubstr("Content-Range: bytes 6-7/11\r\n\r\nwo\r\n"));
}

TEST(ServeReadSeeker, ConditionalRequestsOnTheModificationTime) {
  // HTTP dates carry whole seconds; a time on the full hour survives formatting unchanged and can
  // compare equal.
  const auto modtime = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + std::chrono::hours(14);
  auto same = Serve("body", {{"If-Modified-Since", http::FormatHTTPDate(modtime)}}, modtime);
  EXPECT_EQ(same.code(), 304);
  EXPECT_EQ(same.body(), "");
  // The header asks for changes since a time, so a date after the modification also gives 304, not
  // just an equal one.
  auto later = Serve("body", {{"If-Modified-Since", http::FormatHTTPDate(modtime + std::chrono::hours(1))}}, modtime);
  EXPECT_EQ(later.code(), 304);
  // One second is the smallest step such a date can express, which makes this the nearest case
  // that must send the content.
  auto earlier = Serve("body", {{"If-Modified-Since", http::FormatHTTPDate(modtime - std::chrono::seconds(1))}}, modtime);
  EXPECT_EQ(earlier.code(), 200);
  EXPECT_EQ(earlier.sent_headers().Get("Last-Modified"), http::FormatHTTPDate(modtime));
  auto unmodified =
      Serve("body", {{"If-Unmodified-Since", http::FormatHTTPDate(modtime - std::chrono::hours(1))}}, modtime);
  EXPECT_EQ(unmodified.code(), 412);
}

TEST(ServeReadSeeker, WithoutATypeItComesFromTheNameOrTheBytes) {
  // Serve names the content file.bin, so a PDF type can only come from the leading bytes.
  auto sniffed = Serve("%PDF-1.7 ...", {}, {}, "");
  EXPECT_EQ(sniffed.sent_headers().Get("Content-Type"), "application/pdf");
  // Detection reads from the same seeker that is then served; the full body shows that the
  // position went back to the start.
  EXPECT_EQ(sniffed.body(), "%PDF-1.7 ...");
}

TEST(ServeContent, ReopensForBackwardRangesAndClosesEveryStream) {
  int opened = 0, closed = 0;
  filestore::StreamFactory open = [&]() -> pellix::Result<std::unique_ptr<filestore::Stream>> {
    ++opened;
    return std::unique_ptr<filestore::Stream>(std::make_unique<MemoryStream>("0123456789", &closed));
  };
  auto r = http::httptest::NewRequest("GET", "/x");
  // The second range lies before the first. A forward stream that has reached offset 8 cannot
  // return to 0, so a fresh one is needed.
  r.headers.Set("Range", "bytes=8-9,0-1");
  http::httptest::ResponseRecorder w;
  tree::Context c(w, r);
  Aborter f(pellix::logger::Discard());
  ServeContent(c, f, 10, "a.txt", {}, "text/plain", open);
  EXPECT_EQ(w.code(), 206);
  EXPECT_THAT(w.body(), HasSubstr("\r\n\r\n89\r\n"));
  EXPECT_THAT(w.body(), HasSubstr("\r\n\r\n01\r\n"));
  EXPECT_EQ(opened, 2);  // the range before the first one reopens the content
  // Compared with the number opened, so that a stream replaced halfway counts as well as the last
  // one.
  EXPECT_EQ(closed, opened);
}

TEST(ServeContent, AFailingFactoryAnswersInternalError) {
  // The failure comes before a byte is sent, while the status can still be chosen.
  filestore::StreamFactory open = []() -> pellix::Result<std::unique_ptr<filestore::Stream>> {
    return pellix::Failf("bucket gone");
  };
  auto r = http::httptest::NewRequest("GET", "/x");
  http::httptest::ResponseRecorder w;
  tree::Context c(w, r);
  Aborter f(pellix::logger::Discard());
  ServeContent(c, f, 10, "a.txt", {}, "text/plain", open);
  EXPECT_EQ(w.code(), 500);
  EXPECT_THAT(w.body(), HasSubstr("\"msg\":\"Internal Server Error\""));
  EXPECT_THAT(w.body(), HasSubstr("\"code\":\"ErrInternalServerError\""));
}

}  // namespace
}  // namespace tavix::api::m365backup
