/*
 * Checks that watchers get one call for each saved change, none for a refused one, and that calls
 * from several threads form an unbroken chain.
 */
#include <thread>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "sim/core/state.h"

namespace tavsim::core {
namespace {

TEST(StateWatchTest, WatchersSeeEverySavedChangeOnceInOrder) {
  pellix::testing::TempDir tmp("state-watch");
  auto state = State::Load((tmp / "state.json").string());
  ASSERT_TRUE(state) << state.error().message();
  std::vector<std::pair<boost::json::value, boost::json::value>> seen;  // section "m": before, after
  (*state)->Watch([&](const boost::json::object& before, const boost::json::object& after) {
    // A missing section is recorded as null, which is how the first change shows its "before".
    auto get = [](const boost::json::object& doc) { return doc.contains("m") ? doc.at("m") : boost::json::value(); };
    seen.emplace_back(get(before), get(after));
  });

  ASSERT_TRUE((*state)->SetEntry("m", "a", 1));
  EXPECT_FALSE((*state)->Update([](boost::json::object&) { return pellix::Failf("refused"); }));
  ASSERT_TRUE((*state)->SetEntry("m", "a", 2));
  // Three updates were tried and one was refused, so two calls remain.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].first.is_null());
  EXPECT_EQ(seen[0].second, (boost::json::object{{"a", 1}}));
  EXPECT_EQ(seen[1].first, (boost::json::object{{"a", 1}}));
  EXPECT_EQ(seen[1].second, (boost::json::object{{"a", 2}}));

  // Concurrent writers: each change is seen once, each after the one before it.
  seen.clear();
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 25; ++n) EXPECT_TRUE((*state)->SetEntry("m", "w" + std::to_string(i), n));
    });
  }
  // Destroying the jthreads joins them. This must come before seen is read, because the state's
  // watch lock protects it only while watchers run.
  writers.clear();
  // Four writers with 25 changes each give 100 calls. Each "before" must equal the previous
  // "after"; a lost or swapped call would break the chain.
  ASSERT_EQ(seen.size(), 100u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].first, seen[i - 1].second) << i;
}

}  // namespace
}  // namespace tavsim::core
