#include "internal/api/listing/listing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <cstdio>
#include <span>
#include <functional>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/utils/file_type.h"
#include "pellix/strconv/base64.h"
#include "pellix/fileio/fd.h"
#include "pellix/testing/temp_dir.h"
#include "internal/api/listing/select_fixture_test.h"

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

// A file name need not be UTF-8, and a client's token is read without the library
// writing anything: a flood of bad tokens costs error answers, not log volume.
TEST(Token, TextsNeedNotBeUTF8AndNothingIsLogged) {
  ::testing::internal::CaptureStderr();
  const std::string raw_name = "caf\xe9 \xff.txt";  // Latin-1, as an old client may have written it
  auto text = EncodeNextToken({.name = raw_name, .order_by = "name\xfe", .limit = 10});
  ASSERT_TRUE(text);
  auto back = DecodeNextToken(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->name, raw_name);
  EXPECT_EQ(back->order_by, "name\xfe");
  // Hand-made bytes: field 1 holding invalid UTF-8; a truncated length; a wrong wire type.
  for (const std::string& bytes : {std::string("\x0a\x02\xc3\x28", 4), std::string("\x0a\x09" "ab", 4),
                                  std::string("\x32\x01\x80\x3a\x01", 5)}) {
    (void)DecodeNextToken(pellix::strconv::EncodeBase64URL(bytes));
  }
  auto cut = DecodeNextToken(pellix::strconv::EncodeBase64URL(std::string("\x0a\x09" "ab", 4)));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(pellix::Is(cut.error(), kInvalidToken));
  auto odd = DecodeNextToken(pellix::strconv::EncodeBase64URL(std::string("\x0a\x02\xc3\x28", 4)));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, std::string("\xc3\x28", 2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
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
    // A page that large has its statuses read by several threads: each entry still
    // carries its own.
    for (const auto& c : whole->children) {
      EXPECT_EQ(c.info.is_dir ? -1 : c.info.size, sizes[c.info.name]) << c.info.name;
    }
  }
}

