#include "internal/api/listing/listing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <cstdio>
#include <span>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

class KeptStatusesTest : public SelectTest {
 protected:
  // Sizes by name of one unbounded listing of `path` in name order.
  std::map<std::string, std::int64_t> List(const std::string& path, Statuses& statuses) {
    SelectOptions opts{.order_by = "name", .statuses = &statuses};
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, path, opts);
    EXPECT_TRUE(page) << page.error().message();
    std::map<std::string, std::int64_t> sizes;
    if (page) {
      for (const auto& c : page->children) sizes[c.info.name] = c.info.is_dir ? -1 : c.info.size;
    }
    return sizes;
  }
  // The same as the file system tells now.
  static std::map<std::string, std::int64_t> Truth(const fs::path& dir) {
    std::map<std::string, std::int64_t> sizes;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_symlink()) continue;
      sizes[e.path().filename().string()] = e.is_directory() ? -1 : static_cast<std::int64_t>(e.file_size());
    }
    return sizes;
  }
};

// A folder listed again is answered from the kept statuses; every kind of change made
// between two listings shows in the second, as the file system has it.
TEST_F(KeptStatusesTest, ChangesShowInTheNextListing) {
  const fs::path dir = data_ / "kept";
  fs::create_directories(dir);
  for (int i = 0; i < 8; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << std::string(static_cast<std::size_t>(i), 'x');
  fs::create_directories(dir / "sub");
  fs::create_directories(data_ / "elsewhere");
  fs::create_hard_link(dir / "f7", data_ / "elsewhere" / "f7");
  Statuses statuses;
  EXPECT_EQ(List("/kept", statuses), Truth(dir));
  EXPECT_EQ(statuses.stats().hits, 0U);
  EXPECT_EQ(List("/kept", statuses), Truth(dir));
  // Files with one name are kept; the subfolder and the file with two names never are.
  EXPECT_EQ(statuses.stats().hits, 7U);

  struct Change {
    std::string what;
    std::function<void()> make;
  } changes[] = {
      {"appended", [&] { std::ofstream(dir / "f1", std::ios::app) << "more"; }},
      {"truncated", [&] { fs::resize_file(dir / "f2", 0); }},
      {"grown by its other name", [&] { std::ofstream(data_ / "elsewhere" / "f7", std::ios::app) << "yy"; }},
      {"replaced by a rename", [&] {
         std::ofstream(data_ / "elsewhere" / "new") << std::string(40, 'n');
         fs::rename(data_ / "elsewhere" / "new", dir / "f3");
       }},
      {"removed and made again", [&] {
         fs::remove(dir / "f4");
         std::ofstream(dir / "f4") << std::string(11, 'z');
       }},
      {"made", [&] { std::ofstream(dir / "g") << "abc"; }},
      {"removed", [&] { fs::remove(dir / "f5"); }},
      {"made a folder", [&] {
         fs::remove(dir / "f6");
         fs::create_directory(dir / "f6");
       }},
      {"written inside the subfolder", [&] { std::ofstream(dir / "sub" / "inner") << "q"; }},
  };
  for (const auto& c : changes) {
    c.make();
    EXPECT_EQ(List("/kept", statuses), Truth(dir)) << c.what;
    EXPECT_EQ(List("/kept", statuses), Truth(dir)) << c.what << ", listed again";
  }
  EXPECT_GT(statuses.stats().hits, 7U);
}

// A change made before a listing starts shows in it while other threads list the same
// folder at the same time (and so read the kernel's reports of that change themselves).
TEST_F(KeptStatusesTest, AChangeShowsInTheNextListingWhileOthersListAtOnce) {
  const fs::path dir = data_ / "busy";
  fs::create_directories(dir);
  for (int i = 0; i < 8; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << "x";
  Statuses statuses;
  std::atomic<bool> stop{false};
  std::vector<std::thread> listers;
  for (int t = 0; t < 3; ++t) {
    listers.emplace_back([&] {
      while (!stop.load()) (void)List("/busy", statuses);
    });
  }
  for (int round = 0; round < 300; ++round) {
    std::ofstream(dir / ("f" + std::to_string(round % 8)), std::ios::app) << "y";
    const auto listed = List("/busy", statuses);
    const auto truth = Truth(dir);
    if (listed != truth) {
      ADD_FAILURE() << "round " << round << ": a listing missed the change made before it";
      break;
    }
  }
  stop.store(true);
  for (auto& t : listers) t.join();
  EXPECT_GT(statuses.stats().hits, 0U);
}

// A status read before a change that is reported before it is kept is never kept, and
// one kept is not used past its expiry.
TEST(KeptStatuses, ChangesRacingAReadAndExpiry) {
  pellix::testing::TempDir tmp{"statuses"};
  const fs::path dir = tmp.path();
  std::ofstream(dir / "a") << "1";
  pellix::fileio::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct ::stat self {};
  ASSERT_EQ(::fstat(fd.get(), &self), 0);
  auto now = std::chrono::steady_clock::time_point{};
  Statuses statuses({.expiry = std::chrono::milliseconds(1000), .now = [&] { return now; }});
  auto status_of = [&](const std::string& name) {
    auto got = drives::StatEntryAt(fd.get(), name);
    EXPECT_TRUE(got);
    return got ? *got : drives::FileInfo{};
  };
  auto find = [&](const std::string& name) -> std::optional<std::int64_t> {
    auto ticket = statuses.Watch(fd.get(), self);
    EXPECT_TRUE(ticket);
    if (!ticket) return std::nullopt;
    std::vector<std::optional<drives::FileInfo>> out;
    const std::string* names[] = {&name};
    statuses.Find(*ticket, names, out);
    if (!out[0]) return std::nullopt;
    return out[0]->size;
  };

  auto ticket = statuses.Watch(fd.get(), self);
  ASSERT_TRUE(ticket);
  drives::FileInfo old = status_of("a");
  std::ofstream(dir / "a", std::ios::app) << "22";  // changed after the read, before it is kept
  const drives::FileInfo* infos[] = {&old};
  statuses.Keep(*ticket, infos);
  EXPECT_EQ(find("a"), std::nullopt);

  ticket = statuses.Watch(fd.get(), self);
  ASSERT_TRUE(ticket);
  drives::FileInfo fresh = status_of("a");
  infos[0] = &fresh;
  statuses.Keep(*ticket, infos);
  EXPECT_EQ(find("a"), 3);
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(find("a"), 3);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(find("a"), std::nullopt) << "expired";
}

// Folders past the bound are no longer watched; entries past theirs make room from the
// folder used longest ago.
TEST(KeptStatuses, BoundedInFoldersAndEntries) {
  pellix::testing::TempDir tmp{"statuses"};
  Statuses statuses({.folders = 2, .entries = 3});
  std::vector<pellix::fileio::UniqueFd> fds;
  std::vector<struct ::stat> selves;
  std::vector<drives::FileInfo> infos;
  for (int i = 0; i < 3; ++i) {
    const fs::path dir = tmp.path() / ("d" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "a") << "1";
    std::ofstream(dir / "b") << "1";
    fds.emplace_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fds.back());
    selves.emplace_back();
    ASSERT_EQ(::fstat(fds.back().get(), &selves.back()), 0);
  }
  auto keep = [&](int i) {
    auto ticket = statuses.Watch(fds[i].get(), selves[i]);
    ASSERT_TRUE(ticket);
    auto a = drives::StatEntryAt(fds[i].get(), "a");
    auto b = drives::StatEntryAt(fds[i].get(), "b");
    ASSERT_TRUE(a && b);
    const drives::FileInfo* both[] = {&*a, &*b};
    statuses.Keep(*ticket, both);
  };
  keep(0);
  EXPECT_EQ(statuses.stats().entries, 2U);
  keep(1);
  EXPECT_EQ(statuses.stats().entries, 2U) << "the first folder's made room";
  EXPECT_EQ(statuses.stats().folders, 2U);
  keep(2);
  EXPECT_EQ(statuses.stats().folders, 2U);
  EXPECT_LE(statuses.stats().entries, 3U);

  Statuses small({.folder_entries = 1});
  auto ticket = small.Watch(fds[0].get(), selves[0]);
  ASSERT_TRUE(ticket);
  auto a = drives::StatEntryAt(fds[0].get(), "a");
  auto b = drives::StatEntryAt(fds[0].get(), "b");
  ASSERT_TRUE(a && b);
  const drives::FileInfo* both[] = {&*a, &*b};
  small.Keep(*ticket, both);
  EXPECT_EQ(small.stats().entries, 1U) << "one folder keeps no more than its share";
}


// The texts of a page's parts, joined.
std::string TextOf(const Page& page) {
  std::string all;
  for (const auto& t : page.texts) all += t;
  return all;
}

// "name=size;" of the entries Num(from) to Num(to - 1) of `dir`, as the file system has them.
std::string NameSizes(const fs::path& dir, int from, int to) {
  std::string all;
  for (int i = from; i < to; ++i) all += Num(i) + "=" + std::to_string(fs::file_size(dir / Num(i))) + ";";
  return all;
}

// A folder `name` of `n` files Num(0) to Num(n - 1) of a few sizes (its entries made),
// for a walk.
fs::path WalkFiles(const fs::path& data, const std::string& name, int n) {
  const fs::path dir = data / name;
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir / Num(i)) << std::string(static_cast<std::size_t>(i % 7), 'x');
  return dir;
}

