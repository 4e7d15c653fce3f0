#include "internal/search/search.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/context.h"
#include "pellix/executor/executor.h"
#include "pellix/fileio/beneath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::search {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

TEST(SearchQueryTest, SearchStringTable) {
  struct Case {
    std::string text;
    std::string name;
    bool is_dir;
    bool want;
  };
  const Case cases[] = {
      // Terms: lower-cased, contained anywhere, any of them.
      {"holiday", "Holiday-2024.JPG", false, true},
      {"holiday", "work.txt", false, false},
      {"beach holiday", "beach.png", false, true},
      {"  Beach  ", "my beach.txt", false, true},
      {"", "anything", true, true},
      // Two blanks make an empty term, which matches every name.
      {"zzz  yyy", "other.txt", false, true},
      // A quoted string is one term, blanks included.
      {"\"summer trip\"", "summer trip.jpg", false, true},
      {"\"summer trip\"", "summer.jpg", false, false},
      // Case.
      {"case:sensitive Trip", "trip.jpg", false, false},
      {"case:sensitive Trip", "Trip.jpg", false, true},
      {"case:insensitive TRIP", "trip.jpg", false, true},
      {"case:sensitive type:JPG a", "a.jpg", false, false},
      {"case:sensitive type:JPG a", "a.JPG", false, true},
      // Type conditions: MIME families and plain extensions, any of them.
      {"type:image", "photo.PNG", false, true},
      {"type:image", "song.mp3", false, false},
      {"type:image", "pictures", true, false},
      {"type:music", "song.mp3", false, true},
      {"type:audio", "song.wav", false, true},
      {"type:video", "clip.mp4", false, true},
      {"type:jpg foo", "foo.jpg", false, true},
      {"type:jpg foo", "bar.jpg", false, false},
      {"type:jpg foo", "foo.png", false, false},
      {"type:pdf type:txt x", "x.txt", false, true},
      {"type:pdf", "pdf", false, false},
      // An empty type leaves "type:" as an ordinary term.
      {Query::Build("", "x"), "type:", false, true},
      {Query::Build("", "x"), "other", false, false},
      {Query::Build("", ""), "a-type:b", false, true},
      {Query::Build("image", "cat"), "cat.gif", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Query::Parse(c.text).Matches(c.name, c.is_dir), c.want) << "'" << c.text << "' vs " << c.name;
  }
  EXPECT_THAT(Query::Parse("\"a b\"").terms, ElementsAre("a b"));
  EXPECT_THAT(Query::Parse("a  b").terms, ElementsAre("a", "", "b"));
  EXPECT_THAT(Query::Parse("type:jpg type:png").types, ElementsAre("jpg", "png"));
  EXPECT_THAT(Query::Parse("type:jpg type:png").terms, IsEmpty());
}

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

Root R(const fs::path& drive, std::string location) { return Root{drive.string(), std::move(location)}; }

struct Drained {
  std::vector<std::string> paths;
  std::vector<std::string> errors;
};

Drained Drain(Stream& s) {
  Drained d;
  for (int i = 0; i < 100000; ++i) {
    auto next = s.Next(pellix::Context::Background());
    if (!next) {
      d.errors.push_back(next.error().message());
      continue;
    }
    if (!*next) break;
    d.paths.push_back((*next)->path);
  }
  return d;
}

// Rendered hits: each block's text, split where each hit's rendering opens with "|".
Drained DrainBlocks(Stream& s, std::size_t* blocks = nullptr) {
  Drained d;
  for (int i = 0; i < 100000; ++i) {
    auto next = s.NextBlock(pellix::Context::Background());
    if (!next) {
      d.errors.push_back(next.error().message());
      continue;
    }
    if (!*next) break;
    if (blocks) ++*blocks;
    const std::string& text = (*next)->text;
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
      EXPECT_EQ(text[at], '|') << text;
      auto end = text.find('|', at + 1);
      d.paths.push_back(text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
      at = end;
      ++n;
    }
    EXPECT_EQ(n, (*next)->hits) << "a block counts the hits it holds";
    EXPECT_LE(n, kHandOver);
  }
  return d;
}

