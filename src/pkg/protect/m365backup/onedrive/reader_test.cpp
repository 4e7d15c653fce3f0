/*
 * Checks the backup reader against a real catalogue and bucket set up by the fixture. Each test
 * stores item versions first, opens a reader after that, and compares what the reader resolves for
 * a chosen version with what was put in. Catalogue rows and bucket objects are written together by
 * the Put helpers, so a test that needs one without the other saves the row directly or builds it
 * by hand. Expected numbers follow from the small trees written at the top of each test.
 */
#include "pkg/protect/m365backup/onedrive/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"

namespace tavix::protect::m365backup::onedrive {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testdata::Bg;

class BackupReaderTest : public testdata::DriveFixture {};

// A failed read ends the loop just as the end of the content does, so a broken stream shows up as
// content that is too short in the comparison of the caller.
std::string ReadAll(repository::v2::ObjectReadSeeker& r) {
  std::string out, buf(4096, '\0');
  for (;;) {
    auto n = r.Read(std::as_writable_bytes(std::span(buf)));
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

TEST_F(BackupReaderTest, DetailAndContentComeFromTheStoredVersion) {
  Put("f", 3, ChangeType::kAdded, "root", ItemType::kFile, "three", json::object{{"name", "a.txt"}});
  // The change type does not decide whether a version counts: this row is marked unchanged, yet it
  // has its own name and content and must win from version 7 on.
  Put("f", 7, ChangeType::kUnchanged, "root", ItemType::kFile, "seven!", json::object{{"name", "b.txt"}});
  auto reader = Reader();
  struct Case {
    std::uint64_t at, stored;
    std::string name, content;
  };
  // The valid version is the highest stored one that is not above the version asked for. With 3
  // and 7 stored, 10 and 7 both give 7, while 5 falls back to 3.
  for (const Case& c : {Case{10, 7, "b.txt", "seven!"}, Case{7, 7, "b.txt", "seven!"}, Case{5, 3, "a.txt", "three"}}) {
    auto d = reader->GetItemByID(Bg(), "f", c.at);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->version, c.stored) << c.at;
    EXPECT_EQ(d->name, c.name) << c.at;
    EXPECT_EQ(d->size, static_cast<std::int64_t>(c.content.size())) << c.at;
    EXPECT_EQ(*reader->GetItemStoredVersion(Bg(), "f", c.at), c.stored);
    auto content = reader->GetItemContent(Bg(), "f", c.at);
    ASSERT_TRUE(content);
    EXPECT_EQ(ReadAll(**content), c.content) << c.at;
    EXPECT_TRUE((*content)->Close());
  }
  EXPECT_EQ(*reader->GetItemParentID(Bg(), "f", 5), "root");
  // Version 2 lies before the first stored one, so there is nothing to fall back to. The error
  // keeps its identity under the added prefix, which callers rely on to tell a missing item from a
  // failed read.
  auto missing = reader->GetItemByID(Bg(), "f", 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrRecordNotFound));
  EXPECT_EQ(missing.error().message(), "get item at version: record not found");
  EXPECT_TRUE(reader->Close());
}

TEST_F(BackupReaderTest, DeletionRowGivesOnlyItsRowFields) {
  auto reader = Reader();
  // The row is made by hand and nothing was stored for it, so the call could not succeed if it
  // looked for an object.
  auto d = reader->BuildItemDetail(Bg(), ItemVersion{"gone", 4, ChangeType::kDeleted, "p", 0, ItemType::kUnknown});
  ASSERT_TRUE(d) << "nothing is read from the bucket";
  EXPECT_EQ(d->item_id, "gone");
  EXPECT_EQ(d->version, 4u);
  EXPECT_EQ(d->parent_id, "p");
  EXPECT_EQ(d->name, "");
  EXPECT_FALSE(d->is_file);
}

TEST_F(BackupReaderTest, PreviewAndStreamingFlagsFollowTheExtension) {
  struct Case {
    std::string name;
    ItemType type;
    bool thumb, stream;
  };
  // The upper-case name shows that the extension is compared without regard to case. The mkv and
  // pdf rows separate preview from streaming, and the folder named like a video shows that the
  // type is checked as well as the name.
  const std::vector<Case> cases = {{"Clip.MP4", ItemType::kFile, true, true},  {"song.m4a", ItemType::kFile, true, true},
                                   {"movie.mkv", ItemType::kFile, true, false}, {"README", ItemType::kFile, false, false},
                                   {"doc.pdf", ItemType::kFile, true, false},   {"notes.txt", ItemType::kFile, false, false},
                                   {"x.mp4", ItemType::kFolder, false, false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Put("i" + std::to_string(i), 1, ChangeType::kAdded, "root", cases[i].type, "x",
        json::object{{"name", cases[i].name}});
  }
  auto reader = Reader();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto d = reader->GetItemByID(Bg(), "i" + std::to_string(i), 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->has_thumbnail, cases[i].thumb) << cases[i].name;
    EXPECT_EQ(d->has_preview, cases[i].thumb) << cases[i].name;
    EXPECT_EQ(d->has_streaming, cases[i].stream) << cases[i].name;
    EXPECT_EQ(d->is_folder, cases[i].type == ItemType::kFolder);
  }
  // A slash ends the search for the dot, so a dot in an earlier segment is not taken for an
  // extension. In the next case only the part after the last dot counts, in lower case.
  EXPECT_EQ(NameExtension("a.b/c"), "");
  EXPECT_EQ(NameExtension("x.TAR.GZ"), ".gz");
}

TEST_F(BackupReaderTest, OnlyDirectUserAndGroupGrantsAreKept) {
  // One grant for each outcome: p1 (user) and p4 (group) stay, p2 falls out as inherited, p3 as a
  // sharing link although it names a user, and p5 because it names nobody.
  json::array perms = {
      json::object{{"id", "p1"}, {"roles", json::array{"write"}},
                   {"grantedTo", json::object{{"user", json::object{{"id", "u9"}, {"displayName", "Ann"}, {"email", "a@x"}}}}}},
      json::object{{"id", "p2"}, {"roles", json::array{"read"}},
                   {"grantedTo", json::object{{"user", json::object{{"id", "u8"}}}}},
                   {"inheritedFrom", json::object{{"id", "parent"}}}},
      json::object{{"id", "p3"}, {"roles", json::array{"read"}}, {"link", json::object{{"type", "view"}}},
                   {"grantedTo", json::object{{"user", json::object{{"id", "u7"}}}}}},
      json::object{{"id", "p4"}, {"roles", json::array{"read", "write"}},
                   {"grantedTo", json::object{{"group", json::object{{"id", "g1"}, {"displayName", "Team"}}}}}},
      json::object{{"id", "p5"}, {"roles", json::array{"owner"}}}};
  // The creation time is an impossible day on purpose: it must come out as the default time
  // without making the rest of the detail fail.
  Put("f", 1, ChangeType::kAdded, "root", ItemType::kFile, "x",
      json::object{{"name", "f.txt"}, {"permissions", perms}, {"createdDateTime", "2026-02-30T10:00:00Z"},
                   {"lastModifiedDateTime", "2026-03-01T10:00:00Z"}, {"eTag", "E"}, {"cTag", "C"},
                   {"parentReference", json::object{{"id", "root"}, {"path", "/drive/root:"}}}});
  auto reader = Reader();
  auto d = reader->GetItemByID(Bg(), "f", 1);
  ASSERT_TRUE(d) << d.error().message();
  // Fatal on a mismatch, because the checks below index both entries.
  ASSERT_EQ(d->permissions.size(), 2u);
  EXPECT_EQ(d->permissions[0].type, "user");
  EXPECT_EQ(d->permissions[0].user_id, "u9");
  EXPECT_EQ(d->permissions[0].user_display_name, "Ann");
  EXPECT_THAT(d->permissions[0].roles, ElementsAre("write"));
  EXPECT_EQ(d->permissions[1].type, "group");
  EXPECT_EQ(d->permissions[1].group_id, "g1");
  EXPECT_THAT(d->permissions[1].roles, ElementsAre("read", "write"));
  EXPECT_EQ(d->created_date_time, TimePoint{}) << "the 30th of February is no time";
  EXPECT_NE(d->last_modified_date_time, TimePoint{});
  EXPECT_EQ(d->etag, "E");
  EXPECT_EQ(d->parent_path, "/drive/root:");
}

TEST_F(BackupReaderTest, ItemExistsAsksForExactlyThatVersion) {
  PutFile("f", 2, "root", "x");
  auto reader = Reader();
  EXPECT_TRUE(*reader->ItemExists(Bg(), "f", 2));
  // A lookup through the catalogue would resolve 3 to the stored version 2; this call must not.
  EXPECT_FALSE(*reader->ItemExists(Bg(), "f", 3)) << "valid at 3 through the row of 2, but no object of 3";
}

TEST_F(BackupReaderTest, ListingDropsAChildWhoseObjectIsMissing) {
  PutFolder("A", 1, "root");
  PutFile("a1", 1, "A", "1");
  PutFile("a2", 1, "A", "2");
  // Only the catalogue learns of this child. No object is written to the bucket, so its detail
  // fails on the object size.
  ASSERT_TRUE(db_->SaveItem({"lost", "e", "c", 1}, ItemVersion{"lost", 1, ChangeType::kAdded, "A", 1, ItemType::kFile}));
  auto reader = Reader();
  ::testing::internal::CaptureStdout();
  auto items = reader->ListItemsAtVersion(Bg(), "A", 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(items);
  std::vector<std::string> ids;
  for (const auto& i : *items) ids.push_back(i.item_id);
  EXPECT_THAT(ids, UnorderedElementsAre("a1", "a2"));
  EXPECT_THAT(out, HasSubstr("Warning: failed to build detail for item lost: get object size: "));
  // One line break means exactly one warning: the two good children print nothing.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  auto basic = reader->ListChildrenBasic(Bg(), "A", 1);
  ASSERT_TRUE(basic);
  // The basic listing is answered from catalogue rows alone, so the child without an object is
  // still there.
  EXPECT_EQ(basic->size(), 3u);
}

TEST_F(BackupReaderTest, CountsSubtreesLevelByLevel) {
  PutFolder("A", 1, "root");
  PutFile("f1", 1, "A", "1");
  PutFile("f2", 1, "A", "2");
  PutFolder("S", 1, "A");
  for (const char* f : {"s1", "s2", "s3"}) PutFile(f, 1, "S", "x");
  Put("s3", 2, ChangeType::kDeleted, "S", ItemType::kUnknown);
  auto reader = Reader();
  std::vector<std::int64_t> reports;
  // The first level holds f1, f2 and S, which gives 3; the second adds s1, s2 and s3, which gives
  // 6. The callback sees the running total, not the size of each level.
  auto n = reader->CountItemsRecursive(Bg(), "A", 1, [&](std::int64_t c) { reports.push_back(c); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6);
  EXPECT_THAT(reports, ElementsAre(3, 6));
  EXPECT_EQ(*reader->CountItemsRecursive(Bg(), "A", 2), 5) << "a deleted item is not counted";
  EXPECT_EQ(*reader->CountItemsRecursive(Bg(), "f1", 1), 0);
  // S is given twice but counted once, with its three files: 4.
  EXPECT_EQ(*reader->CountTotalItems(Bg(), {"S", "S"}, 1), 4);
  EXPECT_EQ(*reader->CountTotalItems(Bg(), {"f1"}, 1), 1);
  // A and the 6 items below it make 7. The unknown id has no children but still counts as itself,
  // hence 8.
  EXPECT_EQ(*reader->CountTotalItems(Bg(), {"A", "nowhere"}, 1), 8);

  // The context is cancelled before the count starts, so the error must come before any progress
  // is reported.
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  cancel();
  bool called = false;
  auto cancelled = reader->CountItemsRecursive(ctx, "A", 1, [&](std::int64_t) { called = true; });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(pellix::Is(cancelled.error(), pellix::kCanceled));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tavix::protect::m365backup::onedrive
