/*
 * Records values into histograms and sums, then checks what comes back through snapshots, delta
 * collections and the text output. A test either builds a Histogram on its own or goes through a
 * local Registry, never the process-wide one, so limits, readers and a shutdown stay within that
 * test.
 */
#include "pellix/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace pellix::metrics {
namespace {

TEST(Histogram, BucketsAreInclusiveUpperBoundsAndSeriesAreKeyedByAttributes) {
  Histogram h("d", "s", "test", {0.05, 0.1, 3.2, 90});
  struct Case {
    double value;
    // Index into the series' counts. Four bounds make five buckets, so 4 is the one past the last
    // bound.
    std::size_t bucket;
  } cases[] = {{0.0, 0}, {0.05, 0}, {0.051, 1}, {1.999, 2}, {3.2, 2}, {95, 4}};
  // A fresh histogram for each case leaves its single series holding that value alone. A value
  // equal to a bound stays in that bound's bucket: 0.05 goes to bucket 0 and 0.051 to bucket 1.
  for (const auto& c : cases) {
    Histogram one("one", "s", "", {0.05, 0.1, 3.2, 90});
    one.Record(c.value, {});
    auto s = one.Snapshot();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].counts[c.bucket], 1u) << c.value;
  }
  // The same two attributes in either order must meet in one series, giving count 2 and sum 1 + 2
  // = 3.
  h.Record(1, {{"b", true}, {"a", std::string("x")}});
  h.Record(2, {{"a", std::string("x")}, {"b", true}});
  h.Record(2, {{"a", std::string("y")}, {"b", true}});
  auto series = h.Snapshot();
  ASSERT_EQ(series.size(), 2u);
  // Series come out in the order of their attributes' text, so the set with a="x" is at index 0.
  EXPECT_EQ(series[0].count, 2u);
  EXPECT_EQ(series[0].sum, 3);
  std::string dump = h.Dump();
  // Bucket lines are cumulative: 1 and 2 both lie above 0.1 and within 3.2, so this line already
  // reads 2.
  EXPECT_NE(dump.find(R"(d_bucket{a="x",b=true,le="3.2"} 2)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"(d_bucket{a="y",b=true,le="+Inf"} 1)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"(d_count{a="x",b=true} 2)"), std::string::npos) << dump;
}

// A caller may keep one attribute set and change it between records (the request
// path keeps its sets per thread): each record counts under the set's contents then.
TEST(Histogram, ASetChangedInPlaceIsRecordedUnderItsNewContents) {
  Histogram h("d", "s", "", {1});
  Attributes kept{{"http.route", std::string("/a")}, {"status", std::int64_t{200}}};
  h.Record(0.5, kept);
  // The vector keeps its address and size here, so recognising a set by identity alone would
  // wrongly count the next record under 200.
  std::get<std::int64_t>(kept[1].second) = 404;
  h.Record(0.5, kept);
  // The new route is as long as the old one, so comparing lengths would not notice this change
  // either.
  kept[0].second = std::string("/b");
  h.Record(0.5, kept);
  h.Record(0.5, kept);
  std::string dump = h.Dump();
  EXPECT_NE(dump.find(R"(d_count{http.route="/a",status=200} 1)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"(d_count{http.route="/a",status=404} 1)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"(d_count{http.route="/b",status=404} 2)"), std::string::npos) << dump;
  EXPECT_EQ(h.Snapshot().size(), 3u);
}

TEST(Registry, OneInstrumentPerNameAndConcurrentRecords) {
  Registry r;
  auto& a = r.NewHistogram("h", "s", "", {1});
  // The other bounds are ignored: the name already exists, so the first instrument comes back with
  // its bound of 1.
  auto& b = r.NewHistogram("h", "s", "", {5});
  EXPECT_EQ(&a, &b);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&a, t] {
      // t % 2 spreads eight threads over two series, so four threads compete for each one and
      // bring it to 4 * 1000 = 4000.
      for (int i = 0; i < 1000; ++i) a.Record(0.5, {{"t", std::int64_t{t % 2}}});
    });
  }
  // Destroying the jthreads joins them, so every record is in before the totals are read.
  threads.clear();
  std::uint64_t total = 0;
  for (const auto& s : a.Snapshot()) total += s.count;
  EXPECT_EQ(total, 8000u);
  EXPECT_NE(r.Dump().find("h_count{t=1} 4000"), std::string::npos);
}

Attributes Route(int i) { return {{"http.route", "/r/" + std::to_string(i)}}; }

bool IsOverflow(const Histogram::Series& s) {
  return s.attributes == Attributes{{std::string(kOverflowAttribute), true}};
}

