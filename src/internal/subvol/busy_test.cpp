/*
 * Feeds BusyStateController hand-placed start and end reports around a fixed instant and checks
 * the state that Evaluate derives from them. The two tables build a fresh controller per row, so
 * no row inherits runs or busy state from another. The first table reports its runs one after the
 * other, the second interleaves them as parallel workers would. The last two tests cover a
 * backward clock step and the rule that Evaluate answers only on a change.
 */
#include "internal/subvol/busy.h"

#include <gtest/gtest.h>

namespace tavix::subvol {
namespace {

using std::chrono::seconds;
using pellix::clock::TimePoint;

// A fixed instant keeps the results independent of the real clock.
const TimePoint kNow = TimePoint(std::chrono::hours(10));

struct Span {
  int start_ago;           // seconds before now
  std::optional<int> end_ago;  // absent: still running
};

TEST(BusyStateController, WindowTable) {
  struct Case {
    std::string name;
    seconds window;
    double threshold;
    std::vector<Span> runs;
    bool want;
  };
  // Worked rows for the 60 s window: {50, 30} gives 20 s and the open run 20 s, so 40/60 is above
  // 0.5. With {100, 50} only the 10 s inside the window count, and 10 + 20 = 30 s is exactly 0.5,
  // hence idle.
  const std::vector<Case> cases{
      {"nothing ran", seconds(60), 0.5, {}, false},
      {"no run in progress, however full the window was", seconds(60), 0.1, {{59, 1}, {50, 0}}, false},
      {"a run of 40 s still going", seconds(60), 0.5, {{40, std::nullopt}}, true},
      {"a run of 20 s still going, nothing before", seconds(60), 0.5, {{20, std::nullopt}}, false},
      {"earlier runs in the window count", seconds(60), 0.5, {{50, 30}, {20, std::nullopt}}, true},
      {"runs that ended before the window do not count", seconds(60), 0.5, {{200, 61}, {20, std::nullopt}}, false},
      {"a run overlapping the window start counts only inside", seconds(60), 0.5, {{100, 50}, {20, std::nullopt}}, false},
      {"a run older than the window fills it whatever the threshold", seconds(60), 1.0, {{61, std::nullopt}}, true},
      {"a run started exactly at the window start", seconds(60), 0.0, {{60, std::nullopt}}, false},
      {"exactly the threshold is not above it", seconds(60), 0.5, {{30, std::nullopt}}, false},
      {"a zero window is never busy", seconds(0), 0.0, {{0, std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    BusyStateController b(pellix::logger::Discard(), c.window, c.threshold);
    // Each run is reported whole before the next one, so two runs are never open together here,
    // even where a row's times overlap.
    for (const auto& r : c.runs) {
      b.Report({kNow - seconds(r.start_ago), TaskStatus::kStart});
      if (r.end_ago) b.Report({kNow - seconds(*r.end_ago), TaskStatus::kEnd});
    }
    auto changed = b.Evaluate(kNow);
    EXPECT_EQ(b.IsBusy(), c.want) << c.name;
    EXPECT_EQ(changed.has_value(), c.want) << c.name;  // idle is the initial state
  }
}

// Workers run side by side: the time with at least one run in progress counts, once.
TEST(BusyStateController, OverlappingRunsTable) {
  struct Event {
    int ago;  // seconds before now
    TaskStatus status;
  };
  constexpr auto S = TaskStatus::kStart;
  constexpr auto E = TaskStatus::kEnd;
  struct Case {
    std::string name;
    double threshold;
    std::vector<Event> events;  // in time order
    bool want;
  };
  // Two runs from 30 to 5 s ago make 25 s, plus 4 s in progress: 29/60, idle. Counted per run it
  // would be 54 s and busy.
  const std::vector<Case> cases{
      {"a run still going after the one beside it ended", 0.5, {{40, S}, {10, S}, {5, E}}, true},
      {"a run older than the window still going beside a short one", 1.0, {{61, S}, {10, S}, {5, E}}, true},
      {"two runs at once count their time once", 0.5, {{30, S}, {30, S}, {5, E}, {5, E}, {4, S}}, false},
      {"overlapping runs make one stretch", 0.5, {{50, S}, {40, S}, {30, E}, {20, E}, {5, S}}, true},
      {"all ended: idle however full the window was", 0.1, {{50, S}, {45, S}, {2, E}, {1, E}}, false},
  };
  for (const auto& c : cases) {
    BusyStateController b(pellix::logger::Discard(), seconds(60), c.threshold);
    for (const auto& e : c.events) b.Report({kNow - seconds(e.ago), e.status});
    b.Evaluate(kNow);
    EXPECT_EQ(b.IsBusy(), c.want) << c.name;
  }
}

// The backward end must also close the stretch: were it still open from 10 s ago, the result would
// be 10/60 and idle.
TEST(BusyStateController, EndBeforeStartIsAZeroLengthRun) {
  BusyStateController b(pellix::logger::Discard(), seconds(60), 0.5);
  b.Report({kNow - seconds(10), TaskStatus::kStart});
  b.Report({kNow - seconds(50), TaskStatus::kEnd});  // the clock stepped back
  b.Report({kNow - seconds(35), TaskStatus::kStart});
  // 35 s of 60 running: busy; a run recorded as -40 s would have made it idle.
  EXPECT_EQ(b.Evaluate(kNow), std::optional<bool>(true));
}

TEST(BusyStateController, ChangesAreReportedOnceEach) {
  BusyStateController b(pellix::logger::Discard(), seconds(60), 0.5);
  b.Report({kNow - seconds(40), TaskStatus::kStart});
  EXPECT_EQ(b.Evaluate(kNow), std::optional<bool>(true));
  // The run now covers 41 s of the window: still busy, so there is no change to return.
  EXPECT_EQ(b.Evaluate(kNow + seconds(1)), std::nullopt);
  b.Report({kNow + seconds(2), TaskStatus::kEnd});
  EXPECT_EQ(b.Evaluate(kNow + seconds(3)), std::optional<bool>(false));
  // An end without a start is ignored.
  b.Report({kNow + seconds(4), TaskStatus::kEnd});
  EXPECT_EQ(b.Evaluate(kNow + seconds(5)), std::nullopt);
}

}  // namespace
}  // namespace tavix::subvol