// Work cut into parts covers every index once, in parts of consecutive indexes, also
// when more callers at once want helpers than the shared pool has.
TEST(ForEachPart, CoversEveryIndexOnceUnderContention) {
  for (std::size_t n : {0u, 1u, 95u, 192u, 1000u, 5001u}) {
    std::vector<std::atomic<int>> seen(n);
    std::vector<std::atomic<int>> parts(PartsOf(n));
    ForEachPart(n, [&](std::size_t part, std::size_t begin, std::size_t end) {
      ASSERT_LT(part, parts.size());
      ASSERT_LE(end, n);
      parts[part].fetch_add(1);
      for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << n << " at " << i;
    for (std::size_t p = 0; p < parts.size(); ++p) EXPECT_EQ(parts[p].load(), n == 0 ? 0 : 1) << n << " part " << p;
  }
  constexpr std::size_t kCallers = 24, kN = 2000;
  std::vector<std::vector<std::atomic<int>>> seen(kCallers);
  for (auto& s : seen) s = std::vector<std::atomic<int>>(kN);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      ForEachPart(kN, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) seen[c][i].fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t c = 0; c < kCallers; ++c) {
    for (std::size_t i = 0; i < kN; ++i) ASSERT_EQ(seen[c][i].load(), 1) << "caller " << c << " at " << i;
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


// What a page's entries read as, one line each: the text a render writes, and what a
// page chosen in turn is checked against.
void RenderLine(std::string& out, const Child& c) {
  out += c.info.name;
  out += c.info.is_dir ? "/" : "";
  out += ':' + std::to_string(c.info.size) + ':' + std::to_string(c.info.inode) + ':' + c.type + ';';
}

// A page read and written part by part on several threads is the page read in turn:
// the same entries in the same order, each with its own status, its text written once
// in order, for page sizes around the parts' bounds and with entries that vanish
// between the folder's read and their status (first or last of a part, a run longer
// than a part, all of them).
TEST_F(SelectTest, PagesWrittenInPartsAreThePagesInTurn) {
  constexpr int kFiles = 1300;
  std::vector<std::string> sorted;
  for (int i = 0; i < kFiles; ++i) {
    // Names out of the folder's order, sizes of their own.
    const std::string name = "p" + std::to_string((i * 7919) % kFiles) + (i % 5 == 0 ? ".jpg" : ".txt");
    std::ofstream(data_ / name) << std::string(static_cast<std::size_t>(i % 23), 'x');
    sorted.push_back(name);
  }
  fs::create_directories(data_ / "sub");
  sorted.push_back("sub");
  std::sort(sorted.begin(), sorted.end());
  auto render = [](std::span<const Child> entries, std::string& out) {
    for (const Child& c : entries) RenderLine(out, c);
  };
  auto check = [&](const Page& page, const std::vector<std::string>& want, const std::string& label) {
    ASSERT_TRUE(page.rendered) << label;
    EXPECT_EQ(Names(page.children), want) << label;
    std::string in_turn, written;
    for (const Child& c : page.children) {
      struct ::stat st {};
      ASSERT_EQ(::lstat((data_ / c.info.name).c_str(), &st), 0) << label << " " << c.info.name;
      EXPECT_EQ(c.info.inode, st.st_ino) << label << " " << c.info.name;
      if (!c.info.is_dir) {
        EXPECT_EQ(c.info.size, st.st_size) << label << " " << c.info.name;
      }
      EXPECT_EQ(c.type, c.info.is_dir ? "" : utils::FileNameToFileType(c.info.name)) << label;
      RenderLine(in_turn, c);
    }
    for (const auto& text : page.texts) written += text;
    EXPECT_EQ(written, in_turn) << label;
  };

  const std::size_t sizes[] = {1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 95, 96, 97, 100, 191, 192, 193, 1000, 1023, 1024, 1025, 1301};
  for (std::size_t limit : sizes) {
    for (std::size_t skip : {std::size_t{0}, std::size_t{7}}) {
      if (skip + 1 > sorted.size()) continue;
      const std::string label = "limit " + std::to_string(limit) + " after " + std::to_string(skip);
      std::optional<Child> after;
      if (skip > 0) after = CursorOf({.name = sorted[skip - 1], .order_by = "name"});
      auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/",
                                 {.order_by = "name", .after = after, .limit = static_cast<std::int64_t>(limit),
                                  .render = render});
      ASSERT_TRUE(page) << label << ": " << page.error().message();
      const std::size_t end = std::min(sorted.size(), skip + limit);
      check(*page, std::vector<std::string>(sorted.begin() + static_cast<std::ptrdiff_t>(skip), sorted.begin() + static_cast<std::ptrdiff_t>(end)), label);
      EXPECT_EQ(page->more, end < sorted.size()) << label;
    }
  }

  // Entries removed after the folder was read (by the filter, as it sees them) are
  // skipped where they stood; the rest keep their order and texts.
  struct Vanish {
    std::string label;
    std::size_t limit;
    std::function<bool(std::size_t at)> gone;  // by place in the page
  } vanish[] = {
      {"first and last of each part of 16", 1000, [](std::size_t at) { return at % 16 == 0 || at % 16 == 15; }},
      {"a run longer than a part", 300, [](std::size_t at) { return at >= 40 && at < 75; }},
      {"the page's first and last", 193, [](std::size_t at) { return at == 0 || at == 192; }},
      {"every one", 100, [](std::size_t) { return true; }},
  };
  for (const auto& v : vanish) {
    // Each case removes from what is left of the folder.
    std::vector<std::string> page_names(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(std::min(v.limit, sorted.size())));
    std::set<std::string> doomed;
    for (std::size_t at = 0; at < page_names.size(); ++at) {
      if (v.gone(at) && page_names[at] != "sub") doomed.insert(page_names[at]);
    }
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/",
                               {.order_by = "name",
                                .filter = [&](const Child& c) {
                                  if (doomed.contains(c.info.name)) fs::remove(data_ / c.info.name);
                                  return true;
                                },
                                .limit = static_cast<std::int64_t>(v.limit),
                                .render = render});
    ASSERT_TRUE(page) << v.label << ": " << page.error().message();
    std::vector<std::string> want;
    for (const auto& n : page_names) {
      if (!doomed.contains(n)) want.push_back(n);
    }
    check(*page, want, v.label);
    // Entries remain after the page: a page whose entries all vanished still goes on.
    EXPECT_EQ(page->more, v.limit < sorted.size()) << v.label;
    std::erase_if(sorted, [&](const std::string& n) { return doomed.contains(n); });
  }
}

// A throw while a part of a page is read or written (an owner's lookup, memory running
// out) fails the page: it is never answered with that part's entries missing or cut.
TEST_F(SelectTest, AThrowInAPartFailsThePage) {
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%04d", i);
    std::ofstream(data_ / name) << "x";
  }
  ASSERT_GT(PartsOf(kFiles), 8u) << "the page is written in parts";
  for (const char* bad : {"e0000", "e0500", "e0999"}) {
    SCOPED_TRACE(bad);
    auto render = [&](std::span<const Child> entries, std::string& out) {
      for (const Child& c : entries) {
        out += c.info.name;  // a part of the entry, then its owner's lookup throws
        if (c.info.name == bad) throw std::runtime_error("owner lookup failed");
        out += ';';
      }
    };
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/",
                               {.order_by = "name", .limit = kFiles, .render = render});
    ASSERT_FALSE(page) << "answered with " << page->children.size() << " entries";
    EXPECT_EQ(pellix::KindOf(page.error()), pellix::Kind::kInternal);
    EXPECT_NE(page.error().message().find("owner lookup failed"), std::string::npos) << page.error().message();
  }
}

