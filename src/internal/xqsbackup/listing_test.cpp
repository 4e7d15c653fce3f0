// Browsing a snapshot's folders: rows and their JSON, filters, the fixed orders, paging
// with next tokens (and tokens that are wrong), item details of roots, folders, files
// and links, and trees that lie about their contents.
#include "internal/xqsbackup/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "internal/xqsbackup/browsefixture_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::xqsbackup {
namespace {

using pellix::testing::ErrorIs;
using testing::DirNode;
using testing::FileNode;
using testing::LinkNode;
using testing::U;

const Uuid kSnap = U("a1000000-0000-4000-8000-000000000001");

class LocalName final : public DriveLookup {
 public:
  std::optional<std::string> name;
  std::optional<std::string> LookupDriveName(const Uuid&) override { return name; }
};

TreeNode Timed(TreeNode n, std::int64_t mtime, std::int64_t btime) {
  n.mtime = mtime;
  n.btime = btime;
  return n;
}

class ListingTest : public testing::BrowseFixture {
 protected:
  // Drive A:
  //   /Photos/        (folder, 2 files)
  //   /Photos/Trip.JPG
  //   /Photos/sub/
  //   /notes.txt      (size 30)
  //   /archive.       (size 10, name ends with a dot)
  //   /.bashrc        (size 20)
  //   /big.mp4        (size 99)
  //   /link-to-notes  -> notes.txt
  void SetUp() override {
    BrowseFixture::SetUp();
    const std::string sub = PutTree({});
    TreeMeta photos_meta;
    photos_meta.size = 7;
    photos_meta.item_count = 2;
    photos_meta.mtime = 1700000500;
    photos_meta.btime = 1600000000;
    photos_ = PutTree({FileNode("Trip.JPG", 7), DirNode("sub", sub)}, photos_meta);
    auto photos = DirNode("Photos", photos_);
    photos.item_count = 2;
    photos.size = 7;
    TreeMeta root_meta;
    root_meta.mtime = 1700000900;
    root_meta.btime = 1500000000;
    root_ = PutTree({Timed(photos, 1700000500, 1600000000), Timed(FileNode("notes.txt", 30), 1700000300, 0),
                     Timed(FileNode("archive.", 10), 1700000200, 1500000001),
                     Timed(FileNode(".bashrc", 20), 1700000100, 1500000002),
                     Timed(FileNode("big.mp4", 99), 1700000400, 1500000003), LinkNode("link-to-notes", "notes.txt")},
                    root_meta);
    PutManifest(kSnap, 7, {Drive(kDriveA, "successful", root_, 6, 166)});
  }
  std::string Id(std::string_view path) { return *EncodeItemID(kDriveA, path); }
  pellix::Result<FolderPage> List(std::string_view path, FolderQuery q = {}) {
    return svc_->GetFolder(ctx_, Id(path), q, kTask, kSnap);
  }
  static std::vector<std::string> Names(const FolderPage& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) out.push_back(f.name);
    return out;
  }
  std::string photos_, root_;
};

