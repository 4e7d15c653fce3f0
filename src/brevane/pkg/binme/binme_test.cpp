#include "brevane/pkg/binme/binme.h"

#include <charconv>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

namespace brevane::binme {
namespace {

namespace json = boost::json;
using segment::ByteString;
using segment::Content;
using segment::kMaxInflated;

std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A raw segment: header bytes as given plus the payload.
std::string RawSegment(std::uint8_t type, std::uint8_t format, std::uint8_t compression, std::uint8_t reserved,
                       std::string_view payload) {
  segment::Header h{type, format, false, reserved, static_cast<std::uint32_t>(payload.size())};
  std::string out = h.Bytes();
  out[2] = static_cast<char>(compression);
  return out + std::string(payload);
}

// A message of an empty JSON header and a stored JSON body of `payload`, as read.
auto WithJSONBody(std::string_view payload) {
  return CreateMessage(RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 1, 0, 0, payload));
}

// The bytes built from `read` read back to a message that builds the same bytes.
void ExpectBuildsBackTheSame(Message& read, std::string_view label) {
  const std::string built = read.Build();
  auto again = CreateMessage(built);
  ASSERT_TRUE(again) << label;
  EXPECT_EQ(again->Build(), built) << label;
}

Message RoundTrip(Content body) {
  Message m;
  m.SetHeader(json::object{{"id", "x"}}, false);
  m.SetBody(std::move(body), false);
  auto read = CreateMessage(m.Build());
  EXPECT_TRUE(read.has_value());
  return read.value_or(Message{});
}

TEST(Binme, ExampleMessageBytes) {
  const std::string header_json = R"({"id":"m","name":"p","timestamp":1,"type":"event"})";
  ASSERT_EQ(header_json.size(), 50u);
  Message m;
  m.SetHeader(json::parse(header_json), false);
  m.SetBody(std::string("hi"), false);
  std::string bytes = m.Build();
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(bytes.substr(0, 8), Hex("01 01 00 00 00 00 00 32 "));
  EXPECT_EQ(bytes.substr(8, 50), header_json);
  EXPECT_EQ(bytes.substr(58, 8), Hex("02 02 00 00 00 00 00 02 "));
  EXPECT_EQ(bytes.substr(66), "hi");
  EXPECT_EQ(m.header().header().length, 50u);
  EXPECT_EQ(m.body().header().format, segment::kText);

  auto read = CreateMessage(bytes);
  ASSERT_TRUE(read);
  const auto& header = std::get<json::value>(read->header().content()).as_object();
  EXPECT_EQ(header.size(), 4u);
  EXPECT_EQ(*read->header().Get("name"), "p");
  EXPECT_EQ(std::get<std::string>(read->body().content()), "hi");
}

TEST(Binme, BodyNeverSetIsJSONNull) {
  Message m;
  m.SetHeader(json::object{}, false);
  std::string bytes = m.Build();
  EXPECT_EQ(bytes.substr(10), Hex("02 01 00 00 00 00 00 04 ") + "null");
  auto read = CreateMessage(bytes);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::get<json::value>(read->body().content()).is_null());
  EXPECT_EQ(read->body().Get("any"), nullptr);
}

TEST(Binme, ContentKindsRoundTrip) {
  EXPECT_EQ(std::get<std::string>(RoundTrip(std::string("héllo")).body().content()), "héllo");

  auto raw = RoundTrip(ByteString{std::string("\x00\xff\x10", 3)});
  EXPECT_EQ(raw.body().header().format, segment::kBinary);
  EXPECT_EQ(std::get<ByteString>(raw.body().content()).bytes, std::string("\x00\xff\x10", 3));

  auto record = RoundTrip(json::object{{"name", "a"}, {"size", 3}});
  EXPECT_EQ(*record.body().Get("size"), 3);

  auto list = RoundTrip(json::array{json::object{{"a", 1}}, json::object{{"b", 2}}});
  EXPECT_EQ(std::get<json::value>(list.body().content()), json::parse(R"([{"a":1},{"b":2}])"));
}

TEST(Binme, JSONPayloadsThatAreNeitherObjectNorArrayReadAsEmptyList) {
  const std::vector<std::string> payloads = {"42", "true", R"("text")", "{broken", ""};
  for (const auto& payload : payloads) {
    auto read = CreateMessage(RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 1, 0, 0, payload));
    ASSERT_TRUE(read) << payload;
    EXPECT_EQ(std::get<json::value>(read->body().content()), json::array()) << payload;
  }
  auto mixed = CreateMessage(RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 1, 0, 0, R"([{"a":1},2])"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(std::get<json::value>(mixed->body().content()), json::parse(R"([{"a":1},{}])"));
}

