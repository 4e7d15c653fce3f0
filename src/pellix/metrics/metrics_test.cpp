#include "pellix/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace pellix::metrics {
namespace {

TEST(Histogram, BucketsAreInclusiveUpperBoundsAndSeriesAreKeyedByAttributes) {
  Histogram h("d", "s", "test", {0.05, 0.1, 3.2, 90});
  struct Case {
    double value;
    std::size_t bucket;
  } cases[] = {{0.0, 0}, {0.05, 0}, {0.051, 1}, {1.999, 2}, {3.2, 2}, {95, 4}};
  for (const auto& c : cases) {
    Histogram one("one", "s", "", {0.05, 0.1, 3.2, 90});
    one.Record(c.value, {});
    auto s = one.Snapshot();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].counts[c.bucket], 1u) << c.value;
  }
  h.Record(1, {{"b", true}, {"a", std::string("x")}});
  h.Record(2, {{"a", std::string("x")}, {"b", true}});
  h.Record(2, {{"a", std::string("y")}, {"b", true}});
  auto series = h.Snapshot();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].count, 2u);
  EXPECT_EQ(series[0].sum, 3);
  std::string dump = h.Dump();
  EXPECT_NE(dump.find(R"(d_bucket{a="x",b=true,le="3.2"} 2)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"(d_bucket{a="y",b=true,le="+Inf"} 1)"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"(d_count{a="x",b=true} 2)"), std::string::npos) << dump;
}

TEST(Registry, OneInstrumentPerNameAndConcurrentRecords) {
  Registry r;
  auto& a = r.NewHistogram("h", "s", "", {1});
  auto& b = r.NewHistogram("h", "s", "", {5});
  EXPECT_EQ(&a, &b);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&a, t] {
      for (int i = 0; i < 1000; ++i) a.Record(0.5, {{"t", std::int64_t{t % 2}}});
    });
  }
  threads.clear();
  std::uint64_t total = 0;
  for (const auto& s : a.Snapshot()) total += s.count;
  EXPECT_EQ(total, 8000u);
  EXPECT_NE(r.Dump().find("h_count{t=1} 4000"), std::string::npos);
}

}  // namespace
}  // namespace pellix::metrics
