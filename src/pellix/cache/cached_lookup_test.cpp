/*
 * The tests wrap lookups that count their own calls, so the counts show which answers came from
 * the cache and which reached the wrapped function. They cover repeated keys, failures, copies,
 * eviction order and the default bound.
 */
#include "pellix/cache/cached_lookup.h"

#include <gtest/gtest.h>

#include <map>

namespace pellix::cache {
namespace {

TEST(WrapFuncWithCache, AsksEachKeyOnceAndKeepsOnlySuccesses) {
  std::map<std::string, int> asked;
  bool fail = true;
  auto lookup = WrapFuncWithCache<int>([&](const std::string& k) -> pellix::Result<int> {
    ++asked[k];
    if (k == "flaky" && fail) return pellix::Failf("away");
    return static_cast<int>(k.size());
  });
  EXPECT_EQ(*lookup("abc"), 3);
  EXPECT_EQ(*lookup("abc"), 3);
  EXPECT_EQ(asked["abc"], 1);
  EXPECT_FALSE(lookup("flaky"));
  fail = false;
  EXPECT_EQ(*lookup("flaky"), 5) << "a failure is not cached";
  EXPECT_EQ(*lookup("flaky"), 5);
  // The failure and the first success each reached the function; the third call was answered from
  // the cache.
  EXPECT_EQ(asked["flaky"], 2);
  // Copies share the one cache.
  auto copy = lookup;
  EXPECT_EQ(*copy("abc"), 3);
  EXPECT_EQ(asked["abc"], 1);
}

// Each answer is the running call count, so a repeated number means a cached answer and a new one
// means the function ran.
TEST(WrapFuncWithCache, TheLeastRecentlyUsedKeyMakesRoom) {
  int calls = 0;
  auto lookup = WrapFuncWithCache<int>([&](const std::string&) -> pellix::Result<int> { return ++calls; }, 2);
  EXPECT_EQ(*lookup("a"), 1);
  EXPECT_EQ(*lookup("b"), 2);
  EXPECT_EQ(*lookup("a"), 1) << "a is now the most recent";
  EXPECT_EQ(*lookup("c"), 3) << "b leaves";
  EXPECT_EQ(*lookup("a"), 1);
  EXPECT_EQ(*lookup("b"), 4) << "b was asked again";
}

TEST(WrapFuncWithCache, HoldsAHundredAndTwentyEightKeysByDefault) {
  int calls = 0;
  auto lookup = WrapFuncWithCache<int>([&](const std::string&) -> pellix::Result<int> { return ++calls; });
  for (int i = 0; i < 128; ++i) (void)lookup(std::to_string(i));
  for (int i = 0; i < 128; ++i) (void)lookup(std::to_string(i));
  EXPECT_EQ(calls, 128);
  (void)lookup("new");
  (void)lookup("0");
  // "new" evicts "0", the least recently used key, so asking for "0" again makes call 130.
  EXPECT_EQ(calls, 130) << "the 129th key pushed out the oldest";
}

}  // namespace
}  // namespace pellix::cache