// A walk's next page read ahead is answered from the statuses read, as the file system
// has them: a change made after the read ahead shows in the page.
TEST_F(KeptStatusesTest, ReadAheadServesTheNextPage) {
  const auto settle = std::chrono::milliseconds(30);
  const fs::path dir = WalkFiles(data_, "walk", 300);
  AwaitSettled(dir, settle);
  Snapshots snaps({.settle = settle});
  Statuses statuses;
  auto folder = drives::Folder::Open(drive_, {}, "/walk");
  ASSERT_TRUE(folder);
  std::optional<Child> after;
  auto next = [&] {
    SelectOptions opts{.order_by = "name", .after = after, .limit = 100, .snapshots = &snaps, .user = "ann",
                       .statuses = &statuses, .folder = &*folder};
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/walk", opts);
    EXPECT_TRUE(page) << page.error().message();
    if (page && page->last) after = page->last;
    return page ? std::move(*page) : Page{};
  };
  auto sizes_match = [&](const Page& page) {
    for (const auto& c : page.children) {
      EXPECT_EQ(c.info.size, static_cast<std::int64_t>(fs::file_size(dir / c.info.name))) << c.info.name;
    }
  };
  Page first = next();
  ASSERT_EQ(first.children.size(), 100U);
  ASSERT_EQ(first.ahead.size(), 100U);
  EXPECT_EQ(first.ahead.front(), Num(100));
  EXPECT_EQ(first.ahead.back(), Num(199));
  ReadAhead(*folder, statuses, first.ahead.Copy());
  const std::size_t hits = statuses.stats().hits;
  Page second = next();
  EXPECT_EQ(statuses.stats().hits, hits + 100) << "the page read ahead is found kept";
  sizes_match(second);

  ReadAhead(*folder, statuses, second.ahead.Copy());
  std::ofstream(dir / Num(250), std::ios::app) << "grown";
  Page third = next();
  sizes_match(third);
  EXPECT_FALSE(third.more);
  EXPECT_TRUE(third.ahead.empty());
}

