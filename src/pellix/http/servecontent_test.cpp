/*
 * Checks range parsing, HTTP dates and content types directly, then ServeContent as a whole
 * against a recorded response. The whole-response tests mostly share a fixture that holds a
 * 100-byte file of known letters, a fixed ETag and a modification time with a fraction of a
 * second. Tables carry most cases, and each failure prints its header or label, so a new case
 * usually needs one more row.
 */
#include "pellix/http/servecontent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/temp_dir.h"

namespace pellix::http {
namespace {

using Outcome = RangeRequest::Outcome;
using Clock = std::chrono::system_clock;

// The size is 100 throughout, so the last valid position is 99. The rows fall into three groups:
// ranges that can be served, sets that are malformed or select nothing, and headers that are set
// aside in favour of the whole body. The very long numbers do not fit 64 bits: as an end they are
// cut to the file, as a start they lie past it.
TEST(ParseRange, Table) {
  constexpr std::uint64_t kSize = 100;
  struct Case {
    std::string header;
    Outcome outcome;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-0", Outcome::kPartial, {{0, 1}}},
      {"bytes=10-19", Outcome::kPartial, {{10, 10}}},
      {"bytes=90-", Outcome::kPartial, {{90, 10}}},
      {"bytes=-10", Outcome::kPartial, {{90, 10}}},
      {"bytes=-1000", Outcome::kPartial, {{0, 100}}},               // suffix past the size: all of it
      {"bytes=95-1000", Outcome::kPartial, {{95, 5}}},              // end past the size: cut
      {"bytes=0-99999999999999999999999", Outcome::kPartial, {{0, 100}}},
      {"bytes=0-1, 10-11", Outcome::kPartial, {{0, 2}, {10, 2}}},
      {"bytes=10-11,0-1", Outcome::kPartial, {{10, 2}, {0, 2}}},   // order kept
      {"bytes=0-1,200-300", Outcome::kPartial, {{0, 2}}},           // the range outside is dropped
      {" Bytes = 0-0 ", Outcome::kPartial, {{0, 1}}},
      {"bytes=100-", Outcome::kUnsatisfiable, {}},
      {"bytes=100-200", Outcome::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", Outcome::kUnsatisfiable, {}},
      {"bytes=-0", Outcome::kUnsatisfiable, {}},
      {"bytes=5-4", Outcome::kUnsatisfiable, {}},
      {"bytes=-5-10", Outcome::kUnsatisfiable, {}},
      {"bytes=-", Outcome::kUnsatisfiable, {}},
      {"bytes=a-b", Outcome::kUnsatisfiable, {}},
      {"bytes=+1-2", Outcome::kUnsatisfiable, {}},
      {"bytes=", Outcome::kUnsatisfiable, {}},
      {"bytes=,", Outcome::kUnsatisfiable, {}},
      {"bytes=0-0,junk", Outcome::kUnsatisfiable, {}},
      {"bytes=0-49,40-59", Outcome::kWhole, {}},  // overlapping
      {"bytes=0-,-100", Outcome::kWhole, {}},     // more than the file
      {"items=0-1", Outcome::kWhole, {}},         // unknown unit: ignored
      {"0-1", Outcome::kWhole, {}},
  };
  for (const auto& c : cases) {
    RangeRequest got = ParseRange(c.header, kSize);
    EXPECT_EQ(got.outcome, c.outcome) << c.header;
    // For outcomes other than kPartial the list must come back empty, so ranges gathered before a
    // later element failed, as in "bytes=0-0,junk", must not leak out.
    EXPECT_EQ(got.ranges, c.outcome == Outcome::kPartial ? c.ranges : std::vector<ByteRange>{}) << c.header;
  }
}

TEST(ParseRange, TooManyRangesAreRefused) {
  std::string many = "bytes=";
  // The loop runs to the limit inclusive and so writes 65 one-byte ranges: 0-0, 2-2, up to
  // 128-128. The gaps keep them from overlapping and all lie within 1000 bytes, leaving their
  // number as the sole reason to refuse.
  for (std::size_t i = 0; i <= kMaxByteRanges; ++i) many += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
  EXPECT_EQ(ParseRange(many, 1000).outcome, Outcome::kUnsatisfiable);
  // The search starts before the final comma and finds the one ahead of the last range. Cutting
  // just after it leaves 64 ranges and a trailing comma, whose empty element is not counted.
  many.resize(many.rfind(',', many.size() - 2) + 1);  // one fewer: within the limit
  EXPECT_EQ(ParseRange(many, 1000).outcome, Outcome::kPartial);
}

TEST(HTTPDate, ThreeFormsAndRoundTrip) {
  const auto t = Clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is dropped, not rounded: 37.9 seconds still prints as 37.
  EXPECT_EQ(FormatHTTPDate(t + std::chrono::milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three forms name the same instant. The second has a two-digit year, the third pads the day
  // with a space and has no zone.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = ParseHTTPDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
  // The last two differ from a valid date only by a missing zone or by extra text, which shows
  // that the entire string has to fit one form.
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_FALSE(ParseHTTPDate(text)) << text;
  }
}

TEST(ContentType, NameThenFirstBytes) {
  // Covers two things at once: the directories are ignored and the extension is compared without
  // regard to case.
  EXPECT_EQ(ContentTypeByName("a/b/Photo.JPG"), "image/jpeg");
  EXPECT_EQ(ContentTypeByName("dir.d/noext"), "");
  EXPECT_EQ(SniffContentType("%PDF-1.7\n"), "application/pdf");
  EXPECT_EQ(SniffContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType("plain words\n"), "text/plain; charset=utf-8");
  // The length is given explicitly because the text starts with a zero byte, and a plain literal
  // would end there and be empty.
  EXPECT_EQ(SniffContentType(std::string_view("\x00\x01\x02", 3)), "application/octet-stream");
}

// Keeps one open file for the length of a test and lets each call to Serve run a fresh request
// against it, so several requests in a test do not affect each other's headers.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The letters repeat every 26 bytes, so a position can be told from its letter: offset 0 is A,
    // offset 1 is B, and offsets 97 to 99 are T, U and V.
    for (int i = 0; i < 100; ++i) content_ += static_cast<char>('A' + i % 26);
    auto path = dir_.Write("f.bin", content_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  // Runs one request and returns what was recorded. An empty etag leaves the header unset, which
  // is different from sending an empty tag.
  httptest::ResponseRecorder Serve(std::string method, std::vector<std::pair<std::string, std::string>> headers,
                                   std::string etag = "\"v1\"", std::string name = "f.bin") {
    httptest::ResponseRecorder w;
    if (!etag.empty()) w.Header().Set("ETag", etag);
    Request r = httptest::NewRequest(std::move(method), "/f.bin");
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    ServeContent(w, r, name, modtime_, fd_, content_.size());
    return w;
  }

  pellix::testing::TempDir dir_{"servecontent"};
  std::string content_;
  int fd_ = -1;
  // The quarter second matters: sent back as a date it is lost, so the cases using the same second
  // pass only if the file's time is floored before comparing.
  const Clock::time_point modtime_ = Clock::from_time_t(1700000000) + std::chrono::milliseconds(250);
  // Derived from the member above, and members are initialised in the order they are declared, so
  // modtime_ has to stay ahead of these three.
  const std::string modtext_ = FormatHTTPDate(modtime_);
  const std::string before_ = FormatHTTPDate(modtime_ - std::chrono::hours(1));
  const std::string after_ = FormatHTTPDate(modtime_ + std::chrono::hours(1));
};

// Each row gives the request headers and the full expected answer, with an empty content_range
// standing for no such header. The rows cover strong against weak tags, current against stale
// validators, and which header wins when two are sent.
TEST_F(ServeContentTest, RangesAndConditions) {
  struct Case {
    std::string what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole", "GET", {}, 200, content_, ""},
      {"first byte", "GET", {{"Range", "bytes=0-0"}}, 206, "A", "bytes 0-0/100"},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206, content_.substr(97), "bytes 97-99/100"},
      {"open end", "GET", {{"Range", "bytes=98-"}}, 206, content_.substr(98), "bytes 98-99/100"},
      {"past the end", "GET", {{"Range", "bytes=100-"}}, 416, "416 requested range not satisfiable\n", "bytes */100"},
      {"malformed", "GET", {{"Range", "bytes=x-"}}, 416, "416 requested range not satisfiable\n", "bytes */100"},
      {"overlapping", "GET", {{"Range", "bytes=0-60,50-99"}}, 200, content_, ""},
      {"head", "HEAD", {{"Range", "bytes=0-9"}}, 200, "", ""},
      {"if-range etag", "GET", {{"Range", "bytes=1-2"}, {"If-Range", "\"v1\""}}, 206, "BC", "bytes 1-2/100"},
      {"stale if-range etag", "GET", {{"Range", "bytes=1-2"}, {"If-Range", "\"v0\""}}, 200, content_, ""},
      {"weak if-range etag", "GET", {{"Range", "bytes=1-2"}, {"If-Range", "W/\"v1\""}}, 200, content_, ""},
      {"if-range date", "GET", {{"Range", "bytes=1-2"}, {"If-Range", modtext_}}, 206, "BC", "bytes 1-2/100"},
      {"stale if-range date", "GET", {{"Range", "bytes=1-2"}, {"If-Range", before_}}, 200, content_, ""},
      {"if-none-match", "GET", {{"If-None-Match", "\"x\", W/\"v1\""}}, 304, "", ""},
      {"if-none-match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"if-none-match other", "GET", {{"If-None-Match", "\"v2\""}}, 200, content_, ""},
      {"if-none-match wins over date", "GET", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", after_}}, 200,
       content_, ""},
      {"if-modified-since same second", "GET", {{"If-Modified-Since", modtext_}}, 304, "", ""},
      {"if-modified-since earlier", "GET", {{"If-Modified-Since", before_}}, 200, content_, ""},
      {"if-modified-since garbage", "GET", {{"If-Modified-Since", "soon"}}, 200, content_, ""},
      {"if-match", "GET", {{"If-Match", "\"v1\""}, {"Range", "bytes=0-0"}}, 206, "A", "bytes 0-0/100"},
      {"if-match other", "GET", {{"If-Match", "\"v2\""}}, 412, "412 precondition failed\n", ""},
      {"if-match weak", "GET", {{"If-Match", "W/\"v1\""}}, 412, "412 precondition failed\n", ""},
      {"if-unmodified-since earlier", "GET", {{"If-Unmodified-Since", before_}}, 412, "412 precondition failed\n", ""},
      {"if-unmodified-since later", "GET", {{"If-Unmodified-Since", after_}}, 200, content_, ""},
  };
  for (const auto& c : cases) {
    // The default tag "v1" applies to every row, so the tag conditions in the table are written
    // against that value.
    auto w = Serve(c.method, c.headers);
    EXPECT_EQ(w.code(), c.code) << c.what;
    EXPECT_EQ(w.body(), c.body) << c.what;
    EXPECT_EQ(w.sent_headers().Get("Content-Range"), c.content_range) << c.what;
    if (c.code == 200 || c.code == 206) {
      // HEAD has an empty body but must announce the size a GET would send, so its expected length
      // comes from the file and not from the recorded body.
      EXPECT_EQ(w.sent_headers().Get("Content-Length"),
                std::to_string(c.method == "HEAD" ? content_.size() : c.body.size()))
          << c.what;
      EXPECT_EQ(w.sent_headers().Get("Last-Modified"), modtext_) << c.what;
      EXPECT_EQ(w.sent_headers().Get("Accept-Ranges"), "bytes") << c.what;
    }
    // A 304 must keep the tag the client compares with, and must not announce a length for a body
    // it lacks.
    if (c.code == 304) {
      EXPECT_FALSE(w.sent_headers().Has("Content-Length")) << c.what;
      EXPECT_EQ(w.sent_headers().Get("ETag"), "\"v1\"") << c.what;
    }
  }
}

// The suffix -2 of 100 bytes becomes 98-99. The parts are typed as plain text because ".bin" is
// not a known extension and the file's first bytes are letters.
TEST_F(ServeContentTest, MultipleRangesAsMultipart) {
  auto w = Serve("GET", {{"Range", "bytes=0-1,-2"}});
  ASSERT_EQ(w.code(), 206);
  std::string type = w.sent_headers().Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is random, so it is read back from the header and used to build the expected
  // body.
  std::string boundary = type.substr(type.find('=') + 1);
  std::string want = "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/100\r\n\r\nAB\r\n" +
                     "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 98-99/100\r\n\r\n" +
                     content_.substr(98) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.body(), want);
  // Compares the announced length with the real one; a miscount of part heads or line breaks would
  // show up here.
  EXPECT_EQ(w.sent_headers().Get("Content-Length"), std::to_string(want.size()));
}