// Snapshots are found only under their own user and key while the folder keeps its
// status, and make room by dropping the least recently used: the user's own first, then
// anyone's, and whatever was unused too long.
TEST(SnapshotCache, BoundsStalenessAndExpiry) {
  auto clock = std::chrono::system_clock::now();
  SnapshotLimits limits{.total_bytes = 10000, .user_bytes = 4000, .user_snapshots = 2,
                        .idle = std::chrono::seconds(60), .now = [&] { return clock; }};
  Snapshots snaps(limits);
  auto folder = [](std::uint64_t ino, std::size_t bytes) {
    auto f = std::make_shared<Snapshots::Folder>();
    f->stamp = {.dev = 1, .ino = ino, .mtime_ns = 1, .ctime_ns = 1};
    f->entries = {{.name = "a"}};
    f->bytes = bytes;
    return f;
  };
  const Snapshots::Stamp s1{.dev = 1, .ino = 1, .mtime_ns = 1, .ctime_ns = 1};
  const Snapshots::Stamp s2{.dev = 1, .ino = 2, .mtime_ns = 1, .ctime_ns = 1};
  const Snapshots::Stamp s3{.dev = 1, .ino = 3, .mtime_ns = 1, .ctime_ns = 1};
  snaps.Keep("ann", "k1", folder(1, 1000));
  EXPECT_NE(snaps.Find("ann", "k1", s1), nullptr);
  EXPECT_EQ(snaps.Find("bob", "k1", s1), nullptr) << "another user's walk";
  EXPECT_EQ(snaps.Find("ann", "k2", s1), nullptr);

  // A folder that changed since is dropped at once.
  Snapshots::Stamp moved = s1;
  moved.mtime_ns = 2;
  EXPECT_EQ(snaps.Find("ann", "k1", moved), nullptr);
  EXPECT_EQ(snaps.Find("ann", "k1", s1), nullptr);
  EXPECT_EQ(snaps.stats().kept, 0U);

  // Two per user: the third drops the user's least recently used.
  snaps.Keep("ann", "k1", folder(1, 1000));
  snaps.Keep("ann", "k2", folder(2, 1000));
  EXPECT_NE(snaps.Find("ann", "k1", s1), nullptr);
  snaps.Keep("ann", "k3", folder(3, 1000));
  EXPECT_NE(snaps.Find("ann", "k1", s1), nullptr);
  EXPECT_EQ(snaps.Find("ann", "k2", s2), nullptr);
  EXPECT_NE(snaps.Find("ann", "k3", s3), nullptr);

  // Bytes per user, and a folder larger than one user may hold is never kept.
  snaps.Keep("bob", "b1", folder(1, 3000));
  snaps.Keep("bob", "b2", folder(2, 3000));
  EXPECT_EQ(snaps.Find("bob", "b1", s1), nullptr);
  EXPECT_NE(snaps.Find("bob", "b2", s2), nullptr);
  snaps.Keep("bob", "huge", folder(3, 4001));
  EXPECT_EQ(snaps.Find("bob", "huge", s3), nullptr);
  EXPECT_NE(snaps.Find("bob", "b2", s2), nullptr) << "a refused folder drops nothing else";

  // In all: another user's least recently used make room.
  snaps.Keep("cy", "c1", folder(1, 3500));
  snaps.Keep("dee", "d1", folder(1, 3500));
  EXPECT_LE(snaps.stats().bytes, limits.total_bytes);
  EXPECT_NE(snaps.Find("dee", "d1", s1), nullptr);

  // Unused for the idle time: gone.
  clock += std::chrono::seconds(61);
  EXPECT_EQ(snaps.Find("dee", "d1", s1), nullptr);
  EXPECT_EQ(snaps.stats().kept, 0U);
  EXPECT_EQ(snaps.stats().bytes, 0U);

  // A folder changed within the settling time is never kept: another change in the same
  // tick of the file system's clock would not move its times.
  auto fresh = folder(1, 10);
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.time_since_epoch()).count();
  fresh->stamp.ctime_ns = now_ns;
  snaps.Keep("ann", "fresh", fresh);
  EXPECT_EQ(snaps.Find("ann", "fresh", fresh->stamp), nullptr);
}