// A walk's next page read ahead with its text is answered with that text, once, only to
// the listing it was written for, and only while nothing changed: an entry that may not
// be trusted, a change after the read ahead or an expired read leaves its part to be
// read and written again. Every page shows the entries as the file system has them.
TEST_F(KeptStatusesTest, ReadAheadWritesTheNextPagesText) {
  const auto settle = std::chrono::milliseconds(30);
  const fs::path dir = WalkFiles(data_, "walkt", 400);
  fs::create_directories(data_ / "elsewhere");
  fs::create_hard_link(dir / Num(350), data_ / "elsewhere" / "second-name");
  AwaitSettled(dir, settle);
  Snapshots snaps({.settle = settle});
  auto now = std::chrono::steady_clock::now();
  Statuses statuses({.expiry = std::chrono::milliseconds(1000), .now = [&] { return now; }});
  auto folder = drives::Folder::Open(drive_, {}, "/walkt");
  ASSERT_TRUE(folder);
  std::atomic<std::size_t> written{0};
  auto render = [&](std::span<const Child> entries, std::string& out) {
    written += entries.size();
    for (const auto& c : entries) out += c.info.name + "=" + std::to_string(c.info.size) + ";";
  };
  auto list = [&](const std::optional<Child>& after, const std::string& key) {
    SelectOptions opts{.order_by = "name", .after = after, .limit = 100, .render = render, .render_key = key,
                       .snapshots = &snaps, .user = "ann", .statuses = &statuses, .folder = &*folder};
    written = 0;
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/walkt", opts);
    EXPECT_TRUE(page) << page.error().message();
    return page ? std::move(*page) : Page{};
  };
  auto text_of = TextOf;
  auto truth = [&](int from, int to) { return NameSizes(dir, from, to); };

  const Page first = list(std::nullopt, "ann");
  ASSERT_EQ(first.ahead.size(), 100U);
  ReadAhead(*folder, statuses, first.ahead.Copy(), render, "ann");
  const Page second = list(first.last, "ann");
  EXPECT_EQ(written, 0U) << "the page was written ahead";
  EXPECT_EQ(text_of(second), truth(100, 200));

  // Taken once: the same page asked again is read and written again.
  const Page again = list(first.last, "ann");
  EXPECT_EQ(written, 100U);
  EXPECT_EQ(text_of(again), truth(100, 200));

  // Another kind of listing uses the statuses read ahead, not the text.
  ReadAhead(*folder, statuses, first.ahead.Copy(), render, "ann");
  const std::size_t hits = statuses.stats().hits;
  const Page other = list(first.last, "bob");
  EXPECT_EQ(written, 100U);
  EXPECT_EQ(statuses.stats().hits, hits + 100) << "the statuses read ahead are used";
  EXPECT_EQ(text_of(other), truth(100, 200));

  // A change after the read ahead shows.
  ReadAhead(*folder, statuses, second.ahead.Copy(), render, "ann");
  std::ofstream(dir / Num(250), std::ios::app) << "grown";
  const Page third = list(second.last, "ann");
  EXPECT_EQ(written, 100U);
  EXPECT_EQ(text_of(third), truth(200, 300));

  // A file with a second name is never trusted: its part alone is read and written.
  ReadAhead(*folder, statuses, third.ahead.Copy(), render, "ann");
  const Page fourth = list(third.last, "ann");
  EXPECT_GT(written, 0U);
  EXPECT_LT(written, 100U);
  EXPECT_EQ(text_of(fourth), truth(300, 400));
  EXPECT_FALSE(fourth.more);

  // What was read ahead is not used past the expiry.
  ReadAhead(*folder, statuses, first.ahead.Copy(), render, "ann");
  now += std::chrono::milliseconds(1000);
  const Page late = list(first.last, "ann");
  EXPECT_EQ(written, 100U);
  EXPECT_EQ(text_of(late), truth(100, 200));
}