TEST_F(ServeContentTest, ContentTypeFromCallerNameOrBytes) {
  // The first call gets its type from the extension. The second has none and falls back to the
  // file's bytes, which happen to give the same type.
  EXPECT_EQ(Serve("GET", {}, "", "notes.txt").sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Serve("GET", {}, "", "noext").sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
  httptest::ResponseRecorder w;
  w.Header().Set("Content-Type", "application/x-custom");
  Request r = httptest::NewRequest("GET", "/");
  // The name ends in ".html" so that a lookup by name, if it ran, would replace the type set
  // above. The default time point stands for an unknown modification time.
  ServeContent(w, r, "a.html", Clock::time_point{}, fd_, content_.size());
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/x-custom");
  EXPECT_FALSE(w.sent_headers().Has("Last-Modified"));  // time unknown
}

TEST(ServeContentEmpty, RangeOnAnEmptyFileGivesTheEmptyBody) {
  pellix::testing::TempDir dir("servecontent");
  int fd = ::open(dir.Write("empty", "").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  httptest::ResponseRecorder w;
  Request r = httptest::NewRequest("GET", "/");
  r.headers.Add("Range", "bytes=0-");
  // With a size of 0 the Range header is not parsed at all. ParseRange would find no byte at
  // position 0 and answer 416, whereas here the expected result is a plain 200 with length 0.
  ServeContent(w, r, "empty", Clock::time_point{}, fd, 0);
  ::close(fd);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.sent_headers().Get("Content-Length"), "0");
}

}  // namespace
}  // namespace pellix::http