// A cursor walk while entries are made and removed between its pages: every entry that
// stays is listed exactly once, in order; one removed before the walk reaches it never
// shows; one made after the cursor shows once, one made before it never. The same with
// snapshots (kept, stale, too large for the user) and without.
TEST_F(SelectTest, CursorWalkWhileTheFolderChanges) {
  struct Case {
    std::string name;
    bool snapshots;
    std::size_t user_bytes;
    std::string order;
    bool settle_between;  // let the folder settle so that snapshots are kept again
  } cases[] = {
      {"without snapshots", false, 0, "name", false},
      {"snapshots", true, std::size_t{32} << 20, "name", true},
      {"snapshots, busy folder", true, std::size_t{32} << 20, "name", false},
      {"snapshots, type order", true, std::size_t{32} << 20, "type desc, name", true},
      {"folder larger than a user may keep", true, 1000, "name", true},
  };
  const auto settle = std::chrono::milliseconds(30);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string folder = "/walk" + std::to_string(&k - cases);
    const fs::path dir = data_ / folder.substr(1);
    fs::create_directories(dir);
    // Even numbers at first; odd ones are made while walking. Every fifth is a ".jpg" so
    // that a type order has ties.
    auto make = [&](int i) { std::ofstream(dir / (Num(i) + (i % 5 == 0 ? ".jpg" : ".txt"))) << i; };
    auto file_of = [&](int i) { return Num(i) + (i % 5 == 0 ? ".jpg" : ".txt"); };
    std::set<std::string> present;
    for (int i = 0; i < 2000; i += 2) {
      make(i);
      present.insert(file_of(i));
    }
    fs::create_directories(dir / "zsub");
    present.insert("zsub");
    AwaitSettled(dir, settle);

    Snapshots snaps({.user_bytes = k.user_bytes, .settle = settle});
    const Compare cmp = ParseOrder(k.order);
    std::vector<Child> seen;
    std::set<std::string> removed_unseen, made_ahead, made_behind;
    std::string token;
    int pages = 0;
    for (; pages < 1000; ++pages) {
      auto cursor = ReadCursor(token, k.order, pages == 0 ? 40 : 0);
      ASSERT_TRUE(cursor);
      SelectOptions opts{.order_by = k.order, .after = cursor->after, .limit = cursor->limit};
      if (k.snapshots) {
        opts.snapshots = &snaps;
        opts.user = "ann";
      }
      auto page = SelectChildren(pellix::Context::Background(), drive_, {}, folder, opts);
      ASSERT_TRUE(page) << page.error().message();
      ASSERT_LE(page->children.size(), 40U);
      seen.insert(seen.end(), page->children.begin(), page->children.end());
      if (!page->more) break;
      ASSERT_TRUE(page->last);
      const Child& last = *page->last;
      token = *EncodeNextToken(TokenAfter(last, k.order, static_cast<std::int32_t>(cursor->limit)));
      if (pages % 3 == 2) {
        // Between pages: one entry ahead goes, one is made ahead and one behind.
        std::vector<std::string> ahead, behind;
        for (const auto& n : present) {
          Child c;
          c.info.name = n;
          c.info.is_dir = n == "zsub";
          if (!c.info.is_dir) c.type = utils::FileNameToFileType(n);
          (cmp(last, c) < 0 ? ahead : behind).push_back(n);
        }
        if (ahead.size() > 3) {
          const std::string gone = ahead[ahead.size() / 2];
          if (gone != "zsub" && !made_ahead.contains(gone)) {
            fs::remove(dir / gone);
            present.erase(gone);
            removed_unseen.insert(gone);
          }
        }
        const int odd = 2 * pages + 1;
        const int near_end = 1999 - 2 * pages;
        for (int i : {odd, near_end}) {
          if (present.contains(file_of(i))) continue;
          make(i);
          present.insert(file_of(i));
          Child c;
          c.info.name = file_of(i);
          c.type = utils::FileNameToFileType(c.info.name);
          (cmp(last, c) < 0 ? made_ahead : made_behind).insert(file_of(i));
        }
        if (k.settle_between) AwaitSettled(dir, settle);
      }
    }
    ASSERT_LT(pages, 1000);
    std::set<std::string> got;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(got.insert(seen[i].info.name).second) << "twice: " << seen[i].info.name;
      if (i > 0) {
        EXPECT_LT(cmp(seen[i - 1], seen[i]), 0) << seen[i - 1].info.name << " before " << seen[i].info.name;
      }
    }
    for (const auto& n : removed_unseen) EXPECT_FALSE(got.contains(n)) << "removed before reached: " << n;
    for (const auto& n : made_behind) EXPECT_FALSE(got.contains(n)) << "made behind the cursor: " << n;
    for (const auto& n : made_ahead) EXPECT_TRUE(got.contains(n)) << "made ahead of the cursor: " << n;
    std::set<std::string> want;
    for (const auto& n : present) {
      if (!made_behind.contains(n)) want.insert(n);
    }
    EXPECT_EQ(got, want);
    EXPECT_FALSE(made_ahead.empty());
    EXPECT_FALSE(removed_unseen.empty());
    // Entries listed from a snapshot carry their full status.
    for (const auto& c : seen) {
      if (!c.info.is_dir) {
        EXPECT_GT(c.info.size, 0) << c.info.name;
        EXPECT_NE(c.info.inode, 0U) << c.info.name;
      }
    }
    const auto stats = snaps.stats();
    if (k.snapshots && k.settle_between && k.user_bytes > 1000) {
      EXPECT_GT(stats.hits, static_cast<std::size_t>(pages) / 2) << "most pages come from the snapshot";
      EXPECT_LT(stats.reads, static_cast<std::size_t>(pages) / 2);
    } else if (!k.snapshots || k.user_bytes <= 1000) {
      EXPECT_EQ(stats.hits, 0U);
      EXPECT_EQ(stats.kept, 0U);
    }
  }
}

