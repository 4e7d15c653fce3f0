#include "internal/api/listing/listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/utils/file_type.h"
#include "pellix/strconv/base64.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::listing {
namespace {

namespace fs = std::filesystem;
using drives::FileTime;

Child File(std::string name, std::int64_t size = 0, bool dir = false) {
  Child c;
  c.info.name = std::move(name);
  c.info.size = size;
  c.info.is_dir = dir;
  return c;
}

std::vector<std::string> Names(const std::vector<Child>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.info.name);
  return out;
}

std::vector<std::string> Sorted(std::vector<Child> cs, std::string_view order) {
  auto cmp = ParseOrder(order);
  std::sort(cs.begin(), cs.end(), [&](const Child& a, const Child& b) { return cmp(a, b) < 0; });
  return Names(cs);
}

TEST(Order, KeysDirectionsAndTieBreak) {
  std::vector<Child> cs = {File("b", 5), File("a", 5), File("c", 9), File("D", 1, true), File("e", 0, true)};
  struct Case {
    std::string order;
    std::vector<std::string> want;
  } cases[] = {
      {"name", {"D", "a", "b", "c", "e"}},  // bytes: upper case first
      {"", {"D", "a", "b", "c", "e"}},
      {"size desc,name", {"c", "a", "b", "D", "e"}},
      {" size  DESC , name ", {"c", "a", "b", "D", "e"}},
      {"size desc,name desc", {"c", "b", "a", "D", "e"}},
      {"size desc", {"c", "a", "b", "D", "e"}},  // ties by name ascending whatever the direction
      {"isDir desc", {"D", "e", "a", "b", "c"}},
      {"isDir", {"a", "b", "c", "D", "e"}},
      {"color,size", {"e", "D", "a", "b", "c"}},  // unknown key skipped
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(cs, c.order), c.want) << c.order;
  std::vector<std::string> unknown;
  (void)ParseOrder("color desc, size,,shade", &unknown);
  EXPECT_EQ(unknown, (std::vector<std::string>{"color", "shade"}));
}

TEST(Order, PhotoOrderRanksFoldersPhotosThenTheRest) {
  auto photo = [](std::string name, int secs) {
    Child c = File(std::move(name), 100);
    c.photo_create_time = FileTime(std::chrono::seconds(secs));
    return c;
  };
  std::vector<Child> cs = {File("z.txt", 1), photo("old.jpg", 10), File("dir", 0, true), photo("new.jpg", 20),
                           File("a.txt", 50)};
  EXPECT_EQ(Sorted(cs, "photoCreateTime desc,size"),
            (std::vector<std::string>{"dir", "new.jpg", "old.jpg", "a.txt", "z.txt"}));
  EXPECT_EQ(Sorted(cs, "size desc, photoCreateTime"),
            (std::vector<std::string>{"dir", "old.jpg", "new.jpg", "a.txt", "z.txt"}));
}

TEST(Order, WhichOrdersNeedAttributes) {
  struct Case {
    std::string order;
    bool needs;
  } cases[] = {{"name", false},      {"", false},         {"type desc,isDir", false}, {"photoCreateTime", false},
               {"size", true},       {"name,size", true}, {"color", true},            {"modifyTime desc", true}};
  for (const auto& c : cases) EXPECT_EQ(OrderNeedsAttributes(c.order), c.needs) << c.order;
}

TEST(Types, FilterTable) {
  Child dir = File("photos", 0, true), image = File("a.JPG"), unknown = File("a.qqq"), doc = File("a.pdf");
  for (Child* c : {&image, &unknown, &doc}) c->type = utils::FileNameToFileType(c->info.name);
  EXPECT_EQ(image.type, "image");
  EXPECT_EQ(unknown.type, "");
  struct Case {
    std::string types;
    std::vector<bool> keep;  // dir, image, unknown, doc
  } cases[] = {
      {"folder", {true, false, false, false}},
      {"image,others", {false, true, true, false}},
      {"pdf", {false, false, false, true}},
      {"", {false, false, false, false}},
      {"image, pdf", {false, true, false, false}},  // items are not trimmed
  };
  for (const auto& c : cases) {
    Filter f = TypesFilter(c.types);
    EXPECT_EQ((std::vector<bool>{f(dir), f(image), f(unknown), f(doc)}), c.keep) << c.types;
  }
}