TEST(CardinalityLimit, KeepsLimitLessOneSetsAndFoldsTheRestIntoTheOverflowSet) {
  Registry r;
  r.SetCardinalityLimit(4);
  auto& h = r.NewHistogram("h", "s", "", {1});
  // With a limit of 4, /r/0 to /r/2 take the three ordinary places and /r/3 to /r/9 share the
  // overflow set.
  for (int i = 0; i < 10; ++i) h.Record(0.5, Route(i));
  h.Record(0.5, Route(0));  // a set kept before the limit was reached still counts apart
  auto series = h.Snapshot();
  ASSERT_EQ(series.size(), 4u);
  std::uint64_t overflow = 0, kept = 0;
  // The conditional yields one of the two variables itself, so the count is added to that one.
  for (const auto& s : series) (IsOverflow(s) ? overflow : kept) += s.count;
  EXPECT_EQ(kept, 4u);      // /r/0 twice, /r/1, /r/2
  EXPECT_EQ(overflow, 7u);  // /r/3 ... /r/9
  // Instruments made after the limit was set take it too.
  auto& later = r.NewHistogram("later", "s", "", {1});
  for (int i = 0; i < 10; ++i) later.Record(0.5, Route(i));
  EXPECT_EQ(later.Snapshot().size(), 4u);
}

TEST(CardinalityLimit, DeltaStoresStartAfreshEveryCollection) {
  Registry r;
  r.SetCardinalityLimit(3);
  auto& h = r.NewHistogram("h", "s", "", {1});
  auto reader = r.AddDeltaReader();
  for (int i = 0; i < 5; ++i) h.Record(0.5, Route(i));
  // Two routes kept apart plus the overflow set holding the other three.
  ASSERT_EQ(r.Collect(reader).at(0).series.size(), 3u);
  // Collecting emptied this reader's store, so both new routes find a place. The running totals
  // are still full and would fold them.
  for (int i = 10; i < 12; ++i) h.Record(0.5, Route(i));
  auto second = r.Collect(reader).at(0).series;
  ASSERT_EQ(second.size(), 2u);
  for (const auto& s : second) EXPECT_FALSE(IsOverflow(s));
}

TEST(DeltaReader, EachReaderGetsWhatWasRecordedSinceItsOwnLastCollection) {
  Registry r;
  auto& h = r.NewHistogram("b.h", "s", "", {1, 2}, "scope/b");
  auto c = r.NewCounter("a.c", "1", "", "scope/b");
  auto& first = r.NewHistogram("z.h", "s", "", {1}, "scope/a");
  auto one = r.AddDeltaReader();
  // These two values fall in buckets 0 and 1 before the second reader exists; the later 5 falls in
  // bucket 2. The first reader thus gets {1, 1, 1} and the second {0, 0, 1}.
  h.Record(0.5, {});
  h.Record(1.5, {});
  c.Add(3, {{"k", true}});
  auto two = r.AddDeltaReader();  // a reader added later sees only what follows
  h.Record(5, {});
  first.Record(0.1, {});

  auto got = r.Collect(one);
  ASSERT_EQ(got.size(), 3u);
  // By scope, then by name.
  EXPECT_EQ(got[0].scope, "scope/a");
  EXPECT_EQ(got[1].name, "a.c");
  EXPECT_EQ(got[1].kind, Kind::kSum);
  EXPECT_TRUE(got[1].bounds.empty());
  EXPECT_EQ(got[1].series.at(0).sum, 3);
  EXPECT_EQ(got[2].name, "b.h");
  EXPECT_EQ(got[2].series.at(0).counts, (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_TRUE(r.Collect(one).empty());  // nothing new since

  auto later = r.Collect(two);
  // The sum had no record since this reader was added, so it is left out and b.h moves up to index
  // 1.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].series.at(0).counts, (std::vector<std::uint64_t>{0, 0, 1}));
  // The running totals are untouched by the readers.
  EXPECT_EQ(h.Snapshot().at(0).count, 3u);
  EXPECT_EQ(r.Collect().size(), 3u);
}

TEST(Registry, NothingIsRecordedAfterShutdown) {
  Registry r;
  auto& h = r.NewHistogram("h", "s", "", {1});
  h.Record(0.5, {});
  r.Shutdown();
  h.Record(0.5, {});
  // An instrument made after the shutdown must take over the stop, or this value would be counted.
  r.NewHistogram("new", "s", "", {1}).Record(0.5, {});
  EXPECT_EQ(h.Snapshot().at(0).count, 1u);
  EXPECT_TRUE(r.NewHistogram("new", "s", "", {1}).Snapshot().empty());
}

TEST(Registry, ARepeatedAttributeKeyKeepsTheLastValue) {
  Histogram h("h", "s", "", {1});
  // The set collapses to a=2 before it is keyed, so the next record joins the same series instead
  // of making a second one.
  h.Record(0.5, {{"a", std::int64_t{1}}, {"a", std::int64_t{2}}});
  h.Record(0.5, {{"a", std::int64_t{2}}});
  auto s = h.Snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].attributes, (Attributes{{"a", std::int64_t{2}}}));
}

TEST(Exposition, SumsAreCountersWithTheTotalSuffix) {
  Registry r;
  r.NewCounter("bytes.sent", "By", "Bytes sent.").Add(42, {{"type", std::string("web")}});
  const auto text = r.Exposition();
  // The exposed name turns dots into underscores, then appends the unit By as bytes and the suffix
  // _total.
  EXPECT_NE(text.find("# TYPE bytes_sent_bytes_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("bytes_sent_bytes_total{type=\"web\"} 42\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace pellix::metrics