// A walk's next pages read in the background answer it as the file system has them:
// each page is taken whole once it is read (its listing waits for it rather than reading
// it again), and a change made after it was read shows in its page.
TEST_F(KeptStatusesTest, PagesReadInTheBackgroundServeTheWalk) {
  const auto settle = std::chrono::milliseconds(30);
  const fs::path dir = WalkFiles(data_, "walkb", 500);
  AwaitSettled(dir, settle);
  Snapshots snaps({.settle = settle});
  // Waits that hold on a slow machine: the test asks whether the page is taken, not how fast.
  Statuses statuses({.expiry = std::chrono::minutes(2), .ahead_wait = std::chrono::minutes(2)});
  auto opened = drives::Folder::Open(drive_, {}, "/walkb");
  ASSERT_TRUE(opened);
  auto folder = std::make_shared<const drives::Folder>(std::move(*opened));
  auto write = [](std::span<const Child> entries, std::string& out) {
    for (const auto& c : entries) out += c.info.name + "=" + std::to_string(c.info.size) + ";";
  };
  std::atomic<std::size_t> written{0};  // by the listings themselves
  auto render = [&](std::span<const Child> entries, std::string& out) {
    written += entries.size();
    write(entries, out);
  };
  auto list = [&](const std::optional<Child>& after) {
    SelectOptions opts{.order_by = "name", .after = after, .limit = 50, .render = render, .render_key = "ann",
                       .snapshots = &snaps, .user = "ann", .statuses = &statuses, .folder = folder.get(),
                       .ahead_pages = 3};
    written = 0;
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/walkb", opts);
    EXPECT_TRUE(page) << page.error().message();
    return page ? std::move(*page) : Page{};
  };
  auto text_of = TextOf;
  auto truth = [&](int from, int to) { return NameSizes(dir, from, to); };

  Page page = list(std::nullopt);
  EXPECT_EQ(text_of(page), truth(0, 50));
  ASSERT_EQ(page.ahead.size(), 150U) << "three pages ahead";
  EXPECT_EQ(page.ahead.front(), Num(50));
  EXPECT_EQ(page.ahead.back(), Num(199));
  for (int from = 50; from < 500; from += 50) {
    statuses.ReadAheadLater(folder, page.ahead, 50, write, "ann");
    if (from == 250) std::ofstream(dir / Num(260), std::ios::app) << "grown";
    const Page next = list(page.last);
    EXPECT_EQ(text_of(next), truth(from, from + 50)) << "the page from " << from;
    // The page after a change is read again; every other one was read ahead.
    if (from != 250) {
      EXPECT_EQ(written, 0U) << "the page from " << from << " was read ahead";
    }
    EXPECT_LE(next.ahead.size(), 150U);
    page = next;
  }
  EXPECT_FALSE(page.more);
  EXPECT_TRUE(page.ahead.empty());
}

// A walk of the folder `path` of `drive` in pages of `limit`, `ahead_pages` of them read
// ahead, counting the entries written by the readers (`ahead`) and by the last listing
// itself (`written`).
struct CountedWalk {
  CountedWalk(const drives::Drive& drive, const std::string& path, std::chrono::milliseconds settle, int limit,
              std::size_t ahead_pages)
      : drive(drive), path(path), snaps({.settle = settle}), limit(limit), ahead_pages(ahead_pages) {
    auto opened = drives::Folder::Open(drive, {}, path);
    EXPECT_TRUE(opened);
    if (opened) folder = std::make_shared<const drives::Folder>(std::move(*opened));
  }
  static void Write(std::span<const Child> entries, std::string& out) {
    for (const auto& e : entries) out += e.info.name + "=" + std::to_string(e.info.size) + ";";
  }
  // The readers' writer.
  Render Readers() {
    return [this](std::span<const Child> entries, std::string& out) {
      ahead += entries.size();
      Write(entries, out);
    };
  }
  Page List(const std::optional<Child>& after) {
    auto render = [this](std::span<const Child> entries, std::string& out) {
      written += entries.size();
      Write(entries, out);
    };
    SelectOptions opts{.order_by = "name", .after = after, .limit = limit, .render = render, .render_key = "ann",
                       .snapshots = &snaps, .user = "ann", .statuses = &statuses, .folder = folder.get(),
                       .ahead_pages = ahead_pages};
    written = 0;
    auto page = SelectChildren(pellix::Context::Background(), drive, {}, path, opts);
    EXPECT_TRUE(page) << page.error().message();
    return page ? std::move(*page) : Page{};
  }

  const drives::Drive& drive;
  const std::string path;
  // Declared before the statuses, whose readers count into them until they stop.
  std::atomic<std::size_t> ahead{0};
  std::atomic<std::size_t> written{0};
  Snapshots snaps;
  // Waits that hold on a slow machine: the test asks whether a page is taken, not how fast.
  Statuses statuses{{.expiry = std::chrono::minutes(2), .ahead_wait = std::chrono::minutes(2)}};
  std::shared_ptr<const drives::Folder> folder;
  const int limit;
  const std::size_t ahead_pages;
};

// A walk of many small pages read ahead, the next ones asked for after each page, finds
// every page after the first read ahead, and each read once: whether the folder's sorted
// names are kept between its pages or read anew for each (a folder changed too lately to
// be kept).
TEST_F(KeptStatusesTest, SmallPagesReadAheadServeTheWalkOnce) {
  const auto settle = std::chrono::milliseconds(30);
  const fs::path dir = WalkFiles(data_, "walks", 400);
  AwaitSettled(dir, settle);
  struct Case {
    const char* what;
    std::chrono::milliseconds settle;
  };
  for (const Case& c : {Case{"kept", settle}, Case{"read anew", std::chrono::hours(24)}}) {
    CountedWalk walk(drive_, "/walks", c.settle, 20, 8);
    ASSERT_TRUE(walk.folder);
    Page page = walk.List(std::nullopt);
    ASSERT_EQ(page.ahead.size(), 160U) << c.what;
    for (int from = 20; from < 400; from += 20) {
      walk.statuses.ReadAheadLater(walk.folder, page.ahead, 20, walk.Readers(), "ann", page.ticket);
      Page next = walk.List(page.last);
      EXPECT_EQ(TextOf(next), NameSizes(dir, from, from + 20)) << c.what << ", the page from " << from;
      EXPECT_EQ(walk.written, 0U) << c.what << ", the page from " << from << " was read ahead";
      page = std::move(next);
    }
    EXPECT_FALSE(page.more) << c.what;
    walk.statuses.StopReadingAhead();
    EXPECT_EQ(walk.ahead, 380U) << c.what << ": every page after the first read ahead once";
  }
}

