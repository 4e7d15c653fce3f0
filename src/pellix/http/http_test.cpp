/*
 * Checks path cleaning, duration text, header lookup and the body limit against exact expected
 * values, with no server involved. The first two tests walk tables of input and output pairs, with
 * EXPECT so that one bad row doesn't hide the rest. The header and request tests change one object
 * step by step, so later checks rest on earlier calls.
 */
#include "pellix/http/http.h"

#include <gtest/gtest.h>

namespace pellix::http {
namespace {

TEST(CleanPath, ResolvesDotsAndKeepsTheRoot) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},          {"/", "/"},         {"/a/b", "/a/b"},         {"/a/../../b//c/", "/b/c/"},
      {"a/./b", "/a/b"},  {"/../etc", "/etc"}, {"/a/b/..", "/a/"},      {"//x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// Zero units below the leading one stay ("1h0m0s"). The minimum ends in 808 and the maximum in
// 807, so its magnitude doesn't fit a signed 64-bit count.
TEST(DurationText, ShortestUnit) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {nanoseconds(0), "0s"},           {nanoseconds(300), "300ns"},         {nanoseconds(850000), "850µs"},
      {nanoseconds(1234500), "1.2345ms"}, {milliseconds(2500), "2.5s"},      {seconds(90), "1m30s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},          {hours(1), "1h0m0s"},
      {nanoseconds(1), "1ns"},          {nanoseconds(36005), "36.005µs"},    {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},               {nanoseconds(-1500000), "-1.5ms"},   {nanoseconds(-7), "-7ns"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text);
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("content-type", "text/plain");
  h.Add("set-cookie", "b");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  auto g = h.Grouped();
  ASSERT_EQ(g.size(), 2u);
  // A group keeps the spelling that came first, though the second cookie was added in lower case.
  EXPECT_EQ(g[0].first, "Set-Cookie");
  h.Set("Set-Cookie", "c");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
}

TEST(Request, ReadAllHonoursTheLimit) {
  Request r;
  r.content_length = std::nullopt;
  r.SetBody(std::make_unique<StringBodyReader>(std::string(100, 'x')));
  // The limit is inclusive: 100 bytes fail against 99, while 3 bytes pass against 3 below.
  auto too_big = r.ReadAll(99);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(Is(too_big.error(), kBodyTooLarge));
  r.SetBody(std::make_unique<StringBodyReader>("abc"));
  EXPECT_EQ(r.ReadAll(3).value(), "abc");
}

}  // namespace
}  // namespace pellix::http
