// Item ids and canonical in-drive paths: the canonical form, ids that travel through
// clients and come back, and ids a client made up.
#include "internal/xqsbackup/ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/strconv/base64.h"
#include "pellix/testing/matchers.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {
namespace {

using pellix::testing::ErrorIs;

// Its hex letters let the decode tests vary the case, and it is written in the canonical
// lower-case form that ids carry.
const model::Uuid kDrive = *tvorm::ParseUuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

// The unpadded base64url of arbitrary text, as a client could make it.
std::string Raw(std::string_view text) {
  // Built on the encoder directly instead of EncodeItemID, so that tests can wrap text
  // EncodeItemID would refuse or rewrite.
  std::string s = pellix::strconv::EncodeBase64URL(text);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

struct PathCase {
  std::string in;
  // An empty string can serve as the failure mark because a canonical path has at least its
  // leading "/".
  std::string want;  // empty: fails
  std::string error;
};

// Pins the accepted forms, the exact error texts and, through the inputs with more than one flaw,
// the order of the checks: "\xff" lacks the leading slash too but is reported as bad UTF-8.
TEST(CanonicalPath, Table) {
  const std::string nfd = "/caf" "e\xcc\x81";  // e + combining acute
  const std::string nfc = "/caf\xc3\xa9";
  const std::vector<PathCase> cases = {
      {"/", "/", ""},
      {"///", "/", ""},
      {"/a/", "/a", ""},
      {"/a//", "/a", ""},
      {"/a/b", "/a/b", ""},
      {"/.../x", "/.../x", ""},
      {"/a:b/c\\d e", "/a:b/c\\d e", ""},
      {"/tab\there", "/tab\there", ""},
      {nfd, nfc, ""},
      {"", "", "invalid path: empty"},
      {"a/b", "", "invalid path: must start with '/'"},
      {"/a//b", "", "invalid path: contains empty/'.'/'..' segment"},
      {"/a/./b", "", "invalid path: contains empty/'.'/'..' segment"},
      {"/a/b/..", "", "invalid path: contains empty/'.'/'..' segment"},
      {"/.", "", "invalid path: contains empty/'.'/'..' segment"},
      {"/..", "", "invalid path: contains empty/'.'/'..' segment"},
      {std::string("/a\0b", 4), "", "invalid path: contains NUL"},
      {"/bad\xff", "", "invalid path: not valid UTF-8"},
      {"\xff", "", "invalid path: not valid UTF-8"},
      {std::string("\0", 1), "", "invalid path: contains NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CanonicalPath(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(pellix::Is(got.error(), kErrInvalidPath));
      // The two sentinels must stay apart, so that callers can tell a bad path from a bad id.
      EXPECT_FALSE(pellix::Is(got.error(), kErrInvalidItemID));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(*CanonicalPath(*got), *got);  // canonical form is a fixed point
    }
  }
}

// Guards the property that snapshots rely on: one item has one id, however its path was spelled
// when it was encoded.
TEST(ItemID, RoundTripsAndIsTheSameForEveryFormOfAPath) {
  EXPECT_EQ(RootID(kDrive), *EncodeItemID(kDrive, "/"));
  EXPECT_EQ(RootID(kDrive), Raw("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d:/"));
  auto root = DecodeItemID(RootID(kDrive));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->drive_id, kDrive);
  EXPECT_EQ(root->path, "/");

  EXPECT_EQ(*EncodeItemID(kDrive, "/caf" "e\xcc\x81"), *EncodeItemID(kDrive, "/caf\xc3\xa9"));
  EXPECT_EQ(*EncodeItemID(kDrive, "/x/"), *EncodeItemID(kDrive, "/x"));

  // URL-safe: no "+", "/" or "=" whatever the bytes.
  for (const std::string p : {"/?>?>>>", "/~~~", "/\xef\xbf\xbf\xef\xbf\xbe", "/a:b:c"}) {
    auto id = EncodeItemID(kDrive, p);
    ASSERT_TRUE(id);
    // The paths above were picked for bytes with long runs of set bits and for extra colons, which
    // stress the two URL-safe characters and the split at the first colon.
    EXPECT_EQ(id->find_first_of("+/="), std::string::npos) << *id;
    auto back = DecodeItemID(*id);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->drive_id, kDrive);
    EXPECT_EQ(back->path, p);
  }
  EXPECT_THAT(EncodeItemID(kDrive, "a"), ErrorIs(kErrInvalidPath));
}

// Different id texts may name the same item, so ids from clients should be compared after
// decoding. Upper case, missing hyphens, braces, a trailing slash and decomposed accents must all
// lead to the same drive and canonical path.
TEST(ItemID, DecodeCanonicalisesWhatClientsSend) {
  struct Case {
    std::string text;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d:/x/", "/x"},
      {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D:/x", "/x"},
      {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d:/x", "/x"},
      {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}:/x", "/x"},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d:/a:b:c", "/a:b:c"},
      {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d:/caf" "e\xcc\x81", "/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeItemID(Raw(c.text));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->drive_id, kDrive);
    EXPECT_EQ(got->path, c.path);
  }
}

// Every stage of decoding has at least one failing input here, and the prefix shows which stage
// refused it.
TEST(ItemID, DecodeRefusesMadeUpIDs) {
  struct Case {
    std::string id;
    std::string prefix;  // the message starts so
  };
  const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The text has 36 + 4 = 40 bytes, one more than 13 groups of three, so padding is certain.
  const std::string padded = pellix::strconv::EncodeBase64URL(uuid + ":/ab");  // ends in "="
  ASSERT_EQ(padded.back(), '=');
  // The byte 0xff sits at offset 39 and opens a new group of three; its top six bits are all set
  // and encode as "_", which the loop turns into the "/" of the standard alphabet.
  std::string standard = Raw(uuid + ":/\xfb\xff");
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Without this check the case could pass for the wrong reason if the text held neither
  // character.
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  const std::vector<Case> cases = {
      {padded, "invalid item id: base64: "},
      {standard, "invalid item id: base64: "},
      {"A", "invalid item id: base64: "},
      {"ab cd", "invalid item id: base64: "},
      {Raw(uuid + "/x"), "invalid item id: missing \":\" separator"},
      {Raw("not-a-uuid:/x"), "invalid item id: drive_id: "},
      {Raw(":/x"), "invalid item id: drive_id: "},
      {Raw(uuid + ":"), "invalid item id: invalid path: empty"},
      {Raw(uuid + ":x"), "invalid item id: invalid path: must start with '/'"},
      {Raw(uuid + ":/a/../b"), "invalid item id: invalid path: contains empty/'.'/'..' segment"},
      {Raw(uuid + std::string(":/a\0", 4)), "invalid item id: invalid path: contains NUL"},
      {"", "invalid item id: missing \":\" separator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = DecodeItemID(c.id);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.prefix));
    EXPECT_TRUE(pellix::Is(got.error(), kErrInvalidItemID));
    // The path's failure is carried as text only; a caller testing for kErrInvalidPath must not
    // match a bad id.
    EXPECT_FALSE(pellix::Is(got.error(), kErrInvalidPath));
  }
}

}  // namespace
}  // namespace tavix::xqsbackup