// A walk of large pages, each read ahead by all the readers at once part by part, finds
// every page after the first read ahead and each read once, as the file system has it:
// whether the folder's sorted names are kept between its pages or read anew for each. A
// change to a file of a page being read ahead shows in that page (the listing reads it
// itself); with the readers stopped, every page is read by its listing.
TEST_F(KeptStatusesTest, LargePagesReadAheadByAllReadersServeTheWalk) {
  const auto settle = std::chrono::milliseconds(30);
  constexpr int kFiles = 1500, kPage = 300;
  const fs::path dir = WalkFiles(data_, "walkl", kFiles);
  AwaitSettled(dir, settle);
  struct Case {
    const char* what;
    std::chrono::milliseconds settle;
    int changed_at;  // the page whose file changes once the page before it is listed; -1: none
    bool stopped;    // the readers stopped before the walk
  };
  const Case cases[] = {
      {"kept", settle, -1, false},
      {"read anew", std::chrono::hours(24), -1, false},
      {"a change", settle, 900, false},
      {"readers stopped", settle, -1, true},
  };
  for (const Case& c : cases) {
    CountedWalk walk(drive_, "/walkl", c.settle, kPage, 2);
    ASSERT_TRUE(walk.folder);
    if (c.stopped) walk.statuses.StopReadingAhead();
    Page page = walk.List(std::nullopt);
    ASSERT_EQ(page.ahead.size(), 600U) << c.what << ": two pages ahead";
    for (int from = kPage; from < kFiles; from += kPage) {
      walk.statuses.ReadAheadLater(walk.folder, page.ahead, kPage, walk.Readers(), "ann", page.ticket);
      if (from == c.changed_at) std::ofstream(dir / Num(from + 7), std::ios::app) << "grown";
      Page next = walk.List(page.last);
      EXPECT_EQ(TextOf(next), NameSizes(dir, from, from + kPage)) << c.what << ", the page from " << from;
      if (c.stopped || from == c.changed_at) {
        EXPECT_EQ(walk.written, static_cast<std::size_t>(kPage)) << c.what << ", the page from " << from << " read again";
      } else if (c.changed_at < 0) {
        EXPECT_EQ(walk.written, 0U) << c.what << ", the page from " << from << " was read ahead";
      }
      page = std::move(next);
    }
    EXPECT_FALSE(page.more) << c.what;
    walk.statuses.StopReadingAhead();
    if (c.stopped) {
      EXPECT_EQ(walk.ahead, 0U) << c.what;
    } else if (c.changed_at < 0) {
      EXPECT_EQ(walk.ahead, static_cast<std::size_t>(kFiles - kPage))
          << c.what << ": every page after the first read ahead once";
    }
  }
}

// The next pages read ahead as of the ticket of the page they follow show a change made
// after that page was listed, however soon after.
TEST_F(KeptStatusesTest, ReadAheadAsOfThePagesTicketShowsLaterChanges) {
  const auto settle = std::chrono::milliseconds(30);
  const fs::path dir = WalkFiles(data_, "walkk", 300);
  AwaitSettled(dir, settle);
  Snapshots snaps({.settle = settle});
  Statuses statuses;
  auto opened = drives::Folder::Open(drive_, {}, "/walkk");
  ASSERT_TRUE(opened);
  const auto folder = std::make_shared<const drives::Folder>(std::move(*opened));
  auto render = [](std::span<const Child> entries, std::string& out) {
    for (const auto& c : entries) out += c.info.name + "=" + std::to_string(c.info.size) + ";";
  };
  auto list = [&](const std::optional<Child>& after) {
    SelectOptions opts{.order_by = "name", .after = after, .limit = 100, .render = render, .render_key = "ann",
                       .snapshots = &snaps, .user = "ann", .statuses = &statuses, .folder = folder.get()};
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/walkk", opts);
    EXPECT_TRUE(page) << page.error().message();
    return page ? std::move(*page) : Page{};
  };
  const Page first = list(std::nullopt);
  ASSERT_TRUE(first.ticket);
  ASSERT_FALSE(first.ahead.empty());
  std::ofstream(dir / Num(150), std::ios::app) << "grown after the first page";
  statuses.ReadAheadLater(folder, first.ahead, 100, render, "ann", first.ticket);
  const Page second = list(first.last);
  EXPECT_EQ(TextOf(second), NameSizes(dir, 100, 200));
  statuses.ReadAheadLater(folder, second.ahead, 100, render, "ann", second.ticket);
  std::ofstream(dir / Num(250), std::ios::app) << "grown while read ahead";
  const Page third = list(second.last);
  EXPECT_EQ(TextOf(third), NameSizes(dir, 200, 300));
  statuses.StopReadingAhead();
}

