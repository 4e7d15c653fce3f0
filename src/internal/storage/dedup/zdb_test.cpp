// The dedup simulation's report read into a ratio and sizes, progress lines, savings and
// the dataset a drive's estimate runs over.
#include "internal/storage/dedup/zdb.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tavix::storage::dedup {
namespace {

// A complete report with both parts Parse looks for. The heading and bucket rows don't begin with
// "total", so only the row starting " Total" supplies sizes.
constexpr std::string_view kReport =
    "Simulated DDT histogram:\n"
    "\n"
    "bucket              allocated                       referenced\n"
    "______   ______________________________   ______________________________\n"
    "refcnt   blocks   LSIZE   PSIZE   DSIZE   blocks   LSIZE   PSIZE   DSIZE\n"
    "------   ------   -----   -----   -----   ------   -----   -----   -----\n"
    "     1    1.20K   150M   100M   100M    1.20K   150M   100M   100M\n"
    "     2      512    64M    32M    32M    1.00K   128M    64M    64M\n"
    " Total    1.70K   214M   132M   132M    2.20K   278M   164M   164M\n"
    "\n"
    "dedup = 1.24, compress = 1.70, copies = 1.00, dedup * compress / copies = 2.11\n";

constexpr std::uint64_t kMi = 1024ull * 1024;

TEST(ZdbParse, FullReport) {
  auto r = ZdbOutputParser{}.Parse(kReport);
  // The message is built only when the assertion fails, so error() is not called on a good result.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_DOUBLE_EQ(r->dedup, 1.24);
  EXPECT_DOUBLE_EQ(r->compress, 1.70);
  EXPECT_DOUBLE_EQ(r->copies, 1.00);
  EXPECT_DOUBLE_EQ(r->effective, 2.11);
  // Columns 1 to 3 of the Total row are the allocated sizes and 5 to 7 the referenced ones; 1.70K
  // and 2.20K are block counts and appear in no field.
  EXPECT_EQ(r->allocated_lsize, 214 * kMi);
  EXPECT_EQ(r->allocated_psize, 132 * kMi);
  EXPECT_EQ(r->allocated_dsize, 132 * kMi);
  EXPECT_EQ(r->referenced_lsize, 278 * kMi);
  EXPECT_EQ(r->referenced_psize, 164 * kMi);
  EXPECT_EQ(r->referenced_dsize, 164 * kMi);
  // 278M referenced minus 214M allocated leaves 64M. Only the logical sizes enter the estimate.
  EXPECT_EQ(EstimatedSavings(*r), static_cast<std::int64_t>(64 * kMi));
}

// One report and what Parse should make of it. When `ok` is false, the numbers after it are not
// looked at.
struct ParseCase {
  const char* name;
  std::string_view out;
  bool ok;
  double dedup;
  std::uint64_t alloc_l, ref_l;
};

TEST(ZdbParse, Cases) {
  // Two failures behave differently. "dedup = x" has no number, so the search goes on to a later
  // summary; "1.2.3" has the right characters, so it ends the search with a ratio of 0 and Parse
  // fails. "Tight spacing" drops the optional blanks but keeps those inside "dedup * compress /
  // copies =", which are required. A Total row that is short or has a foreign column leaves the
  // sizes at 0 without failing the report.
  const ParseCase cases[] = {
      {"summary only", "dedup = 1.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 1.00\n", true, 1.0, 0, 0},
      {"tight spacing", "dedup=3.5,compress=1,copies=1,dedup * compress / copies =3.5", true, 3.5, 0, 0},
      {"lower-case total with plain bytes", "  total 2 512 512 512 4 1024 1024 1024\ndedup = 2.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 2.00",
       true, 2.0, 512, 1024},
      {"first total row wins", "Total 1 1K 1K 1K 1 2K 2K 2K\nTotal 1 5K 5K 5K 1 9K 9K 9K\ndedup = 2.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 2.00",
       true, 2.0, 1024, 2048},
      {"first summary wins", "dedup = 1.50, compress = 1.00, copies = 1.00, dedup * compress / copies = 1.50\n"
                             "dedup = 9.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 9.00", true, 1.5, 0, 0},
      {"broken summary skipped for later one", "dedup = x\ndedup = 1.10, compress = 1.00, copies = 1.00, dedup * compress / copies = 1.10",
       true, 1.1, 0, 0},
      {"total row with too few columns ignored", "Total 1 1K 1K 1K 1 2K 2K\ndedup = 2.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 2.00",
       true, 2.0, 0, 0},
      {"total row with a foreign column ignored", "Total 1 1K 1X 1K 1 2K 2K 2K\ndedup = 2.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 2.00",
       true, 2.0, 0, 0},
      {"empty", "", false, 0, 0, 0},
      {"histogram without summary", "Total 1 1K 1K 1K 1 2K 2K 2K\n", false, 0, 0, 0},
      {"unreadable ratio", "dedup = 1.2.3, compress = 1.00, copies = 1.00, dedup * compress / copies = 1.00", false, 0, 0, 0},
      {"zero ratio", "dedup = 0.00, compress = 1.00, copies = 1.00, dedup * compress / copies = 0.00", false, 0, 0, 0},
      {"error text", "zdb: can't open 'tank/x': No such file or directory\n", false, 0, 0, 0},
      {"truncated summary", "dedup = 1.24, compress = 1.70, copies = 1.00", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ZdbOutputParser{}.Parse(c.out);
    // Must be an ASSERT: the lines below read either the error or the value, and picking the wrong
    // one would be invalid. It also ends the test at the first case that disagrees.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(pellix::Is(r.error(), kErrNoDedupRatio));
      // Pins the exact text as well as the identity of the error, so rewording the sentinel breaks
      // this test.
      EXPECT_EQ(r.error().message(), "failed to parse dedup ratio from output");
      continue;
    }
    EXPECT_DOUBLE_EQ(r->dedup, c.dedup);
    EXPECT_EQ(r->allocated_lsize, c.alloc_l);
    EXPECT_EQ(r->referenced_lsize, c.ref_l);
  }
}

TEST(ZdbParse, SizeUnits) {
  // Covers the units in both letter cases, outer blanks, truncation and unreadable text. "1.5k" is
  // 1.5 * 1024 = 1536. "99999999P" is about 1.1e23 bytes, past the 1.8e19 that 64 bits hold, so it
  // gives 0 and not the largest value.
  const struct {
    std::string_view in;
    std::uint64_t want;
  } cases[] = {
      {"512", 512},
      {"1K", 1024},
      {"1.5k", 1536},
      {" 2M ", 2 * kMi},
      {"1G", 1024 * kMi},
      {"1T", 1024ull * 1024 * kMi},
      {"1P", 1024ull * 1024 * 1024 * kMi},
      {"0.5K", 512},
      {"1.0009K", 1024},  // truncated
      {"K", 0},
      {".", 0},
      {"", 0},
      {"1..2K", 0},
      {"abc", 0},
      {"99999999P", 0},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseSizeUnit(c.in), c.want);
  }
}