TEST_F(ListingTest, RowsCarryTypesExtensionsTimesAndVersion) {
  auto page = List("/", FolderQuery{.order_by = "name"});
  ASSERT_TRUE(page) << page.error().message();
  std::map<std::string, FileEntry> by_name;
  for (const auto& f : page->files) by_name[f.name] = f;
  ASSERT_EQ(by_name.size(), 6U);

  const auto& photos = by_name["Photos"];
  EXPECT_TRUE(photos.is_dir);
  EXPECT_EQ(photos.type, "folder");
  EXPECT_EQ(photos.extension, "");
  EXPECT_EQ(photos.file_count, 2);
  EXPECT_EQ(photos.item_id, Id("/Photos"));

  const auto& notes = by_name["notes.txt"];
  EXPECT_TRUE(notes.is_file);
  EXPECT_EQ(notes.type, "document");
  EXPECT_EQ(notes.extension, ".txt");
  EXPECT_EQ(notes.size, 30);
  EXPECT_EQ(notes.file_count, std::nullopt);
  EXPECT_EQ(notes.version, "7");
  EXPECT_EQ(notes.modify_time, model::Time{std::chrono::seconds(1700000300)});
  EXPECT_EQ(notes.birth_time, model::Time{});  // not stored: the epoch

  EXPECT_EQ(by_name["archive."].extension, "");
  EXPECT_EQ(by_name["archive."].type, "others");
  EXPECT_EQ(by_name[".bashrc"].extension, ".bashrc");
  EXPECT_EQ(by_name["big.mp4"].type, "video");
  EXPECT_TRUE(by_name["link-to-notes"].is_symlink);
  EXPECT_EQ(by_name["link-to-notes"].type, "others");

  const auto v = boost::json::value_from(notes).as_object();
  for (const char* key : {"itemId", "name", "extension", "isFile", "isDir", "isSymlink", "size", "birthTime",
                          "modifyTime", "type", "version", "hasThumbnail", "hasPreview", "hasStreaming"}) {
    EXPECT_TRUE(v.contains(key)) << key;
  }
  EXPECT_FALSE(v.contains("fileCount"));
  EXPECT_EQ(v.at("birthTime").as_string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(v.at("hasPreview").as_bool(), false);
  EXPECT_EQ(boost::json::value_from(photos).as_object().at("fileCount").as_int64(), 2);
}

TEST_F(ListingTest, OrdersAreStableAndAscending) {
  struct Case {
    std::string order;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {"Photos", ".bashrc", "archive.", "big.mp4", "link-to-notes", "notes.txt"}},
      {"isDir", {"Photos", ".bashrc", "archive.", "big.mp4", "link-to-notes", "notes.txt"}},
      {"name", {".bashrc", "Photos", "archive.", "big.mp4", "link-to-notes", "notes.txt"}},
      {"size", {"link-to-notes", "Photos", "archive.", ".bashrc", "notes.txt", "big.mp4"}},
      {"modifyTime", {"link-to-notes", ".bashrc", "archive.", "notes.txt", "big.mp4", "Photos"}},
      {"createdTime", {"link-to-notes", "notes.txt", "archive.", ".bashrc", "big.mp4", "Photos"}},
  };
  for (const auto& c : cases) {
    auto page = List("/", FolderQuery{.order_by = c.order});
    ASSERT_TRUE(page) << c.order << ": " << page.error().message();
    EXPECT_EQ(Names(*page), c.want) << c.order;
  }
}

TEST_F(ListingTest, UnknownOrdersAreInvalid) {
  for (const std::string order : {"-name", "Name", "size desc"}) {
    auto page = List("/", FolderQuery{.order_by = order});
    ASSERT_THAT(page, ErrorIs(kErrInvalidScope)) << order;
    EXPECT_EQ(page.error().message(),
              "xqsbackup: scope must set exactly one of task/drives/items: orderBy=\"" + order +
                  "\" (allowed: name|size|modifyTime|createdTime|isDir)");
  }
}

TEST_F(ListingTest, FiltersBySearchAndType) {
  auto caps = List("/", FolderQuery{.search = "NOTES"});
  ASSERT_TRUE(caps);
  EXPECT_EQ(Names(*caps), (std::vector<std::string>{"link-to-notes", "notes.txt"}));

  auto folders = List("/", FolderQuery{.file_type = "folder"});
  ASSERT_TRUE(folders);
  EXPECT_EQ(Names(*folders), (std::vector<std::string>{"Photos"}));

  auto videos = List("/", FolderQuery{.file_type = "video"});
  ASSERT_TRUE(videos);
  EXPECT_EQ(Names(*videos), (std::vector<std::string>{"big.mp4"}));

  auto none = List("/", FolderQuery{.search = "zzz"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files.empty());
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*none)), R"({"files":[]})");
}

