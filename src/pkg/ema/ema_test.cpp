/*
 * Checks the windowed average against a plain fold over the full list of pushed values, and the
 * unlimited one against numbers worked out by hand. The table covers readiness, wrap-around of the
 * ring and the bounding of the count.
 */
#include "pkg/ema/ema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavix::ema {
namespace {

// The average folded over the last `window` of `values`, oldest first.
double Fold(const std::vector<double>& values, std::size_t window, double factor) {
  // With fewer values than the window, all of them are used. The list must not be empty, since
  // values[from] is read next.
  const std::size_t from = values.size() > window ? values.size() - window : 0;
  double avg = values[from];
  for (std::size_t i = from + 1; i < values.size(); ++i) avg = (1 - factor) * avg + factor * values[i];
  return avg;
}

TEST(EmaTest, WindowedAverage) {
  struct Case {
    std::string name;
    double factor;
    std::int64_t min_count;
    std::int64_t window;
    int pushes;
  };
  // In the 10007 case the stored count falls from 60 to 30 at every 30th push from the 60th on and
  // ends at 47. 47 and 10007 both leave 17 modulo 30, so the ring position is kept.
  const std::vector<Case> cases = {
      {"not ready before the minimum", 0.5, 5, 30, 4},
      {"ready at the minimum", 0.5, 5, 30, 5},
      {"window just full", 0.5, 5, 30, 30},
      {"only the last 30 count", 0.5, 5, 30, 31},
      {"count kept bounded over many values", 0.5, 5, 30, 10007},
      {"minimum beyond the window", 0.3, 50, 10, 49},
      {"minimum beyond the window, reached", 0.3, 50, 10, 173},
      {"one slot keeps the newest", 0.5, 1, 1, 9},
      {"window below one is one", 0.5, 1, 0, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = New(c.factor, c.min_count, c.window);
    std::vector<double> pushed;
    for (int i = 0; i < c.pushes; ++i) {
      pushed.push_back((i * 37) % 101);  // values that differ enough to tell windows apart
      e->Push(pushed.back());
    }
    auto got = e->Value();
    if (c.pushes < c.min_count) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The window is raised to at least 1, as the constructor does, so a window of 0 expects just
    // the newest value.
    EXPECT_DOUBLE_EQ(*got, Fold(pushed, static_cast<std::size_t>(std::max<std::int64_t>(c.window, 1)), c.factor));
  }
}

TEST(EmaTest, NothingPushedIsNotReady) {
  // Even a minimum of 0 needs one value before there is an average.
  EXPECT_FALSE(New(0.5, 0, 30)->Value().has_value());
  EXPECT_FALSE(NewUnlimited(0.5, 0)->Value().has_value());
}

TEST(EmaTest, UnlimitedHistoryKeepsOneRunningAverage) {
  auto e = NewUnlimited(0.5, 3);
  e->Push(8);
  e->Push(4);
  EXPECT_FALSE(e->Value().has_value());
  e->Push(2);
  ASSERT_TRUE(e->Value().has_value());
  EXPECT_DOUBLE_EQ(*e->Value(), 4);  // 8 → 6 → 4
  for (int i = 0; i < 1000; ++i) e->Push(10);
  // Each push halves the distance to 10, so after 1000 pushes the earlier 4 no longer shows.
  EXPECT_NEAR(*e->Value(), 10, 1e-9);
}

}  // namespace
}  // namespace tavix::ema