TEST(ZdbSavings, NeverNegativeNorWrapped) {
  ZdbResult r;
  r.allocated_lsize = 100;
  // 40 - 100 would wrap to a huge unsigned number; the result has to be 0.
  r.referenced_lsize = 40;
  EXPECT_EQ(EstimatedSavings(r), 0);
  r.referenced_lsize = 100;
  EXPECT_EQ(EstimatedSavings(r), 0);
  r.allocated_lsize = 0;
  // The difference is 2^64 - 1, twice what a signed result can hold, so it is capped at 2^63 - 1.
  r.referenced_lsize = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(EstimatedSavings(r), std::numeric_limits<std::int64_t>::max());
}

TEST(ZdbProgress, Segments) {
  // The prefix is matched exactly, with its capital letter and its blank, while white space around
  // the segment is ignored. Both ends of the range, 0 and 100, are accepted and 101 is not.
  const struct {
    std::string_view in;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"Progress: 42%", 42u},
      {"  Progress: 0%\t", 0u},
      {"Progress: 100%", 100u},
      {"Progress: %", std::nullopt},
      {"Progress: 101%", std::nullopt},
      {"Progress: -5%", std::nullopt},
      {"Progress: 4x%", std::nullopt},
      {"Progress: 42", std::nullopt},
      {"progress: 42%", std::nullopt},
      {"Progress:42%", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseProgressSegment(c.in), c.want);
  }
}