TEST_F(ListingTest, UnicodeSearchFoldsCase) {
  const std::string root = PutTree({FileNode("ÄRGER.txt"), FileNode("other.txt")});
  PutManifest(U("a2000000-0000-4000-8000-000000000002"), 8, {Drive(kDriveA, "successful", root)});
  auto page = svc_->GetFolder(ctx_, Id("/"), FolderQuery{.search = "ärger"}, kTask,
                              U("a2000000-0000-4000-8000-000000000002"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(Names(*page), (std::vector<std::string>{"ÄRGER.txt"}));
}

TEST_F(ListingTest, ListingAFileFailsAsNotAFolder) {
  auto page = List("/notes.txt");
  ASSERT_THAT(page, ErrorIs(kErrItemNotFound));
  EXPECT_EQ(page.error().message(), "xqsbackup: item not found: \"/notes.txt\" is a file, not a folder");
  EXPECT_THAT(svc_->GetFolder(ctx_, "%%%", {}, kTask, kSnap), ErrorIs(kErrInvalidItemID));
  EXPECT_THAT(svc_->GetFolder(ctx_, Id("/"), {}, kTask, U("a9000000-0000-4000-8000-000000000009")),
              ErrorIs(kErrSnapshotNotFound));
}

class PagingTest : public testing::BrowseFixture {
 protected:
  // 3 folders and 8 files, some sharing size and times.
  void SetUp() override {
    BrowseFixture::SetUp();
    std::vector<TreeNode> nodes;
    for (int i = 0; i < 3; ++i) nodes.push_back(DirNode(fmt::format("dir{}", i), ""));
    for (int i = 0; i < 8; ++i) nodes.push_back(Timed(FileNode(fmt::format("f{}.txt", i), i % 3), 1700000000 + i % 2, 0));
    PutManifest(kSnap, 1, {Drive(kDriveA, "successful", PutTree(nodes), 11, 8)});
  }
  std::vector<std::string> PageAll(const std::string& order, int limit, int* pages) {
    std::vector<std::string> seen;
    FolderQuery q{.order_by = order, .limit = limit};
    *pages = 0;
    while (true) {
      auto page = svc_->GetFolder(ctx_, RootID(kDriveA), q, kTask, kSnap);
      EXPECT_TRUE(page) << page.error().message();
      if (!page) return seen;
      ++*pages;
      for (const auto& f : page->files) seen.push_back(f.name);
      if (page->next_token.empty()) return seen;
      EXPECT_EQ(static_cast<int>(page->files.size()), limit);
      q.next_token = page->next_token;
      if (*pages > 20) return seen;
    }
  }
};

TEST_F(PagingTest, EveryRowOnceInOrderForAnyPageSize) {
  for (const std::string order : {"", "name", "size", "modifyTime", "createdTime"}) {
    int one_pages = 0;
    const auto whole = PageAll(order, 100, &one_pages);
    ASSERT_EQ(whole.size(), 11U);
    EXPECT_EQ(one_pages, 1);
    for (int limit = 1; limit <= 11; ++limit) {
      int pages = 0;
      EXPECT_EQ(PageAll(order, limit, &pages), whole) << order << " limit " << limit;
      EXPECT_EQ(pages, (11 + limit - 1) / limit) << order << " limit " << limit;
    }
  }
  int pages = 0;
  const auto def = PageAll("", 4, &pages);
  EXPECT_EQ(std::vector<std::string>(def.begin(), def.begin() + 3), (std::vector<std::string>{"dir0", "dir1", "dir2"}));
}

TEST_F(PagingTest, PageSizeIsBounded) {
  std::vector<TreeNode> nodes;
  for (int i = 0; i < 5001; ++i) nodes.push_back(FileNode(fmt::format("n{:05}", i)));
  const Uuid big = U("a3000000-0000-4000-8000-000000000003");
  PutManifest(big, 2, {Drive(kDriveA, "successful", PutTree(nodes), 5001, 1)});
  struct Case {
    int limit;
    std::size_t rows;
  };
  for (const auto& c : std::vector<Case>{{0, 1000}, {-3, 1000}, {10000, 5000}, {5001, 5000}}) {
    auto page = svc_->GetFolder(ctx_, RootID(kDriveA), FolderQuery{.limit = c.limit}, kTask, big);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->files.size(), c.rows) << c.limit;
    EXPECT_FALSE(page->next_token.empty());
  }
  auto exact = svc_->GetFolder(ctx_, RootID(kDriveA), FolderQuery{.limit = 11}, kTask, kSnap);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->files.size(), 11U);
  EXPECT_EQ(exact->next_token, "");
}

TEST_F(PagingTest, BadTokensAreInvalid) {
  auto first = svc_->GetFolder(ctx_, RootID(kDriveA), FolderQuery{.order_by = "name", .limit = 2}, kTask, kSnap);
  ASSERT_TRUE(first);
  const std::string prefix = "xqsbackup: scope must set exactly one of task/drives/items: ";
  struct Case {
    std::string order, token, message_start;
  };
  const std::vector<Case> cases = {
      {"size", first->next_token, prefix + "nextToken orderBy=\"size\" does not match cursor=\"name\""},
      {"name", std::string(4097, 'A'), prefix + "nextToken: cursor exceeds size cap: len=4097 cap=4096"},
      {"name", "not*base64", prefix + "nextToken: decode cursor base64: "},
      {"name", EncodeRawBase64URL("{not json"), prefix + "nextToken: decode cursor json: "},
  };
  for (const auto& c : cases) {
    auto page = svc_->GetFolder(ctx_, RootID(kDriveA), FolderQuery{.order_by = c.order, .next_token = c.token},
                                kTask, kSnap);
    ASSERT_THAT(page, ErrorIs(kErrInvalidScope)) << c.token;
    EXPECT_THAT(page.error().message(), ::testing::StartsWith(c.message_start));
  }
  // A token's JSON holds its keys in a fixed order.
  EXPECT_THAT(*DecodeRawBase64URL(first->next_token), ::testing::Eq(R"({"o":"name","n":"dir1","d":true,"s":0,"b":0,"m":0,"t":"folder"})"));
}