// With the listed folder held between listings, whose watches' check also looks at the
// kept statuses' reports, a change made by another thread just before a listing shows in
// it: plain listings (statuses kept) and small first pages (kept written), while other
// threads list the same folder at once.
TEST_F(KeptStatusesTest, AChangeByAnotherThreadShowsInTheNextListingOfAHeldFolder) {
  const fs::path dir = data_ / "held";
  fs::create_directories(dir);
  for (int i = 0; i < 8; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << "x";
  auto cache = std::make_shared<drives::RootCache>(
      [] { return pellix::database::ChangeState{.live = true, .epoch = 1, .changes = 0}; },
      drives::RootCacheOptions{.max_age = std::chrono::hours(1)});
  drives::SetRootCache(cache);
  struct Unset {
    ~Unset() { drives::SetRootCache(nullptr); }
  } unset;
  auto names = std::make_shared<int>(1);
  auto render = [](std::span<const Child> entries, std::string& out) {
    for (const auto& c : entries) out += c.info.name + "=" + std::to_string(c.info.is_dir ? -1 : c.info.size) + ";";
  };
  auto truth = [&] {
    std::string all;
    for (const auto& [name, size] : Truth(dir)) all += name + "=" + std::to_string(size) + ";";
    return all;
  };
  struct Kind {
    std::string what;
    bool written;
  } kinds[] = {{"statuses kept", false}, {"a written first page", true}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    Statuses statuses;
    auto list = [&]() -> std::string {
      SelectOptions opts{.order_by = "name", .statuses = &statuses};
      if (kind.written) {
        opts.limit = 20;
        opts.render = render;
        opts.render_key = "k";
        opts.render_state = names;
      }
      auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/held", opts);
      EXPECT_TRUE(page) << page.error().message();
      if (!page) return {};
      if (kind.written) return TextOf(*page);
      std::string all;
      for (const auto& c : page->children) all += c.info.name + "=" + std::to_string(c.info.is_dir ? -1 : c.info.size) + ";";
      return all;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> listers;
    for (int t = 0; t < 2; ++t) {
      listers.emplace_back([&] {
        while (!stop.load()) (void)list();
      });
    }
    // The writer changes a file and says so; the listing begins once the change is made.
    std::mutex mu;
    std::condition_variable cv;
    int asked = 0, made = 0;
    std::thread writer([&] {
      for (int round = 0;; ++round) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return asked > made || asked < 0; });
        if (asked < 0) return;
        std::ofstream(dir / ("f" + std::to_string(round % 8)), std::ios::app) << "y";
        made = asked;
        cv.notify_all();
      }
    });
    for (int round = 1; round <= 300; ++round) {
      {
        std::unique_lock lock(mu);
        asked = round;
        cv.notify_all();
        cv.wait(lock, [&] { return made == round; });
      }
      const auto listed = list();
      if (listed != truth()) {
        ADD_FAILURE() << "round " << round << ": a listing missed the change made before it";
        break;
      }
    }
    {
      std::lock_guard lock(mu);
      asked = -1;
      cv.notify_all();
    }
    writer.join();
    stop.store(true);
    for (auto& t : listers) t.join();
    EXPECT_GT(statuses.stats().hits, 0U);
    EXPECT_GE(cache->Folders(), 1U) << "the folder is held, its check the one looked at";
  }
}

