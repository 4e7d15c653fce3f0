#include "tavix-drive-config/internal/codec/codec.h"

#include <gtest/gtest.h>

namespace tavix::drive_config::codec {
namespace {

std::string LengthField(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

TEST(CodecTest, FrameLayoutAndIdText) {
  Id id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  auto frame = Frame(id, "body");
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 24u);
  EXPECT_EQ(frame->substr(0, 4), LengthField(24));
  EXPECT_EQ(frame->substr(20), "body");
  EXPECT_EQ(IdText(id), "00112233-4455-6677-8899-aabbccddeeff");

  Id fresh = NewId();
  std::string text = IdText(fresh);
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');  // version 4
  EXPECT_NE(IdText(NewId()), text);
}

TEST(CodecTest, FrameSplitAtEveryOffsetIsReassembled) {
  Id a = NewId(), b = NewId();
  std::string both = *Frame(a, "first reply") + *Frame(b, std::string(300, 'x'));
  for (std::size_t cut = 0; cut <= both.size(); ++cut) {
    Stream s;
    std::vector<Packet> got;
    for (std::string_view part : {std::string_view(both).substr(0, cut), std::string_view(both).substr(cut)}) {
      s.Append(part);
      for (std::string f = s.Slice(); !f.empty(); f = s.Slice()) {
        Packet p;
        p.Set(f);
        got.push_back(p);
      }
    }
    ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(got[0].id(), a);
    EXPECT_EQ(got[0].msg(), "first reply");
    EXPECT_EQ(got[1].id(), b);
    EXPECT_EQ(got[1].msg().size(), 300u);
    EXPECT_EQ(s.Buffered(), 0u);
  }
}

TEST(CodecTest, EmptyBodyFrameAndIncompleteFrames) {
  Stream s;
  Id id = NewId();
  std::string frame = *Frame(id, "");
  s.Append(frame.substr(0, 19));
  EXPECT_EQ(s.Peek(), 0u);
  EXPECT_TRUE(s.Slice().empty());
  s.Append(frame.substr(19));
  EXPECT_EQ(s.Peek(), 20u);
  Packet p;
  p.Set(s.Slice());
  EXPECT_TRUE(p.Validate());
  EXPECT_TRUE(p.msg().empty());
  // A length larger than what has arrived waits for more.
  s.Append(LengthField(1000) + std::string(500, 'y'));
  EXPECT_EQ(s.Peek(), 0u);
  EXPECT_FALSE(s.Malformed());
}

TEST(CodecTest, LengthsThatFrameNothingOrTooMuchAreMalformed) {
  for (std::uint32_t bad : {0u, 3u, 4u, 19u, static_cast<std::uint32_t>(kMaxFrameSize + 1), 0xffffffffu}) {
    Stream s;
    s.Append(LengthField(bad).substr(0, 3));
    EXPECT_FALSE(s.Malformed()) << bad;  // not known before the whole field is in
    s.Append(LengthField(bad).substr(3) + std::string(40, 'z'));
    EXPECT_TRUE(s.Malformed()) << bad;
    EXPECT_EQ(s.Peek(), 0u) << bad;
  }
  EXPECT_FALSE(Frame(NewId(), std::string(kMaxFrameSize - kHeaderSize + 1, 'x')));
  EXPECT_TRUE(Frame(NewId(), std::string(kMaxFrameSize - kHeaderSize, 'x')));
}

TEST(CodecTest, OversizeFrameIsSkippedWithoutBeingHeld) {
  const std::uint32_t big = static_cast<std::uint32_t>(kMaxFrameSize + 5);
  Id a = NewId(), skipped = NewId(), b = NewId();
  Stream s;
  s.Append(*Frame(a, "before") + LengthField(big) + std::string(reinterpret_cast<const char*>(skipped.data()), 10));
  Packet p;
  p.Set(s.Slice());
  EXPECT_EQ(p.msg(), "before");
  EXPECT_TRUE(s.Oversize());
  EXPECT_FALSE(s.SkipOversize()) << "the id is not complete yet";
  s.Append(std::string(reinterpret_cast<const char*>(skipped.data()) + 10, 6) + std::string(1000, 'x'));
  auto over = s.SkipOversize();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->first, skipped);
  EXPECT_EQ(over->second, big);
  EXPECT_EQ(s.Buffered(), 0u);
  // The rest of the frame arrives in pieces, the last one sharing a read with the next frame.
  std::size_t rest = big - kHeaderSize - 1000;
  const std::string piece(1 << 20, 'y');
  while (rest > piece.size()) {
    s.Append(piece);
    rest -= piece.size();
    ASSERT_EQ(s.Buffered(), 0u);
  }
  s.Append(std::string(rest, 'y') + *Frame(b, "after"));
  EXPECT_FALSE(s.Malformed());
  p.Set(s.Slice());
  EXPECT_EQ(p.id(), b);
  EXPECT_EQ(p.msg(), "after");
  EXPECT_EQ(s.Buffered(), 0u);
}

TEST(CodecTest, ShortPacketIsInvalid) {
  Packet p;
  p.Set("short");
  EXPECT_FALSE(p.Validate());
  EXPECT_EQ(IdText(p.id()), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace tavix::drive_config::codec