TEST_F(ListingTest, DetailsOfTheDriveRoot) {
  auto names = std::make_shared<LocalName>();
  names->name = "Family";
  Rebuild({}, names);
  auto info = svc_->GetItem(ctx_, RootID(kDriveA), kTask, kSnap);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "Family");
  EXPECT_EQ(info->size, 166);
  EXPECT_EQ(info->file_count, 6);
  EXPECT_EQ(info->fullpath, "/");
  EXPECT_EQ(info->parent_ids, std::nullopt);
  EXPECT_EQ(info->modify_time, model::Time{std::chrono::seconds(1700000900)});
  EXPECT_EQ(info->birth_time, model::Time{std::chrono::seconds(1500000000)});
  const std::map<std::string, std::int64_t> counts{{"folder", 1}, {"document", 1}, {"others", 3}, {"video", 1}};
  EXPECT_EQ(info->num_types, counts);
  const auto v = boost::json::value_from(*info).as_object();
  EXPECT_TRUE(v.at("parentIds").is_null());
  EXPECT_EQ(v.at("numTypes").as_object().at("folder").as_int64(), 1);

  names->name.reset();  // drive gone locally: the stored name
  info = svc_->GetItem(ctx_, RootID(kDriveA), kTask, kSnap);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "drive-0a");
}

TEST_F(ListingTest, DetailsOfFoldersFilesAndLinks) {
  auto folder = svc_->GetItem(ctx_, Id("/Photos/sub"), kTask, kSnap);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->name, "sub");
  EXPECT_TRUE(folder->is_dir);
  EXPECT_EQ(folder->fullpath, "/Photos/sub");
  EXPECT_EQ(folder->parent_ids, (std::vector<ItemID>{Id("/Photos")}));
  EXPECT_EQ(folder->num_types, std::nullopt);  // empty folder

  auto photos = svc_->GetItem(ctx_, Id("/Photos"), kTask, kSnap);
  ASSERT_TRUE(photos);
  EXPECT_EQ(photos->size, 7);
  EXPECT_EQ(photos->file_count, 2);
  EXPECT_EQ(photos->parent_ids, std::nullopt);
  EXPECT_EQ(photos->modify_time, model::Time{std::chrono::seconds(1700000500)});

  auto file = svc_->GetItem(ctx_, Id("/Photos/Trip.JPG"), kTask, kSnap);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, "image");
  EXPECT_EQ(file->extension, ".JPG");
  EXPECT_EQ(file->item_id, Id("/Photos/Trip.JPG"));
  EXPECT_EQ(file->parent_ids, (std::vector<ItemID>{Id("/Photos")}));
  EXPECT_EQ(file->num_types, std::nullopt);
  EXPECT_FALSE(boost::json::value_from(*file).as_object().contains("numTypes"));

  auto link = svc_->GetItem(ctx_, Id("/link-to-notes"), kTask, kSnap);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_symlink);  // described as itself
  EXPECT_EQ(link->fullpath, "/link-to-notes");
  EXPECT_EQ(link->parent_ids, std::nullopt);

  EXPECT_THAT(svc_->GetItem(ctx_, Id("/missing"), kTask, kSnap), ErrorIs(kErrItemNotFound));
}

TEST_F(ListingTest, HostileTreesAreListedAsStored) {
  // Sizes and counts are shown as stored; a child name that cannot be part of a path
  // fails the listing instead of handing out an id of another item.
  auto liar = FileNode("liar.bin", -5);
  auto huge = DirNode("huge", "");
  huge.item_count = std::numeric_limits<std::int64_t>::max();
  const Uuid snap = U("a4000000-0000-4000-8000-000000000004");
  PutManifest(snap, 3, {Drive(kDriveA, "successful", PutTree({liar, huge}))});
  auto page = svc_->GetFolder(ctx_, RootID(kDriveA), FolderQuery{.order_by = "size"}, kTask, snap);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->files.size(), 2U);
  EXPECT_EQ(page->files[0].name, "liar.bin");
  EXPECT_EQ(page->files[1].file_count, std::numeric_limits<std::int64_t>::max());

  const Uuid bad = U("a5000000-0000-4000-8000-000000000005");
  PutManifest(bad, 4, {Drive(kDriveA, "successful", PutTree({FileNode("ok"), FileNode("..")}))});
  EXPECT_THAT(svc_->GetFolder(ctx_, RootID(kDriveA), {}, kTask, bad), ErrorIs(kErrInvalidPath));
}

}  // namespace
}  // namespace tavix::xqsbackup