TEST(ZdbProgress, StreamSplitAcrossReads) {
  // One splitter serves the whole test, because it holds the unfinished segment between calls to
  // Feed.
  ProgressSplitter split;
  std::vector<std::uint32_t> seen;
  auto add = [&](std::uint32_t p) { seen.push_back(p); };
  split.Feed("Progress: 1", add);
  // Completes "Progress: 10%" from two reads and starts the next segment, which the following read
  // continues.
  split.Feed("0%\rProg", add);
  split.Feed("ress: 20%\nProgress: 30%\r", add);  // the line feed drops "Progress: 20%"
  split.Feed("noise\rProgress: 40%", add);          // no carriage return yet
  // "noise" was ended by a carriage return but is no progress line, so it adds nothing; 40 is
  // still waiting for its return.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{10, 30}));
  split.Feed("\r", add);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{10, 30, 40}));
  // A segment too long to be a progress line is dropped whole, not read cut short.
  split.Feed("Progress: " + std::string(5000, '0') + "7%\r", add);
  // The long segment had 5012 bytes against a limit of 4096. The return that ended it also cleared
  // the overlong mark, so this one is read as usual.
  split.Feed("Progress: 50%\r", add);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{10, 30, 40, 50}));
}

TEST(ZdbDataset, Names) {
  auto n = DatasetName("pool1", "/share/shared/Team Docs", "/share/shared");
  ASSERT_TRUE(n.has_value());
  // "Team Docs" is 9 bytes, which fill 12 Base64 characters exactly, so there was no padding to
  // remove.
  EXPECT_EQ(*n, "pool1/.tavix-drive/VGVhbSBEb2Nz");  // unpadded URL-safe Base64
  n = DatasetName("pool1", "/share/shared/a?/b", "/share/shared");
  ASSERT_TRUE(n.has_value());
  // Here padding is removed: "a?" encodes to "YT8=" and "b" to "Yg==". The components are encoded
  // separately and the slash between them stays.
  EXPECT_EQ(*n, "pool1/.tavix-drive/YT8/Yg");
  // With the service folder taken off, "" and "/" remain; neither has a non-empty component, so
  // the name ends at the fixed folder.
  for (std::string_view rel : {"/share/shared", "/share/shared/"}) {
    n = DatasetName("pool1", rel, "/share/shared");
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, "pool1/.tavix-drive");
  }
}

TEST(ZdbDataset, Refused) {
  EXPECT_EQ(DatasetName("", "/s/x", "/s").error().message(), "pool id is empty");
  // The pool id is valid here because it is checked before the path; a bad one would hide this
  // error.
  EXPECT_EQ(DatasetName("p", std::nullopt, "/s").error().message(), "drive path is nil");
  // '-' is refused only at the front, the other characters anywhere. "p\n" shows that a trailing
  // line feed is rejected, not trimmed.
  for (std::string_view bad : {"-S", "a b", "a/b", "a;b", "p\n"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_TRUE(pellix::Is(DatasetName(bad, "/s/x", "/s").error(), kErrInvalidPoolID));
  }
}

}  // namespace
}  // namespace tavix::storage::dedup