// A number JSON cannot write back (past the double range, or an exponent read as one)
// makes the payload invalid: the message reads with an empty list and builds bytes that
// read back to the same message.
TEST(Binme, NumbersThatCannotBeWrittenBackMakeThePayloadInvalid) {
  for (const std::string payload : {R"([{"a":-214e483647}])", R"({"a":1e999})", R"([{"a":[1,-1e400]}])"}) {
    auto read = WithJSONBody(payload);
    ASSERT_TRUE(read) << payload;
    EXPECT_EQ(std::get<json::value>(read->body().content()), json::array()) << payload;
    ExpectBuildsBackTheSame(*read, payload);
  }
  auto fine = WithJSONBody(R"({"a":-2.5e-300,"b":7})");
  ASSERT_TRUE(fine);
  EXPECT_EQ(std::get<json::value>(fine->body().content()), (json::object{{"a", -2.5e-300}, {"b", 7}}));
}

TEST(Binme, NumbersReadAsTheNearestDoubleAndWrittenBackTheSame) {
  // Each number is the double nearest its text, as the standard library's reading gives it,
  // and a message built from what was read reads back to the same bytes.
  for (const std::string text : {"-214e-51", "0.1", "2.5e-300", "1.7976931348623157e308", "5e-324", "-0.0",
                                 "123456789.123456789", "-214e-56588"}) {
    double nearest = 0;
    std::from_chars(text.data(), text.data() + text.size(), nearest);
    if (text == "-214e-56588") nearest = -0.0;  // below the smallest: the nearest is zero
    const std::string payload = R"({"a":)" + text + "}";
    auto read = WithJSONBody(payload);
    ASSERT_TRUE(read) << text;
    const auto& body = std::get<json::value>(read->body().content());
    ASSERT_TRUE(body.is_object()) << text;
    ASSERT_TRUE(body.at("a").is_double()) << text;
    EXPECT_EQ(body.at("a").get_double(), nearest) << text;
    ExpectBuildsBackTheSame(*read, text);
  }
  // Integers stay integers, and text around a document is still refused.
  auto ints = WithJSONBody(R"( {"a":-7,"b":18446744073709551615} )");
  ASSERT_TRUE(ints);
  EXPECT_EQ(std::get<json::value>(ints->body().content()), json::parse(R"({"a":-7,"b":18446744073709551615})"));
  auto trailing = WithJSONBody(R"({"a":1} x)");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(std::get<json::value>(trailing->body().content()), json::array());
}

TEST(Binme, HeaderFieldsAsRead) {
  // Body first, compression flag 2 (not compressed), reserved byte 7, unknown format 9.
  std::string bytes = RawSegment(2, 2, 2, 7, "body") + RawSegment(1, 9, 0, 0, "raw");
  auto read = CreateMessage(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<std::string>(read->body().content()), "body");
  EXPECT_EQ(read->body().header(), (segment::Header{2, 2, false, 7, 4}));
  EXPECT_EQ(std::get<ByteString>(read->header().content()).bytes, "raw");
  EXPECT_EQ(read->header().header().format, 9);
}

TEST(Binme, CompressedSegments) {
  const std::string text(1000, 'a');
  Message m;
  m.SetHeader(json::object{{"type", "event"}}, false);
  m.SetBody(text, true);
  std::string bytes = m.Build();
  const auto& h = m.body().header();
  EXPECT_TRUE(h.compression);
  std::string stored = bytes.substr(bytes.size() - h.length);
  EXPECT_LT(h.length, 100u);
  EXPECT_EQ(bytes[bytes.size() - h.length - 6], 1);  // the flag byte
  EXPECT_EQ(stored.substr(0, 2), Hex("78 9c "));
  std::string plain(text.size(), '\0');
  uLongf plain_size = plain.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plain_size,
                       reinterpret_cast<const Bytef*>(stored.data()), stored.size()),
            Z_OK);
  EXPECT_EQ(plain, text);

  auto read = CreateMessage(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<std::string>(read->body().content()), text);
  EXPECT_EQ(read->body().header().length, h.length);

  // A stream cut short still reads: the payload is what inflated before the break.
  std::string cut = RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 2, 1, 0, stored.substr(0, stored.size() - 4));
  auto partial = CreateMessage(cut);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(text.starts_with(std::get<std::string>(partial->body().content())));

  // An unreadable zlib header makes the message malformed.
  EXPECT_FALSE(CreateMessage(RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 2, 1, 0, "not zlib")));
}