// A small first page of a watched folder, written once, answers the listings that ask for
// it again with its text, while nothing changes: every change made by another path
// between two listings shows in the next one (a second name given elsewhere within the
// expiry, as with kept statuses), and the page is written anew only for
// another kind of listing, other owners' names, past the expiry, with a subfolder in it,
// for a later page of a walk, or when it is larger than a kept page may be.
TEST_F(KeptStatusesTest, WrittenFirstPagesAnswerAgainUntilAChange) {
  const fs::path dir = data_ / "small";
  fs::create_directories(dir);
  for (int i = 0; i < 10; ++i) std::ofstream(dir / Num(i)) << std::string(static_cast<std::size_t>(i), 'x');
  fs::create_directories(data_ / "elsewhere");
  auto now = std::chrono::steady_clock::now();
  Statuses statuses({.expiry = std::chrono::milliseconds(1000), .written_entries = 20, .now = [&] { return now; }});
  std::atomic<std::size_t> written{0};
  auto render = [&](std::span<const Child> entries, std::string& out) {
    written += entries.size();
    for (const auto& c : entries) {
      const auto ctime = std::chrono::duration_cast<std::chrono::microseconds>(c.info.ctime.time_since_epoch());
      out += c.info.name + "=" + std::to_string(c.info.size) + "/" + std::to_string(c.info.links) + "/" +
             std::to_string(ctime.count()) + ";";
    }
  };
  auto names = std::make_shared<int>(1);
  struct Ask {
    std::string path = "/small";
    std::string key = "ann";
    std::shared_ptr<const void> state;
    std::optional<Child> after;
    std::int64_t limit = 0;
  };
  auto list = [&](Ask a) {
    SelectOptions opts{.order_by = "name", .after = a.after, .limit = a.limit, .render = render, .render_key = a.key,
                       .statuses = &statuses, .render_state = a.state ? a.state : names};
    written = 0;
    auto page = SelectChildren(pellix::Context::Background(), drive_, {}, a.path, opts);
    EXPECT_TRUE(page) << page.error().message();
    return page ? TextOf(*page) : std::string();
  };
  // The same facts as the file system has them now, in name order.
  auto truth = [&](const fs::path& d) {
    std::string all;
    std::set<std::string> sorted;
    for (const auto& e : fs::directory_iterator(d)) sorted.insert(e.path().filename().string());
    for (const auto& n : sorted) {
      struct ::stat st {};
      EXPECT_EQ(::lstat((d / n).c_str(), &st), 0);
      const std::int64_t ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000 + st.st_ctim.tv_nsec / 1000;
      all += n + "=" + std::to_string(st.st_size) + "/" + std::to_string(st.st_nlink) + "/" +
             std::to_string(ctime) + ";";
    }
    return all;
  };

  EXPECT_EQ(list({}), truth(dir));
  EXPECT_EQ(written, 10U);
  EXPECT_EQ(list({}), truth(dir));
  EXPECT_EQ(written, 0U) << "the page written before answers";
  EXPECT_EQ(statuses.stats().written_hits, 1U);
  EXPECT_EQ(statuses.stats().written, 1U);

  struct Change {
    std::string what;
    std::function<void()> make;
  } changes[] = {
      {"appended", [&] { std::ofstream(dir / Num(1), std::ios::app) << "more"; }},
      {"truncated", [&] { fs::resize_file(dir / Num(2), 0); }},
      {"its mode changed", [&] { fs::permissions(dir / Num(3), fs::perms::owner_read); }},
      {"an attribute set", [&] { (void)::setxattr((dir / Num(7)).c_str(), "user.probe", "v", 1, 0); }},
      {"replaced by a rename", [&] {
         std::ofstream(data_ / "elsewhere" / "new") << std::string(40, 'n');
         fs::rename(data_ / "elsewhere" / "new", dir / Num(5));
       }},
      {"removed and made again", [&] {
         fs::remove(dir / Num(6));
         std::ofstream(dir / Num(6)) << std::string(11, 'z');
       }},
      {"one made", [&] { std::ofstream(dir / Num(10)) << "abc"; }},
      {"one removed", [&] { fs::remove(dir / Num(0)); }},
  };
  for (const auto& c : changes) {
    c.make();
    EXPECT_EQ(list({}), truth(dir)) << c.what;
    EXPECT_EQ(list({}), truth(dir)) << c.what << ", listed again";
  }
  // Once nothing changes, the page is answered as written again.
  (void)list({});
  EXPECT_EQ(list({}), truth(dir));
  EXPECT_EQ(written, 0U);
  // So is a first page of a walk, which lists part of the folder; a change shows in it.
  auto first_three = [&] {
    const std::string all = truth(dir);
    std::size_t end = 0;
    for (int k = 0; k < 3; ++k) end = all.find(';', end) + 1;
    return all.substr(0, end);
  };
  (void)list({.limit = 3});
  EXPECT_EQ(list({.limit = 3}), first_three());
  EXPECT_EQ(written, 0U);
  std::ofstream(dir / "a-first") << "new";
  EXPECT_EQ(list({.limit = 3}), first_three()) << "one made before the page's entries";
  EXPECT_EQ(list({.limit = 3}), first_three());
  EXPECT_EQ(written, 0U);
  fs::remove(dir / "a-first");
  EXPECT_EQ(list({.limit = 3}), first_three()) << "that one removed";

  // A second name given elsewhere is not reported to this folder: it shows within the
  // expiry, as a kept status does. A file with two names is then read for every listing,
  // and the page is kept again once the second name is gone.
  fs::create_hard_link(dir / Num(4), data_ / "elsewhere" / "second");
  now += std::chrono::milliseconds(1000);
  EXPECT_EQ(list({}), truth(dir)) << "given a second name";
  std::ofstream(data_ / "elsewhere" / "second", std::ios::app) << "yy";
  EXPECT_EQ(list({}), truth(dir)) << "grown by its second name";
  EXPECT_EQ(written, 10U);
  fs::remove(data_ / "elsewhere" / "second");
  EXPECT_EQ(list({}), truth(dir)) << "its second name removed";
  EXPECT_EQ(list({}), truth(dir));
  EXPECT_EQ(written, 0U);

  // Another kind of listing, or other owners' names: written anew, then kept beside.
  EXPECT_EQ(list({.key = "bob"}), truth(dir));
  EXPECT_EQ(written, 10U);
  EXPECT_EQ(list({.key = "bob"}), truth(dir));
  EXPECT_EQ(written, 0U);
  EXPECT_EQ(list({.state = std::make_shared<int>(2)}), truth(dir));
  EXPECT_EQ(written, 10U) << "other names are shown";
  // Past the expiry of its oldest status.
  (void)list({});
  now += std::chrono::milliseconds(1000);
  EXPECT_EQ(list({}), truth(dir));
  EXPECT_EQ(written, 10U);

  // A page with a subfolder (whose status changes with what is made inside it) is never
  // kept, nor is a later page of a walk, nor a page larger than a kept page may be.
  fs::create_directories(data_ / "withsub" / "sub");
  for (int i = 0; i < 3; ++i) std::ofstream(data_ / "withsub" / Num(i)) << "x";
  (void)list({.path = "/withsub"});
  std::ofstream(data_ / "withsub" / "sub" / "inner") << "q";
  EXPECT_EQ(list({.path = "/withsub"}), truth(data_ / "withsub"));
  EXPECT_EQ(written, 4U);
  Child after;
  after.info.name = Num(0);
  (void)list({.after = after, .limit = 3});
  // Num(0) was removed above: the three after its place are the folder's first three.
  const std::string all = truth(dir);
  std::size_t third = 0;
  for (int k = 0; k < 3; ++k) third = all.find(';', third) + 1;
  EXPECT_EQ(list({.after = after, .limit = 3}), all.substr(0, third));
  EXPECT_EQ(written, 3U) << "a walk's later page is written each time";
  fs::create_directories(data_ / "large");
  for (int i = 0; i < 25; ++i) std::ofstream(data_ / "large" / Num(i)) << "x";
  (void)list({.path = "/large"});
  EXPECT_EQ(list({.path = "/large"}), truth(data_ / "large"));
  EXPECT_EQ(written, 25U);
}