TEST(SearchStreamTest, FindsBelowTheLocationAndNeverFollowsLinks) {
  pellix::testing::TempDir tmp("search");
  const fs::path d1 = tmp / "d1", d2 = tmp / "d2";
  Touch(d1 / "Photos/trip.jpg");
  Touch(d1 / "Photos/2024/Trip-two.jpg");
  Touch(d1 / "Photos/notes.txt");
  Touch(d1 / "Other/trip.jpg");
  Touch(d2 / "trip.jpg");
  fs::create_directory(d1 / "Photos/trips");
  fs::create_directory_symlink(d2, d1 / "Photos/outside");
  fs::create_symlink("trip.jpg", d1 / "Photos/trip-link.jpg");
  fs::create_directory_symlink("Photos", d1 / "Inside");

  for (int concurrency : {1, 4}) {
    auto s = Stream::Start(pellix::Context::Background(), {R(d1, "/Photos")}, Query::Parse("trip").AsFilter(),
                           {.concurrency = concurrency});
    Drained got = Drain(*s);
    EXPECT_THAT(got.errors, IsEmpty());
    EXPECT_THAT(got.paths, UnorderedElementsAre("/Photos/trip.jpg", "/Photos/2024/Trip-two.jpg", "/Photos/trips"))
        << concurrency;
  }
  // A link inside the drive leads to the location; below it links stay unfollowed.
  auto s = Stream::Start(pellix::Context::Background(), {R(d1, "/Inside/2024"), R(d1, "Other")},
                         Query::Parse("type:jpg").AsFilter());
  Drained got = Drain(*s);
  EXPECT_THAT(got.errors, IsEmpty());
  EXPECT_THAT(got.paths, UnorderedElementsAre("/Inside/2024/Trip-two.jpg", "/Other/trip.jpg"));
}

// Folders nested past the longest path a system call takes are searched as far as they
// can be reached; the rest of the drive is searched all the same, without an error.
TEST(SearchStreamTest, NestingPastThePathLimitIsNoFailure) {
  pellix::testing::TempDir tmp("search");
  Touch(tmp / "d1/a-trip.txt");
  Touch(tmp / "d1/z/z-trip.txt");
  fs::create_directories(tmp / "d1/deep");
  int dir = ::open((tmp / "d1/deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < 2200; ++i) {  // "d/" 2200 times: past 4096 bytes
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  ::close(::openat(dir, "deep-trip.txt", O_CREAT | O_WRONLY, 0644));
  ::close(dir);
  auto s = Stream::Start(pellix::Context::Background(), {R(tmp / "d1", "/")}, Query::Parse("trip").AsFilter(),
                         {.concurrency = 2});
  Drained got = Drain(*s);
  EXPECT_THAT(got.errors, IsEmpty());
  EXPECT_THAT(got.paths, ::testing::IsSupersetOf({"/a-trip.txt", "/z/z-trip.txt"}));
}

TEST(SearchStreamTest, LocationEscapingItsDriveSearchesNothing) {
  pellix::testing::TempDir tmp("search");
  const fs::path d1 = tmp / "d1", d2 = tmp / "d2";
  fs::create_directories(d1 / "sub");
  Touch(d2 / "secret.txt");
  fs::create_directory_symlink("../../d2", d1 / "sub/up");
  fs::create_directory_symlink(d2, d1 / "abs");
  Touch(tmp / "top-secret.txt");
  for (std::string loc : {"../d2", "/../../d2", "sub/../../d2", "sub/up", "abs", "/sub/up/..", "..", "missing"}) {
    auto s = Stream::Start(pellix::Context::Background(), {R(d1, loc)}, Query::Parse("secret").AsFilter());
    Drained got = Drain(*s);
    EXPECT_THAT(got.paths, IsEmpty()) << loc;
    EXPECT_THAT(got.errors, IsEmpty()) << loc;
  }
}

TEST(SearchStreamTest, ConsumerThatStopsReadingEndsTheWalkersWithoutAnErrorResult) {
  pellix::testing::TempDir tmp("search");
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 60; ++f) Touch(tmp / ("dir" + std::to_string(d)) / ("f" + std::to_string(f)));
  }
  // Stopped through the stream.
  {
    auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/")}, nullptr, {.concurrency = 4});
    for (int i = 0; i < 3; ++i) {
      auto next = s->Next(pellix::Context::Background());
      ASSERT_TRUE(next && *next);
    }
    s->Cancel();
    Drained rest = Drain(*s);  // what was queued, then the end: no error result
    EXPECT_THAT(rest.errors, IsEmpty());
    EXPECT_LE(rest.paths.size(), 50u + 4u);
  }
  // Stopped through the consumer's context, and the stream dropped without draining it.
  {
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    auto s = Stream::Start(ctx, {R(tmp, "/")}, nullptr, {.concurrency = 2});
    auto first = s->Next(ctx);
    ASSERT_TRUE(first && *first);
    cancel();
    Drained rest = Drain(*s);
    EXPECT_THAT(rest.errors, IsEmpty());
    EXPECT_LT(rest.paths.size(), 6u * 61u - 1);
  }
  {
    auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/")}, nullptr, {.concurrency = 3});
    auto first = s->Next(pellix::Context::Background());
    ASSERT_TRUE(first && *first);
  }  // the destructor stops and joins the blocked walkers
}