// A zlib stream of `megabytes` MiB of zeros, built from one flushed block repeated (the
// block after a full flush depends on nothing before it), so a huge inflated size costs
// little to make. The stream has no end: a reader that gets that far has read it all.
std::string ZeroBomb(std::size_t megabytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 9), Z_OK);
  std::string zeros(std::size_t{1} << 20, '\0');
  auto flush = [&] {
    std::string out(compressBound(zeros.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  std::string stream = flush();  // zlib header and the first block
  const std::string block = flush();
  deflateEnd(&zs);
  for (std::size_t i = 1; i < megabytes; ++i) stream += block;
  return stream;
}

TEST(Binme, InflationStopsAtTheMessageBudget) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Over 4 MiB on the wire, and about four thousand times that inflated.
  const std::string bomb = ZeroBomb(4200 * 1024 / (ZeroBomb(2).size() - ZeroBomb(1).size()) + 1);
  ASSERT_GT(bomb.size(), 4 * kMiB);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t limit;
    bool read;
  };
  const std::vector<Case> cases = {
      {"a 4 MiB bomb in the body", RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 3, 1, 0, bomb), kMaxInflated, false},
      {"a 4 MiB bomb in the header", RawSegment(1, 3, 1, 0, bomb) + RawSegment(2, 2, 0, 0, "hi"), kMaxInflated, false},
      {"just within the limit", RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 3, 1, 0, ZeroBomb(2)), 2 * kMiB, true},
      {"one byte over the limit", RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 3, 1, 0, ZeroBomb(2)), 2 * kMiB - 1,
       false},
      {"both payloads share one budget",
       RawSegment(1, 3, 1, 0, ZeroBomb(2)) + RawSegment(2, 3, 1, 0, ZeroBomb(2)), 3 * kMiB, false},
      {"stored payloads do not count", RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 3, 0, 0, std::string(kMiB, 'x')),
       16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = CreateMessage(c.bytes, c.limit);
    EXPECT_EQ(m.has_value(), c.read);
  }
  // The default budget is the message limit.
  EXPECT_FALSE(CreateMessage(cases[0].bytes));
}

TEST(Binme, MalformedInput) {
  std::string good = RawSegment(1, 1, 0, 0, "{}") + RawSegment(2, 2, 0, 0, "hi");
  EXPECT_FALSE(CreateMessage(good.substr(0, 7)));
  EXPECT_FALSE(CreateMessage(good.substr(0, good.size() - 1)));  // second length one past the end
  EXPECT_FALSE(CreateMessage(good.substr(0, 10 + 7)));           // second header cut
  std::string huge = Hex("01 01 00 00 ff ff ff ff ") + "{}" + RawSegment(2, 2, 0, 0, "hi");
  EXPECT_FALSE(CreateMessage(huge));

  auto extra = CreateMessage(good + "trailing");
  ASSERT_TRUE(extra);
  EXPECT_EQ(std::get<std::string>(extra->body().content()), "hi");
}

// One header and one body, in either order; two of the same kind have no order to be
// written back in, so they are refused rather than swapped on the next read.
TEST(Binme, SegmentsMustBeOneOfEachKind) {
  const std::string header = RawSegment(1, 1, 0, 0, R"({"id":"h"})");
  const std::string body = RawSegment(2, 2, 0, 0, "b");
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"header then body", header + body, true},
      {"body then header", body + header, true},
      {"two bodies", body + RawSegment(2, 2, 0, 0, "c"), false},
      {"two headers", header + RawSegment(1, 1, 0, 0, "{}"), false},
  };
  for (const auto& c : cases) {
    auto m = CreateMessage(c.bytes);
    EXPECT_EQ(m.has_value(), c.read) << c.name;
    EXPECT_EQ(ReadHeader(c.bytes, kMaxInflated).has_value(), c.read) << c.name;
    if (!m) continue;
    const json::value* id = m->header().Get("id");
    ASSERT_NE(id, nullptr) << c.name;
    EXPECT_EQ(*id, json::value("h")) << c.name;
    EXPECT_EQ(std::get<std::string>(m->body().content()), "b") << c.name;
    // What is written reads back to the same bytes.
    const std::string once = m->Build();
    auto again = CreateMessage(once);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->Build(), once) << c.name;
  }
}

}  // namespace
}  // namespace brevane::binme