// A first page listed again comes from the folder kept by the listing before, while the
// folder's times stand still: an entry made or removed since shows at once, an entry
// changed in place shows its new status, and a filter the folder's times do not follow
// (one on access rights) reads the folder every time.
TEST_F(SelectTest, FirstPagesAgainFromAKeptFolder) {
  const auto settle = std::chrono::milliseconds(30);
  const fs::path dir = data_ / "again";
  fs::create_directories(dir);
  for (int i = 0; i < 10; ++i) std::ofstream(dir / (Num(i) + ".txt")) << "x";
  AwaitSettled(dir, settle);
  Snapshots snaps({.settle = settle});
  auto list = [&](Filter filter = {}, bool on_names = false, std::string filter_key = {}) {
    SelectOptions opts{.order_by = "name", .filter = std::move(filter), .limit = 100, .snapshots = &snaps, .user = "ann",
                       .filter_key = std::move(filter_key), .filter_on_names = on_names};
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/again", opts);
    EXPECT_TRUE(page) << page.error().message();
    std::map<std::string, std::int64_t> sizes;
    if (page) {
      EXPECT_FALSE(page->more);
      for (const auto& c : page->children) sizes[c.info.name] = c.info.size;
    }
    return sizes;
  };
  auto names_of = [](const std::map<std::string, std::int64_t>& sizes) {
    std::vector<std::string> out;
    for (const auto& [n, size] : sizes) out.push_back(n);
    return out;
  };
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(Num(i) + ".txt");

  EXPECT_EQ(names_of(list()), want);
  EXPECT_EQ(snaps.stats().hits, 0U);
  EXPECT_EQ(names_of(list()), want);
  EXPECT_EQ(snaps.stats().hits, 1U) << "the second listing comes from the kept folder";

  // Changed in place: the kept names serve, the status is read anew.
  std::ofstream(dir / (Num(3) + ".txt"), std::ios::app) << "yyyy";
  auto sizes = list();
  EXPECT_EQ(sizes[Num(3) + ".txt"], 5);
  EXPECT_EQ(snaps.stats().hits, 2U);

  // Made and removed: the folder's times moved, so it is read again.
  std::ofstream(dir / (Num(42) + ".txt")) << "new";
  fs::remove(dir / (Num(0) + ".txt"));
  want.erase(want.begin());
  want.push_back(Num(42) + ".txt");
  EXPECT_EQ(names_of(list()), want);
  // Removed and made again as a folder under the same name.
  fs::remove(dir / (Num(5) + ".txt"));
  fs::create_directory(dir / (Num(5) + ".txt"));
  sizes = list();
  EXPECT_EQ(names_of(sizes), want);
  AwaitSettled(dir, settle);
  const std::size_t reads = snaps.stats().reads;
  (void)list();
  const std::size_t hits = snaps.stats().hits;
  EXPECT_EQ(names_of(list()), want);
  EXPECT_EQ(snaps.stats().hits, hits + 1) << "kept again once the folder settled";
  EXPECT_EQ(snaps.stats().reads, reads + 1);

  // A filter on names and types is kept under its own text; one on rights never serves
  // from what was kept.
  Filter folders_only = TypesFilter("folder");
  EXPECT_EQ(names_of(list(folders_only, true, "folder")), std::vector<std::string>{Num(5) + ".txt"});
  EXPECT_EQ(names_of(list(folders_only, true, "folder")), std::vector<std::string>{Num(5) + ".txt"});
  EXPECT_EQ(snaps.stats().hits, hits + 2);
  bool hide = false;
  Filter rights = [&](const Child& c) { return !(hide && c.info.name == Num(7) + ".txt"); };
  EXPECT_EQ(list(rights, false, "|acl").count(Num(7) + ".txt"), 1U);
  hide = true;  // the rights changed; the folder did not
  EXPECT_EQ(list(rights, false, "|acl").count(Num(7) + ".txt"), 0U);
  EXPECT_EQ(snaps.stats().hits, hits + 2);
}

