#include "internal/fileupload/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::fileupload {
namespace {

using namespace std::chrono_literals;

TEST(StatusStore, KeepsAFinishedUploadTenMinutesAndAProcessingOneForever) {
  pellix::clock::FakeClock clock;
  StatusStore s(clock);
  EXPECT_EQ(s.Get("a"), std::nullopt);
  s.Set("a", kStatusProcessing);
  s.Set("slow", kStatusProcessing);
  EXPECT_EQ(s.Get("a"), "processing");
  s.Set("a", kStatusCompleted);
  clock.Advance(300s);
  s.Set("b", kStatusProcessing);
  s.Set("b", kStatusFailed);
  clock.Advance(299s);
  EXPECT_EQ(s.Get("a"), "completed");
  clock.Advance(1s);  // 600 s after "a" finished; "b" finished 300 s ago
  EXPECT_EQ(s.Get("a"), std::nullopt);
  EXPECT_EQ(s.Get("b"), "failed");
  clock.Advance(300s);
  EXPECT_EQ(s.Get("b"), std::nullopt);
  clock.Advance(24h);
  EXPECT_EQ(s.Get("slow"), "processing");
  EXPECT_EQ(s.size(), 1u);
}

TEST(StatusStore, AnUploadFinishedAgainStartsItsTenMinutesAgain) {
  pellix::clock::FakeClock clock;
  StatusStore s(clock);
  s.Set("a", kStatusFailed);
  clock.Advance(500s);
  s.Set("a", kStatusProcessing);
  s.Set("a", kStatusCompleted);
  clock.Advance(500s);
  EXPECT_EQ(s.Get("a"), "completed");
  clock.Advance(100s);
  EXPECT_EQ(s.Get("a"), std::nullopt);
}

// A store nobody asks still lets its finished entries go when told to (the daemon's job
// does so every minute), and no sooner than their ten minutes.
TEST(StatusStore, FinishedEntriesGoWithoutAnyUse) {
  pellix::clock::FakeClock clock;
  StatusStore s(clock);
  s.Set("a", kStatusCompleted);
  s.Set("b", kStatusFailed);
  s.Set("slow", kStatusProcessing);
  clock.Advance(599s);
  EXPECT_EQ(s.ForgetExpired(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(s.ForgetExpired(), 2u);
  EXPECT_EQ(s.ForgetExpired(), 0u);
  EXPECT_EQ(s.Get("slow"), "processing");
}

// Finishes at different times are forgotten each ten minutes after its own, whatever
// came between; a finished upload set back to processing stays until it finishes again.
TEST(StatusStore, EachFinishIsForgottenTenMinutesAfterItself) {
  pellix::clock::FakeClock clock;
  StatusStore s(clock);
  s.Set("early", kStatusCompleted);
  s.Set("again", kStatusFailed);
  clock.Advance(300s);
  s.Set("middle", kStatusFailed);
  s.Set("again", kStatusProcessing);  // picked up again before its ten minutes
  clock.Advance(180s);
  s.Set("late", kStatusCompleted);
  struct Step {
    std::chrono::seconds advance;
    std::vector<std::string> kept, gone;
  };
  const Step steps[] = {
      {119s, {"early", "middle", "late", "again"}, {}},
      {1s, {"middle", "late", "again"}, {"early"}},
      {300s, {"late", "again"}, {"middle"}},
      {180s, {"again"}, {"late"}},
      {3600s, {"again"}, {}},
  };
  for (const auto& step : steps) {
    clock.Advance(step.advance);
    SCOPED_TRACE(step.advance.count());
    for (const auto& id : step.kept) EXPECT_NE(s.Get(id), std::nullopt) << id;
    for (const auto& id : step.gone) EXPECT_EQ(s.Get(id), std::nullopt) << id;
  }
  EXPECT_EQ(s.Get("again"), "processing");
  s.Set("again", kStatusCompleted);
  clock.Advance(599s);
  EXPECT_EQ(s.Get("again"), "completed");
  clock.Advance(1s);
  EXPECT_EQ(s.Get("again"), std::nullopt);
  EXPECT_EQ(s.size(), 0u);
}

// A burst of uploads with long names, all forgotten, then another: the store serves the
// second burst as it did the first once the first one's memory has gone back.
TEST(StatusStore, ABurstForgottenWholeLeavesTheStoreAsNew) {
  pellix::clock::FakeClock clock;
  StatusStore s(clock);
  auto id = [](int round, int i) { return "an upload with a long name, round " + std::to_string(round) + ", #" + std::to_string(i); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2000; ++i) s.Set(id(round, i), i % 2 ? kStatusCompleted : kStatusFailed);
    EXPECT_EQ(s.size(), 2000u);
    EXPECT_EQ(s.Get(id(round, 1)), "completed");
    EXPECT_EQ(s.Get(id(round, 1998)), "failed");
    clock.Advance(600s);
    EXPECT_EQ(s.ForgetExpired(), 2000u);
    EXPECT_EQ(s.Get(id(round, 1)), std::nullopt);
  }
  s.Set("a", kStatusProcessing);
  EXPECT_EQ(s.Get("a"), "processing");
}

// Ids that differ in a byte, or only in length, are entries of their own; a status other
// than the three is not kept, and leaves an entry's status as it was.
TEST(StatusStore, EachIdKeepsItsOwnStatus) {
  pellix::clock::FakeClock clock;
  StatusStore s(clock);
  const std::string ids[] = {"up", "up-1", "up-2", "Up-1", std::string("up\0-1", 5), std::string(300, 'x')};
  const std::string_view statuses[] = {kStatusProcessing, kStatusCompleted, kStatusFailed};
  for (std::size_t i = 0; i < std::size(ids); ++i) s.Set(ids[i], statuses[i % 3]);
  for (std::size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(s.Get(ids[i]), std::string(statuses[i % 3])) << i;
  s.Set("up-1", "uploading");
  s.Set("other", "");
  EXPECT_EQ(s.Get("up-1"), "completed");
  EXPECT_EQ(s.Get("other"), std::nullopt);
  EXPECT_EQ(s.size(), std::size(ids));
}

}  // namespace
}  // namespace tavix::fileupload