TEST(SearchDeliverTest, StopsAtTheResultLimitInBatches) {
  pellix::testing::TempDir tmp("search");
  for (int i = 0; i < 10500; ++i) Touch(tmp / ("m" + std::to_string(i / 1000)) / ("match-" + std::to_string(i)));
  Touch(tmp / "other.txt");
  auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/")}, Query::Parse("match").AsFilter(),
                         {.concurrency = 4});
  std::vector<std::size_t> batches;
  std::set<std::string> seen;
  auto sent = Deliver(pellix::Context::Background(), *s, {}, [&](std::vector<Hit> b) {
    batches.push_back(b.size());
    for (const Hit& h : b) seen.insert(h.path);
    return pellix::Ok();
  });
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 10000u);
  ASSERT_EQ(batches.size(), 181u);
  EXPECT_EQ(batches.front(), 1000u);
  EXPECT_TRUE(std::all_of(batches.begin() + 1, batches.end(), [](std::size_t n) { return n == 50; }));
  EXPECT_EQ(seen.size(), 10000u);

  // Fewer hits than the limit: a partial last batch; a send failure is returned.
  auto few = Stream::Start(pellix::Context::Background(), {R(tmp, "/m3")}, Query::Parse("match").AsFilter());
  batches.clear();
  auto n = Deliver(pellix::Context::Background(), *few, {.max_hits = 10000, .first_batch = 300, .batch = 200},
                   [&](std::vector<Hit> b) {
                     batches.push_back(b.size());
                     return pellix::Ok();
                   });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
  EXPECT_THAT(batches, ElementsAre(300u, 200u, 200u, 200u, 100u));
  auto failing = Stream::Start(pellix::Context::Background(), {R(tmp, "/m3")}, nullptr);
  auto err = Deliver(pellix::Context::Background(), *failing, {.max_hits = 10000, .first_batch = 10, .batch = 10},
                     [](std::vector<Hit>) -> pellix::Status { return pellix::Failf("client gone"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "client gone");
}

// A folder whose listing fails midway through the walk: the hits found before it are
// delivered, then the failure, never a clean end.
TEST(SearchStreamTest, AWalkThatFailsEndsWithItsErrorAfterTheHits) {
  pellix::testing::TempDir tmp("search");
  for (int f = 0; f < 30; ++f) Touch(tmp / "a" / ("hit-" + std::to_string(f)));
  Touch(tmp / "broken/hit-inside");
  Options opts{.concurrency = 1,
               .open_folder = [](int location, const std::string& rel) -> pellix::Result<pellix::fileio::UniqueFd> {
                 if (rel == "broken") return pellix::Failf("open {}: Input/output error", rel);
                 return rel.empty() ? pellix::fileio::OpenBeneath(location, ".", O_RDONLY | O_DIRECTORY,
                                                                  pellix::fileio::Links::kNone)
                                    : pellix::fileio::OpenDirBeneath(location, rel, pellix::fileio::Links::kNone);
               }};
  {
    auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/")}, Query::Parse("hit").AsFilter(), opts);
    Drained got = Drain(*s);
    ASSERT_EQ(got.errors.size(), 1u) << "the failure is reported once";
    EXPECT_NE(got.errors[0].find("read dir /broken failed"), std::string::npos) << got.errors[0];
    EXPECT_EQ(got.paths.size(), 30u) << "the hits found before it come first";
  }
  {
    auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/")}, Query::Parse("hit").AsFilter(), opts);
    std::size_t delivered = 0;
    auto sent = Deliver(pellix::Context::Background(), *s, {.max_hits = 10000, .first_batch = 7, .batch = 5},
                        [&](std::vector<Hit> b) {
                          delivered += b.size();
                          return pellix::Ok();
                        });
    ASSERT_FALSE(sent) << "a failed walk is no complete answer";
    EXPECT_NE(sent.error().message().find("Input/output error"), std::string::npos);
    EXPECT_EQ(delivered, 30u) << "every hit found before the failure was sent first";
  }
}

// What a caller adds to a hit runs on the walkers; a throw there ends the search with a
// failure instead of leaving its reader waiting for hits that never come.
TEST(SearchStreamTest, AThrowWhileRenderingAHitEndsTheSearchWithAFailure) {
  pellix::testing::TempDir tmp("search");
  for (int f = 0; f < 5; ++f) Touch(tmp / ("hit-" + std::to_string(f)));
  Touch(tmp / "hit-bad");
  for (bool in_describe : {false, true}) {
    SCOPED_TRACE(in_describe ? "describe" : "render");
    Options opts{.concurrency = 2};
    auto boom = [](const Hit& hit) {
      if (hit.name == "hit-bad") throw std::runtime_error("owner table gone");
    };
    if (in_describe) {
      opts.describe = [&](int, const std::string&, const struct stat&, Hit& hit) { boom(hit); };
    } else {
      // Thrown after a part of its text was written: the part goes with it.
      opts.render = [&](const Hit& hit, std::string& out) -> pellix::Result<bool> {
        out += '|';
        out += hit.path;
        boom(hit);
        return true;
      };
    }
    auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/")}, Query::Parse("hit").AsFilter(), opts);
    auto done = std::async(std::launch::async, [&] { return in_describe ? Drain(*s) : DrainBlocks(*s); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the reader was left waiting";
    Drained got = done.get();
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("owner table gone"), std::string::npos) << got.errors[0];
    EXPECT_NE(got.errors[0].find("/hit-bad"), std::string::npos) << got.errors[0];
    EXPECT_THAT(got.paths, Not(Contains("/hit-bad")));
  }
}

// Rendered on the walkers, hits come as blocks of text: every shown hit once, a hidden
// one leaving nothing behind, a folder's hits in the order its walker found them, at
// most a hand-over's worth a block; a render failure ends the walk after what came before.
TEST(SearchStreamTest, RenderedHitsComeAsBlocksOfText) {
  pellix::testing::TempDir tmp("search");
  std::vector<std::string> in_order;  // fewer than a read batch: listed in name order
  for (int f = 0; f < 300; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "hit-%03d", f);
    Touch(tmp / "one" / name);
    if (f % 3 != 0) in_order.push_back(std::string("/one/") + name);
  }
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 100; ++f) Touch(tmp / "many" / ("d" + std::to_string(d)) / ("hit-" + std::to_string(f)));
  }
  Touch(tmp / "many/bad/hit-bad");
  auto render = [](const Hit& hit, std::string& out) -> pellix::Result<bool> {
    out += '|';
    out += hit.path;
    // Failed after a part was written: the part goes with it, the hits before are sent.
    if (hit.name == "hit-bad") return pellix::Failf("no owner table");
    // Hidden after a part was written: the part goes with it.
    return std::stoi(hit.name.substr(4)) % 3 != 0;
  };
  {
    std::size_t blocks = 0;
    auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/one")}, Query::Parse("hit").AsFilter(),
                           {.concurrency = 1, .queue_capacity = 1000, .render = render});
    Drained got = DrainBlocks(*s, &blocks);
    EXPECT_THAT(got.errors, IsEmpty());
    EXPECT_EQ(got.paths, in_order);
    EXPECT_EQ(blocks, 1u) << "200 hits fit one hand-over";
  }
  {
    // Four walkers at once: every hit once, none lost or doubled between blocks.
    auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/many")}, Query::Parse("hit-").AsFilter(),
                           {.concurrency = 4, .queue_capacity = 300, .render = [](const Hit& hit, std::string& out) {
                              if (hit.name == "hit-bad") return pellix::Result<bool>(false);
                              out += '|';
                              out += hit.path;
                              return pellix::Result<bool>(true);
                            }});
    std::size_t blocks = 0;
    Drained got = DrainBlocks(*s, &blocks);
    EXPECT_THAT(got.errors, IsEmpty());
    EXPECT_EQ(std::set<std::string>(got.paths.begin(), got.paths.end()).size(), 600u);
    EXPECT_EQ(got.paths.size(), 600u);
    EXPECT_GE(blocks, 600u / kHandOver);
  }
  {
    auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/many")}, Query::Parse("hit").AsFilter(),
                           {.concurrency = 1, .render = render});
    Drained got = DrainBlocks(*s);
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_NE(got.errors[0].find("no owner table"), std::string::npos) << got.errors[0];
    EXPECT_NE(got.errors[0].find("/many/bad/hit-bad"), std::string::npos) << got.errors[0];
    EXPECT_THAT(got.paths, Not(Contains("/many/bad/hit-bad")));
  }
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Searches in flight share the walker pool: 200 of them, each asking for four folders at
// a time and none being read, hold no more threads than the pool has.
TEST(SearchStreamTest, ConcurrentSearchesShareOneBoundedPoolOfWalkers) {
  pellix::testing::TempDir tmp("search");
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 100; ++f) Touch(tmp / ("dir" + std::to_string(d)) / ("f" + std::to_string(f)));
  }
  pellix::executor::Pool pool({.name = "search-test", .workers = 3, .max_queued = 4096});
  const int before = Threads();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(Stream::Start(pellix::Context::Background(), {R(tmp, "/")}, nullptr,
                                    {.concurrency = 4, .pool = &pool}));
  }
  // Each fills its buffer and parks; none holds a thread while it waits for its reader.
  for (auto& s : streams) {
    auto first = s->Next(pellix::Context::Background());
    ASSERT_TRUE(first && *first);
  }
  EXPECT_LE(Threads(), before + 3);
  EXPECT_LE(pool.Threads(), 3u);
  // And every one of them still reads to its end.
  for (auto& s : streams) {
    Drained rest = Drain(*s);
    EXPECT_THAT(rest.errors, IsEmpty());
    EXPECT_EQ(rest.paths.size() + 1, 8u * 101u);
  }
}

// Once its answer is complete the walk stops: a search cut at its limit reads no further.
TEST(SearchDeliverTest, AWalkStopsOnceItsAnswerIsComplete) {
  pellix::testing::TempDir tmp("search");
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 500; ++f) Touch(tmp / ("m" + std::to_string(d)) / ("match-" + std::to_string(f)));
  }
  std::atomic<int> found{0};
  auto s = Stream::Start(pellix::Context::Background(), {R(tmp, "/")}, Query::Parse("match").AsFilter(),
                         {.concurrency = 4, .describe = [&](int, const std::string&, const struct stat&, Hit&) { ++found; }});
  auto sent = Deliver(pellix::Context::Background(), *s, {.max_hits = 120, .first_batch = 100, .batch = 10},
                      [](std::vector<Hit>) { return pellix::Ok(); });
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 120u);
  s.reset();  // waits for the walkers
  // The limit, the buffer and what the walkers held when it was reached; never the 10,000.
  EXPECT_LE(found.load(), 120 + 50 + 4 * 2);
}

}  // namespace
}  // namespace tavix::search