TEST(Token, RoundTripAndRefusals) {
  NextToken t{.name = "Ärger, 100%.txt", .is_dir = false, .birth_time_micro = -5, .modify_time_micro = 1700000000123456,
              .size = 1 << 30, .order_by = "size desc,name", .limit = 100, .photo_create_time_micro = 42};
  auto text = EncodeNextToken(t);
  ASSERT_TRUE(text);
  auto back = DecodeNextToken(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, t.name);
  EXPECT_EQ(back->birth_time_micro, -5);
  EXPECT_EQ(back->modify_time_micro, t.modify_time_micro);
  EXPECT_EQ(back->size, t.size);
  EXPECT_EQ(back->order_by, t.order_by);
  EXPECT_EQ(back->limit, 100);
  Child c = CursorOf(*back);
  EXPECT_EQ(c.info.mtime, FileTime(std::chrono::microseconds(1700000000123456)));
  EXPECT_EQ(c.type, "document");
  ASSERT_TRUE(c.photo_create_time);

  std::string unpadded = *text;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  std::string plus = *text;
  plus[0] = '+';
  struct Case {
    std::string text;
    const pellix::Sentinel* want;
  } cases[] = {
      {*text + "A", &kInvalidTokenEncoding}, {plus, &kInvalidTokenEncoding},
      {"not a token", &kInvalidTokenEncoding}, {pellix::strconv::EncodeBase64URL("\xff\xff\xff"), &kInvalidToken},
  };
  if (unpadded != *text) {
    EXPECT_TRUE(pellix::Is(DecodeNextToken(unpadded).error(), kInvalidTokenEncoding));
  }
  for (const auto& k : cases) {
    auto got = DecodeNextToken(k.text);
    ASSERT_FALSE(got) << k.text;
    EXPECT_TRUE(pellix::Is(got.error(), *k.want)) << k.text << ": " << got.error().message();
  }
}

TEST(Cursor, OrderMustMatchAndLimitDefaults) {
  auto token = EncodeNextToken({.name = "m", .order_by = "name", .limit = 25});
  ASSERT_TRUE(token);
  auto same = ReadCursor(*token, "name", 0);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->limit, 25);
  ASSERT_TRUE(same->after);
  EXPECT_EQ(same->after->info.name, "m");
  EXPECT_EQ(ReadCursor(*token, "name", 7)->limit, 7);
  auto other = ReadCursor(*token, "size desc,name", 0);
  ASSERT_FALSE(other);
  EXPECT_TRUE(pellix::Is(other.error(), kOrderMismatch));
  auto none = ReadCursor("", "size", 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->after);
}

TEST(TopKSelector, KeepsTheFirstAfterTheCursor) {
  TopK top(ParseOrder("name"), File("c"), 2);
  for (const char* n : {"e", "a", "d", "c", "f", "b"}) top.Offer(File(n));
  EXPECT_TRUE(top.Overflowed());
  EXPECT_EQ(Names(top.Drain()), (std::vector<std::string>{"d", "e"}));
  TopK all(ParseOrder("name"), std::nullopt, 5);
  for (const char* n : {"b", "a"}) all.Offer(File(n));
  EXPECT_FALSE(all.Overflowed());
  EXPECT_EQ(Names(all.Drain()), (std::vector<std::string>{"a", "b"}));
}

// A shared drive under a temporary host root.
class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(host_.path().string());
    data_ = drive_.OSPath({}, "/");
    fs::create_directories(data_);
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Follows the tokens from the first page to the last.
  std::vector<Child> Walk(const std::string& path, const std::string& order, std::int64_t limit, int* pages) {
    std::vector<Child> all;
    std::string token;
    *pages = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      auto cursor = ReadCursor(token, order, guard == 0 ? limit : 0);
      EXPECT_TRUE(cursor);
      if (!cursor) break;
      auto page = SelectChildren(pellix::Context::Background(), drive_, {}, path,
                                 {.order_by = order, .after = cursor->after, .limit = cursor->limit});
      EXPECT_TRUE(page) << (page ? "" : page.error().message());
      if (!page) break;
      ++*pages;
      EXPECT_LE(page->children.size(), static_cast<std::size_t>(limit));
      all.insert(all.end(), page->children.begin(), page->children.end());
      if (!page->more) break;
      auto next = EncodeNextToken(TokenAfter(page->children.back(), order, static_cast<std::int32_t>(cursor->limit)));
      EXPECT_TRUE(next);
      token = *next;
    }
    return all;
  }

  pellix::testing::TempDir host_{"listing"};
  drives::Drive drive_{.id = "d1", .type = std::string(drives::kDriveTypeShared), .name = "Team", .volume_uuid = "pool-1"};
  fs::path data_;
};