// A page whose chosen entries all vanish between the folder's read and their statuses is
// short or empty but goes on while entries remain after it: the walk resumes after the
// last entry it had chosen and lists every entry that stays exactly once. At the
// folder's end it stops.
TEST_F(SelectTest, AWalkGoesOnPastAPageWhoseEntriesVanished) {
  struct Case {
    std::string name;
    bool snapshots;
    std::string order;
    int first_gone, last_gone;  // removed while the third page's read sees them
  } cases[] = {
      {"the whole page", false, "name", 20, 29},
      {"the whole page, snapshots", true, "name", 20, 29},
      {"the whole page, type order", true, "type desc,name", 20, 29},
      {"all but the page's first", false, "name", 21, 29},
      {"the page and the next", false, "name", 20, 39},
      {"the folder's last page", false, "name", 90, 99},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string folder = "/gone" + std::to_string(&k - cases);
    const fs::path dir = data_ / folder.substr(1);
    fs::create_directories(dir);
    std::set<std::string> want;
    for (int i = 0; i < 100; ++i) {
      std::ofstream(dir / (Num(i) + ".txt")) << i;
      if (i < k.first_gone || i > k.last_gone) want.insert(Num(i) + ".txt");
    }
    AwaitSettled(dir, std::chrono::milliseconds(30));
    Snapshots snaps({.settle = std::chrono::milliseconds(30)});
    std::vector<std::string> seen;
    std::string token;
    int pages = 0, empty_pages = 0;
    for (; pages < 100; ++pages) {
      auto cursor = ReadCursor(token, k.order, pages == 0 ? 10 : 0);
      ASSERT_TRUE(cursor);
      if (pages == k.first_gone / 10) {
        // The folder moves, so that a kept snapshot is not trusted and this page reads it.
        std::ofstream(dir / "moved") << "x";
        fs::remove(dir / "moved");
      }
      SelectOptions opts{.order_by = k.order,
                         .filter = [&, page = pages](const Child& c) {
                           if (page != (k.first_gone / 10)) return true;
                           const int n = std::stoi(c.info.name.substr(1, 5));
                           if (n >= k.first_gone && n <= k.last_gone) fs::remove(dir / c.info.name);
                           return true;
                         },
                         .after = cursor->after,
                         .limit = cursor->limit};
      if (k.snapshots) {
        opts.snapshots = &snaps;
        opts.user = "ann";
        opts.filter_key = "gone";
      }
      auto page = SelectChildren(pellix::Context::Background(), drive_, {}, folder, opts);
      ASSERT_TRUE(page) << page.error().message();
      if (page->children.empty()) ++empty_pages;
      for (const auto& c : page->children) seen.push_back(c.info.name);
      if (!page->more) break;
      ASSERT_TRUE(page->last) << "a page that goes on names where";
      if (!page->children.empty()) {
        EXPECT_EQ(page->last->info.name, page->children.back().info.name);
      }
      token = *EncodeNextToken(TokenAfter(*page->last, k.order, static_cast<std::int32_t>(cursor->limit)));
    }
    ASSERT_LT(pages, 100);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "an entry listed twice";
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), want);
    EXPECT_EQ(empty_pages, k.first_gone % 10 == 0 ? 1 : 0);
  }
}



}  // namespace
}  // namespace tavix::listing