// The facts an entry's text shows, as the file system has them now: "name size inode
// mtime btime uid dir;" of each name, in order.
std::string Facts(const fs::path& dir, const std::vector<std::string>& names) {
  std::string all;
  for (const auto& name : names) {
    struct statx st {};
    if (::statx(AT_FDCWD, (dir / name).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
      ADD_FAILURE() << "stat " << name;
      continue;
    }
    auto ns = [](const struct statx_timestamp& t) { return std::to_string(t.tv_sec * 1000000000LL + t.tv_nsec); };
    all += name + " " + std::to_string(st.stx_size) + " " + std::to_string(st.stx_ino) + " " + ns(st.stx_mtime) + " " +
           ns(st.stx_btime) + " " + std::to_string(st.stx_uid) + " " + (S_ISDIR(st.stx_mode) ? "d" : "f") + ";";
  }
  return all;
}

// A cursor walk as the folder route drives it (the folder's sorted names kept between
// pages, kept statuses, the next pages read ahead in the background after each answer,
// each page written part by part) answers every page with the entries and facts the file
// system holds when the page is asked for: the first `limit` names after the cursor, in
// name order. Entries made after the cursor show, those made before it do not, removed
// ones are gone, and a file written to shows its new size, whichever page of the walk
// was being read ahead at that moment. In pages of 100 and of 1,000.
TEST_F(KeptStatusesTest, AWalkAnswersWhatTheFileSystemHoldsWhileItChanges) {
  const auto settle = std::chrono::milliseconds(30);
  auto write = [](std::span<const Child> entries, std::string& out) {
    for (const auto& c : entries) {
      auto ns = [](FileTime t) { return std::to_string(t.time_since_epoch().count()); };
      out += c.info.name + " " + std::to_string(c.info.size) + " " + std::to_string(c.info.inode) + " " +
             ns(c.info.mtime) + " " + ns(c.info.btime) + " " + std::to_string(c.info.uid) + " " +
             (c.info.is_dir ? "d" : "f") + ";";
    }
  };
  struct Case {
    int files, limit;
    std::size_t ahead_pages;  // as the route asks for the page size
  };
  for (const Case& c : {Case{2500, 100, 20}, Case{4200, 1000, 2}}) {
    const std::string name = "walkc" + std::to_string(c.limit);
    const fs::path dir = data_ / name;
    fs::create_directories(dir);
    for (int i = 0; i < c.files; ++i) std::ofstream(dir / Num(2 * i)) << std::string(static_cast<std::size_t>(i % 5), 'x');
    fs::create_directories(dir / Num(2 * 7 + 1));  // a folder among the files
    AwaitSettled(dir, settle);
    Snapshots snaps({.settle = settle});
    Statuses statuses(Statuses::Limits{});
    auto opened = drives::Folder::Open(drive_, {}, "/" + name);
    ASSERT_TRUE(opened);
    auto folder = std::make_shared<const drives::Folder>(std::move(*opened));
    auto list = [&](const std::optional<Child>& after) {
      SelectOptions opts{.order_by = "name", .after = after, .limit = c.limit, .render = write, .render_key = "ann",
                         .snapshots = &snaps, .user = "ann", .statuses = &statuses, .folder = folder.get(),
                         .ahead_pages = c.ahead_pages};
      auto page = SelectChildren(pellix::Context::Background(), drive_, {}, "/" + name, opts);
      EXPECT_TRUE(page) << page.error().message();
      return page ? std::move(*page) : Page{};
    };
    // What the page after `after` holds by the file system.
    auto truth = [&](const std::string& after) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n > after) names.push_back(n);
      }
      std::sort(names.begin(), names.end());
      if (names.size() > static_cast<std::size_t>(c.limit)) names.resize(static_cast<std::size_t>(c.limit));
      return Facts(dir, names);
    };
    std::string last;
    Page page = list(std::nullopt);
    EXPECT_EQ(TextOf(page), truth(""));
    int pages = 1;
    std::size_t seen = page.children.size();
    while (page.more) {
      ASSERT_TRUE(page.last);
      last = page.last->info.name;
      // Between some pages the folder changes: after the cursor, before it, and a file
      // of the next page and of the one after it. Those two pages are read ahead and
      // held before the change; the other pages are read ahead in the background.
      const bool changing = pages == 1 || pages == 2;
      if (changing) {
        const std::vector<std::string> names = page.ahead.Copy();
        const auto n = static_cast<std::size_t>(c.limit);
        for (std::size_t from = 0; from < names.size() && from < 2 * n; from += n) {
          ReadAhead(*folder, statuses, std::span(names).subspan(from, std::min(n, names.size() - from)), write, "ann");
        }
      } else if (!page.ahead.empty()) {
        statuses.ReadAheadLater(folder, page.ahead, static_cast<std::size_t>(c.limit), write, "ann", page.ticket);
      }
      const int at = std::stoi(last.substr(1));
      if (pages == 2) {
        std::ofstream(dir / Num(at + 3)) << "made after the cursor";
        std::ofstream(dir / Num(at - 3)) << "made before the cursor";
        fs::remove(dir / Num(at + 2 * c.limit - 10));
      }
      if (pages == 1) {
        std::ofstream(dir / Num(at + 4), std::ios::app) << "grown";
        std::ofstream(dir / Num(at + 2 * c.limit + 40), std::ios::app) << "grown too";
      }
      Page next = list(page.last);
      EXPECT_EQ(TextOf(next), truth(last)) << "pages of " << c.limit << ", the page after " << last;
      seen += next.children.size();
      page = std::move(next);
      ++pages;
    }
    statuses.StopReadingAhead();
    // Every file once, the one made after the cursor too; the folder among them.
    EXPECT_EQ(seen, static_cast<std::size_t>(c.files) + 1) << "pages of " << c.limit;
    EXPECT_EQ(pages, (c.files + c.limit) / c.limit) << "pages of " << c.limit;
  }
}
}  // namespace
}  // namespace tavix::listing