// A folder of `files` files of a few sizes, a subfolder and links (inside, outside, to a
// folder); their sizes by name, the folder's size as -1.
std::map<std::string, std::int64_t> Fill(const fs::path& dir, int files) {
  fs::create_directories(dir);
  std::map<std::string, std::int64_t> sizes;
  for (int i = 0; i < files; ++i) {
    std::string name = "f" + std::to_string((i * 7919) % files);
    std::int64_t size = i % 37;
    std::ofstream(dir / name) << std::string(static_cast<std::size_t>(size), 'x');
    sizes[name] = size;
  }
  fs::create_directories(dir / "sub");
  sizes["sub"] = -1;
  fs::create_symlink("f1", dir / "link");
  fs::create_symlink("/etc", dir / "outside");
  fs::create_directory_symlink("sub", dir / "dirlink");
  return sizes;
}

// Following the tokens gives every entry once, in order, links never. An order on
// attributes reads every entry's status on each page (pages x entries), so its folder is
// smaller.
TEST_F(SelectTest, PagingVisitsEveryEntryOnceInOrder) {
  struct Case {
    std::string order;
    int files;
  } cases[] = {{"name", 10000}, {"size desc,name", 2000}};
  for (const auto& k : cases) {
    const std::string folder = "/" + std::to_string(&k - cases);
    auto sizes = Fill(data_ / folder.substr(1), k.files);
    int pages = 0;
    auto all = Walk(folder, k.order, 100, &pages);
    EXPECT_EQ(pages, (k.files + 1 + 99) / 100) << k.order;
    std::set<std::string> seen;
    for (const auto& c : all) {
      EXPECT_TRUE(seen.insert(c.info.name).second) << k.order << " twice: " << c.info.name;
      EXPECT_FALSE(c.info.is_symlink) << c.info.name;
    }
    EXPECT_EQ(seen.size(), sizes.size()) << k.order;
    EXPECT_FALSE(seen.contains("link") || seen.contains("outside") || seen.contains("dirlink")) << k.order;
    auto cmp = ParseOrder(k.order);
    for (std::size_t i = 1; i < all.size(); ++i) {
      EXPECT_LT(cmp(all[i - 1], all[i]), 0) << k.order << " at " << i;
    }
    for (const auto& c : all) {
      if (!c.info.is_dir) {
        EXPECT_EQ(c.info.size, sizes[c.info.name]) << c.info.name;
      }
    }
    // Without a bound, one page and no more.
    auto whole = SelectChildren(pellix::Context::Background(), drive_, {}, folder, {.order_by = k.order});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->children.size(), sizes.size());
    EXPECT_FALSE(whole->more);
  }
}

TEST_F(SelectTest, FiltersFailuresAndCancellation) {
  std::ofstream(data_ / "a.jpg") << "x";
  std::ofstream(data_ / "b.txt") << "x";
  fs::create_directories(data_ / "dir");
  auto images = SelectChildren(pellix::Context::Background(), drive_, {}, "/",
                               {.filter = TypesFilter("image,folder")});
  ASSERT_TRUE(images);
  EXPECT_EQ(Names(images->children), (std::vector<std::string>{"a.jpg", "dir"}));
  EXPECT_EQ(images->children[0].type, "image");

  auto file = SelectChildren(pellix::Context::Background(), drive_, {}, "/b.txt", {});
  ASSERT_FALSE(file);
  EXPECT_TRUE(pellix::Is(file.error(), kNotDirectory));
  auto missing = SelectChildren(pellix::Context::Background(), drive_, {}, "/nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(pellix::KindOf(missing.error()), pellix::Kind::kNotFound);
  fs::create_directory_symlink("/etc", data_ / "planted");
  auto planted = SelectChildren(pellix::Context::Background(), drive_, {}, "/planted", {});
  EXPECT_FALSE(planted);

  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  auto stopped = SelectChildren(ctx, drive_, {}, "/", {});
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace tavix::listing
