#include "pkg/protect/m365backup/media/caches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pellix/testing/matchers.h"

namespace tavix::m365backup::media {
namespace {

using pellix::testing::IsOk;
using namespace std::chrono_literals;

std::string ReadAll(BytesReader& r) {
  std::string out;
  std::array<std::byte, 3> buf{};
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_THAT(n, IsOk());
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(CacheKey, PartsJoinedWithColons) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases{
      {GenerateThumbnailCacheKey({"t", "u", "i", std::uint64_t{7}}), "t:u:i:7"},
      {GenerateThumbnailCacheKey({"t", "u", "m", "a", std::uint64_t{18446744073709551615u}}),
       "t:u:m:a:18446744073709551615"},
      {GenerateMessageContentCacheKey({"t", "u", "m", std::uint32_t{0}}), "t:u:m:0"},
      {GenerateThumbnailCacheKey({}), ""},
      {GenerateMessageContentCacheKey({"a:b", "c"}), "a:b:c"},  // parts are not escaped
      {GenerateThumbnailCacheKey({"", "x"}), ":x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ThumbnailCache, FoundOnlyUnderItsOwnVersion) {
  ThumbnailCache cache;
  EXPECT_FALSE(cache.Add("jpeg-7", {"t", "u", "i", std::uint64_t{7}}));
  auto hit = cache.Get({"t", "u", "i", std::uint64_t{7}});
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(**hit, "jpeg-7");
  EXPECT_FALSE(cache.Get({"t", "u", "i", std::uint64_t{8}}).has_value());
  EXPECT_EQ(cache.GetAsReader({"t", "u", "i", std::uint64_t{8}}), nullptr);
}

TEST(ThumbnailCache, ReaderSharesTheCachedBytes) {
  ThumbnailCache cache;
  cache.Add("0123456789", {"k"});
  auto first = cache.Get({"k"});
  ASSERT_TRUE(first.has_value());
  auto reader = cache.GetAsReader({"k"});
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->bytes().get(), first->get());  // the same bytes, not a copy
  EXPECT_EQ(ReadAll(*reader), "0123456789");
  EXPECT_THAT(reader->Close(), IsOk());
  auto again = cache.GetAsReader({"k"});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReadAll(*again), "0123456789");  // every reader starts at the beginning
}

TEST(ThumbnailCache, FullCacheEvictsTheLeastRecentlyUsed) {
  ThumbnailCache cache;
  for (std::uint64_t i = 0; i < kThumbnailCacheSize; ++i) {
    ASSERT_FALSE(cache.Add("x", {"item", i})) << i;
  }
  ASSERT_TRUE(cache.Get({"item", std::uint64_t{0}}).has_value());  // 0 is used again: 1 is now the oldest
  EXPECT_TRUE(cache.Add("x", {"item", std::uint64_t{kThumbnailCacheSize}}));
  EXPECT_TRUE(cache.Get({"item", std::uint64_t{0}}).has_value());
  EXPECT_FALSE(cache.Get({"item", std::uint64_t{1}}).has_value());
  EXPECT_TRUE(cache.Get({"item", std::uint64_t{kThumbnailCacheSize}}).has_value());
  EXPECT_FALSE(cache.Add("y", {"item", std::uint64_t{2}}));  // replacing evicts nothing
}

TEST(ThumbnailCache, EntriesExpireAnHourAfterTheyWereStored) {
  pellix::clock::FakeClock clock;
  ThumbnailCache cache(clock);
  cache.Add("old", {"a"});
  clock.Advance(59min);
  EXPECT_TRUE(cache.Get({"a"}).has_value());
  cache.Add("new", {"b"});
  clock.Advance(2min);  // a: 61 minutes, b: 2 minutes
  EXPECT_FALSE(cache.Get({"a"}).has_value());
  EXPECT_EQ(cache.GetAsReader({"a"}), nullptr);
  EXPECT_TRUE(cache.Get({"b"}).has_value());
  cache.Add("again", {"a"});  // storing again starts the hour again
  clock.Advance(59min);
  EXPECT_TRUE(cache.Get({"a"}).has_value());
}

const pellix::Sentinel kBroken{"broken message"};

MessageContent Message(std::string subject) {
  MessageContent m;
  m.Subject = std::move(subject);
  return m;
}

TEST(MessageContentCache, LoadsOnceAndKeepsThirtyMinutes) {
  pellix::clock::FakeClock clock;
  MessageContentCache cache(clock);
  int loads = 0;
  auto load = [&]() -> pellix::Result<MessageContent> { return Message("hello " + std::to_string(++loads)); };
  auto first = cache.GetOrLoad("t:u:m:1", load);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ((*first)->Subject, "hello 1");
  clock.Advance(29min);
  auto second = cache.GetOrLoad("t:u:m:1", load);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->get(), first->get());  // the same instance
  EXPECT_EQ(loads, 1);
  clock.Advance(2min);  // 31 minutes after it was stored
  auto third = cache.GetOrLoad("t:u:m:1", load);
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ((*third)->Subject, "hello 2");
  EXPECT_EQ(loads, 2);
  auto other = cache.GetOrLoad("t:u:m:2", load);  // another key loads on its own
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ((*other)->Subject, "hello 3");
}

TEST(MessageContentCache, FullCacheForgetsTheLeastRecentlyUsed) {
  MessageContentCache cache;
  int loads = 0;
  auto load = [&]() -> pellix::Result<MessageContent> { return Message(std::to_string(++loads)); };
  for (std::size_t i = 0; i <= kMessageContentCacheSize; ++i) {
    ASSERT_THAT(cache.GetOrLoad("m" + std::to_string(i), load), IsOk());
  }
  ASSERT_EQ(loads, static_cast<int>(kMessageContentCacheSize) + 1);
  ASSERT_THAT(cache.GetOrLoad("m512", load), IsOk());
  EXPECT_EQ(loads, static_cast<int>(kMessageContentCacheSize) + 1);  // still cached
  ASSERT_THAT(cache.GetOrLoad("m0", load), IsOk());
  EXPECT_EQ(loads, static_cast<int>(kMessageContentCacheSize) + 2);  // pushed out, loaded again
}

// Ten callers for one uncached message: the first one's load runs while the nine others
// join it; the load is held until all nine wait.
class ConcurrentLoad : public ::testing::Test {
 protected:
  static constexpr int kCallers = 10;
  const std::string key_ = "t:u:m:7";

