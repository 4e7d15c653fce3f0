/*
 * Checks the drive listing's path, type, order and cursor helpers directly, then the same
 * behaviour through the HTTP routes. The paging tests walk a folder by feeding each page's token
 * into the next request and compare the names gathered with an independently sorted list, so a
 * lost, repeated or misplaced item shows up. The route tests run against a fake backend whose maps
 * hold users, folders, items, parents and contents; a test may add entries or set a failure for a
 * named operation before it sends a request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <tuple>

#include <boost/json/parse.hpp>

#include "drives.pb.h"
#include "internal/api/m365backup/browse_fake_test.h"
#include "internal/api/m365backup/browse_params.h"
#include "pellix/strconv/base64.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/media/hls_manager.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/repository/v2/pack.h"

namespace tavix::api::m365backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace od = ::tavix::protect::m365backup::onedrive;
using Clock = std::chrono::system_clock;

// Midnight UTC of a day in March 2025 plus some hours: At(2, 3) is 2 March, 03:00, which the
// download test expects in Last-Modified.
Clock::time_point At(int day, int hour = 0) {
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / day} + std::chrono::hours(hour);
}

// The type comes from DriveItemType, as in the listing itself, so filters and type order see
// realistic values. Id and times stay at their defaults.
OneDriveFile File(std::string name, std::int64_t size, bool dir = false) {
  OneDriveFile f;
  f.name = std::move(name);
  f.size = size;
  f.is_dir = dir;
  f.is_file = !dir;
  f.type = DriveItemType(f.name, dir);
  return f;
}

std::vector<std::string> Names(const std::vector<OneDriveFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// Builds the comparator from the query's own order, so that order and token cannot drift apart in
// a test. The null pointer means that unknown keys are skipped without a report.
DrivePage Page(std::vector<OneDriveFile> items, DriveListQuery q, const std::optional<OneDriveFile>& cursor = {}) {
  return PageOneDriveFiles(std::move(items), q, cursor, ParseOneDriveFileOrder(q.order_by, nullptr));
}

TEST(DriveFullPath, DropsTheDriveRootPrefix) {
  struct Case {
    std::string_view parent, name, want;
  };
  // The cases cover no parent, the root itself, a nested folder, and a path whose prefix differs
  // and therefore stays in the result.
  const std::vector<Case> cases{{"", "a.txt", ""},
                                {"/drive/root:", "a.txt", "/a.txt"},
                                {"/drive/root:/Docs/2025", "a.txt", "/Docs/2025/a.txt"},
                                {"/drives/x/root:/Docs", "a.txt", "/drives/x/root:/Docs/a.txt"}};
  for (const auto& c : cases) EXPECT_EQ(DriveFullPath(c.parent, c.name), c.want) << c.parent;
}

TEST(ItemDetailToFileResponse, TypeAndExtensionFromTheName) {
  // The name decides the type even for a folder, yet a folder gets no extension. The item "Docs"
  // below shows the fallback to "folder" when the name tells nothing.
  od::ItemDetail folder{.item_id = "f", .name = "Holiday.jpg", .is_folder = true};
  auto f = ItemDetailToFileResponse(folder, 9);
  EXPECT_EQ(f.type, "image");
  EXPECT_EQ(f.extension, "");
  EXPECT_EQ(f.version, 9u);
  od::ItemDetail plain{.item_id = "p", .name = "README", .is_file = true};
  EXPECT_EQ(ItemDetailToFileResponse(plain, 1).type, "others");
  od::ItemDetail dir{.item_id = "d", .name = "Docs", .is_folder = true};
  EXPECT_EQ(ItemDetailToFileResponse(dir, 1).type, "folder");
  // The first dot lies before the slash and must not count; the extension keeps its capital
  // letter.
  od::ItemDetail doc{.item_id = "x", .name = "a.b/c.Tar", .is_file = true};
  EXPECT_EQ(ItemDetailToFileResponse(doc, 1).extension, "Tar");
}

TEST(OneDriveOrder, KeysDirectionsAndTheNameTieBreak) {
  // "a" and "b" share a size so that the tie-break is needed. "Dir" sorts before the others by
  // name because upper-case letters come first in byte order.
  const std::vector<OneDriveFile> items{File("b", 5), File("a", 5), File("c", 9), File("Dir", 0, true),
                                        File("z", 1)};
  struct Case {
    std::string order;
    std::vector<std::string> want;
  };
  // Under "size:desc" the sizes run 9, 5, 5, 1, 0. The two fives still come as a, b, since the
  // direction belongs to the key and not to the name tie-break. For the same reason "isDir:desc"
  // moves the folder to the end but leaves the files in ascending order.
  const std::vector<Case> cases{
      {"size:desc,name", {"c", "a", "b", "z", "Dir"}},
      {"size:DESC", {"c", "a", "b", "z", "Dir"}},
      {" size : desc ", {"c", "a", "b", "z", "Dir"}},
      {"Size:desc", {"Dir", "a", "b", "c", "z"}},  // keys match exactly: skipped
      {"isDir", {"Dir", "a", "b", "c", "z"}},
      {"isDir:desc", {"a", "b", "c", "z", "Dir"}},
      {"bogus,other", {"Dir", "a", "b", "c", "z"}},
      {"name:desc", {"z", "c", "b", "a", "Dir"}},
  };
  for (const auto& c : cases) {
    DriveListQuery q;
    q.order_by = c.order;
    EXPECT_EQ(Names(Page(items, q).files), c.want) << c.order;
  }
  std::vector<std::string> unexpected;
  (void)ParseOneDriveFileOrder("Size,name,bogus:desc", &unexpected);
  // Keys are reported without their direction, in the order they were given; the valid "name"
  // between them is not listed.
  EXPECT_THAT(unexpected, ElementsAre("Size", "bogus"));
}

TEST(OneDrivePage, SearchAndTypes) {
  const std::vector<OneDriveFile> items{File("Beach.JPG", 1), File("clip.mp4", 2), File("notes.txt", 3),
                                        File("photos", 0, true)};
  DriveListQuery q;
  // The space after the comma must not become part of the type's name.
  q.types = "image, video";
  EXPECT_EQ(Names(Page(items, q).files), (std::vector<std::string>{"Beach.JPG", "clip.mp4"}));
  // An empty filter lets nothing through, unlike the reset one below, which lets everything
  // through.
  q.types = "";
  EXPECT_THAT(Page(items, q).files, IsEmpty());
  q.types.reset();
  // Upper case in the search against mixed case in the name: both are lowered before the
  // comparison.
  q.search = "BEACH";
  EXPECT_EQ(Names(Page(items, q).files), (std::vector<std::string>{"Beach.JPG"}));
  q.search = "o";
  EXPECT_EQ(Names(Page(items, q).files), (std::vector<std::string>{"notes.txt", "photos"}));
}

TEST(OneDrivePage, CursorWalksEveryItemOnce) {
  std::vector<OneDriveFile> items;
  // Sizes repeat as 10, 9, 8, so f0, f3 and f6 have 10, f1 and f4 have 9, f2 and f5 have 8. The
  // second page ends with f2, in the middle of a tie, and f5 is found only because the cursor also
  // compares names.
  for (int i = 0; i < 7; ++i) items.push_back(File(fmt::format("f{}", i), 10 - i % 3));
  DriveListQuery q;
  q.order_by = "size:desc";
  q.limit = 3;
  std::vector<std::string> seen;
  std::optional<OneDriveFile> cursor;
  int pages = 0;
  while (true) {
    auto page = Page(items, q, cursor);
    ++pages;
    for (const auto& f : page.files) seen.push_back(f.name);
    if (page.next_token.empty()) break;
    auto next = DecodeDriveCursor(page.next_token, q.order_by);
    ASSERT_TRUE(next) << next.error().message();
    cursor = *next;
  }
  // Seven items at three a page make pages of 3, 3 and 1, and the short one carries no token.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f3", "f6", "f1", "f4", "f2", "f5"}));
}

TEST(OneDrivePage, ExactlyLimitLeftEndsWithoutAToken) {
  // Three items with a limit of 3 fill the page exactly. A token here would send the client to an
  // empty page.
  std::vector<OneDriveFile> items{File("a", 1), File("b", 1), File("c", 1)};
  DriveListQuery q;
  q.limit = 3;
  auto page = Page(items, q);
  EXPECT_EQ(page.files.size(), 3u);
  EXPECT_EQ(page.next_token, "");
  // With one item left over the token appears. The query sets no order, so the token carries the
  // default "name", which is what the decoder is given below.
  q.limit = 2;
  auto first = Page(items, q);
  ASSERT_NE(first.next_token, "");
  auto cursor = DecodeDriveCursor(first.next_token, "name");
  ASSERT_TRUE(cursor);
  auto rest = Page(items, q, *cursor);
  EXPECT_EQ(Names(rest.files), (std::vector<std::string>{"c"}));
  EXPECT_EQ(rest.next_token, "");
}

// A folder of many items with distinct names, spread over sizes, types, folder flags and
// times so that every key of the order has ties that the name tie-break settles.
std::vector<OneDriveFile> LargeFolder(int n) {
  static const std::vector<std::string> kExt{".jpg", ".txt", ".mp4", ".pdf", ".docx", ""};
  std::vector<OneDriveFile> items;
  items.reserve(static_cast<std::size_t>(n));
  // Every name is distinct as long as n is not a multiple of the prime 7919: the step then visits
  // each number from 0 to n - 1 once. The widening to 64 bits keeps the product from overflowing
  // for large n.
  for (int i = 0; i < n; ++i) {
    // Names in an order unrelated to i: a multiplicative step through the range.
    const int key = static_cast<int>((static_cast<std::int64_t>(i) * 7919) % n);
    // Every eleventh item is a folder with size 0 and no extension. The files' sizes repeat after
    // at most 500 values, so thousands of items leave many ties.
    const bool dir = i % 11 == 0;
    OneDriveFile f = File(fmt::format("item-{:05d}{}", key, dir ? "" : kExt[static_cast<std::size_t>(i) % kExt.size()]),
                          dir ? 0 : (i * 37) % 500, dir);
    // The remainder keeps days within 1 to 27, all valid in March. The two times step differently,
    // so ordering by one does not happen to order the other.
    f.birth_time = At(1 + i % 27, i % 24);
    f.modify_time = At(1 + (i * 5) % 27, (i * 7) % 24);
    items.push_back(std::move(f));
  }
  return items;
}

TEST(OneDrivePage, ALargeFolderWalkedPageByPageGivesEveryItemOnceInOrder) {
  const std::vector<OneDriveFile> items = LargeFolder(20000);
  using Less = std::function<bool(const OneDriveFile&, const OneDriveFile&)>;
  // Same ranking as the listing's isDir key: folders before files when ascending.
  auto dir_rank = [](const OneDriveFile& f) { return f.is_dir ? 0 : 1; };
  struct Case {
    std::string order_by;
    Less less;  // the order as the listing's keys define it, names last
  };
  // The expected orders are written out here without the listing's comparators, so an error there
  // cannot hide in both. A descending key has a and b swapped in the tuple: (b.size, a.name) <
  // (a.size, b.name) means larger size first, then names ascending. Rank results are temporaries,
  // which std::tie cannot bind, hence make_tuple.
  const std::vector<Case> cases{
      {"name", [](auto& a, auto& b) { return a.name < b.name; }},
      {"name:desc", [](auto& a, auto& b) { return a.name > b.name; }},
      {"size:desc", [](auto& a, auto& b) { return std::tie(b.size, a.name) < std::tie(a.size, b.name); }},
      {"type,name:desc", [](auto& a, auto& b) { return std::tie(a.type, b.name) < std::tie(b.type, a.name); }},
      {"isDir",
       [&](auto& a, auto& b) { return std::make_tuple(dir_rank(a), a.name) < std::make_tuple(dir_rank(b), b.name); }},
      {"isDir:desc",
       [&](auto& a, auto& b) { return std::make_tuple(dir_rank(b), a.name) < std::make_tuple(dir_rank(a), b.name); }},
      {"birthTime", [](auto& a, auto& b) { return std::tie(a.birth_time, a.name) < std::tie(b.birth_time, b.name); }},
      {"modifyTime:desc,size",
       [](auto& a, auto& b) {
         return std::make_tuple(b.modify_time, a.size, a.name) < std::make_tuple(a.modify_time, b.size, b.name);
       }},
  };
  for (const auto& c : cases) {
    std::vector<OneDriveFile> want = items;
    std::sort(want.begin(), want.end(), c.less);
    DriveListQuery q;
    q.order_by = c.order_by;
    q.limit = 700;  // the last page is a short one
    std::vector<std::string> seen;
    std::optional<OneDriveFile> cursor;
    // At 700 a page, 20000 items take 28 full pages and one of 400. The bound of 100 is there only
    // to end the test if tokens never stop.
    for (int pages = 0; pages < 100; ++pages) {
      // A new pager for each page, given the whole folder again, is what separate requests do:
      // only the cursor carries over.
      DrivePager pager(q, cursor, ParseOneDriveFileOrder(q.order_by, nullptr));
      // Offers a copy, as the same items are needed for the next page and the next case.
      for (const auto& f : items) pager.Offer(f);
      DrivePage page = pager.Finish();
      ASSERT_LE(page.files.size(), 700u) << c.order_by;
      for (const auto& f : page.files) seen.push_back(f.name);
      if (page.next_token.empty()) break;
      auto next = DecodeDriveCursor(page.next_token, q.order_by);
      ASSERT_TRUE(next) << next.error().message();
      cursor = std::move(*next);
    }
    // One comparison shows loss, repetition and wrong order alike, since all names are distinct.
    EXPECT_EQ(seen, Names(want)) << c.order_by;
  }
}

TEST(OneDrivePage, FiltersApplyBeforeTheCursorOnEveryPage) {
  const std::vector<OneDriveFile> items = LargeFolder(3000);
  DriveListQuery q;
  q.order_by = "size";
  q.types = "image, folder";
  // Upper case on purpose: the names are in lower case and must match all the same.
  q.search = "ITEM-00";  // names 00000..00999
  q.limit = 50;
  std::vector<OneDriveFile> want;
  for (const auto& f : items) {
    // Built by a plain loop, apart from the pager. A prefix test is enough here because "item-00"
    // can occur only at the start of these names.
    if ((f.type == "image" || f.type == "folder") && f.name.starts_with("item-00")) want.push_back(f);
  }
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return std::tie(a.size, a.name) < std::tie(b.size, b.name); });
  // More than 100 matches at 50 a page make at least three pages, so the filters are tested with a
  // cursor and not just on the first page.
  ASSERT_GT(want.size(), 100u);
  std::vector<std::string> seen;
  std::optional<OneDriveFile> cursor;
  for (int pages = 0; pages < 100; ++pages) {
    DrivePage page = Page(items, q, cursor);
    for (const auto& f : page.files) seen.push_back(f.name);
    if (page.next_token.empty()) break;
    auto next = DecodeDriveCursor(page.next_token, q.order_by);
    ASSERT_TRUE(next);
    cursor = std::move(*next);
  }
  EXPECT_EQ(seen, Names(want));
}

TEST(DriveCursor, CarriesTheLastItemAndRefusesAnotherOrder) {
  OneDriveFile last = File("photo.jpg", 42);
  // The odd five microseconds show that the token keeps times to the microsecond and does not
  // round them to seconds or milliseconds.
  last.birth_time = At(3, 4) + std::chrono::microseconds(5);
  last.modify_time = At(4);
  std::string token = EncodeDriveCursor(last, "size:desc", 20);
  auto back = DecodeDriveCursor(token, "size:desc");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "photo.jpg");
  EXPECT_EQ(back->size, 42);
  EXPECT_EQ(back->type, "image");
  EXPECT_EQ(back->birth_time, last.birth_time);
  EXPECT_EQ(back->modify_time, last.modify_time);
  // The same token, intact, is refused only because the order asked for is another one.
  auto mismatch = DecodeDriveCursor(token, "size");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "orderBy parameter mismatch with next token");
  // "+" and "/" belong to the standard base64 alphabet; the URL form has "-" and "_" in their
  // place, so the decoding itself fails.
  EXPECT_EQ(DecodeDriveCursor("a+b/", "name").error().message(), "invalid next token encoding");
  // These bytes pass the base64 step but are no valid protobuf message, which leads to the second
  // refusal and its own text.
  EXPECT_EQ(DecodeDriveCursor(pellix::strconv::EncodeBase64URL("\xff\xff\xff"), "name").error().message(),
            "invalid next token");
  // A time past what the clock holds (it overflowed once).
  std::string far;
  {
    fileactivity::ListChildrenNextToken m;
    // Name and order are valid, so the time is the only thing left to refuse.
    m.set_name("x");
    m.set_order_by("name");
    // A 64-bit clock that ticks in nanoseconds reaches about 9.22e15 microseconds; this value is
    // nearly four times that and would overflow when converted.
    m.set_birth_time_micro(36170555319545097);
    ASSERT_TRUE(m.SerializeToString(&far));
  }
  EXPECT_EQ(DecodeDriveCursor(pellix::strconv::EncodeBase64URL(far), "name").error().message(), "invalid next token");
}

// ---- Routes ----

class DriveRoutes : public testing::RoutesTest {
 protected:
  void SetUp() override {
    // Runs before fake_ is touched; the entries below are then the common ground of all route
    // tests.
    RoutesTest::SetUp();
    auto& f = *fake_;
    // Version 7 has a time with a fraction of a second and version 3 a whole one, so both forms of
    // a timestamp occur.
    f.infos["u1"] = {.id = "u1",
                     .display_name = "Una",
                     .email = "una@example.com",
                     .versions = {{7, std::chrono::time_point_cast<std::chrono::microseconds>(At(7, 14)) + std::chrono::microseconds(250)},
                                  {3, std::chrono::time_point_cast<std::chrono::microseconds>(At(3))}}};
    f.infos["u2"] = {.id = "u2", .display_name = "Deleted", .email = "d@example.com", .deleted = true};
    // Only files ending in ".jpg" get a thumbnail and a preview flag. The creation and
    // modification times are the same for all items, so their order in listings comes from name,
    // size, type or the folder flag.
    auto item = [](std::string id, std::string name, bool folder, std::int64_t size, std::string parent_path) {
      od::ItemDetail d;
      d.item_id = std::move(id);
      d.name = std::move(name);
      d.is_folder = folder;
      d.is_file = !folder;
      d.size = size;
      d.parent_path = std::move(parent_path);
      d.created_date_time = At(1);
      d.last_modified_date_time = At(2, 3);
      d.has_thumbnail = !folder && d.name.ends_with(".jpg");
      d.has_preview = d.has_thumbnail;
      return d;
    };
    auto root = item("r", "root", true, 0, "");
    auto docs = item("f1", "Docs", true, 0, "/drive/root:");
    auto beach = item("i3", "beach.jpg", false, 10, "/drive/root:");
    auto notes = item("i2", "b notes é.txt", false, 5, "/drive/root:");
    auto inner = item("i4", "plan.pdf", false, 7, "/drive/root:/Docs");
    auto gone = item("i5", "old.pdf", false, 1, "/drive/root:/Docs");
    gone.change_type = od::ChangeType::kDeleted;
    // The empty id stands for the drive's top folder, which is what a request without parentId
    // asks for. The items are stored out of name order, so the listing has to sort them.
    f.folders[""] = {beach, notes, docs};
    f.folders["f1"] = {inner, gone};
    // A folder of several kinds, reached only by its id: pictures, a document, a PDF, a
    // file without a known type, two subfolders and a deleted video.
    auto mixed = item("f2", "Mixed", true, 0, "/drive/root:");
    auto clip = item("m8", "clip.mp4", false, 4, "/drive/root:/Mixed");
    clip.change_type = od::ChangeType::kDeleted;
    f.folders["f2"] = {item("m1", "a.jpg", false, 1, "/drive/root:/Mixed"),
                       item("m2", "B.PNG", false, 1, "/drive/root:/Mixed"),
                       item("m3", "report.pdf", false, 1, "/drive/root:/Mixed"),
                       item("m4", "notes.txt", false, 1, "/drive/root:/Mixed"),
                       item("m5", "LICENSE", false, 1, "/drive/root:/Mixed"),
                       item("m6", "Sub", true, 0, "/drive/root:/Mixed"),
                       item("m7", "Older", true, 0, "/drive/root:/Mixed"),
                       clip};
    // The root can be asked for as "root" or "r", but its own id is "r" in both cases, and the
    // breadcrumb starts from the item's own id.
    f.items = {{"root", root}, {"r", root}, {"f1", docs}, {"f2", mixed}, {"i2", notes}, {"i3", beach}, {"i4", inner}};
    // The root "r" has no entry, which is where a parent walk ends: i4 leads to f1, f1 to r, and
    // there it stops.
    f.parents = {{"f1", "r"}, {"f2", "r"}, {"i2", "r"}, {"i3", "r"}, {"i4", "f1"}};
    f.contents = {{"i2", "hello world"}, {"i3", "\xff\xd8\xff\xe0jpeg"}};
  }
  std::string Base() const { return fmt::format("/api/v2/m365-backup/tasks/{}/users/u1/onedrive", testing::kTask); }
};

TEST_F(DriveRoutes, CasesOfTheDataFile) { EXPECT_THAT(RunFile("browse_drive.txt"), IsEmpty()); }

TEST_F(DriveRoutes, ListingPagesFollowTheCursor) {
  // The sizes are 10, 5 and 0, so the first page has beach.jpg and the text file, and the folder
  // Docs is left for the second.
  auto first = Get(Base() + "/versions/7/files?limit=2&orderBy=size:desc");
  ASSERT_EQ(first.code(), 200) << first.body();
  auto body = boost::json::parse(first.body()).as_object();
  ASSERT_EQ(body["files"].as_array().size(), 2u);
  EXPECT_EQ(body["files"].as_array()[0].as_object()["name"], "beach.jpg");
  std::string token(body["nextToken"].as_string());
  ASSERT_FALSE(token.empty());
  auto second = Get(Base() + "/versions/7/files?limit=2&orderBy=size:desc&nextToken=" + token);
  ASSERT_EQ(second.code(), 200) << second.body();
  auto next = boost::json::parse(second.body()).as_object();
  ASSERT_EQ(next["files"].as_array().size(), 1u);
  EXPECT_EQ(next["files"].as_array()[0].as_object()["name"], "Docs");
  EXPECT_EQ(next["nextToken"], "");
  // Without orderBy the request falls back to the default order, which differs from the
  // "size:desc" in the token.
  auto other = Get(Base() + "/versions/7/files?limit=2&nextToken=" + token);
  EXPECT_EQ(other.code(), 400);
  EXPECT_THAT(other.body(), HasSubstr("orderBy parameter mismatch with next token"));
  // The two spaces after u1 surround the empty parent id of the top folder.
  EXPECT_THAT(fake_->TakeCalls(), ::testing::Contains(fmt::format("ListOneDriveItemsAtVersion {} u1  7", testing::kTask)));
}

TEST_F(DriveRoutes, ALargeFolderIsWalkedThroughTheRouteOncePerItem) {
  std::vector<od::ItemDetail> folder;
  for (int i = 0; i < 20000; ++i) {
    od::ItemDetail d;
    d.item_id = fmt::format("id{}", i);
    // As in LargeFolder, the step through the range gives each name once, in an order unrelated to
    // the position.
    d.name = fmt::format("n{:05d}.txt", (i * 7919) % 20000);
    d.is_file = true;
    d.size = i % 97;
    d.created_date_time = At(1);
    d.last_modified_date_time = At(2);
    folder.push_back(std::move(d));
  }
  fake_->folders[""] = folder;
  struct Case {
    std::string order_by;
    std::function<bool(const od::ItemDetail&, const od::ItemDetail&)> less;
  };
  const std::vector<Case> cases{
      {"name", [](auto& a, auto& b) { return a.name < b.name; }},
      {"size:desc", [](auto& a, auto& b) { return std::tie(b.size, a.name) < std::tie(a.size, b.name); }},
  };
  for (const auto& c : cases) {
    auto want = folder;
    std::sort(want.begin(), want.end(), c.less);
    std::vector<std::string> seen;
    std::string token;
    // 20000 items at 1000 a page fill exactly 20 pages, so the last full page must come without a
    // token. The bound only stops a walk that would not end.
    for (int pages = 0; pages < 50; ++pages) {
      auto w = Get(Base() + "/versions/7/files?limit=1000&orderBy=" + c.order_by +
                   (token.empty() ? "" : "&nextToken=" + token));
      ASSERT_EQ(w.code(), 200) << w.body();
      auto body = boost::json::parse(w.body()).as_object();
      for (const auto& f : body["files"].as_array()) seen.emplace_back(f.as_object().at("name").as_string());
      token = std::string(body["nextToken"].as_string());
      if (token.empty()) break;
    }
    // The count is checked first, which also keeps the index below within bounds. The ASSERT in
    // the loop stops at the first wrong name instead of reporting thousands.
    ASSERT_EQ(seen.size(), want.size()) << c.order_by;
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(seen[i], want[i].name) << c.order_by << " at " << i;
  }
}

TEST_F(DriveRoutes, DownloadIsAnAttachmentWithRanges) {
  auto whole = Get(Base() + "/versions/7/files/i2/content");
  ASSERT_EQ(whole.code(), 200) << whole.body();
  EXPECT_EQ(whole.body(), "hello world");
  // The name has spaces and an accented letter, so it is sent in the extended form: a space
  // becomes %20 and é its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(whole.sent_headers().Get("Content-Disposition"),
            "attachment; filename*=utf-8''b%20notes%20%C3%A9.txt");
  EXPECT_EQ(whole.sent_headers().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(whole.sent_headers().Get("Cache-Control"), "private");
  EXPECT_EQ(whole.sent_headers().Get("Last-Modified"), "Sun, 02 Mar 2025 03:00:00 GMT");
  // An open range from offset 6 skips "hello " and returns the rest with status 206.
  auto part = Get(Base() + "/versions/7/files/i2/content", {{"Range", "bytes=6-"}});
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "world");
}

TEST_F(DriveRoutes, PreviewIsInlineWithTheDetectedType) {
  auto w = Get(Base() + "/versions/7/files/i3/preview");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "image/jpeg");
  // No attachment header here, in contrast to the download, so a browser shows the preview in
  // place.
  EXPECT_EQ(w.sent_headers().Get("Content-Disposition"), "");
  EXPECT_EQ(w.body(), "\xff\xd8\xff\xe0jpeg");
}

TEST_F(DriveRoutes, PreviewsNeverRunAsDocumentsOfTheConsole) {
  struct Case {
    std::string name;
    std::string content;
    std::string type;  // the type sent, unchanged
    bool sandboxed;
  };
  // Markup a browser would run as a document, that is HTML, SVG and XML, is expected in a sandbox;
  // PDF, picture, video and plain text are not. "page" has no extension, so its type comes from
  // the content, while "a.txt" stays plain text despite the script inside, because its name
  // decides.
  const std::vector<Case> cases{
      {"a.html", "<html><script>alert(1)</script></html>", "text/html; charset=utf-8", true},
      {"a.htm", "<p>hi</p>", "text/html; charset=utf-8", true},
      {"a.svg", "<svg onload=\"alert(1)\"/>", "image/svg+xml", true},
      {"a.xml", "<a/>", "text/xml; charset=utf-8", true},
      {"page", "<!DOCTYPE html><script>alert(1)</script>", "text/html; charset=utf-8", true},  // sniffed
      {"a.pdf", "%PDF-1.7", "application/pdf", false},
      {"a.jpg", "\xff\xd8\xff\xe0jpeg", "image/jpeg", false},
      {"a.mp4", "....ftypisom", "video/mp4", false},
      {"a.txt", "<script>alert(1)</script>", "text/plain; charset=utf-8", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The ids follow the position in the table, so p0 is a.html; the download after the loop
    // relies on that.
    const std::string id = "p" + std::to_string(i);
    od::ItemDetail d;
    d.item_id = id;
    d.name = c.name;
    d.is_file = true;
    d.size = static_cast<std::int64_t>(c.content.size());
    d.parent_path = "/drive/root:";
    fake_->items[id] = d;
    fake_->contents[id] = c.content;
    testing::ExpectPreview(Get(Base() + "/versions/7/files/" + id + "/preview"), c.content, c.type, c.sandboxed);
  }
  // The download of the same file is a file to save, unchanged.
  auto dl = Get(Base() + "/versions/7/files/p0/content");
  ASSERT_EQ(dl.code(), 200) << dl.body();
  // The HTML file goes out under the neutral type here, not as text/html as in its preview.
  EXPECT_EQ(dl.sent_headers().Get("Content-Type"), "application/octet-stream");
}

TEST_F(DriveRoutes, StreamsServeTheManagersFiles) {
  // Declared first so that the directory outlives the requests, which read both files from disk.
  pellix::testing::TempDir dir;
  fake_->playlist_path = (dir.path() / "vod.m3u8").string();
  fake_->media_path = (dir.path() / "media.mp4").string();
  // The stream is a temporary and closes at the end of the statement, so the content is on disk
  // before the first request.
  std::ofstream(fake_->playlist_path) << "#EXTM3U\n";
  std::ofstream(fake_->media_path) << "0123456789";
  auto list = Get(Base() + "/versions/7/files/i3/streaming/vod.m3u8");
  ASSERT_EQ(list.code(), 200) << list.body();
  EXPECT_EQ(list.sent_headers().Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.sent_headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(list.body(), "#EXTM3U\n");
  // Both ends of a byte range are included, so 2-3 gives two bytes, "23".
  auto media = Get(Base() + "/versions/7/files/i3/streaming/media.mp4", {{"Range", "bytes=2-3"}});
  EXPECT_EQ(media.code(), 206);
  EXPECT_EQ(media.sent_headers().Get("Content-Type"), "video/mp4");
  EXPECT_EQ(media.body(), "23");
}

TEST_F(DriveRoutes, FailuresOfTheFeatureByKind) {
  struct Case {
    std::string op;
    pellix::Error err;
    std::string path;
    int status;
    std::string msg;
  };
  // Some errors are wrapped and some bare, to show that the kind is found either way. Errors
  // without a status of their own give 500 with the general text, so neither "ffmpeg died" nor the
  // handler's own message reaches the client.
  const std::vector<Case> cases{
      {"GetOneDriveFileContent", pellix::Wrapf(pellix::Error(repository::v2::kErrStoragePoolLocked), "get active task"),
       "/i2/content", 403, "storage pool is locked"},
      {"GetOneDriveFileContent", pellix::Error("item is not a file"), "/f1/content", 500, "Internal Server Error"},
      {"GetOneDriveThumbnail", pellix::Error(m3::browse::kErrThumbnailNotApplicable), "/f1/thumbnail", 404,
       "thumbnail not available"},
      {"GetOneDriveThumbnail", pellix::Error(repository::v2::kErrStoragePoolLocked), "/i3/thumbnail", 403,
       "storage pool is locked"},
      {"GetOneDrivePreview", pellix::Error(m3::browse::kErrPreviewNotApplicable), "/f1/preview", 404,
       "preview not available"},
      {"GetOneDriveHLSManifest", pellix::Wrapf(pellix::Error(m3::media::kErrHLSNotSupported), "get HLS manifest"),
       "/i3/streaming/vod.m3u8", 400, "HLS streaming not supported for this file"},
      {"GetOneDriveHLSManifest", pellix::Error(m3::browse::kErrPreviewNotApplicable), "/f1/streaming/vod.m3u8", 404,
       "file not applicable for streaming"},
      {"GetOneDriveHLSMedia", pellix::Error(m3::media::kErrHLSNotReady), "/i3/streaming/media.mp4", 404,
       "streaming media not ready, request manifest first"},
      {"GetOneDriveHLSMedia", pellix::Error("ffmpeg died"), "/i3/streaming/media.mp4", 500, "Internal Server Error"},
      {"GetOneDriveFileInfo", pellix::Error(m3::browse::kErrNoLocalBackup, "no local backup at version 7 for item i9"),
       "/i9", 500, "Internal Server Error"},
      // An item the drive catalogue has no state of at the version.
      {"GetOneDriveFileInfo",
       pellix::Wrapf(pellix::Error(tavix::protect::m365backup::onedrive::kErrRecordNotFound), "get item by id: get item at version"),
       "/i9", 404, "item not found"},
  };
  for (const auto& c : cases) {
    fake_->fail.insert_or_assign(c.op, c.err);
    auto w = Get(Base() + "/versions/7/files" + c.path);
    EXPECT_EQ(w.code(), c.status) << c.op << " " << w.body();
    EXPECT_THAT(w.body(), HasSubstr("\"msg\":\"" + c.msg + "\"")) << c.op;
    // Without this, a failure set for one case would still be active in the next one.
    fake_->fail.clear();
  }
}

TEST_F(DriveRoutes, ABrokenParentChainEndsTheBreadcrumb) {
  fake_->parents["r"] = "i4";  // a cycle: i4 -> f1 -> r -> i4
  auto w = Get(Base() + "/versions/7/files/i4");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto body = boost::json::parse(w.body()).as_object();
  // The walk stores i4, f1 and r, then meets i4 again and stops. The root is listed here only
  // because the altered map gives it a parent.
  EXPECT_EQ(body["parentIds"].as_array().size(), 3u);
  // Now the very first lookup fails, before any id is stored, so the list is empty while the
  // details are still answered with 200.
  fake_->fail.insert_or_assign("GetOneDriveItemParentID", pellix::Error("db gone"));
  auto partial = Get(Base() + "/versions/7/files/i4");
  ASSERT_EQ(partial.code(), 200);
  EXPECT_EQ(boost::json::parse(partial.body()).as_object()["parentIds"], boost::json::array());
}

}  // namespace
}  // namespace tavix::api::m365backup
