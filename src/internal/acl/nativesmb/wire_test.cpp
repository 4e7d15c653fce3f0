/*
 * Tests the wire code without a server by building response frames with the same Encode that
 * requests use, then damaging them. The frame tests feed SplitFrame broken chains, the response
 * tests give the Parse functions lengths and offsets that do not fit, and the signing test runs
 * Sign and Verify for both dialects.
 */
#include "internal/acl/nativesmb/wire.h"

#include <gtest/gtest.h>

namespace tavix::acl::nativesmb::wire {
namespace {

// A response message of a command with the given body.
Bytes Response(std::uint16_t command, std::uint32_t status, Bytes body, std::uint32_t next = 0) {
  Request r;
  r.header.command = command;
  r.header.status = status;
  r.header.flags = kFlagResponse;
  r.header.next_command = next;
  r.body = std::move(body);
  return Encode(r);
}

// The Message points into the frame passed in. A temporary frame therefore works only while the
// whole expression runs, as in ParseNegotiate(Only(...)), whose result owns its bytes.
Message Only(const Bytes& frame) {
  auto split = SplitFrame(frame);
  EXPECT_TRUE(split) << split.error().message();
  return split->at(0);
}

TEST(WireFrameTest, SplitsChainsAndRefusesLyingOffsets) {
  std::vector<Request> chain(3);
  // Nine body bytes make 73-byte messages, so the chain needs padding: 80 + 80 + 73 = 233 bytes.
  for (auto& r : chain) r.body = {9, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes frame = EncodeChain(chain, nullptr);
  auto split = SplitFrame(frame);
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->size(), 3u);

  // Each frame is meant to break one rule. 65 lies inside its 80-byte message and past the header,
  // so only the alignment test refuses it. Cutting 20 bytes leaves 53 for the third message, less
  // than a header.
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"empty", {}},
      {"short header", Bytes(frame.begin(), frame.begin() + 40)},
      {"wrong protocol", [&] {
         Bytes b = frame;
         b[0] = 0xFF;
         return b;
       }()},
      {"next past the frame", Response(kCreate, 0, {}, 4096)},
      {"next inside the header", Response(kCreate, 0, Bytes(16, 0), 8)},
      {"next not aligned", Response(kCreate, 0, Bytes(16, 0), 65)},
      {"truncated chain", Bytes(frame.begin(), frame.end() - 20)},
  };
  for (const auto& c : cases) EXPECT_FALSE(SplitFrame(c.frame)) << c.name;
}

TEST(WireResponseTest, BuffersOutsideTheMessageAreRefused) {
  // Negotiate: 64-byte body whose token offset and length are set below.
  auto negotiate = [](std::uint16_t off, std::uint16_t len, std::size_t extra) {
    Bytes body(64 + extra, 0);
    body[4] = 0x02, body[5] = 0x03;
    body[56] = static_cast<std::uint8_t>(off), body[57] = static_cast<std::uint8_t>(off >> 8);
    body[58] = static_cast<std::uint8_t>(len), body[59] = static_cast<std::uint8_t>(len >> 8);
    return Response(kNegotiate, 0, body);
  };
  // The token starts at 64 + 64 = 128 and the message ends at 132, so four bytes fit exactly and
  // five do not.
  auto ok = ParseNegotiate(Only(negotiate(128, 4, 4)));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->dialect, kDialect302);
  EXPECT_EQ(ok->token.size(), 4u);
  EXPECT_FALSE(ParseNegotiate(Only(negotiate(128, 5, 4))));   // one byte too long
  EXPECT_FALSE(ParseNegotiate(Only(negotiate(10, 4, 4))));    // inside the header
  EXPECT_FALSE(ParseNegotiate(Only(negotiate(0xFFFF, 0xFFFF, 0))));
  EXPECT_FALSE(ParseNegotiate(Only(Response(kNegotiate, 0, Bytes(20, 0)))));  // short body

  auto query = [](std::uint16_t off, std::uint32_t len, std::size_t extra) {
    Bytes body(8 + extra, 0);
    body[0] = 9;
    body[2] = static_cast<std::uint8_t>(off), body[3] = static_cast<std::uint8_t>(off >> 8);
    for (int i = 0; i < 4; ++i) body[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
    return Response(kQueryInfo, 0, body);
  };
  // Here the fixed part is 8 bytes, so data starts at 72 and ends with the message at 92.
  auto q = ParseQueryInfo(Only(query(72, 20, 20)));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->data.size(), 20u);
  EXPECT_FALSE(ParseQueryInfo(Only(query(72, 0xFFFFFFFF, 20))));
  EXPECT_FALSE(ParseQueryInfo(Only(query(72, 21, 20))));
  // Eight zero bytes pass the fixed-part check, but their byte count of 0 leaves no room for the
  // needed size.
  EXPECT_FALSE(ParseQueryInfo(Only(Response(kQueryInfo, kStatusBufferTooSmall, Bytes(8, 0)))));

  EXPECT_FALSE(ParseCreate(Only(Response(kCreate, 0, Bytes(40, 0)))));
  EXPECT_FALSE(ParseSessionSetup(Only(Response(kSessionSetup, 0, Bytes(4, 0)))));
}

TEST(WireSigningTest, SignatureCoversTheWholeMessage) {
  const std::array<std::uint8_t, 16> session{1, 2, 3};
  for (auto dialect : {kDialect210, kDialect302}) {
    const auto algo = dialect == kDialect210 ? SignAlgo::kHmacSha256 : SignAlgo::kAesCmac;
    const auto key = SigningKey(dialect, session);
    // With 90 body bytes the message is 154 long, not a multiple of 16, so the byte flipped below
    // sits in a partial last cipher block.
    Bytes msg = Response(kCreate, 0, Bytes(90, 7));
    Sign(algo, key, msg);
    EXPECT_TRUE(Verify(algo, key, msg));
    Bytes changed = msg;
    changed.back() ^= 1;
    EXPECT_FALSE(Verify(algo, key, changed));
    auto other = key;
    other[0] ^= 1;
    EXPECT_FALSE(Verify(algo, other, msg));
  }
  // Only the newer dialect derives a key; for 2.1 SigningKey returns the session key unchanged.
  EXPECT_NE(SigningKey(kDialect302, session), session);
}

}  // namespace
}  // namespace tavix::acl::nativesmb::wire