  std::vector<pellix::Result<MessagePtr>> Run(pellix::Result<MessageContent> outcome) {
    std::vector<pellix::Result<MessagePtr>> results(kCallers, pellix::Fail(pellix::Error("not run")));
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    auto load = [&]() -> pellix::Result<MessageContent> {
      loads_.fetch_add(1);
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
      return outcome;
    };
    {
      std::vector<std::jthread> callers;
      callers.emplace_back([&] { results[0] = cache_.GetOrLoad(key_, load); });
      for (int i = 1; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          // Join only once the first load runs, so every one of them waits for it.
          while (loads_.load() == 0) std::this_thread::yield();
          results[i] = cache_.GetOrLoad(key_, load);
        });
      }
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (cache_.Waiting(key_) < kCallers - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(cache_.Waiting(key_), static_cast<std::size_t>(kCallers - 1));
      {
        std::lock_guard l(mu);
        release = true;
      }
      cv.notify_all();
    }
    return results;
  }

  MessageContentCache cache_;
  std::atomic<int> loads_{0};
};

TEST_F(ConcurrentLoad, OneParseSharedByAll) {
  auto results = Run(Message("shared"));
  EXPECT_EQ(loads_.load(), 1);
  ASSERT_THAT(results[0], IsOk());
  for (const auto& r : results) {
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->get(), results[0]->get());
  }
}

TEST_F(ConcurrentLoad, AFailedParseReachesEveryWaiterAndIsNotStored) {
  auto results = Run(pellix::Fail(pellix::Error(kBroken)));
  EXPECT_EQ(loads_.load(), 1);
  for (const auto& r : results) EXPECT_THAT(r, pellix::testing::ErrorIs(kBroken));
  int later = 0;
  auto next = cache_.GetOrLoad(key_, [&]() -> pellix::Result<MessageContent> {
    ++later;
    return Message("fixed");
  });
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(later, 1);  // the failure was not cached: the next request parses again
  EXPECT_EQ((*next)->Subject, "fixed");
}

}  // namespace
}  // namespace tavix::m365backup::media
