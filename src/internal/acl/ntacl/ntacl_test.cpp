/*
 * Checks the binary codec, the SID text form, the mask names, the inheritance rules and the
 * comparison key against values worked out by hand. Vectors supplies complete descriptors as bytes
 * beside the structures they stand for; the codec tests run them in both directions or damage
 * copies of them to provoke refusals. The other tests mostly loop over tables of cases, and
 * expected errors are compared as whole messages. S, Allow and Deny build the SIDs and entries
 * that the tables are made of.
 */
#include "internal/acl/ntacl/ntacl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::acl::ntacl {
namespace {

using pellix::testing::ErrorIs;

// A text that does not parse is recorded as a failure without ending the test, and the zero SID is
// returned so that the surrounding expression can still be built.
SID S(std::string_view text) {
  auto sid = ParseSID(text);
  EXPECT_TRUE(sid) << text;
  return sid ? *sid : SID{};
}

// Takes the mask before the flags, while the ACE aggregate holds the flags before the mask. The
// body stays empty, as it does for a decoded entry of a plain type.
ACE Allow(std::string_view sid, std::uint32_t mask, std::uint8_t flags = 0) { return ACE{kAccessAllowed, flags, mask, S(sid)}; }
ACE Deny(std::string_view sid, std::uint32_t mask, std::uint8_t flags = 0) { return ACE{kAccessDenied, flags, mask, S(sid)}; }

// Descriptors written out byte by byte from the self-relative layout, with the values
// each decodes to.
struct Vector {
  std::string name;
  // Serves as input to the decoder and as expected output of the encoder, so the parts must lie in
  // the order EncodeSD writes them: owner, group, SACL, DACL, without gaps.
  Bytes bytes;
  // Compared with ==, so every field counts, including list revisions and the bodies of callback
  // entries.
  SecurityDescriptor want;
};

// Other tests pick descriptors by position, [0] for the one with an owner and [3] for the empty
// DACL, so new ones belong at the end.
std::vector<Vector> Vectors() {
  std::vector<Vector> v;
  {
    // Owner Administrators, group SYSTEM, one inheritable allow for Everyone.
    SecurityDescriptor sd;
    sd.revision = 1;
    // 0x8000 for self-relative plus 0x0004 for a present DACL.
    sd.control = 0x8004;
    // Two sub-authorities make 8 + 8 = 16 bytes, so an owner at 20 puts the group at 36. 544 is
    // 0x220, stored as 20 02.
    sd.owner = S("S-1-5-32-544");
    // One sub-authority makes 12 bytes, which puts the DACL at 36 + 12 = 48, the 0x30 in the
    // header.
    sd.group = S("S-1-5-18");
    // The entry takes 8 + 12 = 20 bytes and the list 8 + 20 = 28, or 0x1C.
    sd.dacl = ACL{2, {Allow("S-1-1-0", 0x1F01FF, 0x03)}};
    v.push_back(
        {"owner, group and one allow",
         {0x01, 0x00, 0x04, 0x80, 0x14, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00,  //
          0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00,                          //
          // owner S-1-5-32-544 at 20
          0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,
          // group S-1-5-18 at 36
          0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,
          // DACL at 48: revision 2, size 28, one entry
          0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00,
          // allow, OI|CI, size 20, mask 0x1F01FF, S-1-1-0
          0x00, 0x03, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
         sd});
  }
  {
    // Protected and auto-inherited, no owner or group: an explicit deny before an
    // inherited allow of a machine-domain user.
    SecurityDescriptor sd;
    sd.revision = 1;
    // The sum of self-relative 0x8000, protected 0x1000, auto-inherited 0x0400, its request bit
    // 0x0100 and DACL present 0x0004.
    sd.control = 0x9504;
    // Five sub-authorities give a SID of 28 bytes and an entry of 36, the 0x24 in both size
    // fields. The last number, 1001, is 0x3E9 and is stored as E9 03.
    sd.dacl = ACL{2, {Deny("S-1-5-21-1-2-3-1001", 0x2), Allow("S-1-5-21-1-2-3-1001", 0x1200A9, 0x10)}};
    v.push_back({"protected, auto-inherited, deny",
                 {0x01, 0x00, 0x04, 0x95, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                  0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,                          //
                  // DACL at 20: size 8 + 2 * 36 = 80, two entries
                  0x02, 0x00, 0x50, 0x00, 0x02, 0x00, 0x00, 0x00,
                  // deny, no flags, size 36, WRITE_DATA, S-1-5-21-1-2-3-1001
                  0x01, 0x00, 0x24, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x15, 0x00,
                  0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xE9, 0x03, 0x00, 0x00,
                  // allow, inherited, size 36, READ, the same SID
                  0x00, 0x10, 0x24, 0x00, 0xA9, 0x00, 0x12, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x15, 0x00,
                  0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xE9, 0x03, 0x00, 0x00},
                 sd});
  }
  {
    // A callback entry (type 9: SID, then application data, kept as it came) and a SACL
    // with an audit entry (type 2). The group comes first in the body: there is no owner.
    SecurityDescriptor sd;
    sd.revision = 1;
    // Self-relative 0x8000, SACL present 0x0010 and DACL present 0x0004.
    sd.control = 0x8014;
    // With no owner the owner offset stays 0 and the group takes position 20, directly after the
    // header.
    sd.group = S("S-1-5-32-545");
    // Type 2 lies below 4, so the decoder keeps no body for it and the encoder writes it from the
    // SID.
    sd.sacl = ACL{2, {ACE{2, 0xC0, 0x10000, S("S-1-1-0")}}};
    ACE callback{9, 0x00, 0x1200A9, S("S-1-5-11")};
    // The body repeats the 12 bytes of the SID and adds 4 of application data, since the encoder
    // writes the body in place of the SID. That makes the entry 8 + 16 = 24 bytes, and the list
    // 32.
    callback.body = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0B, 0x00, 0x00, 0x00, 0x61, 0x72, 0x74, 0x78};
    // Revision 4 must survive both directions; the encoder replaces only a revision of 0.
    sd.dacl = ACL{4, {callback}};
    v.push_back(
        {"callback entry and a SACL",
         {0x01, 0x00, 0x14, 0x80, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,  //
          0x24, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00,                          //
          // group S-1-5-32-545 at 20
          0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x21, 0x02, 0x00, 0x00,
          // SACL at 36: size 28, one audit entry for Everyone
          0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00,  //
          0x02, 0xC0, 0x14, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
          // DACL at 64: revision 4, size 32, one callback entry for Authenticated Users
          0x04, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00,  //
          0x09, 0x00, 0x18, 0x00, 0xA9, 0x00, 0x12, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0B, 0x00, 0x00, 0x00,
          0x61, 0x72, 0x74, 0x78},
         sd});
  }
  {
    // No owner, no group, a present but empty DACL: nothing is granted.
    SecurityDescriptor sd;
    sd.revision = 1;
    sd.control = 0x8004;
    // The list is still written as a bare header of 8 bytes with a count of 0, at offset 20.
    sd.dacl = ACL{2, {}};
    v.push_back({"empty DACL",
                 {0x01, 0x00, 0x04, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                  0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,                          //
                  0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00},
                 sd});
  }
  {
    // No DACL at all (the present bit is clear): everything is granted.
    SecurityDescriptor sd;
    sd.revision = 1;
    // No list bit is set, so both list offsets are 0 and the decoded lists keep their default
    // revision of 0.
    sd.control = 0x8000;
    // Authority 22 appears as 0x16 in the last of the six authority bytes, and 1000 as E8 03.
    sd.owner = S("S-1-22-1-1000");
    v.push_back({"no DACL, Unix owner",
                 {0x01, 0x00, 0x00, 0x80, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          //
                  0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x16, 0x01, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00},
                 sd});
  }
  return v;
}

TEST(NtaclCodec, HandBuiltDescriptorsDecodeToTheirFieldsAndEncodeBackToTheSameBytes) {
  for (const auto& v : Vectors()) {
    auto got = DecodeSD(v.bytes);
    // Asserted, not just expected, because the lines below read the decoded value.
    ASSERT_TRUE(got) << v.name << ": " << got.error().message();
    EXPECT_EQ(*got, v.want) << v.name;
    // Encodes what was decoded, not `want`, so the loop proves a full round trip from bytes to
    // bytes.
    auto bytes = EncodeSD(*got);
    ASSERT_TRUE(bytes) << v.name;
    EXPECT_EQ(*bytes, v.bytes) << v.name;
    // The encoder adds no padding of its own. A SID takes 8 + 4n bytes, so the alignment holds as
    // long as the bodies in Vectors are multiples of 4 as well.
    EXPECT_EQ(bytes->size() % 4, 0u) << v.name;
  }
}

TEST(NtaclCodec, EncoderFillsRevisionsSelfRelativeAndOffsets) {
  SecurityDescriptor sd;  // revision 0, DACL revision 0, control without self-relative
  sd.control = kDACLPresent;
  auto got = EncodeSD(sd);
  ASSERT_TRUE(got);
  // Shows the values filled in for zeros: descriptor revision 1, control 0x8004 and list revision
  // 2. The DACL offset is 0x14, the end of the 20-byte header.
  const Bytes want{0x01, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0x02, 0x00, 0x08, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(*got, want);
}

TEST(NtaclCodec, ADACLOffsetWithoutThePresentBitIsIgnoredAndNotWrittenBack) {
  // Position 3 is the descriptor with the empty DACL, whose control field is 04 80.
  Bytes in = Vectors()[3].bytes;
  in[2] = 0x00;  // control 0x8000: the DACL at offset 20 is not present
  auto sd = DecodeSD(in);
  ASSERT_TRUE(sd);
  EXPECT_FALSE(sd->control.Has(kDACLPresent));
  EXPECT_TRUE(sd->dacl.aces.empty());
  auto out = EncodeSD(*sd);
  ASSERT_TRUE(out);
  // Only the header is left: without the present bit the encoder neither appends a list nor sets
  // an offset.
  ASSERT_EQ(out->size(), 20u);
  EXPECT_EQ((*out)[16], 0);
}

TEST(NtaclCodec, AZeroSIDEntryEncodesToEightBytesAndDoesNotDecode) {
  auto bytes = EncodeACE(ACE{kAccessAllowed, 0, 0x1, SID{}});
  ASSERT_TRUE(bytes);
  // The size field says 8, header only, because a zero SID adds no bytes.
  EXPECT_EQ(*bytes, (Bytes{0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00}));
  auto got = DecodeACE(*bytes);
  ASSERT_FALSE(got);
  // The prefix of DecodeACE stands before the message of DecodeSID, which was given the 0 bytes
  // behind the header.
  EXPECT_EQ(got.error().message(), "ntacl: ACE SID: ntacl: SID header truncated: 0 bytes");
}

TEST(NtaclCodec, AnEntryLongerThanItsSIDKeepsTheExtraBytesOut) {
  // size 24: the 12-byte SID S-1-5-18 and 4 bytes after it
  const Bytes in{0x00, 0x00, 0x18, 0x00, 0xA9, 0x00, 0x12, 0x00, 0x01, 0x01, 0x00, 0x00,
                 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  auto got = DecodeACE(in);
  ASSERT_TRUE(got) << got.error().message();
  // The reported size covers the 4 extra bytes, since a walk over a list has to step over them to
  // reach the next entry.
  EXPECT_EQ(got->size, 24u);
  EXPECT_EQ(got->value.sid.String(), "S-1-5-18");
  EXPECT_EQ(got->value.mask, AccessMask(0x1200A9));
}

// Turns results of different types into one Status, so that a single table can hold calls to all
// four decoders. The error passes through unchanged.
template <typename T>
pellix::Status Drop(pellix::Result<T> r) {
  if (!r) return pellix::Fail(std::move(r).error());
  return pellix::Ok();
}

// Takes the announced count and the real number of body bytes separately, so that they can
// contradict each other: SIDBytes(1, 2, 4) announces 16 bytes and holds 12.
Bytes SIDBytes(std::uint8_t revision, std::uint8_t count, std::size_t body) {
  Bytes b{revision, count, 0, 0, 0, 0, 0, 5};
  b.resize(8 + body, 0x01);
  return b;
}

TEST(NtaclCodec, DecoderRefusals) {
  struct Case {
    std::string name;
    std::function<pellix::Status()> decode;
    std::string want;
  };
  // The decoders take views, so each inner lambda holds its own copy of the bytes; the cases run
  // only after the whole table has been built.
  auto sid = [](Bytes b) { return [b] { return Drop(DecodeSID(b)); }; };
  auto ace = [](Bytes b) { return [b] { return Drop(DecodeACE(b)); }; };
  auto acl = [](Bytes b) { return [b] { return Drop(DecodeACL(b)); }; };
  auto sd = [](Bytes b) { return [b] { return Drop(DecodeSD(b)); }; };
  Bytes dacl_past_end = Vectors()[3].bytes;
  // Byte 16 is the low byte of the DACL offset, and 100 lies beyond the 28 bytes of this
  // descriptor.
  dacl_past_end[16] = 100;
  Bytes dacl_at_end = Vectors()[3].bytes;
  // Cuts the list away while its offset stays 20. An offset equal to the size passes the range
  // check, so the refusal has to come from DecodeACL.
  dacl_at_end.resize(20);
  Bytes owner_truncated = Vectors()[0].bytes;
  // Leaves 10 bytes of the owner at offset 20, where its two sub-authorities need 16.
  owner_truncated.resize(30);
  // Clears the group, SACL and DACL offsets, whose upper bytes are already 0, and the next line
  // clears the present bit, so the owner is the only part left to read.
  owner_truncated[8] = owner_truncated[12] = owner_truncated[16] = 0;
  owner_truncated[2] = 0;
  // an ACL announcing 3 entries whose size covers 2 (entries of 8 + 12 bytes)
  Bytes three_of_two{0x02, 0x00, 0x30, 0x00, 0x03, 0x00, 0x00, 0x00};
  for (int i = 0; i < 2; ++i) {
    const Bytes e{0x00, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    three_of_two.insert(three_of_two.end(), e.begin(), e.end());
  }
  // The expected texts include the prefix of each layer an error passed through. In "ACL ACE 2"
  // the index counts from 0, so it names the third entry.
  const std::vector<Case> cases{
      {"SID under 8 bytes", sid(Bytes{1, 1, 0}), "ntacl: SID header truncated: 3 bytes"},
      {"SID shorter than its count", sid(SIDBytes(1, 2, 4)), "ntacl: SID truncated: need 16, have 12"},
      {"16 sub-authorities", sid(SIDBytes(1, 16, 64)), "ntacl: invalid SID: 16 sub-authorities exceeds max 15"},
      {"count 255", sid(SIDBytes(1, 255, 4)), "ntacl: invalid SID: 255 sub-authorities exceeds max 15"},
      {"ACE under 8 bytes", ace(Bytes{0, 0, 8, 0, 1}), "ntacl: ACE header truncated: 5 bytes"},
      {"ACE size 7", ace(Bytes{0, 0, 7, 0, 1, 0, 0, 0, 1, 0, 0, 0}), "ntacl: ACE size 7 invalid (have 12)"},
      {"ACE size past the buffer", ace(Bytes{0, 0, 0xFF, 0xFF, 1, 0, 0, 0}), "ntacl: ACE size 65535 invalid (have 8)"},
      {"ACL under 8 bytes", acl(Bytes{2, 0, 8}), "ntacl: ACL header truncated: 3 bytes"},
      {"ACL size past the buffer", acl(Bytes{2, 0, 0x10, 0, 0, 0, 0, 0}), "ntacl: ACL size 16 invalid (have 8)"},
      {"ACL size under 8", acl(Bytes{2, 0, 4, 0, 0, 0, 0, 0}), "ntacl: ACL size 4 invalid (have 8)"},
      {"ACL count past its size", acl(three_of_two), "ntacl: ACL ACE 2: ntacl: ACE header truncated: 0 bytes"},
      {"huge count, no entries", acl(Bytes{2, 0, 8, 0, 0xFF, 0xFF, 0, 0}),
       "ntacl: ACL ACE 0: ntacl: ACE header truncated: 0 bytes"},
      {"SD under 20 bytes", sd(Bytes(19, 0)), "ntacl: SD header truncated: 19 bytes"},
      {"DACL offset past the end", sd(dacl_past_end), "ntacl: dacl offset 100 out of range"},
      {"DACL offset at the end", sd(dacl_at_end), "ntacl: dacl: ntacl: ACL header truncated: 0 bytes"},
      {"owner truncated", sd(owner_truncated), "ntacl: owner: ntacl: SID truncated: need 16, have 10"},
      {"owner offset past the end", sd(Bytes{1, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "ntacl: owner offset 4294967295 out of range"},
  };
  for (const auto& c : cases) {
    auto st = c.decode();
    // Must stop here when a decoder accepts the input, as there is then no error for the next line
    // to read.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // The table compares text only; this checks that the decoder's refusal also carries the
  // sentinel's identity.
  EXPECT_THAT(DecodeSID(SIDBytes(1, 16, 64)), ErrorIs(kInvalidSID));
}

TEST(NtaclCodec, SIDBoundaries) {
  // The largest SID the format allows: 8 + 4 * 15 = 68 bytes.
  auto fifteen = DecodeSID(SIDBytes(1, 15, 60));
  ASSERT_TRUE(fifteen);
  EXPECT_EQ(fifteen->size, 68u);
  EXPECT_EQ(fifteen->value.sub_authorities.size(), 15u);
  // The decoder does not insist on revision 1 and keeps whatever the byte says.
  for (std::uint8_t rev : {0, 7}) {
    auto got = DecodeSID(SIDBytes(rev, 1, 4));
    ASSERT_TRUE(got) << int(rev);
    EXPECT_EQ(got->value.revision, rev);
  }
  // Bytes past 8 + 4n are not part of the SID.
  auto longer = DecodeSID(SIDBytes(1, 1, 12));
  ASSERT_TRUE(longer);
  // 20 bytes go in, and with one sub-authority only 8 + 4 = 12 belong to the SID.
  EXPECT_EQ(longer->size, 12u);
}

TEST(NtaclCodec, AnACLPastSixteenBitsIsRefusedNotTruncated) {
  // Each entry takes 20 bytes, so (65535 - 8) / 20 rounds down to 3276 entries, and 8 + 3276 * 20
  // = 65528 is the largest size reachable with them.
  ACL fits{2, std::vector<ACE>((kMaxACLSize - 8) / 20, Allow("S-1-1-0", 0x1))};  // 3276 entries, 65528 bytes
  auto ok = EncodeACL(fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 65528u);
  // Decoding confirms that size and count were stored whole, near the top of the 16-bit range.
  EXPECT_TRUE(DecodeACL(*ok));

  ACL over = fits;
  over.aces.push_back(Allow("S-1-1-0", 0x1));  // 65548 bytes
  EXPECT_THAT(EncodeACL(over), ErrorIs(kACLTooLarge));
  SecurityDescriptor sd;
  // Without this bit EncodeSD would leave the list out and succeed, and the limit would not be
  // reached.
  sd.control = kDACLPresent;
  sd.dacl = over;
  EXPECT_THAT(EncodeSD(sd), ErrorIs(kACLTooLarge));

  SID wide = S("S-1-5-21");
  // Widened in memory because ParseSID refuses 16 sub-authorities; this reaches the encoder's own
  // check.
  wide.sub_authorities.resize(16, 7);
  EXPECT_THAT(EncodeACE(ACE{kAccessAllowed, 0, 1, wide}), ErrorIs(kInvalidSID));
}

TEST(NtaclSIDText, ParseAndPrint) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
    std::string error = "";
  };
  // Limits come in pairs where possible. 4294967295 prints in decimal and 4294967296 in
  // hexadecimal as an authority, but the latter is refused as a sub-authority; 0xffffffffffff is
  // the last authority accepted and 281474976710656, one more, is refused. Accepted texts may
  // print differently, as 0X0000000005 becomes 5.
  const std::vector<Case> cases{
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-5-32-544", "S-1-5-32-544"},
      {"S-1-5", "S-1-5"},
      {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},
      {"S-1-0x10000000000-1", "S-1-0x10000000000-1"},
      {"S-1-4294967296-1", "S-1-0x100000000-1"},
      {"S-1-4294967295", "S-1-4294967295"},
      {"S-1-0X0000000005-7", "S-1-5-7"},
      {"S-255-0xffffffffffff", "S-255-0xffffffffffff"},
      {"S-1-5-4294967295", "S-1-5-4294967295"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "", "ntacl: invalid SID: 16 sub-authorities exceeds max 15"},
      {"1-5-32", "", "ntacl: invalid SID: missing 'S-' prefix: \"1-5-32\""},
      {"X-1-5", "", "ntacl: invalid SID: missing 'S-' prefix: \"X-1-5\""},
      {"S-1", "", "ntacl: invalid SID: too few components: \"S-1\""},
      {"S-1-5-", "", "ntacl: invalid SID: sub-authority 0: parsing \"\": invalid syntax"},
      {"S-256-5", "", "ntacl: invalid SID: revision: parsing \"256\": value out of range"},
      {"S-1-0x1000000000000", "", "ntacl: invalid SID: identifier authority: parsing \"1000000000000\": value out of range"},
      {"S-1-281474976710656", "", "ntacl: invalid SID: identifier authority: parsing \"281474976710656\": value out of range"},
      {"S-1-0x", "", "ntacl: invalid SID: identifier authority: parsing \"\": invalid syntax"},
      {"S-1-5-4294967296", "", "ntacl: invalid SID: sub-authority 0: parsing \"4294967296\": value out of range"},
      {"S-1-5-+3", "", "ntacl: invalid SID: sub-authority 0: parsing \"+3\": invalid syntax"},
      {"S-1-5- 3", "", "ntacl: invalid SID: sub-authority 0: parsing \" 3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseSID(c.in);
    // An empty `want` can mark a refusal because no SID prints as an empty text.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
      EXPECT_THAT(got, ErrorIs(kInvalidSID)) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->String(), c.want) << c.in;
    // Parses the printed form again, which shows that String() loses nothing even where it changed
    // the spelling.
    auto again = ParseSID(got->String());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Equal(*got)) << c.in;
  }
}

TEST(NtaclSIDText, AHugeTextIsRefusedByItsCount) {
  // The first of the million dashes ends the authority. The other 999,999 separate 1,000,000 empty
  // parts, the number in the message.
  const std::string dashes = "S-1-5" + std::string(1'000'000, '-');
  auto got = ParseSID(dashes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ntacl: invalid SID: 1000000 sub-authorities exceeds max 15");
  // The revision is still checked first.
  EXPECT_EQ(ParseSID("S-x-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16").error().message(),
            "ntacl: invalid SID: revision: parsing \"x\": invalid syntax");
}

TEST(NtaclSIDText, IdentityQueries) {
  // LocalRID must match revision, authority and all four sub-authorities and find exactly one
  // more, so each refusal below breaks one of these conditions.
  const SID domain = S("S-1-5-21-10-20-30");
  EXPECT_EQ(S("S-1-5-21-10-20-30-1001").LocalRID(domain), 1001u);
  EXPECT_EQ(S("S-1-5-21-10-20-30").LocalRID(domain), std::nullopt);
  EXPECT_EQ(S("S-1-5-21-10-20-30-1-2").LocalRID(domain), std::nullopt);
  EXPECT_EQ(S("S-1-5-21-10-20-31-1001").LocalRID(domain), std::nullopt);
  EXPECT_EQ(S("S-1-0x15-21-10-20-30-1001").LocalRID(domain), std::nullopt);  // authority 21, not 5
  EXPECT_EQ(S("S-2-5-21-10-20-30-1001").LocalRID(domain), std::nullopt);
  EXPECT_EQ(S("S-1-22-1-1000").UnixUID(), 1000u);
  EXPECT_EQ(S("S-1-22-1-1000").UnixGID(), std::nullopt);
  EXPECT_EQ(S("S-1-22-2-100").UnixGID(), 100u);
  // One sub-authority too many, then one too few: the Unix forms have exactly two.
  EXPECT_EQ(S("S-1-22-1-1000-1").UnixUID(), std::nullopt);
  EXPECT_EQ(S("S-1-22-1").UnixUID(), std::nullopt);
  EXPECT_TRUE(SID{}.IsZero());
  EXPECT_FALSE(S("S-0-0").IsZero() == false);  // S-0-0 is the zero SID's text
  EXPECT_FALSE(S("S-1-0").IsZero());
  EXPECT_EQ(WellKnownName("S-1-5-32-544"), "Administrators");
  EXPECT_EQ(WellKnownName("S-1-1-0"), "Everyone");
  // An unlisted SID gives nothing; the caller does not get its text back as a name.
  EXPECT_EQ(WellKnownName("S-1-5-32-547"), std::nullopt);
}

TEST(NtaclMasks, NamesAndBits) {
  // Names come out in ascending bit order, and bits without a name follow as one hexadecimal
  // number: 0x10000001 gives READ_DATA and then 0x10000000.
  const std::vector<std::pair<std::uint32_t, std::string>> cases{
      {0, "NONE"},
      {0x1200A9, "READ"},
      {0x1301BF, "CHANGE"},
      {0x1F01FF, "FULL"},
      {0x1200A8, "READ_NAMED_ATTRS|EXECUTE|READ_ATTRIBUTES|READ_CONTROL|SYNCHRONIZE"},
      {0x10000001, "READ_DATA|0x10000000"},
      {0x200, "0x200"},
      {0x40003, "READ_DATA|WRITE_DATA|WRITE_DAC"},
      {0xFFFFFFFF,
       "READ_DATA|WRITE_DATA|APPEND_DATA|READ_NAMED_ATTRS|WRITE_NAMED_ATTRS|EXECUTE|DELETE_CHILD|"
       "READ_ATTRIBUTES|WRITE_ATTRIBUTES|DELETE|READ_CONTROL|WRITE_DAC|WRITE_OWNER|SYNCHRONIZE|0xffe0fe00"},
  };
  for (const auto& [mask, want] : cases) EXPECT_EQ(AccessMask(mask).String(), want) << std::hex << mask;
  const AccessMask m(0x1301BF);
  // Has wants all the given bits and HasAny at least one. 0x1301BF contains READ_DATA but not
  // WRITE_DAC, so the same pair fails the first and passes the second.
  EXPECT_TRUE(m.Has(kReadData | kWriteData));
  EXPECT_FALSE(m.Has(kReadData | kWriteDAC));
  EXPECT_TRUE(m.HasAny(kReadData | kWriteDAC));
  EXPECT_FALSE(m.HasAny(kWriteDAC | kWriteOwner));
  // Allow removes the given bits from the mask: 0x1301BF without 0x10000 is 0x1201BF.
  EXPECT_EQ(m.Allow(kDelete), AccessMask(0x1201BF));
  EXPECT_TRUE(ACEFlags(0x03).AppliesToSelf());
  // 0x0B contains inherit-only, 0x08; two lines below, 0x13 contains inherited, 0x10.
  EXPECT_FALSE(ACEFlags(0x0B).AppliesToSelf());
  EXPECT_TRUE(ACEFlags(0x03).IsExplicit());
  EXPECT_FALSE(ACEFlags(0x13).IsExplicit());
  EXPECT_TRUE(SDControl(0x9504).Has(kDACLProtected | kDACLPresent));
}

TEST(NtaclInheritance, FlagsForFilesAndFolders) {
  struct Case {
    // Flags of the single entry in the parent's DACL; the two fields after it are the flags the
    // child's copy must have.
    std::uint8_t parent;
    std::optional<std::uint8_t> folder;  // absent: not inherited
    std::optional<std::uint8_t> file;
  };
  const std::vector<Case> cases{
      {0x00, std::nullopt, std::nullopt},  // no inheritance flags
      {0x10, std::nullopt, std::nullopt},  // inherited only
      {0x08, std::nullopt, std::nullopt},  // inherit-only without OI or CI
      {0x01, 0x19, 0x10},                  // OI: folders pass it on without being governed
      {0x02, 0x12, std::nullopt},          // CI: folders only
      {0x03, 0x13, 0x10},                  // OI|CI
      {0x07, 0x10, 0x10},                  // OI|CI|NP: children only
      {0x05, std::nullopt, 0x10},          // OI|NP
      {0x06, 0x10, std::nullopt},          // CI|NP
      {0x0B, 0x13, 0x10},                  // OI|CI|IO: the parent's inherit-only does not matter
      {0x1B, 0x13, 0x10},                  // and neither does its inherited flag
      {0x09, 0x19, 0x10},                  // OI|IO
  };
  for (const auto& c : cases) {
    SecurityDescriptor parent;
    // InheritFrom returns nothing while this bit is clear, whatever entries the list holds.
    parent.control = kDACLPresent;
    // Denied is not the default type, so a child entry that failed to copy the type would show up
    // below.
    parent.dacl.aces = {ACE{kAccessDenied, c.parent, 0x1301BF, S("S-1-3-0")}};
    for (bool folder : {true, false}) {
      auto got = InheritFrom(parent, folder);
      const auto& want = folder ? c.folder : c.file;
      if (!want) {
        EXPECT_TRUE(got.empty()) << std::hex << int(c.parent) << " folder=" << folder;
        continue;
      }
      // Guards the reads of got[0] below, which would be out of range for an empty result.
      ASSERT_EQ(got.size(), 1u) << std::hex << int(c.parent) << " folder=" << folder;
      EXPECT_EQ(got[0].flags, ACEFlags(*want)) << std::hex << int(c.parent) << " folder=" << folder;
      // Type, mask and SID (CREATOR OWNER stays as it is) are copied unchanged.
      EXPECT_EQ(got[0].type, kAccessDenied);
      EXPECT_EQ(got[0].mask, AccessMask(0x1301BF));
      EXPECT_EQ(got[0].sid.String(), "S-1-3-0");
    }
  }
}

TEST(NtaclInheritance, CanonicalOrderIsStableByClass) {
  // The masks are distinct powers of two, so each entry can be recognised after sorting and a swap
  // within a class would be noticed.
  const std::vector<ACE> in{
      Allow("S-1-1-0", 1, 0x10), Allow("S-1-5-18", 2),        Deny("S-1-5-11", 4, 0x10),      Deny("S-1-5-7", 8),
      Allow("S-1-5-19", 16),     Allow("S-1-5-20", 32, 0x13), ACE{5, 0x00, 64, S("S-1-5-2")}, Deny("S-1-5-4", 128)};
  // The entry of type 5 sorts with the explicit allows and stays behind those that came before it.
  // Within each class the input order remains, as with masks 8 and 128 among the explicit denies.
  const std::vector<ACE> want{Deny("S-1-5-7", 8),        Deny("S-1-5-4", 128),           Allow("S-1-5-18", 2),
                              Allow("S-1-5-19", 16),     ACE{5, 0x00, 64, S("S-1-5-2")}, Deny("S-1-5-11", 4, 0x10),
                              Allow("S-1-1-0", 1, 0x10), Allow("S-1-5-20", 32, 0x13)};
  EXPECT_EQ(CanonicalDACL(in), want);
  EXPECT_EQ(in[0], Allow("S-1-1-0", 1, 0x10));  // input unchanged
  // The Part's example: inherited allow A, explicit allow B, inherited deny C, explicit deny D.
  const std::vector<ACE> abcd{Allow("S-1-5-21-1-2-3-1", 1, 0x10), Allow("S-1-5-21-1-2-3-2", 1), Deny("S-1-5-21-1-2-3-3", 1, 0x10),
                              Deny("S-1-5-21-1-2-3-4", 1)};
  EXPECT_EQ(CanonicalDACL(abcd), (std::vector<ACE>{abcd[3], abcd[1], abcd[2], abcd[0]}));
}

TEST(NtaclInheritance, ComposeKeepsExplicitEntriesAndRederivesInheritedOnes) {
  SecurityDescriptor parent;
  parent.control = kDACLPresent;
  // One entry for files and folders, one for folders only and one for files only, so folder and
  // file children get different lists.
  parent.dacl.aces = {Allow("S-1-5-32-544", 0x1F01FF, 0x03), Deny("S-1-5-11", 0x40000, 0x02), Allow("S-1-1-0", 0x1200A9, 0x01)};
  SecurityDescriptor child;
  child.revision = 1;
  // 0x8404 plus 0x0100 makes 0x8504, the control value that Compose is expected to produce itself.
  child.control = 0x8404 | kDACLAutoInheritReq;
  child.owner = S("S-1-5-18");
  // The second entry carries the inherited flag and has no counterpart in the parent, so it must
  // vanish from the result.
  child.dacl.aces = {Allow("S-1-5-21-1-2-3-1001", 0x1301BF, 0x03), Allow("S-1-5-21-9-9-9-9", 0x1, 0x13)};

  auto folder = Compose(child, parent, true);
  EXPECT_EQ(folder.revision, 1);
  EXPECT_EQ(folder.control, SDControl(0x8504));
  // The child does have an owner; the composed descriptor leaves it out.
  EXPECT_TRUE(folder.owner.IsZero());
  EXPECT_TRUE(folder.group.IsZero());
  EXPECT_EQ(folder.dacl.revision, 2);
  // The inherited deny moves ahead of the inherited allow although the parent lists them the other
  // way round. The files-only entry arrives as 0x19, carried by the folder without governing it.
  EXPECT_EQ(folder.dacl.aces, (std::vector<ACE>{Allow("S-1-5-21-1-2-3-1001", 0x1301BF, 0x03), Deny("S-1-5-11", 0x40000, 0x12),
                                                Allow("S-1-5-32-544", 0x1F01FF, 0x13), Allow("S-1-1-0", 0x1200A9, 0x19)}));
  auto file = Compose(child, parent, false);
  // The folders-only deny is gone and inherited entries have just 0x10, while the explicit entry
  // keeps its flags 0x03 even on a file.
  EXPECT_EQ(file.dacl.aces, (std::vector<ACE>{Allow("S-1-5-21-1-2-3-1001", 0x1301BF, 0x03), Allow("S-1-5-32-544", 0x1F01FF, 0x10),
                                              Allow("S-1-1-0", 0x1200A9, 0x10)}));

  SecurityDescriptor prot = child;
  prot.control = 0x9504;
  // A protected child comes back whole, with its owner and even the stale inherited entry that was
  // dropped above.
  EXPECT_EQ(Compose(prot, parent, true), prot);
  // `prot` still holds entries in its list, but with the present bit clear they must not reach the
  // result.
  prot.control = 0x9000;  // protected without a DACL: an empty protected DACL, not the parent's
  auto empty = Compose(prot, parent, true);
  EXPECT_EQ(empty.control, SDControl(0x9504));
  EXPECT_TRUE(empty.dacl.aces.empty());
  EXPECT_EQ(empty.dacl.revision, 2);
}

TEST(NtaclKeys, WireACEKeyMasksOutSynchronizeAndHighFlags) {
  // 0x1F01FF loses SYNCHRONIZE and becomes 0x0F01FF, padded to eight digits; flags 0x13 lose the
  // inherited bit and become 03.
  EXPECT_EQ(WireACEKey(S("S-1-1-0"), kAccessAllowed, 0x1F01FF, 0x13), "S-1-1-0|0|000f01ff|03");
  // The second key starts from bits 0x8000 and 0x10000000, which lie outside 0xF01FF, and from no
  // inherited flag, yet both keys must be equal.
  EXPECT_EQ(WireACEKey(S("S-1-1-0"), kAccessAllowed, 0x1F01FF, 0x13),
            WireACEKey(S("S-1-1-0"), kAccessAllowed, 0x0F01FF | 0x8000 | 0x10000000, 0x03));
  // Inherit-only lies within 0x0F, so it stays in the key: an entry with 0x0B and one with 0x03
  // are told apart.
  EXPECT_EQ(WireACEKey(S("S-1-5-21-1-2-3-7"), kAccessDenied, 0x2, 0x0B), "S-1-5-21-1-2-3-7|1|00000002|0b");
}

}  // namespace
}  // namespace tavix::acl::ntacl
